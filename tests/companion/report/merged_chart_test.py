"""The merged results of machines that ran copies draw their rates as scaling curves,
a line per machine at the copies it ran with its linear line, in the chart file, on the
fleet's page and from `bench/compare merge`; results without copies draw none."""

from __future__ import annotations

import subprocess
import tempfile
import unittest
from dataclasses import replace
from pathlib import Path

from compare_support import DATA, SCRIPT, recorded_copies
from primebench_compare.model import Session
from primebench_compare.report import charts, html_page, merge, result_files

# A sweep of 1, 2, 4, 8 and all (15) copies of release, 12 rounds of 3 s windows, on the
# 15-CPU development machine at load 11 to 16.
SWEEP = DATA / "copies" / "sweep-summary.json"


def blocks(script: str) -> list[list[str]]:
    """The data of each curve of a gnuplot script, as its lines."""
    return [part.split("EOD\n", 1)[1].split("\nEOD")[0].splitlines()
            for part in script.split("$curve")[1:] if "<< EOD" in part]


class MergedCurveTest(unittest.TestCase):
    def test_each_machine_that_ran_copies_is_a_curve_at_its_copies(self) -> None:
        sweep, log, plain = (Session.read(SWEEP), recorded_copies()[0],
                             Session.read(DATA / "this-machine-summary.json"))
        table = merge.merged([sweep, plain, log], ["sweep", "plain", "log"])
        script = charts.merged_scaling_script(table, Path("scaling.svg"))
        assert script is not None
        # copies, runs a second, its interval, and one copy's rate times the copies
        self.assertEqual(blocks(script), [
            ["1 63.080765 62.040716 63.604429 63.080765",
             "2 121.925409 107.529653 125.880689 126.161529",
             "4 225.481391 211.550657 232.581054 252.323058",
             "8 345.887707 295.421406 397.281639 504.646116",
             "15 357.434692 258.730108 392.840293 946.211468"],
            ["1 61.300726 49.224468 63.828743 61.300726",
             "2 120.298664 108.441459 125.691640 122.601452"]])
        self.assertIn('title "sweep", $curve0 using 1:5 with lines dt 2 lc 1 title '
                      '"sweep: linear, 63.1 runs/s a copy"', script)
        self.assertIn('title "log: linear, 61.3 runs/s a copy"', script)
        self.assertNotIn('"plain', script)
        self.assertIn("set xrange [0:16]", script)

        # More builds than one: a curve per machine and build, named by both.
        other = [replace(r, build="g++-O2") for r in log.rates]
        table = merge.merged([sweep, replace(log, rates=log.rates + other)], ["sweep", "log"])
        script = charts.merged_scaling_script(table, Path("scaling.svg")) or ""
        self.assertEqual([line.split(" title ")[1] for line in script.split(", ")
                          if "1:2:3:4" in line],
                         ['"sweep: release"', '"log: release"', '"log: g++-O2"'])

        # One copy alone is no curve; neither are results without copies.
        alone = replace(log, rates=[r for r in log.rates if r.copies == 1])
        for label, sessions in [("one copy", [plain, alone]), ("no copies", [plain, plain])]:
            with self.subTest(label):
                self.assertIsNone(charts.merged_scaling_script(
                    merge.merged(sessions, ["a", "b"]), Path("scaling.svg")))

    def test_the_fleets_page_and_merge_draw_the_curve(self) -> None:
        with tempfile.TemporaryDirectory() as name:
            folder = Path(name)
            (folder / "log.json").write_text(recorded_copies()[0].to_text())
            table = merge.merged([Session.read(SWEEP), Session.read(folder / "log.json")],
                                 ["sweep", "log"])
            written = result_files.write_merged(
                folder / "fleet", table, "text\n", "no host had a good run",
                lambda chart, curve: html_page.merged_page(table, chart, "fleet 1", [], None,
                                                           curve))
            self.assertEqual(written.files, ["table.md", "merged.json", "chart.svg",
                                             "report.html", "scaling.svg"])
            curve = (folder / "fleet" / "scaling.svg").read_text()
            for title in ("sweep", "log", "sweep: linear, 63.1 runs/s a copy",
                          "log: linear, 61.3 runs/s a copy"):
                self.assertIn(f">{title}</text>", curve)
            page = (folder / "fleet" / "report.html").read_text()
            after = page[page.index('<table id="merged-rates">'):]
            self.assertIn("<h2>Scaling curve</h2><figure><svg", after)
            self.assertIn(">log: linear, 61.3 runs/s a copy</text>", after)

            # The command: the same files, named on its last line; without copies, none.
            for label, sources, files in [
                    ("copies", [SWEEP, folder / "log.json"], "merged.json, chart.svg, scaling.svg"),
                    ("none", [DATA / "this-machine-summary.json"] * 2, "merged.json, chart.svg")]:
                with self.subTest(label):
                    results = folder / label
                    done = subprocess.run([str(SCRIPT), "merge", *map(str, sources),
                                           "--results", str(results)],
                                          capture_output=True, text=True)
                    self.assertEqual(done.returncode, 0, done.stderr)
                    self.assertEqual(done.stderr, "")
                    self.assertTrue(done.stdout.endswith(f"\nresults in {results}: {files}\n"),
                                    done.stdout)
                    self.assertEqual((results / "scaling.svg").is_file(), label == "copies")


if __name__ == "__main__":
    unittest.main()
