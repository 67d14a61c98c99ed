"""The bench/compare command: options, then build, run, summarise and report."""

from __future__ import annotations

import argparse
import datetime
import json
import os
import shutil
import sys
from pathlib import Path

from . import fleet, history, html_page, machine, merge, report, stats
from .build import BASELINE, SOURCE_DIR, Build, build_fingerprint, make_build, planned_builds, \
    source_commit
from .run import Plan, Run, direct_timer, hyperfine_timer, run_rounds, temporary_folder

DEFAULT_HISTORY = SOURCE_DIR / "build" / "compare-results" / "history.sqlite"


def progress(message: str, transient: bool = False) -> None:
    """Progress goes to stderr, so stdout holds the table alone."""
    if sys.stderr.isatty():
        end = "" if transient else "\n"
        sys.stderr.write(f"\r\033[K{message}{end}")
    else:
        sys.stderr.write(message + "\n")
    sys.stderr.flush()


def positive(text: str) -> int:
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError("must be at least 1")
    return value


def run_count(text: str) -> int | None:
    """'auto' (None) or a fixed number of runs."""
    return None if text == "auto" else positive(text)


def fraction(text: str) -> float:
    value = float(text)
    if not 0 < value < 1:
        raise argparse.ArgumentTypeError("must be between 0 and 1")
    return value


def percent(text: str) -> float:
    value = float(text)
    if not value > 0:
        raise argparse.ArgumentTypeError("must be above 0")
    return value


def given_program(text: str) -> tuple[str, Path]:
    name, sep, path = text.partition("=")
    if not sep or not name or not path:
        raise argparse.ArgumentTypeError("expected NAME=PATH")
    return name, Path(path).resolve()


def parse_arguments(argv: list[str]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        prog="bench/compare",
        formatter_class=argparse.RawDescriptionHelpFormatter,
        description=(
            "Build primebench with each compiler found (g++, clang++) and each flag set\n"
            "(-O2, -O3, -O3 -march=native; each with -DNDEBUG, as in release), plus the\n"
            "release preset as the baseline; after a warm-up, run every build once per\n"
            "round until each median is known to within --target % (or a clock tick),\n"
            "and compare each build with release: ratio of medians with a 95 % bootstrap\n"
            "interval, and a Mann-Whitney U verdict (faster, slower or no significant\n"
            "difference).\n"
            "Every run's output is checked; a wrong one is listed as a failure, kept\n"
            "out of the figures, and makes the exit status 1."),
        epilog=(
            "Writes runs.csv (every run, round 0 is the warm-up), summary.json (figures,\n"
            "machine and build facts), table.md and chart.svg (with gnuplot) into the\n"
            "results folder. A ratio below 1 is faster than release. Where one tick of\n"
            "the printed time is wider than --target % of release's median, the ratio\n"
            "and verdict rest on the whole-process times instead ('on times' column)."),
    )
    parser.add_argument("--runs", type=run_count, default=None, metavar="auto|N",
                        help="timed runs per build: auto (default) adds rounds until every "
                             "median is known to within --target, or N fixed")
    parser.add_argument("--min-runs", type=positive, default=10, metavar="N",
                        help="with --runs auto, at least this many rounds (default 10)")
    parser.add_argument("--max-runs", type=positive, default=60, metavar="N",
                        help="with --runs auto, at most this many rounds (default 60)")
    parser.add_argument("--target", type=percent, default=1.0, metavar="PCT",
                        help="how well each median must be known, ± percent at 95 %% "
                             "confidence, or one clock tick when that is wider (default 1)")
    parser.add_argument("--alpha", type=fraction, default=0.05,
                        help="significance level of the verdict (default 0.05)")
    parser.add_argument("--warmup", type=int, default=1, metavar="N",
                        help="untimed warm-up runs per build before the rounds (default 1)")
    parser.add_argument("--drop-disturbed", action="store_true",
                        help="leave runs the machine disturbed (switched out noticeably more "
                             "often than the build's typical run) out of the figures")
    parser.add_argument("--pin", type=int, metavar="CPU",
                        help="run every build pinned to this CPU")
    parser.add_argument("--builds", metavar="NAMES",
                        help="comma-separated builds to make and run, e.g. release,g++-O3 "
                             "(default: all found; none when --program is given; see --list)")
    parser.add_argument("--program", type=given_program, action="append", default=[],
                        metavar="NAME=PATH",
                        help="also run this ready-made executable as build NAME, without building "
                             "it (repeatable; NAME release makes it the baseline)")
    parser.add_argument("--build-root", type=Path, metavar="DIR",
                        help="folder for the build folders (default: build/compare, "
                             "with release in build/release)")
    parser.add_argument("--results", type=Path, metavar="DIR",
                        default=SOURCE_DIR / "build" / "compare-results",
                        help="folder for runs.csv, summary.json, table.md and the chart "
                             "(default: build/compare-results)")
    parser.add_argument("--jobs", type=positive, metavar="N", help="parallel compile jobs")
    parser.add_argument("--cmake", default="cmake", metavar="PATH", help="cmake to use")
    parser.add_argument("--timer", choices=("auto", "hyperfine", "builtin"), default="builtin",
                        help="whole-process timing: this tool's own clock around each child "
                             "(builtin, default), or hyperfine --export-json (auto: hyperfine "
                             "when installed)")
    parser.add_argument("--chart", choices=("svg", "png", "none"), default="svg",
                        help="chart format, drawn with gnuplot (default svg)")
    parser.add_argument("--list", action="store_true", help="list the builds and exit")
    parser.add_argument("--history", type=Path, default=DEFAULT_HISTORY, metavar="PATH",
                        help="SQLite file every session is added to "
                             "(default: build/compare-results/history.sqlite)")
    parser.add_argument("--no-history", action="store_true",
                        help="do not add this session to the history")
    parser.add_argument("--name", metavar="NAME",
                        help="this machine's name in the history (default: CPU model and host)")
    parser.add_argument("--html", action="store_true",
                        help="also write report.html, one self-contained page to share")
    parser.add_argument("--baseline", type=positive, metavar="SESSION",
                        help="compare each build with the same build in this saved session "
                             "(see bench/compare history)")
    parser.add_argument("--fail-if-slower", type=percent, metavar="PCT",
                        help="with --baseline: exit 1 when a build is significantly slower "
                             "than there by more than PCT percent")
    args = parser.parse_args(argv)
    if args.fail_if_slower is not None and args.baseline is None:
        parser.error("--fail-if-slower needs --baseline SESSION")
    if args.min_runs > args.max_runs:
        parser.error("--min-runs is above --max-runs")
    if args.warmup < 0:
        parser.error("--warmup must be 0 or more")
    return args


