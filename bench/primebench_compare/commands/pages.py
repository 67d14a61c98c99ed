"""The pages command: the results pages over a history, served on a loopback
address by default; `pages release add FILE` takes a release's SHA256SUMS so
that its programs are marked "release program"."""

from __future__ import annotations

import argparse
from pathlib import Path

from .. import history
from ..checks import UserError
from .session import DEFAULT_HISTORY

NAME = "pages"
HELP = "serve the results pages of a history, or add a release's SHA256SUMS"


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.description = ("Serve the pages (machines ranked, a machine, machines compared, a\n"
                          "build over time, a session) of a history; or, with\n"
                          "'release add FILE', store a release's SHA256SUMS so that results\n"
                          "of those programs are marked as the release program.")
    parser.add_argument("action", nargs="*", metavar="release add FILE",
                        help="store the sums of a release archive's SHA256SUMS")
    parser.add_argument("--history", type=Path, default=DEFAULT_HISTORY, metavar="PATH",
                        help="the history file (default: build/compare-results/history.sqlite)")
    parser.add_argument("--listen", default="127.0.0.1:8024", metavar="ADDR:PORT",
                        help="where to listen (default: 127.0.0.1:8024)")


def listen_address(text: str) -> tuple[str, int]:
    host, _, port = text.rpartition(":")
    if not host or not port.isdigit() or not 0 <= int(port) <= 65535:
        raise UserError(f"--listen {text}: give ADDR:PORT, such as 127.0.0.1:8024")
    return host, int(port)


def run(args: argparse.Namespace) -> int:
    from ..pages import store, views  # the pages' libraries load only when asked for

    if args.action and (len(args.action) != 3 or args.action[:2] != ["release", "add"]):
        raise UserError(f"{' '.join(args.action)}: the only action is 'release add FILE'")
    host, port = listen_address(args.listen)
    try:
        connection = history.open_history(args.history, create=bool(args.action))
    except history.HistoryError as error:
        raise UserError(str(error)) from None
    if args.action:
        path = Path(args.action[2])
        try:
            sums = views.release_sums(path.read_text())
        except (OSError, UnicodeDecodeError) as error:
            raise UserError(f"{path}: cannot be read ({error})") from None
        except ValueError as error:
            raise UserError(f"{path}: {error}") from None
        store.add_releases(connection, sums)
        print(f"{len(sums)} release program sums stored from {path}")
        return 0
    connection.close()
    import uvicorn  # type: ignore[import]

    from ..pages.app import make_app
    uvicorn.run(make_app(args.history), host=host, port=port, log_level="warning")
    return 0
