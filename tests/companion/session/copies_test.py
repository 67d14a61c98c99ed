"""Copies of a program at once: the rate of a window and of a session from
recorded copy logs, the window's rule for a run still going at its end, the
stop rule on rates, the upload of a session of copies and the service's check
of its rates; and whole sessions of bench/compare with copies over stand-ins:
a wrong count in one copy, a stop that ends every copy, the mistakes refused."""

from __future__ import annotations

import csv
import json
import os
import signal
import statistics
import subprocess
import tempfile
import time
import unittest
import uuid
from dataclasses import replace
from pathlib import Path

from compare_support import DATA, SCRIPT, recorded
from primebench_compare.figures import rates, stats
from primebench_compare.report import result_files
from primebench_compare.model import Options, Run, Session, copy_counts
from primebench_compare.model.upload import Upload, upload_bounds
from primebench_compare.model.upload_form import read_upload
from primebench_compare.session.copies import copy_rate, run_window, window_rate
from primebench_compare.session.rounds import rates_known, window_rates
from primebench_compare.session.runner import finished_rounds

# A session of the release program as 1 and 2 copies, 6 rounds of 0.2 s windows, recorded
# on the 15-CPU development machine at load 9.
LOG = "copies/release-1-and-2"


def ran(copy: int, ended: float, took: float, ok: bool = True) -> Run:
    return Run("release", 1, ok, 0.016 if ok else None, took, "" if ok else "exit status 1",
               copies=2, copy=copy, ended_seconds=ended)


def recorded_session(lanes: tuple[int, ...] = (1, 2)) -> tuple[Session, list[Run]]:
    """The recorded log as a session of those numbers of copies, with its figures."""
    runs = [run for run in recorded(LOG) if run.copies in lanes]
    options = Options(6, warmup=0, copies=list(lanes), window_seconds=0.2)
    marked, builds, shift = stats.session_figures(runs, ["release"], {}, "release", options)
    session = Session("2027-01-05T01:30:00+00:00",
                      Session.read(DATA / "this-machine-summary.json").machine, builds,
                      options, 6, shift=shift, rates=rates.rate_summaries(marked, 1.0))
    return session, marked


def rows(path: Path) -> list[dict[str, str]]:
    with path.open(newline="") as source:
        return list(csv.DictReader(source))


