"""Whole sessions of bench/compare over fake programs, where they must lose
nothing: interrupted by a signal after a few rounds, and writing to a disk
that fills up; and build names drawn as written in the table, chart and page."""

from __future__ import annotations

import csv
import html.parser
import json
import re
import resource
import signal
import sqlite3
import subprocess
import tempfile
import time
import unittest
import xml.etree.ElementTree as ElementTree
from pathlib import Path

from compare_support import DATA, SCRIPT, fake_program, output, recorded
from primebench_compare import store
from primebench_compare.model import Session

PID_PROGRAM = """\
#!/bin/sh
echo $$ >> "$0.pids"
sleep 0.3
printf 'Prime Count: 5761455\\nTime: 0.300000 seconds\\n'
"""


def rows(path: Path) -> list[dict[str, str]]:
    with path.open(newline="") as source:
        return list(csv.DictReader(source))


class InterruptedTest(unittest.TestCase):
    def test_a_signal_keeps_the_finished_rounds(self):
        for stop, status in ((signal.SIGINT, 130), (signal.SIGTERM, 143)):
            with self.subTest(stop.name), tempfile.TemporaryDirectory() as name:
                folder = Path(name)
                programs = []
                for label in ("slow", "slower"):
                    programs.append(folder / label)
                    programs[-1].write_text(PID_PROGRAM)
                    programs[-1].chmod(0o755)
                db = folder / "history.sqlite"
                results = folder / "results"
                session = subprocess.Popen(
                    [str(SCRIPT), "--runs", "30", "--chart", "none", "--html",
                     "--history", str(db), "--results", str(results),
                     "--program", f"release={programs[0]}", "--program", f"b={programs[1]}"],
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                # Warm-ups, three rounds of two builds and the first run of the
                # fourth, each run written as it comes; then into the middle of the next.
                runs_csv = results / "runs.csv"
                deadline = time.monotonic() + 120
                while session.poll() is None and time.monotonic() < deadline and not (
                        runs_csv.is_file() and len(rows(runs_csv)) >= 9):
                    time.sleep(0.05)
                self.assertIsNone(session.poll(), "the session ended before it was stopped")
                time.sleep(0.15)
                session.send_signal(stop)
                stdout, stderr = session.communicate(timeout=60)
                self.assertEqual(session.returncode, status, stdout + stderr)
                self.assertNotIn("Traceback", stderr)

                kept = rows(runs_csv)
                rounds = max(int(row["round"]) for row in kept)
                self.assertGreaterEqual(rounds, 3)
                self.assertEqual(len(kept), 2 * (rounds + 1))  # whole rounds only
                summary = json.loads((results / "summary.json").read_text())
                self.assertEqual((summary["status"], summary["rounds"]), ("interrupted", rounds))
                self.assertEqual([b["runs"] for b in summary["builds"]], [rounds, rounds])
                words = f"INTERRUPTED by {stop.name} after {rounds} finished rounds"
                self.assertIn(words, stdout)
                self.assertIn(words, (results / "table.md").read_text())
                self.assertIn(words, (results / "report.html").read_text())
                # The run under way was stopped, not left behind.
                for program in programs:
                    for pid in (program.parent / f"{program.name}.pids").read_text().split():
                        self.assertFalse(Path(f"/proc/{pid}").exists(), pid)

                listed = subprocess.run([str(SCRIPT), "history", "--history", str(db)],
                                        capture_output=True, text=True)
                self.assertRegex(listed.stdout, r"\| 1 \| .* \| release, b \| – \| interrupted \|")
                with sqlite3.connect(db) as connection:
                    self.assertEqual(connection.execute("SELECT count(*) FROM runs").fetchone(),
                                     (len(kept),))
                connection.close()

                # The gate takes it as a baseline only when asked.
                gate = [str(SCRIPT), "--runs", "2", "--chart", "none", "--history", str(db),
                        "--results", str(folder / "again"), "--baseline", "1",
                        "--program", f"release={programs[0]}", "--program", f"b={programs[1]}"]
                refused = subprocess.run(gate, capture_output=True, text=True)
                self.assertEqual(refused.returncode, 2)
                self.assertIn("--baseline 1: that session is interrupted, not complete",
                              refused.stderr)
                taken = subprocess.run([*gate, "--allow-interrupted"], capture_output=True,
                                       text=True)
                self.assertEqual(taken.returncode, 0, taken.stderr)
                self.assertIn("Against session 1", taken.stdout)


def file_size_limit(size: int):
    def limit() -> None:
        resource.setrlimit(resource.RLIMIT_FSIZE, (size, size))
    return limit


class FullDiskTest(unittest.TestCase):
    """A file size limit stands in for a full disk: a write past it fails
    with EFBIG, as one on a full disk fails with ENOSPC."""

    def test_a_failed_write_is_one_line_and_the_history_keeps_its_sessions(self):
        with tempfile.TemporaryDirectory() as name:
            folder = Path(name)
            good = fake_program(folder, "good", [output(5761455, "0.100000")])
            store_path = folder / "history.sqlite"
            db = store.open_store(store_path)
            earlier = [(Session.read(DATA / "this-machine-summary.json"),
                        recorded("same-program-twice")),
                       (Session.read(DATA / "xeon-vm-summary.json"), recorded("busy-neighbour"))]
            for session, runs in earlier:
                store.add_session(db, session, runs)
            db.close()
            size = store_path.stat().st_size
            cases = [
                # name, options, size limit, words in the line
                ("history", ["--history", str(store_path)], size, "cannot write"),
                ("runs.csv", ["--no-history"], 300, "runs.csv: File too large"),
            ]
            for label, argv, limit, words in cases:
                with self.subTest(label):
                    done = subprocess.run(
                        [str(SCRIPT), "--runs", "10", "--chart", "none", "--results",
                         str(folder / "results"), "--program", f"release={good}", *argv],
                        capture_output=True, text=True, preexec_fn=file_size_limit(limit))
                    self.assertEqual(done.returncode, 2, done.stdout + done.stderr)
                    # After the progress lines, one line on the failed write.
                    last = done.stderr.splitlines()[-1]
                    self.assertTrue(last.startswith("bench/compare: "), done.stderr)
                    self.assertIn(words, last)
                    self.assertNotIn("Traceback", done.stderr)
            with sqlite3.connect(store_path) as connection:
                self.assertEqual(connection.execute("PRAGMA integrity_check").fetchone(), ("ok",))
            connection.close()
            db = store.open_store(store_path, create=False)
            for number, (session, runs) in enumerate(earlier, 1):
                self.assertEqual(store.load_session(db, number), (session, runs))


def private_mounts() -> bool:
    try:
        return subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode == 0
    except OSError:
        return False


FULL_DISK = """\
mount -t tmpfs -o size=2m tmpfs "$1" && cp "$2" "$1/h.sqlite" || exit 9
tiny=$1 runs=$3; shift 3
"$@" & session=$!
# The disk fills up once the session is in its rounds.
while [ "$(cat "$runs" 2>/dev/null | wc -l)" -lt 4 ]; do sleep 0.05; done
dd if=/dev/zero of="$tiny/fill" bs=1k count=4000 2>/dev/null
wait $session
"""


class TrulyFullDiskTest(unittest.TestCase):
    @unittest.skipUnless(private_mounts(), "needs unshare -m (root) for a private tmpfs")
    def test_the_history_on_a_disk_that_fills_up_says_so(self):
        # SQLite rolls back by itself on a full disk; the error is that, not the
        # failed second rollback that once followed it.
        with tempfile.TemporaryDirectory() as name:
            folder = Path(name)
            good = fake_program(folder, "good", [output(5761455, "0.100000")], sleep=0.05)
            db = store.open_store(folder / "h.sqlite")
            store.add_session(db, Session.read(DATA / "this-machine-summary.json"), [])
            db.close()
            (folder / "tiny").mkdir()
            done = subprocess.run(
                ["unshare", "-m", "sh", "-c", FULL_DISK, "sh", str(folder / "tiny"),
                 str(folder / "h.sqlite"), str(folder / "r" / "runs.csv"), str(SCRIPT),
                 "--runs", "200", "--chart", "none", "--results", str(folder / "r"),
                 "--history", str(folder / "tiny" / "h.sqlite"), "--program", f"release={good}"],
                capture_output=True, text=True, timeout=300)
            self.assertEqual(done.returncode, 2, done.stdout + done.stderr)
            last = done.stderr.splitlines()[-1]
            self.assertRegex(last, r"^bench/compare: cannot write .* to the history .*: "
                                   r"database or disk is full; its earlier sessions are as they "
                                   r"were \(free some space")
            self.assertNotIn("Traceback", done.stderr)


class ProgressTest(unittest.TestCase):
    def test_a_build_with_no_good_run_does_not_hide_the_others_medians(self):
        # The stop rule leaves such a build out; the progress line must too, or it says
        # "figures not yet known" to the end.
        with tempfile.TemporaryDirectory() as folder_name:
            folder = Path(folder_name)
            good = fake_program(folder, "good", [output(5761455, "0.200000")])
            wrong = fake_program(folder, "wrong", [output(5761454, "0.100000")])
            cmake = folder / "cmake"
            cmake.write_text("#!/bin/sh\nexit 1\n")
            cmake.chmod(0o755)
            cases = [("fails to build", ["--builds", "release", "--cmake", str(cmake),
                                         "--build-root", str(folder / "builds"),
                                         "--program", f"good={good}"]),
                     ("fails its runs", ["--program", f"release={good}",
                                         "--program", f"wrong={wrong}"])]
            for name, argv in cases:
                with self.subTest(name):
                    done = subprocess.run(
                        [str(SCRIPT), "--runs", "6", "--chart", "none", "--no-history",
                         "--results", str(folder / name), *argv],
                        capture_output=True, text=True, timeout=300)
                    self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
                    rounds = re.findall(r"^round \d of 6: \d+ runs, ([^,]*)", done.stderr,
                                        re.MULTILINE)
                    # Six runs are the fewest with a 95 % interval for their median.
                    self.assertEqual(rounds, 5 * ["figures not yet known"]
                                     + ["figures known to ±0.2 % at worst (target ±1 %)"],
                                     done.stderr)


class CellText(html.parser.HTMLParser):
    """The text of each table cell of a page."""

    def __init__(self) -> None:
        super().__init__()
        self.cells: list[str] = []
        self.inside = False

    def handle_starttag(self, tag: str, attrs: object) -> None:
        if tag == "td":
            self.inside = True
            self.cells.append("")

    def handle_endtag(self, tag: str) -> None:
        if tag == "td":
            self.inside = False

    def handle_data(self, data: str) -> None:
        if self.inside:
            self.cells[-1] += data


class LiteralNamesTest(unittest.TestCase):
    def test_names_are_drawn_as_written(self):
        names = ['a_b "c" <i>d</i>', "my_build", "x^2 & {y}"]
        with tempfile.TemporaryDirectory() as folder_name:
            folder = Path(folder_name)
            good = fake_program(folder, "good", [output(5761455, "0.100000")])
            argv = [str(SCRIPT), "--runs", "2", "--no-history", "--html",
                    "--results", str(folder / "r"), "--program", f"release={good}"]
            for name in names:
                argv += ["--program", f"{name}={good}"]
            done = subprocess.run(argv, capture_output=True, text=True)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            svg = ElementTree.parse(folder / "r" / "chart.svg")
            labels = ["".join(text.itertext()).strip() for text in svg.iter()
                      if text.tag.endswith("}text")]
            page = CellText()
            page.feed((folder / "r" / "report.html").read_text())
            for name in names:
                with self.subTest(name):
                    self.assertIn(f"| {name} | 2 |", done.stdout)
                    self.assertIn(name, labels)
                    self.assertIn(name, page.cells)


if __name__ == "__main__":
    unittest.main(verbosity=2)
