"""Review of unusual sessions: why an uploaded session is held (against the
other machines' standing ranked sessions), the sessions held, and an
admin's decision on one."""

from __future__ import annotations

import json
from dataclasses import dataclass
from typing import Sequence

import sqlalchemy as sa  # type: ignore[import]

from ..model import Machine, Session
from ..model.names import machine_key
from .database import Connection, Store
from .rows import clean_mark, session_key
from .schema import builds, release_sums, sessions
from .standing import standing_ids

# A session is unusual (held for review) when its release program's median is faster than
# that of every other machine with the same processor model by more than both 95 %
# intervals and this share besides (machines of one model differ by a few percent), or,
# with no such machine, faster than the fastest ranked machine by more than this factor.
PEER_MARGIN = 0.03
UNPEERED_FACTOR = 2.0


@dataclass
class Figure:
    """The release program's median of a machine's standing ranked session."""

    machine: str
    cpu: str | None
    median: float
    low: float | None
    high: float | None


def _cpu_key(cpu: str | None) -> str | None:
    return " ".join(cpu.casefold().split()) if cpu else None


def unusual_reason(mine: Figure, others: Sequence[Figure]) -> str | None:
    """Why this figure is held for review against the other machines', or None."""
    peers = [f for f in others if _cpu_key(f.cpu) is not None and _cpu_key(f.cpu) == _cpu_key(mine.cpu)]
    high = mine.high if mine.high is not None else mine.median
    if peers:
        slowest_allowed = min(p.low if p.low is not None else p.median for p in peers)
        if high < slowest_allowed * (1 - PEER_MARGIN):
            best = min(peers, key=lambda p: p.median)
            return (f"its median {mine.median:.4f} s is faster than every other machine with "
                    f"the processor {mine.cpu} ({len(peers)}; the fastest, {best.machine}, "
                    f"{best.median:.4f} s) by more than their 95 % intervals and "
                    f"{PEER_MARGIN * 100:g} % allow")
        return None
    if others:
        fastest = min(others, key=lambda f: f.median)
        if mine.median * UNPEERED_FACTOR < fastest.median:
            return (f"no other machine has the processor {mine.cpu or 'unknown'}, and its "
                    f"median {mine.median:.4f} s is more than {UNPEERED_FACTOR:g} times as "
                    f"fast as the fastest ranked machine's ({fastest.machine}, "
                    f"{fastest.median:.4f} s)")
    return None


def unusual(connection: Connection, session: Session, name: str) -> str | None:
    """Why a session about to be stored is held for review, when it would be ranked and
    is unusual against the other machines' standing ranked sessions. Two statements,
    and none when it would not be ranked."""
    shas = sorted({b.facts.sha256.lower() for b in session.builds
                   if b.median is not None and b.facts.sha256})
    if not clean_mark(session) or not shas:
        return None
    released = set(connection.execute(sa.select(release_sums.c.sha256)
                                      .where(release_sums.c.sha256.in_(shas))).scalars())
    build = next((b for b in session.builds if b.median is not None and b.facts.sha256
                  and b.facts.sha256.lower() in released), None)
    if build is None or build.median is None:
        return None
    mine = Figure(name, session.machine.cpu_model, build.median, build.median_low,
                  build.median_high)
    return unusual_reason(mine, ranked_figures(connection, machine_key(name)))


def ranked_figures(connection: Connection, other_than: str) -> list[Figure]:
    """The release program's figure of every other machine's standing ranked session."""
    rows = connection.execute(
        sa.select(sessions.c.id, sessions.c.machine_name, sessions.c.machine,
                  builds.c.median_seconds, builds.c.median_low_seconds,
                  builds.c.median_high_seconds)
        .select_from(sessions.join(builds, builds.c.session_id == sessions.c.id))
        .where(sessions.c.id.in_(standing_ids(True)),
               builds.c.median_seconds.is_not(None),
               builds.c.sha256.in_(sa.select(release_sums.c.sha256)))
        .order_by(sessions.c.id, builds.c.position)).all()
    found: dict[int, Figure] = {}
    for row in rows:
        if row.id not in found and machine_key(row.machine_name) != other_than:
            cpu = Machine.from_json(json.loads(row.machine)).cpu_model
            found[row.id] = Figure(row.machine_name, cpu,
                                   row.median_seconds, row.median_low_seconds,
                                   row.median_high_seconds)
    return list(found.values())


def held_sessions(store: Store) -> list[tuple[int, str, str, str, str]]:
    """(id, UUID, machine, date, why) of every session held for review, oldest first."""
    with store.reading() as connection:
        return [(int(i), str(k), str(m), str(d), str(r or "")) for i, k, m, d, r in
                connection.execute(sa.select(sessions.c.id, sessions.c.uuid,
                                             sessions.c.machine_name, sessions.c.date,
                                             sessions.c.review)
                                   .where(sessions.c.held == 1,
                                          sa.or_(sessions.c.review.is_(None),
                                                 sa.not_(sessions.c.review.startswith(
                                                     "rejected"))))
                                   .order_by(sessions.c.id))]


def decide_review(store: Store, key: int | str, accept: bool, date: str) -> bool:
    """Accept a held session into the ranking, or reject it (kept out, shown so);
    whether there was such a session held or decided before."""
    with store.writing("the review") as connection:
        row = connection.execute(sa.select(sessions.c.id, sessions.c.review)
                                 .where(session_key(key), sessions.c.review.is_not(None))
                                 ).first()
        if row is None:
            return False
        why = row.review.split(" on review; held as: ", 1)[-1]
        word = "accepted" if accept else "rejected"
        connection.execute(sessions.update().where(sessions.c.id == row.id).values(
            held=0 if accept else 1, review=f"{word} {date[:10]} on review; held as: {why}"))
        return True
