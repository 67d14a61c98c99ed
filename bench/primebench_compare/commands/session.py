"""The session command: its options checked, the builds chosen, the setup
checked before any work, the store opened; then the session itself, which
session/runner runs, with LocalLines taking its lines to the terminal, runs.csv,
the history and the result files; last the --baseline gate."""

from __future__ import annotations

import argparse
import os
import shutil
import signal
from pathlib import Path

from ..report import charts, render, result_files, runs_csv
from .. import checks
from ..session import console, rounds
from . import options
from .. import store
from ..web import client
from ..session.build import (Build, build_fingerprint, needs_configure, planned_builds,
    source_commit)
from ..checks import UserError
from ..model import (AUTO, BASELINE, COMPLETE, Options, Run, Session, copy_counts,
    pinned_cpus)
from .options import percent, positive
from ..session.rounds import RoundEvent
from ..session.run import scratch_timer
from ..session.runner import Ending, Lines, SessionRunner

NAME = "session"
HELP = "build, run and compare the builds (the default command)"


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.description = (
        "Build primebench with each compiler found (g++, clang++) and each flag set\n"
        "(-O2, -O3, -O3 -march=native; each with -DNDEBUG, as in release), plus the\n"
        "release preset as the baseline; after a warm-up, run every build once per\n"
        "round until each median is known to within --target % (or a clock tick),\n"
        "and compare each build with release, round by round: the median of the\n"
        "ratios of the same round, with its interval at 1 - alpha (sign test), and\n"
        "the verdict that interval gives: faster when it lies below 1, slower when\n"
        "above, otherwise no significant difference.\n"
        "Every run's output is checked; a wrong one is listed as a failure, kept\n"
        "out of the figures, and makes the exit status 1.")
    parser.epilog = (
        "Writes runs.csv (every run, round 0 is the warm-up), summary.json (figures,\n"
        "machine and build facts), table.md and chart.svg (with gnuplot) into the\n"
        "results folder. A ratio below 1 is faster than release. Where one tick of\n"
        "the printed time is wider than --target % of release's median, the ratio\n"
        "and verdict rest on the whole-process times instead ('on times' column).\n"
        "A change of the machine's speed that all builds share is reported with its\n"
        "round. Runs reach runs.csv and the history as they come: Ctrl-C (or SIGTERM,\n"
        "or SIGHUP from a closed terminal) keeps the finished rounds, writes their\n"
        "results marked interrupted and exits 130 (143, 129). Exit status 1 also with --strict when a median ends short of\n"
        "--target (a WARNINGS line says so in any case). Exit status 2: a mistake\n"
        "in the options or the setup, found\n"
        "before anything is built, or results that could not be written.")
    options.add_run_options(parser, fleet=False)
    options.add_program_options(parser, fleet=False)
    parser.add_argument("--build-root", type=Path, metavar="DIR",
                        help="folder for the build folders (default: build/compare, "
                             "with release in build/release)")
    parser.add_argument("--jobs", type=positive, metavar="N", help="parallel compile jobs")
    parser.add_argument("--timer", choices=("auto", "hyperfine", "builtin"), default="builtin",
                        help="whole-process timing: this tool's own clock around each child "
                             "(builtin, default), or hyperfine --export-json (auto: hyperfine "
                             "when installed)")
    parser.add_argument("--chart", choices=("svg", "png", "none"), default=None,
                        help="chart format, drawn with gnuplot (default svg, skipped with a "
                             "note when gnuplot is not installed)")
    parser.add_argument("--list", action="store_true", help="list the builds and exit")
    parser.add_argument("--no-history", action="store_true",
                        help="do not add this session to the history")
    parser.add_argument("--name", metavar="NAME",
                        help="this machine's name, kept in summary.json and the history and shown "
                             "by merge (default: CPU model and host)")
    parser.add_argument("--baseline", type=positive, metavar="SESSION",
                        help="compare each build with the same build in this saved session "
                             "(see bench/compare history)")
    parser.add_argument("--fail-if-slower", type=percent, metavar="PCT",
                        help="with --baseline: exit 1 when a build is significantly slower "
                             "than there by more than PCT percent")
    parser.add_argument("--strict", action="store_true",
                        help="exit 1 when a median ends short of --target (for CI)")
    parser.add_argument("--allow-interrupted", action="store_true",
                        help="let --baseline name a session that was interrupted")
    options.add_place_options(parser, fleet=False)


def check_options(args: argparse.Namespace) -> Options:
    if args.fail_if_slower is not None and args.baseline is None:
        raise UserError("--fail-if-slower needs --baseline SESSION")
    if args.upload is not None and args.no_history:
        raise UserError("--upload sends the session from the history: drop --no-history")
    return options.check(args)


def upload_sessions(args: argparse.Namespace, db: store.Store, ids: list[int]) -> None:
    """Send the sessions to --upload; a failure is a warning, and they stay
    unmarked for that service, for a later push."""
    for problem in client.push(db, args.upload, args.token, ids, console.note):
        console.note(f"warning: not uploaded: {problem}; it stays in the history, not marked "
                     f"as held by {args.upload}: bench/compare push {args.upload} --all sends "
                     f"it later")


