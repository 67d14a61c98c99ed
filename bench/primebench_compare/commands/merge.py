"""The merge command: several machines' results (summary.json files or
sessions of the history) side by side, printed as a table and written as
merged.json with a chart."""

from __future__ import annotations

import argparse
from pathlib import Path

from .. import store
from ..report import merge, render, result_files
from ..checks import UserError
from ..model import NotASummary, Session
from .options import add_history_option, add_results_option

NAME = "merge"
HELP = "put results from several machines side by side"


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.description = ("Put results from several machines side by side: rows are builds,\n"
                          "columns machines, each cell the figure (the median below the tick;\n"
                          "an earlier version's median) with its ratio to the first machine's.")
    parser.add_argument("sources", nargs="+", metavar="FILE|SESSION",
                        help="summary.json files, or session ids from the history")
    parser.add_argument("--name", action="append", default=[], metavar="NAME",
                        help="name of each machine in turn (default: the --name its session was "
                             "given, else CPU model and host)")
    add_history_option(parser, "the session ids refer to")
    add_results_option(parser, "merged.json, chart.svg and scaling.svg", under="merged")


def read_sources(args: argparse.Namespace) -> list[Session]:
    sessions = []
    db: store.Store | None = None
    for source in args.sources:
        path = Path(source)
        try:
            if source.isdigit() and not path.exists():
                db = db or store.open_store(args.history, create=False)
                sessions.append(store.load_session(db, int(source))[0])
            else:
                sessions.append(Session.read(path))
        except (NotASummary, store.StoreError) as error:
            raise UserError(str(error)) from None
        except KeyError:
            raise UserError(f"{source}: no such session in {args.history}: bench/compare "
                            f"history lists them") from None
    return sessions


def run(args: argparse.Namespace) -> int:
    sessions = read_sources(args)
    table = merge.merged(sessions, merge.machine_names(sessions, args.name))
    try:
        written = result_files.write_merged(args.results, table, None, "no medians")
    except OSError as error:
        raise UserError(f"--results {args.results}: {error.strerror}: name a writable "
                        f"folder") from None
    # Printed once everything is written: a reader that stops early loses nothing.
    print(render.format_merged(table), end="")
    print(f"\nresults in {args.results}: {', '.join(written.files)}")
    if written.note:
        print(written.note)
    return 0
