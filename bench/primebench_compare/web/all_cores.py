"""The all-cores ranking, beside the single-core one and below the API and the pages
alike: each machine by the runs a second it gave with the most copies of the program
at once (its session's --copies all, or the most of a sweep), higher is better. A
machine stands by the same session as in the single-core ranking (a session of copies
also times one copy alone, so it stands for both), and is ranked only when that
session ran copies, with the build it is ranked by there; the same rows count (a
release program, a clean session) unless every machine is asked for. The review
judges that rate (store.review) in its group, its processor, the platform of its
program and its number of copies, and holds a session whose rate is unusual out of
both rankings; each row says what its review mark proves."""

from __future__ import annotations

import statistics
from dataclasses import dataclass
from typing import Sequence

from .. import store
from ..model import RateSummary, Session, top_rate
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
    review: str  # its session's review mark, a key of MARKS
    proves: str  # what that mark proves, in words


# Each review mark a ranked row may carry, and what it proves. A held or rejected session is
# never ranked: its machine stands by its latest session that is not.
MARKS = {
    "accepted": "a person accepted this session on review: its rate is a reference its "
                "group is judged against, on that person's word (not a proof of the hardware)",
    "trusted": "it passed the review from a token an admin trusts: a reference its group is "
               "judged against, on the admin's word",
    "passed": f"it passed the review: its rate was within the {store.PEER_MARGIN * 100:g} % "
              f"that machines of one group differ by (each run at most that much faster) of "
              f"the highest of the accepted machines of its group, or, with fewer than "
              f"{store.MIN_PEERS} of them, not among the accepted top, and at most "
              f"{store.TOKEN_LEAD} machines of its token that no person accepted stood "
              f"ahead; a made-up rate within that passes too, and it vouches for no other",
    "not judged": "never judged: an own build, not a released program, or stored by a local "
                  "session, a fleet or a bulk fill rather than uploaded; it vouches for no "
                  "other",
}


def review_mark(marks: store.Marks) -> str:
    """The review mark of a ranked session (a key of MARKS)."""
    if marks.state is store.Review.ACCEPTED:
        return "accepted"
    if marks.state is store.Review.PASSED:
        return "trusted" if marks.vouched else "passed"
    return "not judged"


def all_cores_row(row: RankRow, session: Session, marks: store.Marks) -> AllCoresRow | None:
    """A machine's all-cores row: its ranked build at the most copies it ran; None for a
    session without copies."""
    top = top_rate(session.rates, row.build)
    if top is None or top.rate is None:
        return None
    mark = review_mark(marks)
    return AllCoresRow(row.machine, row.date, row.build, row.trust, top.copies, top.rate,
                       top.rate_low, top.rate_high, top.scaling, top.scaling_low,
                       top.scaling_high, row.cpu, row.processor, row.program, row.flags, mark,
                       MARKS[mark])


def ranking(found: list[tuple[RankRow, Session, store.Marks]], show_all: bool
            ) -> list[AllCoresRow]:
    """The rows of the sessions that ran copies, that count, highest rate first."""
    rows = [made for row, session, marks in found if counts_in_ranking(row, show_all)
            and (made := all_cores_row(row, session, marks)) is not None]
    return sorted(rows, key=lambda row: (-row.rate, row.machine))


def standing_ranking(db: store.Store, show_all: bool) -> list[AllCoresRow]:
    """The all-cores ranking of the machines' standing sessions."""
    return ranking([(row, found.session, found.marks)
                    for found, row in standing_rows(db, not show_all)], show_all)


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
    return ranking([(row, found.session, found.marks) for found in standings
                    if (row := kept_rank_row(found.id, found.name, found.session, programs))
                    is not None], False)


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
