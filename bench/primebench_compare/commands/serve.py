"""The serve command: the results service on a history, and the keeping of
that store: its tokens, the sessions held for review, a release's sums and a
check of the whole store."""

from __future__ import annotations

import argparse
import contextlib
import datetime
import gc
import os
import signal
import socket
import sys
import traceback
from pathlib import Path
from typing import TYPE_CHECKING, Callable, Iterator

from .. import store
from ..checks import UserError
from ..model import BadUpload
from ..model.names import name_form, text_refusal
from ..report import render
from .options import add_action, add_actions, add_history_option
from ..web import tokens
from ..web.service.quotas import MOST_PER_LIMIT, Settings

if TYPE_CHECKING:
    from ..web.log import Log

NAME = "serve"
HELP = "serve the history as the results service (JSON over HTTP); manage its tokens"
DEFAULT_LISTEN = "127.0.0.1:8350"
MAX_WORKERS = 32  # each holds up to 16 connections to the store (store.database)
SERVICE_SETTING = "service"  # a token's limit that is the service's own setting


# The command's actions, each a subcommand; none named serves (cli.py).
ACTIONS = ("token", "machine", "review", "release", "check")


USAGE = ("%(prog)s [--db URL] [--listen ADDR:PORT] [--private] [--log FILE]\n"
         "             [--root-path PATH] [--workers N] [--uploads-per-minute N]\n"
         "             [--new-machines-per-day N]\n"
         "       %(prog)s token add NAME --scope read|upload|admin [--machine M]... "
         "[--trusted] [--db URL]\n"
         "       %(prog)s token list [--db URL]\n"
         "       %(prog)s token revoke NAME [--withdraw] [--db URL]\n"
         "       %(prog)s token restore NAME [--db URL]\n"
         "       %(prog)s token limits NAME [--uploads-per-minute N|service]\n"
         "             [--new-machines-per-day N|service] [--db URL]\n"
         "       %(prog)s token trust|untrust NAME [--db URL]\n"
         "       %(prog)s machine list [--db URL]\n"
         "       %(prog)s machine share|unshare|transfer MACHINE TOKEN [--db URL]\n"
         "       %(prog)s review list|accept ID...|reject ID... [--db URL]\n"
         "       %(prog)s release add SHA256SUMS [--db URL]\n"
         "       %(prog)s check [--db URL]")
DESCRIPTION = ("Serve the sessions of a history to many machines: bench/compare push (or\n"
               "--upload) sends sessions with a token of scope upload; anyone reads, unless\n"
               "--private, when a token of scope read (or upload, admin) is needed to read.\n"
               "The API and its OpenAPI document are under /api (docs/server.md). A token is\n"
               "printed once when made; the store keeps only its scrypt hash. Each request\n"
               "is logged as a line of JSON on stderr, or in --log FILE. check reads the whole\n"
               "store and checks it (exit status 1 when damaged), which starting the service\n"
               "does not do (it checks a store that it upgrades).")
EPILOG = ("Instead of serving, an action keeps the store (each takes --help):\n"
          "  token    make, list, revoke, trust a token, or put back the sessions it sent\n"
          "  machine  list the machines' owning tokens, share a machine, give it to a token\n"
          "  review   list the sessions held as unusual, accept or reject them\n"
          "  release  store a release's sums: its programs are then marked 'release program'\n"
          "  check    read the whole store and check it")


