"""The queries the pages make of the history's store (SQLite or PostgreSQL,
through history.py's tables): sessions by machine, one session with its
runs, one build's sessions with their runs, each machine's latest ranked session.
Each page takes a few statements whatever the store holds."""

from __future__ import annotations

import json
from typing import Any

import sqlalchemy as sa  # type: ignore[import]

from .. import history
from ..history import builds, sessions
from ..model import RUNNING, Run, Session


def _session(summary: str, status: str) -> Session:
    session = Session.from_json(json.loads(summary))
    session.status = status
    return session


def _finished() -> Any:
    return sessions.c.status != RUNNING


def sessions_newest_first(store: history.Store, limit: int) -> list[tuple[int, str, Session]]:
    """The latest finished sessions: id, machine name and the session."""
    with store.reading() as connection:
        rows = connection.execute(
            sa.select(sessions.c.id, sessions.c.machine_name, sessions.c.summary,
                      sessions.c.status).where(_finished())
            .order_by(sessions.c.id.desc()).limit(limit)).all()
    return [(row.id, row.machine_name, _session(row.summary, row.status)) for row in rows]


def latest_per_machine(store: history.Store, machines: list[str] | None = None
                       ) -> dict[str, tuple[int, Session]]:
    """Each machine's latest finished session (of the machines named, when
    given). The newest id of each machine comes from the index of machine and
    id alone, without reading the sessions themselves."""
    newest = sa.select(sa.func.max(sessions.c.id)).group_by(sessions.c.machine_name)
    if machines is not None:
        newest = newest.where(sessions.c.machine_name.in_(machines))
    return _by_machine(store, sessions.c.id.in_(newest.scalar_subquery()), _finished())


def latest_ranked_per_machine(store: history.Store) -> dict[str, tuple[int, Session]]:
    """Each machine's latest session that the ranking counts: clean (complete,
    not flagged) with a release program that has a median, as the history
    marks it. One statement: one step on the index of machine, mark and id
    for each machine, whatever sessions came after it."""
    names = sa.select(sessions.c.machine_name).distinct().subquery()
    latest = (sa.select(sessions.c.id)
              .where(sessions.c.machine_name == names.c.machine_name, sessions.c.ranked == 1)
              .order_by(sessions.c.id.desc()).limit(1).correlate(names).scalar_subquery())
    return _by_machine(store, sessions.c.id.in_(sa.select(latest).select_from(names)))


# Finished sessions as read, by id and date (an id that SQLite gives again after the
# newest session is removed comes with another date): the ranking of thousands of
# machines reads and parses only the sessions it has not seen. The oldest go first.
_SESSIONS: dict[tuple[int, str], Session] = {}
SESSIONS_KEPT = 10_000


def _by_machine(store: history.Store, *where: Any) -> dict[str, tuple[int, Session]]:
    """The sessions found so, one a machine: machine -> (id, session). Two
    statements: the ids (from the first columns of the rows), then the
    summaries of those not read before."""
    with store.reading() as connection:
        rows = connection.execute(
            sa.select(sessions.c.id, sessions.c.machine_name, sessions.c.date).where(*where)
        ).all()
        missing = [row.id for row in rows if (row.id, row.date) not in _SESSIONS]
        found = connection.execute(
            sa.select(sessions.c.id, sessions.c.date, sessions.c.summary, sessions.c.status)
            .where(sessions.c.id.in_(missing))).all() if missing else []
    for row in found:
        if len(_SESSIONS) >= SESSIONS_KEPT:
            _SESSIONS.pop(next(iter(_SESSIONS)))
        _SESSIONS[row.id, row.date] = _session(row.summary, row.status)
    return {row.machine_name: (row.id, _SESSIONS[row.id, row.date]) for row in rows
            if (row.id, row.date) in _SESSIONS}


def machine_names(store: history.Store, search: str = "", offset: int = 0,
                  limit: int | None = None) -> list[str]:
    """The machines by name; those whose name holds search (in any case), when given."""
    query = sa.select(sessions.c.machine_name).distinct().order_by(sessions.c.machine_name)
    if search:
        query = query.where(sa.func.lower(sessions.c.machine_name).contains(
            search.lower(), autoescape=True))
    with store.reading() as connection:
        return list(connection.execute(query.offset(offset).limit(limit)).scalars())


def machine_sessions(store: history.Store, name: str, limit: int) -> list[tuple[int, Session]]:
    """A machine's latest finished sessions, oldest first."""
    with store.reading() as connection:
        rows = connection.execute(
            sa.select(sessions.c.id, sessions.c.summary, sessions.c.status)
            .where(sessions.c.machine_name == name, _finished())
            .order_by(sessions.c.id.desc()).limit(limit)).all()
    return [(row.id, _session(row.summary, row.status)) for row in reversed(rows)]


def session_with_runs(store: history.Store, session_id: int) -> tuple[str, Session, list[Run]]:
    """The machine's name, the session and its runs; KeyError when there is none."""
    upload = history.load_upload(store, session_id)
    return upload.name, upload.session, upload.runs


def build_series(store: history.Store, machine: str, build: str, limit: int
                 ) -> list[tuple[int, Session, list[Run]]]:
    """The machine's latest sessions that have this build, oldest first, each
    with that build's runs. Two statements."""
    with store.reading() as connection:
        rows = connection.execute(
            sa.select(sessions.c.id, sessions.c.summary, sessions.c.status)
            .select_from(sessions.join(builds, builds.c.session_id == sessions.c.id))
            .where(sessions.c.machine_name == machine, builds.c.name == build, _finished())
            .order_by(sessions.c.id.desc()).limit(limit)).all()[::-1]
        found = history.session_runs(connection, [row.id for row in rows], build)
    return [(row.id, _session(row.summary, row.status), found[row.id]) for row in rows]
