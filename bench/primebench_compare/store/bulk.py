"""Many whole sessions written at once, for a store filled from elsewhere (the bench
scripts fill one with a million): each session as the lines PostgreSQL's COPY reads,
made by the same functions as add_sessions makes its rows, its id and UUID given as
it is written; a batch of them in one transaction."""

from __future__ import annotations

import io
import uuid as uuids
from dataclasses import dataclass, replace
from typing import Callable, Iterable, Sequence

import sqlalchemy as sa  # type: ignore[import]

from ..model import Run, Session
from .database import Connection, StoreError, Store
from .rows import (add_machines, build_rows, clean_mark, hold_release_sums, run_rows,
                   session_values)
from .schema import Review, builds, machines, release_sums, runs_table, sessions

BULK_BATCH = 5000  # sessions a transaction: a stopped fill keeps every whole batch
# Where each session's id and UUID go in its lines: no value of COPY's text format holds
# a raw control character.
ID_MARK, UUID_MARK = "\x01", "\x02"


@dataclass(frozen=True)
class SessionLines:
    """A session as COPY's text lines of each table, its id and UUID still marks.
    A fill that makes many alike sessions makes these once and replaces what differs."""

    session: str
    builds: str
    runs: str

    def replaced(self, old: str, new: str) -> SessionLines:
        return replace(self, session=self.session.replace(old, _text(new)),
                       builds=self.builds.replace(old, _text(new)),
                       runs=self.runs.replace(old, _text(new)))


def _text(value: object) -> str:
    """A value in COPY's text format."""
    if value is None:
        return "\\N"
    if isinstance(value, bool):
        return str(int(value))
    if isinstance(value, float):
        return repr(value)
    return (str(value).replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n")
            .replace("\r", "\\r"))


COLUMNS: dict[str, list[str]] = {}  # each table's columns in its lines, in order


def _lines(table: sa.Table, rows: list[dict[str, object]]) -> str:
    columns = COLUMNS.setdefault(table.name, [c.name for c in table.columns])
    return "".join("\t".join(ID_MARK if c == "session_id" or (c == "id" and table is sessions)
                             else UUID_MARK if c == "uuid" else _text(row.get(c))
                             for c in columns) + "\n" for row in rows)


def known_release_sums(store: Store) -> set[str]:
    with store.reading() as connection:
        return set(connection.execute(sa.select(release_sums.c.sha256)).scalars())


def session_lines(session: Session, runs: Sequence[Run], name: str | None, uploaded: bool,
                  release: set[str]) -> SessionLines:
    """The lines of a session as add_sessions stores it; ranked when clean with a
    program whose sum is among release (the release sums the store knows)."""
    values = session_values(session, name)
    values.update(uploaded=int(uploaded), withdrawn=0, held=0, vouched=0,
                  review_state=Review.UNJUDGED.value, ranked=int(
        bool(clean_mark(session)) and any(
            b.median is not None and (b.facts.sha256 or "").lower() in release
            for b in session.builds)))
    return SessionLines(_lines(sessions, [values]), _lines(builds, build_rows(0, session)),
                        _lines(runs_table, run_rows(0, runs)))


def _copy(connection: Connection, table: sa.Table, text: str) -> None:
    quoted = ", ".join(f'"{c}"' for c in COLUMNS[table.name])
    cursor = connection.connection.cursor()
    try:
        cursor.copy_expert(f"COPY {table.name} ({quoted}) FROM STDIN", io.StringIO(text))
    finally:
        cursor.close()


def copy_sessions(store: Store, batch: Sequence[SessionLines]) -> None:
    """Write these sessions, each with the next id and a new UUID, in one transaction."""
    if not store.postgresql:
        raise StoreError(f"{store.where}: sessions are copied in bulk into PostgreSQL only")
    if not batch:
        return
    with store.writing("the sessions") as connection:
        hold_release_sums(connection, store)
        ids = list(connection.exec_driver_sql(
            "SELECT nextval(pg_get_serial_sequence('sessions', 'id')) "
            f"FROM generate_series(1, {len(batch)})").scalars())
        texts: dict[sa.Table, list[str]] = {sessions: [], builds: [], runs_table: []}
        for lines, session_id in zip(batch, ids):
            key = str(session_id)
            texts[sessions].append(lines.session.replace(ID_MARK, key)
                                   .replace(UUID_MARK, str(uuids.uuid4())))
            texts[builds].append(lines.builds.replace(ID_MARK, key))
            texts[runs_table].append(lines.runs.replace(ID_MARK, key))
        for table, text in texts.items():
            _copy(connection, table, "".join(text))
        # The machines new to the store get their rows, as a session stored one at a time
        # gives them (rows.add_machines): their spelling and what they look like.
        first = (sa.select(sessions.c.machine_key, sessions.c.machine_name)
                 .distinct(sessions.c.machine_key)
                 .where(sessions.c.id.in_(ids),
                        ~sa.exists().where(machines.c.key == sessions.c.machine_key))
                 .order_by(sessions.c.machine_key, sessions.c.id))
        add_machines(connection, store, dict(connection.execute(first).all()))


def add_many_sessions(store: Store, found: Iterable[SessionLines],
                      progress: Callable[[int], None] | None = None) -> int:
    """Write sessions given as lines, a batch of BULK_BATCH in each transaction: how
    many. progress is told the count after each batch."""
    made = 0
    batch: list[SessionLines] = []
    for lines in found:
        batch.append(lines)
        if len(batch) == BULK_BATCH:
            copy_sessions(store, batch)
            made += len(batch)
            batch.clear()
            if progress is not None:
                progress(made)
    copy_sessions(store, batch)
    made += len(batch)
    if progress is not None:
        progress(made)
    return made
