"""The history command: the sessions kept so far, or one build over them."""

from __future__ import annotations

import argparse
import json
import sys
from pathlib import Path

from .. import history, merge, report
from ..build import SOURCE_DIR
from .session import DEFAULT_HISTORY

NAME = "history"
HELP = "list the sessions kept, or one build's medians over them"


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.description = "List the sessions in the history, or one build's medians over them."
    parser.add_argument("--history", type=Path, default=DEFAULT_HISTORY, metavar="PATH",
                        help="the history file (default: build/compare-results/history.sqlite)")
    parser.add_argument("--build", metavar="NAME", help="show this build over time, with a chart")
    parser.add_argument("--results", type=Path, metavar="DIR",
                        default=SOURCE_DIR / "build" / "compare-results",
                        help="folder for the trend chart (default: build/compare-results)")


def run(args: argparse.Namespace) -> int:
    try:
        store = history.open_history(args.history, create=False)
    except history.HistoryError as error:
        print(f"bench/compare: {error}", file=sys.stderr)
        return 2
    if args.build is None:
        print(report.format_sessions(history.list_sessions(store)), end="")
        return 0
    rows = history.build_trend(store, args.build)
    if not rows:
        print(f"bench/compare: no build {args.build!r} in {args.history}", file=sys.stderr)
        return 2
    print(report.format_trend(args.build, rows), end="")
    args.results.mkdir(parents=True, exist_ok=True)
    chart = args.results / f"trend-{args.build}.svg"
    chart.unlink(missing_ok=True)
    script = report.trend_chart_script(args.build, rows, chart)
    note = report.run_gnuplot(script) if script else "note: no medians, so no chart"
    print(note or f"chart: {chart}")
    return 0