class RateTest(unittest.TestCase):
    def test_a_copys_rate_is_its_good_runs_over_the_time_it_was_busy(self):
        cases = [
            # name, runs of one copy, runs a second
            ("back to back from the start", [ran(1, 0.1, 0.1), ran(1, 0.2, 0.1)], 10.0),
            ("started late: timed from its own start", [ran(1, 0.15, 0.1), ran(1, 0.25, 0.1)],
             10.0),
            ("a gap between runs counts", [ran(1, 0.1, 0.1), ran(1, 0.25, 0.1)], 8.0),
            ("a failed run takes time but is no run", [ran(1, 0.1, 0.1),
                                                       ran(1, 0.2, 0.1, ok=False)], 5.0),
            ("no good run", [ran(1, 0.1, 0.1, ok=False)], None),
        ]
        for name, runs, rate in cases:
            with self.subTest(name):
                found = copy_rate(runs)
                if rate is None:
                    self.assertIsNone(found)
                else:
                    self.assertAlmostEqual(found, rate)

    def test_a_windows_rate_adds_its_copies(self):
        runs = [ran(1, 0.1, 0.1), ran(2, 0.2, 0.2), ran(1, 0.2, 0.1), ran(2, 0.3, 0.1, False)]
        self.assertAlmostEqual(window_rate(runs), 10.0 + 1 / 0.3)
        self.assertIsNone(window_rate([ran(1, 0.1, 0.1, ok=False)]))

    def test_one_copys_rate_is_one_over_its_whole_process_time(self):
        # A rate counts each run's start and exit, and the companion's own work between
        # them: within 2 % of one over the mean whole-process time of the same runs.
        runs = recorded(LOG)
        windows = window_rates(runs, ("release", 1))
        self.assertEqual(len(windows), 6)
        for number, rate in windows.items():
            with self.subTest(round=number):
                window = [run for run in runs if run.lane == ("release", 1)
                          and run.round == number]
                plain = 1 / statistics.mean(run.process_seconds for run in window)
                self.assertLessEqual(rate, plain)
                self.assertGreater(rate, 0.98 * plain)

    def test_the_sessions_rates_and_scaling_from_a_recorded_log(self):
        runs = recorded(LOG)
        one, two = rates.rate_summaries(runs, 25.0)
        self.assertEqual((one.copies, one.windows, one.good_runs, one.runs), (1, 6, 75, 75))
        self.assertEqual((two.copies, two.windows, two.good_runs, two.runs), (2, 6, 147, 147))
        for summary in (one, two):
            windows = sorted(window_rates(runs, ("release", summary.copies)).values())
            # Six windows: the interval at 95 % is the lowest and the highest.
            self.assertEqual((summary.rate_low, summary.rate_high), (windows[0], windows[-1]))
            self.assertAlmostEqual(summary.rate, statistics.median(windows))
        self.assertAlmostEqual(one.rate, 61.3, places=1)
        self.assertAlmostEqual(two.rate, 120.3, places=1)
        self.assertIsNone(one.scaling)  # one copy is what the others are measured against
        self.assertTrue(two.scaling_low < two.scaling < two.scaling_high)
        # Paired within rounds, not the ratio of the medians.
        self.assertAlmostEqual(two.scaling, 0.985, places=3)
        self.assertNotAlmostEqual(two.scaling, two.rate / (2 * one.rate), places=3)
        self.assertEqual([one.stable, two.stable], [True, True])
        strict = rates.rate_summaries(runs, 1.0)
        self.assertEqual([r.stable for r in strict], [False, False])

    def test_the_stop_rule_waits_for_every_rate_to_be_known(self):
        runs = recorded(LOG)
        cases = [
            # name, rounds, target %, stop, worst known ± %
            ("five windows give no interval", 5, 50.0, False, None),
            ("six windows within a loose target", 6, 25.0, True, 19.7),
            ("short of a tight one", 6, 1.0, False, 19.7),
        ]
        for name, rounds, target, stop, worst in cases:
            with self.subTest(name):
                found = rates_known([run for run in runs if run.round <= rounds], target)
                self.assertEqual(found[0], stop)
                if worst is None:
                    self.assertIsNone(found[1])
                else:
                    self.assertAlmostEqual(found[1], worst, places=1)
        self.assertEqual(rates_known([], 1.0), (True, None))

    def test_only_rounds_every_lane_finished_are_kept(self):
        runs = recorded(LOG)
        cut = [run for run in runs if run.round < 4 or run.lane == ("release", 2)]
        self.assertEqual(finished_rounds(cut, 2), 3)
        self.assertEqual(finished_rounds(runs, 2), 6)
        self.assertEqual(finished_rounds(runs, 3), 0)

    def test_the_numbers_of_copies_asked_for(self):
        cases = [(None, []), (4, [1, 4]), ("all", [1, 15]), ([8, 2, "all"], [1, 2, 8, 15]),
                 (1, [1])]
        for asked, counts in cases:
            with self.subTest(asked=asked):
                self.assertEqual(copy_counts(asked, 15), counts)


