"""Unit tests of bench/compare: output checking, summary, result files and
option handling, plus whole runs over tiny fake programs, one of them broken."""

import csv
import importlib.machinery
import importlib.util
import io
import json
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

SCRIPT = Path(__file__).resolve().parents[2] / "bench" / "compare"


def load_compare():
    # The script has no .py suffix, so it is loaded by path.
    loader = importlib.machinery.SourceFileLoader("compare", str(SCRIPT))
    spec = importlib.util.spec_from_loader("compare", loader)
    module = importlib.util.module_from_spec(spec)
    sys.modules["compare"] = module
    loader.exec_module(module)
    return module


compare = load_compare()
Run = compare.Run

def read_csv(path: Path) -> list[dict]:
    return list(csv.DictReader(io.StringIO(path.read_text())))


GOOD = "Prime Count: 5761455\nTime: 0.127000 seconds\n"


class CheckOutputTest(unittest.TestCase):
    CASES = [
        # name, stdout, exit status, ok, printed seconds, words in the reason
        ("recorded good run", GOOD, 0, True, 0.127, ""),
        ("zero time", "Prime Count: 5761455\nTime: 0.000000 seconds\n", 0, True, 0.0, ""),
        ("count off by one", "Prime Count: 5761454\nTime: 0.127000 seconds\n", 0, False, 0.127,
         "count line 'Prime Count: 5761454'"),
        ("count with trailing space", "Prime Count: 5761455 \nTime: 0.127000 seconds\n", 0,
         False, 0.127, "count line"),
        ("no time line", "Prime Count: 5761455\n", 0, False, None, "time line missing"),
        ("time with three decimals", "Prime Count: 5761455\nTime: 0.127 seconds\n", 0, False,
         None, "time line 'Time: 0.127 seconds'"),
        ("negative time", "Prime Count: 5761455\nTime: -0.001000 seconds\n", 0, False, None,
         "time line"),
        ("extra line", GOOD + "debug\n", 0, False, 0.127, "two whole lines"),
        ("no final newline", GOOD.rstrip("\n"), 0, False, 0.127, "two whole lines"),
        ("no output", "", 0, False, None, "no output"),
        ("good text, failing status", GOOD, 3, False, 0.127, "exit status 3"),
        ("crashed", "", -11, False, None, "signal 11"),
        ("never finished", "", None, False, None, "did not finish"),
    ]

    def test_cases(self):
        for name, stdout, status, ok, printed, reason in self.CASES:
            with self.subTest(name):
                checked = compare.check_output(stdout, status)
                self.assertEqual(checked.ok, ok)
                self.assertEqual(checked.printed_seconds, printed)
                if ok:
                    self.assertEqual(checked.reason, "")
                else:
                    self.assertIn(reason, checked.reason)


class HyperfineJsonTest(unittest.TestCase):
    # Trimmed from a real `hyperfine -N --runs 1 --export-json` of primebench.
    RECORDED = """{"results": [{"command": "/work/main/build/release/primebench",
        "mean": 0.133742673, "stddev": null, "median": 0.133742673,
        "times": [0.133742673], "exit_codes": [0]}]}"""
    # A program killed by a signal has no exit code in the export.
    KILLED = """{"results": [{"command": "x", "times": [0.002], "exit_codes": [null]}]}"""

    def test_reads_time_and_exit_code(self):
        self.assertEqual(compare.read_hyperfine_json(self.RECORDED), (0.133742673, 0))
        self.assertEqual(compare.read_hyperfine_json(self.KILLED), (0.002, None))


def runs_fixture():
    """Four rounds plus warm-up; 'broken' has one wrong run with a huge time,
    'dead' never prints the right count, and the warm-ups are slow on purpose."""
    table = {
        "release": [0.500, 0.100, 0.120, 0.110, 0.130],
        "fast": [0.400, 0.050, 0.060, 0.055, 0.065],
        "broken": [0.300, 0.200, 9.000, 0.240, 0.220],
    }
    runs = []
    for name, times in table.items():
        for round_number, printed in enumerate(times):
            wrong = name == "broken" and round_number == 2
            runs.append(Run(name, round_number, not wrong, printed, printed + 0.002,
                            "count line 'Prime Count: 1'" if wrong else ""))
    for round_number in range(5):
        runs.append(Run("dead", round_number, False, 0.01, 0.012, "exit status 1"))
    return runs


