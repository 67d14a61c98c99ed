"""Statistics of bench/compare on runs recorded on a real, busy machine: the
stopping rule, disturbed runs, the ratio's interval, the verdict and warnings."""

from __future__ import annotations

import copy
import random
import statistics
import sys
import unittest
from concurrent.futures import ThreadPoolExecutor
from dataclasses import replace
from pathlib import Path

from compare_support import DATA, recorded, replay_timer
from primebench_compare.report import render
from primebench_compare.figures import stats
from primebench_compare.model import BuildSummary, Comparison, Run, Session, session_flags
from primebench_compare.model.upload_form import read_upload
from primebench_compare.session.rounds import (Lane, Plan, RunStarts, all_stable,
                                                disturbed_marks, run_rounds, single_measure)
from primebench_compare.session import console
from primebench_compare.session.run import Outcome


def quiet(*_args: object, **_kwargs: object) -> None:
    pass


class StoppingRuleTest(unittest.TestCase):
    def replay(self, target: float, min_rounds: int, max_rounds: int, fixed: bool = False) -> int:
        runs = recorded("same-program-twice")
        names = ["release", "again"]
        done = run_rounds([Lane(name, Path(name)) for name in names],
                          single_measure(replay_timer(runs)),
                          Plan(1, min_rounds, max_rounds, fixed),
                          lambda so_far: all_stable(so_far, names, target, False), quiet)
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
        # The loose target is met from round 10 on; a fixed count of 15 still runs 15.
        self.assertEqual(self.replay(40.0, 10, 15, fixed=True), 15)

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
            # Half either side of an empty tick: the median lies anywhere in [50, 53) ms.
            ("two ticks apart: one either side", [0.050, 0.052] * 5, 1.0, False),
            ("three ticks apart", [0.050, 0.053] * 5, 1.0, False),
            ("within 1 % of a long run", [1.000, 1.008] * 5, 1.0, True),
            ("beyond 1 % of a long run", [1.000, 1.030] * 5, 1.0, False),
            ("too few runs to know", [0.050] * 5, 1.0, False),
        ]
        for name, values, target, stable in cases:
            with self.subTest(name):
                self.assertEqual(stats.is_stable(values, target), stable)


class RoundEventsTest(unittest.TestCase):
    def test_the_loops_events_read_as_its_log_lines_and_live_line(self):
        """What the console makes of the loop's events, for a fixed plan and one until stable."""
        def timer(program: Path) -> Outcome:
            count = 5761454 if program.name == "bad" else 5761455
            return Outcome(f"Prime Count: {count}\nTime: 0.100000 seconds\n", 0, 0.1, 0, 0.0)

        wrong = ": WRONG: count line 'Prime Count: 5761454', expected 'Prime Count: 5761455'"
        good_bad, bad_good = ["good", "bad"], ["bad", "good"]  # the order turns each round
        cases = [
            (Plan(1, 2, 2, True), [("warm-up 1/1", "warm-up 1/1", good_bad),
                                   ("round 1/2", "round 1/2", good_bad),
                                   ("round 2/2", "round 2/2", bad_good)]),
            (Plan(0, 2, 3, False), [("round 1 (until stable, 2-3)", "round 1", good_bad),
                                    ("round 2 (until stable, 2-3)", "round 2", bad_good)]),
        ]
        for plan, steps in cases:
            with self.subTest(fixed=plan.fixed):
                events: list = []
                run_rounds([Lane("good", Path("good")), Lane("bad", Path("bad"))],
                           single_measure(timer), plan,
                           lambda runs: True, events.append)
                wanted, live = [], []
                for step, where, order in steps:
                    for build in order:
                        wanted.append(f"{step}: {build}")
                        wanted += [f"{step}: bad{wrong}"] if build == "bad" else []
                        live.append(f"{where} {build}")
                wanted.append("done: 2 rounds of 2 builds")
                self.assertEqual([console.event_line(event) for event in events], wanted)
                self.assertEqual([f"{console.step_words(e.step, short=True)} {e.build}"
                                  for e in events if isinstance(e, RunStarts)], live)


