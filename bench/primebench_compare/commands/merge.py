"""The merge command: several machines' results side by side."""

from __future__ import annotations

import argparse
import json
import sys
from pathlib import Path

from .. import history, merge, report
from ..build import SOURCE_DIR
from .session import DEFAULT_HISTORY

NAME = "merge"
HELP = "put results from several machines side by side"


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.description = ("Put results from several machines side by side: rows are builds, "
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


def run(args: argparse.Namespace) -> int:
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


