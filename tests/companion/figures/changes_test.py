"""Steps of a build's figure over a machine's sessions, found on sessions cut
from runs recorded on a real, busy machine: a real change of speed, quiet
series, an injected step, one odd session, and sessions without runs."""

from __future__ import annotations

import unittest
from dataclasses import replace

from compare_support import recorded
from primebench_compare.figures.changes import find_changes
from primebench_compare.model import Run


def cut(runs: list[Run], build: str, size: int, rounds: range) -> list[list[Run]]:
    """One build's recorded runs of these rounds, as sessions of `size` rounds each."""
    mine = [run for run in runs if run.build == build and run.round in rounds]
    return [mine[k:k + size] for k in range(0, len(mine) - size + 1, size)]


def scaled(sessions: list[list[Run]], factor: float) -> list[list[Run]]:
    return [[replace(run, printed_seconds=round(run.printed_seconds * factor, 3),
                     process_seconds=run.process_seconds * factor) for run in runs]
            for runs in sessions]


class FindChangesTest(unittest.TestCase):
    shift = recorded("speed-shift-at-round-40")

    def test_the_recorded_change_of_speed_is_found_at_its_session(self):
        # Rounds 4-59 in sessions of 4: the machine ran faster from round 40 on.
        for build, low, high in [("release", -20, -13), ("literal", -20, -13),
                                 ("tuned", -26, -19)]:
            with self.subTest(build):
                changes = find_changes(cut(self.shift, build, 4, range(4, 61)), build)
                self.assertEqual([c.index for c in changes], [9])
                self.assertTrue(low < changes[0].percent < high, changes[0])
                self.assertTrue(changes[0].low < changes[0].percent < changes[0].high)

    def test_quiet_series_raise_no_alarm(self):
        cases = [
            # recording, build, runs a session, rounds
            ("speed-shift-at-round-40", "literal", 3, range(1, 40)),
            ("speed-shift-at-round-40", "release", 3, range(1, 40)),
            ("speed-shift-at-round-40", "af869e1", 2, range(41, 61)),
            ("same-program-twice", "release", 3, range(1, 31)),
        ]
        for name, build, size, rounds in cases:
            with self.subTest(f"{name}/{build}"):
                self.assertEqual(find_changes(cut(recorded(name), build, size, rounds), build), [])

    def test_an_injected_step_is_found_with_its_size(self):
        sessions = cut(self.shift, "literal", 2, range(1, 40))
        # 8 %: the recording wanders by 2-3 % of its own around session 10.
        for percent in (8, -8):
            with self.subTest(percent):
                stepped = sessions[:9] + scaled(sessions[9:], 1 + percent / 100)
                changes = find_changes(stepped, "literal")
                self.assertEqual([c.index for c in changes], [9])
                self.assertAlmostEqual(changes[0].percent, percent, delta=2.5)

    def test_a_step_there_and_back_is_two_changes(self):
        sessions = cut(self.shift, "literal", 2, range(1, 40))
        stepped = sessions[:6] + scaled(sessions[6:13], 1.1) + sessions[13:]
        self.assertEqual([c.index for c in find_changes(stepped, "literal")], [6, 13])

    def test_one_odd_session_is_no_step(self):
        sessions = cut(self.shift, "literal", 2, range(1, 40))
        for at in (0, 6, len(sessions) - 1):
            with self.subTest(at):
                odd = sessions[:at] + scaled(sessions[at:at + 1], 1.3) + sessions[at + 1:]
                self.assertEqual(find_changes(odd, "literal"), [])

    def test_sessions_without_enough_runs_of_the_build_keep_their_places(self):
        sessions = cut(self.shift, "literal", 2, range(1, 40))
        stepped = sessions[:9] + scaled(sessions[9:], 1.08)
        failed = [replace(run, ok=False, printed_seconds=None) for run in stepped[2]]
        other = [replace(run, build="other") for run in stepped[7]]
        gapped = stepped[:2] + [failed] + stepped[2:7] + [other] + stepped[7:] + [[]]
        self.assertEqual([c.index for c in find_changes(gapped, "literal")], [11])
        self.assertEqual(find_changes([], "literal"), [])


    def test_a_step_judged_on_process_times_is_sized_on_the_printed_times_shown(self):
        # 20 ms: one tick of the printed clock is 5 %, too coarse, so the split is judged on
        # whole-process times, which fell 7.5 %; the printed times' figures below the tick,
        # shown, fell from 20.65 to 18.65 ms: 9.7 % (their plain medians, a tick each, 10 %).
        def session(printed: float, process: float, k: int) -> list[Run]:
            wobble = [0.0, 0.002, -0.002, 0.001, -0.001, 0.0]
            return [Run("release", n, True, printed + (0.001 if (n + k) % 4 == 0 else 0.0),
                        process * (1 + wobble[(n + k) % 6])) for n in range(1, 7)]

        series = ([session(0.020, 0.0200, k) for k in range(10)]
                  + [session(0.018, 0.0185, k) for k in range(10)])
        (change,) = find_changes(series, "release")
        self.assertEqual((change.index, change.basis), (10, "process"))
        self.assertAlmostEqual(change.percent, 100 * (18.652 / 20.652 - 1), delta=0.01)


if __name__ == "__main__":
    unittest.main()
