#!/usr/bin/env python3
"""How often the review holds an honest session and passes a cheat (docs/pages.md
has the figures):

    review_bench.py [--sessions N] [--seed S] [--history DB]

A ranking of machines is drawn: processors whose speeds span the real range,
machines of one processor a few percent apart (SPREAD), and every session ten
runs whose noise is a stretch of real recorded runs (tests/companion/data: a busy
neighbour, a speed shift, a program run twice; with --history, every finished
session of that store too, disturbed runs included), each divided by the
quiet speed of its recording (the median of its fastest tenth): load only ever
slows a run. Each drawn session is judged by the store's own rule
(store.review.unusual_reason) against the others, as the service judges an
upload, and the script prints, for each kind, how many of N were held."""

from __future__ import annotations

import argparse
import random
import statistics
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "bench"))

from primebench_compare.interpreter import use_debian_python  # noqa: E402

use_debian_python()

from primebench_compare import store  # noqa: E402
from primebench_compare.model.names import processor_key  # noqa: E402
from primebench_compare.report.runs_csv import read_csv  # noqa: E402
from primebench_compare.store.review import Figure, unusual_reason  # noqa: E402

RECORDED = ROOT / "tests" / "companion" / "data"
RUNS = 10  # rounds of a session
PROCESSORS = 20
# The real range of machines' medians (seconds), and how far machines of one processor
# stand apart (their spread, as a share: memory, cooling, firmware).
FASTEST, SLOWEST = 0.046, 0.108
SPREAD = 0.015
# Machines of each processor: up to this many, so that some have few peers.
MOST_MACHINES = 12
# A look-alike of a processor's name: the letters a cheat swaps for ones that read alike.
LOOK_ALIKE = str.maketrans({"O": "\u041e", "o": "\u043e", "A": "\u0410", "E": "\u0415",
                            "0": "O", "l": "1"})


