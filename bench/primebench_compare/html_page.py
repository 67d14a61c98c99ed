"""One self-contained page to share a session: the table with verdicts, the
chart inlined as SVG, the machine, the failures and the warnings. Styles are
inline and nothing is fetched, so the page reads the same offline."""

from __future__ import annotations

import html
import re

STYLE = """
body { font-family: sans-serif; margin: 2em; color: #222; }
p, ul { max-width: 70em; }
table { border-collapse: collapse; margin: 1em 0; }
th, td { border: 1px solid #bbb; padding: 0.3em 0.6em; text-align: right; white-space: nowrap; }
th:first-child, td:first-child, td.words, th.words { text-align: left; }
th { background: #eef; }
td.faster { background: #dfd; } td.slower { background: #fdd; }
ul.failures li { color: #a00; }
dl { display: grid; grid-template-columns: max-content auto; gap: 0.2em 1em; }
dt { font-weight: bold; }
"""


def _text(value: object) -> str:
    if value is None:
        return "–"
    if isinstance(value, float):
        return f"{value:.4g}"
    if isinstance(value, bool):
        return "yes" if value else "no"
    if isinstance(value, dict):
        return html.escape(", ".join(f"{key} {item}" for key, item in value.items()))
    if isinstance(value, list):
        return html.escape(", ".join(map(str, value)))
    return html.escape(str(value))


def _seconds(value: float | None, digits: int = 3) -> str:
    return "–" if value is None else f"{value:.{digits}f}"


def inline_svg(svg: str) -> str:
    """gnuplot's SVG without its XML prolog and doctype, so it sits in HTML."""
    svg = re.sub(r"<\?xml[^>]*\?>", "", svg)
    svg = re.sub(r"<!DOCTYPE[^>]*>", "", svg, flags=re.S)
    return svg.strip()


def page(document: dict, chart_svg: str | None) -> str:
    """The page for one session's summary document."""
    baseline = document.get("baseline", "release")
    rows = []
    for b in document["builds"]:
        ratio = "–" if b.get("ratio") is None else f"{b['ratio']:.3f}"
        if b.get("ratio_low") is not None:
            ratio += f" [{b['ratio_low']:.3f}, {b['ratio_high']:.3f}]"
        verdict = b.get("verdict") or ("build failed" if b.get("build_error") else "–")
        if b.get("verdict_reliable") is False and verdict != "baseline":
            verdict += " (unreliable: under 9 runs)"
        kind = verdict.split()[0] if verdict.split()[0] in ("faster", "slower") else ""
        rows.append(
            f"<tr><td>{html.escape(b['name'])}</td><td>{b.get('runs', '–')}</td>"
            f"<td>{b.get('disturbed_runs', '–')}</td><td>{_seconds(b.get('median_seconds'))}</td>"
            f"<td>{_seconds(b.get('median_process_seconds'), 4)}</td><td>{ratio}</td>"
            f"<td class=\"words {kind}\">{html.escape(verdict)}</td>"
            f"<td class=\"words\">{_text(b.get('verdict_times'))}</td>"
            f"<td>{b.get('good_runs', '–')}/{b.get('runs', '–')}</td></tr>")
    failures = [f"{b['name']}: build failed: {b['build_error']}" for b in document["builds"]
                if b.get("build_error")]
    failures += [f"{b['name']}, {reason}" for b in document["builds"] for reason in b.get("failures", [])]
    warnings = list(document.get("noise_warnings", []))
    warnings += [text for b in document["builds"] for text in b.get("warnings", [])]
    facts = "".join(f"<dt>{html.escape(key)}</dt><dd>{_text(value)}</dd>"
                    for key, value in document["machine"].items())
    builds = "".join(
        f"<dt>{html.escape(b['name'])}</dt><dd>{_text(b.get('compiler_version'))}; flags "
        f"{_text(b.get('flags'))}; commit {_text(b.get('commit'))}"
        f"{' (with uncommitted changes)' if b.get('dirty') else ''}</dd>"
        for b in document["builds"])

    def listing(title: str, items: list[str], kind: str) -> str:
        if not items:
            return ""
        entries = "".join(f"<li>{html.escape(item)}</li>" for item in items)
        return f"<h2>{title}</h2><ul class=\"{kind}\">{entries}</ul>"

    chart = f"<h2>Chart</h2><figure>{inline_svg(chart_svg)}</figure>" if chart_svg else ""
    return f"""<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<title>primebench builds compared, {html.escape(str(document.get('date', '')))}</title>
<style>{STYLE}</style></head>
<body>
<h1>primebench builds compared</h1>
<p>{html.escape(str(document.get('date', '')))}; {document.get('rounds', '–')} rounds; ratios are
medians over the median of {html.escape(baseline)} with a 95 % bootstrap interval, below 1 is faster;
verdicts by a Mann-Whitney U test.</p>
<table id="builds">
<thead><tr><th>build</th><th>runs</th><th>disturbed</th><th>median (s)</th>
<th>median process (s)</th><th>ratio to {html.escape(baseline)} [95 % CI]</th>
<th class="words">verdict</th><th class="words">on times</th><th>good runs</th></tr></thead>
<tbody>
{chr(10).join(rows)}
</tbody></table>
{listing("Failures", failures, "failures")}
{listing("Warnings", warnings, "warnings")}
{chart}
<h2>Machine</h2><dl>{facts}</dl>
<h2>Builds</h2><dl>{builds}</dl>
</body></html>
"""


def merged_page(table: dict, chart_svg: str | None, title: str, missing: list[str]) -> str:
    """The page for a merged table: builds by machines, with the grouped chart."""
    names = [m["name"] for m in table["machines"]]
    head = "".join(f"<th>{_text(name)}</th>" for name in names)
    rows = []
    for row in table["rows"]:
        cells = "".join(
            f"<td>{_seconds(median)}" + ("" if ratio is None else f" ({ratio:.2f})") + "</td>"
            for median, ratio in zip(row["medians"], row["ratios"]))
        mark = " ≠" if row.get("differs") else ""
        rows.append(f"<tr><td>{_text(row['build'])}{mark}</td>{cells}</tr>")
    notes = "".join(f"<li>{_text(line)}</li>" for line in
                    merged_notes(table) + missing)
    chart = inline_svg(chart_svg) if chart_svg else "<p>No chart.</p>"
    return f"""<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>{_text(title)}</title>
<style>{STYLE}</style></head><body>
<h1>{_text(title)}: median printed time (s) and ratio to {_text(names[0] if names else '')}</h1>
<table><tr><th>build</th>{head}</tr>
{chr(10).join(rows)}
</table>
<ul class="failures">{notes}</ul>
{chart}
</body></html>
"""


def merged_notes(table: dict) -> list[str]:
    """The warnings a merged table carries: other versions, other programs."""
    notes = []
    if len(table.get("versions", [])) > 1:
        notes.append("these results come from different versions of the program (commits "
                     + ", ".join(v[:12] for v in table["versions"]) + ")")
    for row in table["rows"]:
        if row.get("differs"):
            notes.append(f"≠ {row['build']}: the program differs between machines "
                         f"({', '.join(row['differs'])}), so its times are no machine comparison")
    return notes