class SummaryTest(unittest.TestCase):
    def setUp(self):
        self.summaries = {
            s.name: s for s in compare.summarise(
                runs_fixture(), ["release", "fast", "broken", "dead", "nobuild"],
                {"nobuild": "cmake --build exited with 1"})
        }

    def test_figures_over_good_timed_runs_only(self):
        # name, median, min, max, median process, ratio, good runs
        expected = [
            ("release", 0.115, 0.100, 0.130, 0.117, 1.0, 4),
            ("fast", 0.0575, 0.050, 0.065, 0.0595, 0.5, 4),
            ("broken", 0.220, 0.200, 0.240, 0.222, 0.220 / 0.115, 3),
        ]
        for name, median, low, high, process, ratio, good in expected:
            with self.subTest(name):
                s = self.summaries[name]
                self.assertAlmostEqual(s.median, median)
                self.assertAlmostEqual(s.minimum, low)
                self.assertAlmostEqual(s.maximum, high)
                self.assertAlmostEqual(s.median_process, process)
                self.assertAlmostEqual(s.ratio, ratio)
                self.assertEqual((s.ok_runs, s.runs), (good, 4))
        self.assertAlmostEqual(self.summaries["release"].spread_percent, 100 * 0.030 / 0.115)

    def test_wrong_runs_are_failures(self):
        self.assertEqual(self.summaries["broken"].reasons, ["round 2: count line 'Prime Count: 1'"])
        dead = self.summaries["dead"]
        self.assertEqual(len(dead.reasons), 5)
        self.assertEqual(dead.reasons[0], "warm-up: exit status 1")
        self.assertEqual((dead.median, dead.ratio, dead.ok_runs), (None, None, 0))
        self.assertEqual(self.summaries["nobuild"].build_error, "cmake --build exited with 1")
        self.assertEqual([n for n, s in self.summaries.items() if compare.failed(s)],
                         ["broken", "dead", "nobuild"])

    def test_no_ratio_without_a_good_release(self):
        without = compare.summarise(runs_fixture(), ["fast"], {})
        self.assertIsNone(without[0].ratio)
        release_dead = [Run("release", 1, False, 0.1, 0.1, "x"), Run("fast", 1, True, 0.1, 0.1)]
        self.assertIsNone(compare.summarise(release_dead, ["release", "fast"], {})[1].ratio)


class ResultsTest(unittest.TestCase):
    def setUp(self):
        self.runs = runs_fixture()
        self.summaries = compare.summarise(self.runs, ["release", "broken", "dead", "nobuild"],
                                           {"nobuild": "cmake exited with 1"})

    def test_table(self):
        lines = compare.format_table(self.summaries).splitlines()
        self.assertEqual(lines[0].count("|"), 9)
        self.assertEqual(lines[2], "| release | 0.115 | 0.100 | 0.130 | 26.1 % | 0.117 | 1.00 | 4/4 |")
        self.assertEqual(lines[3], "| broken | 0.220 | 0.200 | 0.240 | 18.2 % | 0.222 | 1.91 | 3/4 |")
        self.assertEqual(lines[4], "| dead | – | – | – | – | – | – | 0/4 |")
        self.assertIn("build failed", lines[5])

    def test_failure_list(self):
        text = compare.format_failures(self.summaries)
        self.assertTrue(text.startswith("FAILED"))
        self.assertIn("- broken, round 2: count line 'Prime Count: 1'", text)
        self.assertIn("- nobuild: build failed: cmake exited with 1", text)
        self.assertEqual(compare.format_failures(self.summaries[:1]), "")

    def test_csv_holds_every_run(self):
        with tempfile.TemporaryDirectory() as folder:
            path = Path(folder) / "runs.csv"
            compare.write_csv(path, self.runs)
            rows = read_csv(path)
        self.assertEqual(len(rows), len(self.runs))
        wrong = [row for row in rows if row["ok"] == "false" and row["build"] == "broken"]
        self.assertEqual([(r["round"], r["printed_seconds"]) for r in wrong], [("2", "9.000")])

    def test_json_document(self):
        builds = [compare.Build("release", Path("/r/primebench"), Path("/r")),
                  compare.Build("broken", Path("/b"))]
        document = json.loads(json.dumps(compare.summary_document(self.summaries, builds, {"cpu": "c"})))
        self.assertEqual(document["cpu"], "c")
        entry = {e["name"]: e for e in document["builds"]}
        self.assertAlmostEqual(entry["broken"]["median_seconds"], 0.220)
        self.assertEqual(entry["broken"]["good_runs"], 3)
        self.assertEqual(entry["dead"]["failures"][0], "warm-up: exit status 1")
        self.assertEqual(entry["nobuild"]["build_error"], "cmake exited with 1")

    def test_chart_script_draws_builds_with_a_median(self):
        script = compare.gnuplot_script(self.summaries, Path("/o/it's.svg"), "svg", "t")
        self.assertIn('"release" 0.115000 0.100000 0.130000', script)
        self.assertNotIn('"dead"', script)
        self.assertIn("set output '/o/it\\'s.svg'", script)
        self.assertIsNone(compare.gnuplot_script(self.summaries[2:], Path("x"), "svg", "t"))


