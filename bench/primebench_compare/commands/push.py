"""The push command: send sessions of the history to a results service."""

from __future__ import annotations

import argparse
import sys

from .. import store
from ..web import client
from ..checks import UserError
from .options import add_history_option, positive

NAME = "push"
HELP = "send sessions of the history to a results service (bench/compare serve)"


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.description = (
        "Send sessions to a results service, each once: the history marks which\n"
        "service (by its base URL) holds each session, and sends a service only what\n"
        "it does not hold; --force sends again (a session already there is not stored\n"
        "twice). The token comes from $PRIMEBENCH_TOKEN or --token-file.\n"
        "Exit status: 0 all sent; 1 some not sent (they stay unmarked for that service);\n"
        "2 a usage error.")
    parser.add_argument("url", metavar="URL", help="the service, e.g. http://host:8350")
    which = parser.add_mutually_exclusive_group(required=True)
    which.add_argument("--session", type=positive, metavar="ID", help="this session")
    which.add_argument("--fleet", type=positive, metavar="N", help="the sessions of fleet N")
    which.add_argument("--all", action="store_true",
                       help="every finished session that this service does not hold")
    parser.add_argument("--force", action="store_true",
                        help="send the sessions chosen even when marked as held by the service")
    add_history_option(parser, "to send from")
    client.add_token_option(parser)


def run(args: argparse.Namespace) -> int:
    url = client.service_url(args.url)
    bearer = client.token(args)
    try:
        db = store.open_store(args.history, create=False)
        ids: list[int] | None = None
        if args.session is not None:
            store.session_uuid(db, args.session)
            ids = [args.session]
        elif args.fleet is not None:
            _, _, hosts = store.load_fleet(db, args.fleet)
            ids = [session for _, _, _, session in hosts if session is not None]
        problems = client.push(db, url, bearer, ids, print, args.force)
    except store.StoreError as error:
        raise UserError(str(error)) from None
    except KeyError:
        what = f"session {args.session}" if args.session is not None else f"fleet {args.fleet}"
        raise UserError(f"no {what} in {args.history}: bench/compare history lists them"
                        ) from None
    for problem in problems:
        print(f"bench/compare push: {problem}", file=sys.stderr)
    return 1 if problems else 0
