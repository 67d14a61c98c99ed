"""The rounds of a session, wherever it runs: here or on a fleet host (so
the standard library alone). Every lane once per round (a build, or with
--copies a build run as so many copies at once for a window), until every
lane's figure is known within the target or the cap: a build's figure of
its printed times, or a window's runs a second; which runs the machine
disturbed; the interval for a median; and the events the
loop hands whoever watches it (a lane starting, a wrong run, the end),
which the console turns into its lines."""

from __future__ import annotations

import statistics
from dataclasses import dataclass, replace
from pathlib import Path
from typing import Callable, Union

from ..model import AUTO, Options, Run, copy_counts, pinned_cpus
from .copies import run_window, window_rate
from .run import Timer, check_output
from .tick_figure import CONFIDENCE, TICK_SECONDS, order_ranks, tick_figure

# A run is disturbed when the machine switched it out noticeably more than its build's
# typical (median) run: more often (at least this many more switches, and twice as many),
DISTURBED_MIN_EXTRA_SWITCHES = 3
# or for longer (off the CPU for this share of the typical run time more, and at least 1 ms).
# The time tells more than the count: a busy neighbour on the same CPU takes long slices.
DISTURBED_OFF_CPU_SHARE = 0.05
DISTURBED_MIN_OFF_CPU_SECONDS = 0.001


def median_interval(values: list[float], confidence: float = CONFIDENCE
                    ) -> tuple[float, float] | None:
    """Distribution-free interval for the median: the pair of order statistics
    that holds it with at least this confidence (binomial ranks); None when
    there are too few values for any such pair."""
    n = len(values)
    m = order_ranks(n, confidence)
    if m is None:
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
    """Whether the headline figure of these printed times is known within the target:
    never before the median has an interval of its own."""
    figure = tick_figure(values, tick)
    if figure is None or order_ranks(len(values)) is None:
        return False
    # A hair of slack for binary fractions such as 0.055 - 0.054.
    return figure.uncertainty <= allowed_uncertainty(figure.seconds, target_percent, tick) + 1e-12


def switch_limit(switches: list[int]) -> float:
    """Runs switched out more often than this are disturbed."""
    typical = statistics.median(switches)
    return typical + max(DISTURBED_MIN_EXTRA_SWITCHES, typical)


def off_cpu_limit(off_cpu: list[float], process: list[float], resolution: float = 0.0
                  ) -> float:
    """Runs off the CPU for longer than this are disturbed. A CPU-time clock that counts
    in steps of `resolution` reads each run up to a step high or low, the typical run's
    too: two steps more are the clock's."""
    extra = DISTURBED_OFF_CPU_SHARE * statistics.median(process) if process else 0.0
    return (statistics.median(off_cpu) + max(DISTURBED_MIN_OFF_CPU_SECONDS, extra)
            + 2 * resolution)


def off_cpu_time(run: Run, resolution: float = 0.0) -> float | None:
    """A run's time off the CPU as its clock can tell it. A clock that counts in steps
    may read less CPU time than the program printed it ran: that shortfall is the
    clock's step, never time off the CPU. A clock as fine as the printed time (Linux's)
    is taken as read: a shortfall there is the program switched out mid-run."""
    off = run.off_cpu_seconds
    if off is None or resolution <= 0 or run.printed_seconds is None \
            or run.process_seconds is None:
        return off
    return max(0.0, min(off, run.process_seconds - run.printed_seconds))


def disturbed_marks(runs: list[Run], resolution: float = 0.0) -> list[bool]:
    """For each run, whether it was switched out noticeably more than its
    build's typical timed run, beyond what a CPU-time clock of that resolution
    (seconds; 0 for a fine one) explains; warm-ups are never marked."""
    marks = [False] * len(runs)
    for lane in dict.fromkeys(run.lane for run in runs):
        timed = [k for k, run in enumerate(runs) if run.lane == lane and run.round > 0]
        switches = [s for k in timed if (s := runs[k].switches) is not None]
        off_cpu = {k: o for k in timed if (o := off_cpu_time(runs[k], resolution)) is not None}
        process = [p for k in timed if (p := runs[k].process_seconds) is not None]
        most_switches = switch_limit(switches) if switches else None
        most_off_cpu = off_cpu_limit(list(off_cpu.values()), process, resolution) \
            if off_cpu else None
        for k in timed:
            run = runs[k]
            marks[k] = bool(
                (most_switches is not None and run.switches is not None
                 and run.switches > most_switches)
                or (most_off_cpu is not None and k in off_cpu and off_cpu[k] > most_off_cpu))
    return marks


