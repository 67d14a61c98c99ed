"""Unit tests of bench/compare: output checking, summary, result files and
option handling, plus whole runs over tiny fake programs: one broken, one
given twice under two names, one clearly slower."""

from __future__ import annotations

import csv
import html
import io
import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest
from dataclasses import replace
from pathlib import Path
from unittest import mock

from compare_support import DATA, SCRIPT, fake_program, output
from primebench_compare.session import build, run
from primebench_compare.report import charts, html_page, render, runs_csv
from primebench_compare import cli
from primebench_compare.figures import stats
from primebench_compare.checks import UserError
from primebench_compare.model import BuildFacts, Machine, Session, Shift
from primebench_compare.commands import session
from primebench_compare.model import Run


def read_csv(path: Path) -> list[dict]:
    return list(csv.DictReader(io.StringIO(path.read_text())))


def table_row(stdout: str, name: str) -> list[str]:
    """The cells of one build's row in the printed table."""
    line = next(line for line in stdout.splitlines() if line.startswith(f"| {name} |"))
    return [cell.strip() for cell in line.strip("|").split("|")]


def parse(argv: list[str]):
    return cli.make_parser()[0].parse_args(["session", *argv])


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
                checked = run.check_output(stdout, status)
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
        self.assertEqual(run.read_hyperfine_json(self.RECORDED), (0.133742673, 0))
        self.assertEqual(run.read_hyperfine_json(self.KILLED), (0.002, None))


class SpawnTest(unittest.TestCase):
    def test_status_output_and_resource_use(self):
        with tempfile.TemporaryDirectory() as name:
            folder = Path(name)
            cases = [
                # name, shell command, exit status (None: killed by this signal's negation)
                ("good", "printf 'a\\n'; exit 0", 0),
                ("failing", "printf 'a\\n'; exit 3", 3),
                ("killed", "printf 'a\\n'; kill -9 $$", -9),
            ]
            for label, command, status in cases:
                with self.subTest(label):
                    outcome = run.spawn_and_wait(["/bin/sh", "-c", command], folder / "out")
                    self.assertEqual((outcome.stdout, outcome.returncode), ("a\n", status))
                    self.assertGreater(outcome.process_seconds, 0)
                    self.assertGreaterEqual(outcome.switches, 0)
                    self.assertGreaterEqual(outcome.off_cpu_seconds, 0)
            # A sleeping child is off the CPU for about as long as it sleeps.
            outcome = run.spawn_and_wait(["/bin/sleep", "0.2"], folder / "out")
            self.assertGreater(outcome.off_cpu_seconds, 0.15)
            missing = run.spawn_and_wait([str(folder / "missing")], folder / "out")
            self.assertEqual(missing.returncode, 127)
            self.assertIn("cannot run", missing.stdout)


def runs_fixture() -> list[Run]:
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
            runs.append(Run(name, round_number, not wrong, printed, round(printed + 0.002, 6),
                            "count line 'Prime Count: 1'" if wrong else "", 5, 0.001))
    for round_number in range(5):
        runs.append(Run("dead", round_number, False, 0.01, 0.012, "exit status 1", 5, 0.001))
    return runs


class SummaryTest(unittest.TestCase):
    def setUp(self):
        self.summaries = {
            s.name: s for s in stats.summarise(
                runs_fixture(), ["release", "fast", "broken", "dead", "nobuild"],
                {"nobuild": "cmake --build exited with 1"}, "release")
        }

    def test_figures_over_good_timed_runs_only(self):
        # name, median, min, max, median process, ratio, good runs
        expected = [
            ("release", 0.115, 0.100, 0.130, 0.117, 1.0, 4),
            ("fast", 0.0575, 0.050, 0.065, 0.0595, 0.5, 4),
            # Round by round against release: 0.200 / 0.100, 0.240 / 0.110, 0.220 / 0.130.
            ("broken", 0.220, 0.200, 0.240, 0.222, 2.0, 3),
        ]
        for name, median, low, high, process, ratio, good in expected:
            with self.subTest(name):
                s = self.summaries[name]
                self.assertAlmostEqual(s.median, median)
                self.assertAlmostEqual(s.minimum, low)
                self.assertAlmostEqual(s.maximum, high)
                self.assertAlmostEqual(s.median_process, process)
                self.assertAlmostEqual(s.comparison.ratio, ratio)
                self.assertFalse(s.comparison.reliable)  # four runs
                self.assertEqual((s.good_runs, s.runs), (good, 4))
        self.assertAlmostEqual(self.summaries["release"].spread_percent, 100 * 0.030 / 0.115)

    def test_wrong_runs_are_failures(self):
        self.assertEqual(self.summaries["broken"].failures, ["round 2: count line 'Prime Count: 1'"])
        dead = self.summaries["dead"]
        self.assertEqual(len(dead.failures), 5)
        self.assertEqual(dead.failures[0], "warm-up: exit status 1")
        self.assertEqual((dead.median, dead.comparison, dead.good_runs), (None, None, 0))
        self.assertEqual(self.summaries["nobuild"].build_error, "cmake --build exited with 1")
        self.assertEqual([n for n, s in self.summaries.items() if s.failed],
                         ["broken", "dead", "nobuild"])

    def test_no_ratio_without_a_good_release(self):
        without = stats.summarise(runs_fixture(), ["fast"], {}, "release")
        self.assertIsNone(without[0].comparison)
        release_dead = [Run("release", 1, False, 0.1, 0.1, "x"), Run("fast", 1, True, 0.1, 0.1)]
        self.assertIsNone(stats.summarise(release_dead, ["release", "fast"], {}, "release")[1].comparison)


