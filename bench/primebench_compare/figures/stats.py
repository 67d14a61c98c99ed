"""Figures over a session's runs: each build's summary (its median, outliers
and warnings), whether the machine changed speed during the session, each
build's ratio to the baseline with a confidence interval at 1 - alpha and a
verdict read off that interval (so that the two always agree), the gate
against a saved session, and the figures a service works out again from
uploaded runs. The median's interval, how well a median is known and which
runs the machine disturbed are not worked out here but in session/rounds.py,
which a fleet host runs without SciPy. Every function returns what it finds
and leaves its inputs as they are."""

from __future__ import annotations

import datetime
import math
import statistics
import threading

import numpy as np
from numpy.typing import NDArray
from scipy import stats  # type: ignore[import]

from dataclasses import asdict, replace

from ..model import (BASELINE_VERDICT, COMPANION_ADVICE, FASTER, SAME, SLOWER, Advice,
    BuildSummary, Comparison, GateResult, Options, Run, Session, Shift, SUMMARY_KEYS, advice_for)
# The stop rule and the disturbed marks belong to the rounds, which fleet hosts run too.
from .rates import rate_summaries
from ..session.rounds import (figure_runs, is_stable, marked, median_interval,
    median_uncertainty, printed_times)
from ..session.tick_figure import TICK_SECONDS, tick_figure

# Fewer runs than this and a rank test cannot be trusted (Google Benchmark's compare tool
# warns below the same count).
RELIABLE_RUNS = 9
BOOTSTRAP_RESAMPLES = 4000
BOOTSTRAP_SEED = 20261213  # fixed, so that the same runs always give the same interval
# A run this many robust standard deviations (scaled MAD) from its build's median is an outlier.
OUTLIER_DEVIATIONS = 3.0
# A change of the machine's speed is only looked for with this many rounds on either side,
SHIFT_MIN_ROUNDS = 5
# and reported when the rounds after it differ from those before with this little chance
# of being noise (a rank test at the best of some fifty split points: well under 1 % of
# quiet sessions raise it), by at least this much, and when every build moved the same way.
SHIFT_P_VALUE = 1e-4
SHIFT_MIN_PERCENT = 5.0


def process_times(runs: list[Run]) -> list[float]:
    return [run.process_seconds for run in runs if run.process_seconds is not None]


def _ratio_of_medians(sample: NDArray[np.float64], base: NDArray[np.float64],
                      axis: int = -1) -> NDArray[np.float64]:
    return np.asarray(np.median(sample, axis=axis) / np.median(base, axis=axis))


def verdict_of(low: float | None, high: float | None) -> str:
    """The verdict is where the interval lies: wholly below 1, wholly above, or across it."""
    if low is not None and low > 1:
        return SLOWER
    if high is not None and high < 1:
        return FASTER
    return SAME


def sign_test(ratios: list[float], alpha: float
              ) -> tuple[tuple[float, float] | None, str, float]:
    """The median of the ratios tested against 1 by a sign test: the interval
    is the pair of order statistics that holds the median at 1 - alpha, and
    the verdict says whether it holds 1, which is the test rejecting at alpha;
    so the two cannot disagree. Ratios of exactly 1 count against both sides.
    Also the exact two-sided p-value."""
    interval = median_interval(ratios, 1 - alpha)
    n = len(ratios)
    below, above = sum(r <= 1 for r in ratios), sum(r >= 1 for r in ratios)
    p_value = min(1.0, 2 * float(stats.binom.cdf(min(below, above), n, 0.5))) if n else 1.0
    low, high = interval if interval is not None else (None, None)
    return interval, verdict_of(low, high), p_value