def marked(runs: list[Run], resolution: float = 0.0) -> list[Run]:
    """The runs with their disturbed marks as found here: a copy of each run marked
    otherwise, the run itself where its mark holds (an upload of many runs is not held
    twice)."""
    return [run if run.disturbed == mark else replace(run, disturbed=mark)
            for run, mark in zip(runs, disturbed_marks(runs, resolution))]


def figure_runs(runs: list[Run], name: str, drop_disturbed: bool) -> list[Run]:
    """The runs a build's figures are made of: good timed runs, less the
    disturbed ones on request (as marked on the runs given). With --copies, its
    runs as one copy alone."""
    return [run for run in runs if run.build == name and run.round > 0 and run.ok
            and (run.copies or 1) == 1 and not (drop_disturbed and run.disturbed)]


def window_rates(runs: list[Run], lane: tuple[str, int | None]) -> dict[int, float]:
    """A lane's runs a second in each timed round that had a good run."""
    by_round: dict[int, list[Run]] = {}
    for run in runs:
        if run.lane == lane and run.round > 0:
            by_round.setdefault(run.round, []).append(run)
    found = {number: window_rate(window) for number, window in by_round.items()}
    return {number: rate for number, rate in found.items() if rate is not None}


def rate_stable(rates: list[float], target_percent: float) -> bool:
    """Whether the median of the windows' rates is known within ±target % of it: a
    rate counts runs, so no clock tick widens the target."""
    uncertainty = median_uncertainty(rates)
    return uncertainty is not None and \
        uncertainty <= statistics.median(rates) * target_percent / 100


def copies_lanes(runs: list[Run]) -> list[tuple[str, int]]:
    """The lanes of a session of copies, in the order they first ran."""
    return [(build, copies) for build, copies in dict.fromkeys(run.lane for run in runs)
            if copies is not None]


def rates_known(runs: list[Run], target_percent: float) -> tuple[bool, float | None]:
    """Whether every lane of copies with a good window has its median rate within the
    target (no clock tick: a rate counts runs), and how well the least known one is
    known so far, ± % (None while one has no interval yet, or none has a window)."""
    stable, worst, unknown = True, 0.0, False
    for lane in copies_lanes(runs):
        rates = list(window_rates(runs, lane).values())
        if not rates:
            continue
        stable = rate_stable(rates, target_percent) and stable
        uncertainty, middle = median_uncertainty(rates), statistics.median(rates)
        if uncertainty is None or middle <= 0:
            unknown = True
        else:
            worst = max(worst, 100 * uncertainty / middle)
    return stable, None if unknown or not copies_lanes(runs) else worst


def printed_times(runs: list[Run]) -> list[float]:
    return [run.printed_seconds for run in runs if run.printed_seconds is not None]


def all_stable(runs: list[Run], names: list[str], target_percent: float,
               drop_disturbed: bool) -> bool:
    """True when every build with good runs has its figure within the target.
    A build with no good run at all does not hold the others back."""
    runs = marked(runs)
    for name in names:
        used = printed_times(figure_runs(runs, name, drop_disturbed))
        if used and not is_stable(used, target_percent):
            return False
    return True


def worst_known_percent(runs: list[Run], names: list[str], drop_disturbed: bool
                        ) -> float | None:
    """How well the least known figure is known so far, ± % of it, over the builds
    all_stable judges: a build with no good run (one that failed to build, or whose
    every run failed) is left out as there. None while a judged build has no
    interval yet, or no build has a good run."""
    runs = marked(runs)
    worst: float | None = None
    for name in names:
        used = printed_times(figure_runs(runs, name, drop_disturbed))
        if not used:
            continue
        figure = tick_figure(used)
        if figure is None or order_ranks(len(used)) is None or figure.seconds <= 0:
            return None
        worst = max(worst or 0.0, 100 * figure.uncertainty / figure.seconds)
    return worst


@dataclass
class Plan:
    """How many rounds: a fixed count, or from min_rounds until stop() says so or max_rounds."""

    warmups: int
    min_rounds: int
    max_rounds: int
    fixed: bool


@dataclass(frozen=True)
class Step:
    """A run's place in the plan: warm-up `warmup` (from 1) in round 0, or a round."""

    plan: Plan
    round: int
    warmup: int = 0


@dataclass(frozen=True)
class Lane:
    """What a round runs once: a build, or a build as so many copies at once."""

    build: str
    program: Path
    copies: int | None = None