class ResultsTest(unittest.TestCase):
    def setUp(self):
        self.runs = runs_fixture()
        self.session = Session(
            "2026-12-13T10:00:00+00:00", Machine(cpu_model="c"),
            stats.summarise(self.runs, ["release", "broken", "dead", "nobuild"],
                            {"nobuild": "cmake exited with 1"}, "release"))

    def test_table(self):
        lines = render.format_table(self.session).splitlines()
        self.assertEqual(lines[0].count("|"), 14)
        self.assertEqual(lines[1].count("|"), 14)
        self.assertEqual(lines[2], "| release | 4 | – | 0 | 116 | 0.115 | 0.100 | 0.130 | 0.1170 | "
                                   "1.000 | baseline | – | 4/4 |")
        self.assertEqual(lines[3], "| broken | 4 | – | 0 | 220 | 0.220 | 0.200 | 0.240 | 0.2220 | "
                                   "2.000 | no significant difference (unreliable: under 9 runs) "
                                   "| printed | 3/4 |")
        self.assertEqual(lines[4], "| dead | 4 | – | 0 | – | – | – | – | – | – | – | – | 0/4 |")
        self.assertIn("build failed", lines[5])

    def test_failure_list(self):
        text = render.format_failures(self.session)
        self.assertTrue(text.startswith("FAILED"))
        self.assertIn("- broken, round 2: count line 'Prime Count: 1'", text)
        self.assertIn("- nobuild: build failed: cmake exited with 1", text)
        self.session.builds = self.session.builds[:1]
        self.assertEqual(render.format_failures(self.session), "")

    def test_csv_holds_every_run_and_reads_back(self):
        with tempfile.TemporaryDirectory() as folder:
            path = Path(folder) / "runs.csv"
            runs_csv.write_csv(path, self.runs)
            rows = read_csv(path)
            again = runs_csv.read_csv(path)
            self.assertEqual(os.listdir(folder), ["runs.csv"])
        self.assertEqual(len(rows), len(self.runs))
        wrong = [row for row in rows if row["ok"] == "false" and row["build"] == "broken"]
        self.assertEqual([(r["round"], r["printed_seconds"]) for r in wrong], [("2", "9.000")])
        self.assertEqual({(r["involuntary_switches"], r["off_cpu_seconds"]) for r in rows},
                         {("5", "0.001000")})
        self.assertEqual(again, self.runs)

    def test_json_document_reads_back_equal(self):
        for summary in self.session.builds:
            summary.facts = BuildFacts("g++", "g++ 12", "-O2", "abc", True, "/p")
        document = json.loads(self.session.to_text())
        self.assertEqual(document["schema"], 2)
        self.assertEqual(document["machine"]["cpu_model"], "c")
        entry = {e["name"]: e for e in document["builds"]}
        self.assertAlmostEqual(entry["broken"]["median_seconds"], 0.220)
        self.assertEqual(entry["broken"]["good_runs"], 3)
        self.assertEqual((entry["broken"]["commit"], entry["broken"]["dirty"]), ("abc", True))
        self.assertEqual(entry["broken"]["verdict_times"], "printed")
        self.assertEqual(entry["dead"]["failures"][0], "warm-up: exit status 1")
        self.assertEqual(entry["nobuild"]["build_error"], "cmake exited with 1")
        self.assertEqual(Session.from_json(document), self.session)

    def test_shift_warning(self):
        self.assertNotIn("changed speed", render.format_warnings(self.session))
        self.session.shift = Shift(40, -18.7, 60)
        self.assertIn("- the machine changed speed at round 40 of 60: from there every build ran "
                      "19 % faster", render.format_warnings(self.session))

    def test_machine_block(self):
        self.session.machine = Machine(cpu_model="AMD EPYC", host="vm", logical_cpus=2, smt=False,
                                       load_start=[0.5, 0, 0])
        self.session.builds[0].facts = BuildFacts("g++", "g++ 12", "-O2 -DNDEBUG",
                                                  "0123456789abcdef", True)
        self.session.builds[1].facts = BuildFacts(program="/given")
        lines = render.format_machine(self.session).splitlines()
        self.assertEqual(lines[0], "Machine: AMD EPYC on vm; 2 logical CPUs, unknown cores, "
                                   "SMT off; caches unknown")
        self.assertIn("governor unknown", lines[1])
        self.assertEqual(lines[2], "Load average: 0.5 at the start, unknown at the end; "
                                   "CPU time stolen by the hypervisor: unknown")
        self.assertEqual(lines[3], "Build release: g++ 12; flags -O2 -DNDEBUG; 0123456789ab "
                                   "(with uncommitted changes)")
        self.assertEqual(len(lines), 4)

    def test_the_machine_block_and_the_page_word_each_fact_alike(self):
        cases = [("one cache size", Machine(cpu_model="c", caches={"reported": "1024 KB"},
                                            logical_cpus=2, smt=True, steal_percent=0.25)),
                 ("cache levels", Machine(caches={"L1d": "32K", "L2": "1M"}, boost=False))]
        for name, machine in cases:
            with self.subTest(name):
                self.session.machine = machine
                block = render.format_machine(self.session)
                page = dict(render.machine_facts(machine))
                for label in ("CPU", "CPUs", "Caches", "Turbo boost",
                              "CPU time taken by the hypervisor (steal)"):
                    self.assertIn(page[label], block, label)

    def test_chart_script_draws_builds_with_a_median(self):
        script = charts.session_script(self.session, Path('/o/it\'s "x".svg'), "svg", "t")
        self.assertIn("0 0.115000 0.100000 0.130000", script)
        self.assertIn('set xtics ("release" 0, "broken" 1)', script)
        self.assertIn('set output "/o/it\'s \\"x\\".svg"', script)
        self.session.builds = self.session.builds[2:]
        self.assertIsNone(charts.session_script(self.session, Path("x"), "svg", "t"))


