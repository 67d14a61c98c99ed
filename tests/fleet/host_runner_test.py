"""The host runner on its own, as a host starts it (python3 -S, so nothing
but the standard library): it refuses programs that do not match their sums
or another fleet's lock, and runs rounds until the medians are known."""

from __future__ import annotations

import fcntl
import hashlib
import json
import os
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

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

    def run_runner(self, options: dict, sha256: str | None = None,
                   *extra: str) -> tuple[int, list[dict]]:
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
        self.assertEqual((self.work / "results.jsonl").read_text().count("\n"), 8)

    def test_fixed_runs(self) -> None:
        _, lines = self.run_runner({"runs": 5, "warmup": 0})
        self.assertEqual([line["round"] for line in lines if line["kind"] == "run"],
                         [1, 2, 3, 4, 5])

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