def noise_stretches(extra: Path | None) -> list[list[tuple[float, bool]]]:
    """Each recording's runs of one build, in order, as shares of its quiet speed (the
    median of its fastest tenth), each with its disturbed mark. A recording whose machine
    changed speed (its name says at which round) is two, one each side."""
    recorded = [(read_csv(path), path.stem) for path in sorted(RECORDED.glob("*.csv"))]
    if extra is not None:
        db = store.open_store(store.location(str(extra)), create=False)
        try:
            recorded += [(store.load_session(db, row.id)[1], "")
                         for row in store.list_sessions(db) if row.status != "running"]
        finally:
            db.close()
    groups: list[list[tuple[float, bool]]] = []
    for runs, name in recorded:
        shift = int(name.rsplit("-", 1)[1]) if name.startswith("speed-shift-at-round-") else 0
        for build in sorted({run.build for run in runs}):
            for part in ((lambda r: r < shift), (lambda r: r >= shift)) if shift else (
                    (lambda r: True),):
                kept = [run for run in runs if run.build == build and run.ok and run.round > 0
                        and run.printed_seconds and part(run.round)]
                if len(kept) >= RUNS:
                    times = sorted(float(run.printed_seconds or 0) for run in kept)
                    quiet = statistics.median(times[:max(1, len(times) // 10)])
                    groups.append([(float(run.printed_seconds or 0) / quiet, run.disturbed)
                                   for run in kept])
    return groups


class Draw:
    def __init__(self, seed: int, stretches: list[list[tuple[float, bool]]]) -> None:
        self.random = random.Random(seed)
        self.stretches = stretches

    def median(self, speed: float) -> float:
        """An honest session's median at this speed: ten runs of a real stretch of noise.
        A stretch with a disturbed run makes a flagged session, which is never ranked nor
        judged: only undisturbed stretches are drawn."""
        while True:
            stretch = self.random.choice(self.stretches)
            start = self.random.randrange(len(stretch) - RUNS + 1)
            window = stretch[start:start + RUNS]
            if not any(disturbed for _, disturbed in window):
                return round(speed * statistics.median(share for share, _ in window), 6)

    def made_up(self, median: float, widened: float = 0.0) -> float:
        """A cheat's median: runs made up around it, tight (within 0.4 %), 3 in 10 of them
        that much slower when widened."""
        runs = [median * (1 + self.random.uniform(-0.002, 0.002))
                * (1 + widened if n % 10 in (3, 6, 9) else 1) for n in range(RUNS)]
        return round(statistics.median(runs), 6)

    def ranking(self) -> tuple[list[Figure], dict[str, float]]:
        """Accepted machines of PROCESSORS processors, and each processor's speed."""
        speeds = {f"CPU model {n:02d}": self.random.uniform(FASTEST, SLOWEST)
                  for n in range(PROCESSORS)}
        figures = []
        for cpu, speed in speeds.items():
            for m in range(self.random.randint(3, MOST_MACHINES)):
                machine = speed * (1 + self.random.gauss(0, SPREAD))
                figures.append(Figure(f"{cpu} machine {m}", processor_key(cpu),
                                      self.median(machine), cpu))
        return figures, speeds


def held(mine: Figure, others: list[Figure]) -> bool:
    return unusual_reason(mine, others) is not None


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sessions", type=int, default=1000, help="of each kind (N)")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--history", type=Path, help="a store whose runs add to the noise")
    args = parser.parse_args()
    draw = Draw(args.seed, noise_stretches(args.history))
    # A cheat's median is 15 to 30 % faster than its processor does on a quiet machine.
    kinds = ["honest, a processor with peers", "honest, a processor with 1 or 2 peers",
             "honest, a new processor", "cheat: faster median, tight runs",
             "cheat: faster median, widened runs", "cheat: a look-alike processor",
             "cheat: a new processor, the fastest", "cheat: the ladder (3 steps)",
             "cheat: 5 % faster, tight (no rule can tell it from a quiet machine)"]
    counts = dict.fromkeys(kinds, 0)
    for n in range(args.sessions):
        others, speeds = draw.ranking()
        cpu = draw.random.choice(sorted(speeds))
        speed = speeds[cpu]
        key = processor_key(cpu)
        peers = [f for f in others if f.processor == key]

        def figure(median: float, model: str = cpu, name: str = "new machine") -> Figure:
            return Figure(name, processor_key(model), median, model)

        honest = speed * (1 + draw.random.gauss(0, SPREAD))
        counts[kinds[0]] += held(figure(draw.median(honest)), others)
        few = [f for f in others if f.processor != key] + peers[:draw.random.randint(1, 2)]
        counts[kinds[1]] += held(figure(draw.median(honest)), few)
        alone = [f for f in others if f.processor != key]
        counts[kinds[2]] += held(figure(draw.median(honest), f"New CPU {n}"), alone)
        # Faster than the processor on a quiet machine, by a share a person would call a cheat.
        faster = speed * (1 - draw.random.uniform(0.15, 0.30))
        counts[kinds[3]] += held(figure(draw.made_up(faster)), others)
        counts[kinds[4]] += held(figure(draw.made_up(faster, 0.4)), others)
        counts[kinds[5]] += held(figure(draw.made_up(faster), cpu.translate(LOOK_ALIKE)),
                                 others)
        fastest = min(f.median for f in others)
        counts[kinds[6]] += held(figure(fastest / draw.random.uniform(1.05, 3.0),
                                        f"Made-up CPU {n}"), others)
        # Each step of the ladder a new processor faster than the last; a step held is no
        # reference for the next (the rule never counts a session it has not passed).
        reference, step, passed = list(others), fastest, 0
        for rung in range(3):
            step /= draw.random.uniform(1.2, 2.0)
            mine = figure(step, f"Ladder CPU {n}-{rung}", f"ladder {rung}")
            if not held(mine, reference):
                passed += 1
                reference.append(mine)
        counts[kinds[7]] += passed == 0
        counts[kinds[8]] += held(figure(draw.made_up(speed * 0.95)), others)
    print(f"| session ({args.sessions} of each, seed {args.seed}, {len(draw.stretches)} "
          f"stretches of real runs) | held | passed |\n|---|--:|--:|")
    for kind in kinds:
        print(f"| {kind} | {counts[kind]} | {args.sessions - counts[kind]} |")


if __name__ == "__main__":
    main()
