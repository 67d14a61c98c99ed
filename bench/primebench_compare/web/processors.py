"""Processors, for the pages and the API alike: each processor (model.processor_key,
so models that read alike are one) with its ranked machines, the median of their
standing medians, and each machine's place among them. Pure: worked out from the
standing sessions already read (store.standing_sessions), with no query of its own.

A percentile compares one machine's standing median with those of the other machines
of its processor: the share of them that are slower (one as fast counts half)."""

from __future__ import annotations

import bisect

import statistics
from collections import Counter
from dataclasses import dataclass
from typing import Sequence

from ..model.names import processor_search
from ..store import Standing
from .ranking import RankRow, counts_in_ranking, processor_names

SORTS = {"median": "fastest first", "machines": "most machines first", "name": "by name"}


@dataclass
class ProcessorListing:
    """A processor as the processors' list shows it."""

    key: str  # model.processor_key: the processor's identity
    name: str  # as most of its machines report it
    machines: int  # ranked machines that have it
    median: float  # the median of their standing medians, in seconds
    figure: float = 0.0  # the median of their standing figures (below the tick), in seconds


@dataclass
class PlacedMachine:
    """A ranked machine among those of its processor."""

    machine: str
    session: str  # the UUID of its standing session
    median: float
    low: float | None
    high: float | None
    percentile: float | None  # % of the processor's other machines slower; None: no other
    # What it is placed by: its figure below the tick, its interval, whether resolved.
    figure: float = 0.0
    figure_low: float | None = None
    figure_high: float | None = None
    resolved: bool = True
    # The release program's platform: with the processor, the group the review judges it in.
    program: str = ""


@dataclass
class ProcessorMachines:
    """A processor's ranked machines, fastest first."""

    key: str
    name: str
    machines: list[PlacedMachine]


def ranked(found: Sequence[tuple[Standing, RankRow]]
           ) -> list[tuple[Standing, RankRow]]:
    """The machines the ranking counts (clean, a release program) that report a processor."""
    return [(s, row) for s, row in found
            if counts_in_ranking(row, False) and row.processor is not None]


def processors(found: Sequence[tuple[Standing, RankRow]]) -> list[ProcessorListing]:
    """Every processor of the ranked machines, by name."""
    rows = [row for _, row in ranked(found)]
    names = processor_names(rows)
    medians: dict[str, list[tuple[float, float]]] = {}
    for row in rows:
        medians.setdefault(str(row.processor), []).append((row.median, row.figure))
    return sorted((ProcessorListing(key, names[key], len(values),
                                    statistics.median(m for m, _ in values),
                                    statistics.median(f for _, f in values))
                   for key, values in medians.items()), key=lambda p: (p.name, p.key))


def chosen(items: list[ProcessorListing], sort: str, search: str) -> list[ProcessorListing]:
    """The processors whose name holds the search (as it reads: look-alike letters, case and
    white space and the words systems add aside), in the order asked for (SORTS)."""
    wanted = processor_search(search)
    kept = [p for p in items if wanted in p.key or search.casefold() in p.name.casefold()]
    if sort == "machines":
        return sorted(kept, key=lambda p: (-p.machines, p.figure, p.name))
    if sort == "name":
        return kept
    return sorted(kept, key=lambda p: (p.figure, p.name))


def percentile(median: float, others: Sequence[float]) -> float | None:
    """The share (%) of the others that are slower than this figure (one as fast counts
    half); None when there is no other."""
    return percentile_among(median, sorted([*others, median]))


def percentile_among(figure: float, ordered: Sequence[float]) -> float | None:
    """percentile of a figure among the others of ordered (every figure, this one among
    them, sorted), found by halving: a processor of thousands of machines costs no more
    than a sort."""
    others = len(ordered) - 1
    if others < 1:
        return None
    below, above = bisect.bisect_left(ordered, figure), bisect.bisect_right(ordered, figure)
    slower = (len(ordered) - above) + 0.5 * (above - below - 1)
    return 100 * slower / others


# (machine, its standing session's UUID, median, low, high, processor as it reports it,
# the figure below the tick: figure, low, high, resolved, and its release program's
# platform)
StandingMedian = tuple[str, str, float, float | None, float | None, str | None,
                       float, float | None, float | None, bool, str]


def placed(found: Sequence[tuple[Standing, RankRow]], key: str
           ) -> ProcessorMachines | None:
    """The ranked machines of this processor, each with its percentile among them; None
    when no ranked machine has it."""
    return placed_standing(key, [(row.machine, s.uuid, row.median, row.low, row.high, row.cpu,
                                  row.figure, row.figure_low, row.figure_high, row.resolved,
                                  row.program)
                                 for s, row in ranked(found) if row.processor == key])


def placed_standing(key: str, found: Sequence[StandingMedian]) -> ProcessorMachines | None:
    """A processor's ranked machines as the store reads them (store.processor_standing),
    fastest first, each with its percentile among them; None when there is none."""
    if not found:
        return None
    ordered = sorted(item[6] for item in found)
    machines = [PlacedMachine(machine, uuid, median, low, high, percentile_among(figure, ordered),
                              figure, figure_low, figure_high, resolved, program)
                for machine, uuid, median, low, high, _, figure, figure_low, figure_high,
                resolved, program in found]
    machines.sort(key=lambda m: (m.figure, m.machine))
    counts = Counter(item[5] for item in found if item[5] is not None)
    name = min(counts, key=lambda cpu: (-counts[cpu], cpu)) if counts else key
    return ProcessorMachines(key, name, machines)


def ordinal(number: int) -> str:
    """1st, 2nd, 3rd, 4th ... 11th, 12th, 13th ... 21st."""
    if 10 <= number % 100 <= 20:
        return f"{number}th"
    return f"{number}{ {1: 'st', 2: 'nd', 3: 'rd'}.get(number % 10, 'th')}"
