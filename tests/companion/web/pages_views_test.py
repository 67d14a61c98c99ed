"""The pages' pure parts, without a service or a browser: which build ranks a
machine, the ranking with its filters and ties, what stands for a machine, a
build's timeline with its steps, and a release's sums. Machines are made from
a session recorded on the development machine, the timeline's sessions cut
from runs recorded there while its speed changed."""

from __future__ import annotations

import statistics
import unittest
from dataclasses import replace

from compare_support import DATA, recorded
from primebench_compare.model import (INTERRUPTED, BuildFacts, BuildSummary, Change, Run,
                                      Session)
from primebench_compare.store import Marks, Review, Standing
from primebench_compare.model.names import processor_key
from primebench_compare.web import processors, ranking
from primebench_compare.web.pages import svg, views

RECORDED = Session.read(DATA / "this-machine-summary.json")
RELEASED = "ab" * 32  # the sum of a released program
WINDOWS_X86 = "ef" * 32  # and of the release's 32-bit Windows one
RELEASES = {RELEASED, WINDOWS_X86}
PROGRAMS = {RELEASED: "primebench-1.0.0-linux-x86_64/primebench",
            WINDOWS_X86: "primebench-1.0.0-windows-x86/primebench.exe"}


def session(median: float | None = 0.150, *, cpu: str | None = "AMD EPYC",
            os: str | None = "Debian 12", compiler: str | None = "g++ 12",
            architecture: str | None = "x86_64", released: bool = True, disturbed: int = 0,
            status: str | None = None, sha256: str = RELEASED) -> Session:
    """The recorded session with its release build alone, as a machine of these facts
    would have sent it."""
    release = RECORDED.build("release")
    assert release is not None
    facts = replace(release.facts, compiler_version=compiler,
                    sha256=sha256 if released else "cd" * 32)
    build = replace(release, median=median, disturbed=disturbed, facts=facts)
    machine = replace(RECORDED.machine, cpu_model=cpu, os=os, architecture=architecture)
    return replace(RECORDED, machine=machine, builds=[build],
                   status=status or RECORDED.status)


def built(name: str, median: float | None, sha256: str | None = None) -> BuildSummary:
    release = RECORDED.build("release")
    assert release is not None
    return replace(release, name=name, median=median, facts=replace(release.facts, sha256=sha256))


class RankedBuildTest(unittest.TestCase):
    def test_the_build_a_machine_is_ranked_by(self):
        cases = [
            # name, builds (name, median, sum), the build ranked, its trust
            ("a released program before the baseline",
             [("release", 0.16, None), ("g++-O2", 0.15, RELEASED)], "g++-O2", "release program"),
            ("its sum in capitals is the same program",
             [("release", 0.16, None), ("g++-O2", 0.15, RELEASED.upper())], "g++-O2",
             "release program"),
            ("a released program without a median: the baseline",
             [("g++-O2", None, RELEASED), ("release", 0.16, None)], "release", "own build"),
            ("no released program: the baseline, wherever it stands",
             [("g++-O2", 0.15, None), ("release", 0.16, None)], "release", "own build"),
            ("the baseline without a median: the first build with one",
             [("release", None, None), ("g++-O3", 0.17, None), ("g++-O2", 0.15, None)],
             "g++-O3", "own build"),
            ("no median at all: nothing", [("release", None, RELEASED)], None, None),
        ]
        for name, builds, ranked, trust in cases:
            with self.subTest(name):
                machine = replace(RECORDED, builds=[built(*b) for b in builds])
                build = ranking.ranked_build(machine, RELEASES)
                self.assertEqual(None if build is None else build.name, ranked)
                self.assertEqual(None if build is None else ranking.trust(build, RELEASES), trust)
                self.assertEqual(ranking.rank_row("m", machine, RELEASES) is None, ranked is None)

    def test_the_compiler_shown_is_the_baselines(self):
        release = RECORDED.build("release")
        assert release is not None
        cases = [
            # name, the baseline's facts, compiler shown
            ("its version", release.facts, "c++ (Debian 12.2.0-14+deb12u1) 12.2.0"),
            ("no version: its name", replace(release.facts, compiler_version=None), "c++"),
            ("neither", BuildFacts(), "unknown"),
        ]
        other = replace(release, name="g++-O2", facts=BuildFacts(compiler_version="g++ 99"))
        for name, facts, shown in cases:
            with self.subTest(name):
                machine = replace(RECORDED, builds=[other, replace(release, facts=facts)])
                self.assertEqual(ranking.compiler_of(machine), shown)
        self.assertEqual(ranking.compiler_of(replace(RECORDED, builds=[other])), "unknown")

    def test_a_row_of_the_recorded_session(self):
        row = ranking.rank_row("vm", RECORDED, set())
        self.assertEqual(row, ranking.RankRow(
            "vm", "2026-12-13T15:07:02+00:00", "release", "own build", 0.164, 0.15, 0.183,
            "AMD EPYC", "Debian GNU/Linux 12 (bookworm)", "c++ (Debian 12.2.0-14+deb12u1) 12.2.0",
            "x86_64", ["203 disturbed runs"], processor=processor_key("AMD EPYC"),
            # A summary of an earlier version, with no figure below the tick: its median.
            figure=0.164, figure_low=0.15, figure_high=0.183))
        bare = replace(RECORDED, machine=replace(RECORDED.machine, cpu_model=None, os=None,
                                                 architecture=None))
        row = ranking.rank_row("vm", bare, set())
        assert row is not None
        self.assertEqual((row.cpu, row.os, row.architecture), ("unknown",) * 3)


