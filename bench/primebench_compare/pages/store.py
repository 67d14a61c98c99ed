"""The queries the pages make of the history's store (SQLite or PostgreSQL,
through history.py's tables): sessions by machine, one session with its
runs, one build's sessions with their runs, and the release programs' sums.
Each page takes a few statements whatever the store holds."""

from __future__ import annotations

import json
from typing import Any

import sqlalchemy as sa  # type: ignore[import]

from .. import history
from ..history import builds, runs_table, sessions
from ..model import RUN_FIELDS, RUNNING, Run, Session

# The sums of the released programs, given with `serve release add SHA256SUMS`.
release_sums = sa.Table(
    "release_sums", sa.MetaData(),
    sa.Column("sha256", sa.Text, primary_key=True),
    sa.Column("file", sa.Text, nullable=False),
)


def add_releases(store: history.Store, sums: dict[str, str]) -> None:
    """Store a release's sums; a sum given again keeps its latest file name."""
    release_sums.create(store.engine, checkfirst=True)
    with store.writing("the release sums") as connection:
        known = set(connection.execute(sa.select(release_sums.c.sha256)).scalars())
        for sha, name in sorted(sums.items()):
            if sha in known:
                connection.execute(release_sums.update().where(release_sums.c.sha256 == sha)
                                   .values(file=name))
            else:
                connection.execute(release_sums.insert().values(sha256=sha, file=name))


def releases(store: history.Store) -> set[str]:
    try:
        with store.reading() as connection:
            return set(connection.execute(sa.select(release_sums.c.sha256)).scalars())
    except history.StoreUnavailable:
        raise
    except history.HistoryError:  # no release given yet, so no table
        return set()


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
    given). One statement: the newest id of each machine comes from the index
    of machine and id alone, without reading the sessions themselves."""
    newest = sa.select(sa.func.max(sessions.c.id)).group_by(sessions.c.machine_name)
    if machines is not None:
        newest = newest.where(sessions.c.machine_name.in_(machines))
    with store.reading() as connection:
        rows = connection.execute(
            sa.select(sessions.c.id, sessions.c.machine_name, sessions.c.summary,
                      sessions.c.status)
            .where(sessions.c.id.in_(newest.scalar_subquery()), _finished())).all()
    return {row.machine_name: (row.id, _session(row.summary, row.status)) for row in rows}


def machine_names(store: history.Store) -> list[str]:
    with store.reading() as connection:
        return list(connection.execute(sa.select(sessions.c.machine_name).distinct()
                                       .order_by(sessions.c.machine_name)).scalars())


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
        found: dict[int, list[Run]] = {row.id: [] for row in rows}
        if rows:
            for row in connection.execute(
                    sa.select(runs_table.c.session_id,
                              *[runs_table.c[f.column] for f in RUN_FIELDS])
                    .where(runs_table.c.session_id.in_(list(found)),
                           runs_table.c.build == build)
                    .order_by(runs_table.c.session_id, runs_table.c.position)):
                found[row[0]].append(history._run_of_row(row[1:]))  # as the history reads runs
    return [(row.id, _session(row.summary, row.status), found[row.id]) for row in rows]
