"""The figures of a session of copies: for each build at each number of copies,
its runs a second (the median over the rounds' windows, with its interval), and its
scaling, that rate over the copies times one copy's rate in the same round (1 is
linear), paired within rounds so that a slow spell all copies share cancels. Pure:
each function returns what it finds from the runs it is given."""

from __future__ import annotations

import statistics

from ..model import RateSummary, Run
from ..session.rounds import copies_lanes, median_interval, rate_stable, window_rates


def _median_with_interval(values: list[float]) -> tuple[float | None, float | None,
                                                         float | None]:
    if not values:
        return None, None, None
    interval = median_interval(values)
    low, high = interval if interval is not None else (None, None)
    return statistics.median(values), low, high


def rate_summaries(runs: list[Run], target_percent: float = 1.0) -> list[RateSummary]:
    """Each lane of copies in the order it first ran; none for a session without copies."""
    found = []
    for build, copies in copies_lanes(runs):
        timed = [run for run in runs if run.lane == (build, copies) and run.round > 0]
        rates = window_rates(runs, (build, copies))
        summary = RateSummary(build, copies, len({run.round for run in timed}), len(timed),
                              sum(run.ok for run in timed))
        summary.rate, summary.rate_low, summary.rate_high = _median_with_interval(
            list(rates.values()))
        if summary.rate is not None and summary.rate_low is not None \
                and summary.rate_high is not None and summary.rate > 0:
            summary.uncertainty_percent = 100 * max(summary.rate - summary.rate_low,
                                                    summary.rate_high - summary.rate) \
                / summary.rate
        summary.stable = bool(rates) and rate_stable(list(rates.values()), target_percent)
        if copies == 1:
            found.append(summary)  # what the others' scaling is measured against
            continue
        alone = window_rates(runs, (build, 1))
        scalings = [rates[r] / (copies * alone[r]) for r in sorted(rates.keys() & alone.keys())
                    if alone[r] > 0]
        summary.scaling, summary.scaling_low, summary.scaling_high = _median_with_interval(
            scalings)
        found.append(summary)
    return found