class RankingTest(unittest.TestCase):
    # Listed out of order: charlie and bravo tie, and the name settles it.
    MACHINES = {
        "alpha": session(0.160),
        "charlie": session(0.150, os="Ubuntu 24.04", compiler="clang++ 16",
                           sha256=WINDOWS_X86),
        "bravo": session(0.150, cpu="Intel Xeon"),
        "hotel": session(0.170, cpu="\u0410MD  \uff25PYC"),  # a Cyrillic A, a fullwidth E
        "delta": session(0.140, cpu="Ampere Altra", architecture="aarch64", released=False),
        "echo": session(0.120, disturbed=3),
        "foxtrot": session(0.110, cpu="Intel Xeon", status=INTERRUPTED),
        "golf": session(None),
    }

    def rows(self) -> list[ranking.RankRow]:
        made = [ranking.rank_row(name, s, RELEASES, PROGRAMS) for name, s in self.MACHINES.items()]
        return [row for row in made if row is not None]

    def test_fastest_first_by_the_filters_chosen(self):
        cases = [
            # name, filters, every session, machines in order
            ("clean released sessions, ties by name", {}, False,
             ["bravo", "charlie", "alpha", "hotel"]),
            ("every session", {}, True,
             ["foxtrot", "echo", "delta", "bravo", "charlie", "alpha", "hotel"]),
            ("an empty choice is no filter", {"cpu": "", "os": ""}, False,
             ["bravo", "charlie", "alpha", "hotel"]),
            ("by processor: written alike is one", {"cpu": "AMD EPYC"}, False,
             ["charlie", "alpha", "hotel"]),
            ("by processor, in another spelling", {"cpu": "amd epyc"}, False,
             ["charlie", "alpha", "hotel"]),
            ("by processor, every session", {"cpu": "Intel Xeon"}, True, ["foxtrot", "bravo"]),
            ("by system", {"os": "Debian 12"}, False, ["bravo", "alpha", "hotel"]),
            ("by compiler", {"compiler": "clang++ 16"}, False, ["charlie"]),
            ("by architecture: an own build only", {"architecture": "aarch64"}, False, []),
            ("by architecture, every session", {"architecture": "aarch64"}, True, ["delta"]),
            ("two filters at once", {"cpu": "AMD EPYC", "os": "Debian 12"}, True,
             ["echo", "alpha", "hotel"]),
            ("a value no machine has", {"compiler": "icx"}, True, []),
            ("by release program: the Windows x86 one", {"program": "windows-x86"}, True,
             ["charlie"]),
            ("by release program: the Linux x86-64 one", {"program": "linux-x86_64"}, False,
             ["bravo", "alpha", "hotel"]),
            ("own builds", {"program": "own build"}, True, ["delta"]),
        ]
        rows = self.rows()
        for name, chosen, show_all, machines in cases:
            with self.subTest(name):
                ranked = ranking.ranking(rows, chosen, show_all)
                self.assertEqual([row.machine for row in ranked], machines)

    def test_why_a_row_is_left_out_by_default(self):
        flags = {row.machine: (row.trust, row.flags) for row in self.rows()}
        self.assertEqual(flags["delta"], ("own build", []))
        self.assertEqual(flags["echo"], ("release program", ["3 disturbed runs"]))
        self.assertEqual(flags["foxtrot"], ("release program", ["interrupted"]))
        self.assertNotIn("golf", flags)  # no median: no row at all

    def test_the_choices_offered_are_every_rows_sorted(self):
        self.assertEqual(views.filter_choices(self.rows()), {
            "cpu": ["AMD EPYC", "Ampere Altra", "Intel Xeon"],  # one for the two spellings
            "os": ["Debian 12", "Ubuntu 24.04"],
            "compiler": ["clang++ 16", "g++ 12"],
            "architecture": ["aarch64", "x86_64"],
            "program": ["linux-x86_64", "own build", "windows-x86"],
        })
        self.assertEqual([ranking.release_platform(path) for path in PROGRAMS.values()],
                         ["linux-x86_64", "windows-x86"])

    def test_a_session_names_its_platform(self):
        cases = [
            ("a release program", session(sha256=WINDOWS_X86), "windows-x86"),
            ("an own build", session(released=False, os="Windows 11 Pro 23H2"),
             "Windows 11 Pro 23H2, x86_64 (an own build)"),
            ("nothing reported", session(released=False, os=None, architecture=None),
             "not reported (an own build)"),
        ]
        for name, made, platform in cases:
            with self.subTest(name):
                self.assertEqual(ranking.session_platform(made, PROGRAMS), platform)

    def test_each_platform_stands_by_its_latest_ranked_session(self):
        x86, x64 = session(sha256=WINDOWS_X86), session(sha256=RELEASED)
        flagged = session(sha256=RELEASED, disturbed=2)
        own = session(released=False)
        sessions = [(1, x86, Marks()), (2, x64, Marks()), (3, x86, Marks(withdrawn=True)),
                    (4, x86, Marks(state=Review.HELD)), (5, flagged, Marks()), (6, own, Marks())]
        found = ranking.platform_standings(sessions, PROGRAMS)
        self.assertEqual({platform: stand[0] for platform, stand in found.items()},
                         {"windows-x86": 1, "linux-x86_64": 2})

    def test_a_fleet_of_many_processors_is_offered_its_most_common_and_the_chosen(self):
        # 100 processors: the one of 3 machines first, then by name; the chosen one too.
        row = self.rows()[0]
        rows = [replace(row, machine=f"m{k}", cpu=f"CPU {k:03d}",
                        processor=processor_key(f"CPU {k:03d}")) for k in range(100)]
        rows += [replace(row, machine=f"n{k}", cpu="CPU 099", processor=processor_key("CPU 099"))
                 for k in range(2)]
        offered = views.filter_choices(rows, {"cpu": "CPU 080"})["cpu"]
        self.assertEqual(offered, sorted([f"CPU {k:03d}" for k in range(39)]
                                         + ["CPU 080", "CPU 099"]))

    def test_a_long_name_is_cut_on_a_row_and_says_so(self):
        for name, shown in [("x" * 32, "x" * 32), ("x" * 33, "x" * 31 + "\u2026"),
                            ("\u9577" * 40, "\u9577" * 31 + "\u2026")]:
            with self.subTest(name):
                self.assertEqual(views.short(name), shown)


