"""What a session leaves: the table, the failure and warning lists, the
machine block, runs.csv, summary.json and the gnuplot chart."""

from __future__ import annotations

import csv
import shutil
import subprocess
from pathlib import Path

from .run import EXPECTED_COUNT_LINE, Run
from .stats import BASELINE_VERDICT, Summary


def _cell(value: float | None, form: str) -> str:
    return "–" if value is None else format(value, form)


def ratio_cell(summary: Summary) -> str:
    c = summary.comparison
    if c is None:
        return "–"
    if c.low is None or c.high is None:
        return f"{c.ratio:.3f}"
    return f"{c.ratio:.3f} [{c.low:.3f}, {c.high:.3f}]"


def verdict_cell(summary: Summary, baseline: str) -> str:
    c = summary.comparison
    if c is None:
        return "–"
    return c.verdict if c.reliable or c.verdict == BASELINE_VERDICT else f"{c.verdict} (unreliable: under 9 runs)"


def format_table(summaries: list[Summary], baseline: str) -> str:
    rows = [
        f"| build | runs | median known to | disturbed | median (s) | min (s) | max (s) | "
        f"median process (s) | ratio to {baseline} [95 % CI] | verdict | on times | good runs |",
        "|---|--:|--:|--:|--:|--:|--:|--:|--:|---|---|--:|",
    ]
    for s in summaries:
        if s.build_error:
            rows.append(f"| {s.name} | 0 | – | – | build failed | | | | | | | 0/0 |")
            continue
        if s.uncertainty_percent is None:
            known = "–"
        else:
            known = f"±{s.uncertainty_percent:.1f} % {'(target met)' if s.stable else '(not met)'}"
        basis = s.comparison.basis if s.comparison and s.name != baseline else "–"
        rows.append(
            f"| {s.name} | {s.runs} | {known} | {s.disturbed} | {_cell(s.median, '.3f')} | "
            f"{_cell(s.minimum, '.3f')} | {_cell(s.maximum, '.3f')} | "
            f"{_cell(s.median_process, '.4f')} | {ratio_cell(s)} | {verdict_cell(s, baseline)} | "
            f"{basis} | {s.ok_runs}/{s.runs} |"
        )
    return "\n".join(rows) + "\n"


def failed(summary: Summary) -> bool:
    return bool(summary.build_error) or bool(summary.reasons)


def format_failures(summaries: list[Summary]) -> str:
    lines = []
    for s in summaries:
        if s.build_error:
            lines.append(f"- {s.name}: build failed: {s.build_error}")
        lines.extend(f"- {s.name}, {reason}" for reason in s.reasons)
    if not lines:
        return ""
    return "FAILED: wrong or missing output (not counted in the figures):\n" + "\n".join(lines) + "\n"


def format_warnings(noise: list[str], summaries: list[Summary]) -> str:
    lines = [f"- {text}" for text in noise]
    lines += [f"- {text}" for s in summaries for text in s.warnings]
    return "WARNINGS:\n" + "\n".join(lines) + "\n" if lines else ""


def _known(value: object) -> str:
    if value is None:
        return "unknown"
    if isinstance(value, bool):
        return "on" if value else "off"
    return str(value)


def format_machine(document: dict) -> str:
    """A short block on the machine and the builds, for under the table."""
    m = document["machine"]
    caches = m.get("caches")
    cache_text = ", ".join(f"{k} {v}" for k, v in caches.items()) if caches else "unknown"
    load_start, load_end = m.get("load_start"), m.get("load_end")
    lines = [
        f"Machine: {_known(m.get('cpu_model'))} on {_known(m.get('host'))}; "
        f"{_known(m.get('logical_cpus'))} logical CPUs, {_known(m.get('physical_cores'))} cores, "
        f"SMT {_known(m.get('smt'))}; caches {cache_text}",
        f"System: {_known(m.get('kernel'))}, {_known(m.get('os'))}; governor "
        f"{_known(m.get('governor'))}, boost {_known(m.get('boost'))}, transparent huge pages "
        f"{_known(m.get('transparent_hugepages'))}; virtualization {_known(m.get('virtualization'))}",
        f"Load average: {_known(load_start and load_start[0])} at the start, "
        f"{_known(load_end and load_end[0])} at the end",
    ]
    for build in document["builds"]:
        if build["compiler"] is None and build["commit"] is None:
            continue
        commit = build["commit"][:12] if build["commit"] else "unknown commit"
        if build["dirty"]:
            commit += " (with uncommitted changes)"
        lines.append(f"Build {build['name']}: {_known(build['compiler_version'])}; "
                     f"flags {_known(build['flags'])}; {commit}")
    return "\n".join(lines) + "\n"


