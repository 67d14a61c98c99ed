"""Figures over the runs: how well each median is known, which runs the
machine disturbed, and each build's ratio to the baseline with a 95 %
confidence interval and a verdict. The statistics come from SciPy."""

from __future__ import annotations

import statistics
from dataclasses import dataclass, field

import numpy as np
from scipy import stats

from .run import Run

TICK_SECONDS = 0.001  # the printed time's resolution
CONFIDENCE = 0.95
# Fewer runs than this and a rank test cannot be trusted (Google Benchmark's compare tool
# warns below the same count).
RELIABLE_RUNS = 9
# A run is disturbed when the machine switched it out noticeably more than its build's
# typical (median) run: more often (at least this many more switches, and twice as many),
DISTURBED_MIN_EXTRA_SWITCHES = 3
# or for longer (off the CPU for this share of the typical run time more, and at least 1 ms).
# The time tells more than the count: a busy neighbour on the same CPU takes long slices.
DISTURBED_OFF_CPU_SHARE = 0.05
DISTURBED_MIN_OFF_CPU_SECONDS = 0.001
BOOTSTRAP_RESAMPLES = 4000
BOOTSTRAP_SEED = 20261213  # fixed, so that the same runs always give the same interval
# A run this many robust standard deviations (scaled MAD) from its build's median is an outlier.
OUTLIER_DEVIATIONS = 3.0
FASTER, SLOWER, SAME = "faster", "slower", "no significant difference"
BASELINE_VERDICT = "baseline"


def median_interval(values: list[float], confidence: float = CONFIDENCE
                    ) -> tuple[float, float] | None:
    """Distribution-free interval for the median: the pair of order statistics
    that holds it with at least this confidence (binomial ranks); None when
    there are too few values for any such pair."""
    n = len(values)
    if n == 0:
        return None
    tail = (1 - confidence) / 2
    # m: the largest count of values below the interval whose chance stays within the tail.
    m = int(stats.binom.ppf(tail, n, 0.5))
    if stats.binom.cdf(m, n, 0.5) > tail:
        m -= 1
    if m < 0:
        return None
    ordered = sorted(values)
    return ordered[m], ordered[n - 1 - m]


def median_uncertainty(values: list[float]) -> float | None:
    """How far, in seconds, the median may be off: the larger side of its interval."""
    interval = median_interval(values)
    if interval is None:
        return None
    middle = statistics.median(values)
    return max(middle - interval[0], interval[1] - middle)


def allowed_uncertainty(median: float, target_percent: float, tick: float = TICK_SECONDS) -> float:
    """±target % of the median, or one clock tick when that is wider."""
    return max(median * target_percent / 100, tick)


def is_stable(values: list[float], target_percent: float, tick: float = TICK_SECONDS) -> bool:
    uncertainty = median_uncertainty(values)
    if uncertainty is None:
        return False
    # A hair of slack for binary fractions such as 0.055 - 0.054.
    return uncertainty <= allowed_uncertainty(statistics.median(values), target_percent, tick) + 1e-12


def switch_limit(switches: list[int]) -> float:
    """Runs switched out more often than this are disturbed."""
    typical = statistics.median(switches)
    return typical + max(DISTURBED_MIN_EXTRA_SWITCHES, typical)


def off_cpu_limit(off_cpu: list[float], process: list[float]) -> float:
    """Runs off the CPU for longer than this are disturbed."""
    extra = DISTURBED_OFF_CPU_SHARE * statistics.median(process) if process else 0.0
    return statistics.median(off_cpu) + max(DISTURBED_MIN_OFF_CPU_SECONDS, extra)


def mark_disturbed(runs: list[Run]) -> None:
    """Mark each timed run switched out noticeably more than its build's typical run."""
    for name in dict.fromkeys(run.build for run in runs):
        timed = [run for run in runs if run.build == name and run.round > 0]
        switches = [run.switches for run in timed if run.switches is not None]
        off_cpu = [run.off_cpu_seconds for run in timed if run.off_cpu_seconds is not None]
        process = [run.process_seconds for run in timed if run.process_seconds is not None]
        most_switches = switch_limit(switches) if switches else None
        most_off_cpu = off_cpu_limit(off_cpu, process) if off_cpu else None
        for run in timed:
            run.disturbed = (
                (most_switches is not None and run.switches is not None
                 and run.switches > most_switches)
                or (most_off_cpu is not None and run.off_cpu_seconds is not None
                    and run.off_cpu_seconds > most_off_cpu))


