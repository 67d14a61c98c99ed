"""The headline figure below the clock's tick: how near it comes to the true time
of runs printed in whole milliseconds, on generated runs whose jitter is recorded
or made; what it says when the runs cannot place it below the tick; and two halves
of one recorded series, whose plain medians are a tick apart."""

from __future__ import annotations

import copy
import math
import random
import statistics
import unittest
from typing import Callable

from compare_support import recorded
from primebench_compare.figures import stats
from primebench_compare.model import BuildSummary, Machine, Run, Session
from primebench_compare.report import render
from primebench_compare.session.rounds import printed_times
from primebench_compare.session.tick_figure import tick_figure

SESSIONS = 200  # sessions of RUNS runs drawn for each case
RUNS = 30


def recorded_jitter(name: str) -> list[float]:
    """A recorded series' run-to-run jitter, in ms around its median: from the
    whole-process times, which the runs' own clock follows to well below its tick."""
    process = [run.process_seconds * 1000 for run in recorded(name)
               if run.round > 0 and run.process_seconds is not None]
    middle = statistics.median(process)
    return [value - middle for value in process]


def made_jitter() -> list[float]:
    """A loaded machine as made: normal jitter of 0.5 ms, and one run in ten 1-3 ms
    slower (a neighbour's slice), around its median."""
    draw = random.Random(48)
    values = [draw.gauss(0, 0.5) + (draw.uniform(1, 3) if draw.random() < 0.1 else 0.0)
              for _ in range(5000)]
    middle = statistics.median(values)
    return [value - middle for value in values]


def sessions(truth: float, jitter: list[float], seed: int) -> list[list[float]]:
    """Printed times (s) of sessions whose runs took truth + jitter ms, each rounded
    down to its whole millisecond as the program prints it."""
    draw = random.Random(seed)
    return [[math.floor(truth + draw.choice(jitter)) / 1000 for _ in range(RUNS)]
            for _ in range(SESSIONS)]


class NearTheTruthTest(unittest.TestCase):
    def test_true_times_between_ticks(self):
        """Each case: the figure's error in ms, as the median over its sessions, stays
        within the bound; its interval holds the truth in most sessions; and the plain
        median is farther off. Where the recorded quiet jitter is too narrow to cross a
        tick (13.8 ms: its runs a little above the median are all within 0.2 ms of it),
        most sessions say they cannot place the figure below the tick, and the bound
        is the half tick that leaves."""
        jitters: dict[str, Callable[[], list[float]]] = {
            "quiet, recorded": lambda: recorded_jitter("quiet-14ms"),
            "loaded, recorded": lambda: recorded_jitter("loaded-14ms"),
            "loaded, made": made_jitter,
        }
        cases = [
            # jitter, true ms, bound on the median error in ms, share unresolved at least
            ("quiet, recorded", 13.2, 0.15, 0.0),
            ("quiet, recorded", 13.5, 0.1, 0.0),
            ("quiet, recorded", 13.8, 0.3, 0.6),
            ("loaded, recorded", 13.2, 0.2, 0.0),
            ("loaded, recorded", 13.5, 0.1, 0.0),
            ("loaded, recorded", 13.8, 0.1, 0.0),
            ("loaded, made", 13.2, 0.1, 0.0),
            ("loaded, made", 13.5, 0.1, 0.0),
            ("loaded, made", 13.8, 0.1, 0.0),
        ]
        for seed, (name, truth, bound, unresolved) in enumerate(cases):
            with self.subTest(f"{name} at {truth} ms"):
                jitter = jitters[name]()
                figures = [tick_figure(printed) for printed in sessions(truth, jitter, seed)]
                errors = [f.seconds * 1000 - truth for f in figures if f is not None]
                held = [f.low * 1000 - 1e-9 <= truth <= f.high * 1000 + 1e-9
                        for f in figures if f is not None]
                plain = [statistics.median(printed) * 1000 - truth
                         for printed in sessions(truth, jitter, seed)]
                self.assertEqual(len(errors), SESSIONS)
                self.assertLessEqual(abs(statistics.median(errors)), bound)
                self.assertGreaterEqual(statistics.mean(held), 0.8)
                self.assertGreater(statistics.median(map(abs, plain)),
                                   abs(statistics.median(errors)))
                self.assertGreaterEqual(
                    statistics.mean(f is not None and not f.resolved for f in figures),
                    unresolved)