class ProcessorsTest(unittest.TestCase):
    def test_percentile_compares_a_machine_with_its_processors_others(self):
        # (case, its median, the others', the share of them slower)
        cases = [("alone", 0.1, [], None), ("the fastest", 0.1, [0.2, 0.3], 100.0),
                 ("the slowest", 0.3, [0.1, 0.2], 0.0), ("in the middle", 0.2, [0.1, 0.3], 50.0),
                 ("one as fast counts half", 0.2, [0.2, 0.3], 75.0)]
        for name, median, others, share in cases:
            with self.subTest(name):
                self.assertEqual(processors.percentile(median, others), share)
        self.assertEqual([processors.ordinal(n) for n in (1, 2, 3, 4, 11, 12, 13, 21, 37, 100)],
                         ["1st", "2nd", "3rd", "4th", "11th", "12th", "13th", "21st", "37th",
                          "100th"])

    def test_a_processor_s_chart_is_bounded_however_many_machines_it_has(self):
        # A dot each up to the most a strip draws, then bars of fixed number: the chart of
        # thousands of machines is no larger than that of a few hundred.
        def chart(count: int) -> str:
            return str(svg.strip([0.1 + 0.0001 * (n % 97) for n in range(count)], [0.105],
                                 "machines"))
        drawn = chart(svg.MOST_DOTS)
        self.assertEqual((drawn.count("<circle"), drawn.count("<rect")), (svg.MOST_DOTS + 1, 1))
        for count in (svg.MOST_DOTS + 1, 5005):
            with self.subTest(count=count):
                drawn = chart(count)
                self.assertEqual(drawn.count("<circle"), 1)  # the marked one
                self.assertIn(drawn.count("<rect") - 1, range(1, svg.BINS + 1))
        self.assertLess(len(chart(5005)), len(chart(svg.MOST_DOTS)))

    def test_processors_are_listed_placed_searched_and_sorted(self):
        rows = [(Standing(n, f"uuid-{name}", name, s, True, Marks()), row)
                for n, (name, s) in enumerate(RankingTest.MACHINES.items())
                if (row := ranking.rank_row(name, s, RELEASES)) is not None]
        listed = processors.processors(rows)
        # Own builds and flagged sessions are not ranked; two spellings are one processor,
        # named as most of its machines write it.
        self.assertEqual([(p.name, p.machines, p.median) for p in listed],
                         [("AMD EPYC", 3, 0.160), ("Intel Xeon", 1, 0.150)])
        cases = [("median", "", ["Intel Xeon", "AMD EPYC"]),
                 ("machines", "", ["AMD EPYC", "Intel Xeon"]),
                 ("name", "", ["AMD EPYC", "Intel Xeon"]),
                 ("median", "xeon", ["Intel Xeon"]),
                 ("median", "\u0430md", ["AMD EPYC"])]  # searched as it reads
        for sort, search, names in cases:
            with self.subTest(sort=sort, search=search):
                self.assertEqual([p.name for p in processors.chosen(listed, sort, search)], names)
        amd = processors.placed(rows, processor_key("amd epyc"))
        assert amd is not None
        self.assertEqual([(m.machine, m.percentile) for m in amd.machines],
                         [("charlie", 100.0), ("alpha", 50.0), ("hotel", 0.0)])
        self.assertIsNone(processors.placed(rows, processor_key("Ampere Altra")))