def add_arguments(parser: argparse.ArgumentParser) -> None:
    prog = parser.prog
    actions, serving = add_actions(parser, USAGE, DESCRIPTION, EPILOG)
    add_history_option(serving, "to serve", "--db", "URL")
    serving.add_argument("--listen", default=DEFAULT_LISTEN, metavar="ADDR:PORT",
                         help=f"address to serve on (default {DEFAULT_LISTEN})")
    serving.add_argument("--private", action="store_true", help="reads need a token too")
    serving.add_argument("--log", type=Path, metavar="FILE",
                         help="write the log (a line of JSON per request) to FILE instead of "
                              "stderr; SIGHUP reopens it, for log rotation")
    serving.add_argument("--root-path", default="", metavar="PATH",
                         help="the path the service is reached under behind a proxy, such as "
                              "/results: every link, form and redirect carries it")
    serving.add_argument("--workers", type=int, default=1, metavar="N",
                         help=f"serve from N processes on the one address (1 to {MAX_WORKERS}, "
                              f"default 1), each with its own connections to the store: for "
                              f"PostgreSQL (docs/server.md)")
    quota_defaults = Settings()
    for flag, default, what in (
            ("--uploads-per-minute", quota_defaults.uploads_per_minute, "uploads a minute"),
            ("--new-machines-per-day", quota_defaults.machines_per_day, "new machines a day")):
        serving.add_argument(flag, type=limit_value, default=default, metavar="N",
                             help=f"{what} a token may send (default {default}; 0 to "
                                  f"{MOST_PER_LIMIT:,}), unless an admin set its own with "
                                  f"token limits")
    serving.set_defaults(action=serve_store, action_parser=serving)

    def action(group: argparse._SubParsersAction[argparse.ArgumentParser], words: str,
               help: str, run: Callable[[argparse.Namespace], int],
               create: str = "") -> argparse.ArgumentParser:
        """An action that works on the store given by its --db."""
        sub = add_action(group, f"{prog} {words}", help, run)
        add_history_option(sub, create or "to work on", "--db", "URL")
        return sub

    token = actions.add_parser("token", prog=f"{prog} token",
                               help="make, list, revoke a token or put back its sessions")
    verbs = token.add_subparsers(metavar="add|list|revoke|restore|trust|untrust|limits",
                                 required=True)
    add = action(verbs, "token add", "make a token and print it, once", token_add,
                 "to keep the token in (made if need be)")
    add.add_argument("name", type=token_name, metavar="NAME", help="the token's name")
    add.add_argument("--scope", choices=tokens.SCOPES, required=True,
                     help="what the token may do (read: only read a --private service; "
                          "upload: read and upload; admin: remove too)")
    add.add_argument("--machine", action="append", metavar="NAME",
                     help="a machine name the token may file sessions under (repeat for "
                          "more); without it, any name")
    add.add_argument("--trusted", action="store_true",
                     help="its sessions that pass the review vouch for others, as if a person "
                          "had accepted them (a team's own machines)")
    action(verbs, "token list", "list the tokens, revoked and trusted ones so marked",
           token_list)
    for verb, what in (("trust", "mark a token trusted: its sessions that pass the review "
                                 "vouch for others from now on"),
                       ("untrust", "no longer trust a token: its sessions vouch for none, and "
                                   "those judged against them are judged again")):
        trust = action(verbs, f"token {verb}", what, token_trust)
        trust.add_argument("name", type=token_name, metavar="NAME", help="the token's name")
        trust.set_defaults(trusted=verb == "trust")
    revoke = action(verbs, "token revoke", "revoke a token: it can no longer be used",
                    token_revoke)
    revoke.add_argument("name", type=token_name, metavar="NAME", help="the token's name")
    revoke.add_argument("--withdraw", action="store_true",
                        help="also take the sessions it sent out of the ranking and the "
                             "comparisons (kept, shown withdrawn)")
    limited = action(verbs, "token limits", "set a token's own uploads a minute and new "
                                            "machines a day, or show them", token_limits)
    limited.add_argument("name", type=token_name, metavar="NAME", help="the token's name")
    for flag in ("--uploads-per-minute", "--new-machines-per-day"):
        limited.add_argument(flag, type=own_limit, metavar="N|service",
                             help="its own limit, or 'service': the service's setting")
    restore = action(verbs, "token restore", "put back the sessions a revoked token sent "
                                             "(the token stays revoked)", token_restore)
    restore.add_argument("name", type=token_name, metavar="NAME", help="the token's name")

    machine = actions.add_parser("machine", prog=f"{prog} machine",
                                 help="which token files under each machine: list, share, "
                                      "transfer")
    owning = machine.add_subparsers(metavar="list|share|unshare|transfer", required=True)
    action(owning, "machine list", "list the machines, each with the token that owns it and "
                                   "those it is shared with", machine_list)
    for verb, what in (("share", "let another token file under a machine too"),
                       ("unshare", "no longer let that token file under the machine"),
                       ("transfer", "give a machine to a token: it owns it from now on")):
        owned = action(owning, f"machine {verb}", what, machine_owner)
        owned.add_argument("machine", metavar="MACHINE", help="the machine's name")
        owned.add_argument("token", type=token_name, metavar="TOKEN", help="the token's name")
        owned.set_defaults(verb=verb)

    review = actions.add_parser("review", prog=f"{prog} review",
                                help="the sessions held as unusual: list, accept, reject")
    judgements = review.add_subparsers(metavar="list|accept|reject", required=True)
    action(judgements, "review list", "list the sessions held for review", review_list)
    for verb, what in (("accept", "count these sessions in the ranking"),
                       ("reject", "keep these sessions out of the ranking, shown so")):
        decide = action(judgements, f"review {verb}", what, review_decide)
        decide.add_argument("sessions", nargs="+", metavar="ID",
                            help="a session's number or UUID (serve review list shows them)")
        decide.set_defaults(accept=verb == "accept")

    release = actions.add_parser("release", prog=f"{prog} release",
                                 help="store a release's sums")
    releases = release.add_subparsers(metavar="add", required=True)
    added = action(releases, "release add", "store the sums of a release's programs, which "
                                            "the pages then mark 'release program'",
                   release_add, "to store them in (made if need be)")
    added.add_argument("sums", type=Path, metavar="SHA256SUMS",
                       help="the release's SHA256SUMS (its PROGRAM-SHA256SUMS beside it is "
                            "read too)")
    action(actions, "check", "read the whole store and check it (exit status 1 when damaged)",
           check_store)


