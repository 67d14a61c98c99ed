"""The host runner on its own, as a host starts it (python3 -S, so nothing
but the standard library): it refuses programs that do not match their sums
or another fleet's lock, and runs rounds until the medians are known."""

from __future__ import annotations

import fcntl
import hashlib
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
from pathlib import Path
from typing import Any

PACKAGE = Path(__file__).resolve().parents[2] / "bench" / "primebench_compare"
SCRIPT = "#!/bin/sh\necho run >> {log}\nprintf 'Prime Count: 5761455\\nTime: 0.050000 seconds\\n'\n"


class HostRunner(unittest.TestCase):
    def setUp(self) -> None:
        self.work = Path(tempfile.mkdtemp(prefix="host-runner-"))
        self.addCleanup(shutil.rmtree, self.work)
        shutil.copytree(PACKAGE, self.work / "primebench_compare",
                        ignore=shutil.ignore_patterns("__pycache__"))
        (self.work / "programs").mkdir()
        self.log = self.work / "ran.log"
        self.program = self.work / "programs" / "0"
        self.program.write_text(SCRIPT.format(log=self.log))
        self.program.chmod(0o755)
        self.lock = self.work / "fleet.lock"

    def run_runner(self, options: dict[str, Any], sha256: str | None = None,
                   *extra: str) -> tuple[int, list[dict[str, Any]]]:
        digest = sha256 or hashlib.sha256(self.program.read_bytes()).hexdigest()
        manifest = {"builds": [{"name": "b", "arch": "any", "file": "programs/0",
                                "sha256": digest}],
                    "options": {"runs": None, "min_runs": 3, "max_runs": 8, "target": 1.0,
                                "warmup": 1, "pin": None, **options}}
        (self.work / "manifest.json").write_text(json.dumps(manifest))
        done = subprocess.run(["python3", "-S", "-m", "primebench_compare.host_runner",
                               "--work", str(self.work), "--lock", str(self.lock), *extra],
                              cwd=self.work, capture_output=True, text=True, timeout=120,
                              env={"PATH": os.environ["PATH"]})
        self.assertNotIn("Traceback", done.stderr)
        return done.returncode, [json.loads(line) for line in done.stdout.splitlines()]

    def test_rounds_until_known_then_the_host_record(self) -> None:
        status, lines = self.run_runner({})
        self.assertEqual(status, 0)
        runs = [line for line in lines if line["kind"] == "run"]
        # Equal times: known as soon as 6 runs give a 95 % interval for the median.
        self.assertEqual([run["round"] for run in runs], [0, 1, 2, 3, 4, 5, 6])
        self.assertTrue(all(run["ok"] and run["printed_seconds"] == 0.05 for run in runs))
        host = lines[-1]
        self.assertEqual((host["kind"], host["status"], host["rounds"]), ("host", "done", 6))
        self.assertIn("architecture", host["machine"])
        self.assertIsInstance(host["steal_percent"], float)
        self.assertEqual((self.work / "results.jsonl").read_text().count("\n"), 8)

    def test_fixed_runs(self) -> None:
        _, lines = self.run_runner({"runs": 5, "warmup": 0})
        self.assertEqual([line["round"] for line in lines if line["kind"] == "run"],
                         [1, 2, 3, 4, 5])

    def test_pin(self) -> None:
        # Each run notes the CPUs it may use; --pin of a CPU the host lacks runs unpinned.
        self.program.write_text(SCRIPT.format(log=self.log).replace(
            "echo run", "grep Cpus_allowed_list /proc/self/status | cut -f2"))
        cpus = sorted(os.sched_getaffinity(0))
        everyone = subprocess.run(["sh", "-c", "grep Cpus_allowed_list /proc/self/status"],
                                  capture_output=True, text=True).stdout.split()[1]
        for pin, allowed, note in [(cpus[-1], str(cpus[-1]), None),
                                   (4095, everyone,
                                    "--pin 4095: not a CPU of this host; runs not pinned")]:
            with self.subTest(pin=pin):
                self.log.unlink(missing_ok=True)
                (self.work / "results.jsonl").unlink(missing_ok=True)
                status, lines = self.run_runner({"runs": 2, "warmup": 0, "pin": pin})
                self.assertEqual(status, 0)
                self.assertEqual(self.log.read_text().split(), [allowed, allowed])
                self.assertEqual(lines[-1]["pin"], None if note else pin)
                self.assertEqual(lines[-1]["notes"], [note] if note else [])

    def test_stopped_runner_stops_its_program(self) -> None:
        # The host's time limit (coreutils timeout) or the engine sends SIGTERM.
        self.program.write_text(f"#!/bin/sh\necho $$ >> {self.log}\nexec sleep 60\n")
        digest = hashlib.sha256(self.program.read_bytes()).hexdigest()
        manifest = {"builds": [{"name": "b", "arch": "any", "file": "programs/0",
                                "sha256": digest}],
                    "options": {"runs": 1, "min_runs": 1, "max_runs": 1, "target": 1.0,
                                "warmup": 0, "pin": None}}
        (self.work / "manifest.json").write_text(json.dumps(manifest))
        runner = subprocess.Popen(["python3", "-S", "-m", "primebench_compare.host_runner",
                                   "--work", str(self.work), "--lock", str(self.lock)],
                                  cwd=self.work, stdout=subprocess.DEVNULL)
        deadline = time.monotonic() + 60
        while not self.log.exists() and time.monotonic() < deadline:
            time.sleep(0.1)
        program = int(self.log.read_text())
        runner.terminate()
        self.assertEqual(runner.wait(timeout=30), 128 + signal.SIGTERM)
        with self.assertRaises(ProcessLookupError):
            os.kill(program, 0)

    def test_a_program_that_does_not_match_its_sum_never_runs(self) -> None:
        status, lines = self.run_runner({}, "0" * 64)
        self.assertEqual(status, 4)
        self.assertEqual(lines[-1]["status"], "refused")
        self.assertIn("does not match its sum", lines[-1]["reason"])
        self.assertFalse(self.log.exists())

    def test_a_held_lock_refuses_with_no_wait(self) -> None:
        holder = os.open(self.lock, os.O_RDWR | os.O_CREAT, 0o600)
        self.addCleanup(os.close, holder)
        fcntl.flock(holder, fcntl.LOCK_EX)
        status, lines = self.run_runner({}, None, "--no-wait")
        self.assertEqual(status, 4)
        self.assertIn("holds the lock", lines[-1]["reason"])
        self.assertFalse(self.log.exists())


if __name__ == "__main__":
    unittest.main()