class DisturbedTest(unittest.TestCase):
    def test_runs_beside_a_busy_neighbour_are_marked_and_dropped_only_on_request(self):
        runs = recorded("busy-neighbour")
        marks = disturbed_marks(runs)
        # The busy loop shared the CPU during rounds 4 to 9 only.
        self.assertEqual([r.round for r, mark in zip(runs, marks) if mark], [4, 5, 6, 7, 8, 9])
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
                marks = disturbed_marks(runs)
                self.assertEqual([k for k, mark in enumerate(marks) if mark], disturbed)


class CoarseCpuClockTest(unittest.TestCase):
    """A CPU-time clock that counts in steps (Windows' tick; 10 ms under Wine)."""

    def test_limits(self):
        fine, step = 0.0, 0.01
        cases = [
            # name, resolution, off-CPU seconds, process seconds, disturbed
            ("a step of the clock either way", step, [0.0, 0.0, 0.01, 0.0, 0.01], [0.06] * 5,
             []),
            ("a CPU time below the printed one is the clock's", step,
             [0.01, 0.01, 0.01, 0.01, 0.04], [0.08] * 5, []),
            ("a pause past two steps", step, [0.01] * 4 + [0.05], [0.08] * 4 + [0.12], [4]),
            ("a fine clock's shortfall is time off the CPU", fine,
             [0.01, 0.01, 0.01, 0.01, 0.04], [0.08] * 5, [4]),
        ]
        for name, resolution, off_cpu, process, disturbed in cases:
            with self.subTest(name):
                runs = [Run("b", k + 1, True, 0.05, p, "", None, o)
                        for k, (o, p) in enumerate(zip(off_cpu, process))]
                marks = disturbed_marks(runs, resolution)
                self.assertEqual([k for k, mark in enumerate(marks) if mark], disturbed)

    def test_a_wine_session_is_clean_and_a_pause_in_it_is_still_marked(self):
        # Recorded by primebench-runner under wine64: 10 runs whose CPU time came in
        # 10 ms steps; taken as exact, 3 of them were off the CPU past the limit.
        document = (DATA / "wine64-runner-upload.json").read_bytes()
        sent = read_upload(document)
        self.assertEqual(sent.session.cpu_time_resolution, 0.01)
        self.assertEqual(sum(disturbed_marks(sent.runs)), 3)
        session, runs, _ = stats.worked_out(sent.session, sent.runs)
        self.assertEqual((session.builds[0].disturbed, sum(run.disturbed for run in runs)),
                         (0, 0))
        self.assertEqual(session_flags(session), [])
        paused = copy.deepcopy(sent.runs)
        for run in paused[5:6]:  # round 5 slept 50 ms besides its work
            assert run.off_cpu_seconds is not None and run.process_seconds is not None
            run.off_cpu_seconds += 0.05
            run.process_seconds += 0.05
        session, runs, _ = stats.worked_out(sent.session, paused)
        self.assertEqual([run.round for run in runs if run.disturbed], [5])
        self.assertEqual(session_flags(session), ["1 disturbed run"])