class BuildPlanTest(unittest.TestCase):
    def test_missing_compiler_leaves_its_builds_out(self):
        which = {"g++": "/usr/bin/g++"}.get
        builds, missing = compare.planned_builds(Path("/root"), which)
        self.assertEqual([b.name for b in builds], ["release", "g++-O2", "g++-O3", "g++-O3-native"])
        self.assertEqual(builds[0].folder, Path("/root/release"))
        self.assertEqual(builds[3].folder, Path("/root/g++-O3-native"))
        self.assertEqual(builds[3].flags, "-O3 -march=native")
        self.assertEqual(missing["clang++-O3"], "clang++ not found")

    def test_configure_only_when_the_folder_does_not_match(self):
        build = compare.Build("g++-O2", Path("p"), None, "/usr/bin/g++", "-O2")
        release = compare.Build("release", Path("p"), None)
        cases = [
            # name, build, cache text (None: no cache), configure?
            ("no cache", build, None, True),
            ("same compiler and flags", build,
             "CMAKE_CXX_COMPILER:STRING=/usr/bin/g++\nCMAKE_CXX_FLAGS_RELEASE:STRING=-O2 -DNDEBUG\n", False),
            ("other flags", build,
             "CMAKE_CXX_COMPILER:STRING=/usr/bin/g++\nCMAKE_CXX_FLAGS_RELEASE:STRING=-O3 -DNDEBUG\n", True),
            ("other compiler", build,
             "CMAKE_CXX_COMPILER:FILEPATH=/usr/bin/c++\nCMAKE_CXX_FLAGS_RELEASE:STRING=-O2 -DNDEBUG\n", True),
            ("release preset, cached", release, "CMAKE_BUILD_TYPE:STRING=Release\n", False),
        ]
        for name, planned, cache, configure in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                planned.folder = Path(folder)
                if cache is not None:
                    (planned.folder / "CMakeCache.txt").write_text(cache)
                self.assertEqual(compare.needs_configure(planned), configure)

    def test_choice_of_builds(self):
        def chosen(*argv):
            return [b.name for b in compare.choose_builds(compare.parse_arguments(list(argv)))]

        self.assertEqual(chosen("--builds", "g++-O3,release,g++-O3")[:2], ["g++-O3", "release"])
        self.assertEqual(chosen("--program", "a=/x"), ["a"])
        self.assertEqual(chosen("--builds", "release", "--program", "a=/x"), ["release", "a"])
        for argv in (["--builds", "nonsense"], ["--builds", ","],
                     ["--builds", "release", "--program", "release=/x"]):
            with self.subTest(argv), self.assertRaises(ValueError):
                compare.choose_builds(compare.parse_arguments(argv))

    def test_bad_options_exit_2(self):
        for argv in (["--runs", "0"], ["--program", "no-equals-sign"], ["--builds", "nonsense"]):
            with self.subTest(argv):
                done = subprocess.run([sys.executable, "-B", str(SCRIPT), *argv],
                                      capture_output=True, text=True)
                self.assertEqual(done.returncode, 2, done.stderr)