def figure_runs(runs: list[Run], name: str, drop_disturbed: bool) -> list[Run]:
    """The runs a build's figures are made of: good timed runs, less the disturbed ones on request."""
    return [run for run in runs if run.build == name and run.round > 0 and run.ok
            and not (drop_disturbed and run.disturbed)]


def all_stable(runs: list[Run], names: list[str], target_percent: float,
               drop_disturbed: bool) -> bool:
    """True when every build with good runs has its median within the target.
    A build with no good run at all does not hold the others back."""
    mark_disturbed(runs)
    for name in names:
        used = figure_runs(runs, name, drop_disturbed)
        if used and not is_stable([run.printed_seconds for run in used
                                   if run.printed_seconds is not None], target_percent):
            return False
    return True


def _ratio_of_medians(sample: np.ndarray, base: np.ndarray, axis: int = -1) -> np.ndarray:
    return np.median(sample, axis=axis) / np.median(base, axis=axis)


def ratio_interval(sample: list[float], base: list[float]) -> tuple[float, float] | None:
    """95 % bootstrap interval (percentile) of median(sample) / median(base), seeded."""
    if len(sample) < 2 or len(base) < 2 or statistics.median(base) <= 0:
        return None
    result = stats.bootstrap((np.asarray(sample, dtype=float), np.asarray(base, dtype=float)),
                             _ratio_of_medians, vectorized=True, paired=False,
                             confidence_level=CONFIDENCE, n_resamples=BOOTSTRAP_RESAMPLES,
                             method="percentile",
                             random_state=np.random.default_rng(BOOTSTRAP_SEED))
    low, high = result.confidence_interval
    return float(low), float(high)


def rank_test(sample: list[float], base: list[float], alpha: float) -> tuple[str, float]:
    """Mann-Whitney U test, two-sided: the verdict and its p-value."""
    result = stats.mannwhitneyu(sample, base, alternative="two-sided")
    p_value = float(result.pvalue)
    if not p_value < alpha:
        return SAME, p_value
    # U counts the pairs in which the sample is the larger: below half, it tends to be faster.
    return (FASTER if result.statistic < len(sample) * len(base) / 2 else SLOWER), p_value


def ticks_too_coarse(base_median: float, target_percent: float, tick: float = TICK_SECONDS) -> bool:
    """The printed times cannot show a difference of the target size when one
    tick is wider than that share of the baseline's median."""
    return tick > base_median * target_percent / 100


@dataclass
class Comparison:
    basis: str  # "printed" or "process": the times the ratio and verdict rest on
    ratio: float
    low: float | None
    high: float | None
    verdict: str
    p_value: float
    reliable: bool


def compare(printed: list[float], base_printed: list[float], process: list[float],
            base_process: list[float], alpha: float, target_percent: float) -> Comparison | None:
    """Ratio, interval and verdict of one build against the baseline, on the
    printed times, or on the whole-process times where ticks are too coarse."""
    if not printed or not base_printed:
        return None
    basis, sample, base = "printed", printed, base_printed
    coarse = ticks_too_coarse(statistics.median(base_printed), target_percent)
    if coarse and process and base_process:
        basis, sample, base = "process", process, base_process
    if statistics.median(base) <= 0:
        return None
    ratio = statistics.median(sample) / statistics.median(base)
    interval = ratio_interval(sample, base)
    verdict, p_value = rank_test(sample, base, alpha)
    reliable = min(len(sample), len(base)) >= RELIABLE_RUNS
    return Comparison(basis, ratio, interval[0] if interval else None,
                      interval[1] if interval else None, verdict, p_value, reliable)


def outliers(values: list[float], tick: float = TICK_SECONDS) -> list[int]:
    """Indexes of values far from the median: beyond a few scaled MADs and
    more than a tick, so that one tick of rounding is never an outlier."""
    if len(values) < 3:
        return []
    middle = statistics.median(values)
    spread = float(stats.median_abs_deviation(values, scale="normal"))
    limit = max(OUTLIER_DEVIATIONS * spread, 1.5 * tick)
    return [index for index, value in enumerate(values) if abs(value - middle) > limit]


@dataclass
class Summary:
    name: str
    runs: int  # timed runs taken
    ok_runs: int
    disturbed: int = 0
    used: int = 0  # runs the figures are made of
    median: float | None = None
    minimum: float | None = None
    maximum: float | None = None
    spread_percent: float | None = None
    median_low: float | None = None  # 95 % interval of the median
    median_high: float | None = None
    uncertainty_percent: float | None = None  # how well the median is known, ± % of it
    stable: bool = False
    median_process: float | None = None
    comparison: Comparison | None = None
    build_error: str = ""
    reasons: list[str] = field(default_factory=list)
    warnings: list[str] = field(default_factory=list)


