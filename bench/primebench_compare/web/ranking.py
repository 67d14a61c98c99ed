"""The ranking, below the API and the pages alike: a release's sums and the trust
mark of a program, the build a machine is ranked by, its rank row (made once for a
stored session and kept), which rows the ranking counts, its filters and order, and
the standing sessions with their rows, read through the store's interface."""

from __future__ import annotations

import re
from dataclasses import dataclass

from .. import store
from ..kept import Kept
from ..model import COMPLETE, BuildSummary, Session, session_flags
from ..model.names import processor_key

RELEASE_PROGRAM, OWN_BUILD = "release program", "own build"
SUM_LINE = re.compile(r"^([0-9a-fA-F]{64}) [ *](.+)$")
RELEASED_PROGRAMS = ("primebench", "primebench.exe")  # what a release's sums mark in a build
# The release's programs' sums, published beside its SHA256SUMS of the archives.
PROGRAM_SUMS = "PROGRAM-SHA256SUMS"


def release_sums(text: str) -> dict[str, str]:
    """The benchmark programs' lines of a release's sums as {sum: path}: those that name
    primebench or primebench.exe inside an archive's folder. A build carries its
    program's sum, never its archive's, so the archives' lines are left out, and so are
    other programs of the archives (the runner). ValueError names the first bad line, or
    says that no line names a program."""
    sums = {}
    for number, line in enumerate(text.splitlines(), 1):
        if not line.strip():
            continue
        found = SUM_LINE.match(line.strip())
        if found is None:
            raise ValueError(f"line {number} is not '<64 hex digits>  <file name>'")
        folder, slash, program = found.group(2).rpartition("/")
        if slash and folder and program in RELEASED_PROGRAMS:
            sums[found.group(1).lower()] = found.group(2)
    if not sums:
        raise ValueError("no line names a program inside its archive's folder (e.g. "
                         "'<sum>  primebench-1.0.0-linux-x86_64/primebench'): the sums of "
                         "archives alone never match a build, which carries its program's sum")
    return sums


# What a release program is built for, from its path in the release's sums: the review's
# groups of machines go by it too.
release_platform = store.release_platform


def trust(build: BuildSummary, releases: set[str]) -> str:
    """Whether this build's program is a released one, byte for byte."""
    sha = build.facts.sha256
    return RELEASE_PROGRAM if sha is not None and sha.lower() in releases else OWN_BUILD


def session_platform(session: Session, programs: dict[str, str]) -> str:
    """What a session ran on, in the ranking's words: the platform of the release program
    it is ranked by (windows-x86, linux-x86_64, ...); else, an own build, the operating
    system and architecture its uploader reported."""
    build = ranked_build(session, set(programs))
    sha = (build.facts.sha256 or "").lower() if build is not None else ""
    if sha in programs:
        return release_platform(programs[sha])
    facts = [fact for fact in (session.machine.os, session.machine.architecture) if fact]
    return f"{', '.join(facts) or 'not reported'} (an own build)"


def platform_standings(sessions: list[tuple[int, Session, store.Marks]],
                       programs: dict[str, str]) -> dict[str, tuple[int, Session, store.Marks]]:
    """Of a machine's sessions (oldest first), each platform's latest ranked one: complete
    and clean, of a release program, neither withdrawn nor kept out by the review, as the
    session that stands for a machine is chosen, one platform at a time (a PC's 32-bit
    and 64-bit programs each stand for it in their own group)."""
    found: dict[str, tuple[int, Session, store.Marks]] = {}
    for session_id, session, marks in sessions:
        build = ranked_build(session, set(programs))
        if (build is None or trust(build, set(programs)) != RELEASE_PROGRAM
                or session.status != COMPLETE or session_flags(session) or marks.withdrawn
                or marks.held):
            continue
        found[session_platform(session, programs)] = (session_id, session, marks)
    return found


def ranked_build(session: Session, releases: set[str]) -> BuildSummary | None:
    """The build a machine is ranked by: a released program, else the baseline,
    else (a session of other builds only) its first build with a median."""
    with_median = [b for b in session.builds if b.median is not None]
    released = [b for b in with_median if trust(b, releases) == RELEASE_PROGRAM]
    if released:
        return released[0]
    baseline = next((b for b in with_median if b.name == session.baseline), None)
    return baseline or next(iter(with_median), None)


