"""The part of a fleet that runs on each host, with Python's standard library
alone (started as `python3 -S -m primebench_compare.host_runner`): it checks
the shipped programs against their sums, takes the host's lock, and runs
the builds in rounds as a local session does. Every run and, last, the host's
facts go to stdout and to results.jsonl in the work folder as JSON lines,
each as soon as it is known."""

from __future__ import annotations

import argparse
import fcntl
import hashlib
import json
import math
import os
import platform
import signal
import sys
import time
from pathlib import Path
from typing import IO, Any

from .machine import (cpu_ticks, fingerprint, load_average, noise_warnings, steal_percent,
                      steal_warnings)
from .run import check_output, spawn_and_wait

EXIT_DONE, EXIT_FAILED_OUTPUT, EXIT_REFUSED = 0, 1, 4
TICK_SECONDS = 0.001
CONFIDENCE = 0.95


def sha256_of(path: Path) -> str:
    digest = hashlib.sha256()
    with open(path, "rb") as file:
        for block in iter(lambda: file.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def architecture_matches(wanted: str, machine: str) -> bool:
    """'any' runs everywhere (a script); otherwise the names uname gives."""
    return wanted in ("any", machine)


def median_interval(values: list[float]) -> tuple[float, float] | None:
    """Distribution-free 95 % interval for the median from binomial ranks,
    as the controller's statistics compute it, with math alone."""
    n = len(values)
    tail = (1 - CONFIDENCE) / 2
    below, m = 0.0, -1
    for k in range(n):
        below += math.comb(n, k) / 2 ** n
        if below > tail:
            break
        m = k
    if m < 0:
        return None
    ordered = sorted(values)
    return ordered[m], ordered[n - 1 - m]


def is_stable(values: list[float], target_percent: float) -> bool:
    interval = median_interval(values)
    if interval is None:
        return False
    ordered = sorted(values)
    middle = len(ordered) // 2
    median = (ordered[middle] if len(ordered) % 2
              else (ordered[middle - 1] + ordered[middle]) / 2)
    allowed = max(median * target_percent / 100, TICK_SECONDS)
    return max(median - interval[0], interval[1] - median) <= allowed


class Output:
    """One JSON object per line, to stdout (the engine's channel back) and a file."""

    def __init__(self, path: Path) -> None:
        self.file: IO[str] = open(path, "a", encoding="utf-8")

    def emit(self, record: dict[str, Any]) -> None:
        line = json.dumps(record, sort_keys=True)
        for stream in (self.file, sys.stdout):
            stream.write(line + "\n")
            stream.flush()


def refuse(work: Path, reason: str) -> int:
    record = {"kind": "host", "status": "refused", "reason": reason}
    Output(work / "results.jsonl").emit(record)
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
    out.emit({"kind": "waiting", "lock": str(path)})
    fcntl.flock(descriptor, fcntl.LOCK_EX)
    return descriptor


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(prog="host_runner")
    parser.add_argument("--work", type=Path, required=True)
    parser.add_argument("--lock", type=Path, required=True)
    parser.add_argument("--no-wait", action="store_true",
                        help="refuse instead of waiting when another fleet holds the lock")
    args = parser.parse_args(argv)
    # Stopped by the host's time limit or the engine: the running program goes too
    # (it leads its own process group, which spawn_and_wait kills on the way out).
    for stop in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(stop, lambda number, _: sys.exit(128 + number))
    work: Path = args.work
    manifest = json.loads((work / "manifest.json").read_text())
    machine = platform.machine()
    builds = [b for b in manifest["builds"] if architecture_matches(b["arch"], machine)]
    if not builds:
        return refuse(work, f"no build for this machine's architecture ({machine})")
    for build in builds:
        program = work / build["file"]
        found = sha256_of(program) if program.is_file() else "missing"
        if found != build["sha256"]:
            return refuse(work, f"program of {build['name']} does not match its sum "
                                f"(manifest {build['sha256'][:16]}, found {found[:16]})")

    runs_out = Output(work / "results.jsonl")
    lock = take_lock(args.lock, not args.no_wait, runs_out)
    if lock is None:
        return refuse(work, f"another fleet holds the lock {args.lock}")
    options = manifest["options"]
    facts = fingerprint()
    load_start = load_average()
    ticks_start = cpu_ticks()
    pin = options.get("pin")
    notes = []
    if pin is not None:
        if pin in os.sched_getaffinity(0):
            os.sched_setaffinity(0, {pin})
        else:
            notes.append(f"--pin {pin}: not a CPU of this host; runs not pinned")
            pin = None

    names = [b["name"] for b in builds]
    programs = [(b["name"], work / b["file"]) for b in builds]
    printed: dict[str, list[float]] = {name: [] for name in names}
    failed = False

    def one(name: str, program: Path, round_number: int) -> None:
        nonlocal failed
        start = time.time()
        outcome = spawn_and_wait([str(program)], work / "output.txt")
        checked = check_output(outcome.stdout, outcome.returncode)
        if not checked.ok:
            failed = True
        elif checked.printed_seconds is not None and round_number > 0:
            printed[name].append(checked.printed_seconds)
        runs_out.emit({"kind": "run", "build": name, "round": round_number, "ok": checked.ok,
                       "printed_seconds": checked.printed_seconds,
                       "process_seconds": outcome.process_seconds, "reason": checked.reason,
                       "switches": outcome.switches, "off_cpu_seconds": outcome.off_cpu_seconds,
                       "start": start, "end": time.time()})

    for _ in range(options["warmup"]):
        for name, program in programs:
            one(name, program, 0)
    fixed = options["runs"]
    limit = fixed or options["max_runs"]
    round_number = 0
    while round_number < limit:
        round_number += 1
        shift = (round_number - 1) % len(programs)
        for name, program in programs[shift:] + programs[:shift]:
            one(name, program, round_number)
        if (not fixed and round_number >= options["min_runs"]
                and all(is_stable(values, options["target"]) for values in printed.values()
                        if values)):
            break
    load_end = load_average()
    steal = steal_percent(ticks_start, cpu_ticks())
    skipped = [b["name"] for b in manifest["builds"] if b["name"] not in names]
    runs_out.emit({
        "kind": "host", "status": "done", "machine": facts.to_json(), "load_start": load_start,
        "load_end": load_end, "steal_percent": steal,
        "noise_warnings": noise_warnings(facts, load_start) + steal_warnings(steal),
        "rounds": round_number, "pin": pin, "notes": notes, "skipped_builds": skipped})
    os.close(lock)
    return EXIT_FAILED_OUTPUT if failed else EXIT_DONE


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
