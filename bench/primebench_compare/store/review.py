"""Review of unusual sessions: a session is judged whenever it becomes ranked (an
upload, a release's sums, a token's sessions put back, the peers or the standing
of a machine changed by a rejection or a withdrawal), against the fastest of
the accepted machines of its processor and, with too few of them, against the
top of the ranking; the sessions held, and a person's decision on one.

What is judged is a session's own median of the release program (its figure below
the millisecond tick, the median interpolated within its tick); what it is
judged against are the standing ranked sessions of the other machines that
passed a judgement or that a person accepted, never one never judged."""

from __future__ import annotations

import json
import math
from dataclasses import dataclass, replace
from typing import Iterable, Sequence

import sqlalchemy as sa  # type: ignore[import]

from ..model import Machine, Session
from ..model.names import machine_key, processor_key
from .database import Connection, Store
from .rows import clean_mark, session_key
from .schema import PEER_STATES, Review, builds, release_sums, sessions
from .standing import standing_ids

# A session of a processor that has accepted machines (peers) is held when its median is
# faster than the fastest of theirs by more than PEER_MARGIN. Load only ever slows a run, so
# the fastest peer is the nearest to what the processor does on a quiet machine, and a
# median is compared, never an interval a client can widen. Machines of one model differ by
# a few percent: bench/review_bench.py measures what this margin holds and lets pass.
PEER_MARGIN = 0.08
# With fewer accepted peers than this, a session that would enter the top of the ranking
# (the fastest TOP_PLACES judged machines, or TOP_SHARE of them when that is more) is held
# until a person accepts it: nothing a rule can trust vouches for it.
MIN_PEERS = 3
TOP_PLACES = 3
TOP_SHARE = 0.10


@dataclass(frozen=True)
class Figure:
    """The release program's median of a session, with the identities it is judged by."""

    machine: str  # the machine's name
    processor: str | None  # model.processor_key of its processor; None when not reported
    median: float
    cpu: str | None = None  # the processor as reported, for the reason a person reads
    session: int = 0  # its id in the store; 0 before it is stored


def top_places(judged: int) -> int:
    """How many of the judged machines are the top of the ranking."""
    return max(TOP_PLACES, math.ceil(TOP_SHARE * judged))


def unusual_reason(mine: Figure, others: Iterable[Figure]) -> str | None:
    """Why this figure is held for review against the judged or accepted figures of the
    other machines (one each), or None. Pure: the store's judgements and the hold-rate
    bench call it alike."""
    mine_key = machine_key(mine.machine)
    reference = [f for f in others if machine_key(f.machine) != mine_key]
    processor = mine.cpu or "unknown"
    peers = [f for f in reference if mine.processor is not None and f.processor == mine.processor]
    if peers:
        fastest = min(peers, key=lambda f: (f.median, f.machine))
        if mine.median < fastest.median * (1 - PEER_MARGIN):
            return (f"its median {mine.median:.4f} s is "
                    f"{(1 - mine.median / fastest.median) * 100:.0f} % faster than the fastest "
                    f"of the {len(peers)} accepted machine{'s' if len(peers) != 1 else ''} with "
                    f"the processor {processor} ({fastest.machine}, {fastest.median:.4f} s), "
                    f"more than the {PEER_MARGIN * 100:g} % that machines of one processor "
                    f"differ by")
    if len(peers) >= MIN_PEERS:
        return None
    medians = sorted(f.median for f in reference)
    places = top_places(len(medians))
    if len(medians) >= places and mine.median >= medians[places - 1]:
        return None
    have = ("no other machine has" if not peers else
            f"only {len(peers)} other accepted machine{'s' if len(peers) != 1 else ''} "
            f"{'have' if len(peers) != 1 else 'has'}")
    top = (f"it would be among the fastest {places} of the {len(medians)} judged machines "
           f"({medians[places - 1]:.4f} s and faster)" if len(medians) >= places else
           f"fewer than {places} judged machines rank yet, so it would be among the fastest")
    return (f"{have} the processor {processor} (fewer than {MIN_PEERS} to judge it by), and "
            f"with its median {mine.median:.4f} s {top}: a person accepts it or not")


def _release_figures(connection: Connection, where: object, states: Sequence[str] | None
                     ) -> list[Figure]:
    """The release program's figure of each session the condition picks (its first release
    build with a median): one statement, no summary parsed."""
    query = (sa.select(sessions.c.id, sessions.c.machine_name, sessions.c.processor_key,
                       sa.func.coalesce(builds.c.figure_seconds, builds.c.median_seconds)
                       .label("figure"))
             .select_from(sessions.join(builds, builds.c.session_id == sessions.c.id))
             .where(where, builds.c.median_seconds.is_not(None),
                    builds.c.sha256.in_(sa.select(release_sums.c.sha256)))
             .order_by(sessions.c.id, builds.c.position))
    if states is not None:
        query = query.where(sessions.c.review_state.in_(list(states)))
    found: dict[int, Figure] = {}
    for row in connection.execute(query):
        if row.id not in found:
            found[row.id] = Figure(row.machine_name, row.processor_key, row.figure,
                                   session=row.id)
    return list(found.values())


