"""Many whole sessions written at once, for a store filled from elsewhere (the bench
scripts fill one with a million): on PostgreSQL each batch goes in by COPY, rows
made by the same functions as add_sessions makes them; on SQLite by add_sessions."""

from __future__ import annotations

import io
import uuid as uuids
from typing import Callable, Iterable, Sequence

import sqlalchemy as sa  # type: ignore[import]

from ..model import Run, Session
from .database import Connection, Store
from .rows import build_rows, clean_mark, hold_release_sums, run_rows, session_values
from .schema import builds, release_sums, runs_table, sessions
from .sessions import add_sessions

BULK_BATCH = 5000  # sessions a transaction: a stopped fill keeps every whole batch
Found = tuple[Session, Sequence[Run], "str | None"]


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


def _copy(connection: Connection, table: sa.Table, rows: list[dict[str, object]]) -> None:
    if not rows:
        return
    columns = list(rows[0])
    lines = io.StringIO()
    for row in rows:
        lines.write("\t".join(_text(row[c]) for c in columns))
        lines.write("\n")
    lines.seek(0)
    quoted = ", ".join(f'"{c}"' for c in columns)
    cursor = connection.connection.cursor()
    try:
        cursor.copy_expert(f"COPY {table.name} ({quoted}) FROM STDIN", lines)
    finally:
        cursor.close()


def _ranked(session: Session, known: set[str]) -> int:
    return int(bool(clean_mark(session)) and any(
        b.median is not None and b.facts.sha256 and b.facts.sha256.lower() in known
        for b in session.builds))


def _copy_batch(store: Store, batch: list[Found], uploaded: bool) -> None:
    with store.writing("the sessions") as connection:
        hold_release_sums(connection, store)
        known = set(connection.execute(sa.select(release_sums.c.sha256)).scalars())
        ids = list(connection.exec_driver_sql(
            "SELECT nextval(pg_get_serial_sequence('sessions', 'id')) "
            f"FROM generate_series(1, {len(batch)})").scalars())
        session_list, build_list, run_list = [], [], []
        for session_id, (session, runs, name) in zip(ids, batch):
            values = session_values(session, name)
            values.update(id=session_id, uuid=str(uuids.uuid4()), uploaded=int(uploaded),
                          ranked=_ranked(session, known))
            session_list.append(values)
            build_list += build_rows(session_id, session)
            run_list += run_rows(session_id, runs)
        _copy(connection, sessions, session_list)
        _copy(connection, builds, build_list)
        _copy(connection, runs_table, run_list)


def add_many_sessions(store: Store, found: Iterable[Found], uploaded: bool = False,
                      progress: Callable[[int], None] | None = None) -> int:
    """Store whole sessions (session, runs, machine name or None) as add_sessions does,
    a batch of BULK_BATCH in each transaction: how many. progress is told the count
    after each batch."""
    made = 0
    batch: list[Found] = []

    def flush() -> None:
        nonlocal made
        if store.postgresql:
            _copy_batch(store, batch, uploaded)
        else:
            add_sessions(store, batch, uploaded)
        made += len(batch)
        batch.clear()
        if progress is not None:
            progress(made)

    for item in found:
        batch.append(item)
        if len(batch) == BULK_BATCH:
            flush()
    if batch:
        flush()
    return made
