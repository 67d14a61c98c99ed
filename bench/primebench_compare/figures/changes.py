"""Where one build's figure stepped on one machine, over a series of its
sessions, found from the runs themselves.

Sessions of one machine differ by more than their runs say (one ran while the
machine was busy, another just after a reboot), so a rank test of the runs
before a split against those after would raise an alarm on most quiet series.
The split is judged instead against every order of the same sessions: the
runs are ranked once, each split gets the standardised Mann-Whitney statistic
of its two sides, and the best split of the series as it came must beat the
best split of nearly all shuffled orders of its sessions. A session that is
merely odd moves shuffled orders as much as the real one; a step does not.
Found steps cut the series and each part is searched again."""

from __future__ import annotations

import math
import statistics

import numpy as np
from numpy.typing import NDArray
from scipy import stats as scipy_stats  # type: ignore[import]

from ..session import rounds
from ..session.tick_figure import tick_figure
from . import stats
from ..model import Change, Run

# A step is reported when fewer than this share of the shuffled orders split as plainly:
# about one quiet series in 200 raises an alarm.
ALPHA = 0.005
SHUFFLES = 1999
SHUFFLE_SEED = 20261214  # fixed, so that the same sessions always give the same answer
SHUFFLE_SLICE = 200
FIRST_SLICE = 25
# Sessions at a new level before it counts as one: a single odd session is no step.
MIN_SIDE = 2
# The target the printed times are judged against to decide whether ticks are too coarse.
STEP_PERCENT = 1.0


def series_basis(series: list[list[Run]]) -> str:
    """"printed", or "process" when one clock tick is too coarse for a step of
    a percent and every session has whole-process times."""
    printed = [t for runs in series for t in rounds.printed_times(runs)]
    if printed and stats.ticks_too_coarse(statistics.median(printed), STEP_PERCENT) \
            and all(stats.process_times(runs) for runs in series if runs):
        return "process"
    return "printed"


def session_times(series: list[list[Run]], name: str, drop_disturbed: bool = False
                  ) -> tuple[str, list[list[float]]]:
    """The basis and, for each session, the times of the build's figure runs."""
    used = [rounds.figure_runs(rounds.marked(runs), name, drop_disturbed) for runs in series]
    basis = series_basis(used)
    times = rounds.printed_times if basis == "printed" else stats.process_times
    return basis, [[t for t in times(runs) if t > 0] for runs in used]


def _pairs(count: int) -> tuple[NDArray[np.int64], NDArray[np.int64]]:
    """Every block [i, j) of at least MIN_SIDE sessions that leaves none or at
    least MIN_SIDE sessions on either side, and not all of them."""
    starts, ends = np.triu_indices(count + 1, k=MIN_SIDE)
    keep = (((starts == 0) | (starts >= MIN_SIDE)) & ((ends == count) | (count - ends >= MIN_SIDE))
            & (ends - starts < count))
    return starts[keep], ends[keep]


def _spread(counts: NDArray[np.float64], starts: NDArray[np.int64], ends: NDArray[np.int64]
            ) -> NDArray[np.float64]:
    """The standard deviation of U under no step, for each order and block."""
    total = float(counts[0].sum())  # the same in every order
    before = np.concatenate([np.zeros((len(counts), 1)), np.cumsum(counts, axis=1)], axis=1)
    inside = before[:, ends] - before[:, starts]
    spread: NDArray[np.float64] = np.sqrt(inside * (total - inside) * ((total + 1) / 12))
    return spread


def _plainest(counts: NDArray[np.float64], rank_sums: NDArray[np.float64],
              starts: NDArray[np.int64], ends: NDArray[np.int64],
              spread: NDArray[np.float64] | None = None
              ) -> tuple[NDArray[np.float64], NDArray[np.int64]]:
    """For each order (a row of sessions' run counts and rank sums), the largest
    |z| of the Mann-Whitney statistic of a block of sessions against the rest,
    and which block it is. With n runs inside of N, U less its mean n (N - n) / 2
    is the block's rank sum less n (N + 1) / 2: a difference of one running sum,
    so each block costs two look-ups of it. Its spread is given when every
    session has as many runs, the same in every order."""
    total = float(counts[0].sum())  # the same in every order
    zero = np.zeros((len(counts), 1))
    before = np.concatenate([zero, np.cumsum(counts, axis=1)], axis=1)
    centred = (np.concatenate([zero, np.cumsum(rank_sums, axis=1)], axis=1)
               - before * ((total + 1) / 2))
    # In place: a slice of shuffles holds a few hundred thousand blocks.
    z = np.take(centred, ends, axis=1)
    z -= np.take(centred, starts, axis=1)
    np.abs(z, out=z)
    z /= _spread(counts, starts, ends) if spread is None else spread
    where = np.argmax(z, axis=1)
    return np.take_along_axis(z, where[:, None], axis=1)[:, 0], where


def _p_value(as_plain: int) -> float:
    """Of a kind of step that this many shuffled orders showed as plainly."""
    return min(1.0, 2 * (1 + as_plain) / (1 + SHUFFLES))


