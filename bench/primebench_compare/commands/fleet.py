"""The fleet command: the comparison on many machines through Ansible or
Slurm (the work is fleet/controller.py's), and resume and show of an earlier
fleet."""

from __future__ import annotations

import argparse
from typing import Callable

from ..fleet import controller as fleet, engines
from ..fleet.settings import DEFAULT_HOST_TIMEOUT
from .. import store
from . import options
from ..report import result_files
from ..web import client
from .options import DEFAULT_RESULTS, positive
from .session import upload_sessions

NAME = "fleet"
HELP = "run the comparison on many machines through Ansible or Slurm; resume or show a fleet"


# The command's actions, each a subcommand; none named runs a fleet (cli.py).
ACTIONS = ("resume", "show")


USAGE = (f"%(prog)s ({engines.usage()}) [session options]\n"
         "       %(prog)s resume FLEET [--history PATH] [--results DIR] "
         "[--host-timeout SECONDS] [--keep]\n"
         "                    [--upload URL [--token-file FILE]]\n"
         "       %(prog)s show FLEET [--history PATH]")
DESCRIPTION = ("Make the programs once here (release for each architecture in the fleet, or the\n"
               "--program files), ship them with their SHA-256 sums through the engine, run them\n"
               "on every host as a session does (one fleet at a time per host), bring each\n"
               "host's runs back as one session in the history, then one merged table:\n"
               "builds by machines, each cell's median and its ratio to the first machine.")
EPILOG = ("resume FLEET finishes what fleet FLEET left undone; show FLEET prints its table\n"
          "again (each takes --help).\n\n"
          "Exit status: 0 every host done; 1 a run failed its output check, or a host\n"
          "refused a program that did not match its sum; 2 a usage error, found before\n"
          "anything is sent, or result files that could not be written (the hosts'\n"
          "sessions are in the history: 'fleet show FLEET' writes them again); 3 some\n"
          "hosts lost (the others' results are kept: 'fleet resume FLEET' runs the rest).")


def add_arguments(parser: argparse.ArgumentParser) -> None:
    prog = parser.prog
    actions, running = options.add_actions(parser, USAGE, DESCRIPTION, EPILOG)
    engines.add_arguments(running)
    options.add_run_options(running, fleet=True)
    options.add_program_options(running, fleet=True)
    add_host_options(running, resume=False)
    options.add_place_options(running, fleet=True)
    running.set_defaults(action=start, action_parser=running)

    # resume and show take only what may change: where the fleet is, and how its hosts
    # are waited for; the fleet's own options stay as it was started with.
    resume = options.add_action(actions, f"{prog} resume", "run the hosts fleet FLEET left "
                                "undone (lost, interrupted or not run), then merge again",
                                resume_fleet)
    resume.add_argument("fleet", type=fleet_number, metavar="FLEET", help="the fleet's number")
    add_host_options(resume, resume=True)
    options.add_place_options(resume, fleet=True, html=False)
    show = options.add_action(actions, f"{prog} show", "print fleet FLEET's table again and "
                              "write its files, from the history", show_fleet)
    show.add_argument("fleet", type=fleet_number, metavar="FLEET", help="the fleet's number")
    options.add_history_option(show, "the fleet is in")


def add_host_options(parser: argparse.ArgumentParser, resume: bool) -> None:
    """How long a host may take, and whether its work folder stays. On resume,
    not given, they stay the fleet's own: no default is set, so that resume knows."""
    parser.add_argument("--host-timeout", type=positive, metavar="SECONDS",
                        default=argparse.SUPPRESS if resume else DEFAULT_HOST_TIMEOUT,
                        help="mark a host lost after this long without a line from it "
                             "(Slurm) or with its runner unfinished (Ansible; default "
                             + ("the fleet's)" if resume else f"{DEFAULT_HOST_TIMEOUT})"))
    parser.add_argument("--keep", action="store_true",
                        default=argparse.SUPPRESS if resume else False,
                        help="leave each host's work folder in place")


def fleet_number(text: str) -> int:
    if not text.isdigit():
        raise argparse.ArgumentTypeError(f"{text!r} is not a fleet's number")
    return int(text)


def run(args: argparse.Namespace) -> int:
    status: int = args.action(args)
    return status


def start(args: argparse.Namespace) -> int:
    """A new fleet, its options checked before anything is sent."""
    engine = engines.chosen(args)
    if args.results is None:
        args.results = DEFAULT_RESULTS
    run_options = options.check(args)
    options.check_places(args)
    return uploaded(args, written(lambda: fleet.start(args, run_options, engine)))


def resume_fleet(args: argparse.Namespace) -> int:
    given = {name for name in ("host_timeout", "keep") if name in vars(args)}
    if args.upload is not None:
        args.token = client.token(args)
    return uploaded(args, written(lambda: fleet.reopen("resume", args.fleet, args, given)))


def show_fleet(args: argparse.Namespace) -> int:
    status, _ = written(lambda: fleet.reopen("show", args.fleet, args, set()))
    return status


def uploaded(args: argparse.Namespace, made: fleet.Made) -> int:
    """The fleet's sessions sent to the service after its table, with --upload."""
    status, ran = made
    if args.upload is not None and ran is not None:
        db = store.open_store(args.history, create=False)
        _, _, hosts = store.load_fleet(db, ran)
        upload_sessions(args, db, [session for _, _, _, session in hosts if session])
    return status


def written(work: Callable[[], fleet.Made]) -> fleet.Made:
    """A write that fails (a full disk) is one line and exit 2; every host's runs
    are in the history before any file is written, so none is lost."""
    try:
        return work()
    except OSError as error:
        raise result_files.cannot_write(error, "fleet show N writes them again") from None
