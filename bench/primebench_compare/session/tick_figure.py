"""The headline figure of a build's printed times, finer than their clock.

The program prints whole milliseconds, each its run's length rounded down:
a run printed as 13 ms took somewhere in [13, 14). The figure is the median
of the runs as a clock with no tick would have shown them, worked out as
for values grouped into bins: the tick that holds the median, and the
median's place within it from how many runs fell below it and in it
(interpolation within the median's bin). The lower edge of each tick is
the half tick of rounding down put back. Only the counts of runs in ticks
enter it, so a slow run moves it no more than it moves a median.

Its interval is the median's distribution-free one (the order statistics
that hold it) over the same spread places, and is never
narrower than the rounding itself allows: the mean of n uniform rounding
errors has a standard deviation of tick / sqrt(12 n), so no n runs can
place the figure closer than that many standard errors. When too few runs
fall in the ticks beside the median's to show where within its tick the
median lies (all of them in one tick, the plainest case) and the interval
would lie inside that tick, the figure does not resolve below the tick,
and its interval is the whole tick.

Times that are not whole ticks come from a clock with finer ticks, and are
taken as they are: their figure is their median.

Standard library alone: the stop rule uses it on fleet hosts."""

from __future__ import annotations

import math
import statistics
from collections import Counter
from dataclasses import dataclass
from fractions import Fraction

TICK_SECONDS = 0.001  # the printed time's resolution
CONFIDENCE = 0.95
# The normal quantile for CONFIDENCE: the floor's width in standard errors.
FLOOR_DEVIATIONS = 1.959964
# The median's place within its tick follows from the runs that spread out of it on
# either side; with fewer than this share of the runs in the two ticks beside it (and
# at least two runs), that place rests on too little, and the figure is the tick.
RESOLVING_SHARE = 0.1
RESOLVING_MIN_RUNS = 2
# Printed seconds are decimals read into binary: each lies this close to its whole tick.
TICK_SLACK = 1e-6


@dataclass(frozen=True)
class TickFigure:
    """A build's figure and its interval, in seconds, over this many printed times;
    resolved says whether they place it below the tick."""

    seconds: float
    low: float
    high: float
    resolved: bool
    runs: int

    @property
    def uncertainty(self) -> float:
        """How far, in seconds, the figure may be off: the larger side of its interval."""
        return max(self.seconds - self.low, self.high - self.seconds)


def ticks_of(printed: list[float], tick: float = TICK_SECONDS) -> list[int]:
    """Each printed time as its whole count of ticks."""
    return [math.floor(value / tick + TICK_SLACK) for value in printed]


def on_ticks(printed: list[float], tick: float = TICK_SECONDS) -> bool:
    """Whether every time is a whole count of ticks, as the program prints them."""
    return all(abs(value / tick - round(value / tick)) < TICK_SLACK for value in printed)


def finer_figure(printed: list[float], confidence: float = CONFIDENCE) -> TickFigure:
    """Times finer than the tick (of a clock that has finer ticks) are taken as they are:
    their median, and its interval of order statistics (the extremes under six)."""
    ordered = sorted(printed)
    n = len(ordered)
    m = order_ranks(n, confidence)
    low, high = (ordered[m], ordered[n - 1 - m]) if m is not None else (ordered[0], ordered[-1])
    return TickFigure(statistics.median(ordered), low, high, True, n)


def spread_within_ticks(counts: Counter[int]) -> list[float]:
    """The runs' places (in ticks) as if each tick's runs were spread evenly over it,
    [k, k + 1) for a run printed as k, in order: the f runs of a tick at the middles of
    its f equal parts."""
    return [k + (j + 0.5) / counts[k] for k in sorted(counts) for j in range(counts[k])]


def median_tick(counts: Counter[int]) -> int:
    """The tick that holds the median: the first whose runs and those below reach half."""
    n, below = sum(counts.values()), 0
    for k in sorted(counts):
        below += counts[k]
        if 2 * below >= n:
            return k
    raise ValueError("no runs")


def order_ranks(n: int, confidence: float = CONFIDENCE) -> int | None:
    """m: the median's interval is from the m-th to the (n - 1 - m)-th of n sorted
    values (from 0), the widest pair whose binomial tails stay within 1 - confidence;
    None when too few values for any such pair."""
    tail = Fraction((1 - confidence) / 2)
    m, below = -1, 0
    while m + 1 < n and Fraction(below + math.comb(n, m + 1), 2 ** n) <= tail:
        m += 1
        below += math.comb(n, m)
    return m if m >= 0 else None


def rounding_floor(n: int) -> float:
    """The least half-width, in ticks, of an interval of a figure over n printed times."""
    return FLOOR_DEVIATIONS / math.sqrt(12 * n)


def tick_figure(printed: list[float], tick: float = TICK_SECONDS,
                confidence: float = CONFIDENCE) -> TickFigure | None:
    """The figure of these printed times (seconds), or None for none."""
    if not printed:
        return None
    n = len(printed)
    if not on_ticks(printed, tick):
        return finer_figure(printed, confidence)
    counts = Counter(ticks_of(printed, tick))
    places = spread_within_ticks(counts)
    middle = statistics.median(places)
    home = median_tick(counts)
    m = order_ranks(n, confidence)
    low, high = (places[m], places[n - 1 - m]) if m is not None \
        else (float(min(counts)), float(max(counts) + 1))
    # Runs far apart need no tick to tell them apart: only an interval inside one tick
    # rests on where within it the runs lie.
    beside = counts.get(home - 1, 0) + counts.get(home + 1, 0)
    resolved = beside >= max(RESOLVING_MIN_RUNS, RESOLVING_SHARE * n) \
        or low < home or high > home + 1
    floor = rounding_floor(n)
    low, high = min(low, middle - floor), max(high, middle + floor)
    if not resolved:
        low, high = min(low, float(home)), max(high, float(home + 1))
    return TickFigure(middle * tick, low * tick, high * tick, resolved, n)
