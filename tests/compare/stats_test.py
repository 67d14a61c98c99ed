"""Statistics of bench/compare on runs recorded on a real, busy machine: the
stopping rule, disturbed runs, the ratio's interval, the verdict and warnings."""

from __future__ import annotations

import unittest
from pathlib import Path

from compare_support import recorded
from primebench_compare import stats
from primebench_compare.run import Outcome, Plan, Run, run_rounds


def replay_timer(runs: list[Run]):
    """A timer that gives each program (named like its build) its recorded runs in order."""
    queues = {name: [run for run in runs if run.build == name]
              for name in dict.fromkeys(run.build for run in runs)}

    def timer(program: Path) -> Outcome:
        run = queues[str(program)].pop(0)
        text = f"Prime Count: 5761455\nTime: {run.printed_seconds:.6f} seconds\n"
        return Outcome(text, 0, run.process_seconds, run.switches, run.off_cpu_seconds)
    return timer


def quiet(*_args: object, **_kwargs: object) -> None:
    pass


class StoppingRuleTest(unittest.TestCase):
    def replay(self, target: float, min_rounds: int, max_rounds: int, fixed: bool = False) -> int:
        runs = recorded("same-program-twice")
        names = ["release", "again"]
        done = run_rounds([(name, Path(name)) for name in names], replay_timer(runs),
                          Plan(1, min_rounds, max_rounds, fixed),
                          lambda so_far: stats.all_stable(so_far, names, target, False), quiet)
        return max(run.round for run in done)

    def test_stops_when_every_median_meets_the_target_or_at_the_cap(self):
        cases = [
            # name, target %, min rounds, max rounds, rounds taken
            ("loose target met at the minimum", 40.0, 10, 30, 10),
            ("target met after the minimum", 20.0, 10, 30, 15),
            ("tight target never met: the cap", 1.0, 10, 20, 20),
            ("minimum above where it is met", 20.0, 18, 30, 18),
        ]
        for name, target, low, high, rounds in cases:
            with self.subTest(name):
                self.assertEqual(self.replay(target, low, high), rounds)

    def test_fixed_count_ignores_the_target(self):
        self.assertEqual(self.replay(40.0, 7, 7, fixed=True), 7)

    def test_uncertainty_of_the_median(self):
        runs = recorded("same-program-twice")
        printed = [r.printed_seconds for r in runs if r.build == "again" and r.round in range(1, 16)]
        # 15 values: the 95 % interval runs from the 4th to the 12th smallest.
        ordered = sorted(printed)
        self.assertEqual(stats.median_interval(printed), (ordered[3], ordered[11]))
        self.assertIsNone(stats.median_interval(printed[:5]))  # too few for 95 %
        cases = [
            # name, values, target %, stable
            ("all on one tick", [0.050] * 10, 1.0, True),
            ("within one tick, wider than 1 %", [0.050, 0.051] * 5, 1.0, True),
            ("two ticks apart: one either side", [0.050, 0.052] * 5, 1.0, True),
            ("three ticks apart", [0.050, 0.053] * 5, 1.0, False),
            ("within 1 % of a long run", [1.000, 1.008] * 5, 1.0, True),
            ("beyond 1 % of a long run", [1.000, 1.030] * 5, 1.0, False),
            ("too few runs to know", [0.050] * 5, 1.0, False),
        ]
        for name, values, target, stable in cases:
            with self.subTest(name):
                self.assertEqual(stats.is_stable(values, target), stable)


class DisturbedTest(unittest.TestCase):
    def test_runs_beside_a_busy_neighbour_are_marked_and_dropped_only_on_request(self):
        runs = recorded("busy-neighbour")
        stats.mark_disturbed(runs)
        # The busy loop shared the CPU during rounds 4 to 9 only.
        self.assertEqual([r.round for r in runs if r.disturbed], [4, 5, 6, 7, 8, 9])
        kept = stats.summarise(runs, ["release"], {}, "release")[0]
        self.assertEqual((kept.disturbed, kept.used, kept.median), (6, 16, 0.134))
        dropped = stats.summarise(runs, ["release"], {}, "release", drop_disturbed=True)[0]
        self.assertEqual((dropped.disturbed, dropped.used, dropped.median), (6, 10, 0.1285))
        self.assertLess(dropped.uncertainty_percent, 5)

    def test_limits(self):
        cases = [
            # name, switches, off-CPU seconds, process seconds, disturbed
            ("typical", [10, 11, 10, 12, 10], [0.001] * 5, [0.05] * 5, []),
            ("twice the switches and 3 more", [10, 10, 10, 10, 21], [0.001] * 5, [0.05] * 5, [4]),
            ("exactly at the switch limit", [10, 10, 10, 10, 20], [0.001] * 5, [0.05] * 5, []),
            ("few switches, 3 more needed", [0, 0, 0, 1, 3, 4], [0.001] * 6, [0.05] * 6, [5]),
            ("long off the CPU", [10] * 5, [0.001, 0.001, 0.002, 0.001, 0.030], [0.05] * 5, [4]),
            ("off the CPU within 5 % of the run", [10] * 5, [0.01, 0.01, 0.01, 0.01, 0.014],
             [0.1] * 5, []),
        ]
        for name, switches, off_cpu, process, disturbed in cases:
            with self.subTest(name):
                runs = [Run("b", k + 1, True, 0.05, p, "", s, o)
                        for k, (s, o, p) in enumerate(zip(switches, off_cpu, process))]
                runs.append(Run("b", 0, True, 0.05, 0.05, "", 1000, 1.0))  # a warm-up counts for nothing
                stats.mark_disturbed(runs)
                self.assertEqual([k for k, r in enumerate(runs) if r.disturbed], disturbed)


