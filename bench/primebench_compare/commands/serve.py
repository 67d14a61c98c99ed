"""The serve command: the results service on a history, and the keeping of
that store: its tokens, the sessions held for review, a release's sums and a
check of the whole store."""

from __future__ import annotations

import argparse
import contextlib
import datetime
import os
import signal
import socket
import sys
import traceback
from pathlib import Path
from typing import TYPE_CHECKING, Callable

from .. import store
from ..checks import UserError
from ..model import BadUpload
from ..model.names import name_form
from ..report import render
from .options import add_history_option
from ..web.service import tokens

if TYPE_CHECKING:
    from ..web.service.log import Log

NAME = "serve"
HELP = "serve the history as the results service (JSON over HTTP); manage its tokens"
DEFAULT_LISTEN = "127.0.0.1:8350"
MAX_WORKERS = 32  # each holds up to 16 connections to the store (store.database)


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.usage = ("%(prog)s [--db URL] [--listen ADDR:PORT] [--private] [--log FILE]\n"
                    "             [--root-path PATH] [--workers N]\n"
                    "       %(prog)s token add NAME --scope read|upload|admin [--machine M]... "
                    "[--db URL]\n"
                    "       %(prog)s token list [--db URL]\n"
                    "       %(prog)s token revoke NAME [--withdraw] [--db URL]\n"
                    "       %(prog)s token restore NAME [--db URL]\n"
                    "       %(prog)s review list|accept ID...|reject ID... [--db URL]\n"
                    "       %(prog)s release add SHA256SUMS [--db URL]\n"
                    "       %(prog)s check [--db URL]")
    parser.description = (
        "Serve the sessions of a history to many machines: bench/compare push (or\n"
        "--upload) sends sessions with a token of scope upload; anyone reads, unless\n"
        "--private, when a token of scope read (or upload, admin) is needed to read.\n"
        "The API and its OpenAPI document are under /api (docs/server.md). A token is\n"
        "printed once when made; the store keeps only its scrypt hash. Each request\n"
        "is logged as a line of JSON on stderr, or in --log FILE. check reads the whole\n"
        "store and checks it (exit status 1 when damaged), which starting the service\n"
        "does not do (it checks a store that it upgrades).")
    parser.add_argument("action", nargs="*",
                        metavar="token add|list|revoke|restore [NAME] | review list|accept|reject "
                                "[ID] | release add SHA256SUMS | check",
                        help="manage the tokens, review sessions held as unusual, store a "
                             "release's sums (its programs are then marked 'release "
                             "program'), or check the store, instead of serving")
    add_history_option(parser, "to serve", "--db", "URL")
    parser.add_argument("--listen", default=DEFAULT_LISTEN, metavar="ADDR:PORT",
                        help=f"address to serve on (default {DEFAULT_LISTEN})")
    parser.add_argument("--private", action="store_true", help="reads need a token too")
    parser.add_argument("--scope", choices=tokens.SCOPES,
                        help="with token add: what the token may do (read: only read a "
                             "--private service; upload: read and upload; admin: remove too)")
    parser.add_argument("--machine", action="append", metavar="NAME",
                        help="with token add: a machine name the token may file sessions "
                             "under (repeat for more); without it, any name")
    parser.add_argument("--withdraw", action="store_true",
                        help="with token revoke: also take the sessions it sent out of the "
                             "ranking and the comparisons (kept, shown withdrawn)")
    parser.add_argument("--log", type=Path, metavar="FILE",
                        help="write the log (a line of JSON per request) to FILE instead of "
                             "stderr; SIGHUP reopens it, for log rotation")
    parser.add_argument("--root-path", default="", metavar="PATH",
                        help="the path the service is reached under behind a proxy, such as "
                             "/results: every link, form and redirect carries it")
    parser.add_argument("--workers", type=int, default=1, metavar="N",
                        help=f"serve from N processes on the one address (1 to {MAX_WORKERS}, "
                             f"default 1), each with its own connections to the store: for "
                             f"PostgreSQL (docs/server.md)")


def listen_address(text: str) -> tuple[str, int]:
    host, _, port = text.rpartition(":")
    if not host or not port.isdigit() or not 0 < int(port) < 65536:
        raise UserError(f"--listen {text}: expected ADDR:PORT, e.g. {DEFAULT_LISTEN}")
    return host.strip("[]"), int(port)


