"""The import command: an upload document made elsewhere (by primebench-runner on
Windows, by hand, or fetched from a results service) kept in the local history,
checked as the service checks it and given the figures its runs give, so that it
is listed, compared and pushed like a session run here."""

from __future__ import annotations

import argparse
from pathlib import Path

from .. import store
from ..checks import UserError
from ..model import BadUpload
from .options import add_history_option

NAME = "import"
HELP = "keep an upload document made elsewhere (such as the Windows runner's) in the history"


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.description = (
        "Keep an upload document in the history: the JSON a results service takes\n"
        "(POST /api/sessions) and returns (GET /api/sessions/ID), with its figures or of\n"
        "its runs alone, as primebench-runner writes it. It is checked as the service\n"
        "checks it, its figures are worked out from its runs, and it keeps its UUID, so\n"
        "that a service that holds it already answers 'was there already' to a push.")
    parser.add_argument("file", type=Path, metavar="FILE", help="the upload document")
    add_history_option(parser, "to keep it in")


def run(args: argparse.Namespace) -> int:
    try:
        body = args.file.read_bytes()
    except OSError as error:
        raise UserError(f"{args.file}: cannot be read ({error.strerror or error})") from None
    try:
        # The service's own reading and figures: pydantic and SciPy, imported only here so
        # that the other commands start without them.
        from ..figures import stats
        from ..model.upload_form import read_upload
    except ImportError as error:
        raise UserError(f"import needs the service's Python packages: {error}") from None
    try:
        sent = read_upload(body)
    except BadUpload as error:
        raise UserError(f"{args.file}: {error}") from None
    session, runs, differs = stats.worked_out(sent.session, sent.runs)
    if differs is not None and sent.figures:
        raise UserError(f"{args.file}: summary: {differs}")
    try:
        db = store.open_store(args.history, create=True)
        try:
            session_id, new, _ = store.store_upload(db, sent.uuid, session, runs, sent.name)
        finally:
            db.close()
    except store.StoreError as error:
        raise UserError(str(error)) from None
    print(f"session {session_id} ({sent.uuid}) "
          f"{'imported' if new else 'was in the history already'}, filed under {sent.name}")
    return 0
