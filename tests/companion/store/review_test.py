"""The review's rule on its own, without a store: a figure against the
references (the figures a person vouched for) of the other machines, by group
(the processor as it reads and the release program's platform), the top of the
references and its token's lead."""

from __future__ import annotations

import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "bench"))

from primebench_compare.model.names import processor_key  # noqa: E402
from primebench_compare.store.review import Figure, unusual_reason  # noqa: E402


def figure(machine: str, cpu: str, median: float, platform: str = "linux-x86_64") -> Figure:
    return Figure(machine, processor_key(cpu), median, cpu, platform=platform)


# Three accepted machines of a processor, and six of others, all slower.
QUIET = [figure(f"quiet-{n}", "Quiet CPU 9000", m) for n, m in enumerate((0.050, 0.052, 0.060))]
OTHERS = [figure(f"other-{n}", f"Other CPU {n}", 0.040 + n * 0.005) for n in range(6)]
# The same processor's machines running the 32-bit Windows program, 10 % slower.
WINDOWS = [figure(f"win-{n}", "Quiet CPU 9000", m, "windows-x86")
           for n, m in enumerate((0.055, 0.057, 0.066))]
# Ten machines of one token that no person vouched for, all ahead of the slowest reference.
LEAD = [figure(f"flood-{n}", "Quiet CPU 9000", 0.0505) for n in range(10)]


class RuleTest(unittest.TestCase):
    def test_each_case_is_held_with_its_reason_or_passes(self) -> None:
        group = "its group, the processor Quiet CPU 9000 running linux-x86_64"
        # (case, the figure, the references, its token's lead, the start of why it is held,
        # or None)
        cases = [
            ("as fast as its fastest peer", figure("new", "Quiet CPU 9000", 0.050),
             QUIET + OTHERS, [], None),
            ("slower than its peers, as a loaded machine is", figure("new", "Quiet CPU 9000",
                                                                     0.080), QUIET + OTHERS, [],
             None),
            ("7 % faster than its fastest peer: within what machines differ by",
             figure("new", "Quiet CPU 9000", 0.0465), QUIET + OTHERS, [], None),
            ("20 % faster than its fastest peer", figure("new", "Quiet CPU 9000", 0.040),
             QUIET + OTHERS, [], "its figure 0.0400 s is 20 % faster than the fastest of the 3 "
                                 f"accepted machines of {group} (quiet-0, 0.0500 s), more "
                                 "than the 8 % that machines of one group differ by"),
            ("a look-alike processor has the same peers",
             figure("new", "quiet  CPU 9\u041e00", 0.040), QUIET + OTHERS, [],
             "its figure 0.0400 s is 20 % faster than the fastest of the 3"),
            ("another platform's program is another group: Linux among Windows peers, "
             "entering the top", figure("new", "Quiet CPU 9000", 0.049), WINDOWS + OTHERS, [],
             "no accepted machine is in its group, the processor Quiet CPU 9000 running "
             "linux-x86_64 (fewer than 3 to judge it by), and with its figure 0.0490 s it "
             "would be among the fastest 3 of the 9 accepted machines (0.0500 s and faster)"),
            ("another platform's program is another group: Linux among Windows peers, "
             "outside the top", figure("new", "Quiet CPU 9000", 0.0505), WINDOWS + OTHERS, [],
             None),
            ("Windows peers judge a Windows machine", figure("new", "Quiet CPU 9000", 0.049,
                                                             "windows-x86"),
             WINDOWS + QUIET + OTHERS, [], "its figure 0.0490 s is 11 % faster than the "
                                           "fastest of the 3 accepted machines of its group, "
                                           "the processor Quiet CPU 9000 running windows-x86"),
            ("a new processor, slower than the top", figure("new", "New CPU", 0.055),
             QUIET + OTHERS, [], None),
            ("a new processor entering the top", figure("new", "New CPU", 0.044),
             QUIET + OTHERS, [], "no accepted machine is in its group, the processor New CPU "
                                 "running linux-x86_64 (fewer than 3 to judge it by), and "
                                 "with its figure 0.0440 s it would be among the fastest 3 of "
                                 "the 9 accepted machines (0.0500 s and faster)"),
            ("two peers are too few: the top decides", figure("new", "Quiet CPU 9000", 0.049),
             QUIET[1:] + OTHERS, [], "only 2 other accepted machines are in its group"),
            ("fewer than 3 references: always the top", figure("new", "Lone CPU", 1.0),
             QUIET[:2], [], "no accepted machine is in its group, the processor Lone CPU "
                            "running linux-x86_64 (fewer than 3 to judge it by), and with its "
                            "figure 1.0000 s fewer than 3 accepted machines rank yet, so it "
                            "would be among the fastest"),
            ("its own machine is no peer of it", figure("quiet-0", "Quiet CPU 9000", 0.049),
             QUIET + OTHERS, [], "only 2 other accepted machines are in its group"),
            ("a token with 9 other machines ahead of the references", figure(
                "flood-9", "Quiet CPU 9000", 0.0505), QUIET + OTHERS, LEAD, None),
            ("a token with 10 other machines ahead of the references", figure(
                "flood-10", "Quiet CPU 9000", 0.0505), QUIET + OTHERS, LEAD,
             "its token has 10 other machines ranked ahead of accepted ones (0.0650 s and "
             "faster) that no person accepted, and its figure 0.0505 s would stand ahead of "
             "accepted ones too"),
            ("a token's 11th machine behind every reference", figure(
                "flood-10", "Quiet CPU 9000", 0.070), QUIET + OTHERS, LEAD, None),
        ]
        for name, mine, others, lead, why in cases:
            with self.subTest(name):
                found = unusual_reason(mine, others, lead)
                if why is None:
                    self.assertIsNone(found)
                else:
                    self.assertIsNotNone(found)
                    self.assertTrue(str(found).startswith(why), found)
                    self.assertEqual(len(str(found).splitlines()), 1)


if __name__ == "__main__":
    unittest.main()
