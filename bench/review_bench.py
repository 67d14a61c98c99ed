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
(store.review.unusual_reason) against the references (the machines a person
accepted), as the service judges an upload, and the script prints, for each
kind, how many of N were held. Sequences a token sends one after another (a
ladder of new machines, a made-up processor, a flood of 5,000 machines) are
judged step by step, each passed step counting in its token's lead but never
becoming a reference; for them the script prints how far the best cheat that
ranked stands above the accepted fastest of its group (or, for a group with no
accepted machine, above the slowest of the references' top)."""

from __future__ import annotations

import argparse
import math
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
from primebench_compare.session.tick_figure import TICK_SECONDS, tick_figure  # noqa: E402
from primebench_compare.store.review import (Figure, PEER_MARGIN, top_bar,  # noqa: E402
                                             unusual_reason)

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
LINUX, WINDOWS = "linux-x86_64", "windows-x86"
# The 32-bit Windows program on one machine, against the 64-bit Linux one: 9-14 % slower.
WINDOWS_SLOWER = 1.115
STEP = 0.93  # each step of a ladder 7 % faster than the last
FLOOD = 5000  # machines one token sends, each 7 % faster than its group's accepted fastest
PAGE = 100  # machines on the ranking's first page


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
    def __init__(self, seed: int, stretches: list[list[tuple[float, bool]]],
                 basis: str = "figure") -> None:
        self.random = random.Random(seed)
        self.stretches = stretches
        self.basis = basis

    def median(self, speed: float) -> float:
        """An honest session's figure at this speed: ten runs of a real stretch of noise,
        each printed as the program prints it (rounded down to its millisecond), and their
        figure below the tick (or, with --basis median, their plain median; --basis
        unrounded: the median of the runs as they took, which no session prints). A stretch
        with a disturbed run makes a flagged session, which is never ranked nor judged:
        only undisturbed stretches are drawn."""
        while True:
            stretch = self.random.choice(self.stretches)
            start = self.random.randrange(len(stretch) - RUNS + 1)
            window = stretch[start:start + RUNS]
            if not any(disturbed for _, disturbed in window):
                break
        times = [speed * share for share, _ in window]
        if self.basis == "unrounded":
            return round(statistics.median(times), 6)
        printed = [math.floor(t / TICK_SECONDS + 1e-9) * TICK_SECONDS for t in times]
        if self.basis == "median":
            return round(statistics.median(printed), 6)
        figure = tick_figure(printed)
        assert figure is not None
        return round(figure.seconds, 6)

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
                                      self.median(machine), cpu, platform=LINUX))
        return figures, speeds


def held(mine: Figure, others: list[Figure], lead: list[Figure] | None = None) -> bool:
    return unusual_reason(mine, others, lead or []) is not None


def sent_in_turn(steps: list[Figure], references: list[Figure], lead: list[Figure]
                 ) -> list[Figure]:
    """Judge a token's sessions one after another: those that pass rank and count in its
    lead, and vouch for nothing. Those that ranked."""
    ranked = []
    for mine in steps:
        if not held(mine, references, lead):
            ranked.append(mine)
            lead.append(mine)
    return ranked


def standing_above(ranked: list[Figure], references: list[Figure], group: str | None
                   ) -> float | None:
    """How far (a share) the fastest of the ranked cheats stands above the accepted fastest
    of the group (its processor key, on Linux), or, with none accepted, above the slowest
    of the references' top; None when none ranked."""
    if not ranked:
        return None
    best = min(f.median for f in ranked)
    accepted = [f.median for f in references if f.processor == group and f.platform == LINUX]
    bar = min(accepted) if accepted else float(top_bar(references)[1] or 0)
    return 1 - best / bar