class RunnerSessionWordsTest(unittest.TestCase):
    def test_its_warnings_advise_the_runner_s_options_alone(self):
        sent = read_upload((DATA / "wine64-runner-upload.json").read_bytes())
        runs = copy.deepcopy(sent.runs)
        first, slow = runs[1], runs[6]
        assert first.printed_seconds and slow.printed_seconds and slow.off_cpu_seconds \
            and slow.process_seconds
        first.printed_seconds *= 1.5  # still warming up
        slow.printed_seconds += 0.01  # and switched out for 50 ms besides
        slow.off_cpu_seconds += 0.05
        slow.process_seconds += 0.06
        session, _, _ = stats.worked_out(sent.session, runs)
        warnings = session.builds[0].warnings
        self.assertEqual(len(warnings), 2, warnings)
        self.assertTrue(warnings[0].endswith(
            "still warming up; give it more warm-up runs (primebench-runner.exe --warmup 3)"))
        self.assertTrue(warnings[1].endswith(
            "something else ran on the machine; close the other programs and run it again; "
            "1 of them is marked disturbed"), warnings[1])
        short = render.target_words(session.builds, session)
        self.assertTrue(short.endswith(
            "fix: more runs (primebench-runner.exe --runs N) on a quieter machine"), short)
        # The same runs as bench/compare's: its own options.
        companion = replace(sent.session, process_timer="builtin")
        warnings = stats.worked_out(companion, runs)[0].builds[0].warnings
        self.assertTrue(warnings[0].endswith("give it more warm-up runs (--warmup 3)"))
        self.assertIn("--pin CPU", warnings[1])


class VerdictTest(unittest.TestCase):
    def comparison(self, runs: list[Run], build: str, baseline: str, **options) -> stats.Comparison:
        summaries = stats.summarise(runs, [baseline, build], {}, baseline, **options)
        assert summaries[1].comparison is not None
        return summaries[1].comparison

    def test_clearly_slower_faster_and_identical(self):
        slow_fast = recorded("release-and-O0")
        twice = recorded("same-program-twice")
        cases = [
            # name, runs, build, baseline, verdict
            ("O0 against release", slow_fast, "O0", "release", "slower"),
            ("release against O0", slow_fast, "release", "O0", "faster"),
            ("the same program twice", twice, "again", "release", "no significant difference"),
        ]
        for name, runs, build, baseline, verdict in cases:
            with self.subTest(name):
                c = self.comparison(runs, build, baseline)
                self.assertEqual((c.verdict, c.basis, c.reliable), (verdict, "printed", True))
                self.assertTrue(c.low <= c.ratio <= c.high)
                # The interval agrees with the verdict on which side of 1 the ratio lies.
                self.assertEqual((c.high < 1, c.low > 1), (verdict == "faster", verdict == "slower"))
                self.assertEqual(c.p_value < 0.05, verdict != "no significant difference")
                self.assertEqual(c.pairs, len({r.round for r in runs if r.round > 0}))
        # Seeded: the same runs give the same interval every time.
        self.assertEqual(self.comparison(twice, "again", "release"),
                         self.comparison(twice, "again", "release"))

    def test_ratio_pairs_each_round_with_the_same_round_of_the_baseline(self):
        runs = recorded("release-and-O0")
        by_round = {(r.build, r.round): r.printed_seconds for r in runs if r.round > 0}
        ratios = [by_round["O0", k] / by_round["release", k]
                  for _, k in by_round if _ == "release"]
        self.assertAlmostEqual(self.comparison(runs, "O0", "release").ratio,
                               statistics.median(ratios))
        # Rounds the baseline lacks are left out, not matched with another round.
        fewer = [r for r in runs if not (r.build == "release" and r.round in (1, 2))]
        self.assertEqual(self.comparison(fewer, "O0", "release").pairs, len(ratios) - 2)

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
        process = {(r.build, r.round): r.process_seconds for r in runs if r.round > 0}
        self.assertAlmostEqual(c.ratio, statistics.median(
            process["O0", k] / process["release", k] for b, k in process if b == "release"))
        self.assertGreater(c.low, 1)

    def test_ties_only(self):
        same = "no significant difference"
        self.assertEqual(stats.bootstrap_ratio([0.05] * 10, [0.05] * 10, 0.05),
                         ((1.0, 1.0), same, 1.0))
        self.assertEqual(stats.sign_test([1.0] * 10, 0.05), ((1.0, 1.0), same, 1.0))


def agrees(c: stats.Comparison) -> bool:
    """The verdict says on which side of 1 the interval lies, or that it holds 1."""
    if c.low is None or c.high is None:
        return c.verdict == "no significant difference"
    return (c.verdict == "slower") == (c.low > 1) and (c.verdict == "faster") == (c.high < 1)