class StandTest(unittest.TestCase):
    def test_what_stands_for_a_machine(self):
        withdrawn = Marks(token="lab", withdrawn=True)
        cases = [
            # name, session, ranked, marks, (build, trust, median, low, high), flags
            ("a ranked session", session(0.150), True, Marks(token="lab"),
             ("release", "release program", 0.150, 0.15, 0.183), []),
            ("its marks beside its flags", session(0.150, released=False, disturbed=1), False,
             withdrawn, ("release", "own build", 0.150, 0.15, 0.183),
             ["1 disturbed run", "withdrawn (its token lab was revoked)"]),
            ("no build with a median", session(None), False, Marks(),
             (None, None, None, None, None), []),
        ]
        for name, machine, ranked, marks, figure, flags in cases:
            with self.subTest(name):
                found = views.stand(Standing(7, "uuid", "vm", machine, ranked, marks), RELEASES)
                self.assertEqual((found.machine, found.session, found.date, found.ranked),
                                 ("vm", 7, machine.date, ranked))
                self.assertEqual((found.build, found.trust, found.median, found.low, found.high),
                                 figure)
                self.assertEqual((found.flags, found.token), (flags, marks.token))


def cut_sessions(build: str, size: int, rounds: range) -> list[tuple[int, Session, list[Run]]]:
    """The build's recorded runs of these rounds as sessions of `size` rounds each,
    numbered from 101, each with the median of its runs."""
    runs = [run for run in recorded("speed-shift-at-round-40")
            if run.build == build and run.round in rounds]
    series = []
    for k in range(0, len(runs) - size + 1, size):
        mine = runs[k:k + size]
        median = statistics.median(run.printed_seconds or 0.0 for run in mine)
        machine = replace(session(median), date=f"2026-12-{1 + k // size:02d}")
        summary = machine.builds[0]
        machine.builds[0] = replace(summary, name=build, median_low=None, median_high=None)
        series.append((101 + k // size, replace(machine, baseline=build), mine))
    return series


class TimelineTest(unittest.TestCase):
    def test_the_recorded_change_of_speed_is_a_step_at_its_session(self):
        series = cut_sessions("release", 4, range(4, 61))
        line = views.timeline("release", series, RELEASES)
        # A millisecond tick is too coarse beside some 35 ms for a step of a percent:
        # the steps are judged on the whole-process times.
        self.assertEqual((line.build, line.basis), ("release", "process"))
        self.assertEqual([p.session for p in line.points], list(range(101, 115)))
        self.assertEqual([p.date for p in line.points],
                         [f"2026-12-{day:02d}" for day in range(1, 15)])
        self.assertEqual([p.median for p in line.points],
                         [s.builds[0].median for _, s, _ in series])
        self.assertEqual([c.index for c in line.changes], [9])
        self.assertTrue(-20 < line.changes[0].percent < -13, line.changes[0])
        self.assertEqual([k for k, p in enumerate(line.points) if p.change is not None], [9])
        self.assertIs(line.points[9].change, line.changes[0])

    def test_each_point_of_a_session(self):
        series = cut_sessions("release", 4, range(4, 28))
        commit = "0123456789abcdef0123456789abcdef01234567"
        cases = [
            # name, index, how the session differs, marks, commit shown, trust, flags
            ("a clean commit", 0, {"commit": commit, "dirty": False}, None, "0123456789ab", "release program",
             []),
            ("a changed tree", 1, {"commit": commit, "dirty": True}, None,
             "0123456789ab (with uncommitted changes)", "release program", []),
            ("no commit known", 2, {"commit": None, "dirty": None}, None, "unknown",
             "release program", []),
            ("an own build", 3, {"sha256": None}, None, "ed3dd3efab69 (with uncommitted changes)", "own build",
             []),
            ("its flags and marks", 4, {"interrupted": True}, Marks(state=Review.HELD, review="odd"),
             "ed3dd3efab69 (with uncommitted changes)", "release program",
             ["interrupted", "held for review: odd"]),
        ]
        marks = {}
        for _, index, differs, mark, *_ in cases:
            session_id, machine, runs = series[index]
            summary = machine.builds[0]
            facts = replace(summary.facts, **{k: v for k, v in differs.items()
                                              if k != "interrupted"})
            machine = replace(machine, builds=[replace(summary, facts=facts)],
                              status=INTERRUPTED if differs.get("interrupted") else
                              machine.status)
            series[index] = (session_id, machine, runs)
            if mark is not None:
                marks[session_id] = mark
        line = views.timeline("release", series, RELEASES, marks=marks)
        for name, index, _, _, commit_shown, trust, flags in cases:
            with self.subTest(name):
                point = line.points[index]
                self.assertEqual((point.commit, point.trust, point.flags),
                                 (commit_shown, trust, flags))

    def test_steps_given_are_shown_as_given(self):
        series = cut_sessions("release", 4, range(4, 61))
        step = Change(2, 5.0, 1.0, 9.0, 0.01)
        cases = [
            # name, changes given, sessions with a step
            ("none given: the recorded step is not searched for", [], []),
            ("one given where none was found", [step], [2]),
        ]
        for name, changes, at in cases:
            with self.subTest(name):
                line = views.timeline("release", series, RELEASES, changes=changes)
                self.assertEqual(line.changes, changes)
                self.assertEqual([k for k, p in enumerate(line.points) if p.change], at)


class ReleaseSumsTest(unittest.TestCase):
    def test_the_programs_lines_of_a_release(self):
        program, archive = "C" * 64, "a" * 64
        cases = [
            # name, text, sums kept or the error's words
            ("programs kept, archives left out, sums in small letters",
             f"{archive}  primebench-1.0.0-linux-x86_64.tar.gz\n"
             f"{program}  primebench-1.0.0-linux-x86_64/primebench\n",
             {"c" * 64: "primebench-1.0.0-linux-x86_64/primebench"}),
            ("binary marks and blank lines",
             f"\n{archive} *primebench-1.0.0-windows-x64/primebench.exe\n\n",
             {archive: "primebench-1.0.0-windows-x64/primebench.exe"}),
            ("the runner beside the program is no release program",
             f"{archive}  primebench-1.0.0-windows-x86/primebench-runner.exe\n"
             f"{program}  primebench-1.0.0-windows-x86/primebench.exe\n",
             {"c" * 64: "primebench-1.0.0-windows-x86/primebench.exe"}),
            ("archives alone", f"{archive}  primebench-1.0.0-linux-x86_64.tar.gz\n",
             "no line names a program inside its archive's folder"),
            ("a sum without a file", f"{program}\n{archive[:63]}  p/primebench\n",
             "line 1 is not '<64 hex digits>  <file name>'"),
            ("the second line bad", f"{program}  p/primebench\nnonsense\n", "line 2 is not"),
            ("nothing at all", "", "no line names a program"),
        ]
        for name, text, expected in cases:
            with self.subTest(name):
                if isinstance(expected, dict):
                    self.assertEqual(ranking.release_sums(text), expected)
                else:
                    with self.assertRaises(ValueError) as refused:
                        ranking.release_sums(text)
                    self.assertIn(expected, str(refused.exception))


if __name__ == "__main__":
    unittest.main()