def write_csv(path: Path, runs: list[Run]) -> None:
    with path.open("w", newline="") as out:
        writer = csv.writer(out)
        writer.writerow(["build", "round", "ok", "printed_seconds", "process_seconds",
                         "involuntary_switches", "off_cpu_seconds", "disturbed", "reason"])
        for run in runs:
            writer.writerow([
                run.build,
                run.round,
                "true" if run.ok else "false",
                "" if run.printed_seconds is None else f"{run.printed_seconds:.3f}",
                "" if run.process_seconds is None else f"{run.process_seconds:.6f}",
                "" if run.switches is None else run.switches,
                "" if run.off_cpu_seconds is None else f"{run.off_cpu_seconds:.6f}",
                "true" if run.disturbed else "false",
                run.reason,
            ])


def read_csv(path: Path) -> list[Run]:
    """Runs back from a runs.csv, as written above."""
    def number(text: str) -> float | None:
        return float(text) if text else None

    with path.open(newline="") as source:
        return [Run(row["build"], int(row["round"]), row["ok"] == "true",
                    number(row["printed_seconds"]), number(row["process_seconds"]),
                    row["reason"],
                    int(row["involuntary_switches"]) if row["involuntary_switches"] else None,
                    number(row["off_cpu_seconds"]), row["disturbed"] == "true")
                for row in csv.DictReader(source)]


def build_entry(s: Summary, build_facts: dict, program: str | None) -> dict:
    c = s.comparison
    return {
        "name": s.name,
        **build_facts,
        "program": program,
        "runs": s.runs,
        "good_runs": s.ok_runs,
        "disturbed_runs": s.disturbed,
        "runs_in_figures": s.used,
        "median_seconds": s.median,
        "min_seconds": s.minimum,
        "max_seconds": s.maximum,
        "spread_percent": s.spread_percent,
        "median_low_seconds": s.median_low,
        "median_high_seconds": s.median_high,
        "median_uncertainty_percent": s.uncertainty_percent,
        "target_met": s.stable,
        "median_process_seconds": s.median_process,
        "ratio": None if c is None else c.ratio,
        "ratio_low": None if c is None else c.low,
        "ratio_high": None if c is None else c.high,
        "verdict": None if c is None else c.verdict,
        "verdict_times": None if c is None else c.basis,
        "p_value": None if c is None else c.p_value,
        "verdict_reliable": None if c is None else c.reliable,
        "build_error": s.build_error or None,
        "failures": s.reasons,
        "warnings": s.warnings,
    }


def summary_document(meta: dict, entries: list[dict], baseline: str) -> dict:
    return {**meta, "expected_count_line": EXPECTED_COUNT_LINE, "baseline": baseline,
            "builds": entries}


def gnuplot_script(summaries: list[Summary], output: Path, terminal: str, title: str) -> str | None:
    shown = [s for s in summaries if s.median is not None]
    if not shown:
        return None
    data = "\n".join(f'"{s.name}" {s.median:.6f} {s.minimum:.6f} {s.maximum:.6f}' for s in shown)
    setting = {"svg": "svg size 640,360 font 'sans,11'", "png": "png size 640,360"}[terminal]
    quoted_output = str(output).replace("\\", "\\\\").replace("'", "\\'")
    return f"""\
$data << EOD
{data}
EOD
set terminal {setting}
set output '{quoted_output}'
set title "{title}"
set ylabel "printed time (s)"
set yrange [0:*]
set xtics rotate by 30 right nomirror
set ytics nomirror
set grid ytics
set border 3
set key off
set style fill solid 0.6 border -1
set boxwidth 0.6
plot $data using 0:2:xtic(1) with boxes lc rgb "#4477aa", \\
     $data using 0:2:3:4 with yerrorbars lc rgb "black" pt 7 ps 0.4 lw 1.5
"""