def split_p_value(levels: list[list[float]], level: float | None = None
                  ) -> tuple[float, int, int]:
    """The p-value of the plainest step of these sessions, judged against
    shuffled orders of them, and the block of sessions it sets apart (its
    first session and the one after its last). One step (a block that reaches
    an end of the series) and a step there and back (a block in the middle)
    are judged each on its own, at half the level: a middle block can mimic a
    short block at an end, which would hide a step near an end.
    With a level, a kind stops counting shuffles once its p-value can no
    longer fall below it (most quiet series, after the first slice): its
    p-value is then a bound at or above the level, and any p-value below the
    level is exact, so what is found below the level is the same."""
    values = np.concatenate([np.asarray(v, dtype=float) for v in levels])
    ranks = scipy_stats.rankdata(values)
    counts = np.asarray([len(v) for v in levels], dtype=float)
    edges = np.concatenate([[0], np.cumsum(counts)]).astype(int)
    rank_sums = np.asarray([ranks[edges[k]:edges[k + 1]].sum() for k in range(len(levels))])
    starts, ends = _pairs(len(levels))
    one = (starts == 0) | (ends == len(levels))
    kinds = [(starts[one], ends[one]), (starts[~one], ends[~one])]
    rng = np.random.default_rng(SHUFFLE_SEED)
    orders = np.concatenate([
        np.argsort(rng.random((min(SHUFFLE_SLICE, SHUFFLES - done), len(levels))), axis=1)
        for done in range(0, SHUFFLES, SHUFFLE_SLICE)])
    best: tuple[float, int, int] = (1.0, 0, len(levels))
    for kind_starts, kind_ends in kinds:
        if not len(kind_starts):
            continue
        seen, where = _plainest(counts[None, :], rank_sums[None, :], kind_starts, kind_ends)
        spread = (_spread(counts[None, :], kind_starts, kind_ends)
                  if np.all(counts == counts[0]) else None)
        as_plain = done = 0
        # In slices, so that a long series does not hold every order's every block at once;
        # small ones first, which are enough to tell most quiet series from a step.
        while done < SHUFFLES and not (level is not None and _p_value(as_plain) >= level):
            order = orders[done:done + min(SHUFFLE_SLICE, max(FIRST_SLICE, done))]
            shuffled, _ = _plainest(counts[order], rank_sums[order], kind_starts, kind_ends,
                                    spread)
            # A hair of slack: a shuffle that sets the same sessions apart ties exactly.
            as_plain += int(np.count_nonzero(shuffled >= seen[0] - 1e-9))
            done += len(order)
        p_value = _p_value(as_plain)
        if p_value < best[0]:
            best = (p_value, int(kind_starts[where[0]]), int(kind_ends[where[0]]))
    return best


def _ratio(after: list[float], before: list[float], printed: bool = True
           ) -> tuple[float, float | None, float | None]:
    """Figure over figure less 1, in %, and the widest ratio the two figures' 95 %
    intervals allow: of printed times their figures below the tick (so that a step of
    one tick is its true size), of whole-process times their medians."""
    if printed:
        fa, fb = tick_figure(after), tick_figure(before)
        if fa is None or fb is None:
            raise ValueError("no printed times")
        middle = fa.seconds / fb.seconds
        if rounds.median_interval(after) is None or rounds.median_interval(before) is None:
            return 100 * (middle - 1), None, None
        return (100 * (middle - 1), 100 * (fa.low / fb.high - 1),
                100 * (fa.high / fb.low - 1))
    middle = statistics.median(after) / statistics.median(before)
    a, b = rounds.median_interval(after), rounds.median_interval(before)
    if a is None or b is None:
        return 100 * (middle - 1), None, None
    return 100 * (middle - 1), 100 * (a[0] / b[1] - 1), 100 * (a[1] / b[0] - 1)


def find_changes(series: list[list[Run]], name: str, drop_disturbed: bool = False
                 ) -> list[Change]:
    """The steps of the build's figure over the sessions given in time order
    (each session's runs), by the first session at each new level."""
    basis, times = session_times(series, name, drop_disturbed)
    # A step's size is given on the printed times' figures below the tick, the figure the
    # pages show, also when the split was judged on whole-process times.
    shown = [[t for t in rounds.printed_times(rounds.figure_runs(rounds.marked(runs), name,
                                                                 drop_disturbed)) if t > 0]
             for runs in series]
    kept = [k for k, values in enumerate(times) if values]
    logs = [[math.log(t) for t in times[k]] for k in kept]
    splits: list[tuple[int, float]] = []

    def search(start: int, end: int) -> None:
        if end - start < 2 * MIN_SIDE:
            return
        p_value, first, after = split_p_value(logs[start:end], ALPHA)
        if not p_value < ALPHA:
            return
        cuts = [at for at in (first, after) if 0 < at < end - start]
        splits.extend((start + at, p_value) for at in cuts)
        for low, high in zip([0, *cuts], [*cuts, end - start]):
            search(start + low, start + high)

    search(0, len(kept))
    splits.sort()
    bounds = [0, *(at for at, _ in splits), len(kept)]
    found = []
    for number, (at, p_value) in enumerate(splits):
        before = [t for k in kept[bounds[number]:at] for t in shown[k]]
        after = [t for k in kept[at:bounds[number + 2]] for t in shown[k]]
        printed = bool(before and after)
        if not printed:  # no printed times on one side: sized as judged
            before = [t for k in kept[bounds[number]:at] for t in times[k]]
            after = [t for k in kept[at:bounds[number + 2]] for t in times[k]]
        percent, low, high = _ratio(after, before, printed)
        found.append(Change(kept[at], percent, low, high, p_value, basis))
    return found
