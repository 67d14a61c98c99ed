"""The gnuplot charts: a session's medians, one build over the sessions, and
several machines side by side. Every name reaches gnuplot through quoted(),
and every label is drawn as written (noenhanced): a build called my_build
gets no subscript."""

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


def scaling_script(session: Session, output: Path, terminal: str) -> str | None:
    """Runs a second against the number of copies, each build a line with its 95 %
    intervals as bars, beside the linear line of its one copy's rate times the copies;
    None without a sweep (a build at two or more numbers of copies)."""
    builds = list(dict.fromkeys(r.build for r in session.rates if r.rate is not None))
    curves = []
    for build in builds:
        points = [r for r in session.rates if r.build == build and r.rate is not None]
        alone = next((r.rate for r in points if r.copies == 1), None)
        if len(points) >= 2 and alone is not None:
            curves.append((build, points, alone))
    if not curves:
        return None
    blocks, plots = [], []
    for k, (build, points, alone) in enumerate(curves):
        rows = "\n".join(
            f"{r.copies} {r.rate:.6f} {r.rate if r.rate_low is None else r.rate_low:.6f} "
            f"{r.rate if r.rate_high is None else r.rate_high:.6f} {r.copies * alone:.6f}"
            for r in points)
        blocks.append(f"$curve{k} << EOD\n{rows}\nEOD")
        name = quoted(build)
        plots += [f"$curve{k} using 1:2:3:4 with yerrorlines lw 1.5 pt 7 ps 0.5 title {name}",
                  f"$curve{k} using 1:5 with lines dt 2 lc rgb \"#888888\" title "
                  + quoted(f"{build}: linear, {alone:.1f} runs/s a copy")]
    setting = {"svg": "svg size 640,360 font 'sans,11'", "png": "png size 640,360"}[terminal]
    most = max(r.copies for _, points, _ in curves for r in points)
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
