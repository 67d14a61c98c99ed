"""A session stopped in each phase (building, warming up, in the rounds), by
each way it can be stopped (SIGINT, SIGTERM, the reader of its output going
away), with its output on each kind of stream (a terminal, a file, a pipe
whose reader dies with it): the exit status, the summary, table and page
written, the history marked, no traceback, and nothing left running."""

from __future__ import annotations

import json
import os
import re
import signal
import sqlite3
import subprocess
import tempfile
import threading
import time
import unittest
from pathlib import Path

from compare_support import DATA, SCRIPT
from primebench_compare import store
from primebench_compare.model import Session

# Its call number HANG (none when 0) does not end: it says so in $0.hung and
# waits, so that a signal meant for a phase is sent while the session is in it.
PROGRAM = """\
#!/bin/sh
echo $$ >> "$0.pids"
if [ "$(wc -l < "$0.pids")" -eq {hang} ]; then
    sleep 600 &
    echo $! >> "$0.pids"
    touch "$0.hung"
    wait
fi
sleep 0.2
printf 'Prime Count: 5761455\\nTime: 0.200000 seconds\\n'
"""
# The call of the release program to hang at: its second warm-up; in round 3.
HANG = {"warm-up": 2, "rounds": 6}
# Stand-ins for cmake, and for the ninja and compiler under it: a plain kill
# of cmake alone leaves the other two running.
CMAKE = """\
#!/bin/sh
echo $$ >> "$0.pids"
"$0-ninja" &
wait
"""
NINJA = """\
#!/bin/sh
echo $$ >> "$(dirname "$0")/cmake.pids"
sleep 600 &
echo $! >> "$(dirname "$0")/cmake.pids"
wait
"""
STATUS = {signal.SIGINT: 130, signal.SIGTERM: 143, signal.SIGHUP: 129, signal.SIGPIPE: 141}
# A ninja that takes its time to stop: it notes the SIGTERM and carries on, so that
# the session is still stopping the build when the next signal comes.
SLOW_NINJA = """\
#!/bin/sh
here="$(dirname "$0")"
echo $$ >> "$here/cmake.pids"
trap 'touch "$here/terminated"' TERM
sleep 600 &
echo $! >> "$here/cmake.pids"
wait
while :; do sleep 0.1; done
"""


def script(path: Path, text: str) -> Path:
    path.write_text(text)
    path.chmod(0o755)
    return path


def running(pid: int) -> bool:
    """Alive and not a zombie waiting to be reaped."""
    try:
        fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    except OSError:
        return False
    return fields[0] != "Z"


def left_running(pids: list[int]) -> list[int]:
    """Those of pids still running once they have had 10 s to end: a killed process that
    the machine's load keeps from running a moment longer is no process left behind."""
    deadline = time.monotonic() + 10
    while any(running(pid) for pid in pids) and time.monotonic() < deadline:
        time.sleep(0.05)
    return [pid for pid in pids if running(pid)]


def lines(path: Path) -> int:
    return len(path.read_text().splitlines()) if path.is_file() else 0


class Stream:
    """Where the session's stdout and stderr go, and what is read from there."""

    def __init__(self, kind: str, folder: Path) -> None:
        self.kind = kind
        self.captured = folder / "output.txt"
        self.reader: subprocess.Popen[bytes] | None = None
        self.thread: threading.Thread | None = None
        if kind == "file":
            self.fd = os.open(self.captured, os.O_WRONLY | os.O_CREAT, 0o644)
        elif kind == "pty":
            self.master, self.fd = os.openpty()
            self.thread = threading.Thread(target=self.drain, daemon=True)
            self.thread.start()
        else:  # a pipe into cat, as in bench/compare 2>&1 | tee log
            read_end, self.fd = os.pipe()
            with self.captured.open("wb") as sink:
                self.reader = subprocess.Popen(["cat"], stdin=read_end, stdout=sink)
            os.close(read_end)

    def drain(self) -> None:
        with self.captured.open("wb") as sink:
            while True:
                try:
                    data = os.read(self.master, 4096)
                except OSError:
                    return
                if not data:
                    return
                sink.write(data)
                sink.flush()

    def reader_dies(self) -> None:
        if self.reader is not None:
            self.reader.kill()
            self.reader.wait()

    def close(self) -> None:
        os.close(self.fd)
        if self.thread is not None:
            # The pty gives EIO once the session, its last writer, is gone.
            self.thread.join(timeout=10)
            os.close(self.master)
        if self.reader is not None:
            self.reader.wait(timeout=10)

    def text(self) -> str:
        return self.captured.read_text(errors="replace")


