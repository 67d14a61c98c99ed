"""The bench/compare command line: one parser with a subcommand per command
module (and a subcommand per action of serve and fleet), one-line errors with
exit status 2, a session when no command is named, and a command's own work
when it has actions and none is named."""

from __future__ import annotations

import argparse
import signal
import sys
from typing import NoReturn

from .session import console
from .checks import UserError
from .commands import COMMANDS, DEFAULT
from .commands.options import DEFAULT_ACTION

PROG = "bench/compare"


class Parser(argparse.ArgumentParser):
    """An argument parser whose errors are one line naming the fix."""

    def error(self, message: str) -> NoReturn:
        self.exit(2, f"{self.prog}: {message} (see {self.prog} --help)\n")


def make_parser() -> tuple[Parser, dict[str, Parser]]:
    parser = Parser(
        prog=PROG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
        description="Build primebench in several ways, time the builds and compare them; "
                    "keep the sessions and compare machines.",
        epilog=f"With no command, {PROG} [options] runs a session: its options follow.")
    commands = parser.add_subparsers(title="commands", metavar="COMMAND")
    parsers = {}
    for module in COMMANDS:
        sub = commands.add_parser(module.NAME, help=module.HELP, prog=f"{PROG} {module.NAME}",
                                  formatter_class=argparse.RawDescriptionHelpFormatter)
        module.add_arguments(sub)
        sub.set_defaults(command=module)
        parsers[module.NAME] = sub
    return parser, parsers


def entry(argv: list[str]) -> int:
    """Run the command line; a reader that went away (| head -1) or a Ctrl-C
    outside a session's own handling ends it quietly, as the signal would."""
    try:
        status = _entry(argv)
        # Output to a pipe is buffered: a reader that went away shows only at this flush.
        sys.stdout.flush()
        return status
    except BrokenPipeError:
        return console.quiet_exit_status()
    except KeyboardInterrupt:
        console.note("interrupted")
        return 128 + signal.SIGINT


def _entry(argv: list[str]) -> int:
    if argv[:1] in (["-h"], ["--help"]):
        parser, parsers = make_parser()
        # The session is what most runs are, so its options come with the command list.
        print(parser.format_help())
        print(parsers[DEFAULT.NAME].format_help(), end="")
        return 0
    args = parse(argv)
    try:
        status: int = args.command.run(args)
    except UserError as error:
        console.note(f"{PROG}: {error}")
        return 2
    return status


def parse(argv: list[str]) -> argparse.Namespace:
    """The command line's namespace: args.command is the command module, and
    args.action the action's function for a command that has actions; exits 2
    with one line on a usage error."""
    parser, parsers = make_parser()
    if not argv or argv[0] not in parsers:
        argv = [DEFAULT.NAME, *argv]
    command = next(module for module in COMMANDS if module.NAME == argv[0])
    # A command with actions does its own work when none is named, as a command
    # line that names no command runs a session.
    actions = getattr(command, "ACTIONS", ())
    if actions and (argv[1:2] or [""])[0] not in actions:
        argv = [argv[0], DEFAULT_ACTION, *argv[1:]]
    args, unknown = parser.parse_known_args(argv)
    if unknown:
        # Named by the action that was given them, whose --help lists what it takes.
        getattr(args, "action_parser", parser).error(
            f"unrecognized arguments: {' '.join(unknown)}")
    return args