def run_gnuplot(script: str) -> str:
    """Run a gnuplot script; '' or a note on why there is no chart."""
    gnuplot = shutil.which("gnuplot")
    if gnuplot is None:
        return "note: gnuplot not found, so no chart (Debian: apt-get install gnuplot-nox)"
    done = subprocess.run([gnuplot], input=script, text=True,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if done.returncode != 0:
        return f"note: gnuplot failed, so no chart: {done.stdout.strip()}"
    return ""


def draw_chart(summaries: list[Summary], results: Path, kind: str, title: str) -> str:
    """Draw the chart; return a one-line note when there is none."""
    if kind == "none":
        return "note: no chart asked for (--chart none)"
    script = gnuplot_script(summaries, results / f"chart.{kind}", kind, title)
    if script is None:
        return "note: no build had a good run, so no chart"
    return run_gnuplot(script)


def format_gate(results: list, session: int, fail_percent: float) -> str:
    """The gate's verdicts: each build against the saved session."""
    lines = [f"Against session {session} (fails when significantly slower by more than "
             f"{fail_percent:g} %):"]
    for result in results:
        c = result.comparison
        if c is None:
            lines.append(f"- {result.name}: not in both sessions, not judged")
            continue
        interval = "" if c.low is None else f" [{c.low:.3f}, {c.high:.3f}]"
        mark = "FAIL" if result.failed else "ok"
        lines.append(f"- {result.name}: {mark}: ratio {c.ratio:.3f}{interval}, {c.verdict} "
                     f"(on {c.basis} times)")
    return "\n".join(lines) + "\n"


def format_sessions(rows: list[tuple]) -> str:
    lines = ["| session | date | machine | builds | commits |", "|--:|---|---|---|---|"]
    lines += [f"| {sid} | {date} | {machine} | {builds or '–'} | {commits or '–'} |"
              for sid, date, machine, builds, commits in rows]
    return "\n".join(lines) + "\n"


def format_trend(name: str, rows: list[tuple]) -> str:
    lines = ["| session | date | machine | commit | median (s) [95 % CI] | ratio to release | verdict |",
             "|--:|---|---|---|--:|--:|---|"]
    for (sid, date, machine, commit, dirty, median, low, high, ratio, ratio_low, ratio_high,
         verdict) in rows:
        commit_text = "–" if commit is None else commit[:12] + (" (changed)" if dirty else "")
        median_text = "–" if median is None else f"{median:.3f}" + (
            "" if low is None else f" [{low:.3f}, {high:.3f}]")
        ratio_text = "–" if ratio is None else f"{ratio:.3f}" + (
            "" if ratio_low is None else f" [{ratio_low:.3f}, {ratio_high:.3f}]")
        lines.append(f"| {sid} | {date} | {machine} | {commit_text} | {median_text} | "
                     f"{ratio_text} | {verdict or '–'} |")
    return f"{name} over time:\n" + "\n".join(lines) + "\n"


def trend_chart_script(name: str, rows: list[tuple], output: Path) -> str | None:
    """gnuplot: the build's median per session, with its 95 % interval as bars."""
    points = [(sid, median, low if low is not None else median, high if high is not None else median)
              for sid, _d, _m, _c, _x, median, low, high, *_rest in rows if median is not None]
    if not points:
        return None
    data = "\n".join(f"{sid} {median:.6f} {low:.6f} {high:.6f}" for sid, median, low, high in points)
    quoted_output = str(output).replace("\\", "\\\\").replace("'", "\\'")
    title = name.replace("\\", "\\\\").replace('"', '\\"')
    return f"""\
$data << EOD
{data}
EOD
set terminal svg size 640,360 font 'sans,11'
set output '{quoted_output}'
set title "{title}: median printed time per session, with its 95 % interval" noenhanced
set xlabel "session"
set ylabel "printed time (s)"
set yrange [0:*]
set xtics 1 nomirror
set ytics nomirror
set grid ytics
set border 3
set key off
plot $data using 1:2 with lines lc rgb "#4477aa" lw 1.5, \\
     $data using 1:2:3:4 with yerrorbars lc rgb "black" pt 7 ps 0.5
"""
