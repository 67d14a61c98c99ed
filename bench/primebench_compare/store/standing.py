"""The one rule for the session that stands for a machine (standing_sessions),
which the ranking, the comparisons and the machine's page all use; and what
the store knows of a session beyond its summary (Marks)."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Sequence

import sqlalchemy as sa  # type: ignore[import]

from ..kept import Kept
from ..model import COMPLETE, Session
from ..model.names import machine_key
from .database import Store
from .rows import stored_session
from .schema import Review, machines, sessions


def all_names() -> Any:
    """Every machine name, as a select of one column (name): the table machines, which
    has each machine's one spelling, less those whose sessions are all gone. One index
    step a machine, where a DISTINCT over the sessions reads every session's entry."""
    return (sa.select(machines.c.name.label("name"))
            .where(sa.exists().where(sessions.c.machine_key == machines.c.key)))


def processor_names(processor: str) -> Any:
    """The names of the machines that have reported this processor (model.processor_key)
    in any session, as a select of one column (machine_name): one step a machine on the
    index of processor and machine, where a DISTINCT reads each of the processor's
    sessions."""
    return (sa.select(machines.c.name.label("machine_name"))
            .where(sa.exists().where(sessions.c.processor_key == processor,
                                     sessions.c.machine_key == machines.c.key)))


def standing_ids(ranked_only: bool, keys: Sequence[str] | None = None,
                 processor: str | None = None, owner: str | None = None) -> Any:
    """The id of each machine's standing session, as a select of one column: its latest
    ranked session (clean, a release program), else (unless ranked_only) its latest
    complete one; never a withdrawn or held one. One step on an index for each machine:
    of every machine, of those keys, of those that have reported this processor
    (model.processor_key; found on the processors' index) or of those a token owns."""
    if owner is not None:
        names = (sa.select(machines.c.name.label("machine_name"))
                 .where(machines.c.owner == owner).subquery())
    elif processor is not None:
        names = processor_names(processor).subquery()
    elif keys is not None:
        names = (sa.select(machines.c.name.label("machine_name"))
                 .where(machines.c.key.in_(list(keys))).subquery())
    else:
        # No check that a machine still has sessions: one with none stands on nothing.
        names = sa.select(machines.c.name.label("machine_name")).subquery()

    def latest(*where: Any) -> Any:
        return (sa.select(sessions.c.id)
                .where(sessions.c.machine_name == names.c.machine_name, *where,
                       sessions.c.withdrawn == 0, sessions.c.held == 0)
                .order_by(sessions.c.id.desc()).limit(1).correlate(names).scalar_subquery())

    ranked = latest(sessions.c.ranked == 1)
    chosen = ranked if ranked_only else sa.func.coalesce(ranked,
                                                         latest(sessions.c.status == COMPLETE))
    # OFFSET 0 keeps PostgreSQL from pulling the steps up into the caller's IN, where it
    # would take each step twice.
    steps = sa.select(chosen.label("id")).select_from(names).offset(0).subquery()
    return sa.select(steps.c.id)


@dataclass
class Marks:
    """What the store knows of a session beyond its summary: who sent it, whether it is
    withdrawn, and where it stands with the review (why it was held, when decided)."""

    token: str | None = None
    withdrawn: bool = False
    state: Review = Review.UNJUDGED
    review: str | None = None  # why it was held
    reviewed: str | None = None  # the date a person decided
    vouched: bool = False  # a reference: accepted by a person, or passed from a trusted token

    @property
    def held(self) -> bool:
        """Kept out of the ranking by the review: held, or rejected."""
        return self.state.out

    @property
    def review_words(self) -> str | None:
        """Why it is held, or what the review decided and why it was held."""
        if self.state in (Review.ACCEPTED, Review.REJECTED):
            return f"{self.state.value} {self.reviewed} on review; held as: {self.review or ''}"
        return self.review if self.state is Review.HELD else None

    def words(self) -> list[str]:
        """The marks a page shows beside the session's flags."""
        found = []
        if self.withdrawn:
            found.append(f"withdrawn (its token {self.token} was revoked)")
        if self.state is Review.HELD:
            found.append(f"held for review: {self.review}")
        elif self.state is Review.REJECTED:
            found.append(f"{self.review_words}")
        return found


