"""The fleet command: the comparison on many machines through Ansible or
Slurm (the work is fleet/controller.py's), and resume and show of an earlier
fleet."""

from __future__ import annotations

import argparse
from pathlib import Path
from typing import Callable

from ..fleet import controller as fleet
from .. import store
from . import options
from ..report import result_files
from ..web import upload
from ..checks import UserError
from .options import DEFAULT_RESULTS, positive
from .session import upload_sessions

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
        "anything is sent, or result files that could not be written (the hosts'\n"
        "sessions are in the history: 'fleet show FLEET' writes them again); 3 some\n"
        "hosts lost (the others' results are kept: 'fleet resume FLEET' runs the rest).")
    parser.add_argument("action", nargs="*", metavar="resume|show FLEET",
                        help="finish what fleet FLEET left undone, or print its table again")
    parser.add_argument("--ansible", type=Path, metavar="INVENTORY",
                        help="run on the hosts of this Ansible inventory, over SSH")
    parser.add_argument("--slurm", action="store_true", help="run on Slurm nodes")
    parser.add_argument("--limit", metavar="PATTERN", help="with --ansible: these hosts only")
    parser.add_argument("--partition", metavar="P", help="with --slurm: this partition")
    parser.add_argument("--nodes", metavar="LIST", help="with --slurm: these nodes, e.g. n[1-4]")
    options.add_run_options(parser, fleet=True)
    options.add_program_options(parser, fleet=True)
    parser.add_argument("--host-timeout", type=positive, default=1800, metavar="SECONDS",
                        help="mark a host lost after this long without a line from it "
                             "(Slurm) or with its runner unfinished (Ansible; default 1800)")
    parser.add_argument("--keep", action="store_true",
                        help="leave each host's work folder in place")
    options.add_place_options(parser, fleet=True)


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
    status, ran = dispatch(args)
    if args.upload is not None and ran is not None:
        db = store.open_store(args.history, create=False)
        _, _, hosts = store.load_fleet(db, ran)
        upload_sessions(args, db, [session for _, _, _, session in hosts if session])
    return status


def dispatch(args: argparse.Namespace) -> fleet.Made:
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
        if args.upload is not None:
            args.token = upload.token(args)
        return written(lambda: fleet.reopen(command, int(args.action[1]), args, given))
    if args.ansible is None and not args.slurm:
        raise UserError("fleet: name the engine: --ansible INVENTORY or --slurm")
    if args.ansible is None and args.limit:
        raise UserError("--limit goes with --ansible")
    if not args.slurm and (args.partition or args.nodes):
        raise UserError("--partition and --nodes go with --slurm")
    if args.results is None:
        args.results = DEFAULT_RESULTS
    run_options = options.check(args)
    options.check_places(args)
    return written(lambda: fleet.start(args, run_options))


def written(work: Callable[[], fleet.Made]) -> fleet.Made:
    """A write that fails (a full disk) is one line and exit 2; every host's runs
    are in the history before any file is written, so none is lost."""
    try:
        return work()
    except OSError as error:
        raise result_files.cannot_write(error, "fleet show N writes them again") from None