def choose_builds(args: argparse.Namespace) -> list[Build]:
    """The builds asked for, in table order; UserError on a bad request."""
    available, missing = planned_builds(args.build_root)
    by_name = {build.name: build for build in available}
    if args.builds is not None:
        wanted = [name.strip() for name in args.builds.split(",") if name.strip()]
    else:
        wanted = [] if args.program else list(by_name)
    chosen: list[Build] = []
    for name in wanted:
        if name in missing:
            raise UserError(f"--builds: cannot make {name}: {missing[name]}")
        if name not in by_name:
            raise UserError(f"--builds: unknown build {name!r}: choose from "
                            f"{', '.join(by_name)} (see --list)")
        if by_name[name] not in chosen:
            chosen.append(by_name[name])
    for name, path in args.program:
        if any(build.name == name for build in chosen):
            raise UserError(f"--program: build name {name!r} given twice: give each its own")
        chosen.append(Build(name, path))
    if not chosen:
        raise UserError("--builds: no builds to run: name some, or give --program NAME=PATH")
    return chosen


def check_setup(args: argparse.Namespace, builds: list[Build]) -> None:
    """Everything the session needs, checked before anything is built or run."""
    options.check_places(args, history_kept=not args.no_history)
    allowed = os.sched_getaffinity(0)
    cpus = pinned_cpus(args.pin)
    for cpu in cpus:
        if cpu not in allowed:
            raise UserError(f"--pin {cpu}: not one of the CPUs this process may use "
                            f"({', '.join(map(str, sorted(allowed)))}): pick one of those")
    most = max(copy_counts(args.copies, len(allowed)), default=1)
    if cpus and len(cpus) < most:
        raise UserError(f"--pin {','.join(map(str, cpus))}: {len(cpus)} CPUs for {most} "
                        f"copies (--copies all is {len(allowed)} here): give a CPU for each "
                        f"copy, or no --pin")
    missing = []
    if any(build.folder is not None for build in builds):
        missing.append(checks.program_missing(args.cmake, f"--cmake {args.cmake}", "cmake",
                                              ", or give its path with --cmake PATH"))
    if any(build.folder is not None and build.compiler is None and needs_configure(build)
           for build in builds):
        missing.append(checks.program_missing(os.environ.get("CXX") or "c++",
                                              "the release build's compiler", "g++"))
    if args.timer == "hyperfine":
        missing.append(checks.program_missing("hyperfine", "--timer hyperfine", "hyperfine",
                                              ", or use --timer builtin"))
    if args.chart is not None and args.chart != "none":
        # Asked for by name: no chart would be a surprise. By default it is skipped with a note.
        missing.append(checks.program_missing("gnuplot", f"--chart {args.chart}",
                                              charts.GNUPLOT_PACKAGE, ", or pass --chart none"))
    missing.append(checks.scipy_missing())
    checks.report_missing(missing)


def load_baseline(args: argparse.Namespace, db: store.Store,
                  here: str) -> list[Run]:
    """The saved session's runs for the gate, after checking that it is of
    this machine and finished (or that its interruption is accepted)."""
    try:
        saved, runs = store.load_session(db, args.baseline)
    except KeyError:
        raise UserError(f"--baseline {args.baseline}: no such session in {args.history}: "
                        f"bench/compare history lists them") from None
    if saved.machine.name != here:
        raise UserError(f"--baseline {args.baseline}: that session ran on {saved.machine.name}, "
                        f"not on this machine ({here}): compare machines with bench/compare merge")
    if saved.status != COMPLETE and not args.allow_interrupted:
        raise UserError(f"--baseline {args.baseline}: that session is {saved.status}, not "
                        f"complete: name a complete one, or add --allow-interrupted")
    return runs


def run(args: argparse.Namespace) -> int:
    run_options = check_options(args)
    builds = choose_builds(args)
    if args.list:
        for build in builds:
            print(f"{build.name}: {build.describe()}")
        return 0
    check_setup(args, builds)
    # Copies time their runs themselves.
    hyperfine = shutil.which("hyperfine") if args.timer != "builtin" and args.copies is None \
        else None
    runner = SessionRunner(run_options, "hyperfine" if hyperfine else "builtin", BASELINE,
                           args.name)
    db = None
    saved_runs: list[Run] | None = None
    try:
        if not args.no_history or args.baseline is not None:
            db = store.open_store(args.history, create=not args.no_history)
        if args.baseline is not None:
            assert db is not None
            saved_runs = load_baseline(args, db, runner.session.machine.name)
        lines = LocalLines(args, db, runner.session, builds)
        status = runner.run(builds, scratch_timer(hyperfine), lines, args.cmake, args.jobs)
    except OSError as error:
        raise result_files.cannot_write(error) from None
    except store.StoreError as error:
        raise UserError(str(error)) from None
    if runner.session.stopped_by is not None:
        return status
    if saved_runs is not None:
        from ..figures import stats  # SciPy, known to be there by now
        results_gate = stats.gate(lines.runs, saved_runs, lines.names,
                                  args.fail_if_slower or 0.0, args.alpha, args.target_percent,
                                  args.drop_disturbed)
        console.write("stdout", "\n" + render.format_gate(results_gate, args.baseline,
                                                           args.fail_if_slower or 0.0))
        if args.fail_if_slower is not None and any(r.failed for r in results_gate):
            status = 1
    if console.lost:
        return 128 + signal.SIGPIPE
    return status


