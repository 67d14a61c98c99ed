"""The fleet command: the comparison on many machines through Ansible or
Slurm (see fleet.py), and resume and show of an earlier fleet."""

from __future__ import annotations

import argparse
from pathlib import Path
from typing import Callable

from .. import fleet, history, upload
from ..build import BASELINE
from ..checks import UserError
from .session import add_upload_options, given_program, percent, positive, run_count, \
    upload_sessions

NAME = "fleet"
HELP = "run the comparison on many machines through Ansible or Slurm; resume or show a fleet"


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.usage = ("%(prog)s (--ansible INVENTORY [--limit PATTERN] | --slurm [--partition P] "
                    "[--nodes LIST]) [session options]\n"
                    "       %(prog)s resume FLEET [--history PATH] [--results DIR] "
                    "[--host-timeout SECONDS] [--keep]\n"
                    "       %(prog)s show FLEET [--history PATH]")
    parser.description = (
        "Make the programs once here (release for each architecture in the fleet, or the\n"
        "--program files), ship them with their SHA-256 sums through the engine, run them\n"
        "on every host as a session does (one fleet at a time per host), bring each\n"
        "host's runs back as one session in the history, then one merged table:\n"
        "builds by machines, each cell's median and its ratio to the first machine.")
    parser.epilog = (
        "Exit status: 0 every host done; 1 a run failed its output check, or a host\n"
        "refused a program that did not match its sum; 2 a usage error, found before\n"
        "anything is sent; 3 some hosts lost (the others' results are kept:\n"
        "'fleet resume FLEET' runs the rest).")
    parser.add_argument("action", nargs="*", metavar="resume|show FLEET",
                        help="finish what fleet FLEET left undone, or print its table again")
    parser.add_argument("--ansible", type=Path, metavar="INVENTORY",
                        help="run on the hosts of this Ansible inventory, over SSH")
    parser.add_argument("--slurm", action="store_true", help="run on Slurm nodes")
    parser.add_argument("--limit", metavar="PATTERN", help="with --ansible: these hosts only")
    parser.add_argument("--partition", metavar="P", help="with --slurm: this partition")
    parser.add_argument("--nodes", metavar="LIST", help="with --slurm: these nodes, e.g. n[1-4]")
    parser.add_argument("--program", type=given_program, action="append", default=[],
                        metavar="NAME=PATH", help="ship this ready program as build NAME "
                                                  "(repeatable)")
    parser.add_argument("--builds", metavar="NAMES",
                        help=f"builds to make here: {BASELINE} (default unless --program), "
                             f"made for each architecture found in the fleet")
    parser.add_argument("--runs", type=run_count, default=None, metavar="auto|N",
                        help="timed runs per build on each host (default auto)")
    parser.add_argument("--min-runs", type=positive, default=10, metavar="N")
    parser.add_argument("--max-runs", type=positive, default=60, metavar="N")
    parser.add_argument("--target", type=percent, default=1.0, metavar="PCT")
    parser.add_argument("--alpha", type=float, default=0.05)
    parser.add_argument("--warmup", type=int, default=1, metavar="N")
    parser.add_argument("--drop-disturbed", action="store_true")
    parser.add_argument("--pin", type=int, metavar="CPU", help="pin the runs to this CPU on "
                                                              "each host")
    parser.add_argument("--host-timeout", type=positive, default=1800, metavar="SECONDS",
                        help="mark a host lost after this long without a line from it "
                             "(Slurm) or with its runner unfinished (Ansible; default 1800)")
    parser.add_argument("--keep", action="store_true",
                        help="leave each host's work folder in place")
    parser.add_argument("--cmake", default="cmake", metavar="PATH")
    parser.add_argument("--results", type=Path, metavar="DIR",
                        help="folder for fleet-N (default: build/compare-results; for "
                             "resume: where the fleet wrote)")
    parser.add_argument("--history", type=history.location, default=fleet.DEFAULT_HISTORY, metavar="PATH")
    add_upload_options(parser, "fleet's sessions")
    parser.add_argument("--html", action="store_true",
                        help="accepted as in a session: a fleet always writes report.html")


# What resume and show may be given: where the fleet is, and how its hosts are waited for.
AGAIN = {"resume": {"history", "results", "host_timeout", "keep", "upload", "token_file"},
         "show": {"history"}}


def given_options(args: argparse.Namespace) -> set[str]:
    """The options given on the command line: those that differ from their defaults."""
    parser = argparse.ArgumentParser()
    add_arguments(parser)
    defaults = vars(parser.parse_args([]))
    return {name for name, value in vars(args).items()
            if name in defaults and name != "action" and value != defaults[name]}


def run(args: argparse.Namespace) -> int:
    if args.upload is not None:
        args.token = upload.token(args)
    status = dispatch(args)
    if args.upload is not None and getattr(args, "fleet", None) is not None:
        store = history.open_history(args.history, create=False)
        _, _, hosts = history.load_fleet(store, args.fleet)
        upload_sessions(args, store, [session for _, _, _, session in hosts if session])
    return status


def dispatch(args: argparse.Namespace) -> int:
    if args.action:
        if (len(args.action) != 2 or args.action[0] not in ("resume", "show")
                or not args.action[1].isdigit()):
            raise UserError("fleet: expected 'resume FLEET' or 'show FLEET' (a fleet's number)")
        command = args.action[0]
        given = given_options(args)
        refused = sorted(given - AGAIN[command])
        if refused:
            allowed = ", ".join("--" + name.replace("_", "-") for name in sorted(AGAIN[command]))
            raise UserError(f"fleet {command}: --{refused[0].replace('_', '-')} is the fleet's "
                            f"own and cannot change; {command} takes {allowed}")
        return written(lambda: fleet.reopen(command, int(args.action[1]), args, given))
    if args.results is None:
        args.results = fleet.DEFAULT_RESULTS
    return written(lambda: fleet.start(args))


def written(work: Callable[[], int]) -> int:
    """A write that fails (a full disk) is one line and exit 2; each host's runs
    are in the history before its files are written, so none is lost."""
    try:
        return work()
    except OSError as error:
        raise UserError(f"fleet: cannot write {error.filename or 'a result file'}: "
                        f"{error.strerror or error}: free some space, or give another "
                        f"--results folder (fleet show N writes the table again)") from None