@dataclass(frozen=True)
class RunStarts:
    step: Step
    build: str
    copies: int | None = None  # a window of this many copies starts


@dataclass(frozen=True)
class WrongRun:
    step: Step
    build: str
    reason: str
    copies: int | None = None  # in a window of this many copies, as this copy
    copy: int | None = None


@dataclass(frozen=True)
class RoundsDone:
    rounds: int
    builds: int  # lanes: builds, or with copies each build at each number of copies
    copies: bool = False


RoundEvent = Union[RunStarts, WrongRun, RoundsDone]
Watch = Callable[[RoundEvent], None]
# A lane's runs in one step of the plan: one run, or a window's.
Measure = Callable[[Lane, Step], list[Run]]


def single_measure(timer: Timer) -> Measure:
    """One run of the build's program, by the timer."""
    def measure(lane: Lane, step: Step) -> list[Run]:
        outcome = timer(lane.program)
        checked = check_output(outcome.stdout, outcome.returncode)
        return [Run(lane.build, step.round, checked.ok, checked.printed_seconds,
                    outcome.process_seconds, checked.reason, outcome.switches,
                    outcome.off_cpu_seconds)]
    return measure


def window_measure(seconds: float, scratch: Path, cpus: list[int]) -> Measure:
    """A window of the lane's copies, copy i on the i-th CPU when CPUs are given."""
    def measure(lane: Lane, step: Step) -> list[Run]:
        assert lane.copies is not None
        return run_window(lane.build, step.round, lane.program, lane.copies, seconds,
                          scratch, cpus[:lane.copies] or None)
    return measure


def run_rounds(lanes: list[Lane], measure: Measure, plan: Plan,
               stop: Callable[[list[Run]], bool], watch: Watch,
               record: Callable[[Run], None] = lambda run: None) -> list[Run]:
    """Warm-ups, then every lane once per round, so that drift of the machine
    falls on all lanes alike; the order rotates to spread position effects.
    Every lane runs in every round, even once its own figure is known well
    enough, so that the rounds stay balanced. Each run is given to record as
    soon as its step is done, so that an interruption loses none it finished."""
    runs: list[Run] = []
    count = len(lanes)

    def one(lane: Lane, step: Step) -> None:
        watch(RunStarts(step, lane.build, lane.copies))
        for run in measure(lane, step):
            runs.append(run)
            record(run)
            if not run.ok:
                watch(WrongRun(step, lane.build, run.reason, run.copies, run.copy))

    for warmup in range(plan.warmups):
        for lane in lanes:
            one(lane, Step(plan, 0, warmup + 1))
    limit = plan.max_rounds
    round_number = 0
    while round_number < limit:
        round_number += 1
        shift = (round_number - 1) % count
        for lane in lanes[shift:] + lanes[:shift]:
            one(lane, Step(plan, round_number))
        if not plan.fixed and round_number >= plan.min_rounds and stop(runs):
            break
    watch(RoundsDone(round_number, count, any(lane.copies is not None for lane in lanes)))
    return runs


def session_lanes(names_programs: list[tuple[str, Path]], options: Options,
                  cpus: int) -> list[Lane]:
    """The lanes a session's options ask for: each build, or each build at each
    number of copies (all: this many CPUs)."""
    counts = copy_counts(options.copies, cpus)
    if not counts:
        return [Lane(name, program) for name, program in names_programs]
    return [Lane(name, program, copies) for name, program in names_programs
            for copies in counts]


def session_rounds(names_programs: list[tuple[str, Path]], timer: Timer, options: Options,
                   watch: Watch, record: Callable[[Run], None] = lambda run: None,
                   scratch: Path | None = None, cpus: int = 1) -> list[Run]:
    """The rounds a session's options ask for, with the one stop rule: on the
    medians' printed times, or with --copies on the windows' rates (the copies'
    outputs in scratch)."""
    fixed = options.runs != AUTO
    count = int(options.runs) if fixed else 0
    plan = Plan(options.warmup, count or options.min_runs, count or options.max_runs, fixed)
    names = [name for name, _ in names_programs]
    lanes = session_lanes(names_programs, options, cpus)
    if options.copies is None:
        return run_rounds(lanes, single_measure(timer), plan,
                          lambda done: all_stable(done, names, options.target_percent,
                                                  options.drop_disturbed), watch, record)
    assert scratch is not None
    measure = window_measure(options.window_seconds, scratch, pinned_cpus(options.pin))
    return run_rounds(lanes, measure, plan,
                      lambda done: rates_known(done, options.target_percent)[0], watch, record)