def token_name(text: str) -> str:
    if not (0 < len(text) <= 100 and text.isprintable()):
        raise argparse.ArgumentTypeError("a token's name is 1 to 100 printable characters")
    refused = text_refusal(text, "name")  # the pages show it beside the sessions it sent
    if refused is not None:
        raise argparse.ArgumentTypeError(refused)
    return text


def run(args: argparse.Namespace) -> int:
    status: int = args.action(args)
    return status


def listen_address(text: str) -> tuple[str, int]:
    host, _, port = text.rpartition(":")
    if not host or not port.isdigit() or not 0 < int(port) < 65536:
        raise UserError(f"--listen {text}: expected ADDR:PORT, e.g. {DEFAULT_LISTEN}")
    return host.strip("[]"), int(port)


def token_add(args: argparse.Namespace) -> int:
    machines = None
    if args.machine:
        try:
            machines = list(dict.fromkeys(name_form(m, "--machine") for m in args.machine))
        except BadUpload as error:
            raise UserError(f"serve token add: {error}") from None
    with store_errors():
        print(tokens.add(store.open_store(args.db, create=True), args.name, args.scope, machines,
                         args.trusted))
    print(f"token {args.name!r} ({args.scope}{', trusted' if args.trusted else ''}) made: it "
          f"is shown only now; keep it "
          f"in a file and give it as PRIMEBENCH_TOKEN or --token-file", file=sys.stderr)
    return 0


def token_list(args: argparse.Namespace) -> int:
    with store_errors():
        for name, scope, created, revoked, only, trusted in store.list_tokens(
                store.open_store(args.db, create=False)):
            print(f"{name}\t{scope}\t{render.when(created, zone=False)}"
                  + ("\trevoked" if revoked else "") + ("\ttrusted" if trusted else "")
                  + ("" if only is None else "\tmachines: " + ", ".join(only)))
    return 0


def token_revoke(args: argparse.Namespace) -> int:
    with store_errors():
        done = store.revoke_token(store.open_store(args.db, create=False), args.name,
                                  args.withdraw)
    count, held = no_token(done, "revoke", args.name)
    if args.withdraw:
        print(f"token {args.name!r} revoked; {count} session{'s' if count != 1 else ''}"
              f" it sent withdrawn from the ranking and the comparisons")
    print_held(held)
    return 0