FAKE = """\
#!/bin/sh
# Counts its calls so that each call can print a different line.
n=$(cat "$0.calls" 2>/dev/null || echo 0)
n=$((n + 1))
echo "$n" > "$0.calls"
case $n in
{cases}
esac
"""


def fake_program(folder: Path, name: str, outputs: list[str]) -> Path:
    """A shell script printing outputs[k] on its k-th call (the last one after)."""
    cases = "".join(f"  {k}) printf '{text}';;\n" for k, text in enumerate(outputs[:-1], 1))
    cases += f"  *) printf '{outputs[-1]}';;"
    path = folder / name
    path.write_text(FAKE.format(cases=cases))
    path.chmod(0o755)
    return path


def output(count: int, seconds: str) -> str:
    return f"Prime Count: {count}\\nTime: {seconds} seconds\\n"


class FakeProgramsTest(unittest.TestCase):
    """Whole runs of the script over given programs: a good baseline and a
    broken build whose one wrong run must be reported, not averaged in."""

    TIMERS = ["builtin"] + (["hyperfine"] if shutil.which("hyperfine") else [])

    def run_compare(self, folder: Path, timer: str):
        release = fake_program(folder, "good", [output(5761455, "0.100000")])
        broken = fake_program(folder, "broken", [
            output(5761455, "0.500000"),  # warm-up
            output(5761455, "0.200000"),
            output(5761454, "9.000000"),  # the wrong run, with a time that would show
            output(5761455, "0.300000"),
        ])
        return subprocess.run(
            [sys.executable, "-B", str(SCRIPT), "--runs", "3", "--timer", timer,
             "--chart", "none", "--results", str(folder / "results"),
             "--program", f"release={release}", "--program", f"broken={broken}"],
            capture_output=True, text=True, timeout=120)

    def test_broken_build_is_reported(self):
        for timer in self.TIMERS:
            with self.subTest(timer), tempfile.TemporaryDirectory() as name:
                folder = Path(name)
                done = self.run_compare(folder, timer)
                self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
                self.assertIn("| broken | 0.250 | 0.200 | 0.300 | 40.0 % |", done.stdout)
                self.assertIn("| 2.50 | 2/3 |", done.stdout)
                self.assertIn("- broken, round 2: count line 'Prime Count: 5761454'", done.stdout)
                self.assertIn("round 3/3: broken", done.stderr)

                rows = read_csv(folder / "results" / "runs.csv")
                self.assertEqual(len(rows), 8)
                bad = [r for r in rows if r["ok"] == "false"]
                self.assertEqual([(r["build"], r["round"], r["printed_seconds"]) for r in bad],
                                 [("broken", "2", "9.000")])
                self.assertTrue(all(float(r["process_seconds"]) > 0 for r in rows))

                summary = json.loads((folder / "results" / "summary.json").read_text())
                self.assertEqual(summary["process_timer"], timer)
                broken = next(b for b in summary["builds"] if b["name"] == "broken")
                self.assertEqual((broken["median_seconds"], broken["max_seconds"]), (0.25, 0.3))
                self.assertEqual(broken["good_runs"], 2)
                self.assertIn("count line", broken["failures"][0])

    def test_all_good_exits_0(self):
        with tempfile.TemporaryDirectory() as name:
            good = fake_program(Path(name), "good", [output(5761455, "0.100000")])
            done = subprocess.run(
                [sys.executable, "-B", str(SCRIPT), "--runs", "2", "--timer", "builtin",
                 "--chart", "none", "--results", str(Path(name) / "r"), "--program", f"release={good}"],
                capture_output=True, text=True, timeout=60)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            self.assertNotIn("FAILED", done.stdout)
            self.assertEqual((Path(name) / "good.calls").read_text().strip(), "3")


if __name__ == "__main__":
    unittest.main(verbosity=2)