def token_command(action: list[str], args: argparse.Namespace) -> int:
    verb, names = (action[1] if len(action) > 1 else ""), action[2:]
    if verb not in ("add", "list", "revoke", "restore") \
            or len(names) != (0 if verb == "list" else 1):
        raise UserError("serve token: expected 'token add NAME --scope read|upload|admin "
                        "[--machine M]...', 'token list', 'token revoke NAME [--withdraw]' or "
                        "'token restore NAME'")
    if verb == "add" and args.scope is None:
        raise UserError("serve token add: give --scope read, --scope upload or --scope admin")
    if args.machine and verb != "add":
        raise UserError("serve token: --machine goes with 'token add'")
    if args.withdraw and verb != "revoke":
        raise UserError("serve token: --withdraw goes with 'token revoke'")
    if names and not (0 < len(names[0]) <= 100 and names[0].isprintable()):
        raise UserError("serve token: a token's name is 1 to 100 printable characters")
    machines = None
    if args.machine:
        try:
            machines = list(dict.fromkeys(name_form(m, "--machine") for m in args.machine))
        except BadUpload as error:
            raise UserError(f"serve token add: {error}") from None
    try:
        db = store.open_store(args.db, create=verb == "add")
        if verb == "add":
            print(tokens.add(db, names[0], args.scope, machines))
            print(f"token {names[0]!r} ({args.scope}) made: it is shown only now; keep it "
                  f"in a file and give it as PRIMEBENCH_TOKEN or --token-file",
                  file=sys.stderr)
        elif verb == "list":
            for name, scope, created, revoked, only in store.list_tokens(db):
                print(f"{name}\t{scope}\t{render.when(created, zone=False)}" + ("\trevoked" if revoked else "")
                      + ("" if only is None else "\tmachines: " + ", ".join(only)))
        else:
            done = (store.revoke_token(db, names[0], args.withdraw) if verb == "revoke"
                    else store.restore_token_sessions(db, names[0]))
            if done is None:
                raise UserError(f"serve token {verb}: no token named {names[0]!r} "
                                f"(serve token list shows them)")
            count, held = done
            if args.withdraw:
                print(f"token {names[0]!r} revoked; {count} session{'s' if count != 1 else ''}"
                      f" it sent withdrawn from the ranking and the comparisons")
            elif verb == "restore":
                print(f"{count} session{'s' if count != 1 else ''} sent with token "
                      f"{names[0]!r} put back (the token stays revoked)")
            print_held(held)
    except store.StoreError as error:
        raise UserError(str(error)) from None
    return 0


def review_command(action: list[str], args: argparse.Namespace) -> int:
    """serve review list | accept ID... | reject ID...: the sessions held as unusual."""
    verb, rest = (action[1] if len(action) > 1 else ""), action[2:]
    if verb not in ("list", "accept", "reject") or (verb == "list") != (not rest):
        raise UserError("serve review: expected 'review list', 'review accept ID...' or "
                        "'review reject ID...' (ID: a session's number or UUID)")
    keys: list[int | str] = [int(word) if word.isdigit() and len(word) < 19 else word
                             for word in rest]
    try:
        db = store.open_store(args.db, create=False)
        if verb == "list":
            for session_id, uuid, machine, date, why in store.held_sessions(db):
                print(f"{session_id}\t{uuid}\t{machine}\t{render.when(date, zone=False)}\t{why}")
            return 0
        today = datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds")
        for word, key in zip(rest, keys):
            held = store.decide_review(db, key, verb == "accept", today)
            if held is None:
                raise UserError(f"serve review {verb}: no session {word!r} was judged by the "
                                f"review (serve review list shows those held)")
            print(f"session {word} {verb}ed" + (": it counts in the ranking" if verb == "accept"
                                                else ": it stays out of the ranking, shown so"))
            print_held(held)
    except store.StoreError as error:
        raise UserError(str(error)) from None
    return 0


def print_held(held: list[tuple[int, str, str]]) -> None:
    """The sessions a judgement held, one line each, as review list shows them."""
    for session_id, machine, why in held:
        print(f"session {session_id} of {machine} held for review: {why}")


def release_command(action: list[str], args: argparse.Namespace) -> int:
    """serve release add FILE: the sums of a release's programs, which the pages mark
    "release program": from FILE's lines that name one, and from the programs' own
    file, PROGRAM-SHA256SUMS, when it is beside FILE (a release's SHA256SUMS lists
    its archives alone)."""
    from ..web.pages import views

    if action[1:2] != ["add"] or len(action) != 3:
        raise UserError("serve release: expected 'release add SHA256SUMS'")
    path = Path(action[2])
    beside = path.parent / views.PROGRAM_SUMS
    read = [path] + ([beside] if beside.is_file() and beside.name != path.name else [])
    try:
        sums = views.release_sums("\n".join(file.read_text() for file in read))
    except (OSError, UnicodeDecodeError) as error:
        raise UserError(f"serve release add {path}: cannot be read ({error})") from None
    except ValueError as error:
        raise UserError(f"serve release add {' and '.join(map(str, read))}: {error}") from None
    try:
        ranked, held = store.add_release_sums(store.open_store(args.db, create=True), sums)
    except store.StoreError as error:
        raise UserError(str(error)) from None
    print(f"{len(sums)} release program sums stored from {' and '.join(map(str, read))}; "
          f"{ranked} session{'s' if ranked != 1 else ''} ranked by them, {len(held)} of them "
          f"held for review")
    print_held(held)
    return 0


