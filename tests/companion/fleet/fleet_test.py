"""Fleets through the real engines: Ansible against the two sshd of the
fleet_ssh fixture, Slurm against the munged, slurmctld and slurmd n1/n2 of
the fleet_slurm fixture (tests/companion/fleet/daemons.sh). The programs are small
scripts that print the benchmark's two lines: these tests are about the
machinery, not the timings.

Usage: fleet_test.py DAEMONS_DIR [unittest arguments]"""

from __future__ import annotations

import fcntl
import json
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from pathlib import Path
from typing import Callable

from free_loopback import free

SOURCE = Path(__file__).resolve().parents[3]
COMPARE = SOURCE / "bench" / "compare"
DAEMONS = Path(__file__).resolve().parent / "daemons.sh"
DIR = Path(sys.argv.pop(1)).resolve() if __name__ == "__main__" else Path()
TMP = DIR / "tmp"  # the hosts' work folders: this test run's own

PROGRAM = """#!/bin/sh
{extra}
sleep {sleep}
printf 'Prime Count: 5761455\\nTime: {printed}000 seconds\\n'
"""


# An engine's transfer of a bundle (Slurm's sbcast; for Ansible the ssh of a module, which
# carries the bundle, and not the raw uname of the architectures), held until the ship file.
TRANSFER_HELD = """#!/bin/bash
if [[ $(basename "$0") == sbcast || ${{@: -1}} == *python3* ]]; then
    touch {held}/held-$$
    until [ -e {ship} ]; do sleep 0.05; done
fi
exec {real} "$@"
"""


def reap(process: subprocess.Popen[str], work: Path) -> None:
    """A controller a failed test left: its held steps let go, stopped as a user would,
    then killed."""
    for word in ("ship", "go"):
        (work / word).touch()
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=120)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def program(folder: Path, name: str, printed: str = "0.050", sleep: str = "0.02",
            extra: str = "") -> Path:
    path = folder / name
    path.write_text(PROGRAM.format(printed=printed, sleep=sleep, extra=extra))
    path.chmod(0o755)
    return path


def elf_program(folder: Path, name: str) -> Path:
    """A compiled program printing the benchmark's lines: a fleet asks its hosts'
    architectures for it, as it does for the builds it makes."""
    source = folder / f"{name}.c"
    source.write_text('#include <stdio.h>\n#include <unistd.h>\nint main(void) { usleep(20000); '
                      'printf("Prime Count: 5761455\\nTime: 0.050000 seconds\\n"); }\n')
    subprocess.run(["cc", "-O1", "-o", str(folder / name), str(source)], check=True)
    return folder / name


def compare(*args: str, env: dict[str, str] | None = None) -> subprocess.CompletedProcess[str]:
    return subprocess.run([str(COMPARE), *args], capture_output=True, text=True, timeout=900,
                          stdin=subprocess.DEVNULL, env=env)


def sessions(history: Path) -> list[tuple[int, str]]:
    with sqlite3.connect(history) as connection:
        return connection.execute("SELECT id, machine_name FROM sessions ORDER BY id").fetchall()


def fleet_hosts(history: Path, fleet: int) -> dict[str, str]:
    with sqlite3.connect(history) as connection:
        return dict(connection.execute("SELECT host, state FROM fleet_hosts WHERE fleet_id = ?",
                                       (fleet,)).fetchall())


def leftovers(hosts: tuple[str, str]) -> list[str]:
    """Work folders of these hosts, and processes started in a fleet's work folder
    (runners and the programs they run), that a fleet left on this machine."""
    folders = [p.name for host in hosts for p in TMP.glob(f"primebench-fleet-*-{host}-*")
               if p.is_dir()]
    processes = subprocess.run(["pgrep", "-a", "-f", f"{TMP}/primebench-fleet-"],
                               capture_output=True, text=True).stdout.splitlines()
    return folders + processes


def waiting_runners(host: str) -> list[Path]:
    """Work folders on host whose runner has said it waits for the host's lock."""
    found = []
    for path in TMP.glob(f"primebench-fleet-*-{host}-*/results.jsonl"):
        try:
            lines = path.read_text().splitlines()
        except OSError:  # removed meanwhile
            continue
        if any(line.endswith("}") and json.loads(line).get("kind") == "waiting"
               for line in lines):
            found.append(path)
    return found