class InterruptTableTest(unittest.TestCase):
    def session(self, folder: Path, phase: str, stop: int, kind: str) -> None:
        # A signal waits for the phase; the reader's going away is only seen at a write.
        hang = HANG.get(phase, 0) if stop != signal.SIGPIPE else 0
        release = script(folder / "release", PROGRAM.format(hang=hang))
        other = script(folder / "other", PROGRAM.format(hang=0))
        cmake = script(folder / "cmake", CMAKE)
        script(folder / "cmake-ninja", NINJA)
        results, db = folder / "results", folder / "history.sqlite"
        argv = [str(SCRIPT), "--chart", "none", "--html", "--results", str(results),
                "--history", str(db), "--runs", "30", "--warmup", "3"]
        if phase == "build":
            argv += ["--builds", "release", "--cmake", str(cmake),
                     "--build-root", str(folder / "builds")]
            ready = lambda: lines(folder / "cmake.pids") >= 3  # noqa: E731
        else:
            argv += ["--program", f"release={release}", "--program", f"other={other}"]
            if hang:
                ready = (folder / "release.hung").is_file
            else:
                # In the warm-ups after the first run; in the rounds after the first two.
                wanted = 1 if phase == "warm-up" else 2 * 3 + 4
                ready = lambda: lines(results / "runs.csv") > wanted  # noqa: E731
        stream = Stream(kind, folder)
        try:
            session = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=stream.fd,
                                       stderr=stream.fd)
            deadline = time.monotonic() + 120
            while not ready() and session.poll() is None and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertIsNone(session.poll(), "the session ended before it was stopped")
            if stop != signal.SIGPIPE:
                session.send_signal(stop)
            # A terminal's Ctrl-C reaches the pipe's reader too; alone, its death is the stop.
            stream.reader_dies()
            status = session.wait(timeout=120)
        finally:
            stream.close()
        output = stream.text()
        self.assertEqual(status, STATUS[signal.Signals(stop)], output[-3000:])
        self.assertNotIn("Traceback", output)
        summary = json.loads((results / "summary.json").read_text())
        self.assertEqual((summary["status"], summary["stopped_by"]),
                         ("interrupted", signal.Signals(stop).name))
        words = f"INTERRUPTED by {signal.Signals(stop).name} after {summary['rounds']} finished"
        self.assertIn(words, (results / "table.md").read_text())
        self.assertIn(words, (results / "report.html").read_text())
        if phase == "rounds":
            self.assertGreaterEqual(summary["rounds"], 1)
        if hang:  # stopped in the phase it was meant for
            self.assertEqual(summary["rounds"], {"warm-up": 0, "rounds": 2}[phase])
        with sqlite3.connect(db) as connection:
            self.assertEqual(connection.execute("SELECT status FROM sessions").fetchall(),
                             [("interrupted",)])
        connection.close()
        if kind != "pipe":
            # Where the output survives, it ends with the table and where it is kept.
            self.assertIn(words, output)
            self.assertIn("(marked interrupted)", output)
        if phase == "rounds":
            # A terminal gets the one live line, anything else a plain line per round.
            live = re.search(r"round \d+(/\d+)? (release|other) ", output) is not None
            plain = "round 1 of 30: " in output
            if kind != "pipe":
                self.assertEqual((live, plain), (kind == "pty", kind == "file"))
        files = [folder / f"{name}.pids" for name in ("release", "other", "cmake")]
        pids = [int(pid) for path in files if path.is_file() for pid in path.read_text().split()]
        self.assertTrue(pids)
        self.assertEqual(left_running(pids), [])

    def test_every_signal_phase_and_stream(self):
        cases = [(phase, stop, kind) for phase in ("build", "warm-up", "rounds")
                 for stop in (signal.SIGINT, signal.SIGTERM) for kind in ("pty", "file", "pipe")]
        cases += [(phase, signal.SIGPIPE, "pipe") for phase in ("build", "warm-up", "rounds")]
        # The terminal a session runs in is closed.
        cases += [("build", signal.SIGHUP, "file"), ("rounds", signal.SIGHUP, "pty")]
        for phase, stop, kind in cases:
            with self.subTest(phase=phase, stop=signal.Signals(stop).name, stream=kind), \
                    tempfile.TemporaryDirectory() as name:
                self.session(Path(name), phase, stop, kind)


