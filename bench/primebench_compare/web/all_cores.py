"""The all-cores ranking, beside the single-core one and below the API and the pages
alike: each machine by the runs a second it gave with the most copies of the program
at once (its session's --copies all, or the most of a sweep), higher is better. A
machine stands by the same session as in the single-core ranking (a session of copies
also times one copy alone, so it stands for both), and is ranked only when that
session ran copies, with the build it is ranked by there; the same rows count (a
release program, a clean session) unless every machine is asked for. Its group is
what it is judged against: its processor, the platform of its program and its number
of copies."""

from __future__ import annotations

import statistics
from dataclasses import dataclass
from typing import Iterable, Sequence

from .. import store
from ..model import RateSummary, Session
from .ranking import RankRow, counts_in_ranking, kept_rank_row, standing_rows

KIND = "all-cores"
ORDER = ("higher is better: runs a second across the copies, each copy starting the "
         "program again as soon as it ends")


@dataclass
class AllCoresRow:
    machine: str
    date: str
    build: str
    trust: str
    copies: int  # at once; a session's all resolved to its machine's CPUs
    rate: float  # runs a second, the median over its windows
    low: float | None  # 95 % interval of that median
    high: float | None
    scaling: float | None  # rate over copies times one copy's rate; 1 is linear
    scaling_low: float | None
    scaling_high: float | None
    cpu: str
    processor: str | None
    program: str  # the release program's platform, or own build
    flags: list[str]
    # Against the machines a person accepted of its group: None when within the margin
    # machines of one group differ by, else why not (never held for it: the review holds
    # sessions by their single-core figure).
    judgement: str | None = None


def all_cores_row(row: RankRow, session: Session) -> AllCoresRow | None:
    """A machine's all-cores row: its ranked build at the most copies it ran; None for a
    session without copies."""
    rates = [r for r in session.rates if r.build == row.build and r.rate is not None]
    if not rates:
        return None
    top = max(rates, key=lambda r: r.copies)
    assert top.rate is not None
    return AllCoresRow(row.machine, row.date, row.build, row.trust, top.copies, top.rate,
                       top.rate_low, top.rate_high, top.scaling, top.scaling_low,
                       top.scaling_high, row.cpu, row.processor, row.program, row.flags)


def group(row: AllCoresRow) -> tuple[str | None, str, int]:
    """Whom a row is judged against: processor, platform and copies."""
    return row.processor, row.program, row.copies


def group_words(row: AllCoresRow) -> str:
    return (f"the processor {row.cpu} running {row.program} as {row.copies} "
            f"cop{'y' if row.copies == 1 else 'ies'}")


def judgement(row: AllCoresRow, accepted: list[AllCoresRow]) -> str | None:
    """The row judged as the review judges a single-core figure: against the highest rate
    of the accepted machines of its group, by the margin machines of one group differ by;
    with fewer of them than the review needs, it says it is not judged."""
    peers = [other for other in accepted if other.machine != row.machine
             and row.processor is not None and group(other) == group(row)]
    if peers:
        top = max(peers, key=lambda other: (other.rate, other.machine))
        if row.rate * (1 - store.PEER_MARGIN) > top.rate:
            return (f"unusual: its {row.rate:.1f} runs/s are {(row.rate / top.rate - 1) * 100:.0f}"
                    f" % above the highest of the {len(peers)} accepted machine"
                    f"{'s' if len(peers) != 1 else ''} of its group, {group_words(row)} "
                    f"({top.machine}, {top.rate:.1f} runs/s), more than the "
                    f"{store.PEER_MARGIN * 100:g} % that machines of one group differ by")
    if len(peers) < store.MIN_PEERS:
        return (f"not judged: {len(peers) or 'no'} other accepted machine"
                f"{'s' if len(peers) != 1 else ''} of its group, {group_words(row)} "
                f"(fewer than {store.MIN_PEERS} to judge it by)")
    return None


def ranking(pairs: list[tuple[RankRow, Session]], show_all: bool,
            accepted: set[str] | None = None) -> list[AllCoresRow]:
    """The rows of the sessions that ran copies, that count, highest rate first, each
    judged against those of the machines named in accepted (a person accepted their
    standing session)."""
    found = [made for row, session in pairs if counts_in_ranking(row, show_all)
             and (made := all_cores_row(row, session)) is not None]
    peers = [row for row in found if row.machine in (accepted or set())]
    for row in found:
        row.judgement = judgement(row, peers)
    return sorted(found, key=lambda row: (-row.rate, row.machine))


def _accepted(standings: Iterable[store.Standing]) -> set[str]:
    return {found.name for found in standings if found.marks.state is store.Review.ACCEPTED}


def standing_ranking(db: store.Store, show_all: bool) -> list[AllCoresRow]:
    """The all-cores ranking of the machines' standing sessions."""
    pairs = standing_rows(db, not show_all)
    return ranking([(row, found.session) for found, row in pairs], show_all,
                   _accepted(found for found, _ in pairs))


def sweep(session: Session, build: str) -> list[RateSummary]:
    """A build's rates at each number of copies it ran, fewest first: a scaling curve
    when there are two or more."""
    return sorted((r for r in session.rates if r.build == build and r.rate is not None),
                  key=lambda r: r.copies)


def machines_ranking(db: store.Store, names: Sequence[str]) -> list[AllCoresRow]:
    """The all-cores ranking of these machines' standing ranked sessions (a processor's
    ranked machines): as many sessions read as machines named."""
    programs = frozenset(store.release_programs(db).items())
    standings = store.standing_sessions(db, names, True).values()
    pairs = [(row, found.session) for found in standings
             if (row := kept_rank_row(found.id, found.name, found.session, programs)) is not None]
    return ranking(pairs, False, _accepted(standings))


@dataclass
class Spread:
    """How the scaling of machines run at one number of copies spreads."""

    copies: int
    machines: int
    lowest: float
    median: float
    highest: float


def scaling_spread(rows: list[AllCoresRow]) -> list[Spread]:
    """For each number of copies the rows ran, fewest first, the spread of their scaling."""
    found = []
    for copies in sorted({row.copies for row in rows}):
        values = [row.scaling for row in rows if row.copies == copies and row.scaling is not None]
        if values:
            found.append(Spread(copies, len(values), min(values), statistics.median(values),
                                max(values)))
    return found
