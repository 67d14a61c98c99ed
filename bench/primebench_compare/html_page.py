"""One self-contained page to share a session: the table with verdicts, the
chart inlined as SVG, the machine, the failures and the warnings. Styles are
inline and nothing is fetched, so the page reads the same offline."""

from __future__ import annotations

import html
import re

from .model import Merged, Session
from .render import DIFFERS, NONE, cell, differs_notes, failure_lines, machine_facts, \
    ratio_words, status_words, verdict_words, versions_note, warning_lines

STYLE = """
body { font-family: sans-serif; margin: 2em; color: #222; }
p, ul { max-width: 70em; }
table { border-collapse: collapse; margin: 1em 0; }
th, td { border: 1px solid #bbb; padding: 0.3em 0.6em; text-align: right; white-space: nowrap; }
th:first-child, td:first-child, td.words, th.words { text-align: left; }
th { background: #eef; }
td.faster { background: #dfd; } td.slower { background: #fdd; }
ul.failures li, p.status { color: #a00; }
dl { display: grid; grid-template-columns: max-content auto; gap: 0.2em 1em; }
dt { font-weight: bold; }
.scroll { overflow-x: auto; max-width: 100%; }
dd { overflow-wrap: anywhere; }
figure { margin: 0; } figure svg { max-width: 100%; height: auto; }
"""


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


def page(session: Session, chart_svg: str | None) -> str:
    """The page for one session."""
    return f"""<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>primebench builds compared, {text(session.date)}</title>
<style>{STYLE}</style></head>
<body>
{body(session, chart_svg)}
</body></html>
"""


def body(session: Session, chart_svg: str | None) -> str:
    """What the page of a session shows, also inside the results service's page."""
    baseline = session.baseline
    rows = []
    for b in session.builds:
        verdict = verdict_words(b)
        kind = verdict.split()[0] if verdict.split()[0] in ("faster", "slower") else ""
        basis = b.comparison.basis if b.comparison is not None else None
        rows.append(
            f"<tr><td>{text(b.name)}</td><td>{b.runs}</td><td>{b.disturbed}</td>"
            f"<td>{cell(b.median, '.3f')}</td><td>{cell(b.median_process, '.4f')}</td>"
            f"<td>{text(ratio_words(b.comparison))}</td>"
            f"<td class=\"words {kind}\">{text(verdict)}</td>"
            f"<td class=\"words\">{text(basis)}</td><td>{b.good_runs}/{b.runs}</td></tr>")
    facts = "".join(f"<dt>{text(label)}</dt><dd>{text(value)}</dd>"
                    for label, value in machine_facts(session.machine))
    builds = "".join(
        f"<dt>{text(b.name)}</dt><dd>{text(b.facts.compiler_version)}; flags "
        f"{text(b.facts.flags)}; commit {text(b.facts.commit)}"
        f"{' (with uncommitted changes)' if b.facts.dirty else ''}</dd>"
        for b in session.builds)
    status = status_words(session)
    chart = f"<h2>Chart</h2><figure>{inline_svg(chart_svg)}</figure>" if chart_svg else ""
    return f"""<h1>primebench builds compared</h1>
{f'<p class="status">{text(status)}</p>' if status else ''}
<p>{text(session.date)}; {session.rounds} rounds; ratios are the medians of each build's time
over {text(baseline)}'s in the same round, with a 95 % bootstrap interval, below 1 is faster;
verdicts by a Wilcoxon signed-rank test on those pairs.</p>
<div class="scroll" tabindex="0" role="region" aria-label="builds table"><table id="builds">
<thead><tr><th>build</th><th>runs</th><th>disturbed</th><th>median (s)</th>
<th>median process (s)</th><th>ratio to {text(baseline)} [95 % CI]</th>
<th class="words">verdict</th><th class="words">on times</th><th>good runs</th></tr></thead>
<tbody>
{chr(10).join(rows)}
</tbody></table></div>
{listing("Failures", failure_lines(session), "failures")}
{listing("Warnings", warning_lines(session), "warnings")}
{chart}
<h2>Machine</h2><dl>{facts}</dl>
<h2>Builds</h2><dl>{builds}</dl>"""


def merged_page(table: Merged, chart_svg: str | None, title: str, missing: list[str]) -> str:
    """The page for a merged table: builds by machines, with the grouped chart."""
    names = [m.name for m in table.machines]
    head = "".join(f"<th>{text(name)}</th>" for name in names)
    rows = []
    for row in table.rows:
        cells = "".join(
            f"<td>{cell(median, '.3f')}" + ("" if ratio is None else f" ({ratio:.2f})") + "</td>"
            for median, ratio in zip(row.medians, row.ratios))
        mark = f" {DIFFERS}" if row.differs else ""
        rows.append(f"<tr><td>{text(row.build)}{mark}</td>{cells}</tr>")
    note = versions_note(table)
    chart = inline_svg(chart_svg) if chart_svg else ""
    return f"""<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>{text(title)}</title>
<style>{STYLE}</style></head><body>
<h1>{text(title)}</h1>
{f'<p class="status">{text(note)}</p>' if note else ''}
<p>Median printed time (s) of each build on each machine, and its ratio to
{text(names[0] if names else '')}'s.</p>
<table id="merged"><thead><tr><th>build</th>{head}</tr></thead>
<tbody>
{chr(10).join(rows)}
</tbody></table>
{listing("Not comparable", differs_notes(table), "failures")}
{listing("Missing", missing, "failures")}
{chart}
</body></html>
"""
