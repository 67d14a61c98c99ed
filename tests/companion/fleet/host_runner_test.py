"""The host runner on its own, as a host starts it (python3 -S, so nothing
but the standard library): it refuses programs that do not match their sums
or another fleet's lock, runs rounds until the medians are known, rotates
the builds' order, stops its program at any moment it is stopped, and its
lines give the host's outcome as the controller reads them."""

from __future__ import annotations

import fcntl
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path
from typing import Any

PACKAGE = Path(__file__).resolve().parents[3] / "bench" / "primebench_compare"
sys.path.insert(0, str(PACKAGE.parent))
from primebench_compare.fleet.engines import parse_lines  # noqa: E402
from primebench_compare.model import Options  # noqa: E402
from primebench_compare.model.wire import (UNNUMBERED, WIRE_VERSION, Manifest,  # noqa: E402
                                           ShippedBuild)

IDENTITY = "0123456789abcdef0123456789abcdef"
SCRIPT = "#!/bin/sh\necho {name} >> {log}\nprintf 'Prime Count: 5761455\\nTime: 0.050000 seconds\\n'\n"
# Right on its first run (counted in a file), then a wrong count on each later one listed.
WRONG_ON = """#!/bin/sh
echo x >> {log}
n=$(wc -l < {log})
case " {wrong} " in *" $n "*) echo 'Prime Count: 5761454';; *) echo 'Prime Count: 5761455';; esac
echo 'Time: 0.050000 seconds'
"""
# Runs until stopped; the loop's shell keeps the program's path in its command line.
ENDLESS = "#!/bin/sh\necho $$ >> {log}\nwhile :; do sleep 0.2; done\n"
# spawn_and_wait in a process of its own, which sends itself SIGTERM right
# after the named step, and exits 143 as the runner does when stopped.
SIGNAL_AT = """
import os, signal, sys, threading
from pathlib import Path
sys.path.insert(0, {package!r})
from primebench_compare.session import run  # noqa: E402
signal.signal(signal.SIGTERM, lambda number, _: sys.exit(128 + number))
def then_stop(step):
    def wrapped(*args, **kwargs):
        result = step(*args, **kwargs)
        os.kill(os.getpid(), signal.SIGTERM)
        return result
    return wrapped
if sys.argv[1] == "spawn":
    os.posix_spawn = then_stop(os.posix_spawn)
else:
    threading.Thread.start = then_stop(threading.Thread.start)
run.spawn_and_wait([sys.argv[2]], Path(sys.argv[3]))
"""


def versioned(document: dict[str, Any], wire: int) -> dict[str, Any]:
    """The document as a runner or controller of that wire version writes it (the
    versions before the key existed wrote no key)."""
    rest = {key: value for key, value in document.items() if key != "wire"}
    return rest if wire == UNNUMBERED else {**rest, "wire": wire}


