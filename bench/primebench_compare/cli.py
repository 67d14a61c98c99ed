"""The bench/compare command line: one parser with a subcommand per command
module, one-line errors with exit status 2, and a session when no command
is named."""

from __future__ import annotations

import argparse
import signal
import sys
from typing import NoReturn

from .session import console
from .checks import UserError
from .commands import COMMANDS, DEFAULT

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
    parser, parsers = make_parser()
    if argv[:1] in (["-h"], ["--help"]):
        # The session is what most runs are, so its options come with the command list.
        print(parser.format_help())
        print(parsers[DEFAULT.NAME].format_help(), end="")
        return 0
    if not argv or argv[0] not in parsers:
        argv = [DEFAULT.NAME, *argv]
    args = parser.parse_args(argv)
    try:
        status: int = args.command.run(args)
    except UserError as error:
        console.note(f"{PROG}: {error}")
        return 2
    return status