class AgreementTest(unittest.TestCase):
    def test_no_verdict_contradicts_its_interval_on_any_recorded_session(self):
        # Every build against every other as the baseline, paired within rounds and
        # not, at two levels and on both kinds of times.
        sessions = sorted(path.stem for path in DATA.glob("*.csv"))
        self.assertEqual(len(sessions), 7)
        verdicts = set()
        for session in sessions:
            runs = stats.marked(recorded(session))
            names = list(dict.fromkeys(r.build for r in runs))
            for baseline in names:
                base = stats.figure_runs(runs, baseline, False)
                for name in names:
                    if name == baseline:
                        continue
                    mine = stats.figure_runs(runs, name, False)
                    for paired in (True, False):
                        for alpha in (0.05, 0.01):
                            for target in (1.0, 0.2):
                                with self.subTest(session=session, build=name, baseline=baseline,
                                                  paired=paired, alpha=alpha, target=target):
                                    c = stats.compare(mine, base, alpha, target, paired)
                                    self.assertTrue(agrees(c), c)
                                    verdicts.add(c.verdict)
        self.assertEqual(len(verdicts), 3)  # all three verdicts were reached

    def test_recorded_summaries_agree_or_say_why_not(self):
        # Summaries written before the verdict came from the interval may disagree,
        # as the one shown in an earlier version of docs/compare.md did: the
        # verdict column then says so.
        older = Comparison("process", 1.017, 0.985, 1.064, "slower", 0.03, True, 29)
        builds = [BuildSummary("g++-O3-native", 29, 29, comparison=older)]
        for path in sorted(DATA.glob("*summary.json")):
            builds += Session.read(path).builds
        for build in builds:
            with self.subTest(build=build.name):
                words = render.verdict_words(build)
                c = build.comparison
                if c is None or c.verdict in ("baseline", "–"):
                    continue
                if agrees(c):
                    self.assertEqual(words.split(" (")[0], c.verdict)
                else:
                    self.assertIn("the interval holds 1", words)
        self.assertIn("the interval holds 1", render.verdict_words(builds[0]))


class WarningsTest(unittest.TestCase):
    def test_slow_first_run_and_outliers_in_words(self):
        warnings = stats.summarise(recorded("release-and-O0"), ["release"], {}, "release")[0].warnings
        self.assertEqual(len(warnings), 2)
        self.assertIn("release: the first timed run took 0.142 s against a median of 0.107 s", warnings[0])
        self.assertIn("--warmup", warnings[0])
        self.assertIn("release: outliers, 3 of 12 runs far from the median", warnings[1])
        disturbed = sum(run.disturbed for run in recorded("release-and-O0") if run.build == "release"
                        and run.round > 0)
        self.assertIn("--pin CPU; 2 of them are marked disturbed, and --drop-disturbed leaves out "
                      f"all {disturbed} disturbed runs", warnings[1])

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


def made_up_runs(seed: int, shift_round: int | None = None, factor: float = 1.0,
                 shifted: tuple[str, ...] = ("release", "a", "b", "c"), rounds: int = 60
                 ) -> list[Run]:
    """Four builds with a few % of noise and an occasional slow outlier, their
    times multiplied by factor from shift_round on, for the builds shifted."""
    rng = random.Random(seed)
    runs = []
    for k in range(1, rounds + 1):
        for name, base in (("release", 0.027), ("a", 0.071), ("b", 0.080), ("c", 0.155)):
            time = base * rng.lognormvariate(0, 0.04) * (1.3 if rng.random() < 0.05 else 1)
            if shift_round is not None and k >= shift_round and name in shifted:
                time *= factor
            runs.append(Run(name, k, True, round(time, 3), time + 0.003, "", 3, 0.001))
    return runs


NAMES = ["release", "a", "b", "c"]


