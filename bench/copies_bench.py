#!/usr/bin/env python3
"""Two figures of copies at once, each a ratio measured within one run of this
script, in rounds that alternate the two sides so that a slow spell of the
machine falls on both:

- two copies against one: the rate of a window of 2 copies over that of a
  window of 1 copy in the same round (2.0 is linear);
- the companion's own work between runs: the rate of a window of 1 copy (each
  run started, reaped, its output read and checked, and recorded) over the rate
  of a plain shell loop running the same program as often as it can for as long
  (`while ...; do program >/dev/null; done`, timed from outside), pinned alike.

Each figure is the median over the rounds with its 95 % interval. A third figure
says the companion's cost alone, which the machine's drifts hide in the second:
the same two sides, each round, with a stand-in that prints the program's two
lines and exits (built here with cc), as microseconds a run more than the shell
loop's and that over one run of the program. Usage:
bench/copies_bench.py [PROGRAM] [--rounds N] [--seconds S] [--cpus A,B]
(default: build/release/primebench, 10 rounds of 3 s windows, the first two CPUs
this process may use)."""

from __future__ import annotations

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "bench"))

from primebench_compare.interpreter import use_debian_python  # noqa: E402

use_debian_python()

from primebench_compare.session.copies import run_window, window_rate  # noqa: E402
from primebench_compare.session.rounds import median_interval  # noqa: E402

# The program a given count of times, back to back: a clock read each run would add to
# the shell's own work, so the count is the companion's window's just before.
SHELL_LOOP = 'i=0; while [ "$i" -lt "$2" ]; do "$1" > /dev/null; i=$((i + 1)); done'


# Prints what the program prints and exits: its runs cost the starting, reaping and
# checking alone.
STAND_IN = (b'#include <stdio.h>\nint main(void) { puts("Prime Count: 5761455"); '
            b'puts("Time: 0.016000 seconds"); return 0; }\n')


def build_stand_in(scratch: Path) -> Path | None:
    """The stand-in built with the system's cc; None when there is none."""
    compiler = shutil.which("cc")
    if compiler is None:
        return None
    source, built = scratch / "stand_in.c", scratch / "stand_in"
    source.write_bytes(STAND_IN)
    subprocess.run([compiler, "-O2", "-o", str(built), str(source)], check=True)
    return built


def shell_rate(program: Path, runs: int, cpu: int) -> float:
    """Runs a second of the plain shell loop, pinned to one CPU."""
    start = time.perf_counter()
    subprocess.run(["taskset", "-c", str(cpu), "sh", "-c", SHELL_LOOP, "loop", str(program),
                    str(runs)], check=True)
    return runs / (time.perf_counter() - start)


def companion_rate(program: Path, copies: int, seconds: float, scratch: Path,
                   cpus: list[int]) -> tuple[float, int]:
    """Runs a second of a window of copies, and how many runs it had; every run is
    checked as a session checks it, and a wrong one stops the benchmark."""
    runs = run_window("bench", 1, program, copies, seconds, scratch, cpus[:copies])
    wrong = [run.reason for run in runs if not run.ok]
    if wrong:
        sys.exit(f"copies_bench: {program}: {wrong[0]}")
    rate = window_rate(runs)
    assert rate is not None
    return rate, len(runs)


def shown(name: str, ratios: list[float]) -> str:
    interval = median_interval(ratios)
    bounds = "" if interval is None else f" [{interval[0]:.3f}, {interval[1]:.3f}]"
    return f"{name}: {statistics.median(ratios):.3f}{bounds} (95 % interval, {len(ratios)} rounds)"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("program", nargs="?", type=Path,
                        default=ROOT / "build" / "release" / "primebench")
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--seconds", type=float, default=3.0)
    parser.add_argument("--cpus", help="two CPUs to run on, comma-separated")
    args = parser.parse_args()
    program = args.program.resolve()
    if not os.access(program, os.X_OK):
        sys.exit(f"copies_bench: {program}: no program there: build it with "
                 f"cmake --workflow --preset release, or name one")
    cpus = ([int(cpu) for cpu in args.cpus.split(",")] if args.cpus
            else sorted(os.sched_getaffinity(0))[:2])
    print(f"{program}; CPUs {cpus}; {args.rounds} rounds of {args.seconds:g} s; load "
          f"{os.getloadavg()[0]:.2f}", flush=True)
    two_over_one, own_over_shell, extra_micros, extra_share = [], [], [], []
    with tempfile.TemporaryDirectory(prefix="copies-bench-") as name:
        scratch = Path(name)
        stand_in = build_stand_in(scratch)
        for number in range(1, args.rounds + 1):
            one, runs = companion_rate(program, 1, args.seconds, scratch, cpus)
            two, _ = companion_rate(program, 2, args.seconds, scratch, cpus)
            shell = shell_rate(program, runs, cpus[0])
            two_over_one.append(two / one)
            own_over_shell.append(one / shell)
            line = (f"round {number}: 1 copy {one:.2f}/s, 2 copies {two:.2f}/s, shell loop "
                    f"{shell:.2f}/s")
            if stand_in is not None:
                bare, bare_runs = companion_rate(stand_in, 1, args.seconds / 3, scratch, cpus)
                bare_shell = shell_rate(stand_in, bare_runs, cpus[0])
                extra = 1 / bare - 1 / bare_shell
                extra_micros.append(extra * 1e6)
                extra_share.append(extra * one)
                line += f"; stand-in {extra * 1e6:.0f} µs a run more than the shell's"
            print(line, flush=True)
    print(shown("2 copies / 1 copy", two_over_one))
    print(shown("companion / shell loop, 1 copy", own_over_shell))
    if extra_micros:
        print(shown("companion's own µs a run beyond the shell loop's", extra_micros))
        print(shown("that over one run of the program", extra_share))
    return 0


if __name__ == "__main__":
    sys.exit(main())