class TableCellsTest(unittest.TestCase):
    """The page marks a cell by what it holds, wherever its column stands."""

    @staticmethod
    def page_rows(session: Session) -> dict[str, list[tuple[str, str]]]:
        """Each build's row of the page's table: (text, class) of each cell."""
        table = html_page.session_table(session)
        rows = {}
        for row in re.findall(r"<tr>(<td.*?)</tr>", table):
            cells = [(html.unescape(re.sub(r"<[^>]+>", "", inner)), kind)
                     for kind, inner in re.findall(r'<td(?: class="([^"]*)")?>(.*?)</td>', row)]
            rows[cells[0][0]] = cells
        return rows

    def test_each_kind_of_cell_keeps_its_classes_when_a_column_is_added(self):
        session = Session.read(DATA / "this-machine-summary.json")
        c = session.builds[1].comparison
        assert c is not None
        session.builds += [
            replace(session.builds[1], name="judged", comparison=replace(
                c, verdict="slower", low=1.012, reliable=False)),
            replace(session.builds[1], name="earlier", comparison=replace(c, verdict="faster")),
            replace(session.builds[1], name="met", stable=True),
            replace(session.builds[1], name="nobuild", build_error="cmake exited with 1",
                    comparison=None)]
        cases = [
            # build, a cell of its row, the classes it has
            ("g++-O2", "±18.4 % (not met)", "wraps unmet"),
            ("met", "±18.4 % (target met)", "wraps"),
            ("g++-O2", "0.161", ""),
            ("g++-O2", "0.979 [0.896, 1.150]", "wraps"),
            ("g++-O2", "no significant difference", "words"),
            ("judged", "slower (unreliable: under 9 runs)", "words slower"),
            ("earlier", "faster (by an earlier test; the interval holds 1)", "words"),
            ("nobuild", "build failed", ""),
            ("g++-O2", "60/60", ""),
        ]
        build_cells, header_cells = render.build_cells, render.header_cells

        def with_new(cells: list[render.Cell]) -> list[render.Cell]:
            return [cells[0], render.Cell("new", render.COUNT), *cells[1:]]

        added = [("as it is", build_cells, header_cells),
                 ("with a column added after the build", lambda *a: with_new(build_cells(*a)),
                  lambda *a: with_new(header_cells(*a)))]
        for how, builds, header in added:
            with mock.patch.object(render, "build_cells", builds), \
                    mock.patch.object(render, "header_cells", header):
                rows = self.page_rows(session)
                table = render.format_table(session)
            for name, text, kind in cases:
                with self.subTest(how=how, cell=text):
                    self.assertIn((text, kind), rows[name])
                    self.assertIn(f" {text} ", table)


