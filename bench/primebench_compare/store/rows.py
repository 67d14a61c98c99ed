"""The model's documents as the store's rows and back: a session's row values
(with its clean and ranked marks), its builds' and runs' rows, and the runs
read back; the ranked marks set when release sums come; the lock that orders
storing a session against adding release sums."""

from __future__ import annotations

import hashlib
import json
import operator
from dataclasses import asdict
from typing import Any, Sequence

import sqlalchemy as sa  # type: ignore[import]
from sqlalchemy.dialects import postgresql, sqlite  # type: ignore[import]

from ..model import (COMPLETE, RUN_FIELDS, BuildSummary, Run, RunField, Session, instant,
                     session_flags, top_rate)
from ..model.names import machine_key, processor_key, skeleton
from .database import Connection, LookAlike, Store
from .schema import (BUILD_COLUMNS, BuildColumn, builds, machines, release_sums, runs_table,
                     sessions)


def clean_mark(session: Session) -> int:
    return int(session.status == COMPLETE and not session_flags(session))


# Storing a finished session reads the release sums, and adding sums marks the stored
# sessions: on PostgreSQL each takes this lock (shared, or alone) first, so that a session
# stored while a release is added is not missed by both.
RELEASE_LOCK = 2348


def hold_release_sums(connection: Connection, store: Store, alone: bool = False) -> None:
    if store.postgresql:
        connection.exec_driver_sql(
            f"SELECT pg_advisory_xact_lock{'' if alone else '_shared'}({RELEASE_LOCK})")


def add_machines(connection: Connection, store: Store, names: dict[str, str],
                 owner: str | None = None) -> None:
    """Rows for these machines (spelling by key), owned by that token, unless there are
    rows of their keys: a row being added by another transaction is waited for, then left
    as it is (with its owner)."""
    if names:
        insert = (postgresql.insert if store.postgresql else sqlite.insert)(machines)
        connection.execute(insert.on_conflict_do_nothing(index_elements=[machines.c.key]),
                           [{"key": key, "name": name, "skeleton": skeleton(name),
                             "owner": owner} for key, name in names.items()])


def spelling_of(name: str) -> Any:
    """The spelling of the machine of this name, as a select: its row's, else (sessions
    stored in bulk add no row) its first session's."""
    key = machine_key(name)
    return sa.select(sa.func.coalesce(
        sa.select(machines.c.name).where(machines.c.key == key).scalar_subquery(),
        sa.select(sessions.c.machine_name).where(sessions.c.machine_key == key)
        .order_by(sessions.c.id).limit(1).scalar_subquery()))


# New machines that look alike wait for each other on PostgreSQL, by a lock of this class
# and a number made from their skeleton (two-number advisory locks are apart from the
# one-number RELEASE_LOCK).
LOOK_ALIKE_LOCKS = 2349


def hold_look_alikes(connection: Connection, store: Store, name: str) -> None:
    """On PostgreSQL, wait until no other transaction may be adding a machine that looks
    like this one: the rows a look-alike check reads are then all committed. SQLite has
    one writer at a time already."""
    if store.postgresql:
        digest = hashlib.sha256(skeleton(name).encode()).digest()
        connection.execute(sa.select(sa.func.pg_advisory_xact_lock(
            LOOK_ALIKE_LOCKS, int.from_bytes(digest[:4], "big", signed=True))))


def settled_name(connection: Connection, store: Store, name: str, look_alikes: bool = False,
                 owner: str | None = None) -> str:
    """The spelling a machine's sessions are filed under: the one of its row, made with
    this one (and owned by that token) when the machine is new. Two uploads of a new
    machine at once under two spellings get one: the second waits on the first's row and
    reads it. LookAlike when the machine is new and looks like another (unless
    look_alikes), also when the two come at once: the second waits for the first
    (hold_look_alikes)."""
    key = machine_key(name)
    found = connection.execute(spelling_of(name)).scalar()
    if found is None:
        hold_look_alikes(connection, store, name)
        found = connection.execute(spelling_of(name)).scalar()
    if found is None and not look_alikes:
        other = connection.execute(sa.select(machines.c.name).where(
            machines.c.skeleton == skeleton(name), machines.c.key != key)
            .order_by(machines.c.name).limit(1)).scalar()
        if other is not None:
            raise LookAlike(name, other)
    add_machines(connection, store, {key: found or name}, owner if found is None else None)
    return str(connection.execute(sa.select(machines.c.name)
                                  .where(machines.c.key == key)).scalar_one())


def rename_machine(connection: Connection, name: str, target: str) -> None:
    """The sessions filed under a machine's name filed under target instead, their
    summaries saying so."""
    for session_id, summary in connection.execute(
            sa.select(sessions.c.id, sessions.c.summary)
            .where(sessions.c.machine_name == name)).all():
        data = json.loads(summary)
        if data.get("name"):
            data["name"] = target
        connection.execute(sessions.update().where(sessions.c.id == session_id)
                           .values(summary=json.dumps(data)))
    connection.execute(sessions.update().where(sessions.c.machine_name == name)
                       .values(machine_name=target))


def program_sum(sha256: str | None) -> str | None:
    return None if sha256 is None else sha256.lower()


def ranked_mark(session: Session) -> Any:
    """Whether a session is ranked, as the statement that stores it finds out."""
    shas = sorted({b.facts.sha256.lower() for b in session.builds
                   if b.median is not None and b.facts.sha256})
    if not clean_mark(session) or not shas:
        return 0
    return sa.case((sa.exists().where(release_sums.c.sha256.in_(shas)), 1), else_=0)