def summarise(runs: list[Run], names: list[str], build_errors: dict[str, str], baseline: str,
              alpha: float = 0.05, target_percent: float = 1.0,
              drop_disturbed: bool = False) -> list[Summary]:
    """Per build figures over the good timed runs; wrong runs only counted and listed."""
    mark_disturbed(runs)
    summaries = []
    for name in names:
        timed = [run for run in runs if run.build == name and run.round > 0]
        used = figure_runs(runs, name, drop_disturbed)
        summary = Summary(name, len(timed), sum(run.ok for run in timed),
                          disturbed=sum(run.disturbed for run in timed), used=len(used),
                          build_error=build_errors.get(name, ""))
        summary.reasons = [
            f"{'warm-up' if run.round == 0 else f'round {run.round}'}: {run.reason}"
            for run in runs if run.build == name and not run.ok
        ]
        printed = [run.printed_seconds for run in used if run.printed_seconds is not None]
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
            summary.stable = is_stable(printed, target_percent)
            process = [run.process_seconds for run in used if run.process_seconds is not None]
            if process:
                summary.median_process = statistics.median(process)
            summary.warnings = run_warnings(name, used, printed)
        summaries.append(summary)

    base_runs = figure_runs(runs, baseline, drop_disturbed) if baseline in names else []
    base_printed = [run.printed_seconds for run in base_runs if run.printed_seconds is not None]
    base_process = [run.process_seconds for run in base_runs if run.process_seconds is not None]
    for summary in summaries:
        if summary.name == baseline:
            if base_printed:
                basis = "process" if ticks_too_coarse(statistics.median(base_printed),
                                                      target_percent) and base_process else "printed"
                summary.comparison = Comparison(basis, 1.0, None, None, BASELINE_VERDICT, 1.0,
                                                len(base_printed) >= RELIABLE_RUNS)
            continue
        used = figure_runs(runs, summary.name, drop_disturbed)
        summary.comparison = compare(
            [run.printed_seconds for run in used if run.printed_seconds is not None], base_printed,
            [run.process_seconds for run in used if run.process_seconds is not None], base_process,
            alpha, target_percent)
    return summaries


def run_warnings(name: str, used: list[Run], printed: list[float]) -> list[str]:
    """Warnings in words, each with what to do, for a slow first run and for outliers."""
    warnings = []
    far = outliers(printed)
    median = statistics.median(printed)
    if far and far[0] == 0 and used[0].round == 1 and printed[0] > median:
        warnings.append(
            f"{name}: the first timed run took {printed[0]:.3f} s against a median of "
            f"{median:.3f} s: caches or the CPU clock were still warming up; "
            f"give it more warm-up runs (--warmup 3)")
        far = far[1:]
    if far:
        marked = sum(used[index].disturbed for index in far)
        hint = (f"; --drop-disturbed leaves out the {marked} marked disturbed" if marked else "")
        warnings.append(
            f"{name}: outliers, {len(far)} of {len(printed)} runs far from the median of "
            f"{median:.3f} s: something else ran on the machine; rerun when it is quiet, "
            f"or pin the runs to an idle CPU with --pin CPU{hint}")
    return warnings


@dataclass
class GateResult:
    name: str
    comparison: Comparison | None
    failed: bool


def gate(current: list[Run], saved: list[Run], names: list[str], fail_percent: float,
         alpha: float = 0.05, target_percent: float = 1.0,
         drop_disturbed: bool = False) -> list[GateResult]:
    """Each build of this session against the same build of a saved one, with
    the table's verdict; it fails when judged slower and its ratio is above
    1 + fail_percent / 100."""
    mark_disturbed(current)
    mark_disturbed(saved)
    results = []
    for name in names:
        now = figure_runs(current, name, drop_disturbed)
        before = figure_runs(saved, name, drop_disturbed)
        comparison = compare(
            [r.printed_seconds for r in now if r.printed_seconds is not None],
            [r.printed_seconds for r in before if r.printed_seconds is not None],
            [r.process_seconds for r in now if r.process_seconds is not None],
            [r.process_seconds for r in before if r.process_seconds is not None],
            alpha, target_percent)
        failed = (comparison is not None and comparison.verdict == SLOWER
                  and comparison.ratio > 1 + fail_percent / 100)
        results.append(GateResult(name, comparison, failed))
    return results