def choose_builds(args: argparse.Namespace) -> list[Build]:
    """The builds asked for, in table order; raises ValueError on a bad request."""
    available, missing = planned_builds(args.build_root)
    by_name = {build.name: build for build in available}
    if args.builds is not None:
        wanted = [name.strip() for name in args.builds.split(",") if name.strip()]
    else:
        wanted = [] if args.program else list(by_name)
    chosen: list[Build] = []
    for name in wanted:
        if name in missing:
            raise ValueError(f"cannot make {name}: {missing[name]}")
        if name not in by_name:
            raise ValueError(f"unknown build {name!r}; known: {', '.join(by_name)}")
        if by_name[name] not in chosen:
            chosen.append(by_name[name])
    for name, path in args.program:
        if any(build.name == name for build in chosen):
            raise ValueError(f"build name {name!r} given twice")
        chosen.append(Build(name, path))
    if not chosen:
        raise ValueError("no builds to run")
    return chosen


def main(argv: list[str]) -> int:
    args = parse_arguments(argv)
    try:
        builds = choose_builds(args)
    except ValueError as error:
        print(f"bench/compare: {error}", file=sys.stderr)
        return 2
    if args.list:
        for build in builds:
            print(f"{build.name}: {build.describe()}")
        return 0
    hyperfine = shutil.which("hyperfine") if args.timer != "builtin" else None
    if args.timer == "hyperfine" and hyperfine is None:
        print("bench/compare: --timer hyperfine, but hyperfine is not installed", file=sys.stderr)
        return 2
    if args.pin is not None and args.pin not in os.sched_getaffinity(0):
        print(f"bench/compare: --pin {args.pin}: not one of the CPUs this process may use "
              f"({', '.join(map(str, sorted(os.sched_getaffinity(0))))})", file=sys.stderr)
        return 2

    store = None
    saved: tuple[dict, list[Run]] | None = None
    try:
        if not args.no_history or args.baseline is not None:
            store = history.open_history(args.history, create=not args.no_history)
        if args.baseline is not None:
            assert store is not None
            saved = history.load_session(store, args.baseline)
    except history.HistoryError as error:
        print(f"bench/compare: {error}", file=sys.stderr)
        return 2
    except KeyError:
        print(f"bench/compare: no session {args.baseline} in {args.history} "
              f"(bench/compare history lists them)", file=sys.stderr)
        return 2

    facts = machine.fingerprint()
    if saved is not None and history.machine_name(saved[0]) != history.machine_name(
            {"machine": facts}):
        print(f"bench/compare: session {args.baseline} ran on "
              f"{history.machine_name(saved[0])}, not on this machine "
              f"({history.machine_name({'machine': facts})}): compare machines with "
              f"bench/compare merge", file=sys.stderr)
        return 2
    load_start = machine.load_average()
    noise = machine.noise_warnings(facts, load_start)
    for text in noise:
        progress(f"warning: {text}")

    build_errors = {}
    for index, build in enumerate(builds, 1):
        if build.folder is None:
            continue
        progress(f"build {index}/{len(builds)}: {build.name} ({build.describe()})")
        error = make_build(build, args.cmake, args.jobs, progress)
        if error:
            build_errors[build.name] = error
    runnable = [(build.name, build.program) for build in builds if build.name not in build_errors]
    names = [build.name for build in builds]

    fixed = args.runs is not None
    plan = Plan(args.warmup, args.runs or args.min_runs, args.runs or args.max_runs, fixed)
    runs = []
    allowed = os.sched_getaffinity(0)
    with temporary_folder() as scratch:
        timer = hyperfine_timer(hyperfine, Path(scratch)) if hyperfine else direct_timer(Path(scratch))
        if runnable:
            if args.pin is not None:
                os.sched_setaffinity(0, {args.pin})  # the children inherit it
            try:
                runs = run_rounds(runnable, timer, plan,
                                  lambda done: stats.all_stable(done, names, args.target,
                                                                args.drop_disturbed),
                                  progress)
            finally:
                os.sched_setaffinity(0, allowed)
    load_end = machine.load_average()

    summaries = stats.summarise(runs, names, build_errors, BASELINE, args.alpha, args.target,
                                args.drop_disturbed)
    source = source_commit()
    entries = [report.build_entry(s, build_fingerprint(b, source), str(b.program))
               for s, b in zip(summaries, builds)]
    meta = {
        "date": datetime.datetime.now().astimezone().isoformat(timespec="seconds"),
        "machine": {**facts, "load_start": load_start, "load_end": load_end},
        "options": {"runs": "auto" if not fixed else args.runs, "min_runs": args.min_runs,
                    "max_runs": args.max_runs, "target_percent": args.target,
                    "alpha": args.alpha, "warmup": args.warmup,
                    "drop_disturbed": args.drop_disturbed, "pin": args.pin},
        "rounds": max((run.round for run in runs), default=0),
        "process_timer": "hyperfine" if hyperfine else "builtin",
        "noise_warnings": noise,
    }
    document = report.summary_document(meta, entries, BASELINE)
    table = report.format_table(summaries, BASELINE)
    failures = report.format_failures(summaries)
    warnings = report.format_warnings(noise, summaries)
    machine_block = report.format_machine(document)

    results = args.results
    results.mkdir(parents=True, exist_ok=True)
    for kind in ("svg", "png"):
        # A chart left by an earlier run would not match these figures.
        (results / f"chart.{kind}").unlink(missing_ok=True)
    report.write_csv(results / "runs.csv", runs)
    (results / "summary.json").write_text(json.dumps(document, indent=2) + "\n")
    extras = "".join("\n" + part for part in (failures, warnings, machine_block) if part)
    (results / "table.md").write_text(table + extras)

    print(table + extras, end="")
    title = f"median printed time, bars from min to max ({meta['rounds']} rounds)"
    note = report.draw_chart(summaries, results, args.chart, title)
    written = ["runs.csv", "summary.json", "table.md"] + ([] if note else [f"chart.{args.chart}"])
    if args.html:
        (results / "report.html").unlink(missing_ok=True)
        chart = results / "chart.svg"
        page = html_page.page(document, chart.read_text() if chart.is_file() else None)
        (results / "report.html").write_text(page)
        written.append("report.html")
    print()
    print(f"{meta['rounds']} rounds; process time by {meta['process_timer']}; "
          f"results in {results}: {', '.join(written)}")
    if note:
        print(note)
    status = 1 if any(report.failed(s) for s in summaries) else 0

    if store is not None and not args.no_history:
        session = history.add_session(store, document, runs, args.name)
        print(f"session {session} added to the history in {args.history}")
    if saved is not None and args.baseline is not None:
        results_gate = stats.gate(runs, saved[1], names, args.fail_if_slower or 0.0, args.alpha,
                                  args.target, args.drop_disturbed)
        print()
        print(report.format_gate(results_gate, args.baseline, args.fail_if_slower or 0.0), end="")
        if args.fail_if_slower is not None and any(r.failed for r in results_gate):
            status = 1
    return status


