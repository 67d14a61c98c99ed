"""The gnuplot charts: a session's medians, one build over the sessions,
several machines side by side, and the scaling curves of a session's or several
machines' rates. Every name reaches gnuplot through quoted(), and every label
is drawn as written (noenhanced): a build called my_build gets no subscript."""

from __future__ import annotations

import shutil
import subprocess
from pathlib import Path

from ..model import Merged, Session, TrendPoint
from .render import merged_values

GNUPLOT_PACKAGE = "gnuplot-nox"


def quoted(text: str) -> str:
    """text as a gnuplot string literal."""
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def tics(names: list[str]) -> str:
    """Labels at x = 0, 1, ...: set apart from the data, which gnuplot reads unquoted."""
    return "(" + ", ".join(f"{quoted(name)} {k}" for k, name in enumerate(names)) + ")"


def _common(data: str, output: Path, terminal: str, title: str) -> str:
    """The data block and the settings every chart shares."""
    setting = {"svg": "svg size 640,360 font 'sans,11'", "png": "png size 640,360",
               "svg-wide": "svg size 720,400 font 'sans,11'"}[terminal]
    return f"""\
$data << EOD
{data}
EOD
set terminal {setting}
set output {quoted(str(output))}
set title {quoted(title)} noenhanced
set ylabel "printed time (s)"
set yrange [0:*]
set ytics nomirror
set grid ytics
set border 3
"""


def session_script(session: Session, output: Path, terminal: str, title: str) -> str | None:
    """Bars of the median printed time per build, with whiskers from min to max."""
    shown = [s for s in session.builds
             if s.median is not None and s.minimum is not None and s.maximum is not None]
    if not shown:
        return None
    data = "\n".join(f"{k} {s.median:.6f} {s.minimum:.6f} {s.maximum:.6f}"
                     for k, s in enumerate(shown))
    return f"""\
{_common(data, output, terminal, title)}\
set xtics {tics([s.name for s in shown])} rotate by 30 right nomirror noenhanced
set xrange [-0.5:{len(shown) - 0.5}]
set key off
set style fill solid 0.6 border -1
set boxwidth 0.6
plot $data using 1:2 with boxes lc rgb "#4477aa", \\
     $data using 1:2:3:4 with yerrorbars lc rgb "black" pt 7 ps 0.4 lw 1.5
"""


# A line of the scaling chart: its name, its points (copies, runs a second and that rate's
# 95 % interval) and the one copy's rate that its linear line is drawn from.
Curve = tuple[str, list[tuple[int, float, float, float]], float]


def curve(name: str, points: list[tuple[int, float | None, float | None, float | None]]
          ) -> Curve | None:
    """A line of two or more numbers of copies, one of them 1 (its linear line's start); a
    missing bound of an interval is the rate itself."""
    shown = sorted((copies, rate, rate if low is None else low, rate if high is None else high)
                   for copies, rate, low, high in points if rate is not None)
    alone = next((rate for copies, rate, _, _ in shown if copies == 1), None)
    return None if len(shown) < 2 or alone is None else (name, shown, alone)


def curves_script(curves: list[Curve], output: Path, terminal: str) -> str | None:
    """Runs a second against the number of copies, each curve a line with its 95 %
    intervals as bars, beside its linear line (its one copy's rate times the copies) dashed
    in its colour; None without a curve."""
    if not curves:
        return None
    blocks, plots = [], []
    for k, (name, points, alone) in enumerate(curves):
        rows = "\n".join(f"{copies} {rate:.6f} {low:.6f} {high:.6f} {copies * alone:.6f}"
                         for copies, rate, low, high in points)
        blocks.append(f"$curve{k} << EOD\n{rows}\nEOD")
        plots += [f"$curve{k} using 1:2:3:4 with yerrorlines lc {k + 1} lw 1.5 pt 7 ps 0.5 "
                  f"title {quoted(name)}",
                  f"$curve{k} using 1:5 with lines dt 2 lc {k + 1} title "
                  + quoted(f"{name}: linear, {alone:.1f} runs/s a copy")]
    setting = {"svg": "svg size 640,360 font 'sans,11'", "png": "png size 640,360"}[terminal]
    most = max(copies for _, points, _ in curves for copies, _, _, _ in points)
    return "\n".join(blocks) + f"""
set terminal {setting}
set output {quoted(str(output))}
set title "runs a second against copies at once, with the linear line" noenhanced
set xlabel "copies at once"
set ylabel "runs a second"
set xrange [0:{most + 1}]
set yrange [0:*]
set ytics nomirror
set grid xtics ytics
set border 3
set key top left noenhanced
plot {", ".join(plots)}
"""