def limit_value(text: str) -> int:
    if not (text.isdigit() and int(text[:9]) <= MOST_PER_LIMIT):
        raise argparse.ArgumentTypeError(f"expected a whole number from 0 to "
                                         f"{MOST_PER_LIMIT:,}")
    return int(text)


def own_limit(text: str) -> int | str:
    return text if text == SERVICE_SETTING else limit_value(text)


def token_limits(args: argparse.Namespace) -> int:
    with store_errors():
        db = store.open_store(args.db, create=False)
        if args.name not in {row[0] for row in store.list_tokens(db)}:
            raise UserError(f"no token named {args.name!r} (serve token list shows them)")
        uploads, machines = store.limits_of_token(db, args.name)
        if args.uploads_per_minute is not None:
            uploads = None if args.uploads_per_minute == SERVICE_SETTING \
                else args.uploads_per_minute
        if args.new_machines_per_day is not None:
            machines = None if args.new_machines_per_day == SERVICE_SETTING \
                else args.new_machines_per_day
        store.set_token_limits(db, args.name, uploads, machines)
    print(f"token {args.name!r}: " + "; ".join(
        f"{what} {SERVICE_SETTING + ' setting' if value is None else value}"
        for what, value in (("uploads a minute", uploads), ("new machines a day", machines))))
    return 0


def token_restore(args: argparse.Namespace) -> int:
    with store_errors():
        done = store.restore_token_sessions(store.open_store(args.db, create=False), args.name)
    count, held = no_token(done, "restore", args.name)
    print(f"{count} session{'s' if count != 1 else ''} sent with token "
          f"{args.name!r} put back (the token stays revoked)")
    print_held(held)
    return 0


def token_trust(args: argparse.Namespace) -> int:
    """serve token trust|untrust NAME: whether the token's passed sessions vouch."""
    verb = "trust" if args.trusted else "untrust"
    with store_errors():
        held = store.trust_token(store.open_store(args.db, create=False), args.name,
                                 args.trusted)
    if held is None:
        raise UserError(f"serve token {verb}: no token named {args.name!r} "
                        f"(serve token list shows them)")
    print(f"token {args.name!r} " + ("trusted: its sessions that pass the review vouch for "
                                     "others" if args.trusted else
                                     "no longer trusted: its sessions vouch for none"))
    print_held(held)
    return 0


def machine_list(args: argparse.Namespace) -> int:
    """Each machine, its owning token (or -), and the tokens it is shared with."""
    with store_errors():
        for found in store.list_owners(store.open_store(args.db, create=False)):
            print(f"{found.name}\t{found.owner or '-'}"
                  + ("\tshared with: " + ", ".join(found.shared) if found.shared else ""))
    return 0


def machine_owner(args: argparse.Namespace) -> int:
    """serve machine share|unshare|transfer MACHINE TOKEN."""
    try:
        name = name_form(args.machine, "MACHINE")
    except BadUpload as error:
        raise UserError(f"serve machine {args.verb}: {error}") from None
    with store_errors():
        db = store.open_store(args.db, create=False)
        if args.verb == "transfer":
            name, before = store.transfer_machine(db, name, args.token)
            print(f"machine {name!r} given to the token {args.token!r}"
                  + (f" (it was {before!r}'s)" if before is not None else " (it had no owner)"))
        else:
            name = store.share_machine(db, name, args.token, args.verb == "share")
            print(f"machine {name!r} " + ("shared with" if args.verb == "share" else
                                          "no longer shared with") + f" the token {args.token!r}")
    return 0


Held = list[tuple[int, str, str]]


def no_token(done: tuple[int, Held] | None, verb: str, name: str) -> tuple[int, Held]:
    if done is None:
        raise UserError(f"serve token {verb}: no token named {name!r} "
                        f"(serve token list shows them)")
    return done


@contextlib.contextmanager
def store_errors() -> Iterator[None]:
    """A store that cannot be opened or read is the user's one line."""
    try:
        yield
    except store.StoreError as error:
        raise UserError(str(error)) from None


