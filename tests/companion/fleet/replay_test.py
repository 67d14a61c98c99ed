"""One set of recorded runs replayed through a local session's rounds and
figures, and through a fleet host's runner, its JSON lines and the
controller's reading of them: the same rounds, marks and summary, as both
run the one round loop, stop rule and disturbed marks with the same options."""

from __future__ import annotations

import contextlib
import hashlib
import io
import sys
import tempfile
import unittest
from dataclasses import replace
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from compare_support import recorded, replay_timer  # noqa: E402
from primebench_compare.fleet import controller as fleet  # noqa: E402
from primebench_compare.figures import stats  # noqa: E402
from primebench_compare.model import BASELINE  # noqa: E402
from primebench_compare.fleet.engines import HostResult, parse_lines  # noqa: E402
from primebench_compare.fleet.host import Output, run_host  # noqa: E402
from primebench_compare.model import Options, Run  # noqa: E402
from primebench_compare.model.wire import DONE, HostReport, Manifest, ShippedBuild  # noqa: E402
from primebench_compare.session.rounds import session_rounds  # noqa: E402


def alternating(names: list[str], rounds: int) -> list[Run]:
    """0.050 s and 0.052 s by turns: at --target 1 its median is known only with
    the slack for binary fractions that the stop rule allows."""
    return [Run(name, number, True, (0.050, 0.052)[number % 2], 0.051, "", 2, 0.0001)
            for number in range(rounds + 1) for name in names]


class Replay(unittest.TestCase):
    def test_a_host_session_is_dated_by_the_host(self) -> None:
        # The controller reads the lines later, and by its own clock and time zone.
        report = HostReport(DONE, rounds=3, date="2001-02-03T04:05:06+09:00")
        result = HostResult("h", DONE, "", alternating([BASELINE], 3), report)
        session, _ = fleet.host_document(result, Options(3), [])
        self.assertEqual(session.date, "2001-02-03T04:05:06+09:00")

    def test_a_host_and_a_local_session_give_the_same_summary(self) -> None:
        cases: list[tuple[str, list[Run], Options]] = [
            ("alternating 0.050/0.052 at --target 1", alternating([BASELINE, "other"], 30),
             Options("auto", 3, 30, 1.0)),
            # Stops a round earlier when the disturbed runs are left out.
            ("a busy neighbour, --drop-disturbed", recorded("busy-neighbour"),
             Options("auto", 5, 16, 5.0, drop_disturbed=True)),
            ("same program twice", recorded("same-program-twice"), Options("auto", 5, 30, 2.0)),
            ("release and -O0, fixed runs", recorded("release-and-O0"), Options(12, warmup=1)),
            ("a shift of speed", recorded("speed-shift-at-round-40"), Options(60, warmup=1)),
        ]
        for case, recorded_runs, options in cases:
            with self.subTest(case), tempfile.TemporaryDirectory() as folder:
                work = Path(folder)
                names = list(dict.fromkeys(run.build for run in recorded_runs))
                programs = {work / "programs" / str(k): name for k, name in enumerate(names)}
                (work / "programs").mkdir()
                for path in programs:
                    path.write_text("recorded\n")

                local = session_rounds([(name, path) for path, name in programs.items()],
                                       replay_timer(recorded_runs, programs), options,
                                       lambda *_, **__: None)
                local, builds, shift = stats.session_figures(local, names, {}, BASELINE,
                                                             options)

                manifest = Manifest([ShippedBuild(name, "any", f"programs/{path.name}",
                                                  hashlib.sha256(b"recorded\n").hexdigest())
                                     for path, name in programs.items()], options)
                with contextlib.redirect_stdout(io.StringIO()) as lines, \
                        Output(work / "results.jsonl") as out:
                    status = run_host(work, manifest, replay_timer(recorded_runs, programs), out,
                                      work / "lock", True)
                self.assertEqual(status, 0)
                result = parse_lines("host", lines.getvalue().splitlines(), "lost")
                session, remote = fleet.host_document(result, options, [])

                self.assertEqual(remote, local)
                self.assertEqual(session.rounds, max(run.round for run in local))
                self.assertEqual([b.to_json() for b in session.builds],
                                 [b.to_json() for b in builds])
                self.assertEqual(session.shift, shift)
                self.assertEqual(replace(session.options, pin=None), options)


if __name__ == "__main__":
    unittest.main()