def scaling_script(session: Session, output: Path, terminal: str) -> str | None:
    """A session's scaling curve, a line per build; None without a sweep (a build at two or
    more numbers of copies)."""
    builds = dict.fromkeys(r.build for r in session.rates)
    made = [curve(build, [(r.copies, r.rate, r.rate_low, r.rate_high)
                          for r in session.rates if r.build == build]) for build in builds]
    return curves_script([c for c in made if c is not None], output, terminal)


def merged_scaling_script(table: Merged, output: Path) -> str | None:
    """The merged table's rates as scaling curves, a line per machine (per machine and build
    when more than one build ran copies), each at the copies it ran (all: its own CPUs)."""
    builds = list(dict.fromkeys(r.build for r in table.rates))
    made = []
    for build in builds:
        rows = [r for r in table.rates if r.build == build]
        for k, machine in enumerate(table.machines):
            name = machine.name if len(builds) == 1 else f"{machine.name}: {build}"
            made.append(curve(name, [(count, r.rates[k], r.lows[k], r.highs[k]) for r in rows
                                     if (count := r.counts[k]) is not None]))
    return curves_script([c for c in made if c is not None], output, "svg")


def trend_script(name: str, points: list[TrendPoint], output: Path) -> str | None:
    """The build's figure per session (the median below the tick; an earlier version's
    median where it has none), with its 95 % interval as bars."""
    shown = [(p.session, p.figure, p.figure_low, p.figure_high) if p.figure is not None
             else (p.session, p.median, p.median_low, p.median_high) for p in points]
    rows = [(sid, middle, middle if low is None else low, middle if high is None else high)
            for sid, middle, low, high in shown if middle is not None]
    if not rows:
        return None
    data = "\n".join(f"{sid} {median:.6f} {low:.6f} {high:.6f}" for sid, median, low, high in rows)
    title = f"{name}: median printed time below the tick per session, with its 95 % interval"
    return f"""\
{_common(data, output, "svg", title)}\
set xlabel "session"
set xtics 1 nomirror
set key off
plot $data using 1:2 with lines lc rgb "#4477aa" lw 1.5, \\
     $data using 1:2:3:4 with yerrorbars lc rgb "black" pt 7 ps 0.5
"""


def merged_script(table: Merged, output: Path) -> str | None:
    """A cluster of bars per build, one bar per machine: each machine's figure below the
    tick (its median, for a summary of an earlier version, which has none)."""
    kept = [row for row in table.rows if any(v is not None for v in row.medians)]
    rows = [merged_values(row) for row in kept]
    if not rows:
        return None
    data = "\n".join(" ".join("NaN" if v is None else f"{v:.6f}" for v in row) for row in rows)
    # A machine with no value (a lost host) gets no bar: gnuplot refuses an empty column.
    plots = ", ".join(f"$data using {k + 1} title {quoted(m.name)}"
                      for k, m in enumerate(table.machines)
                      if any(row[k] is not None for row in rows))
    return f"""\
{_common(data, output, "svg-wide", "median printed time below the tick per build and machine")}\
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.7 border -1
set xtics {tics([row.build for row in kept])} rotate by 30 right nomirror noenhanced
set key top left noenhanced
plot {plots}
"""


def gnuplot_missing() -> str:
    return f"gnuplot not found (Debian: apt-get install {GNUPLOT_PACKAGE})"


def run_gnuplot(script: str | None, what: str = "no build had a good run") -> str:
    """Run a gnuplot script; '' or a one-line note on why there is no chart."""
    if script is None:
        return f"note: {what}, so no chart"
    gnuplot = shutil.which("gnuplot")
    if gnuplot is None:
        return f"note: {gnuplot_missing()}, so no chart"
    done = subprocess.run([gnuplot], input=script, text=True,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if done.returncode != 0:
        return f"note: gnuplot failed, so no chart: {' '.join(done.stdout.split())}"
    return ""