class LocalLines(Lines):
    """A local session's lines: the progress on stderr, each run to runs.csv
    and the history as it comes, and at the end the figures, the result
    files, the history's row and, last of all, the table on stdout."""

    def __init__(self, args: argparse.Namespace, db: store.Store | None, session: Session,
                 builds: list[Build]) -> None:
        self.args, self.db, self.session, self.builds = args, db, session, builds
        self.names = [build.name for build in builds]
        self.runs: list[Run] = []  # as they come; at the end, with the figures' marks
        self.session_id: int | None = None
        self.log: runs_csv.CsvLog | None = None
        fixed = args.runs != AUTO
        self.tracker = console.RoundProgress(len(builds), args.runs if fixed else args.max_runs,
                                             fixed, args.target_percent, self.worst_known)

    def worst_known(self) -> float | None:
        if self.session.options.copies is not None:
            return rounds.rates_known(self.runs, self.args.target_percent)[1]
        return rounds.worst_known_percent(self.runs, self.names, self.args.drop_disturbed)

    def begin(self) -> None:
        for text in self.session.noise_warnings:
            console.note(f"warning: {text}")
        results: Path = self.args.results
        results.mkdir(parents=True, exist_ok=True)
        for stale in ("chart.svg", "chart.png", "report.html"):
            # Left by an earlier session, they would not match these figures.
            (results / stale).unlink(missing_ok=True)
        self.log = runs_csv.CsvLog(results / "runs.csv")
        if self.db is not None and not self.args.no_history:
            self.session_id = store.start_session(self.db, self.session, self.args.name)
        self.tracker.start()

    def line(self, text: str) -> None:
        self.tracker.line(text)

    def alive(self) -> None:
        console.check_streams()

    def ready(self, builds: int) -> None:
        counts = copy_counts(self.session.options.copies, len(os.sched_getaffinity(0)))
        self.tracker.builds = builds * max(1, len(counts))
        if counts:
            self.tracker.figure = "rate"

    def watch(self, event: RoundEvent) -> None:
        self.tracker.watch(event)

    def record(self, run: Run) -> None:
        assert self.log is not None
        self.log.add(run)
        if self.session_id is not None:
            assert self.db is not None
            store.add_run(self.db, self.session_id, len(self.runs), run)
        self.runs.append(run)
        self.tracker.add(run)

    def close(self) -> None:
        # Stops are held from here on: a second Ctrl-C would cut the results short.
        self.tracker.close()
        if self.log is not None:
            self.log.close()

    def end(self, ending: Ending) -> int:
        from ..figures import rates, stats  # SciPy, known to be there by now
        args, session = self.args, self.session
        if session.stopped_by is not None:
            console.note(f"\ninterrupted by {session.stopped_by}: keeping the finished rounds")
        self.runs, session.builds, session.shift = stats.session_figures(
            ending.runs, self.names, ending.build_errors, BASELINE, session.options)
        session.rates = rates.rate_summaries(self.runs, session.options.target_percent)
        source = source_commit()
        for summary, build in zip(session.builds, self.builds):
            summary.facts = build_fingerprint(build, source)
        status, report = write_results(args, session, self.runs)
        if self.session_id is not None:
            assert self.db is not None
            store.finish_session(self.db, self.session_id, session, self.runs, args.name)
            report += (f"session {self.session_id} added to the history in {args.history}"
                       + (" (marked interrupted)" if session.stopped_by is not None else "")
                       + "\n")
        if ending.cannot_run is not None:
            program = ending.cannot_run.program
            name = next((b.name for b in self.builds if str(b.program) == program), "")
            raise UserError(f"--program {name}={program}: cannot be run "
                            f"({ending.cannot_run.why}): give a program built for this machine")
        # Only now, with every result kept, is anything printed: stdout may be gone.
        console.write("stdout", report)
        if self.session_id is not None and args.upload is not None:
            assert self.db is not None
            upload_sessions(args, self.db, [self.session_id])
        return status


def write_results(args: argparse.Namespace, session: Session, runs: list[Run]
                  ) -> tuple[int, str]:
    """The result files; the exit status of the figures, and what to print."""
    written = result_files.write_session(args.results, session, runs, args.chart or "svg",
                                         args.html)
    text = (render.session_text(session)
            + f"\n{session.rounds} rounds; process time by {session.process_timer}; "
              f"results in {args.results}: {', '.join(written.files)}\n")
    if written.note:
        text += written.note + "\n"
    status = 1 if session.failed or (args.strict and session.short_of_target) else 0
    return status, text