class WindowTest(unittest.TestCase):
    def test_no_copy_starts_a_run_after_the_window_and_the_last_one_counts(self):
        with tempfile.TemporaryDirectory() as name:
            folder = Path(name)
            program = folder / "stand-in"
            program.write_text("#!/bin/sh\nsleep 0.1\nprintf 'Prime Count: 5761455\\n"
                               "Time: 0.100000 seconds\\n'\n")
            program.chmod(0o755)
            seconds = 0.25
            runs = run_window("release", 3, program, 3, seconds, folder)
            self.assertEqual({run.copy for run in runs}, {1, 2, 3})
            for copy in (1, 2, 3):
                mine = [run for run in runs if run.copy == copy]
                with self.subTest(copy=copy):
                    self.assertTrue(all(run.ok and run.round == 3 and run.copies == 3
                                        for run in mine))
                    # Every run started within the window; the last ended past it, or the
                    # copy would have started another.
                    for run in mine:
                        self.assertLess(run.ended_seconds - run.process_seconds, seconds)
                    self.assertGreaterEqual(mine[-1].ended_seconds, seconds)
            self.assertEqual([run.ended_seconds for run in runs],
                             sorted(run.ended_seconds for run in runs))


class ReportTest(unittest.TestCase):
    def test_a_sweep_shows_its_rates_and_its_scaling_curve(self):
        with tempfile.TemporaryDirectory() as name:
            folder = Path(name)
            session, runs = recorded_session()
            written = result_files.write_session(folder / "sweep", session, runs, html=True)
            self.assertEqual(written.files, ["runs.csv", "summary.json", "table.md",
                                             "chart.svg", "report.html", "scaling.svg"])
            curve = (folder / "sweep" / "scaling.svg").read_text()
            self.assertIn("release: linear, 61.3 runs/s a copy", curve)
            page = (folder / "sweep" / "report.html").read_text()
            self.assertIn('<table id="rates">', page)
            self.assertIn("<h2>Scaling curve</h2>", page)
            self.assertIn("| release | 2 | 6 | ±9.9 % (not met) | 120.3 [108.4, 125.7] | 60.1 "
                          "| 0.985 [0.955, 1.101] | 147/147 |",
                          (folder / "sweep" / "table.md").read_text())
            # One copy alone is no curve.
            alone, runs = recorded_session((1,))
            written = result_files.write_session(folder / "alone", alone, runs, html=True)
            self.assertNotIn("scaling.svg", written.files)
            self.assertNotIn("Scaling curve", (folder / "alone" / "report.html").read_text())