def run(args: argparse.Namespace) -> int:
    if args.action:
        if args.action == ["check"]:
            from .history import check
            return check(args.db)
        if args.action[0] == "release":
            return release_command(args.action, args)
        if args.action[0] == "review":
            return review_command(args.action, args)
        if args.action[0] != "token":
            raise UserError(f"serve: unknown action {args.action[0]!r}: serve takes options, "
                            f"or 'token add|list|revoke|restore', 'review list|accept|reject', "
                            f"'release add SHA256SUMS' or 'check'")
        return token_command(args.action, args)
    host, port = listen_address(args.listen)
    if not 1 <= args.workers <= MAX_WORKERS:
        raise UserError(f"--workers {args.workers}: expected 1 to {MAX_WORKERS}")
    if args.workers > 1 and not str(args.db).startswith("postgres"):
        raise UserError(f"--workers {args.workers}: several processes need a PostgreSQL "
                        f"store (--db postgresql://...); an SQLite file has one writer")
    import uvicorn  # type: ignore[import]

    from ..web.pages.app import add_pages
    from ..web.service.app import create_app, root_path
    from ..web.service.log import Log

    prefix = root_path(args.root_path)
    if not all(part.isprintable() and part not in (".", "..") and "?" not in part
               and "#" not in part for part in prefix.split("/")[1:]):
        raise UserError(f"--root-path {args.root_path}: expected a path such as /results")
    try:
        log = Log(args.log)
    except OSError as error:
        raise UserError(f"--log {args.log}: cannot be written ({error.strerror})") from None
    try:
        # Created or upgraded here, once, before any worker starts.
        db = store.open_store(args.db, create=True)
    except store.StoreError as error:
        raise UserError(str(error)) from None
    signal.signal(signal.SIGHUP, lambda _signal, _frame: log.reopen())
    log.write({"event": "start", "store": db.where,
               "url": f"http://{args.listen}{prefix}/", "private": args.private}
              | ({"workers": args.workers} if args.workers > 1 else {}))
    if args.log is not None:
        print(f"serving {db.where} on http://{args.listen}{prefix}/api"
              + (" (private: reads need a token)" if args.private else "")
              + (f" from {args.workers} processes" if args.workers > 1 else "")
              + f"; its log in {args.log}", file=sys.stderr)

    def serve(db: store.Store, sockets: list[socket.socket] | None = None) -> None:
        app = create_app(db, args.private, log, prefix)
        add_pages(app)
        config = uvicorn.Config(app, host=host, port=port, log_level="warning",
                                access_log=False)
        uvicorn.Server(config).run(sockets=sockets)

    if args.workers == 1:
        serve(db)
        return 0
    db.close()
    try:
        listener = socket.create_server((host, port), family=socket.AF_INET6 if ":" in host
                                        else socket.AF_INET, backlog=2048)
    except OSError as error:
        raise UserError(f"--listen {args.listen}: cannot listen there "
                        f"({error.strerror})") from None
    return workers(args.workers, lambda: serve(store.open_store(args.db), [listener]), log)


def workers(count: int, serve: Callable[[], None], log: Log) -> int:
    """count processes forked from this one, each serving on the socket it listens on with
    its own store connections (opened after the fork); SIGTERM and SIGINT stop them as
    they stop one service (the calls being served end first), SIGHUP reaches each. A
    worker that ends by itself stops the others: whoever runs the service restarts it."""
    children: set[int] = set()
    stopping = False

    def forward(number: int, _frame: object) -> None:
        nonlocal stopping
        stopping = stopping or number != signal.SIGHUP
        for child in children:
            with contextlib.suppress(ProcessLookupError):
                os.kill(child, signal.SIGTERM if number != signal.SIGHUP else number)

    for _ in range(count):
        child = os.fork()
        if child == 0:
            code = 0
            try:
                serve()
            except store.StoreError as error:
                print(f"serve: worker {os.getpid()}: {error}", file=sys.stderr)
                code = 1
            except BaseException:  # a worker never returns into the parent's code
                traceback.print_exc()
                code = 1
            finally:
                os._exit(code)
        children.add(child)
    for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(number, forward)
    failed = False
    while children:
        try:
            child, status = os.wait()
        except ChildProcessError:
            break
        children.discard(child)
        if not stopping:
            failed = True
            log.write({"event": "worker ended", "pid": child,
                       "status": os.waitstatus_to_exitcode(status)})
            forward(signal.SIGTERM, None)
    return 1 if failed else 0
