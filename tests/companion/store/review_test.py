"""The review's rule on its own, without a store: a figure against the
references (the figures a person vouched for) of the other machines, by group
(the processor as it reads and the release program's platform, and for an
all-cores rate its number of copies), the top of the references of its kind and
its token's lead."""

from __future__ import annotations

import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "bench"))

from primebench_compare.model.names import processor_key  # noqa: E402
from primebench_compare.store.review import Figure, rate_figure, unusual_reason  # noqa: E402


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


def rate(machine: str, cpu: str, runs_per_second: float, copies: int) -> Figure:
    return rate_figure(machine, processor_key(cpu), runs_per_second, copies, cpu,
                       platform="linux-x86_64")


# The all-cores rates of the same accepted machines: the quiet ones at 2 copies, the others
# at 8 (300 to 500 runs a second; the top 3 of the 9 from 420 up).
QUIET_RATES = [rate(f"quiet-{n}", "Quiet CPU 9000", r, 2) for n, r in enumerate((200, 195, 180))]
OTHER_RATES = [rate(f"other-{n}", f"Other CPU {n}", 300 + 40 * n, 8) for n in range(6)]
RATE_LEAD = [rate(f"flood-{n}", "Quiet CPU 9000", 201, 2) for n in range(10)]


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
        rates = QUIET + OTHERS + QUIET_RATES + OTHER_RATES  # each machine's two figures
        at_two = "its group, the processor Quiet CPU 9000 running linux-x86_64 as 2 copies"
        cases += [
            ("a rate as high as its group's highest", rate("new", "Quiet CPU 9000", 200, 2),
             rates, [], None),
            ("a rate 7 % above its group's highest: each run 6.5 % faster, within",
             rate("new", "Quiet CPU 9000", 214, 2), rates, [], None),
            ("a rate 25 % above its group's highest", rate("new", "Quiet CPU 9000", 250, 2),
             rates, [], f"its 250.0 runs/s are 25 % above the highest of the 3 accepted "
                        f"machines of {at_two} (quiet-0, 200.0 runs/s): each run 20 % faster, "
                        f"more than the 8 % that machines of one group differ by"),
            ("a look-alike processor's rate has the same peers",
             rate("new", "quiet  CPU 9\u041e00", 250, 2), rates, [],
             "its 250.0 runs/s are 25 % above the highest of the 3"),
            ("another number of copies is another group: entering the top",
             rate("new", "Quiet CPU 9000", 450, 4), rates, [],
             "no accepted machine is in its group, the processor Quiet CPU 9000 running "
             "linux-x86_64 as 4 copies (fewer than 3 to judge it by), and with its all-cores "
             "rate 450.0 runs/s it would be among the highest 3 of the 9 accepted machines' "
             "all-cores rates (420.0 runs/s and higher): a person accepts it or not"),
            ("another number of copies, outside the top", rate("new", "Quiet CPU 9000", 410, 4),
             rates, [], None),
            ("single-core figures are no references of a rate", rate("new", "Quiet CPU 9000",
                                                                      100, 2),
             QUIET + OTHERS, [], "no accepted machine is in its group, the processor Quiet CPU "
                                 "9000 running linux-x86_64 as 2 copies (fewer than 3 to judge "
                                 "it by), and with its all-cores rate 100.0 runs/s fewer than "
                                 "3 accepted machines' all-cores rates rank yet"),
            ("rates are no references of a single-core time", figure("new", "Quiet CPU 9000",
                                                                     0.040),
             OTHERS + QUIET_RATES, [], "no accepted machine is in its group, the processor "
                                       "Quiet CPU 9000 running linux-x86_64 (fewer than 3"),
            ("a token with 10 other machines' rates ahead of the references",
             rate("flood-10", "Quiet CPU 9000", 201, 2), rates, RATE_LEAD,
             "its token has 10 other machines ranked ahead of accepted ones (180.0 runs/s and "
             "higher) that no person accepted, and its all-cores rate 201.0 runs/s would stand "
             "ahead of accepted ones too"),
            ("a token's single-core lead does not count against a rate",
             rate("flood-10", "Quiet CPU 9000", 201, 2), rates, LEAD, None),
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