class UploadTest(unittest.TestCase):
    def session(self) -> tuple[Session, list[Run]]:
        return recorded_session()

    def test_a_session_of_copies_uploads_and_its_rates_follow_from_its_runs(self):
        session, runs = self.session()
        upload = read_upload(Upload(str(uuid.uuid4()), "box", session, runs).to_bytes())
        self.assertEqual(upload.session.options.copies, [1, 2])
        self.assertEqual([(r.copies, r.windows) for r in upload.session.rates], [(1, 6), (2, 6)])
        self.assertEqual([(run.copies, run.copy, run.ended_seconds) for run in upload.runs],
                         [(run.copies, run.copy, run.ended_seconds) for run in runs])
        self.assertIsNone(stats.worked_out(upload.session, upload.runs)[2])
        doctored = replace(upload.session, rates=[upload.session.rates[0], replace(
            upload.session.rates[1], rate=upload.session.rates[1].rate * 1.1)])
        self.assertEqual(stats.worked_out(doctored, upload.runs)[2],
                         "rates[1].runs_per_second: the summary's rates are not those of "
                         "its runs")

    def test_an_upload_out_of_bounds_is_refused(self):
        session, runs = self.session()
        cases = [
            ("copies", replace(session, options=replace(session.options, copies=[0, 2])),
             runs, "summary: options.copies"),
            ("the same count twice", replace(session, options=replace(
                session.options, copies=[2, 2])), runs, "a value given twice"),
            ("a rate's copies", replace(session, rates=[replace(session.rates[0], copies=0)]),
             runs, "summary: rates[0].copies"),
            ("a run's copy", session, [replace(runs[0], copies=-1)] + runs[1:],
             "runs[0].copies"),
        ]
        # More runs than the copies it says make room for, counted before they are read.
        most = upload_bounds(2)[1]
        many = (runs * (most // len(runs) + 1))[:most + 1]
        for name, document, sent, words, copies in [
                (*case, 1) for case in cases] + [
                ("runs of 2 copies", session, many, f"runs: {most + 1} runs, more than the "
                 f"{most} an upload of 2 copies at once may hold", 2)]:
            with self.subTest(name):
                with self.assertRaises(Exception) as refused:
                    read_upload(Upload(str(uuid.uuid4()), "box", document, sent).to_bytes(),
                                copies)
                self.assertIn(words, str(refused.exception))


WRONG_ONCE = """\
#!/bin/sh
# The first run of all prints a wrong count; mkdir is atomic, so only one run can.
if mkdir "$0.once" 2>/dev/null; then
  printf 'Prime Count: 1\\nTime: 0.010000 seconds\\n'
else
  sleep 0.01
  printf 'Prime Count: 5761455\\nTime: 0.010000 seconds\\n'
fi
"""
# Each run sleeps as long as its .sleep file says and leaves its own pid, its sleep's and
# that time, so that a test can see that none is left.
PIDS = """\
#!/bin/sh
took=$(cat "$0.sleep")
sleep "$took" &
echo "$$ $! $took" >> "$0.pids"
wait
printf 'Prime Count: 5761455\\nTime: 0.200000 seconds\\n'
"""


def running(pid: str) -> bool:
    """Whether the process is still there; a killed one whose parent went before it is
    left to init to reap, a zombie that runs nothing."""
    try:
        state = Path(f"/proc/{pid}/stat").read_text().rpartition(")")[2].split()[0]
    except (FileNotFoundError, ProcessLookupError):
        return False
    return state != "Z"


def stand_in(folder: Path, name: str, text: str) -> Path:
    path = folder / name
    path.write_text(text)
    path.chmod(0o755)
    return path


class SessionTest(unittest.TestCase):
    def test_a_wrong_count_in_one_copy_fails_that_run_and_the_session(self):
        with tempfile.TemporaryDirectory() as name:
            folder = Path(name)
            program = stand_in(folder, "wrong-once", WRONG_ONCE)
            results = folder / "results"
            done = subprocess.run(
                [str(SCRIPT), "--program", f"release={program}", "--copies", "2",
                 "--window", "0.2", "--runs", "2", "--warmup", "0", "--no-history",
                 "--chart", "none", "--results", str(results)],
                capture_output=True, text=True, timeout=120)
            self.assertEqual(done.returncode, 1, done.stderr)
            self.assertIn("round 1/2: release, copy 1 of 1: WRONG: count line 'Prime Count: 1'",
                          done.stderr)
            self.assertIn("\ndone: 2 rounds of 2 windows (each build at each number of "
                          "copies)\n", done.stderr)
            self.assertIn("FAILED: wrong or missing output (not counted in the figures):\n"
                          "- release, round 1, copy 1 of 1: count line 'Prime Count: 1', "
                          "expected 'Prime Count: 5761455'\n", done.stdout)
            summary = json.loads((results / "summary.json").read_text())
            alone = summary["rates"][0]
            self.assertEqual((alone["copies"], alone["good_runs"]),
                             (1, alone["runs"] - 1))
            self.assertEqual([r["copies"] for r in summary["rates"]], [1, 2])
            kept = rows(results / "runs.csv")
            self.assertEqual(sum(row["ok"] == "false" for row in kept), 1)
            self.assertEqual({(row["round"], row["copies"]) for row in kept},
                             {("1", "1"), ("1", "2"), ("2", "1"), ("2", "2")})

    def test_a_stop_ends_every_copy_and_keeps_the_finished_rounds(self):
        for stop, status in ((signal.SIGINT, 130), (signal.SIGTERM, 143)):
            with self.subTest(stop.name), tempfile.TemporaryDirectory() as name:
                folder = Path(name)
                program = stand_in(folder, "pids", PIDS)
                (folder / "pids.sleep").write_text("0.2")
                results = folder / "results"
                session = subprocess.Popen(
                    [str(SCRIPT), "--program", f"release={program}", "--copies", "3",
                     "--window", "0.3", "--runs", "50", "--warmup", "0", "--chart", "none",
                     "--history", str(folder / "history.sqlite"), "--results", str(results)],
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                # Runs reach runs.csv a window at a time: once round 2 has begun, round 1
                # is whole. Then runs take two minutes, and the stop comes once one of
                # those has started: only killing it ends the window in time.
                runs_csv, pids = results / "runs.csv", folder / "pids.pids"
                deadline = time.monotonic() + 60
                while time.monotonic() < deadline and not (
                        runs_csv.is_file() and any(row["round"] == "2"
                                                   for row in rows(runs_csv))):
                    time.sleep(0.05)
                (folder / "pids.sleep").write_text("120")
                while time.monotonic() < deadline and not pids.read_text().endswith(" 120\n"):
                    time.sleep(0.05)
                session.send_signal(stop)
                try:
                    stdout, stderr = session.communicate(timeout=30)
                except subprocess.TimeoutExpired:
                    session.kill()
                    raise
                self.assertEqual(session.returncode, status, stdout + stderr)
                self.assertNotIn("Traceback", stderr)
                kept = rows(runs_csv)
                rounds = max(int(row["round"]) for row in kept)
                self.assertGreaterEqual(rounds, 1)
                self.assertEqual({(int(row["round"]), row["copies"]) for row in kept},
                                 {(r, c) for r in range(1, rounds + 1) for c in ("1", "3")})
                summary = json.loads((results / "summary.json").read_text())
                self.assertEqual((summary["status"], summary["rounds"]),
                                 ("interrupted", rounds))
                self.assertEqual([r["windows"] for r in summary["rates"]], [rounds, rounds])
                self.assertIn(f"INTERRUPTED by {stop.name} after {rounds} finished rounds",
                              stdout)
                for line in pids.read_text().splitlines():
                    for pid in line.split()[:2]:
                        self.assertFalse(running(pid), line)

    def test_mistakes_with_copies_are_one_line_before_anything_runs(self):
        with tempfile.TemporaryDirectory() as name:
            folder = Path(name)
            program = stand_in(folder, "never", "#!/bin/sh\ntouch \"$0.ran\"\n")
            cpus = len(os.sched_getaffinity(0))
            cases = [
                (["--copies", "0"], "--copies: must be at least 1"),
                (["--copies", "2,2"], "--copies: '2,2' names a value twice"),
                (["--copies", "some"], "--copies: 'some' is not all or a whole number"),
                (["--window", "0.05", "--copies", "2"], "--window: must be at least 0.1"),
                (["--pin", "0,1"], "--pin 0,1: a list of CPUs is for --copies"),
                (["--copies", "4", "--pin", "0,1"], "--pin 0,1: 2 CPUs for 4 copies"),
                (["--copies", "all", "--pin", "0"],
                 f"--pin 0: 1 CPUs for {cpus} copies (--copies all is {cpus} here)"),
                (["--copies", "2", "--timer", "hyperfine"],
                 "--copies times its runs itself: drop --timer hyperfine"),
            ]
            for argv, words in cases:
                with self.subTest(argv=argv):
                    done = subprocess.run(
                        [str(SCRIPT), "--program", f"release={program}", "--no-history",
                         "--results", str(folder / "results"), *argv],
                        capture_output=True, text=True, timeout=60)
                    self.assertEqual(done.returncode, 2, done.stderr)
                    self.assertIn(words, done.stderr.strip().splitlines()[-1])
                    self.assertEqual(done.stdout, "")
            self.assertFalse((folder / "never.ran").exists())


if __name__ == "__main__":
    unittest.main()
