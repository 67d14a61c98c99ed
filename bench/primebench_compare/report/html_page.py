"""One self-contained page to share a session: the table with verdicts (the
text table's cells, each styled by its kind), the chart inlined as SVG, the
machine, the failures and the warnings. Styles are inline and nothing is
fetched, so the page reads the same offline."""

from __future__ import annotations

import html
import re

from . import render
from ..model import Merged, Session
from .render import NONE, differs_notes, versions_note

# How the report's parts look, also where the results service shows the report in its own page.
REPORT_STYLE = """
div.table { max-width: 100%; overflow-x: auto; }
table { border-collapse: collapse; margin: 1em 0; font-size: 0.92em; }
th, td { border: 1px solid #bbb; padding: 0.25em 0.5em; text-align: right; white-space: nowrap; }
th { background: #eef; white-space: normal; vertical-align: bottom; }
th:first-child, td:first-child, td.words, th.words { text-align: left; }
td.words, td.wraps { white-space: normal; }
td.words { min-width: 6em; }
span.whole { white-space: nowrap; }
td:first-child { white-space: nowrap; min-width: 0; }
td.faster { background: #dfd; } td.slower { background: #fdd; } td.unmet { background: #ffe7b3; }
ul.failures li, p.status, ul.warnings li { color: #a00; }
figure { margin: 0; } figure svg { max-width: 100%; height: auto; }
abbr { text-decoration: underline dotted; }
"""

STYLE = """
body { font-family: sans-serif; margin: 2em; color: #222; }
p, ul { max-width: 70em; }
dl { display: grid; grid-template-columns: max-content auto; gap: 0.2em 1em; }
@media (max-width: 36em) { dl { display: block; } dd { margin: 0; } dt { margin-top: 0.4em; } }
dt { font-weight: bold; }
dd { overflow-wrap: anywhere; }
""" + REPORT_STYLE


def text(value: object) -> str:
    """Any value as HTML text: every name and fact on the page passes through here."""
    if value is None:
        return NONE
    if isinstance(value, float):
        return f"{value:.4g}"
    if isinstance(value, bool):
        return "yes" if value else "no"
    if isinstance(value, dict):
        return html.escape(", ".join(f"{key} {item}" for key, item in value.items()))
    if isinstance(value, list):
        return html.escape(", ".join(map(str, value)))
    return html.escape(str(value))


def inline_svg(svg: str) -> str:
    """gnuplot's SVG without its XML prolog and doctype, so it sits in HTML."""
    svg = re.sub(r"<\?xml[^>]*\?>", "", svg)
    svg = re.sub(r"<!DOCTYPE[^>]*>", "", svg, flags=re.S)
    return svg.strip()


def listing(title: str, items: list[str], kind: str) -> str:
    if not items:
        return ""
    entries = "".join(f"<li>{text(item)}</li>" for item in items)
    return f"<h2>{title}</h2><ul class=\"{kind}\">{entries}</ul>"


# The page's classes for each kind of cell: words are left-aligned, a judged verdict and a
# missed target coloured; a median's note or a ratio's interval wraps onto a second line.
CELL_CLASSES = {
    render.NAME: "words", render.VERDICT: "words", render.BASIS: "words",
    render.FASTER_VERDICT: "words faster", render.SLOWER_VERDICT: "words slower",
    render.KNOWN: "wraps", render.RATIO: "wraps", render.MISSED: "wraps unmet",
}


def table_cell(cell: render.Cell) -> str:
    """A cell of the session's table as HTML, with the classes of its kind."""
    classes = CELL_CLASSES.get(cell.kind)
    attribute = f' class="{classes}"' if classes else ""
    return f"<td{attribute}>{unbroken_brackets(text(cell.text))}</td>"


def unbroken_brackets(escaped: str) -> str:
    """An interval such as [0.896, 1.150] kept on one line when its cell wraps."""
    return re.sub(r"\[[^\]]*\]", lambda m: f'<span class="whole">{m.group(0)}</span>', escaped)