class VerdictTest(unittest.TestCase):
    def comparison(self, runs: list[Run], build: str, baseline: str, **options) -> stats.Comparison:
        summaries = stats.summarise(runs, [baseline, build], {}, baseline, **options)
        assert summaries[1].comparison is not None
        return summaries[1].comparison

    def test_clearly_slower_faster_and_identical(self):
        slow_fast = recorded("release-and-O0")
        twice = recorded("same-program-twice")
        cases = [
            # name, runs, build, baseline, verdict, ratio, interval
            ("O0 against release", slow_fast, "O0", "release", "slower", 4.1256, (3.4162, 4.6204)),
            ("release against O0", slow_fast, "release", "O0", "faster", 0.2424, (0.2146, 0.2903)),
            ("the same program twice", twice, "again", "release",
             "no significant difference", 0.8367, (0.7076, 1.1267)),
        ]
        for name, runs, build, baseline, verdict, ratio, interval in cases:
            with self.subTest(name):
                c = self.comparison(runs, build, baseline)
                self.assertEqual((c.verdict, c.basis, c.reliable), (verdict, "printed", True))
                self.assertAlmostEqual(c.ratio, ratio, places=4)
                self.assertAlmostEqual(c.low, interval[0], places=4)
                self.assertAlmostEqual(c.high, interval[1], places=4)
                self.assertTrue(c.low <= c.ratio <= c.high)
                self.assertEqual(c.p_value < 0.05, verdict != "no significant difference")
        # Seeded: the same runs give the same interval every time.
        again = self.comparison(twice, "again", "release")
        self.assertEqual((again.low, again.high),
                         (self.comparison(twice, "again", "release").low,
                          self.comparison(twice, "again", "release").high))

    def test_alpha_decides_how_strong_the_evidence_must_be(self):
        runs = recorded("release-and-O0")
        self.assertEqual(self.comparison(runs, "O0", "release", alpha=1e-6).verdict,
                         "no significant difference")

    def test_under_nine_runs_is_unreliable(self):
        runs = [r for r in recorded("release-and-O0") if r.round <= 8]
        c = self.comparison(runs, "O0", "release")
        self.assertEqual((c.verdict, c.reliable), ("slower", False))
        # Dropping disturbed runs can take a build under nine, too.
        c = self.comparison(recorded("release-and-O0"), "O0", "release", drop_disturbed=True)
        self.assertFalse(c.reliable)
        self.assertTrue(self.comparison(recorded("release-and-O0"), "O0", "release").reliable)

    def test_coarse_ticks_move_the_verdict_to_process_times(self):
        runs = recorded("release-and-O0")
        # release's median is 0.1075 s: a tick is 0.93 % of it, so a 0.5 % target is out of reach.
        self.assertFalse(stats.ticks_too_coarse(0.1075, 1.0))
        self.assertTrue(stats.ticks_too_coarse(0.1075, 0.5))
        self.assertTrue(stats.ticks_too_coarse(0.020, 1.0))
        c = self.comparison(runs, "O0", "release", target_percent=0.5)
        self.assertEqual((c.basis, c.verdict), ("process", "slower"))
        self.assertAlmostEqual(c.ratio, 0.449862 / 0.1149195, places=6)
        self.assertAlmostEqual(c.low, 3.2632, places=4)

    def test_ties_only(self):
        self.assertEqual(stats.rank_test([0.05] * 10, [0.05] * 10, 0.05), ("no significant difference", 1.0))
        self.assertEqual(stats.ratio_interval([0.05] * 10, [0.05] * 10), (1.0, 1.0))


class WarningsTest(unittest.TestCase):
    def test_slow_first_run_and_outliers_in_words(self):
        warnings = stats.summarise(recorded("release-and-O0"), ["release"], {}, "release")[0].warnings
        self.assertEqual(len(warnings), 2)
        self.assertIn("release: the first timed run took 0.142 s against a median of 0.107 s", warnings[0])
        self.assertIn("--warmup", warnings[0])
        self.assertIn("release: outliers, 3 of 12 runs far from the median", warnings[1])
        self.assertIn("--pin CPU; --drop-disturbed leaves out the 2 marked disturbed", warnings[1])

    def test_a_fast_first_run_is_an_outlier_not_a_warm_up(self):
        times = [0.080] + [0.120, 0.121, 0.119, 0.120, 0.122, 0.120]
        used = [Run("b", k, True, t, t) for k, t in enumerate(times, 1)]
        warnings = stats.run_warnings("b", used, times)
        self.assertEqual(len(warnings), 1)
        self.assertIn("b: outliers, 1 of 7 runs far from the median", warnings[0])

    def test_outlier_rule(self):
        cases = [
            # name, printed times, outliers
            ("one tick either side is rounding", [0.050, 0.051, 0.049, 0.050, 0.050], []),
            ("two ticks off a steady run", [0.050, 0.050, 0.052, 0.050, 0.050], [2]),
            ("far off a spread-out run", [0.10, 0.12, 0.11, 0.13, 0.10, 0.30], [5]),
            ("within the spread", [0.10, 0.12, 0.11, 0.13, 0.10, 0.14], []),
            ("too few to tell", [0.05, 0.50], []),
        ]
        for name, values, expected in cases:
            with self.subTest(name):
                self.assertEqual(stats.outliers(values), expected)


if __name__ == "__main__":
    unittest.main(verbosity=2)