class BuildPlanTest(unittest.TestCase):
    def test_missing_compiler_leaves_its_builds_out(self):
        which = {"g++": "/usr/bin/g++"}.get
        builds, missing = build.planned_builds(Path("/root"), which)
        self.assertEqual([b.name for b in builds], ["release", "g++-O2", "g++-O3", "g++-O3-native"])
        self.assertEqual(builds[0].folder, Path("/root/release"))
        self.assertEqual(builds[3].folder, Path("/root/g++-O3-native"))
        self.assertEqual(builds[3].flags, "-O3 -march=native")
        self.assertEqual(missing["clang++-O3"], "clang++ not found (Debian: apt-get install clang)")

    def test_configure_only_when_the_folder_does_not_match(self):
        planned = build.Build("g++-O2", Path("p"), None, "/usr/bin/g++", "-O2")
        release = build.Build("release", Path("p"), None)
        cases = [
            # name, build, cache text (None: no cache), configure?
            ("no cache", planned, None, True),
            ("same compiler and flags", planned,
             "CMAKE_CXX_COMPILER:STRING=/usr/bin/g++\nCMAKE_CXX_FLAGS_RELEASE:STRING=-O2 -DNDEBUG\n", False),
            ("other flags", planned,
             "CMAKE_CXX_COMPILER:STRING=/usr/bin/g++\nCMAKE_CXX_FLAGS_RELEASE:STRING=-O3 -DNDEBUG\n", True),
            ("other compiler", planned,
             "CMAKE_CXX_COMPILER:FILEPATH=/usr/bin/c++\nCMAKE_CXX_FLAGS_RELEASE:STRING=-O2 -DNDEBUG\n", True),
            ("release preset, cached", release, "CMAKE_BUILD_TYPE:STRING=Release\n", False),
        ]
        for name, one, cache, configure in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                one.folder = Path(folder)
                if cache is not None:
                    (one.folder / "CMakeCache.txt").write_text(cache)
                self.assertEqual(build.needs_configure(one), configure)

    def test_build_facts(self):
        source = ("abc", False)
        given = build.build_fingerprint(build.Build("x", Path("/x")), source)
        self.assertEqual(given, BuildFacts(program="/x"))
        with tempfile.TemporaryDirectory() as folder:
            (Path(folder) / "CMakeCache.txt").write_text(
                f"CMAKE_CXX_COMPILER:FILEPATH={shutil.which('g++')}\n"
                "CMAKE_CXX_FLAGS:STRING=\nCMAKE_CXX_FLAGS_RELEASE:STRING=-O3 -DNDEBUG\n")
            release = build.build_fingerprint(build.Build("release", Path("p"), Path(folder)), source)
        self.assertEqual((release.compiler, release.flags, release.commit),
                         ("g++", "-O3 -DNDEBUG", "abc"))
        self.assertIn("g++", release.compiler_version)
        commit, dirty = build.source_commit()
        self.assertRegex(commit, r"^[0-9a-f]{40}$")
        self.assertIsInstance(dirty, bool)
        self.assertEqual(build.source_commit(Path("/")), (None, None))

    def test_choice_of_builds(self):
        def chosen(*argv: str) -> list[str]:
            return [b.name for b in session.choose_builds(parse(list(argv)))]

        self.assertEqual(chosen("--builds", "g++-O3,release,g++-O3")[:2], ["g++-O3", "release"])
        self.assertEqual(chosen("--program", "a=/x"), ["a"])
        self.assertEqual(chosen("--builds", "release", "--program", "a=/x"), ["release", "a"])
        for argv in (["--builds", "nonsense"], ["--builds", ","],
                     ["--builds", "release", "--program", "release=/x"]):
            with self.subTest(argv), self.assertRaises(UserError):
                session.choose_builds(parse(argv))

    def test_run_count(self):
        self.assertEqual(parse(["--runs", "7"]).runs, 7)
        self.assertEqual(parse(["--runs", "auto"]).runs, "auto")