class OneTickTest(unittest.TestCase):
    def test_runs_within_one_tick_are_not_resolved_below_it(self):
        """All runs on one tick, or all but one: the figure is the middle of that tick
        and its interval the whole tick, whatever the count (never ±0)."""
        cases = [
            ("all on 13 ms", [0.013] * 30, 0.0135, (0.013, 0.014)),
            ("one run beside", [0.013] * 29 + [0.014], 0.01352, (0.013, 0.014)),
            ("300 runs on 14 ms", [0.014] * 300, 0.0145, (0.014, 0.015)),
        ]
        for name, printed, middle, (low, high) in cases:
            with self.subTest(name):
                figure = tick_figure(printed)
                assert figure is not None
                self.assertFalse(figure.resolved)
                self.assertAlmostEqual(figure.seconds, middle, places=5)
                self.assertAlmostEqual(figure.low, low, places=9)
                self.assertAlmostEqual(figure.high, high, places=9)
        self.assertIsNone(tick_figure([]))

    def test_times_finer_than_the_tick_are_taken_as_they_are(self):
        """A clock with finer ticks than the program's (times off the millisecond grid):
        its median, not a place within a tick the times were never rounded to."""
        printed = [0.0131, 0.0134, 0.0132, 0.0138, 0.0133, 0.0135, 0.0131]
        figure = tick_figure(printed)
        assert figure is not None
        self.assertEqual((figure.seconds, figure.low, figure.high, figure.resolved),
                         (0.0133, 0.0131, 0.0138, True))

    def test_the_session_table_says_so(self):
        """A build whose runs all printed one tick shows that tick and is known to half
        of it; one whose runs straddle two ticks shows the digits its interval bears."""
        table = stats.summarise(
            [*(run_of("one", k, 0.013) for k in range(1, 31)),
             *(run_of("two", k, 0.013 if k % 3 else 0.014) for k in range(1, 31))],
            ["one", "two"], {}, "one")
        rows = {s.name: dict(zip(render.table_header(session_of(table)), cells))
                for s, cells in zip(table, render.table_rows(session_of(table)))}
        self.assertEqual(rows["one"]["figure (ms)"], "13–14")
        self.assertEqual(rows["one"]["figure known to"], "±3.7 % (target met)")
        self.assertEqual(rows["two"]["figure (ms)"], "13.8")
        self.assertEqual(rows["two"]["median (s)"], "0.013")
        self.assertIn("1 ms clock", render.basis_line(session_of(table)))
        self.assertIn("30 runs per build", render.basis_line(session_of(table)))
        document = table[1].to_json()
        self.assertEqual(document["median_seconds"], 0.013)
        self.assertAlmostEqual(document["figure_seconds"], 0.01375, places=6)
        self.assertTrue(document["figure_resolved"])


def run_of(build: str, round_number: int, printed: float) -> Run:
    return Run(build, round_number, True, printed, printed + 0.001, "", 1, 0.0)


def session_of(builds: list[BuildSummary]) -> Session:
    return Session("2027-01-05T01:00:00+00:00", Machine(cpu_model="c"), builds,
                   rounds=max((build.runs for build in builds), default=0))


class EarlierSummaryTest(unittest.TestCase):
    def test_a_summary_without_the_figure_states_nothing_of_it(self):
        """A summary of an earlier version, which has no figure, is not judged to differ
        from its runs by the figure it lacks, nor by its target, which it judged on the
        plain median; one that states a figure is held to it."""
        runs = [run_of("release", k, 0.013 if k % 3 else 0.014) for k in range(1, 31)]
        session = session_of(stats.summarise(runs, ["release"], {}, "release"))
        earlier = copy.deepcopy(session)
        for build in earlier.builds:
            build.figure = build.figure_low = build.figure_high = None
            build.figure_uncertainty_percent, build.resolved = None, False
            build.stable = not build.stable  # its target judged on the plain median
        self.assertIsNone(stats.worked_out(earlier, runs)[2])
        self.assertIsNone(stats.worked_out(session, runs)[2])
        wrong = copy.deepcopy(session)
        wrong.builds[0].figure = 0.0135
        self.assertEqual(stats.worked_out(wrong, runs)[2],
                         "build 'release': figure_seconds is 0.0135 in the summary, 0.01375 "
                         "from its runs")


class HalvesTest(unittest.TestCase):
    def test_two_halves_of_one_series_agree_where_the_plain_median_jumps(self):
        printed = printed_times([run for run in recorded("halves-14ms") if run.round > 0])
        first, second = printed[:150], printed[150:]
        self.assertAlmostEqual(statistics.median(first) - statistics.median(second), 0.001)
        a, b = tick_figure(first), tick_figure(second)
        assert a is not None and b is not None
        self.assertTrue(a.resolved and b.resolved)
        self.assertLess(max(a.low, b.low), min(a.high, b.high))  # the intervals overlap
        self.assertLess(abs(a.seconds - b.seconds), 0.0005)  # well under the tick's jump


if __name__ == "__main__":
    unittest.main()
