"""Results of several machines side by side: one row per build, one column
per machine, each cell the median and its ratio to the first machine."""

from __future__ import annotations

import json
from pathlib import Path

from .history import machine_name
from .html_page import merged_notes

# A build whose program differs in any of these between machines is no machine comparison.
PROGRAM_FACTS = ("sha256", "commit", "compiler", "compiler_version", "flags")


class NotASummary(Exception):
    pass


def read_summary(path: Path) -> dict:
    """A summary.json written by bench/compare; NotASummary names the file otherwise."""
    try:
        document = json.loads(path.read_text())
    except (OSError, UnicodeDecodeError, ValueError) as error:
        raise NotASummary(f"{path}: cannot be read as JSON ({error})") from None
    if not (isinstance(document, dict)
            and (isinstance(document.get("machine"), dict) or isinstance(document.get("cpu"), str))
            and isinstance(document.get("builds"), list) and "expected_count_line" in document
            and all(isinstance(b, dict) and "name" in b and "median_seconds" in b
                    for b in document["builds"])):
        raise NotASummary(f"{path}: not a bench/compare summary.json (no machine and builds)")
    if "machine" not in document:
        # Summaries from before the machine facts name the CPU only.
        document["machine"] = {"cpu_model": document["cpu"]}
    return document


def machine_names(documents: list[dict], given: list[str]) -> list[str]:
    """Given names first, then names from the facts; repeats get #2, #3."""
    names: list[str] = []
    for index, document in enumerate(documents):
        name = given[index] if index < len(given) else machine_name(document)
        unique, count = name, 1
        while unique in names:
            count += 1
            unique = f"{name} #{count}"
        names.append(unique)
    return names


def merged(documents: list[dict], names: list[str]) -> dict:
    """Rows of builds (in order of first appearance), with each machine's
    median and its ratio to the first machine's median of the same build."""
    order = list(dict.fromkeys(b["name"] for d in documents for b in d["builds"]))
    rows = []
    for build in order:
        cells = []
        for document in documents:
            entry = next((b for b in document["builds"] if b["name"] == build), None)
            cells.append(None if entry is None else entry.get("median_seconds"))
        first = cells[0]
        ratios = [None if value is None or not first else value / first for value in cells]
        entries = [b for d in documents for b in d["builds"] if b["name"] == build]
        differs = [key for key in PROGRAM_FACTS
                   if len({b.get(key) for b in entries if b.get(key) is not None}) > 1]
        rows.append({"build": build, "medians": cells, "ratios": ratios, "differs": differs})
    versions = sorted({b["commit"] for d in documents for b in d["builds"] if b.get("commit")})
    return {"machines": [{"name": name, "date": d.get("date"), "machine": d["machine"]}
                         for name, d in zip(names, documents)],
            "rows": rows, "versions": versions}


def format_merged(table: dict) -> str:
    """The table, with the versions note above it and the differing programs below."""
    names = [m["name"] for m in table["machines"]]
    notes = merged_notes(table)
    above = [f"note: {line}\n" for line in notes[:1] if len(table.get("versions", [])) > 1]
    below = notes[len(above):]
    lines = ["| build | " + " | ".join(names) + " |", "|---|" + "--:|" * len(names)]
    for row in table["rows"]:
        cells = ["–" if median is None else
                 f"{median:.3f} s" + ("" if ratio is None else f" ({ratio:.2f})")
                 for median, ratio in zip(row["medians"], row["ratios"])]
        mark = " ≠" if row.get("differs") else ""
        lines.append(f"| {row['build']}{mark} | " + " | ".join(cells) + " |")
    return "".join(above) + "\n".join(lines + below) + "\n"


def _quoted(text: str) -> str:
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def grouped_chart_script(table: dict, output: Path) -> str | None:
    """gnuplot: a cluster of bars per build, one bar per machine."""
    names = [m["name"] for m in table["machines"]]
    rows = [row for row in table["rows"] if any(v is not None for v in row["medians"])]
    if not rows:
        return None
    data = "\n".join(_quoted(row["build"]) + " " + " ".join(
        "NaN" if v is None else f"{v:.6f}" for v in row["medians"]) for row in rows)
    plots = ", ".join(f"$data using {k + 2}:xtic(1) title {_quoted(name)}"
                      for k, name in enumerate(names))
    quoted_output = str(output).replace("\\", "\\\\").replace("'", "\\'")
    return f"""\
$data << EOD
{data}
EOD
set terminal svg size 720,400 font 'sans,11'
set output '{quoted_output}'
set title "median printed time per build and machine"
set ylabel "printed time (s)"
set yrange [0:*]
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.7 border -1
set xtics rotate by 30 right nomirror
set ytics nomirror
set grid ytics
set border 3
set key top left noenhanced
plot {plots}
"""