def bootstrap_ratio(sample: list[float], base: list[float], alpha: float
                    ) -> tuple[tuple[float, float] | None, str, float]:
    """median(sample) / median(base) of two unpaired samples, bootstrapped
    (seeded): the percentile interval at 1 - alpha, the verdict from where it
    lies, and the two-sided p-value from the same resamples, which is at most
    alpha exactly when the interval leaves 1 out."""
    if len(sample) < 2 or len(base) < 2 or statistics.median(base) <= 0:
        return None, SAME, 1.0
    result = stats.bootstrap((np.asarray(sample, dtype=float), np.asarray(base, dtype=float)),
                             _ratio_of_medians, vectorized=True, paired=False,
                             confidence_level=1 - alpha, n_resamples=BOOTSTRAP_RESAMPLES,
                             method="percentile",
                             random_state=np.random.default_rng(BOOTSTRAP_SEED))
    ratios = np.sort(np.asarray(result.bootstrap_distribution, dtype=float))
    # The k-th lowest and highest resamples: k / B in each tail, at most alpha / 2.
    k = int(alpha / 2 * len(ratios))
    low, high = float(ratios[k]), float(ratios[len(ratios) - 1 - k])
    extreme = min(int(np.sum(ratios <= 1)), int(np.sum(ratios >= 1)))
    return (low, high), verdict_of(low, high), min(1.0, 2 * extreme / len(ratios))


def ticks_too_coarse(base_median: float, target_percent: float, tick: float = TICK_SECONDS) -> bool:
    """The printed times cannot show a difference of the target size when one
    tick is wider than that share of the baseline's median."""
    return tick > base_median * target_percent / 100


def paired_ratios(sample: list[Run], base: list[Run], basis: str) -> list[float]:
    """Each round's time of the sample over the baseline's in the same round,
    where both have one: a slow spell of the machine that both share cancels."""
    def times(runs: list[Run]) -> dict[int, float]:
        found: dict[int, float] = {}
        for run in runs:
            value = run.printed_seconds if basis == "printed" else run.process_seconds
            if value is not None:
                found[run.round] = value
        return found

    mine, theirs = times(sample), times(base)
    return [mine[r] / theirs[r] for r in sorted(mine.keys() & theirs.keys()) if theirs[r] > 0]


def compare(sample: list[Run], base: list[Run], alpha: float, target_percent: float,
            paired: bool = True) -> Comparison | None:
    """Ratio, interval and verdict of one build's figure runs against the
    baseline's, on the printed times, or on the whole-process times where
    ticks are too coarse. Paired: each round against the same round of the
    baseline; otherwise (runs of another session) median against median."""
    base_printed = printed_times(base)
    if not printed_times(sample) or not base_printed:
        return None
    basis = "printed"
    if ticks_too_coarse(statistics.median(base_printed), target_percent) \
            and process_times(sample) and process_times(base):
        basis = "process"
    times = printed_times if basis == "printed" else process_times
    ratios = paired_ratios(sample, base, basis) if paired else []
    if len(ratios) >= 2:
        interval, verdict, p_value = sign_test(ratios, alpha)
        return Comparison(basis, statistics.median(ratios), interval[0] if interval else None,
                          interval[1] if interval else None, verdict, p_value,
                          len(ratios) >= RELIABLE_RUNS, len(ratios))
    mine, theirs = times(sample), times(base)
    if statistics.median(theirs) <= 0:
        return None
    interval, verdict, p_value = bootstrap_ratio(mine, theirs, alpha)
    return Comparison(basis, statistics.median(mine) / statistics.median(theirs),
                      interval[0] if interval else None, interval[1] if interval else None,
                      verdict, p_value, min(len(mine), len(theirs)) >= RELIABLE_RUNS)


def outliers(values: list[float], tick: float = TICK_SECONDS) -> list[int]:
    """Indexes of values far from the median: beyond a few scaled MADs and
    more than a tick, so that one tick of rounding is never an outlier."""
    if len(values) < 3:
        return []
    middle = statistics.median(values)
    spread = float(stats.median_abs_deviation(values, scale="normal"))
    limit = max(OUTLIER_DEVIATIONS * spread, 1.5 * tick)
    return [index for index, value in enumerate(values) if abs(value - middle) > limit]


def set_tick_figure(summary: BuildSummary, printed: list[float], target_percent: float) -> None:
    """A build's figure below the tick, its interval and how well it is known (as for the
    median, not under six runs), and whether that meets the target."""
    figure = tick_figure(printed)
    if figure is not None and figure.seconds > 0:
        summary.figure, summary.resolved = figure.seconds, figure.resolved
        summary.figure_low, summary.figure_high = figure.low, figure.high
        if median_interval(printed) is not None:
            summary.figure_uncertainty_percent = 100.0 * figure.uncertainty / figure.seconds
    summary.stable = is_stable(printed, target_percent)


