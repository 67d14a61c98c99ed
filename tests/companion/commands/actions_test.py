#!/usr/bin/env python3
"""The actions of serve and fleet as the command line reaches them: each
action's own options and no other's, the command's own work when no action is
named, and the one line that refuses an option given to the wrong action."""

from __future__ import annotations

import contextlib
import io
import unittest

from compare_support import ROOT
from primebench_compare import cli
from primebench_compare.checks import UserError
from primebench_compare.commands import fleet, serve
from primebench_compare.fleet import engines


class ActionsTest(unittest.TestCase):
    def test_each_action_gets_its_own_options(self) -> None:
        for argv, action, wanted in [
            (["serve", "--db", "h.sqlite", "--listen", "127.0.0.1:9"], serve.serve_store,
             {"listen": "127.0.0.1:9", "private": False}),
            (["serve", "token", "add", "ci", "--scope", "upload", "--machine", "a", "--db",
              "h.sqlite"], serve.token_add, {"name": "ci", "scope": "upload", "machine": ["a"]}),
            (["serve", "token", "revoke", "ci", "--withdraw"], serve.token_revoke,
             {"name": "ci", "withdraw": True}),
            (["serve", "token", "restore", "ci"], serve.token_restore, {"name": "ci"}),
            (["serve", "review", "reject", "3", "a-uuid"], serve.review_decide,
             {"accept": False, "sessions": ["3", "a-uuid"]}),
            (["serve", "release", "add", "SUMS"], serve.release_add, {}),
            (["serve", "check"], serve.check_store, {}),
            (["fleet", "--slurm", "--keep"], fleet.start,
             {"slurm": True, "keep": True, "host_timeout": 1800}),
            (["fleet", "show", "4"], fleet.show_fleet, {"fleet": 4}),
            (["fleet", "resume", "4", "--keep", "--host-timeout", "9"], fleet.resume_fleet,
             {"fleet": 4, "keep": True, "host_timeout": 9}),
        ]:
            with self.subTest(argv=argv):
                args = cli.parse(argv)
                self.assertEqual(args.action, action)
                self.assertEqual({key: getattr(args, key) for key in wanted}, wanted)
        # Not given on resume, they stay the fleet's own: resume can tell.
        resumed = vars(cli.parse(["fleet", "resume", "4"]))
        self.assertNotIn("keep", resumed)
        self.assertNotIn("host_timeout", resumed)

    def test_an_option_of_another_action_is_refused_in_one_line(self) -> None:
        for argv, line in [
            (["serve", "token", "add", "ci"], "bench/compare serve token add: the following "
             "arguments are required: --scope (see bench/compare serve token add --help)"),
            (["serve", "token", "list", "--scope", "read"], "bench/compare serve token list: "
             "unrecognized arguments: --scope read (see bench/compare serve token list --help)"),
            (["serve", "token", "add", "ci", "--scope", "read", "--withdraw"],
             "bench/compare serve token add: unrecognized arguments: --withdraw (see "
             "bench/compare serve token add --help)"),
            (["serve", "token", "add", "", "--scope", "read"], "bench/compare serve token add: "
             "argument NAME: a token's name is 1 to 100 printable characters (see "
             "bench/compare serve token add --help)"),
            (["serve", "token", "add", "ci\u3164", "--scope", "read"], "bench/compare serve "
             "token add: argument NAME: holds U+3164 (HANGUL FILLER, which shows nothing): give "
             "the name without it (see bench/compare serve token add --help)"),
            (["serve", "--withdraw"], "bench/compare serve: unrecognized arguments: --withdraw "
             "(see bench/compare serve --help)"),
            (["serve", "--db", "h.sqlite", "token", "list"], "bench/compare serve: "
             "unrecognized arguments: token list (see bench/compare serve --help)"),
            (["serve", "review", "accept"], "bench/compare serve review accept: the following "
             "arguments are required: ID (see bench/compare serve review accept --help)"),
            (["fleet", "resume", "1", "--runs", "3"], "bench/compare fleet resume: "
             "unrecognized arguments: --runs 3 (see bench/compare fleet resume --help)"),
            (["fleet", "--runs", "3", "resume", "1"], "bench/compare fleet: unrecognized "
             "arguments: resume 1 (see bench/compare fleet --help)"),
            (["fleet", "show", "1", "--keep"], "bench/compare fleet show: unrecognized "
             "arguments: --keep (see bench/compare fleet show --help)"),
            (["fleet", "resume", "one"], "bench/compare fleet resume: argument FLEET: 'one' "
             "is not a fleet's number (see bench/compare fleet resume --help)"),
        ]:
            with self.subTest(argv=argv):
                said = io.StringIO()
                with contextlib.redirect_stderr(said), self.assertRaises(SystemExit) as exited:
                    cli.parse(argv)
                self.assertEqual((exited.exception.code, said.getvalue()), (2, line + "\n"))

    def test_a_fleet_names_one_engine_with_its_own_options(self) -> None:
        for argv, line in [
            ([], "fleet: name the engine: --ansible INVENTORY or --slurm"),
            (["--slurm", "--ansible", "hosts.ini"], "fleet: name one engine, not --ansible "
                                                    "and --slurm"),
            (["--slurm", "--limit", "a"], "--limit goes with --ansible"),
            (["--ansible", "hosts.ini", "--nodes", "n1"],
             "--partition and --nodes go with --slurm"),
        ]:
            with self.subTest(argv=argv):
                with self.assertRaises(UserError) as refused:
                    fleet.start(cli.parse(["fleet", *argv]))
                self.assertEqual(str(refused.exception), line)
        # Each engine's usage, as its module declares it, is the guide's.
        guide = (ROOT / "docs" / "fleet.md").read_text()
        for kind in engines.KINDS.values():
            self.assertIn(f"bench/compare fleet {kind.usage} [session options]\n", guide)


if __name__ == "__main__":
    unittest.main()
