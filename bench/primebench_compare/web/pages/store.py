"""The queries the pages make of the history's store (SQLite or PostgreSQL,
through history.py's tables): sessions by machine, one session with its
runs, one build's sessions with their runs, each machine's latest ranked session.
Each page takes a few statements whatever the store holds."""

from __future__ import annotations

import json
from typing import Any

import sqlalchemy as sa  # type: ignore[import]

from ...store import history
from ...store.history import builds, sessions
from ...model import RUNNING, Run, Session
from ...model.names import machine_key


def _session(summary: str, status: str) -> Session:
    session = Session.from_json(json.loads(summary))
    session.status = status
    return session


def _finished() -> Any:
    return sessions.c.status != RUNNING


def standing(store: history.Store, machines: list[str] | None = None,
             ranked_only: bool = False) -> dict[str, history.Standing]:
    """The session that stands for each machine, by the one rule of
    history.standing_sessions, by machine_key."""
    return history.standing_sessions(store, machines, ranked_only)


def latest_ranked_per_machine(store: history.Store) -> dict[str, tuple[int, Session]]:
    """Each machine's latest session that the ranking counts: clean (complete,
    not flagged) with a release program that has a median, as the history
    marks it, neither withdrawn nor held. One statement: one step on the index
    of machine, mark and id for each machine, whatever sessions came after it."""
    return {found.name: (found.id, found.session)
            for found in standing(store, ranked_only=True).values()}


def machine_names(store: history.Store, search: str = "", offset: int = 0,
                  limit: int | None = None) -> list[str]:
    """The machines by name; those whose name holds search (in any case), when given."""
    query = sa.select(sessions.c.machine_name).distinct().order_by(sessions.c.machine_name)
    if search:
        query = query.where(sa.func.lower(sessions.c.machine_name).contains(
            search.lower(), autoescape=True))
    with store.reading() as connection:
        return list(connection.execute(query.offset(offset).limit(limit)).scalars())


def machine_sessions(store: history.Store, name: str, limit: int
                     ) -> list[tuple[int, str, Session, history.Marks]]:
    """A machine's latest finished sessions, oldest first: id, the machine's name as
    stored (names that differ only by case are one machine), session, marks."""
    with store.reading() as connection:
        rows = connection.execute(
            sa.select(sessions.c.id, sessions.c.machine_name, sessions.c.summary,
                      sessions.c.status, *history.MARK_COLUMNS)
            .where(sessions.c.machine_key == machine_key(name), _finished())
            .order_by(sessions.c.id.desc()).limit(limit)).all()
    return [(row.id, row.machine_name, _session(row.summary, row.status), history.marks_of(row))
            for row in reversed(rows)]


def marks_of_sessions(store: history.Store, session_ids: list[int]) -> dict[int, history.Marks]:
    with store.reading() as connection:
        rows = connection.execute(sa.select(sessions.c.id, *history.MARK_COLUMNS)
                                  .where(sessions.c.id.in_(session_ids))).all()
    return {row.id: history.marks_of(row) for row in rows}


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
            .where(sessions.c.machine_key == machine_key(machine), builds.c.name == build,
                   _finished())
            .order_by(sessions.c.id.desc()).limit(limit)).all()[::-1]
        found = history.session_runs(connection, [row.id for row in rows], build)
    return [(row.id, _session(row.summary, row.status), found[row.id]) for row in rows]