def session_table(session: Session) -> str:
    """The text table's header and cells, as HTML, in a box that scrolls
    sideways on a narrow screen instead of the page."""
    words = ' class="words"'
    header, *cells = render.table_cells(session)
    head = "".join(f"<th{words if c.kind in render.WORD_KINDS else ''}>"
                   f"{unbroken_brackets(text(c.text))}</th>" for c in header)
    rows = "\n".join("<tr>" + "".join(map(table_cell, row)) + "</tr>" for row in cells)
    return (f'<div class="table" tabindex="0" role="region" aria-label="builds table">'
            f'<table id="builds">\n<thead><tr>{head}</tr></thead>\n'
            f"<tbody>\n{rows}\n</tbody></table></div>"
            f"<p>{text(render.basis_line(session))}</p>")


def commit(value: str | None, dirty: bool | None) -> str:
    """A short commit, the whole one on hover."""
    if value is None:
        return "unknown commit"
    changed = f" ({render.UNCOMMITTED})" if dirty else ""
    return f'commit <abbr title="{text(value)}">{text(value[:12])}</abbr>{changed}'


def rates_table(session: Session) -> str:
    """The rates of copies as HTML, with what they mean; '' without copies."""
    if not session.rates:
        return ""
    words = ' class="words"'
    head = "".join(f"<th{words if c.kind in render.WORD_KINDS else ''}>"
                   f"{unbroken_brackets(text(c.text))}</th>" for c in render.rate_header_cells())
    rows = "\n".join("<tr>" + "".join(map(table_cell, render.rate_cells(r))) + "</tr>"
                     for r in session.rates)
    return (f'<h2>Runs a second, copies at once</h2><p>{text(render.RATES_MEANING)}</p>'
            f'<div class="table" tabindex="0" role="region" aria-label="rates table">'
            f'<table id="rates">\n<thead><tr>{head}</tr></thead>\n'
            f"<tbody>\n{rows}\n</tbody></table></div>")


def page(session: Session, chart_svg: str | None, curve_svg: str | None = None) -> str:
    """The page for one session."""
    return f"""<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>primebench builds compared, {text(render.when(session.date))}</title>
<style>{STYLE}</style></head>
<body>
{body(session, chart_svg, curve_svg)}
</body></html>
"""


def ratio_words(session: Session) -> str:
    """What the ratios are, or why there are none: no build is the baseline."""
    if session.build(session.baseline) is None:
        return (f"No build is named {text(session.baseline)}, the baseline the others are "
                f"measured against, so there are no ratios or verdicts: each build's figure "
                f"stands alone.")
    return (f"Ratios are the medians of each build's time over {text(session.baseline)}'s in "
            f"the same round, below 1 is faster, with the interval that holds that median at "
            f"{text(render.interval_words(session))}; the verdict is where that interval lies.")


def body(session: Session, chart_svg: str | None, curve_svg: str | None = None) -> str:
    """What the page of a session shows, also inside the results service's page."""
    facts = "".join(f"<dt>{text(label)}</dt><dd>{text(value)}</dd>"
                    for label, value in render.session_facts(session))
    builds = "".join(
        f"<dt>{text(b.name)}</dt><dd>"
        + ("a given program, made elsewhere" if b.facts.compiler is None and b.facts.commit is None
           else f"{text(b.facts.compiler_version)}; flags {text(b.facts.flags)}; "
                f"{commit(b.facts.commit, b.facts.dirty)}") + "</dd>"
        for b in session.builds)
    status = render.status_words(session)
    chart = f"<h2>Chart</h2><figure>{inline_svg(chart_svg)}</figure>" if chart_svg else ""
    curve = (f"<h2>Scaling curve</h2><figure>{inline_svg(curve_svg)}</figure>" if curve_svg
             else "")
    return f"""<h1>primebench builds compared</h1>
{f'<p class="status">{text(status)}</p>' if status else ''}
<p>{text(render.when(session.date))}; {session.rounds} rounds; each figure is known to within
the ±{session.options.target_percent:g} % target when it says "target met". {ratio_words(session)}</p>
{session_table(session)}
{rates_table(session)}
{curve}
{listing("Failures", render.failure_lines(session), "failures")}
{listing("Warnings", render.warning_lines(session), "warnings")}
{chart}
<h2>Machine</h2><dl>{facts}</dl>
<h2>Builds</h2><dl>{builds}</dl>"""


