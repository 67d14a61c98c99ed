"""The history command: the sessions and fleets kept so far, one build's
medians over them with a chart, or a check of the whole history."""

from __future__ import annotations

import argparse
from pathlib import Path

from ..report import charts, render
from .. import store
from ..checks import UserError
from .options import add_history_option, add_results_option

NAME = "history"
HELP = "list the sessions kept, or one build's medians over them"


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.description = ("List the sessions in the history with their status (complete,\n"
                          "interrupted, or running: still going or cut off), or one build's\n"
                          "medians over them with a chart.")
    add_history_option(parser, "to list")
    parser.add_argument("--build", metavar="NAME", help="show this build over time, with a chart")
    parser.add_argument("--check", action="store_true",
                        help="read the whole history and check it (exit status 1 when "
                             "damaged); an ordinary open reads only its first pages")
    add_results_option(parser, "the trend chart")


def check(where: Path | str) -> int:
    """Read the whole store and say what was found: 0 when whole, 1 when damaged
    (also when it cannot be opened at all); a missing store is a usage error."""
    _, path = store.locate(where)
    if path is not None and not path.exists():
        raise UserError(f"no history at {path}: name the file with --history or --db")
    try:
        db = store.open_store(where, create=False)
    except store.StoreError as error:
        found = [f"damaged: {error}"]
    else:
        try:
            found = store.check_store(db)
        finally:
            db.close()
    damaged = any(line.startswith("damaged: ") for line in found)
    for line in found:
        print(line)
    print(f"{where}: {'damaged' if damaged else 'whole'}")
    return 1 if damaged else 0


def run(args: argparse.Namespace) -> int:
    if args.check:
        if args.build is not None:
            raise UserError("--check goes alone, without --build")
        return check(args.history)
    try:
        db = store.open_store(args.history, create=False)
    except store.StoreError as error:
        raise UserError(str(error)) from None
    if args.build is None:
        print(render.format_sessions(store.list_sessions(db)), end="")
        fleets = render.format_fleets(store.list_fleets(db))
        if fleets:
            print("\nfleets (bench/compare fleet show FLEET):\n" + fleets, end="")
        return 0
    points = store.build_trend(db, args.build)
    if not points:
        raise UserError(f"--build {args.build}: no such build in {args.history}: "
                        f"bench/compare history lists the builds of each session")
    try:
        args.results.mkdir(parents=True, exist_ok=True)
        chart = args.results / f"trend-{args.build}.svg"
        chart.unlink(missing_ok=True)
    except OSError as error:
        raise UserError(f"--results {args.results}: {error.strerror}: name a writable "
                        f"folder") from None
    note = charts.run_gnuplot(charts.trend_script(args.build, points, chart), "no medians")
    print(render.format_trend(args.build, points), end="")
    print(note or f"chart: {chart}")
    return 0