def summarise(runs: list[Run], names: list[str], build_errors: dict[str, str], baseline: str,
              alpha: float = 0.05, target_percent: float = 1.0,
              drop_disturbed: bool = False, resolution: float = 0.0,
              advice: Advice = COMPANION_ADVICE) -> list[BuildSummary]:
    """Per build figures over the good timed runs; wrong runs only counted and listed.
    resolution: the step of the clock the runs' CPU time came from (0: a fine one)."""
    runs = marked(runs, resolution)
    base_runs = figure_runs(runs, baseline, drop_disturbed) if baseline in names else []
    summaries = []
    for name in names:
        timed = [run for run in runs if run.build == name and run.round > 0]
        used = figure_runs(runs, name, drop_disturbed)
        summary = BuildSummary(name, len(timed), sum(run.ok for run in timed),
                               disturbed=sum(run.disturbed for run in timed), used=len(used),
                               build_error=build_errors.get(name, ""))
        summary.failures = [
            f"{'warm-up' if run.round == 0 else f'round {run.round}'}"
            + ("" if run.copies is None else f", copy {run.copy} of {run.copies}")
            + f": {run.reason}" for run in runs if run.build == name and not run.ok
        ]
        printed = printed_times(used)
        if printed:
            summary.median = statistics.median(printed)
            summary.minimum, summary.maximum = min(printed), max(printed)
            if summary.median > 0:
                summary.spread_percent = 100.0 * (summary.maximum - summary.minimum) / summary.median
                interval = median_interval(printed)
                if interval is not None:
                    summary.median_low, summary.median_high = interval
                uncertainty = median_uncertainty(printed)
                if uncertainty is not None:
                    summary.uncertainty_percent = 100.0 * uncertainty / summary.median
            set_tick_figure(summary, printed, target_percent)
            process = process_times(used)
            if process:
                summary.median_process = statistics.median(process)
            summary.warnings = run_warnings(name, used, printed, advice)
        if name != baseline:
            summary.comparison = compare(used, base_runs, alpha, target_percent)
        elif printed:
            basis = "process" if ticks_too_coarse(summary.median or 0.0, target_percent) \
                and process_times(used) else "printed"
            summary.comparison = Comparison(basis, 1.0, None, None, BASELINE_VERDICT, 1.0,
                                            len(printed) >= RELIABLE_RUNS)
        summaries.append(summary)
    return summaries


def run_warnings(name: str, used: list[Run], printed: list[float],
                 advice: Advice = COMPANION_ADVICE) -> list[str]:
    """Warnings in words, each with what to do (as the session's client can), for a
    slow first run and for outliers."""
    warnings = []
    far = outliers(printed)
    median = statistics.median(printed)
    if far and far[0] == 0 and used[0].round == 1 and printed[0] > median:
        warnings.append(
            f"{name}: the first timed run took {printed[0]:.3f} s against a median of "
            f"{median:.3f} s: caches or the CPU clock were still warming up; "
            f"{advice.warm_up}")
        far = far[1:]
    if far:
        marked = sum(used[index].disturbed for index in far)
        disturbed = sum(run.disturbed for run in used)
        hint = ""
        if marked:
            hint = f"; {marked} of them {'is' if marked == 1 else 'are'} marked disturbed"
            if advice.drop:
                hint += ", and " + advice.drop.format(disturbed=disturbed)
        warnings.append(
            f"{name}: outliers, {len(far)} of {len(printed)} runs far from the median of "
            f"{median:.3f} s: something else ran on the machine; {advice.quiet}{hint}")
    return warnings


# SciPy keeps the rank test's exact distribution in one module-wide table that it
# resizes in place; the service works figures out on several threads at once.
_EXACT_RANKS = threading.Lock()


