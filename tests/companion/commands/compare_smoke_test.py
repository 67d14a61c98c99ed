"""Smoke run of bench/compare: build one real configuration into this test's
build tree, run it twice, and check the table, CSV, JSON and chart it leaves.

Usage: compare_smoke_test.py CMAKE WORK_DIR
"""

import csv
import io
import json
import shutil
import subprocess
import sys
import unittest
from pathlib import Path

SCRIPT = Path(__file__).resolve().parents[3] / "bench" / "compare"
BUILD = "g++-O2"


class SmokeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = WORK_DIR
        cls.results = cls.work / "results"
        shutil.rmtree(cls.results, ignore_errors=True)
        cls.done = subprocess.run(
            [str(SCRIPT), "--runs", "2", "--builds", BUILD, "--no-history",
             "--build-root", str(cls.work / "builds"), "--results", str(cls.results),
             "--jobs", "2", "--cmake", CMAKE],
            capture_output=True, text=True, timeout=900)

    def test_exits_0_with_progress(self):
        self.assertEqual(self.done.returncode, 0, self.done.stdout + self.done.stderr)
        # Not a terminal: a line per build and one per round, not one per run.
        lines = self.done.stderr.splitlines()
        self.assertIn(f"build 1/1: {BUILD}", self.done.stderr)
        self.assertEqual([line.split(":")[0] for line in lines if line.startswith("round ")],
                         ["round 1 of 2", "round 2 of 2"])

    def test_built_with_the_asked_compiler_and_flags(self):
        cache = (self.work / "builds" / BUILD / "CMakeCache.txt").read_text()
        self.assertIn("CMAKE_CXX_FLAGS_RELEASE:STRING=-O2 -DNDEBUG\n", cache)
        self.assertRegex(cache, r"CMAKE_CXX_COMPILER:\w+=\S*g\+\+\n")

    def test_table(self):
        table = (self.results / "table.md").read_text()
        self.assertTrue(self.done.stdout.startswith(table), self.done.stdout)
        lines = table.splitlines()
        # The table, the figure's basis under it, then a blank line and the machine block.
        self.assertTrue(lines[3].startswith("figure: the median of the printed times"), lines[3])
        self.assertEqual(lines[4], "")
        self.assertTrue(any(line.startswith(f"Build {BUILD}: ") for line in lines[5:]))
        cells = [cell.strip() for cell in lines[2].strip("|").split("|")]
        self.assertEqual(cells[:2], [BUILD, "2"])
        median, low, high = (float(cell) for cell in cells[5:8])
        self.assertTrue(0 < low <= median <= high)
        self.assertEqual(cells[9:12], ["–", "–", "–"])  # no release build in this run, so no ratio
        self.assertEqual(cells[12], "2/2")

    def test_csv(self):
        rows = list(csv.DictReader(io.StringIO((self.results / "runs.csv").read_text())))
        self.assertEqual([(r["build"], r["round"], r["ok"]) for r in rows],
                         [(BUILD, "0", "true"), (BUILD, "1", "true"), (BUILD, "2", "true")])
        for row in rows:
            self.assertGreaterEqual(int(row["involuntary_switches"]), 0)
            self.assertGreater(float(row["printed_seconds"]), 0)
            self.assertGreater(float(row["process_seconds"]), 0)

    def test_json(self):
        summary = json.loads((self.results / "summary.json").read_text())
        self.assertEqual((summary["options"]["runs"], summary["rounds"]), (2, 2))
        self.assertIsInstance(summary["machine"]["logical_cpus"], int)
        self.assertIsInstance(summary["machine"]["steal_percent"], float)
        (build,) = summary["builds"]
        self.assertEqual((build["name"], build["compiler"], build["flags"]),
                         (BUILD, "g++", "-O2 -DNDEBUG"))
        self.assertRegex(build["compiler_version"], r"g\+\+.* \d+\.\d+")
        self.assertRegex(build["commit"], r"^[0-9a-f]{40}$")
        self.assertEqual((build["runs"], build["good_runs"], build["failures"]), (2, 2, []))
        self.assertLessEqual(build["min_seconds"], build["median_seconds"])
        self.assertLessEqual(build["median_seconds"], build["max_seconds"])
        self.assertTrue(Path(build["program"]).is_file())

    def test_chart(self):
        chart = (self.results / "chart.svg").read_text()
        self.assertIn("<svg", chart)
        self.assertIn(BUILD, chart)


if __name__ == "__main__":
    CMAKE, WORK_DIR = sys.argv[1], Path(sys.argv[2])
    unittest.main(argv=sys.argv[:1], verbosity=2)