def compiler_of(session: Session) -> str:
    build = next((b for b in session.builds if b.name == session.baseline), None)
    facts = build.facts if build is not None else None
    return (facts.compiler_version or facts.compiler or "unknown") if facts else "unknown"


@dataclass
class RankRow:
    machine: str
    date: str
    build: str
    trust: str
    median: float
    low: float | None
    high: float | None
    cpu: str
    os: str
    compiler: str
    architecture: str
    flags: list[str]
    program: str = OWN_BUILD  # the release program's platform (windows-x86, …), or own build
    processor: str | None = None  # model.processor_key of cpu: one processor however written
    # What it is ranked by: the median below the tick, its 95 % interval, whether its runs
    # place it below the tick (a session of an earlier version, which has none: its median)
    figure: float = 0.0
    figure_low: float | None = None
    figure_high: float | None = None
    resolved: bool = True


def rank_row(machine: str, session: Session, releases: set[str],
             programs: dict[str, str] | None = None) -> RankRow | None:
    """A machine's row of the ranking; programs: the release's paths by their sums."""
    build = ranked_build(session, releases)
    if build is None or build.median is None:
        return None
    m = session.machine
    marked = trust(build, releases)
    sha = (build.facts.sha256 or "").lower()
    program = (release_platform(programs[sha]) if marked == RELEASE_PROGRAM and programs
               and sha in programs else marked)
    figure = (build.figure, build.figure_low, build.figure_high, build.resolved) \
        if build.figure is not None else (build.median, build.median_low, build.median_high, True)
    return RankRow(machine, session.date, build.name, marked,
                   build.median, build.median_low, build.median_high, m.cpu_model or "unknown",
                   m.os or "unknown", compiler_of(session), m.architecture or "unknown",
                   session_flags(session), program, processor_key(m.cpu_model), *figure)


# Rank rows made, by session, machine name and the release's programs (sum, path) they
# were made with: the pages and the API rank thousands of machines on each call.
Programs = frozenset[tuple[str, str]]
RANK_ROWS: Kept[tuple[int, str, str, Programs], RankRow | None] = Kept(10_000)


def kept_rank_row(session_id: int, name: str, session: Session, programs: Programs
                  ) -> RankRow | None:
    """rank_row of a stored session, made once for its id, name, date and programs."""
    return RANK_ROWS.get((session_id, name, session.date, programs),
                         lambda: rank_row(name, session, {sha for sha, _ in programs},
                                          dict(programs)))


def counts_in_ranking(row: RankRow, show_all: bool) -> bool:
    """By default only clean sessions of released programs are ranked."""
    return show_all or (row.trust == RELEASE_PROGRAM and not row.flags)


FILTERS = ("cpu", "os", "compiler", "architecture", "program")


def _passes(row: RankRow, key: str, value: str) -> bool:
    """A filter's value: the processor by its key (models that read alike are one), the
    others as written."""
    if key == "cpu":
        return row.processor is not None and row.processor == processor_key(value)
    return bool(getattr(row, key) == value)


def ranking(rows: list[RankRow], chosen: dict[str, str], show_all: bool) -> list[RankRow]:
    """The rows that pass the filters, fastest first."""
    kept = [row for row in rows if counts_in_ranking(row, show_all)
            and all(not chosen.get(key) or _passes(row, key, chosen[key]) for key in FILTERS)]
    return sorted(kept, key=lambda row: (row.figure, row.machine))


def processor_names(rows: list[RankRow]) -> dict[str, str]:
    """The name shown for each processor, by key: the spelling most of its machines report
    (the first in order of those as many)."""
    spellings: dict[str, dict[str, int]] = {}
    for row in rows:
        if row.processor is not None:
            counts = spellings.setdefault(row.processor, {})
            counts[row.cpu] = counts.get(row.cpu, 0) + 1
    return {key: min(counts, key=lambda name: (-counts[name], name))
            for key, counts in spellings.items()}


def standing_rows(db: store.Store, ranked_only: bool = True
                  ) -> list[tuple[store.Standing, RankRow]]:
    """The session that stands for each machine (its ranked one alone, by default) with
    its rank row, for the machines that have one."""
    programs = frozenset(store.release_programs(db).items())
    return [(found, row) for found in store.standing_sessions(db, None, ranked_only).values()
            if (row := kept_rank_row(found.id, found.name, found.session, programs)) is not None]