class StoppingTest(unittest.TestCase):
    def test_a_hang_up_while_the_build_is_stopped_waits_for_its_end(self):
        """The terminal closed while a Ctrl-C stops the compilers: the stop goes on to
        the end, every compiler gone, and the session ends as the Ctrl-C asked."""
        temporary = tempfile.TemporaryDirectory()
        self.addCleanup(temporary.cleanup)
        folder = Path(temporary.name)
        cmake = script(folder / "cmake", CMAKE)
        script(folder / "cmake-ninja", SLOW_NINJA)
        self.addCleanup(self.kill_left, folder / "cmake.pids")
        results = folder / "results"
        session = subprocess.Popen(
            [str(SCRIPT), "--chart", "none", "--results", str(results), "--history",
             str(folder / "history.sqlite"), "--builds", "release", "--cmake", str(cmake),
             "--build-root", str(folder / "builds")],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        try:
            deadline = time.monotonic() + 120
            for ready, stop in ((lambda: lines(folder / "cmake.pids") >= 3, signal.SIGINT),
                                ((folder / "terminated").is_file, signal.SIGHUP)):
                while not ready() and session.poll() is None \
                        and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertIsNone(session.poll(), "the session ended before it was stopped")
                session.send_signal(stop)
            output = session.communicate(timeout=120)[0].decode(errors="replace")
        finally:
            if session.poll() is None:
                session.kill()
                session.wait()
        self.assertEqual(session.returncode, 130, output[-3000:])
        self.assertNotIn("Traceback", output)
        summary = json.loads((results / "summary.json").read_text())
        self.assertEqual(summary["stopped_by"], "SIGINT")
        pids = [int(pid) for pid in (folder / "cmake.pids").read_text().split()]
        self.assertEqual(left_running(pids), [])

    @staticmethod
    def kill_left(pids: Path) -> None:
        """What the session failed to stop, stopped here, so that a failure leaves nothing."""
        for pid in (pids.read_text().split() if pids.is_file() else []):
            if running(int(pid)):
                os.kill(int(pid), signal.SIGKILL)


class ClosedStdoutTest(unittest.TestCase):
    def test_every_command_into_a_reader_that_is_gone(self):
        # As `| head -1` once head has exited: the first write fails with EPIPE.
        with tempfile.TemporaryDirectory() as name:
            folder = Path(name)
            db = folder / "h.sqlite"
            store_session = store.open_store(db)
            store.add_session(store_session, Session.read(DATA / "this-machine-summary.json"),
                              [])
            store_session.close()
            merged = folder / "merged"
            cases = [
                ("help", ["--help"]),
                ("builds listed", ["--list"]),
                ("history", ["history", "--history", str(db)]),
                ("a build's history", ["history", "--history", str(db), "--build", "release",
                                       "--results", str(folder / "trend")]),
                ("merge", ["merge", str(DATA / "this-machine-summary.json"),
                           str(DATA / "xeon-vm-summary.json"), "--results", str(merged)]),
            ]
            for label, argv in cases:
                with self.subTest(label):
                    read_end, write_end = os.pipe()
                    os.close(read_end)
                    done = subprocess.run([str(SCRIPT), *argv], stdout=write_end,
                                          stderr=subprocess.PIPE, text=True, timeout=120)
                    os.close(write_end)
                    self.assertEqual((done.returncode, done.stderr), (141, ""))
            # What merge writes to files is written before the table is printed.
            self.assertTrue((merged / "merged.json").is_file())


if __name__ == "__main__":
    unittest.main(verbosity=2)