class Fleet(unittest.TestCase):
    down_hides_architecture = False
    engine: list[str] = []
    hosts: tuple[str, str] = ("", "")

    def setUp(self) -> None:
        self.work = Path(tempfile.mkdtemp(prefix=f"{self.id().split('.')[-1]}-", dir=DIR))
        self.history = self.work / "history.sqlite"
        self.results = self.work / "results"

    def fleet(self, *args: str) -> subprocess.CompletedProcess[str]:
        return compare("fleet", *self.engine, *args, "--results", str(self.results),
                       "--history", str(self.history))

    def stop(self, host: str) -> None:
        raise NotImplementedError

    def start(self, host: str) -> None:
        raise NotImplementedError

    def check_two_hosts(self, done: subprocess.CompletedProcess[str], builds: list[str]) -> None:
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        first, second = self.hosts
        lines = done.stdout.splitlines()
        self.assertEqual(lines[0], "fleet 1")
        self.assertEqual(lines[-1], "fleet 1")
        self.assertIn(f"| build | {first} | {second} |", lines)
        for build in builds:
            self.assertIn(f"| {build} | 50–51 ms (1.00) | 50–51 ms (1.00) |", lines)
        self.assertEqual(sorted(name for _, name in sessions(self.history)), sorted(self.hosts))
        folder = self.results / "fleet-1"
        for name in ("table.md", "merged.json", "chart.svg", "report.html"):
            self.assertTrue((folder / name).is_file(), name)
        for host in self.hosts:
            summary = json.loads((folder / "hosts" / host / "summary.json").read_text())
            self.assertEqual([b["name"] for b in summary["builds"]], builds)
            self.assertTrue(all(len(b["sha256"]) == 64 for b in summary["builds"]))
            self.assertIn("architecture", summary["machine"])
            self.assertIsInstance(summary["machine"]["steal_percent"], float)
        self.assertEqual(leftovers(self.hosts), [])

    def test_two_hosts_and_a_name_that_is_shell(self) -> None:
        owned = self.work / "owned"
        name = f"x$(touch {owned})"
        done = self.fleet("--program", f"plain={program(self.work, 'plain')}",
                          "--program", f"{name}={program(self.work, 'other')}", "--runs", "2")
        self.check_two_hosts(done, ["plain", name])
        self.assertFalse(owned.exists(), "a build name ran as a command")

    def fleet_while_down(self, host: str, runs: str,
                         path: Path | None = None) -> subprocess.CompletedProcess[str]:
        """A fleet of the program 'plain' while host is down: exit 3, host started again after."""
        self.stop(host)
        try:
            done = self.fleet("--program", f"plain={path or program(self.work, 'plain')}",
                              "--runs", runs, "--host-timeout", "120")
        finally:
            self.start(host)
        self.assertEqual(done.returncode, 3, done.stdout + done.stderr)
        return done

    def test_host_down_gives_exit_3_and_resume_finishes(self) -> None:
        first, second = self.hosts
        done = self.fleet_while_down(second, "2", elf_program(self.work, "plain"))
        unknown = f"architecture not known (unreachable?): {second}"
        self.assertEqual(unknown in done.stdout, self.down_hides_architecture, done.stdout)
        self.assertIn(f"| build | {first} | {second} (lost) |", done.stdout)
        self.assertIn("| plain | 50–51 ms (1.00) | – |", done.stdout)
        self.assertIn(f"- {second}: lost:", done.stdout)
        self.assertEqual(fleet_hosts(self.history, 1), {first: "done", second: "lost"})
        self.assertEqual([name for _, name in sessions(self.history)], [first])

        # The shipped folder as a runner of an older version left it: resume ships afresh.
        older = self.results / "fleet-1" / "ship" / "primebench_compare" / "fleet" / "host.py"
        older.write_text("raise SystemExit('a runner of an older version')\n")
        resumed = compare("fleet", "resume", "1", "--history", str(self.history))
        self.assertEqual(resumed.returncode, 0, resumed.stdout + resumed.stderr)
        self.assertIn(f"resuming 1 of 2 hosts: {second}", resumed.stderr)
        self.assertIn(f"| build | {first} | {second} |", resumed.stdout)
        self.assertNotIn("architecture not known", resumed.stdout, "resume did not look again")
        self.assertEqual([name for _, name in sessions(self.history)], [first, second])
        self.assertEqual(fleet_hosts(self.history, 1), {first: "done", second: "done"})
        shown = compare("fleet", "show", "1", "--history", str(self.history))
        self.assertEqual(shown.returncode, 0)
        self.assertIn("| plain | 50–51 ms (1.00) | 50–51 ms (1.00) |", shown.stdout)
        listed = compare("history", "--history", str(self.history))
        self.assertIn("| 1 | ", listed.stdout.split("fleets")[1])
        self.assertEqual(leftovers(self.hosts), [])

    def test_tampered_program_is_refused_and_never_run(self) -> None:
        first, second = self.hosts
        self.fleet_while_down(second, "1")
        # Between the fleet and its resume, the shipped program is changed.
        ran = self.work / "tampered-program-ran"
        program(self.results / "fleet-1" / "ship" / "programs", "0", extra=f"touch {ran}")
        resumed = compare("fleet", "resume", "1", "--history", str(self.history))
        self.assertEqual(resumed.returncode, 1, resumed.stdout + resumed.stderr)
        self.assertIn(f"- {second}: refused: program of plain does not match its sum",
                      resumed.stdout)
        self.assertFalse(ran.exists())
        self.assertEqual(fleet_hosts(self.history, 1), {first: "done", second: "refused"})
        self.assertEqual(leftovers(self.hosts), [])

    def test_a_hung_host_is_lost_after_host_timeout(self) -> None:
        first, _ = self.hosts
        hung = program(self.work, "hung", sleep="120")
        started = time.monotonic()
        done = self.fleet("--program", f"hung={hung}", "--runs", "1", "--host-timeout", "5",
                          *self.only(first))
        self.assertEqual(done.returncode, 3, done.stdout + done.stderr)
        self.assertLess(time.monotonic() - started, 100, "the hung program ran on")
        self.assertIn(f"| build | {first} (lost) |", done.stdout)
        self.assertIn(f"- {first}: lost: ", done.stdout)
        self.assertIn(" 5 s", done.stdout)
        self.assertEqual(leftovers(self.hosts), [])
        self.check_runner_stopped_itself(first)
        # Resume waits as long as it is told now, and keeps the work folder when asked.
        resumed = compare("fleet", "resume", "1", "--host-timeout", "7", "--keep",
                          "--history", str(self.history))
        kept = [path for path in TMP.glob(f"primebench-fleet-*-{first}-*") if path.is_dir()]
        for path in kept:
            shutil.rmtree(path)
        self.assertEqual(resumed.returncode, 3, resumed.stdout + resumed.stderr)
        self.assertIn(" 7 s", resumed.stdout)
        self.assertNotIn(" 5 s", resumed.stdout)
        self.assertEqual(len(kept), 1, "--keep on resume")
        self.assertEqual(leftovers(self.hosts), [])

    def only(self, host: str) -> list[str]:
        raise NotImplementedError

    def check_runner_stopped_itself(self, host: str) -> None:
        """The lost host's runner was told to stop and stopped its program itself (a
        runner killed outright leaves its program running, whatever the engine does)."""

    def test_a_stopped_controller_stops_the_hosts_and_resume_finishes(self) -> None:
        # Each stop signal in each phase: as soon as the fleet has its number (before the
        # play), while the bundle is on its way to each host (the engine's transfer held by
        # a stand-in until the controller has begun to stop: the ship file), and once a
        # runner runs its program (which waits for the go file). Each phase lasts until the
        # test has acted.
        started, ship, go = self.work / "started", self.work / "ship", self.work / "go"
        slow = program(self.work, "slow", extra=f"touch {started}\n"
                                                f"until [ -e {go} ]; do sleep 0.05; done")
        shims = self.work / "shims"
        shims.mkdir()
        for tool in ("ssh", "sbcast"):
            (shims / tool).write_text(TRANSFER_HELD.format(real=shutil.which(tool),
                                                           held=self.work, ship=ship))
            (shims / tool).chmod(0o755)
        phases: dict[str, Callable[[], bool]] = {
            "before the play": lambda: True,
            "shipping": lambda: len(list(self.work.glob("held-*"))) == len(self.hosts),
            "running": started.exists,
        }
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            for when, ready in phases.items():
                with self.subTest(signal=number.name, when=when):
                    for path in [started, ship, go, *self.work.glob("held-*")]:
                        path.unlink(missing_ok=True)
                    if when != "shipping":
                        ship.touch()
                    self.stop_and_resume(number, when, ready, slow, shims)

    def stop_and_resume(self, number: signal.Signals, when: str, ready: Callable[[], bool],
                        slow: Path, shims: Path) -> None:
        name = f"{number.name}-{when.replace(' ', '-')}"
        history = self.work / f"{name}.sqlite"
        controller = subprocess.Popen(
            [str(COMPARE), "fleet", *self.engine, "--program", f"slow={slow}",
             "--runs", "3", "--results", str(self.work / name), "--history", str(history)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            env={**os.environ, "PATH": f"{shims}:{os.environ['PATH']}"})
        self.addCleanup(reap, controller, self.work)
        assert controller.stdout is not None and controller.stderr is not None
        errors: list[str] = []
        reader = threading.Thread(target=errors.extend, args=(controller.stderr,))
        reader.start()
        self.assertEqual(controller.stdout.readline(), "fleet 1\n")
        self.wait_while_running(controller, ready, f"never {when}")
        if when != "before the play":
            self.assertEqual((self.work / "started").exists(), when == "running")
        controller.send_signal(number)
        if when != "before the play":
            # The engine holds a host until the stop reaches it.
            self.wait_while_running(controller, lambda: any(": stopping the" in line
                                                            for line in errors),
                                    "the controller never stopped its engine")
        for word in ("ship", "go"):
            (self.work / word).touch()
        stdout = controller.stdout.read()
        controller.wait(timeout=300)
        reader.join()
        stderr = "".join(errors)
        self.assertEqual(controller.returncode, 128 + number, stdout + stderr)
        self.assertNotIn("Traceback", stderr)
        self.assertIn(f"stopped by {number.name}", stderr)
        self.assertEqual(set(fleet_hosts(history, 1).values()), {"interrupted"})
        self.assertIn(f"- {self.hosts[0]}: interrupted: stopped by {number.name}", stdout)
        deadline = time.monotonic() + 10  # what the hosts' runners remove as they end
        while leftovers(self.hosts) and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertEqual(leftovers(self.hosts), [])
        resumed = compare("fleet", "resume", "1", "--history", str(history))
        self.assertEqual(resumed.returncode, 0, resumed.stdout + resumed.stderr)
        self.assertEqual(set(fleet_hosts(history, 1).values()), {"done"})
        self.assertEqual(leftovers(self.hosts), [])

    def wait_while_running(self, process: subprocess.Popen[str], ready: Callable[[], bool],
                           failure: str) -> None:
        """Until ready(): a phase held open for the test cannot be missed, so a process
        that ends first, or a wait past 300 s, fails at once."""
        deadline = time.monotonic() + 300
        while not ready():
            if process.poll() is not None or time.monotonic() > deadline:
                self.fail(f"{failure} (status {process.poll()})")
            time.sleep(0.05)

    def test_two_fleets_of_one_history_on_one_host(self) -> None:
        # Numbered 1 and 2 by the one history, on the same host at once: each keeps its
        # own work folder and runs, and the host takes them one after the other.
        first, _ = self.hosts
        finished: dict[str, subprocess.CompletedProcess[str]] = {}

        def run(tag: str) -> None:
            finished[tag] = self.fleet(*self.only(first), "--runs", "3", "--program",
                                       f"{tag}={program(self.work, tag, sleep='0.3')}")

        threads = [threading.Thread(target=run, args=(tag,)) for tag in ("one", "two")]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        for tag, done in finished.items():
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            self.assertIn(f"| {tag} | 50–51 ms (1.00) |", done.stdout)
        self.assertEqual(sorted(done.stdout.splitlines()[0] for done in finished.values()),
                         ["fleet 1", "fleet 2"])
        for fleet in (1, 2):
            self.assertEqual(fleet_hosts(self.history, fleet), {first: "done"})
            self.assertTrue((self.results / f"fleet-{fleet}" / "hosts" / first /
                             "runs.csv").is_file())
        self.assertEqual([name for _, name in sessions(self.history)], [first, first])
        self.assertEqual(leftovers(self.hosts), [])

    def test_usage_errors_before_anything_is_sent(self) -> None:
        plain = f"plain={program(self.work, 'plain')}"
        not_executable = self.work / "data"
        not_executable.write_text("")
        cases = [
            (["--program", f"x={not_executable}"], "not an executable file"),
            (["--program", plain, "--min-runs", "5", "--max-runs", "2"], "--min-runs"),
        ] + self.usage_cases(plain)
        for args, message in cases:
            with self.subTest(args=args):
                done = self.fleet(*args)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertIn(message, done.stderr)
                self.assertNotIn("Traceback", done.stderr)
                self.assertEqual(done.stdout, "")
        self.assertFalse((self.results).exists())
        # resume and show take only what may change; the fleet's own options stay.
        for args, given in [
            (["resume", "1", "--runs", "3"], "--runs 3"),
            (["resume", "1", "--drop-disturbed"], "--drop-disturbed"),
            (["resume", "1", "--program", plain], f"--program {plain}"),
            (["show", "1", "--keep"], "--keep"),
            (["show", "1", "--host-timeout", "9"], "--host-timeout 9"),
        ]:
            with self.subTest(args=args):
                done = compare("fleet", *args, "--history", str(self.history))
                self.assertEqual((done.returncode, done.stdout), (2, ""), done.stderr)
                self.assertEqual(done.stderr, f"bench/compare fleet {args[0]}: unrecognized "
                                              f"arguments: {given} (see bench/compare fleet "
                                              f"{args[0]} --help)\n")

    def usage_cases(self, plain: str) -> list[tuple[list[str], str]]:
        return []


class AnsibleFleet(Fleet):
    hosts = ("a", "b")
    down_hides_architecture = True
    engine = ["--ansible", str(DIR / "inventory.ini")]

    def stop(self, host: str) -> None:
        subprocess.run(["bash", str(DAEMONS), "ssh-host", str(DIR), host, "stop"], check=True)

    def start(self, host: str) -> None:
        subprocess.run(["bash", str(DAEMONS), "ssh-host", str(DIR), host, "start"], check=True)

    def only(self, host: str) -> list[str]:
        return ["--limit", host]

    def usage_cases(self, plain: str) -> list[tuple[list[str], str]]:
        bad_inventory = self.work / "bad.ini"
        bad_inventory.write_text("[hosts]\n../escape ansible_host=127.0.0.1\n")
        return [
            (["--program", plain, "--limit", "nosuchhost"], "no hosts to target"),
            (["--ansible", str(self.work / "none.ini"), "--program", plain],
             "no such inventory file"),
        ]

    def test_a_lock_path_that_is_shell_is_one_argument(self) -> None:
        # The inventory's own variable, as hostile as a name can be: it must reach the
        # runner as one path, never pass through a shell on the host.
        lock = self.work / "x $(touch owned)"
        inventory = self.work / "hostile.ini"
        inventory.write_text("".join(
            (line.split(" primebench_lock=")[0] + f' primebench_lock="{lock}"\n'
             if line.startswith("a ") else line)
            for line in (DIR / "inventory.ini").read_text().splitlines(keepends=True)))
        done = compare("fleet", "--ansible", str(inventory), "--limit", "a", "--keep",
                       "--program", f"plain={program(self.work, 'plain')}", "--runs", "1",
                       "--results", str(self.results), "--history", str(self.history))
        kept = [path for path in TMP.glob("primebench-fleet-*-a-*") if path.is_dir()]
        owned = [path / "owned" for path in kept + [self.work] if (path / "owned").exists()]
        for path in kept:
            shutil.rmtree(path)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(owned, [], "the lock variable ran as a command")
        self.assertTrue(lock.is_file(), "no lock file of exactly that name")

    def test_a_host_without_its_work_place_is_lost_with_the_reason(self) -> None:
        missing = self.work / "no such folder"
        inventory = self.work / "no-tmp.ini"
        inventory.write_text("".join(
            (line.rstrip("\n") + f' primebench_tmp="{missing}"\n' if line.startswith("a ")
             else line)
            for line in (DIR / "inventory.ini").read_text().splitlines(keepends=True)))
        done = compare("fleet", "--ansible", str(inventory), "--runs", "1",
                       "--program", f"plain={program(self.work, 'plain')}",
                       "--results", str(self.results), "--history", str(self.history))
        self.assertEqual(done.returncode, 3, done.stdout + done.stderr)
        self.assertIn(f"- a: lost: cannot make a work folder in {missing}: "
                      f"No such file or directory\n", done.stdout)
        self.assertEqual(fleet_hosts(self.history, 1), {"a": "lost", "b": "done"})
        self.assertEqual(leftovers(self.hosts), [])

    def test_second_fleet_on_a_locked_host_waits(self) -> None:
        log = self.work / "order.log"
        lock = DIR / "ssh" / "a" / "fleet.lock"
        programs = {tag: program(self.work, tag, extra=f"echo {tag} >> {log}; sleep 0.05; "
                                                       f"echo {tag} >> {log}")
                    for tag in ("one", "two")}
        holder = os.open(lock, os.O_RDWR | os.O_CREAT, 0o600)
        fcntl.flock(holder, fcntl.LOCK_EX)
        finished: dict[str, subprocess.CompletedProcess[str]] = {}

        def run(tag: str) -> None:
            finished[tag] = compare("fleet", *self.engine, "--limit", "a", "--program",
                                    f"{tag}={programs[tag]}", "--runs", "3",
                                    "--results", str(self.work / f"results-{tag}"),
                                    "--history", str(self.work / f"{tag}.sqlite"))

        threads = [threading.Thread(target=run, args=(tag,)) for tag in programs]
        for thread in threads:
            thread.start()
        try:
            # Both runners are on the host and wait, each having said so in its lines.
            while (len(waiting_runners("a")) < 2
                   and any(thread.is_alive() for thread in threads)):
                time.sleep(0.2)
            waiting = waiting_runners("a")
            self.assertEqual(len(waiting), 2, "the runners never waited")
            for results in waiting:
                # Two controllers, each with its own history and both fleet 1: two folders,
                # neither removed by the other, and private to the host's user.
                for path, mode in [(results.parent, 0o700), (results, 0o600),
                                   (results.parent / "manifest.json", 0o600),
                                   (results.parent / "programs" / "0", 0o700)]:
                    self.assertEqual(oct(path.stat().st_mode & 0o777), oct(mode), path)
            self.assertFalse(log.exists(), "a fleet ran while another held the host's lock")
        finally:
            os.close(holder)
            for thread in threads:
                thread.join()
        for tag in programs:
            self.assertEqual(finished[tag].returncode, 0, finished[tag].stderr)
        order = log.read_text().split()
        self.assertEqual(len(order), 16)  # a warm-up and 3 rounds, two lines each, two fleets
        self.assertEqual(order, sorted(order, key=order[0].__ne__), "the fleets interleaved")


class SlurmFleet(Fleet):
    hosts = ("n1", "n2")
    down_hides_architecture = False  # slurmctld remembers what the node told it
    engine = ["--slurm"]

    def stop(self, host: str) -> None:
        subprocess.run(["bash", str(DAEMONS), "slurmd", str(DIR), host, "stop"], check=True)
        # Until slurmctld has seen the node go, it would still hand it out.
        subprocess.run(["scontrol", "update", f"nodename={host}", "state=down",
                        "reason=fleet test"], check=True)

    def start(self, host: str) -> None:
        subprocess.run(["scontrol", "update", f"nodename={host}", "state=resume"], check=False)
        subprocess.run(["bash", str(DAEMONS), "slurmd", str(DIR), host, "start"], check=True)

    def only(self, host: str) -> list[str]:
        return ["--nodes", host]

    def check_runner_stopped_itself(self, host: str) -> None:
        # srun answers a SIGTERM with a SIGKILL of the task ("Killed"). A runner given
        # SIGTERM while Python still starts ends by it ("Terminated"), before any program.
        stderr = (self.results / "fleet-1" / "fetched" / f"{host}.stderr").read_text()
        self.assertRegex(stderr, r"task 0: (Exited with exit code 143|Terminated)\n")

    def usage_cases(self, plain: str) -> list[tuple[list[str], str]]:
        return [(["--program", plain, "--nodes", "n[1-"], "not a Slurm node list")]

    def test_slurmd_killed_mid_run_is_lost_then_resumed(self) -> None:
        first, second = self.hosts
        started = self.work / "started"
        slow = program(self.work, "slow", sleep="1", extra=f"touch {started}-$SLURMD_NODENAME")
        process = subprocess.Popen(
            [str(COMPARE), "fleet", *self.engine, "--program", f"slow={slow}", "--runs", "10",
             "--host-timeout", "20", "--results", str(self.results),
             "--history", str(self.history)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(reap, process, self.work)
        self.wait_while_running(process, Path(f"{started}-{second}").exists,
                                f"{second} never ran its program")
        subprocess.run(["bash", str(DAEMONS), "slurmd", str(DIR), second, "kill"], check=True)
        try:
            stdout, stderr = process.communicate(timeout=600)
        finally:
            self.start(second)
        self.assertEqual(process.returncode, 3, stdout + stderr)
        self.assertIn(f"| build | {first} | {second} (lost) |", stdout)
        resumed = compare("fleet", "resume", "1", "--history", str(self.history))
        self.assertEqual(resumed.returncode, 0, resumed.stdout + resumed.stderr)
        self.assertIn(f"| build | {first} | {second} |", resumed.stdout)
        self.assertEqual(fleet_hosts(self.history, 1), {first: "done", second: "done"})
        self.assertEqual(leftovers(self.hosts), [])



class AnsibleFleetFiles(unittest.TestCase):
    """A fleet's result files, written as a session writes its own once every host
    that came back is in the history: a write that fails loses no host's runs."""

    def test_a_failed_write_keeps_every_host_and_show_writes_the_files_again(self) -> None:
        work = Path(tempfile.mkdtemp(prefix="files-", dir=DIR))
        history, results = work / "history.sqlite", work / "results"
        # Host c is named in the inventory, but nothing answers at its address.
        inventory = work / "inventory.ini"
        lines = (DIR / "inventory.ini").read_text().splitlines(keepends=True)
        first = next(line for line in lines if line.startswith("a "))
        address = first.split("ansible_host=")[1].split()[0]
        port = next(port for port in range(29999, 20000, -1) if free(address, port))
        lines.insert(lines.index("[hosts:vars]\n"),
                     f"c ansible_host={address} ansible_port={port}\n")
        inventory.write_text("".join(lines))
        # The folder for each host's files is taken by a file: no host folder can be made.
        (results / "fleet-1").mkdir(parents=True)
        (results / "fleet-1" / "hosts").write_text("in the way\n")
        done = compare("fleet", "--ansible", str(inventory), "--runs", "2", "--html",
                       "--program", f"plain={program(work, 'plain')}",
                       "--results", str(results), "--history", str(history))
        self.assertEqual((done.returncode, done.stdout), (2, "fleet 1\n"), done.stderr)
        errors = [line for line in done.stderr.splitlines() if line.startswith("bench/compare")]
        self.assertEqual(errors, [done.stderr.splitlines()[-1]], done.stderr)
        self.assertRegex(errors[0], rf"^bench/compare: cannot write {results}/fleet-1/hosts/a: "
                                    r"Not a directory: .*\(fleet show N writes them again\)$")
        self.assertEqual(fleet_hosts(history, 1), {"a": "done", "b": "done", "c": "lost"})
        self.assertEqual(sorted(name for _, name in sessions(history)), ["a", "b"])

        (results / "fleet-1" / "hosts").unlink()
        shown = compare("fleet", "show", "1", "--history", str(history))
        self.assertEqual(shown.returncode, 3, shown.stdout + shown.stderr)
        self.assertIn("| build | a | b | c (lost) |", shown.stdout)
        # The chart has the hosts that finished; the lost one has no bar.
        self.assertIn(f"results in {results}/fleet-1: table.md, merged.json, chart.svg, "
                      f"report.html, hosts/", shown.stdout)
        chart = (results / "fleet-1" / "chart.svg").read_text()
        self.assertEqual([name for name in "abc" if f">{name}</text>" in chart], ["a", "b"])
        for host in ("a", "b"):
            folder = results / "fleet-1" / "hosts" / host
            self.assertEqual(sorted(path.name for path in folder.iterdir()),
                             ["chart.svg", "report.html", "runs.csv", "summary.json",
                              "table.md"])
            # The warm-up and two timed runs, and the table of those two.
            self.assertEqual(len((folder / "runs.csv").read_text().splitlines()), 1 + 3)
            self.assertIn("| plain | 2 |", (folder / "table.md").read_text())
        self.assertFalse((results / "fleet-1" / "hosts" / "c").exists())
        self.assertEqual(leftovers(("a", "b")), [])


if __name__ == "__main__":
    os.environ["SLURM_CONF"] = str(DIR / "slurm" / "slurm.conf")
    os.environ["TMPDIR"] = str(TMP)  # where a Slurm job makes the work folder
    unittest.main()
