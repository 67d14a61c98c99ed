#!/usr/bin/env python3
"""The options a session runs with, declared once: the command line takes
exactly what an upload of the session may hold, edge by edge, and the
documentation's table is made from the same declaration."""

from __future__ import annotations

import ast
import contextlib
import io
import re
import unittest
import uuid
from dataclasses import replace

from compare_support import DATA, ROOT
from primebench_compare import cli
from primebench_compare.model import BadUpload, Options, Session, option_rules
from primebench_compare.model.upload import Upload
from primebench_compare.model.upload_form import read_upload
from primebench_compare.commands.options import options_table


def parsed(flag: str, value: str) -> object | None:
    """The option's value as a session's command line takes it; None when refused."""
    try:
        with contextlib.redirect_stderr(io.StringIO()):
            args = cli.make_parser()[0].parse_args(["session", flag, value])
    except SystemExit:
        return None
    # Each option is kept under its field of Options, whatever its flag (--target).
    return getattr(args, next(name for name, rule in option_rules().items() if rule.flag == flag))


def uploaded(name: str, value: object) -> bool:
    """Whether the service takes a recorded session run with this option's value."""
    recorded = Session.read(DATA / "this-machine-summary.json")
    session = replace(recorded, options=replace(Options(), **{name: value}))
    try:
        read_upload(Upload(str(uuid.uuid4()), "box", session, []).to_bytes())
    except BadUpload:
        return False
    return True


class OptionsTest(unittest.TestCase):
    def test_the_command_line_takes_what_an_upload_holds_and_no_more(self) -> None:
        for name, rule in option_rules().items():
            if rule.kind == "flag":
                continue
            step = 1 if rule.kind == "whole" else 1e-6
            low = rule.least + (step if rule.above else 0)
            edges = [(low, True), (low - step, False), (rule.most, True),
                     (rule.most + step, False)]
            for value, taken in edges:
                text = str(int(value)) if rule.kind == "whole" else repr(value)
                with self.subTest(option=rule.flag, value=text):
                    found = parsed(rule.flag, text)
                    self.assertEqual(found is not None, taken)
                    self.assertEqual(uploaded(name, found if taken else value), taken)

    def test_a_session_the_service_would_refuse_is_refused_before_it_runs(self) -> None:
        # Once the command line took these, and the upload at the end was refused.
        for flag, value in (("--alpha", "0.6"), ("--target", "150"), ("--max-runs", "501")):
            with self.subTest(flag=flag):
                self.assertIsNone(parsed(flag, value))

    def test_the_words_an_option_takes(self) -> None:
        self.assertEqual(parsed("--runs", "auto"), "auto")
        self.assertTrue(uploaded("runs", "auto"))
        self.assertFalse(uploaded("runs", "some"))
        self.assertIsNone(parsed("--alpha", "nan"))

    def test_the_documentation_shows_the_declared_options(self) -> None:
        text = (ROOT / "docs" / "compare.md").read_text()
        table = re.search(r"<!-- options: [^\n]*-->\n(.*?)<!-- end of options -->", text,
                          re.S)
        self.assertIsNotNone(table)
        assert table is not None
        self.assertEqual(table.group(1), options_table())

    def test_each_option_is_declared_in_one_place(self) -> None:
        # Declared twice, an option's help and default drift apart between commands. merge's
        # --name (each machine's in turn) and a session's (its own) are two options.
        declared: dict[str, list[str]] = {}
        for source in sorted((ROOT / "bench" / "primebench_compare").rglob("*.py")):
            for node in ast.walk(ast.parse(source.read_text(encoding="utf-8"))):
                if isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute) \
                        and node.func.attr == "add_argument":
                    for flag in node.args:
                        if isinstance(flag, ast.Constant) and str(flag.value).startswith("--"):
                            declared.setdefault(flag.value, []).append(
                                f"{source.name}:{node.lineno}")
        self.assertIn("--results", declared)
        self.assertEqual({flag: places for flag, places in declared.items()
                          if len(places) > 1 and flag != "--name"}, {})


if __name__ == "__main__":
    unittest.main()