class HostRunner(unittest.TestCase):
    def setUp(self) -> None:
        # As a fleet names it: the fleet's identity, the host, then a part of its own.
        self.tmp = Path(tempfile.mkdtemp(prefix="host-runner-"))
        self.addCleanup(shutil.rmtree, self.tmp)
        self.work = self.tmp / f"primebench-fleet-{IDENTITY}-h-1"
        self.work.mkdir(mode=0o700)
        shutil.copytree(PACKAGE, self.work / "primebench_compare",
                        ignore=shutil.ignore_patterns("__pycache__"))
        (self.work / "programs").mkdir()
        self.log = self.tmp / "ran.log"
        self.lock = self.work / "fleet.lock"
        self.programs: list[tuple[str, Path]] = []
        self.add_program("b")

    def add_program(self, name: str, text: str | None = None) -> Path:
        path = self.work / "programs" / str(len(self.programs))
        path.write_text(text or SCRIPT.format(name=name, log=self.log))
        path.chmod(0o755)
        self.programs.append((name, path))
        return path

    def write_manifest(self, options: dict[str, Any], sha256: str | None = None,
                       wire: int | None = None) -> None:
        builds = [ShippedBuild(name, "any", f"programs/{path.name}",
                               sha256 or hashlib.sha256(path.read_bytes()).hexdigest())
                  for name, path in self.programs]
        settings = Options(**{"min_runs": 3, "max_runs": 8, "target_percent": 1.0, **options})
        manifest = Manifest(builds, settings).to_json()
        if wire is not None:
            manifest = versioned(manifest, wire)
        (self.work / "manifest.json").write_text(json.dumps(manifest))
        (self.work / "results.jsonl").unlink(missing_ok=True)

    def command(self, *extra: str) -> list[str]:
        return ["python3", "-S", "-m", "primebench_compare.fleet.host",
                "--work", str(self.work), "--lock", str(self.lock), *extra]

    def run_runner(self, options: dict[str, Any], sha256: str | None = None,
                   *extra: str, wire: int | None = None) -> tuple[int, list[str]]:
        self.write_manifest(options, sha256, wire)
        done = subprocess.run(self.command(*extra), cwd=self.work, capture_output=True,
                              text=True, timeout=120, env={"PATH": os.environ["PATH"]})
        self.assertNotIn("Traceback", done.stderr)
        return done.returncode, done.stdout.splitlines()

    def left_running(self) -> list[str]:
        """Programs of this test still running, a moment after their runner ended."""
        time.sleep(0.5)
        found = subprocess.run(["pgrep", "-a", "-f", str(self.work / "programs")],
                               capture_output=True, text=True).stdout.splitlines()
        for line in found:
            os.kill(int(line.split()[0]), signal.SIGKILL)
        return found

    def test_rounds_until_known_then_the_host_record(self) -> None:
        status, lines = self.run_runner({})
        self.assertEqual(status, 0)
        records = [json.loads(line) for line in lines]
        runs = [line for line in records if line["kind"] == "run"]
        # Equal times: known as soon as 6 runs give a 95 % interval for the median.
        self.assertEqual([run["round"] for run in runs], [0, 1, 2, 3, 4, 5, 6])
        self.assertTrue(all(run["ok"] and run["printed_seconds"] == 0.05 for run in runs))
        host = records[-1]
        self.assertEqual((host["kind"], host["status"], host["rounds"]), ("host", "done", 6))
        self.assertIn("architecture", host["machine"])
        self.assertIsInstance(host["machine"]["steal_percent"], float)
        self.assertEqual((self.work / "results.jsonl").read_text().count("\n"), 8)

    def test_two_builds_three_rounds_rotate_the_order(self) -> None:
        self.add_program("a")
        self.programs.reverse()
        status, lines = self.run_runner({"runs": 3, "warmup": 0})
        self.assertEqual(status, 0)
        self.assertEqual(self.log.read_text().split(), ["a", "b", "b", "a", "a", "b"])
        runs = [json.loads(line) for line in lines][:-1]
        self.assertEqual([(run["build"], run["round"]) for run in runs],
                         [("a", 1), ("b", 1), ("b", 2), ("a", 2), ("a", 3), ("b", 3)])

    def test_pin(self) -> None:
        # Each run notes the CPUs it may use; --pin of a CPU the host lacks runs unpinned.
        self.programs = []
        self.add_program("b", SCRIPT.format(name="b", log=self.log).replace(
            "echo b", "grep Cpus_allowed_list /proc/self/status | cut -f2"))
        cpus = sorted(os.sched_getaffinity(0))
        everyone = subprocess.run(["sh", "-c", "grep Cpus_allowed_list /proc/self/status"],
                                  capture_output=True, text=True).stdout.split()[1]
        for pin, allowed, note in [(cpus[-1], str(cpus[-1]), None),
                                   (4095, everyone,
                                    "--pin 4095: not a CPU of this host; runs not pinned")]:
            with self.subTest(pin=pin):
                self.log.unlink(missing_ok=True)
                status, output = self.run_runner({"runs": 2, "warmup": 0, "pin": pin})
                self.assertEqual(status, 0)
                host = json.loads(output[-1])
                self.assertEqual(self.log.read_text().split(), [allowed, allowed])
                self.assertEqual(host["pin"], None if note else pin)
                self.assertEqual(host["notes"], [note] if note else [])

    def test_copies_of_all_are_the_hosts_own_cpus_each_copy_on_its_own(self) -> None:
        # A host that may use two CPUs runs two copies for all, each on the CPU listed.
        self.programs = []
        self.add_program("b", SCRIPT.format(name="b", log=self.log).replace(
            "echo b", "grep Cpus_allowed_list /proc/self/status | cut -f2"))
        two = sorted(os.sched_getaffinity(0))[-2:]
        self.write_manifest({"runs": 2, "warmup": 0, "copies": "all", "window_seconds": 0.2,
                             "pin": two})
        done = subprocess.run(["taskset", "-c", ",".join(map(str, two)), *self.command()],
                              cwd=self.work, capture_output=True, text=True, timeout=120,
                              env={"PATH": os.environ["PATH"]})
        self.assertEqual(done.returncode, 0, done.stderr)
        records = [json.loads(line) for line in done.stdout.splitlines()]
        runs = [record for record in records if record["kind"] == "run"]
        self.assertEqual({(run["round"], run["copies"]) for run in runs},
                         {(1, 1), (1, 2), (2, 1), (2, 2)})
        self.assertEqual({run["copy"] for run in runs if run["copies"] == 2}, {1, 2})
        self.assertTrue(all(run["ok"] for run in runs))
        self.assertEqual((records[-1]["pin"], records[-1]["notes"]), (two, []))
        self.assertEqual(set(self.log.read_text().split()), {str(cpu) for cpu in two})

    def test_host_outcomes_from_the_runners_lines(self) -> None:
        # (case, runs of the program that print a wrong count, runner's exit, host's state,
        # the reason of a refusal)
        cases = [("all good", "", 0, "done", ""), ("one wrong of many", "3", 1, "failed", ""),
                 ("all wrong", "1 2 3 4", 1, "failed", ""),
                 ("refused", "", 4, "refused", "does not match its sum"),
                 ("lost", "", 0, "lost", ""),
                 # A manifest of an older controller (no version): the runner refuses it.
                 ("older manifest", "", 4, "refused",
                  f"manifest of wire version 1, runner of wire version {WIRE_VERSION}"),
                 # A runner of another version: the controller takes none of its lines.
                 ("older runner", "", 0, "refused",
                  f"runner of wire version 1, controller of wire version {WIRE_VERSION}"),
                 ("newer runner", "", 0, "refused",
                  f"runner of wire version {WIRE_VERSION + 1}, controller of wire version "
                  f"{WIRE_VERSION}")]
        for case, wrong, exit_status, state, reason in cases:
            with self.subTest(case):
                self.log.unlink(missing_ok=True)
                self.programs = []
                self.add_program("b", WRONG_ON.format(log=self.log, wrong=wrong))
                status, lines = self.run_runner({"runs": 3},
                                                "0" * 64 if case == "refused" else None,
                                                wire=1 if case == "older manifest" else None)
                self.assertEqual(status, exit_status)
                if case == "lost":  # the connection went before the host's closing record
                    lines = lines[:-1]
                if case.endswith("runner"):  # each line as a runner of that version sends it
                    lines = [json.dumps(versioned(json.loads(line), 1 if case == "older runner"
                                                  else WIRE_VERSION + 1)) for line in lines]
                result = parse_lines("h", lines, "no results came back")
                self.assertEqual(result.state, state)
                self.assertIn(reason, result.reason)
                if case.endswith("runner"):
                    self.assertEqual(result.runs, [])
                elif state == "refused":
                    self.assertFalse(self.log.exists(), "a refused program ran")
                else:
                    self.assertEqual(len(result.runs), 4)

    def test_stopped_at_any_moment_the_runner_and_its_program_go(self) -> None:
        # The host's time limit (coreutils timeout) or the engine sends SIGTERM; it
        # may come at any step: before the runner has started, while it starts a
        # program, right after the spawn, or while the program runs.
        program = self.add_program("endless", ENDLESS.format(log=self.log))
        self.programs = self.programs[1:]
        for step in ("spawn", "timer"):
            with self.subTest(step=step):
                try:
                    stopped = subprocess.run(
                        [sys.executable, "-S", "-c", SIGNAL_AT.format(package=str(PACKAGE.parent)),
                         step, str(program), str(self.work / "output.txt")], timeout=10)
                    self.assertEqual(stopped.returncode, 128 + signal.SIGTERM)
                except subprocess.TimeoutExpired:
                    self.fail("still running 10 s after SIGTERM")
                finally:
                    self.assertEqual(self.left_running(), [])
        self.write_manifest({"runs": 1, "warmup": 0})
        for delay in (0.0, 0.03, 0.1, 0.3, "program started"):
            with self.subTest(delay=delay):
                self.log.unlink(missing_ok=True)
                lines = self.tmp / "lines"
                with open(lines, "w") as out:
                    runner = subprocess.Popen(self.command(), cwd=self.work, stdout=out)
                if isinstance(delay, float):
                    time.sleep(delay)
                else:
                    deadline = time.monotonic() + 60
                    while (not self.log.exists() and runner.poll() is None
                           and time.monotonic() < deadline):
                        time.sleep(0.05)
                ran = self.log.exists()
                runner.terminate()
                started = time.monotonic()
                # Before its handler is set, the signal's default action ends it as well.
                self.assertIn(runner.wait(timeout=10), (128 + signal.SIGTERM, -signal.SIGTERM))
                self.assertLess(time.monotonic() - started, 2)
                self.assertEqual(self.left_running(), [])
                if delay == "program started":
                    self.assertTrue(ran, "the runner never started its program")
                # No closing record: a host that came back done would count its rounds
                # so far as a whole session.
                self.assertNotIn("host", [json.loads(line)["kind"]
                                          for line in lines.read_text().splitlines()])

    def test_earlier_tries_removed_only_when_abandoned_and_own_folder_removed(self) -> None:
        def folder(name: str, ran: bool) -> Path:
            path = self.tmp / name
            path.mkdir()
            if ran:
                (path / "results.jsonl").write_text("")
            return path

        abandoned = folder(f"primebench-fleet-{IDENTITY}-h-0", True)
        running = folder(f"primebench-fleet-{IDENTITY}-h-2", True)
        shipping = folder(f"primebench-fleet-{IDENTITY}-h-3", False)  # its runner not yet started
        other_fleet = folder(f"primebench-fleet-{IDENTITY[::-1]}-h-0", True)
        other_host = folder(f"primebench-fleet-{IDENTITY}-g-0", True)
        holder = os.open(running, os.O_RDONLY)  # a runner that still runs holds its folder
        self.addCleanup(os.close, holder)
        fcntl.flock(holder, fcntl.LOCK_EX)
        status, _ = self.run_runner({"runs": 1, "warmup": 0}, None, "--remove")
        self.assertEqual(status, 0)
        self.assertEqual(sorted(path.name for path in self.tmp.iterdir() if path.is_dir()),
                         sorted(path.name for path in (running, shipping, other_fleet,
                                                       other_host)))
        self.assertTrue(self.log.exists())
        self.assertFalse(abandoned.exists() or self.work.exists())

    def test_a_held_lock_refuses_with_no_wait(self) -> None:
        holder = os.open(self.lock, os.O_RDWR | os.O_CREAT, 0o600)
        self.addCleanup(os.close, holder)
        fcntl.flock(holder, fcntl.LOCK_EX)
        status, lines = self.run_runner({}, None, "--no-wait")
        self.assertEqual(status, 4)
        self.assertIn("holds the lock", json.loads(lines[-1])["reason"])
        self.assertFalse(self.log.exists())


if __name__ == "__main__":
    unittest.main()
