"""The command-line options a session and a fleet share, declared and checked here once: how
each build is run and judged (model.Options, which a fleet ships to every host),
which programs, and where the results and the history go. Each command adds
only its own options around them."""

from __future__ import annotations

import argparse
from pathlib import Path
from typing import Callable

from .. import checks
from .. import store
from ..web import client
from ..session.build import SOURCE_DIR
from ..checks import UserError
from ..model import (ALL_COPIES, BASELINE, MAX_LISTED, Options, Rule, listed, option_rules,
    pinned_cpus, shown)

DEFAULT_RESULTS = SOURCE_DIR / "build" / "compare-results"
DEFAULT_HISTORY = DEFAULT_RESULTS / "history.sqlite"


def _number(text: str, kind: type[int] | type[float], what: str, holds: Callable[[float], bool],
            rule: str) -> float:
    """text as a number of this kind for which holds() is true, or the parser's error."""
    try:
        value = kind(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not {what}") from None
    if not holds(value):
        raise argparse.ArgumentTypeError(rule)
    return value


def positive(text: str) -> int:
    return int(_number(text, int, "a whole number", lambda n: n >= 1, "must be at least 1"))


def percent(text: str) -> float:
    return _number(text, float, "a number", lambda x: x > 0, "must be above 0")


def by_rule(rule: Rule) -> Callable[[str], int | float | str | list[int | float | str]]:
    """The parser's type for an option: a word it takes, or a number within its bounds;
    for one that takes a list, several of them, comma-separated (one alone is itself)."""
    whole = rule.kind == "whole"
    what = " or ".join([*rule.words, "a whole number" if whole else "a number"])
    what += f" {rule.noun}" if rule.noun else ""

    def one(text: str) -> int | float | str:
        if text in rule.words:
            return text
        try:
            value = int(text) if whole else float(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{text!r} is not {what}") from None
        problem = rule.problem(value)
        if problem is not None:
            raise argparse.ArgumentTypeError(problem)
        return value

    def parse(text: str) -> int | float | str | list[int | float | str]:
        if not rule.many:
            return one(text)
        values = [one(item.strip()) for item in text.split(",")]
        if len(values) > MAX_LISTED:
            raise argparse.ArgumentTypeError(f"more than {MAX_LISTED} values")
        if len(set(values)) < len(values):
            raise argparse.ArgumentTypeError(f"{text!r} names a value twice")
        return values[0] if len(values) == 1 else values
    return parse


def given_program(text: str) -> tuple[str, Path]:
    name, sep, path = text.partition("=")
    if not sep or not name or not path:
        raise argparse.ArgumentTypeError("expected NAME=PATH")
    return name, Path(path).resolve()


def add_history_option(parser: argparse.ArgumentParser, what: str, flag: str = "--history",
                       metavar: str = "PATH") -> None:
    """Where the history is (--history, or serve's --db), with its one default."""
    shown = DEFAULT_HISTORY.relative_to(SOURCE_DIR)
    parser.add_argument(flag, type=store.location, default=DEFAULT_HISTORY, metavar=metavar,
                        help=f"the history {what}: a SQLite file, sqlite:///PATH or "
                             f"postgresql://… (default: {shown})")


def add_results_option(parser: argparse.ArgumentParser, what: str, under: str = "",
                       unset: str = "") -> None:
    """Where a command writes its files (--results): build/compare-results, or its folder
    under; with unset, the option keeps no default and the command works it out, as said."""
    folder = DEFAULT_RESULTS / under if under else DEFAULT_RESULTS
    said = str(folder.relative_to(SOURCE_DIR)) + (f"; {unset}" if unset else "")
    parser.add_argument("--results", type=Path, metavar="DIR", default=None if unset else folder,
                        help=f"folder for {what} (default: {said})")


# The hidden action of a command with actions that does the command's own work:
# cli.py names it when no action is given.
DEFAULT_ACTION = "run"


def add_actions(parser: argparse.ArgumentParser, usage: str, description: str,
                epilog: str) -> tuple[argparse._SubParsersAction[argparse.ArgumentParser],
                                      argparse.ArgumentParser]:
    """The subcommands of a command with actions (serve, fleet), and the parser of
    its own work, which shows the command's usage and help."""
    actions = parser.add_subparsers(metavar="ACTION", required=True)
    own = actions.add_parser(DEFAULT_ACTION, prog=parser.prog, usage=usage,
                             description=description, epilog=epilog,
                             formatter_class=argparse.RawDescriptionHelpFormatter)
    return actions, own


def add_action(actions: argparse._SubParsersAction[argparse.ArgumentParser], prog: str,
               help: str, run: Callable[[argparse.Namespace], int],
               description: str = "") -> argparse.ArgumentParser:
    """One action, named by the last word of prog, which run carries out."""
    sub = actions.add_parser(prog.split()[-1], prog=prog, help=help,
                             description=description or help[0].upper() + help[1:] + ".")
    sub.set_defaults(action=run, action_parser=sub)
    return sub


def add_run_options(parser: argparse.ArgumentParser, fleet: bool) -> None:
    """How each build is run and judged: the fields of model.Options, by their rules."""
    where = " on each host" if fleet else ""
    for name, rule in option_rules().items():
        default = getattr(Options(), name)
        text = rule.help.replace("{where}", where)
        if rule.kind == "flag":
            parser.add_argument(rule.flag, dest=name, action="store_true", help=text)
            continue
        said = "" if default is None else f" (default {shown(default)})"
        parser.add_argument(rule.flag, dest=name, type=by_rule(rule), default=default,
                            metavar=rule.metavar, help=text + said)


def options_table() -> str:
    """The options' table in docs/compare.md, made from their rules."""
    lines = ["| option | what | takes | default |", "|---|---|---|---|"]
    for name, rule in option_rules().items():
        default = getattr(Options(), name)
        said = "off" if rule.kind == "flag" else "none" if default is None else shown(default)
        text = rule.help.replace("{where}", "").replace("%%", "%")
        lines.append(f"| `{rule.flag}` | {text} | {rule.bounds()} | {said} |")
    return "\n".join(lines) + "\n"


def add_program_options(parser: argparse.ArgumentParser, fleet: bool) -> None:
    """Which programs: builds made here, and ready ones."""
    if fleet:
        builds = (f"builds to make here: {BASELINE} (default unless --program), made for each "
                  f"architecture found in the fleet")
        program = "ship this ready program as build NAME (repeatable)"
    else:
        builds = ("comma-separated builds to make and run, e.g. release,g++-O3 (default: all "
                  "found; none when --program is given; see --list)")
        program = ("also run this ready-made executable as build NAME, without building it "
                   "(repeatable; NAME release makes it the baseline)")
    parser.add_argument("--builds", metavar="NAMES", help=builds)
    parser.add_argument("--program", type=given_program, action="append", default=[],
                        metavar="NAME=PATH", help=program)
    parser.add_argument("--cmake", default="cmake", metavar="PATH", help="cmake to use")


def add_place_options(parser: argparse.ArgumentParser, fleet: bool, html: bool = True) -> None:
    """Where the results, the history and the upload go (and with html, whether a
    page is written too)."""
    if fleet:
        add_results_option(parser, "fleet-N, with each host's files in its hosts/",
                           unset="for resume: where the fleet wrote")
    else:
        add_results_option(parser, "runs.csv, summary.json, table.md and the chart")
    add_history_option(parser, "every session is added to")
    if html:
        parser.add_argument("--html", action="store_true",
                                help="also write each host's report.html (the fleet's merged page "
                                 "is always written)" if fleet else
                                 "also write report.html, one self-contained page to share")
    what = "fleet's sessions" if fleet else "session"
    parser.add_argument("--upload", type=client.service_url, metavar="URL",
                        help=f"send the {what} to this results service when it ends (token "
                             f"from $PRIMEBENCH_TOKEN or --token-file); if it cannot be "
                             f"reached, bench/compare push URL --all sends it later")
    client.add_token_option(parser)


def check(args: argparse.Namespace) -> Options:
    """The checks the parser cannot make alone, before anything is built, sent or
    written; the options each build runs with."""
    if args.min_runs > args.max_runs:
        raise UserError("--min-runs is above --max-runs")
    check_copies(args)
    if args.upload is not None:
        args.token = client.token(args)
    return Options(**{name: getattr(args, name) for name in option_rules()})


def check_copies(args: argparse.Namespace) -> None:
    """--copies and --pin together: a list of CPUs is for copies, one for each."""
    cpus = pinned_cpus(args.pin)
    if args.copies is None:
        if len(cpus) > 1:
            raise UserError(f"--pin {','.join(map(str, cpus))}: a list of CPUs is for "
                            f"--copies: give one CPU, or --copies N")
        return
    if getattr(args, "timer", "builtin") == "hyperfine":
        raise UserError("--copies times its runs itself: drop --timer hyperfine")
    asked = listed(args.copies)
    most = max((int(n) for n in asked if n != ALL_COPIES), default=1)
    if cpus and ALL_COPIES not in asked and len(cpus) < most:
        raise UserError(f"--pin {','.join(map(str, cpus))}: {len(cpus)} CPUs for {most} "
                        f"copies: give a CPU for each copy, or no --pin")


def check_places(args: argparse.Namespace, history_kept: bool = True) -> None:
    """The results folder, the history file and the ready programs, checked up front."""
    checks.writable_folder(args.results, "--results")
    if history_kept and isinstance(args.history, Path):
        checks.writable_file(args.history, "--history")
    for name, path in args.program:
        checks.executable(name, path)
