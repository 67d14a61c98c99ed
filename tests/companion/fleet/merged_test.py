"""A merged table says when a build's program is not the same on every
machine, and when the results come from different versions of the program."""

from __future__ import annotations

import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "bench"))

from primebench_compare.report import html_page, merge, render  # noqa: E402
from primebench_compare.model import (BuildFacts, BuildSummary, Machine, Options,  # noqa: E402
                                      RateSummary, Session)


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

    def test_rates_side_by_side_by_copies_asked_all_beside_all(self) -> None:
        def of_copies(host: str, asked: list[object], rates: dict[int, float]) -> Session:
            made = session(host)
            made.options = Options(copies=asked)
            made.rates = [RateSummary("release", copies, 6, rate=rate, rate_low=rate * 0.9,
                                      rate_high=rate * 1.1) for copies, rate in rates.items()]
            return made

        sessions = [of_copies("x", [1, "all"], {1: 60.0, 15: 360.0}),
                    of_copies("y", [1, 2, "all"], {1: 50.0, 2: 100.0, 32: 1440.0}),
                    session("z")]
        table = merge.merged(sessions, ["x", "y", "z"])
        self.assertEqual([(r.copies, r.counts) for r in table.rates],
                         [("1", [1, 1, None]), ("all", [15, 32, None]), ("2", [None, 2, None])])
        text = render.format_merged(table)
        self.assertIn("\n\n| build | copies | x | y | z |\n|---|--:|--:|--:|--:|\n"
                      "| release | 1 | 60.0 [54.0, 66.0] (1.00) | 50.0 [45.0, 55.0] (0.83) | – |\n"
                      "| release | all | 15 copies: 360.0 [324.0, 396.0] (1.00) | 32 copies: "
                      "1440.0 [1296.0, 1584.0] (4.00) | – |\n"
                      "| release | 2 | – | 100.0 [90.0, 110.0] | – |\n"
                      "rate: runs a second across the copies at once [95 % CI] and its ratio to "
                      "x's, higher is better; all: each machine's own CPUs\n", text)
        self.assertEqual(table.to_json()["rates"][1]["rates"], [360.0, 1440.0, None])
        page = html_page.merged_page(table, None, "fleet 1", [])
        self.assertIn('<tr><td>release</td><td>all</td><td>15 copies: 360.0 [324.0, 396.0] '
                      '(1.00)</td><td>32 copies: 1440.0 [1296.0, 1584.0] (4.00)</td><td>–</td>'
                      '</tr>', page[page.index('<table id="merged-rates">'):])
        # Sessions of one copy only have no such table.
        self.assertEqual(merge.merged([session("a"), session("b")], ["a", "b"]).rates, [])
        self.assertNotIn("merged-rates", html_page.merged_page(
            merge.merged([session("a")], ["a"]), None, "one", []))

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
