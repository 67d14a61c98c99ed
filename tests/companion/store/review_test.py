"""The review's rule on its own, without a store: a figure against the judged
figures of the other machines, by processor (as it reads) and the top of the
ranking."""

from __future__ import annotations

import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "bench"))

from primebench_compare.model.names import processor_key  # noqa: E402
from primebench_compare.store.review import Figure, unusual_reason  # noqa: E402


def figure(machine: str, cpu: str, median: float) -> Figure:
    return Figure(machine, processor_key(cpu), median, cpu)


# Three accepted machines of a processor, and six of others, all slower.
QUIET = [figure(f"quiet-{n}", "Quiet CPU 9000", m) for n, m in enumerate((0.050, 0.052, 0.060))]
OTHERS = [figure(f"other-{n}", f"Other CPU {n}", 0.040 + n * 0.005) for n in range(6)]


class RuleTest(unittest.TestCase):
    def test_each_case_is_held_with_its_reason_or_passes(self) -> None:
        # (case, the figure, the judged others, the start of why it is held, or None)
        cases = [
            ("as fast as its fastest peer", figure("new", "Quiet CPU 9000", 0.050),
             QUIET + OTHERS, None),
            ("slower than its peers, as a loaded machine is", figure("new", "Quiet CPU 9000",
                                                                     0.080), QUIET + OTHERS, None),
            ("7 % faster than its fastest peer: within what machines differ by",
             figure("new", "Quiet CPU 9000", 0.0465), QUIET + OTHERS, None),
            ("20 % faster than its fastest peer", figure("new", "Quiet CPU 9000", 0.040),
             QUIET + OTHERS, "its median 0.0400 s is 20 % faster than the fastest of the 3 "
                             "accepted machines with the processor Quiet CPU 9000 (quiet-0, "
                             "0.0500 s), more than the 8 % that machines of one processor "
                             "differ by"),
            ("a look-alike processor has the same peers",
             figure("new", "quiet  CPU 9\u041e00", 0.040), QUIET + OTHERS,
             "its median 0.0400 s is 20 % faster than the fastest of the 3"),
            ("a new processor, slower than the top", figure("new", "New CPU", 0.055),
             QUIET + OTHERS, None),
            ("a new processor entering the top", figure("new", "New CPU", 0.044),
             QUIET + OTHERS, "no other machine has the processor New CPU (fewer than 3 to "
                             "judge it by), and with its median 0.0440 s it would be among "
                             "the fastest 3 of the 9 judged machines (0.0500 s and faster)"),
            ("two peers are too few: the top decides", figure("new", "Quiet CPU 9000", 0.049),
             QUIET[1:] + OTHERS, "only 2 other accepted machines have the processor"),
            ("fewer than 3 judged machines: always the top", figure("new", "Lone CPU", 1.0),
             QUIET[:2], "no other machine has the processor Lone CPU (fewer than 3 to judge "
                        "it by), and with its median 1.0000 s fewer than 3 judged machines "
                        "rank yet, so it would be among the fastest"),
            ("its own machine is no peer of it", figure("quiet-0", "Quiet CPU 9000", 0.049),
             QUIET + OTHERS, "only 2 other accepted machines have the processor"),
        ]
        for name, mine, others, why in cases:
            with self.subTest(name):
                found = unusual_reason(mine, others)
                if why is None:
                    self.assertIsNone(found)
                else:
                    self.assertIsNotNone(found)
                    self.assertTrue(str(found).startswith(why) or why in str(found), found)
                    self.assertEqual(len(str(found).splitlines()), 1)


if __name__ == "__main__":
    unittest.main()