def review_list(args: argparse.Namespace) -> int:
    """The sessions held as unusual."""
    with store_errors():
        for session_id, uuid, machine, date, why in store.held_sessions(
                store.open_store(args.db, create=False)):
            print(f"{session_id}\t{uuid}\t{machine}\t{render.when(date, zone=False)}\t{why}")
    return 0


def review_decide(args: argparse.Namespace) -> int:
    """serve review accept|reject ID...: a person's word on sessions the review held."""
    verb = "accept" if args.accept else "reject"
    keys: list[int | str] = [int(word) if word.isdigit() and len(word) < 19 else word
                             for word in args.sessions]
    today = datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds")
    with store_errors():
        db = store.open_store(args.db, create=False)
        for word, key in zip(args.sessions, keys):
            held = store.decide_review(db, key, args.accept, today)
            if held is None:
                raise UserError(f"serve review {verb}: no session {word!r} was judged by the "
                                f"review (serve review list shows those held)")
            print(f"session {word} {verb}ed" + (": it counts in the ranking" if args.accept
                                                else ": it stays out of the ranking, shown so"))
            print_held(held)
    return 0


def print_held(held: Held) -> None:
    """The sessions a judgement held, one line each, as review list shows them."""
    for session_id, machine, why in held:
        print(f"session {session_id} of {machine} held for review: {why}")


def release_add(args: argparse.Namespace) -> int:
    """serve release add FILE: the sums of a release's programs, which the pages mark
    "release program": from FILE's lines that name one, and from the programs' own
    file, PROGRAM-SHA256SUMS, when it is beside FILE (a release's SHA256SUMS lists
    its archives alone)."""
    from ..web import ranking

    path: Path = args.sums
    beside = path.parent / ranking.PROGRAM_SUMS
    read = [path] + ([beside] if beside.is_file() and beside.name != path.name else [])
    try:
        sums = ranking.release_sums("\n".join(file.read_text() for file in read))
    except (OSError, UnicodeDecodeError) as error:
        raise UserError(f"serve release add {path}: cannot be read ({error})") from None
    except ValueError as error:
        raise UserError(f"serve release add {' and '.join(map(str, read))}: {error}") from None
    with store_errors():
        ranked, held = store.add_release_sums(store.open_store(args.db, create=True), sums)
    print(f"{len(sums)} release program sums stored from {' and '.join(map(str, read))}; "
          f"{ranked} session{'s' if ranked != 1 else ''} ranked by them, {len(held)} of them "
          f"held for review")
    print_held(held)
    return 0


def check_store(args: argparse.Namespace) -> int:
    from . import history

    return history.check(args.db)


def serve_store(args: argparse.Namespace) -> int:
    host, port = listen_address(args.listen)
    if not 1 <= args.workers <= MAX_WORKERS:
        raise UserError(f"--workers {args.workers}: expected 1 to {MAX_WORKERS}")
    if args.workers > 1 and not str(args.db).startswith("postgres"):
        raise UserError(f"--workers {args.workers}: several processes need a PostgreSQL "
                        f"store (--db postgresql://...); an SQLite file has one writer")
    import uvicorn  # type: ignore[import]

    from ..web.pages.app import add_pages
    from ..web.service.bounds import protocol
    from ..web.service.app import create_app
    from ..web.service.middleware import root_path
    from ..web.log import Log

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
        app = create_app(db, args.private, log, prefix,
                         Settings(args.uploads_per_minute, args.new_machines_per_day))
        add_pages(app)
        config = uvicorn.Config(app, host=host, port=port, log_level="warning",
                                access_log=False, http=protocol(log))
        keep_collections_short()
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


# Young objects collected after this many allocations (Python's default is 700): a call
# allocates tens of thousands, and each collection of the oldest generation walks every
# object the service keeps (its caches of parsed sessions and rows), tens of milliseconds.
YOUNG_COLLECTION = 50_000


def keep_collections_short() -> None:
    """What the service holds once started (its modules, the application) frozen out of
    the garbage collector's walks, and collections made rarer: fewer of them fall in the
    middle of a call."""
    gc.collect()
    gc.freeze()
    gc.set_threshold(YOUNG_COLLECTION, 20, 20)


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
