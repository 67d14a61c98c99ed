"""The result files of a folder, written here and nowhere else: a session's
(runs.csv with the disturbed marks, through runs_csv, summary.json, table.md, the chart, the
page when asked), each fleet host's the same way, and a merged table's. A
file that cannot be written raises OSError naming it; cannot_write makes
that the one line a user reads."""

from __future__ import annotations

from dataclasses import dataclass
from pathlib import Path
from typing import Callable

from . import charts, html_page, render, runs_csv
from ..checks import UserError
from ..model import Merged, Run, Session

# The page, given the chart's SVG when one was drawn.
Page = Callable[[str | None], str]
# A merged table's page, given the chart's SVG and the scaling curve's when they were drawn.
MergedPage = Callable[[str | None, str | None], str]
# The gnuplot script that draws the chart into a file, in a format (svg or png).
Chart = Callable[[Path, str], str | None]
CHART_NONE = "note: no chart asked for (--chart none)"


@dataclass
class Written:
    files: list[str]  # the names written, in order
    note: str = ""    # why there is no chart, or ''


def write(folder: Path, texts: dict[str, str], chart: Chart, chart_kind: str, no_chart: str,
          page: Page | None) -> Written:
    """The text files, then the chart (chart_kind svg, png or none), then the page."""
    folder.mkdir(parents=True, exist_ok=True)
    for name, text in texts.items():
        render.write_file(folder / name, text)
    written = Written(list(texts), CHART_NONE)
    svg = None
    if chart_kind != "none":
        path = folder / f"chart.{chart_kind}"
        path.unlink(missing_ok=True)  # an old chart would not match these figures
        written.note = charts.run_gnuplot(chart(path, chart_kind), no_chart)
        if not written.note:
            written.files.append(path.name)
            svg = path.read_text() if chart_kind == "svg" else None
    if page is not None:
        render.write_file(folder / "report.html", page(svg))
        written.files.append("report.html")
    return written


def write_curve(folder: Path, chart_kind: str, curve: Chart) -> tuple[bool, str | None]:
    """The scaling curve of rates, when there are any, drawn before the page that holds it:
    whether it was drawn, and its SVG."""
    folder.mkdir(parents=True, exist_ok=True)
    scaling = folder / f"scaling.{chart_kind}"
    scaling.unlink(missing_ok=True)
    script = None if chart_kind == "none" else curve(scaling, chart_kind)
    drawn = script is not None and not charts.run_gnuplot(script)
    return drawn, scaling.read_text() if drawn and chart_kind == "svg" else None


def write_session(folder: Path, session: Session, runs: list[Run], chart_kind: str = "svg",
                  html: bool = False) -> Written:
    folder.mkdir(parents=True, exist_ok=True)
    runs_csv.write_csv(folder / "runs.csv", runs)
    # A sweep of copies also has its scaling curve.
    curve, curve_svg = write_curve(
        folder, chart_kind, lambda path, kind: charts.scaling_script(session, path, kind))
    title = f"median printed time, bars from min to max ({session.rounds} rounds)"
    written = write(folder, {"summary.json": session.to_text(),
                             "table.md": render.session_text(session)},
                    lambda path, kind: charts.session_script(session, path, kind, title),
                    chart_kind, "no build had a good run",
                    (lambda svg: html_page.page(session, svg, curve_svg)) if html else None)
    written.files.insert(0, "runs.csv")
    if curve:
        written.files.append(f"scaling.{chart_kind}")
    return written


def write_merged(folder: Path, table: Merged, text: str | None, no_chart: str,
                 page: MergedPage | None = None) -> Written:
    """merged.json, with table.md when text is given, the chart, the scaling curve of the
    machines' rates when they ran copies, and the page."""
    texts = {} if text is None else {"table.md": text}
    curve, curve_svg = write_curve(folder, "svg",
                                   lambda path, _: charts.merged_scaling_script(table, path))
    whole: Page | None = None
    if page is not None:
        made = page
        whole = lambda svg: made(svg, curve_svg)  # noqa: E731
    written = write(folder, {**texts, "merged.json": table.to_text()},
                    lambda path, _: charts.merged_script(table, path), "svg", no_chart, whole)
    if curve:
        written.files.append("scaling.svg")
    return written


def cannot_write(error: OSError, again: str = "") -> UserError:
    """A result file that could not be written (a full disk, a read-only folder)."""
    return UserError(f"cannot write {error.filename or 'a result file'}: "
                     f"{error.strerror or error}: free some space, or give another --results "
                     f"folder" + (f" ({again})" if again else ""))
