"""A merged table says when a build's program is not the same on every
machine, and when the results come from different versions of the program."""

from __future__ import annotations

import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "bench"))

from primebench_compare import merge, render  # noqa: E402
from primebench_compare.model import BuildFacts, BuildSummary, Machine, Session  # noqa: E402


def session(host: str, **facts: str) -> Session:
    build = BuildSummary("release", 5, 5, median=0.05, facts=BuildFacts(**facts))  # type: ignore[arg-type]
    return Session("2026-12-13", Machine(host=host), [build])


class MergedMarks(unittest.TestCase):
    def test_marks(self) -> None:
        same = {"sha256": "a" * 64, "commit": "c1", "compiler": "g++", "flags": "-O2"}
        cases = [
            ("same program", same, same, [], False),
            ("other bytes", same, {**same, "sha256": "b" * 64}, ["sha256"], False),
            ("other flags", same, {**same, "flags": "-O3"}, ["flags"], False),
            ("other commit", same, {**same, "commit": "c2"}, ["commit"], True),
            ("nothing known", {}, {}, [], False),
        ]
        for label, first, second, differs, versions in cases:
            with self.subTest(label):
                table = merge.merged([session("x", **first), session("y", **second)], ["x", "y"])
                self.assertEqual(table.rows[0].differs, differs)
                text = render.format_merged(table)
                self.assertEqual(text.startswith("note: these results come from different "
                                                 "versions"), versions)
                self.assertEqual("| release ≠ |" in text, bool(differs))
                self.assertEqual("≠ release: the program differs" in text, bool(differs))


if __name__ == "__main__":
    unittest.main()
