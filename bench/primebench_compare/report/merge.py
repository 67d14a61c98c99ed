"""Results of several machines side by side: one row per build, one column
per machine, each cell the figure and its ratio to the first machine."""

from __future__ import annotations

from ..model import (ALL_COPIES, Merged, MergedMachine, MergedRate, MergedRow, RateSummary,
                     Session, listed)

# A build whose program differs in any of these between machines is no machine comparison.
PROGRAM_FACTS = ("sha256", "commit", "compiler", "compiler_version", "flags")


def machine_names(sessions: list[Session], given: list[str]) -> list[str]:
    """Given names first, then names from the facts; repeats get #2, #3."""
    names: list[str] = []
    for index, session in enumerate(sessions):
        name = given[index] if index < len(given) else session.machine_name
        unique, count = name, 1
        while unique in names:
            count += 1
            unique = f"{name} #{count}"
        names.append(unique)
    return names


def merged(sessions: list[Session], names: list[str]) -> Merged:
    """Rows of builds (in order of first appearance), with each machine's
    median and figure, and the figure's ratio to the first machine's of the same build
    (the median's, for a summary of an earlier version, which has no figure)."""
    order = list(dict.fromkeys(b.name for s in sessions for b in s.builds))
    rows = []
    for name in order:
        found = [session.build(name) for session in sessions]
        medians = [None if b is None else b.median for b in found]
        figures = [None if b is None else b.figure for b in found]
        headline = [f if f is not None else m for f, m in zip(figures, medians)]
        first = headline[0]
        ratios = [None if value is None or not first else value / first for value in headline]
        facts = [b.facts for s in sessions for b in s.builds if b.name == name]
        differs = [key for key in PROGRAM_FACTS
                   if len({getattr(f, key) for f in facts if getattr(f, key) is not None}) > 1]
        rows.append(MergedRow(name, medians, ratios, differs, figures,
                              [None if b is None else b.figure_low for b in found],
                              [None if b is None else b.figure_high for b in found],
                              [b is not None and b.resolved for b in found]))
    versions = sorted({b.facts.commit for s in sessions for b in s.builds if b.facts.commit})
    return Merged([MergedMachine(name, s.date, s.machine) for name, s in zip(names, sessions)],
                  rows, versions, merged_rates(sessions))


def copies_label(session: Session, copies: int) -> str:
    """A rate's number of copies as its session asked for it: "all" for the count that
    all resolved to on its machine (one no number asked for), else the number."""
    asked = listed(session.options.copies)
    numbers = {int(value) for value in asked if value != ALL_COPIES} | {1}
    return ALL_COPIES if ALL_COPIES in asked and copies not in numbers else str(copies)


def merged_rates(sessions: list[Session]) -> list[MergedRate]:
    """Rows of rates by build and copies asked (in order of first appearance; all beside
    all, whatever each machine's CPUs), each machine's rate and its ratio to the first's."""
    found: dict[tuple[str, str], dict[int, RateSummary]] = {}
    for index, session in enumerate(sessions):
        for rate in session.rates:
            found.setdefault((rate.build, copies_label(session, rate.copies)), {})[index] = rate
    rows = []
    for (build, label), of in found.items():
        picked = [of.get(index) for index in range(len(sessions))]
        values = [None if r is None else r.rate for r in picked]
        first = values[0]
        rows.append(MergedRate(
            build, label, [None if r is None else r.copies for r in picked], values,
            [None if r is None else r.rate_low for r in picked],
            [None if r is None else r.rate_high for r in picked],
            [None if value is None or not first else value / first for value in values]))
    return rows