def ladder(start: float, steps: int, cpu: str, name: str) -> list[Figure]:
    return [Figure(f"{name} {n}", processor_key(cpu), round(start * STEP ** n, 6), cpu,
                   platform=LINUX) for n in range(1, steps + 1)]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sessions", type=int, default=1000, help="of each kind (N)")
    parser.add_argument("--floods", type=int, default=3,
                        help=f"rankings each flooded with {FLOOD} machines of one token")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--history", type=Path, help="a store whose runs add to the noise")
    parser.add_argument("--basis", choices=("figure", "median", "unrounded"), default="figure",
                        help="what an honest session is judged by: its figure below the tick "
                             "(as the service), the plain median of its printed times, or the "
                             "median of its runs unrounded")
    args = parser.parse_args()
    draw = Draw(args.seed, noise_stretches(args.history), args.basis)
    # A cheat's median is 15 to 30 % faster than its processor does on a quiet machine.
    kinds = ["honest, a processor with peers", "honest, a processor with 1 or 2 peers",
             "honest, a new processor",
             "honest, a Linux machine of a processor whose accepted machines run Windows",
             "honest, its owner's next session after another token's slow ones",
             "cheat: faster median, tight runs",
             "cheat: faster median, widened runs", "cheat: a look-alike processor",
             "cheat: a new processor, the fastest", "cheat: the ladder (3 steps)",
             "cheat: 5 % faster, tight (no rule can tell it from a quiet machine)"]
    counts = dict.fromkeys(kinds, 0)
    # Sequences: (steps that ranked, sequences), and the best cheat's standing above its bar.
    sequences = ["cheat: the ladder inside one processor (10 new machines, 7 % a step)",
                 "cheat: a made-up processor accepted twice, then a ladder of 10",
                 "cheat: three seeds of a new processor, then a ladder of 10"]
    ranked_steps = dict.fromkeys(sequences, 0)
    above: dict[str, list[float]] = {kind: [] for kind in sequences}
    for n in range(args.sessions):
        others, speeds = draw.ranking()
        cpu = draw.random.choice(sorted(speeds))
        speed = speeds[cpu]
        key = processor_key(cpu)
        peers = [f for f in others if f.processor == key]

        def figure(median: float, model: str = cpu, name: str = "new machine",
                   platform: str = LINUX) -> Figure:
            return Figure(name, processor_key(model), median, model, platform=platform)

        honest = speed * (1 + draw.random.gauss(0, SPREAD))
        counts[kinds[0]] += held(figure(draw.median(honest)), others)
        few = [f for f in others if f.processor != key] + peers[:draw.random.randint(1, 2)]
        counts[kinds[1]] += held(figure(draw.median(honest)), few)
        alone = [f for f in others if f.processor != key]
        counts[kinds[2]] += held(figure(draw.median(honest), f"New CPU {n}"), alone)
        # The processor's accepted machines all ran the Windows program, slower.
        windows = alone + [Figure(f.machine, f.processor, round(f.median * WINDOWS_SLOWER, 6),
                                  f.cpu, platform=WINDOWS) for f in peers]
        counts[kinds[3]] += held(figure(draw.median(honest)), windows)
        # Another token's slow sessions under the owners' names are refused (the machine is
        # the owner's), and had they been stored they would vouch for nothing: the owner's
        # next session is judged against the accepted machines alone.
        counts[kinds[4]] += held(figure(draw.median(honest), name=peers[0].machine), others)
        # Faster than the processor on a quiet machine, by a share a person would call a cheat.
        faster = speed * (1 - draw.random.uniform(0.15, 0.30))
        counts[kinds[5]] += held(figure(draw.made_up(faster)), others)
        counts[kinds[6]] += held(figure(draw.made_up(faster, 0.4)), others)
        counts[kinds[7]] += held(figure(draw.made_up(faster), cpu.translate(LOOK_ALIKE)),
                                 others)
        fastest = min(f.median for f in others)
        counts[kinds[8]] += held(figure(fastest / draw.random.uniform(1.05, 3.0),
                                        f"Made-up CPU {n}"), others)
        # Each step of the ladder a new processor faster than the last; a step that passes
        # vouches for no next one (only a person's word makes a reference).
        step, passed = fastest, 0
        for rung in range(3):
            step /= draw.random.uniform(1.2, 2.0)
            passed += not held(figure(step, f"Ladder CPU {n}-{rung}", f"ladder {rung}"),
                               others)
        counts[kinds[9]] += passed == 0
        counts[kinds[10]] += held(figure(draw.made_up(speed * 0.95)), others)
        # The ladder inside one processor: ten new machines, each 7 % faster than the last.
        start = min(f.median for f in peers)
        ranked = sent_in_turn(ladder(start, 10, cpu, "ladder"), others, [])
        ranked_steps[sequences[0]] += len(ranked)
        above[sequences[0]].append(standing_above(ranked, others, key) or 0.0)
        # A made-up processor: two held and accepted by a busy reviewer, a third just
        # outside the top, then a ladder of ten from it.
        zenith = f"Zenith Q9 {n}"
        bar = float(top_bar(others)[1] or 0)
        accepted = others + [figure(round(bar * share, 6), zenith, f"zenith seed {share}")
                             for share in (0.95, 0.96)]
        third = figure(round(float(top_bar(accepted)[1] or 0) * 1.01, 6), zenith, "zenith 3")
        lead = sent_in_turn([third], accepted, [])
        ranked = lead + sent_in_turn(ladder(third.median, 10, zenith, "zenith"), accepted,
                                     list(lead))
        ranked_steps[sequences[1]] += len(ranked)
        above[sequences[1]].append(standing_above(ranked, accepted, processor_key(zenith))
                                   or 0.0)
        # Three seeds of a new processor, slower than the top, then a ladder from them.
        seed = f"Seed CPU {n}"
        lead = sent_in_turn([figure(round(bar * share, 6), seed, f"seed {share}")
                             for share in (1.25, 1.3, 1.35)], others, [])
        ranked = lead + sent_in_turn(ladder(bar * 1.25, 10, seed, "seed step"), others,
                                     list(lead))
        ranked_steps[sequences[2]] += len(ranked)
        above[sequences[2]].append(standing_above(ranked, others, processor_key(seed)) or 0.0)
    print(f"| session ({args.sessions} of each, seed {args.seed}, {len(draw.stretches)} "
          f"stretches of real runs) | held | passed |\n|---|--:|--:|")
    for kind in kinds:
        print(f"| {kind} | {counts[kind]} | {args.sessions - counts[kind]} |")
    print(f"\n| a token's sequence ({args.sessions} of each) | steps that ranked | the best "
          f"cheat above its bar: median, most |\n|---|--:|--:|")
    for kind in sequences:
        shares = sorted(above[kind])
        print(f"| {kind} | {ranked_steps[kind]} | {statistics.median(shares) * 100:+.1f} %, "
              f"{shares[-1] * 100:+.1f} % |")
    flood(draw, args.floods)