def speed_shift(runs: list[Run], names: list[str], drop_disturbed: bool = False,
                resolution: float = 0.0) -> Shift | None:
    """A change of speed that every build shows from the same round on: the
    round it starts and by how much, or None. Each build's times are taken
    relative to its own median, a round's level is the median of those over
    the builds, and the split of the rounds into a before and an after whose
    levels differ most plainly (rank test) is the candidate."""
    runs = marked(runs, resolution)
    centred: dict[str, dict[int, float]] = {}
    for name in names:
        logs = {run.round: math.log(run.printed_seconds)
                for run in figure_runs(runs, name, drop_disturbed)
                if run.printed_seconds is not None and run.printed_seconds > 0}
        if len(logs) >= 2 * SHIFT_MIN_ROUNDS:
            middle = statistics.median(logs.values())
            centred[name] = {r: value - middle for r, value in logs.items()}
    if not centred:
        return None
    rounds = sorted(set.intersection(*(set(values) for values in centred.values())))
    levels = [statistics.median(values[r] for values in centred.values()) for r in rounds]
    best: tuple[float, int] | None = None
    for split in range(SHIFT_MIN_ROUNDS, len(levels) - SHIFT_MIN_ROUNDS + 1):
        with _EXACT_RANKS:
            p_value = float(stats.mannwhitneyu(levels[:split], levels[split:],
                                               alternative="two-sided").pvalue)
        if best is None or p_value < best[0]:
            best = (p_value, split)
    if best is None or not best[0] < SHIFT_P_VALUE:
        return None
    split = best[1]

    def step(values: list[float]) -> float:
        return statistics.median(values[split:]) - statistics.median(values[:split])

    shared = step(levels)
    if abs(math.expm1(shared)) * 100 < SHIFT_MIN_PERCENT:
        return None
    for values in centred.values():
        own = step([values[r] for r in rounds])
        if own * shared <= 0 or abs(own) < abs(shared) / 2:
            return None
    return Shift(rounds[split], 100 * math.expm1(shared), rounds[-1])


def gate(current: list[Run], saved: list[Run], names: list[str], fail_percent: float,
         alpha: float = 0.05, target_percent: float = 1.0,
         drop_disturbed: bool = False) -> list[GateResult]:
    """Each build of this session against the same build of a saved one, with
    the table's verdict; it fails when judged slower and its ratio is above
    1 + fail_percent / 100. The sessions share no rounds, so nothing is paired."""
    current, saved = marked(current), marked(saved)
    results = []
    for name in names:
        comparison = compare(figure_runs(current, name, drop_disturbed),
                             figure_runs(saved, name, drop_disturbed), alpha, target_percent,
                             paired=False)
        failed = (comparison is not None and comparison.verdict == SLOWER
                  and comparison.ratio > 1 + fail_percent / 100)
        results.append(GateResult(name, comparison, failed))
    return results


def session_figures(runs: list[Run], names: list[str], build_errors: dict[str, str],
                    baseline: str, options: Options, resolution: float = 0.0,
                    advice: Advice = COMPANION_ADVICE
                    ) -> tuple[list[Run], list[BuildSummary], Shift | None]:
    """A session's figures, wherever its runs were taken: the runs with their
    disturbed marks (resolution: the step of their CPU-time clock, 0 for a fine
    one), each build's summary (its warnings with the advice of the session's
    client) and any shift of the machine's speed."""
    runs = marked(runs, resolution)
    return (runs, summarise(runs, names, build_errors, baseline, options.alpha,
                            options.target_percent, options.drop_disturbed, resolution,
                            advice),
            speed_shift(runs, names, options.drop_disturbed, resolution))


# A figure as JSON carries it may differ from the one worked out by its rounding: no more.
FIGURE_TOLERANCE = 1e-9
# The figures of a build that follow from its runs, by their keys in summary.json, and
# those a summary of an earlier version does not state.
BUILD_FIGURES = tuple(k.key for k in SUMMARY_KEYS if k.figure)
LATER_FIGURES = frozenset(k.key for k in SUMMARY_KEYS if k.figure and k.later)
# Judged on the later figures since they came: a summary without them judged it otherwise.
JUDGED_ON_LATER = frozenset({"target_met"})


def _differs(given: object, found: object) -> bool:
    if isinstance(given, float) or isinstance(found, float):
        if isinstance(given, bool) or isinstance(found, bool) \
                or not isinstance(given, (int, float)) or not isinstance(found, (int, float)):
            return True
        return not math.isclose(given, found, rel_tol=FIGURE_TOLERANCE, abs_tol=1e-12)
    return given != found


def _instant(value: object) -> datetime.datetime | None:
    """An ISO date and time as the instant it names (UTC when it names no zone)."""
    if not isinstance(value, str):
        return None
    try:
        when = datetime.datetime.fromisoformat(value)
    except ValueError:
        return None
    return when if when.tzinfo is not None else when.replace(tzinfo=datetime.timezone.utc)