def history_main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(
        prog="bench/compare history",
        description="List the sessions in the history, or one build's medians over them.")
    parser.add_argument("--history", type=Path, default=DEFAULT_HISTORY, metavar="PATH",
                        help="the history file (default: build/compare-results/history.sqlite)")
    parser.add_argument("--build", metavar="NAME", help="show this build over time, with a chart")
    parser.add_argument("--results", type=Path, metavar="DIR",
                        default=SOURCE_DIR / "build" / "compare-results",
                        help="folder for the trend chart (default: build/compare-results)")
    args = parser.parse_args(argv)
    try:
        store = history.open_history(args.history, create=False)
    except history.HistoryError as error:
        print(f"bench/compare: {error}", file=sys.stderr)
        return 2
    if args.build is None:
        print(report.format_sessions(history.list_sessions(store)), end="")
        fleets = fleet.format_fleets(fleet.list_fleets(store))
        if fleets:
            print("\nfleets (bench/compare fleet show FLEET):\n" + fleets, end="")
        return 0
    rows = history.build_trend(store, args.build)
    if not rows:
        print(f"bench/compare: no build {args.build!r} in {args.history}", file=sys.stderr)
        return 2
    print(report.format_trend(args.build, rows), end="")
    args.results.mkdir(parents=True, exist_ok=True)
    chart = args.results / f"trend-{args.build}.svg"
    chart.unlink(missing_ok=True)
    script = report.trend_chart_script(args.build, rows, chart)
    note = report.run_gnuplot(script) if script else "note: no medians, so no chart"
    print(note or f"chart: {chart}")
    return 0