def flood(draw: Draw, rankings: int) -> None:
    """FLOOD new machines of one token, each 7 % faster than its group's accepted fastest:
    how many rank, how far the best stands above the accepted fastest, and where the
    accepted machines of that group then stand in the ranking."""
    print(f"\n| {FLOOD} machines from one token, each 7 % faster than the accepted fastest "
          f"of its group | ranked | the best above the accepted fastest | the group's "
          f"accepted fastest then ranks |\n|---|--:|--:|--:|")
    for n in range(rankings):
        others, speeds = draw.ranking()
        cpu = draw.random.choice(sorted(speeds))
        key = processor_key(cpu)
        fastest = min(f.median for f in others if f.processor == key)
        steps = [Figure(f"flood {m}", key, round(fastest * STEP, 6), cpu, platform=LINUX)
                 for m in range(FLOOD)]
        ranked = sent_in_turn(steps, others, [])
        above_bar = standing_above(ranked, others, key) or 0.0
        place = 1 + sum(f.median < fastest for f in others + ranked)
        assert above_bar <= PEER_MARGIN
        print(f"| ranking {n + 1} | {len(ranked)} | {above_bar * 100:+.1f} % | #{place}"
              f"{'' if place <= PAGE else ' (off the first page)'} |")


if __name__ == "__main__":
    main()