class SpeedShiftTest(unittest.TestCase):
    def test_recorded_shift_is_found_at_its_round(self):
        runs = recorded("speed-shift-at-round-40")
        names = list(dict.fromkeys(r.build for r in runs))
        shift = stats.speed_shift(runs, names)
        self.assertIsNotNone(shift)
        self.assertEqual((shift.round, shift.rounds), (40, 60))
        self.assertTrue(-25 < shift.percent < -15, shift.percent)

    def test_pairs_within_rounds_cancel_the_shared_shift(self):
        runs = recorded("speed-shift-at-round-40")
        names = list(dict.fromkeys(r.build for r in runs))
        base = [r for r in runs if r.build == "release" and r.round > 0]
        for summary in stats.summarise(runs, names, {}, "release")[1:]:
            with self.subTest(summary.name):
                paired = summary.comparison
                mine = [r for r in runs if r.build == summary.name and r.round > 0]
                unpaired = stats.compare(mine, base, 0.05, 1.0, paired=False)
                self.assertLess((paired.high - paired.low) / paired.ratio, 0.1)
                self.assertLess(paired.high - paired.low, (unpaired.high - unpaired.low) * 0.6)

    def test_made_up_shifts_are_found(self):
        cases = [
            # name, runs, first round at the new speed, percent range
            ("all 20 % slower from round 25", made_up_runs(1, 25, 1.2), 25, (15, 25)),
            ("all 15 % faster from round 12", made_up_runs(2, 12, 0.85), 12, (-20, -10)),
        ]
        for name, runs, first, (low, high) in cases:
            with self.subTest(name):
                shift = stats.speed_shift(runs, NAMES)
                self.assertEqual(shift.round, first)
                self.assertTrue(low < shift.percent < high, shift.percent)

    def test_no_false_alarm(self):
        cases = [("steady, seed {}".format(seed), made_up_runs(seed)) for seed in range(20)]
        cases += [
            ("one build alone got faster", made_up_runs(30, 30, 0.8, shifted=("a",))),
            ("a shift under 5 %", made_up_runs(31, 30, 0.97)),
            ("too few rounds to tell", made_up_runs(32, 5, 0.8, rounds=9)),
            ("the same program twice", recorded("same-program-twice")),
            ("a busy neighbour for six rounds", recorded("busy-neighbour")),
            ("release and -O0", recorded("release-and-O0")),
        ]
        for name, runs in cases:
            with self.subTest(name):
                names = list(dict.fromkeys(r.build for r in runs))
                self.assertIsNone(stats.speed_shift(runs, names))

    def test_threads_at_once_find_what_one_thread_finds(self):
        # The service works out several uploads' figures at once; sessions of
        # many lengths make SciPy grow its table of exact rank distributions.
        sessions = [made_up_runs(seed, 12 + seed % 5, 0.8, rounds=rounds)
                    for seed, rounds in enumerate(range(24, 120, 3))]
        interval = sys.getswitchinterval()
        sys.setswitchinterval(1e-6)
        try:
            with ThreadPoolExecutor(8) as pool:
                at_once = [pool.submit(stats.speed_shift, runs, NAMES) for runs in sessions]
                found = [future.result() for future in at_once]
        finally:
            sys.setswitchinterval(interval)
        self.assertEqual(found, [stats.speed_shift(runs, NAMES) for runs in sessions])


class PureTest(unittest.TestCase):
    def test_inputs_are_left_as_they_are(self):
        runs = recorded("busy-neighbour") + recorded("release-and-O0")
        # Marks already on the runs are the caller's: the figures make their own.
        stale = [replace(run, disturbed=not run.disturbed) for run in runs]
        before = copy.deepcopy(stale)
        names = ["release", "O0"]
        self.assertEqual(stats.summarise(stale, names, {}, "release", drop_disturbed=True),
                         stats.summarise(runs, names, {}, "release", drop_disturbed=True))
        all_stable(stale, names, 1.0, True)
        stats.gate(stale, stale, names, 5.0)
        stats.speed_shift(stale, names)
        self.assertEqual(stale, before)


if __name__ == "__main__":
    unittest.main(verbosity=2)