def reference_figures(connection: Connection) -> dict[str, Figure]:
    """The standing ranked session of each machine that passed a judgement or that a
    person accepted, by machine key: what a session is judged against."""
    return {machine_key(f.machine): f for f in _release_figures(
        connection, sessions.c.id.in_(standing_ids(True)), PEER_STATES)}


def upload_judgement(connection: Connection, session: Session, name: str
                     ) -> tuple[Review, str | None]:
    """The review state of a session about to be stored, and why it is held: judged when it
    would be ranked (clean, a release program with a median), else never judged."""
    shas = sorted({b.facts.sha256.lower() for b in session.builds
                   if b.median is not None and b.facts.sha256})
    if not clean_mark(session) or not shas:
        return Review.UNJUDGED, None
    released = set(connection.execute(sa.select(release_sums.c.sha256)
                                      .where(release_sums.c.sha256.in_(shas))).scalars())
    build = next((b for b in session.builds if b.median is not None and b.facts.sha256
                  and b.facts.sha256.lower() in released), None)
    if build is None or build.median is None:
        return Review.UNJUDGED, None
    mine = Figure(name, processor_key(session.machine.cpu_model),
                  build.median if build.figure is None else build.figure,
                  session.machine.cpu_model)
    why = unusual_reason(mine, reference_figures(connection).values())
    return (Review.PASSED, None) if why is None else (Review.HELD, why)


def judge_stored(connection: Connection, session_ids: Iterable[int],
                 reference: dict[str, Figure] | None = None) -> list[tuple[int, str, str]]:
    """Judge stored ranked sessions, oldest first, each against the reference (given, as it
    stood before they became ranked, or as it stands) and the ones among them that passed
    before it; each becomes passed or held. (id, machine, why) of those held."""
    ids = sorted(set(session_ids))
    if not ids:
        return []
    if reference is None:
        reference = reference_figures(connection)
    reference = dict(reference)
    cpus = dict(connection.execute(sa.select(sessions.c.id, sessions.c.machine)
                                   .where(sessions.c.id.in_(ids))).all())
    figures = {f.session: f for f in _release_figures(connection, sessions.c.id.in_(ids), None)}
    held = []
    for session_id in ids:
        mine = figures.get(session_id)
        if mine is None:
            continue
        mine = replace(mine, cpu=Machine.from_json(json.loads(cpus[session_id])).cpu_model)
        why = unusual_reason(mine, reference.values())
        state = Review.PASSED if why is None else Review.HELD
        connection.execute(sessions.update().where(sessions.c.id == session_id).values(
            review_state=state.value, held=int(state.out), review=why))
        own = machine_key(mine.machine)
        if why is None:
            if own not in reference or reference[own].session < session_id:
                reference[own] = mine
        else:
            if own in reference and reference[own].session == session_id:
                del reference[own]  # judged again, and no longer a peer
            held.append((session_id, mine.machine, why))
    return held


def judge_again(connection: Connection, machines: Iterable[str], processors: Iterable[str | None]
                ) -> list[tuple[int, str, str]]:
    """After sessions left the ranking (rejected, withdrawn): the session that now stands
    for each of those machines, and every standing session of those processors that
    passed its judgement against peers that may have gone, judged again (never one a
    person accepted). (id, machine, why) of those held."""
    keys = sorted({machine_key(m) for m in machines})
    wanted = sorted({p for p in processors if p is not None})
    standing = sa.select(sessions.c.id).where(
        sessions.c.id.in_(standing_ids(True)),
        sessions.c.review_state != Review.ACCEPTED.value,
        sa.or_(sessions.c.machine_key.in_(keys),
               sa.and_(sessions.c.processor_key.in_(wanted),
                       sessions.c.review_state == Review.PASSED.value)))
    ids = list(connection.execute(standing).scalars())
    return judge_stored(connection, ids)


def held_sessions(store: Store) -> list[tuple[int, str, str, str, str]]:
    """(id, UUID, machine, date, why) of every session held for review, oldest first."""
    with store.reading() as connection:
        return [(int(i), str(k), str(m), str(d), str(r or "")) for i, k, m, d, r in
                connection.execute(sa.select(sessions.c.id, sessions.c.uuid,
                                             sessions.c.machine_name, sessions.c.date,
                                             sessions.c.review)
                                   .where(sessions.c.review_state == Review.HELD.value)
                                   .order_by(sessions.c.id))]


def decide_review(store: Store, key: int | str, accept: bool, date: str
                  ) -> list[tuple[int, str, str]] | None:
    """A person's word on a judged session: accepted, it is ranked and a peer of its
    processor; rejected, it is kept out (shown so), and the sessions its leaving changes
    are judged again. None when there is no such judged session, else (id, machine, why)
    of the sessions those judgements held."""
    with store.writing("the review") as connection:
        row = connection.execute(sa.select(sessions.c.id, sessions.c.machine_name,
                                           sessions.c.processor_key)
                                 .where(session_key(key),
                                        sessions.c.review_state != Review.UNJUDGED.value)
                                 ).first()
        if row is None:
            return None
        state = Review.ACCEPTED if accept else Review.REJECTED
        connection.execute(sessions.update().where(sessions.c.id == row.id).values(
            review_state=state.value, held=int(state.out), reviewed=date[:10]))
        return [] if accept else judge_again(connection, [row.machine_name],
                                             [row.processor_key])
