"""The commands of bench/compare, one module each. A command module has NAME,
HELP (one line for the command list), add_arguments(parser) and run(args),
which returns the exit status; cli.py puts them under one parser, and a
command line that names none runs a session. A command with actions (serve,
fleet) also has ACTIONS, the subcommands add_arguments makes (with
options.add_actions and add_action), and a hidden one, options.DEFAULT_ACTION,
which cli.py names when none is given; each sets `action`, the function run
calls, and `action_parser`, whose --help an unknown argument points to.
options holds what the session and fleet commands share: their options and the
checks made before any work."""

from __future__ import annotations

from types import ModuleType

from . import fleet, history, importing, merge, push, serve, session

COMMANDS: tuple[ModuleType, ...] = (session, history, merge, fleet, push, importing, serve)
DEFAULT = session
