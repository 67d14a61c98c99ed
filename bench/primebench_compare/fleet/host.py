"""The part of a fleet that runs on each host, with Python's standard library
alone (started as `python3 -S -m primebench_compare.fleet.host`): it checks
the shipped programs against their sums (and refuses a manifest of another
wire version), takes the host's lock, and runs the session with the same
runner as a local one (session/runner), stopped by a signal as a session is:
only its lines differ (HostLines). Every run and, last, the host's report go
to stdout and to results.jsonl in the work folder, as the model's JSON lines
with the wire's version, each as soon as it is known; a stopped host sends no
report."""

from __future__ import annotations

import argparse
import contextlib
import fcntl
import json
import os
import platform
import shutil
import sys
from pathlib import Path
from typing import IO, Any

from ..model import Run
from ..model.wire import (DONE, REFUSED, WIRE_VERSION, HostReport, Manifest, OtherVersion,
                          run_line, waiting_line)
from ..session import signals
from ..session.build import Build
from ..session.run import Timer, direct_timer, sha256_of
from ..session.runner import Ending, Lines, SessionRunner

EXIT_DONE, EXIT_FAILED_OUTPUT, EXIT_REFUSED = 0, 1, 4


def architecture_matches(wanted: str, machine: str) -> bool:
    """'any' runs everywhere (a script); otherwise the names uname gives."""
    return wanted in ("any", machine)


class Output:
    """One JSON object per line, to stdout (the engine's channel back) and a file."""

    def __init__(self, path: Path) -> None:
        self.file: IO[str] = open(path, "a", encoding="utf-8")
        os.chmod(path, 0o600)

    def __enter__(self) -> Output:
        return self

    def __exit__(self, *_: object) -> None:
        self.file.close()

    def emit(self, record: dict[str, Any]) -> None:
        line = json.dumps(record, sort_keys=True)
        for stream in (self.file, sys.stdout):
            stream.write(line + "\n")
            stream.flush()


def refuse(out: Output, reason: str) -> int:
    out.emit(HostReport(REFUSED, reason).to_json())
    return EXIT_REFUSED


def take_lock(path: Path, wait: bool, out: Output) -> int | None:
    """The host's lock, held until this process ends; None when refused."""
    descriptor = os.open(path, os.O_RDWR | os.O_CREAT, 0o600)
    try:
        fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return descriptor
    except BlockingIOError:
        if not wait:
            os.close(descriptor)
            return None
    out.emit(waiting_line(str(path)))
    fcntl.flock(descriptor, fcntl.LOCK_EX)
    return descriptor


class HostLines(Lines):
    """A host's lines: each run as it is done, and last the host's report. A
    stopped host sends no report: the controller knows it stopped."""

    def __init__(self, out: Output, skipped: list[str]) -> None:
        self.out, self.skipped = out, skipped

    def record(self, run: Run) -> None:
        self.out.emit(run_line(run))

    def end(self, ending: Ending) -> int:
        session = ending.session
        if session.stopped_by is not None:
            return EXIT_DONE
        if ending.cannot_run is not None:  # the host will not start it at all: no run to compare
            return refuse(self.out, f"cannot start {ending.cannot_run}")
        report = HostReport(DONE, machine=session.machine, rounds=session.rounds,
                            pin=None if ending.pin_note else session.options.pin,
                            noise_warnings=session.noise_warnings,
                            notes=[ending.pin_note] if ending.pin_note else [],
                            skipped_builds=self.skipped, date=session.date,
                            timer=session.process_timer)
        self.out.emit(report.to_json())
        return EXIT_FAILED_OUTPUT if any(not run.ok for run in ending.runs) else EXIT_DONE


def run_host(work: Path, manifest: Manifest, timer: Timer, out: Output,
             lock: Path, wait: bool) -> int:
    """Check the programs, take the lock, run the session; the runner's exit status."""
    machine = platform.machine()
    builds = [b for b in manifest.builds if architecture_matches(b.arch, machine)]
    if not builds:
        return refuse(out, f"no build for this machine's architecture ({machine})")
    for build in builds:
        program = work / build.file
        found = sha256_of(program) or "missing"
        if found != build.sha256:
            return refuse(out, f"program of {build.name} does not match its sum "
                               f"(manifest {build.sha256[:16]}, found {found[:16]})")
    held = take_lock(lock, wait, out)
    if held is None:
        return refuse(out, f"another fleet holds the lock {lock}")
    runner = SessionRunner(manifest.options, "builtin")  # direct_timer: the host has no hyperfine
    lines = HostLines(out, [b.name for b in manifest.builds if b not in builds])
    status = runner.run([Build(b.name, work / b.file) for b in builds],
                        contextlib.nullcontext(timer), lines)
    os.close(held)
    return status


def hold_folder(work: Path) -> int:
    """Mark the work folder in use for as long as this runner lives."""
    descriptor = os.open(work, os.O_RDONLY | os.O_DIRECTORY)
    fcntl.flock(descriptor, fcntl.LOCK_EX)
    return descriptor


def remove_stale(work: Path) -> None:
    """Remove the folders that earlier tries of this fleet left on this host
    (the same name but for the last part: the fleet's identity and the host),
    each only once it is provably abandoned: its runner ran (results.jsonl)
    and no runner holds its lock any more."""
    prefix = work.name.rpartition("-")[0] + "-"
    for other in work.parent.glob(prefix + "*"):
        if other == work or not (other / "results.jsonl").is_file():
            continue
        try:
            descriptor = os.open(other, os.O_RDONLY | os.O_DIRECTORY)
        except OSError:
            continue
        try:
            fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
            shutil.rmtree(other, ignore_errors=True)
        except BlockingIOError:
            pass
        finally:
            os.close(descriptor)


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(prog="primebench_compare.fleet.host")
    parser.add_argument("--work", type=Path, required=True)
    parser.add_argument("--lock", type=Path, required=True)
    parser.add_argument("--no-wait", action="store_true",
                        help="refuse instead of waiting when another fleet holds the lock")
    parser.add_argument("--remove", action="store_true",
                        help="remove the work folder when done or stopped (the lines went "
                             "to stdout)")
    args = parser.parse_args(argv)
    # Stopped by the host's time limit or the engine, as a session is: the running
    # program goes too (it leads its own process group, which spawn_and_wait kills
    # on the way out), and no closing line is sent: the controller knows it stopped.
    work: Path = args.work
    status = EXIT_DONE
    with signals.stoppable() as stop:
        try:
            with stop.work():
                hold_folder(work)
                remove_stale(work)
                with Output(work / "results.jsonl") as out:
                    try:
                        manifest = Manifest.from_json(
                            json.loads((work / "manifest.json").read_text()))
                    except OtherVersion as other:
                        status = refuse(out, f"manifest of wire version {other.found}, runner "
                                             f"of wire version {WIRE_VERSION}")
                    else:
                        status = run_host(work, manifest, direct_timer(work), out, args.lock,
                                          not args.no_wait)
        finally:
            if args.remove:
                shutil.rmtree(work, ignore_errors=True)
    return stop.status(status)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