MARK_COLUMNS = (sessions.c.token, sessions.c.withdrawn, sessions.c.review_state,
                sessions.c.review, sessions.c.reviewed, sessions.c.vouched)


def marks_of(row: Any) -> Marks:
    return Marks(row.token, bool(row.withdrawn), Review(row.review_state), row.review,
                 row.reviewed, bool(row.vouched))


@dataclass
class Standing:
    """The session that stands for a machine (standing_sessions)."""

    id: int
    uuid: str
    name: str  # the machine's name
    session: Session
    ranked: bool  # its latest ranked session; else its latest complete one
    marks: Marks


# Machines named in one statement, each a bound value: SQLite before 3.32 takes at most 999,
# and a caller may name every machine of the store.
KEYS_AT_ONCE = 400


def standing_sessions(store: Store, machines: Sequence[str] | None = None,
                      ranked_only: bool = False) -> dict[str, Standing]:
    """The one rule for the session that stands for a machine, which the ranking, the
    comparisons (page and API) and the machine's page all use: its latest ranked session
    (clean, with a release program), else its latest complete session, never one
    withdrawn or held for review. By machine_key of each machine (of those named, when
    given); ranked_only: only machines that have a ranked session. Two statements: the
    ids (one more for each KEYS_AT_ONCE machines named past the first), then the
    summaries of those not parsed before."""
    keys = None if machines is None else sorted({machine_key(m) for m in machines})
    groups: list[list[str] | None] = [None] if keys is None else [
        keys[start:start + KEYS_AT_ONCE] for start in range(0, len(keys), KEYS_AT_ONCE)] or [[]]
    with store.reading() as connection:
        # Plain tuples: the ranking reads thousands of rows, and a row's attributes cost.
        rows = [tuple(row) for group in groups for row in connection.execute(
            sa.select(sessions.c.id, sessions.c.uuid, sessions.c.machine_name, sessions.c.date,
                      sessions.c.status, sessions.c.ranked, *MARK_COLUMNS)
            .where(sessions.c.id.in_(standing_ids(ranked_only, group))))]
        kept = STANDING_SESSIONS.found((row[0], row[3], row[4]) for row in rows)
        known = {key[0]: session for key, session in kept.items()}
        missing = [row[0] for row in rows if row[0] not in known]
        parsed = connection.execute(
            sa.select(sessions.c.id, sessions.c.date, sessions.c.summary, sessions.c.status)
            .where(sessions.c.id.in_(missing))).all() if missing else []
    for row in parsed:
        session = stored_session(row.summary, row.status)
        known[row.id] = STANDING_SESSIONS.keep((row.id, row.date, row.status), session)
    return {machine_key(name): Standing(
                session_id, uuid, name, known[session_id], bool(ranked),
                Marks(token, bool(withdrawn), Review(state), review, reviewed, bool(vouched)))
            for session_id, uuid, name, _date, _status, ranked, token, withdrawn, state, review,
            reviewed, vouched in rows if session_id in known}


# Standing sessions as parsed, by id, date and status (an id that SQLite gives again after
# the newest session is removed comes with another date): the ranking of thousands of
# machines parses only the sessions it has not seen. The oldest go first. The service's
# threads share it.
STANDING_SESSIONS: Kept[tuple[int, str, str], Session] = Kept(10_000)


def session_marks(store: Store, session_id: int) -> Marks:
    with store.reading() as connection:
        row = connection.execute(sa.select(*MARK_COLUMNS)
                                 .where(sessions.c.id == session_id)).first()
    return Marks() if row is None else marks_of(row)


def marks_of_sessions(store: Store, session_ids: Sequence[int]) -> dict[int, Marks]:
    """The marks of these sessions, by id: one statement."""
    with store.reading() as connection:
        rows = connection.execute(sa.select(sessions.c.id, *MARK_COLUMNS)
                                  .where(sessions.c.id.in_(list(session_ids)))).all()
    return {row.id: marks_of(row) for row in rows}
