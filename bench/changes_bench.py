#!/usr/bin/env python3
"""How often the step finder raises an alarm on a quiet series, and how small a
step it finds reliably, on series made of runs recorded by bench/compare.

A quiet series is SESSIONS sessions of one build, each a stretch of RUNS
consecutive runs of one recording starting at a random round (so a session
keeps the slow spells it happened to catch), with no step. A step is injected
by scaling every time from a random session on; the printed times are rounded
to the clock's millisecond again. Usage: bench/changes_bench.py [SERIES]"""

from __future__ import annotations

import random
import sys
from dataclasses import replace
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "bench"))

from primebench_compare.interpreter import use_debian_python  # noqa: E402

use_debian_python()

from primebench_compare.figures.changes import find_changes  # noqa: E402
from primebench_compare.model import Run  # noqa: E402
from primebench_compare.report.runs_csv import read_csv  # noqa: E402

DATA = ROOT / "tests" / "companion" / "data"
SESSIONS, RUNS = 20, 10
STEPS = [1.0, 2.0, 3.0, 5.0, 10.0]
SEED = 24


def pools() -> dict[str, list[Run]]:
    """Step-free stretches of timed runs: each build of each recording, and the
    recording with a shift of speed cut at it. The busy-neighbour recording is
    left out: its neighbour came and went, a step of its own; so is the 14 ms one whose
    halves straddle two ticks, whose machine got faster half way."""
    found = {}
    for name, cut in [("same-program-twice", None), ("release-and-O0", None),
                      ("speed-shift-at-round-40", 40), ("quiet-14ms", None),
                      ("loaded-14ms", None)]:
        runs = [run for run in read_csv(DATA / f"{name}.csv") if run.round > 0 and run.ok]
        for build in dict.fromkeys(run.build for run in runs):
            mine = [run for run in runs if run.build == build]
            if cut is None:
                found[f"{name}/{build}"] = mine
            else:
                found[f"{name}/{build} <{cut}"] = [r for r in mine if r.round < cut]
                found[f"{name}/{build} >={cut}"] = [r for r in mine if r.round >= cut]
    return found


def scaled(run: Run, factor: float) -> Run:
    printed = None if run.printed_seconds is None else round(run.printed_seconds * factor, 3)
    process = None if run.process_seconds is None else run.process_seconds * factor
    return replace(run, printed_seconds=printed, process_seconds=process)


def series(pool: list[Run], rng: random.Random, step: float, at: int) -> list[list[Run]]:
    made = []
    for k in range(SESSIONS):
        start = rng.randrange(len(pool))
        runs = [pool[(start + j) % len(pool)] for j in range(RUNS)]
        factor = 1 + step / 100 if k >= at else 1.0
        made.append([replace(scaled(run, factor), round=j + 1) for j, run in enumerate(runs)])
    return made


def main() -> None:
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 100
    rng = random.Random(SEED)
    found = pools()
    print(f"{SESSIONS} sessions of {RUNS} runs a series, {count} series a pool and step size")
    print("| pool | runs | quiet series with an alarm | "
          + " | ".join(f"{s:g} % found" for s in STEPS) + " |")
    print("|---|--:|--:|" + "--:|" * len(STEPS))
    alarms_total = 0
    hits_total = dict.fromkeys(STEPS, 0)
    for label, pool in found.items():
        build = pool[0].build
        alarms = sum(bool(find_changes(series(pool, rng, 0.0, SESSIONS), build))
                     for _ in range(count))
        hits = {}
        for step in STEPS:
            hit = 0
            for _ in range(count):
                at = rng.randrange(4, SESSIONS - 3)
                changes = find_changes(series(pool, rng, step, at), build)
                hit += any(abs(c.index - at) <= 1 and c.percent > 0 for c in changes)
            hits[step] = hit
            hits_total[step] += hit
        alarms_total += alarms
        print(f"| {label} | {len(pool)} | {alarms}/{count} | "
              + " | ".join(f"{hits[s]}/{count}" for s in STEPS) + " |")
    total = count * len(found)
    print(f"| all | | {alarms_total}/{total} | "
          + " | ".join(f"{hits_total[s]}/{total}" for s in STEPS) + " |")


if __name__ == "__main__":
    main()