class FakeProgramsTest(unittest.TestCase):
    """Whole runs of the command over given programs."""

    # CI installs hyperfine, so there its path is always tested.
    TIMERS = ["builtin"] + (["hyperfine"] if shutil.which("hyperfine") or os.environ.get("CI") == "true"
                            else [])

    def compare(self, folder: Path, *argv: str, timeout: int = 120) -> subprocess.CompletedProcess:
        return subprocess.run(
            [str(SCRIPT), "--chart", "none", "--results", str(folder / "results"),
             *(argv if "--history" in argv else ("--no-history", *argv))],
            capture_output=True, text=True, timeout=timeout)

    def test_broken_build_is_reported(self):
        for timer in self.TIMERS:
            with self.subTest(timer), tempfile.TemporaryDirectory() as name:
                folder = Path(name)
                release = fake_program(folder, "good", [output(5761455, "0.200000")])
                broken = fake_program(folder, "broken", [
                    output(5761455, "0.900000"),  # warm-up
                    output(5761455, "0.400000"),
                    output(5761454, "9.000000"),  # the wrong run, with a time that would show
                    output(5761455, "0.600000"),
                ])
                done = self.compare(folder, "--runs", "3", "--timer", timer,
                                    "--program", f"release={release}", "--program", f"broken={broken}")
                self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
                cells = table_row(done.stdout, "broken")
                self.assertEqual(cells[:2], ["broken", "3"])
                self.assertEqual(cells[4:8], ["501", "0.500", "0.400", "0.600"])
                # Three pairs are too few for a 95 % interval, and so for a verdict.
                self.assertEqual(cells[9:11], ["2.500", "no significant difference "
                                                        "(unreliable: under 9 runs)"])
                self.assertEqual((cells[11], cells[12]), ("printed", "2/3"))
                self.assertIn("- broken, round 2: count line 'Prime Count: 5761454'", done.stdout)
                # Not on a terminal: one plain line per round, none per run.
                rounds = re.findall(r"^round \d+ of .*$", done.stderr, re.MULTILINE)
                self.assertEqual(len(rounds), 3, done.stderr)
                self.assertRegex(rounds[2], r"^round 3 of 3: 8 runs, figures not yet known")

                rows = read_csv(folder / "results" / "runs.csv")
                self.assertEqual(len(rows), 8)
                bad = [r for r in rows if r["ok"] == "false"]
                self.assertEqual([(r["build"], r["round"], r["printed_seconds"]) for r in bad],
                                 [("broken", "2", "9.000")])
                self.assertTrue(all(float(r["process_seconds"]) > 0 for r in rows))
                self.assertTrue(all(int(r["involuntary_switches"]) >= 0 for r in rows))

                summary = json.loads((folder / "results" / "summary.json").read_text())
                self.assertEqual(summary["process_timer"], timer)
                entry = next(b for b in summary["builds"] if b["name"] == "broken")
                self.assertEqual((entry["median_seconds"], entry["max_seconds"]), (0.5, 0.6))
                self.assertEqual((entry["good_runs"], entry["compiler"]), (2, None))
                self.assertIn("count line", entry["failures"][0])

    def test_all_good_exits_0(self):
        with tempfile.TemporaryDirectory() as name:
            good = fake_program(Path(name), "good", [output(5761455, "0.100000")])
            done = self.compare(Path(name), "--runs", "2", "--program", f"release={good}")
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            self.assertNotIn("FAILED", done.stdout)
            self.assertEqual((Path(name) / "good.calls").read_text().strip(), "3")

    def test_pinned_runs_stay_on_one_cpu(self):
        with tempfile.TemporaryDirectory() as name:
            folder = Path(name)
            program = folder / "where"
            program.write_text("#!/bin/sh\n"
                               "grep Cpus_allowed_list /proc/self/status >> \"$0.cpus\"\n"
                               "printf 'Prime Count: 5761455\\nTime: 0.100000 seconds\\n'\n")
            program.chmod(0o755)
            cpu = max(os.sched_getaffinity(0))
            done = self.compare(folder, "--runs", "2", "--pin", str(cpu),
                                "--program", f"release={program}")
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            allowed = (folder / "where.cpus").read_text().split()
            self.assertEqual(allowed, ["Cpus_allowed_list:", str(cpu)] * 3)

    def test_same_program_twice_is_no_false_alarm(self):
        with tempfile.TemporaryDirectory() as name:
            folder = Path(name)
            # Both names share the one program and its call count, so both draw on
            # the same spread of printed times.
            times = ["0.500000", "0.502000", "0.498000", "0.501000", "0.499000"]
            same = fake_program(folder, "same", [output(5761455, t) for t in times], cycle=True)
            done = self.compare(folder, "--program", f"release={same}", "--program", f"again={same}")
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            cells = table_row(done.stdout, "again")
            # Stops by itself once both medians are known to within 1 %, here at the minimum.
            self.assertEqual(cells[1:3], ["10", "±0.3 % (target met)"])
            self.assertEqual((cells[10], cells[11]), ("no significant difference", "printed"))
            summary = json.loads((folder / "results" / "summary.json").read_text())
            entry = next(b for b in summary["builds"] if b["name"] == "again")
            self.assertLessEqual(entry["ratio_low"], 1.0)
            self.assertGreaterEqual(entry["ratio_high"], 1.0)
            self.assertEqual((summary["rounds"], summary["options"]["runs"]), (10, "auto"))
            self.assertEqual(set(summary["machine"]), set(summary["machine"]) | {
                "cpu_model", "logical_cpus", "load_start", "load_end", "transparent_hugepages"})
            self.assertIn("Machine: ", done.stdout)

    def test_merge_shows_the_name_a_session_was_given(self):
        with tempfile.TemporaryDirectory() as name:
            folder = Path(name)
            good = fake_program(folder, "good", [output(5761455, "0.100000")])
            store = folder / "h.sqlite"
            done = self.compare(folder, "--runs", "2", "--name", "other-machine", "--history",
                                str(store), "--program", f"release={good}")
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            xeon = str(DATA / "xeon-vm-summary.json")
            for source in (str(folder / "results" / "summary.json"), "1"):
                with self.subTest(source):
                    merged = subprocess.run(
                        [str(SCRIPT), "merge", source, xeon, "--history", str(store),
                         "--results", str(folder / "merged")], capture_output=True, text=True)
                    self.assertEqual(merged.returncode, 0, merged.stderr)
                    self.assertIn("| build | other-machine | Intel(R) Xeon(R) Processor |",
                                  merged.stdout)

    def test_a_median_short_of_its_target_is_a_warning_and_with_strict_exit_1(self):
        with tempfile.TemporaryDirectory() as name:
            folder = Path(name)
            times = ["0.100000", "0.200000", "0.150000", "0.300000"]
            wide = fake_program(folder, "wide", [output(5761455, t) for t in times], cycle=True)
            argv = ["--min-runs", "6", "--max-runs", "6", "--program", f"release={wide}"]
            for strict, status in ((False, 0), (True, 1)):
                with self.subTest(strict=strict):
                    done = self.compare(folder, *argv, *(["--strict"] if strict else []))
                    self.assertEqual(done.returncode, status, done.stdout + done.stderr)
                    self.assertIn("(not met)", table_row(done.stdout, "release")[2])
                    self.assertRegex(done.stdout, r"WARNINGS:\n- release: the figure is known to "
                                                  r"±\d+\.\d %, short of the ±1 % target after "
                                                  r"6 runs")

    def test_clearly_slower_program_is_judged_slower(self):
        with tempfile.TemporaryDirectory() as name:
            folder = Path(name)
            # Both print 10 ms, ten ticks, too coarse to tell them apart: the
            # whole-process times must decide. A busy machine stretches a few
            # milliseconds of shell by a few hundred now and then, never by a
            # whole second, which a sleep adds whatever the load.
            fast = fake_program(folder, "fast", [output(5761455, "0.010000")])
            slow = fake_program(folder, "slow", [output(5761455, "0.010000")], sleep=1.0)
            done = self.compare(folder, "--runs", "10", "--program", f"release={fast}",
                                "--program", f"slow={slow}")
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            cells = table_row(done.stdout, "slow")
            self.assertEqual((cells[10], cells[11]), ("slower", "process"))
            summary = json.loads((folder / "results" / "summary.json").read_text())
            entry = next(b for b in summary["builds"] if b["name"] == "slow")
            self.assertGreater(entry["ratio_low"], 1.0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
