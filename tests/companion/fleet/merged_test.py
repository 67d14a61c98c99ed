"""A merged table says when a build's program is not the same on every
machine, and when the results come from different versions of the program."""

from __future__ import annotations

import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "bench"))

from primebench_compare.report import html_page, merge, render  # noqa: E402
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

    def test_fleet_page_shows_each_hosts_processor_runs_and_warnings(self) -> None:
        quiet = session("alpha", sha256="a" * 64)
        quiet.machine.cpu_model, quiet.rounds = "AMD EPYC 7B13", 5
        quiet.builds[0].stable = True
        noisy = session("<b>beta</b>", sha256="a" * 64)
        noisy.machine.cpu_model, noisy.rounds = "Intel Xeon", 5
        noisy.builds[0].good_runs = 4
        noisy.builds[0].failures = ["round 3: printed Prime Count: 1"]
        noisy.noise_warnings = ["the load average is 3.39"]
        hosts = [("alpha", quiet), ("<b>beta</b>", noisy)]
        table = merge.merged([quiet, noisy], ["alpha", "<b>beta</b>"])
        page = html_page.merged_page(table, None, "fleet 1", [], hosts)
        hosts_table = page[page.index('<table id="hosts">'):]
        self.assertIn("<td>alpha</td><td class=\"words\">AMD EPYC 7B13</td><td>5</td>"
                      "<td>5/5</td><td class=\"words\">–</td>", hosts_table)
        self.assertIn("<td>&lt;b&gt;beta&lt;/b&gt;</td><td class=\"words\">Intel Xeon</td>"
                      "<td>5</td><td>4/5</td>", hosts_table)
        self.assertIn("<li>the load average is 3.39</li>", hosts_table)
        self.assertIn("<li>release, round 3: printed Prime Count: 1</li>", hosts_table)
        self.assertNotIn("<b>beta", page)


if __name__ == "__main__":
    unittest.main()
