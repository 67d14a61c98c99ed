"""A history for the pages' tests, made of runs recorded on a real machine and
summarised by bench/compare's own statistics: a quiet machine whose release
program got faster at one session, a busy one whose name, processor, a build
and its flags are written as markup (its latest session interrupted), a third
one with its own builds only, and a fourth, ranked, with the busy one's
processor written as markup. Also the release's SHA256SUMS."""

from __future__ import annotations

import hashlib
from dataclasses import replace
from pathlib import Path

from compare_support import recorded
from primebench_compare import store
from primebench_compare.figures import stats
from primebench_compare.model import BuildFacts, Machine, Run, Session

RELEASE_SHA = "ab" * 32
HOSTILE = "<script>alert(1)</script>"
# Markup of an element no page makes: shown unescaped anywhere, it becomes one.
MARKUP_TAG = "x-h"
QUIET, BUSY, OWN, TWIN = "quiet box", "busy VM <x-h>&amp;</x-h>", "laptop", "twin rig"
BUSY_CPU = 'Intel Xeon <x-h>"E5"</x-h>'
HOSTILE_FLAGS = '-O3 -march=native -DTAG="<x-h>&lt;</x-h>"'
# Each name given as markup, by what it names.
HOSTILE_NAMES = {"machine": BUSY, "build": HOSTILE, "processor": BUSY_CPU,
                 "flags": HOSTILE_FLAGS}


def session(date: str, machine: Machine, runs: list[Run], names: list[str],
            facts: dict[str, BuildFacts], status: str = "complete") -> Session:
    builds = stats.summarise(runs, names, {}, names[0])
    for build in builds:
        build.facts = facts.get(build.name, BuildFacts())
    return Session(date, machine, builds, rounds=max(run.round for run in runs),
                   baseline=names[0], status=status)


def quiet_runs(runs: list[Run]) -> list[Run]:
    """The runs as if nothing had switched them out: a clean session."""
    return [replace(run, switches=None, off_cpu_seconds=None, disturbed=False) for run in runs]


def fill(path: Path) -> dict[str, list[tuple[int, Session, list[Run]]]]:
    """Store the sessions; each machine's (id, session, runs), oldest first."""
    db = store.open_store(path)
    made: dict[str, list[tuple[int, Session, list[Run]]]] = {QUIET: [], BUSY: [], OWN: [],
                                                              TWIN: []}
    epyc = Machine(host="quiet", cpu_model="AMD EPYC 7B13", architecture="x86_64",
                   logical_cpus=2, physical_cores=2, os="Debian GNU/Linux 12 (bookworm)",
                   kernel="Linux 6.1", steal_percent=0.2, caches={"L2": "512 KB"})
    shift = [run for run in recorded("speed-shift-at-round-40") if run.round > 0]
    # Rounds 4-59 in sessions of 4: the machine ran faster from round 40 on, session 10.
    for number, start in enumerate(range(4, 60, 4)):
        runs = [replace(run, build="release" if run.build == "literal" else run.build,
                        round=run.round - start + 1)
                for run in quiet_runs(shift) if start <= run.round < start + 4
                and run.build in ("literal", "tuned")]
        commit = hashlib.sha1(str(number).encode()).hexdigest()
        facts = {"release": BuildFacts("g++", "g++ 12.2.0", "-O3", commit, False,
                                       "primebench", RELEASE_SHA)}
        stored = session(f"2026-11-{number + 1:02d}T10:00:00+00:00", epyc, runs,
                         ["release", "tuned"], facts)
        made[QUIET].append((store.add_session(db, stored, runs, QUIET), stored, runs))
    xeon = Machine(host="vm", cpu_model=BUSY_CPU, architecture="x86_64", logical_cpus=2,
                   os="Debian GNU/Linux 12 (bookworm)", steal_percent=3.5)
    twice = recorded("same-program-twice")
    runs = [replace(run, build=HOSTILE if run.build == "again" else run.build) for run in twice]
    facts = {"release": BuildFacts("g++", "g++ 12.2.0", "-O3", "0" * 40, False, "primebench",
                                   RELEASE_SHA),
             HOSTILE: BuildFacts("g++", "g++ 12.2.0", HOSTILE_FLAGS, "0" * 40, False,
                                 "primebench", "cd" * 32)}
    stored = session("2026-12-01T10:00:00+00:00", xeon, runs, ["release", HOSTILE], facts)
    made[BUSY].append((store.add_session(db, stored, runs, BUSY), stored, runs))
    # Then one stopped after three rounds: the busy machine still stands by the complete one.
    runs = [run for run in runs if run.round <= 3]
    stored = session("2026-12-03T10:00:00+00:00", xeon, runs, ["release", HOSTILE], facts,
                     "interrupted")
    made[BUSY].append((store.add_session(db, stored, runs, BUSY), stored, runs))
    laptop = Machine(host="laptop", cpu_model="Apple M2", architecture="aarch64",
                     logical_cpus=8, os="macOS 14")
    runs = quiet_runs(recorded("release-and-O0"))
    facts = {"release": BuildFacts("clang++", "clang 15", "-O3", "1" * 40, True, "primebench",
                                   "ef" * 32)}
    stored = session("2026-12-02T10:00:00+00:00", laptop, runs, ["release", "O0"], facts)
    made[OWN].append((store.add_session(db, stored, runs, OWN), stored, runs))
    # The quiet box's latest runs, 5 % slower, on a clean machine with the markup processor.
    _, quiet, quiet_runs_kept = made[QUIET][-1]
    runs = [replace(run, printed_seconds=round(run.printed_seconds * 1.05, 6),
                    process_seconds=run.process_seconds * 1.05)
            if run.printed_seconds is not None and run.process_seconds is not None else run
            for run in quiet_runs_kept]
    twin = replace(xeon, host="twin", steal_percent=0.1)
    stored = session("2026-12-04T10:00:00+00:00", twin, runs, ["release", "tuned"],
                     {"release": quiet.build("release").facts})
    made[TWIN].append((store.add_session(db, stored, runs, TWIN), stored, runs))
    db.close()
    return made


def sums_file(path: Path) -> Path:
    """A release's SHA256SUMS: the quiet box's and the busy VM's release build is its
    Linux program; no build has the sum of an archive."""
    path.write_text(f"{'98' * 32}  primebench-1.0.0-linux-x86_64.tar.gz\n"
                    f"{RELEASE_SHA}  primebench-1.0.0-linux-x86_64/primebench\n"
                    f"{'99' * 32}  primebench-1.0.0-windows-x86.zip\n"
                    f"{'9a' * 32}  primebench-1.0.0-windows-x86/primebench.exe\n")
    return path