def merge_main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(
        prog="bench/compare merge",
        description="Put results from several machines side by side: rows are builds, "
                    "columns machines, each cell the median with its ratio to the first "
                    "machine's.")
    parser.add_argument("sources", nargs="+", metavar="FILE|SESSION",
                        help="summary.json files, or session ids from the history")
    parser.add_argument("--name", action="append", default=[], metavar="NAME",
                        help="name of each machine in turn (default: CPU model and host)")
    parser.add_argument("--history", type=Path, default=DEFAULT_HISTORY, metavar="PATH",
                        help="the history the session ids refer to")
    parser.add_argument("--results", type=Path, metavar="DIR",
                        default=SOURCE_DIR / "build" / "compare-results" / "merged",
                        help="folder for merged.json and chart.svg "
                             "(default: build/compare-results/merged)")
    args = parser.parse_args(argv)
    documents = []
    store = None
    for source in args.sources:
        path = Path(source)
        try:
            if source.isdigit() and not path.exists():
                store = store or history.open_history(args.history, create=False)
                documents.append(history.load_session(store, int(source))[0])
            else:
                documents.append(merge.read_summary(path))
        except (merge.NotASummary, history.HistoryError) as error:
            print(f"bench/compare: {error}", file=sys.stderr)
            return 2
        except KeyError:
            print(f"bench/compare: no session {source} in {args.history}", file=sys.stderr)
            return 2
    table = merge.merged(documents, merge.machine_names(documents, args.name))
    print(merge.format_merged(table), end="")
    args.results.mkdir(parents=True, exist_ok=True)
    (args.results / "merged.json").write_text(json.dumps(table, indent=2) + "\n")
    chart = args.results / "chart.svg"
    chart.unlink(missing_ok=True)
    script = merge.grouped_chart_script(table, chart)
    note = report.run_gnuplot(script) if script else "note: no medians, so no chart"
    print(f"\nresults in {args.results}: merged.json" + ("" if note else ", chart.svg"))
    if note:
        print(note)
    return 0


def entry(argv: list[str]) -> int:
    """The command: a session, or the merge and history subcommands."""
    if argv[:1] == ["merge"]:
        return merge_main(argv[1:])
    if argv[:1] == ["history"]:
        return history_main(argv[1:])
    if argv[:1] == ["fleet"]:
        return fleet.main(argv[1:])
    return main(argv)