def first_difference(given: object, found: object, where: str = "") -> str | None:
    """Where two documents (as JSON reads them) differ by more than printing their
    figures can make them: the first such place, as a path; None when every number is
    within FIGURE_TOLERANCE and every date names the same instant (2026-12-10T10:00Z
    and 2026-12-10T11:00+01:00 are one). A session sent again is judged by it."""
    if isinstance(given, dict) and isinstance(found, dict):
        for key in sorted(given.keys() | found.keys(), key=str):
            place = f"{where}.{key}" if where else str(key)
            if key not in given or key not in found:
                return place
            differs = first_difference(given[key], found[key], place)
            if differs is not None:
                return differs
        return None
    if isinstance(given, list) and isinstance(found, list):
        if len(given) != len(found):
            return f"{where} (of {len(given)} items, not {len(found)})"
        return next((d for index, (a, b) in enumerate(zip(given, found))
                     if (d := first_difference(a, b, f"{where}[{index}]")) is not None), None)
    if where.endswith("date") and _instant(given) is not None:
        return None if _instant(given) == _instant(found) else where
    return where if _differs(given, found) else None


def _shown(value: object) -> str:
    return format(value, ".12g") if isinstance(value, float) else repr(value)


def worked_out(session: Session, runs: list[Run]) -> tuple[Session, list[Run], str | None]:
    """The session with every figure worked out from its runs by the code a
    session works them out with (each build's figures, the speed shift, the
    rounds, the runs' disturbed marks), those runs, and the first figure the
    session as given states otherwise, in one line with both values (None when
    every figure follows from the runs; the rates of copies by their place). What the runs cannot give is kept as
    given: the machine's facts, the builds' facts and build errors, the status."""
    names = [build.name for build in session.builds]
    errors = {build.name: build.build_error for build in session.builds if build.build_error}
    found_runs, builds, shift = session_figures(runs, names, errors, session.baseline,
                                                session.options,
                                                session.cpu_time_resolution or 0.0,
                                                advice_for(session.process_timer))
    rounds = max((run.round for run in runs), default=0)
    differs: str | None = None
    for given, found in zip(session.builds, builds):
        found.facts = given.facts
        theirs, ours = given.to_json(), found.to_json()
        later = any(theirs[key] not in (None, False) for key in LATER_FIGURES)
        stated = [key for key in BUILD_FIGURES
                  if later or key not in LATER_FIGURES | JUDGED_ON_LATER]
        key = next((key for key in stated if _differs(theirs[key], ours[key])), None)
        if differs is None and key is not None:
            differs = (f"build {given.name!r}: {key} is {_shown(theirs[key])} in the summary, "
                       f"{_shown(ours[key])} from its runs")
    own_shift = None if session.shift is None else asdict(session.shift)
    run_shift = None if shift is None else asdict(shift)
    if differs is None and (own_shift is None) != (run_shift is None):
        differs = f"shift is {own_shift!r} in the summary, {run_shift!r} from its runs"
    if differs is None and own_shift is not None and run_shift is not None:
        key = next((key for key in run_shift if _differs(own_shift[key], run_shift[key])), None)
        if key is not None:
            differs = (f"shift.{key} is {_shown(own_shift[key])} in the summary, "
                       f"{_shown(run_shift[key])} from its runs")
    rates = rate_summaries(found_runs, session.options.target_percent)
    if differs is None:
        place = first_difference([r.to_json() for r in session.rates],
                                 [r.to_json() for r in rates], "rates")
        if place is not None:
            differs = f"{place}: the summary's rates are not those of its runs"
    if differs is None and session.rounds != rounds:
        differs = f"rounds is {session.rounds!r} in the summary, {rounds!r} from its runs"
    if differs is None:
        index = next((k for k, (mine, theirs) in enumerate(zip(runs, found_runs))
                      if mine.disturbed != theirs.disturbed), None)
        if index is not None:
            differs = (f"runs[{index}].disturbed is {runs[index].disturbed!r} in the upload, "
                       f"{found_runs[index].disturbed!r} from the runs' switches and time "
                       f"off the CPU")
    return (replace(session, builds=builds, shift=shift, rounds=rounds, rates=rates),
            found_runs, differs)
