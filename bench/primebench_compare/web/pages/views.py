"""What the pages show, worked out from sessions already read, with no query
of its own: a name cut to one line, the filters' choices, the session that stands
for a machine, a comparison and a build's timeline with its steps. The ranking
itself (trust, rank rows, the order) is ranking's, shared with the API."""

from __future__ import annotations

from collections import Counter
from dataclasses import dataclass, field

from ...store import Marks, Standing
from ...report.merge import machine_names, merged
from ...model import BuildSummary, Change, Merged, Run, Session, session_flags
from ...report.render import DIFFERS, commit_words, differs_notes, figure_digits, versions_note
from ..ranking import FILTERS, RankRow, processor_names, ranked_build, trust

# Under every table that shows figures: their basis, in one line.
FIGURE_BASIS = ("Figures (ms): the median of the printed times on their 1 ms clock, placed within "
                "its tick, with the digits its 95 % interval bears out (13–14: every run within "
                "one tick, no finer); the median (s) is the plain median of the printed times.")


def headline(build: BuildSummary | None) -> tuple[float | None, float | None, float | None]:
    """A build's figure below the tick and its interval; the median and its interval of a
    session of an earlier version, which has no figure."""
    if build is None:
        return None, None, None
    if build.figure is not None:
        return build.figure, build.figure_low, build.figure_high
    return build.median, build.median_low, build.median_high


def figure_interval(low: float | None, high: float | None) -> str:
    """A figure's 95 % interval in milliseconds, with the digits it bears out."""
    if low is None or high is None:
        return "–"
    digits = figure_digits(low, high)
    return f"[{low * 1000:.{digits}f}, {high * 1000:.{digits}f}]"


# A name on a row that stays one line (the ranking, the choosers, a chart's bar) is cut to
# this many characters; the machine's own page shows it whole.
SHORT_NAME = 32


def short(name: str) -> str:
    """A name as a one-line row shows it: cut to SHORT_NAME characters, "…" saying so."""
    return name if len(name) <= SHORT_NAME else name[:SHORT_NAME - 1] + "…"


# A filter offers the values of this many machines' at most, the most common first chosen (a
# fleet may have thousands of processors: the page must not grow with them), and the one
# chosen.
FILTER_CHOICES = 40


def filter_choices(rows: list[RankRow], chosen: dict[str, str] | None = None
                   ) -> dict[str, list[str]]:
    """The values each filter offers, in order: the FILTER_CHOICES most common among the
    rows (by name where as common), and the one chosen; one for each processor, however its
    machines write it."""
    names = processor_names(rows)
    found = {}
    for key in FILTERS:
        counts = (Counter(names[row.processor] for row in rows if row.processor is not None)
                  if key == "cpu" else Counter(getattr(row, key) for row in rows))
        common = sorted(counts, key=lambda value: (-counts[value], value))[:FILTER_CHOICES]
        picked = (chosen or {}).get(key)
        found[key] = sorted({*common, *([picked] if picked else [])})
    return found


@dataclass
class Stand:
    """The session that stands for a machine, as the machine's page and a comparison
    name it: the figure they show with that session's flags."""

    machine: str
    session: int
    date: str
    ranked: bool  # its latest ranked session; else its latest complete one
    build: str | None
    trust: str | None
    median: float | None
    low: float | None
    high: float | None
    flags: list[str]
    token: str | None
    figure: float | None = None  # the median below the tick, its interval, whether resolved
    figure_low: float | None = None
    figure_high: float | None = None
    resolved: bool = True


def stand(found: Standing, releases: set[str]) -> Stand:
    build = ranked_build(found.session, releases)
    return Stand(found.name, found.id, found.session.date, found.ranked,
                 None if build is None else build.name,
                 None if build is None else trust(build, releases),
                 None if build is None else build.median,
                 None if build is None else build.median_low,
                 None if build is None else build.median_high,
                 session_flags(found.session) + found.marks.words(), found.marks.token,
                 None if build is None else build.figure,
                 None if build is None else build.figure_low,
                 None if build is None else build.figure_high,
                 build is None or build.resolved)


@dataclass
class ComparisonView:
    table: Merged
    notes: list[str]
    version_note: str | None
    differs_mark: str = DIFFERS


def comparison(sessions: list[Session], names: list[str]) -> ComparisonView:
    table = merged(sessions, machine_names(sessions, names))
    return ComparisonView(table, differs_notes(table), versions_note(table))


@dataclass
class TimelinePoint:
    session: int
    date: str
    commit: str
    median: float | None
    low: float | None
    high: float | None
    trust: str
    flags: list[str]
    change: Change | None = None
    figure: float | None = None  # the median below the tick, its interval, whether resolved
    figure_low: float | None = None
    figure_high: float | None = None
    resolved: bool = True


@dataclass
class Timeline:
    build: str
    points: list[TimelinePoint]
    changes: list[Change] = field(default_factory=list)
    # The times the steps are judged on: "printed", or "process" when the printed clock's
    # ticks are too coarse; a step's size is of the printed times, as shown, either way.
    basis: str = "printed"


def timeline(build: str, sessions: list[tuple[int, Session, list[Run]]], releases: set[str],
             changes: list[Change] | None = None, marks: dict[int, Marks] | None = None
             ) -> Timeline:
    """The build's figure (an earlier version's median) with its interval in each session
    (oldest first), and the steps found over the sessions' runs (or those given, found
    before), each at its first session."""
    points = []
    for session_id, session, _runs in sessions:
        summary = session.build(build)
        assert summary is not None
        commit = commit_words(summary.facts.commit or None, summary.facts.dirty, "unknown")
        points.append(TimelinePoint(session_id, session.date, commit, summary.median,
                                    summary.median_low, summary.median_high,
                                    trust(summary, releases),
                                    session_flags(session)
                                    + (marks or {}).get(session_id, Marks()).words(),
                                    None, summary.figure, summary.figure_low,
                                    summary.figure_high, summary.resolved))
    from ...figures.changes import find_changes, session_times  # SciPy: loaded when first needed

    if changes is None:
        changes = find_changes([runs for _, _, runs in sessions], build)
    for change in changes:
        points[change.index].change = change
    basis, _ = session_times([runs for _, _, runs in sessions], build)
    return Timeline(build, points, changes, basis)