def session_values(session: Session, name: str | None) -> dict[str, object]:
    return {"date": instant(session.date), "machine_name": name or session.machine_name,
            "machine_key": machine_key(name or session.machine_name),
            "processor_key": processor_key(session.machine.cpu_model),
            "machine": json.dumps(session.machine.to_json()),
            "options": json.dumps(asdict(session.options)),
            "summary": json.dumps(session.to_json()), "status": session.status,
            "clean": clean_mark(session), "ranked": ranked_mark(session)}


# Runs go in and come out by the names of their columns, as the model lists them.
def run_rows(session_id: int, runs: Sequence[Run], first: int = 0) -> list[dict[str, object]]:
    def value(run: Run, f: RunField) -> object:
        found = getattr(run, f.attribute)
        return int(found) if f.kind == "flag" else found

    return [{"session_id": session_id, "position": first + position,
             **{f.column: value(run, f) for f in RUN_FIELDS}}
            for position, run in enumerate(runs)]


def _run_of_row(row: Sequence[Any]) -> Run:
    return Run(**{f.attribute: bool(value) if f.kind == "flag" else value
                  for f, value in zip(RUN_FIELDS, row)})


def session_runs(connection: Connection, session_ids: Sequence[int], build: str | None = None
                 ) -> dict[int, list[Run]]:
    """The runs of these sessions (of one build, when given), in the order they
    ran, read in the connection's transaction: one statement."""
    found: dict[int, list[Run]] = {key: [] for key in session_ids}
    if not found:
        return found
    query = (sa.select(runs_table.c.session_id, *[runs_table.c[f.column] for f in RUN_FIELDS])
             .where(runs_table.c.session_id.in_(list(found)))
             .order_by(runs_table.c.session_id, runs_table.c.position))
    if build is not None:
        query = query.where(runs_table.c.build == build)
    for row in connection.execute(query):
        found[row[0]].append(_run_of_row(row[1:]))
    return found


def build_rows(session_id: int, session: Session) -> list[dict[str, object]]:
    """The builds' rows: each kept field of the summary, its facts and its comparison
    (none without one), a flag as 0 or 1, the program's sum in lower case, and its
    all-cores figure."""
    def value(build: BuildSummary, column: BuildColumn) -> object:
        part = getattr(build, column.part) if column.part else build
        found = None if part is None else getattr(part, column.attribute)
        return int(found) if isinstance(found, bool) else found

    return [{"session_id": session_id, "position": position, "name": b.name,
             **{c.column: value(b, c) for c in BUILD_COLUMNS},
             "sha256": program_sum(b.facts.sha256), **rate_values(session, b.name)}
            for position, b in enumerate(session.builds)]


def rate_values(session: Session, build: str) -> dict[str, object]:
    """A build's all-cores figure as its row keeps it."""
    top = top_rate(session.rates, build)
    return {"rate": None if top is None else top.rate,
            "rate_copies": None if top is None else top.copies}


# Runs written by one statement, whose rows are held at once: a session of many copies
# holds hundreds of thousands.
RUNS_A_STATEMENT = 10_000


def fill(connection: Connection, session_id: int, session: Session, runs: Sequence[Run]) -> None:
    """The builds and runs of a session, each table in one statement (the runs in one for
    every RUNS_A_STATEMENT)."""
    if session.builds:
        connection.execute(builds.insert(), build_rows(session_id, session))
    if connection.dialect.name == "sqlite" and runs:
        # The driver's rows as they are: SQLite has one writer, which a session of many
        # copies would otherwise hold for seconds while each run's parameters are made.
        statement = runs_table.insert().compile(dialect=connection.dialect)
        attributes = {f.column: f.attribute for f in RUN_FIELDS}
        assert list(statement.positiontup[:2]) == ["session_id", "position"]
        values = operator.attrgetter(*(attributes[c] for c in statement.positiontup[2:]))
    for first in range(0, len(runs), RUNS_A_STATEMENT):
        part = runs[first:first + RUNS_A_STATEMENT]
        if connection.dialect.name == "sqlite":
            connection.exec_driver_sql(statement.string, [
                (session_id, first + k, *values(run)) for k, run in enumerate(part)])
        else:
            connection.execute(runs_table.insert(), run_rows(session_id, part, first))


def mark_ranked(connection: Connection, sums: Any) -> list[int]:
    """Mark ranked the clean sessions with a program of these sums that has a median; their
    ids, oldest first."""
    newly = (sessions.c.clean == 1, sessions.c.ranked == 0,
             sessions.c.id.in_(sa.select(builds.c.session_id)
                               .where(builds.c.sha256.in_(sums),
                                      builds.c.median_seconds.is_not(None))))
    found = list(connection.execute(sa.select(sessions.c.id).where(*newly)
                                    .order_by(sessions.c.id)).scalars())
    if found:
        connection.execute(sessions.update().where(*newly).values(ranked=1))
    return found


def session_key(key: int | str) -> Any:
    return sessions.c.id == key if isinstance(key, int) else sessions.c.uuid == key


def stored_session(summary: str, status: str) -> Session:
    """A session as the store keeps it: its summary column read back, with the status
    of its row (a running session's is rewritten when it ends)."""
    session = Session.from_json(json.loads(summary))
    session.status = status
    return session