def hosts_section(hosts: list[tuple[str, Session]]) -> str:
    """Each host's processor, runs and warnings, so that a median is read with its machine."""
    rows = []
    for name, session in hosts:
        runs = sum(b.runs for b in session.builds)
        good = sum(b.good_runs for b in session.builds)
        warnings = render.warning_lines(session) + render.failure_lines(session)
        notes = "".join(f"<li>{text(line)}</li>" for line in warnings)
        listed = f'<ul class="warnings">{notes}</ul>' if notes else NONE
        rows.append(f"<tr><td>{text(name)}</td><td class=\"words\">"
                    f"{text(render.known(session.machine.cpu_model))}</td>"
                    f"<td>{session.rounds}</td><td>{good}/{runs}</td>"
                    f"<td class=\"words\">{listed}</td></tr>")
    return ("<h2>Hosts</h2><div class=\"table\" tabindex=\"0\" role=\"region\" "
            "aria-label=\"hosts table\"><table id=\"hosts\"><thead><tr><th>host</th>"
            "<th class=\"words\">CPU</th><th>rounds</th><th>good runs</th>"
            "<th class=\"words\">warnings</th></tr></thead><tbody>"
            + "".join(rows) + "</tbody></table></div>")


def merged_page(table: Merged, chart_svg: str | None, title: str, missing: list[str],
                hosts: list[tuple[str, Session]] | None = None,
                curve_svg: str | None = None) -> str:
    """The page for a merged table: builds by machines, with the grouped chart, the rates
    with their scaling curves, and for a fleet each host's processor, run counts and
    warnings."""
    names = [m.name for m in table.machines]
    head = "".join(f"<th>{text(name)}</th>" for name in names)
    rows = []
    for row in table.rows:
        cells = "".join(f"<td>{text(value)}</td>" for value in render.merged_cells(row))
        rows.append(f"<tr><td>{text(render.merged_build(row))}</td>{cells}</tr>")
    note = versions_note(table)
    chart = inline_svg(chart_svg) if chart_svg else ""
    rates = ""
    if table.rates:
        rate_rows = "".join(
            f"<tr><td>{text(rate.build)}</td><td>{text(rate.copies)}</td>"
            + "".join(f"<td>{text(cell)}</td>" for cell in render.merged_rate_cells(rate))
            + "</tr>" for rate in table.rates)
        rates = (f"<h2>All cores</h2>\n<p>Runs a second across the copies at once [95 % CI] "
                 f"and the ratio to {text(names[0] if names else '')}'s: higher is better "
                 f"(all: each machine's own CPUs).</p>\n<table id=\"merged-rates\"><thead>"
                 f"<tr><th>build</th><th>copies</th>{head}</tr></thead><tbody>{rate_rows}"
                 f"</tbody></table>")
    if curve_svg:
        rates += f"\n<h2>Scaling curve</h2><figure>{inline_svg(curve_svg)}</figure>"
    return f"""<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>{text(title)}</title>
<style>{STYLE}</style></head><body>
<h1>{text(title)}</h1>
{f'<p class="status">{text(note)}</p>' if note else ''}
<p>The figure of each build on each machine (the median printed time below the tick, in ms;
an earlier version's median, in s), and its ratio to {text(names[0] if names else '')}'s.</p>
<table id="merged"><thead><tr><th>build</th>{head}</tr></thead>
<tbody>
{chr(10).join(rows)}
</tbody></table>
{rates}
{listing("Not comparable", differs_notes(table), "failures")}
{listing("Missing", missing, "failures")}
{hosts_section(hosts) if hosts else ""}
{chart}
</body></html>
"""
