"""The history: every session in one SQLite file, with its machine, its
builds and every run, so that later sessions can be compared with it."""

from __future__ import annotations

import json
import sqlite3
from dataclasses import asdict
from pathlib import Path
from typing import Any, Sequence

from .model import RUN_COLUMNS, RUN_FIELDS, RUNNING, Run, Session, SessionListing, TrendPoint

SCHEMA_VERSION = 2  # kept in PRAGMA user_version; 2 added the sessions' status
UPGRADES = {1: "ALTER TABLE sessions ADD COLUMN status TEXT NOT NULL DEFAULT 'complete'"}
SCHEMA = """
CREATE TABLE sessions (
    id INTEGER PRIMARY KEY,
    date TEXT NOT NULL,
    machine_name TEXT NOT NULL,
    machine TEXT NOT NULL,   -- JSON: the machine's facts
    options TEXT NOT NULL,   -- JSON: the options the session ran with
    summary TEXT NOT NULL,   -- JSON: the whole summary.json
    status TEXT NOT NULL DEFAULT 'complete'  -- running, complete or interrupted
);
CREATE TABLE builds (
    session_id INTEGER NOT NULL REFERENCES sessions(id),
    position INTEGER NOT NULL,
    name TEXT NOT NULL,
    compiler TEXT,
    compiler_version TEXT,
    flags TEXT,
    commit_id TEXT,
    dirty INTEGER,
    median_seconds REAL,
    median_low_seconds REAL,
    median_high_seconds REAL,
    ratio REAL,
    ratio_low REAL,
    ratio_high REAL,
    verdict TEXT,
    PRIMARY KEY (session_id, name)
);
CREATE TABLE runs (
    session_id INTEGER NOT NULL REFERENCES sessions(id),
    position INTEGER NOT NULL,
    build TEXT NOT NULL,
    round INTEGER NOT NULL,
    ok INTEGER NOT NULL,
    printed_seconds REAL,
    process_seconds REAL,
    reason TEXT NOT NULL,   -- empty when ok, else the failure
    involuntary_switches INTEGER,
    off_cpu_seconds REAL,
    disturbed INTEGER NOT NULL,
    PRIMARY KEY (session_id, position)
);
"""
BUSY_TIMEOUT_SECONDS = 60  # how long a writer waits for another one's transaction


class HistoryError(Exception):
    """The history file cannot be used or written; it has been left as it was."""


def _check(connection: sqlite3.Connection, path: Path) -> int:
    """The schema version of an existing file, after checking that it is whole
    and ours; raises HistoryError otherwise."""
    try:
        version = int(connection.execute("PRAGMA user_version").fetchone()[0])
        check = connection.execute("PRAGMA quick_check").fetchone()[0]
        tables = {row[0] for row in connection.execute(
            "SELECT name FROM sqlite_master WHERE type = 'table'")}
    except sqlite3.DatabaseError as error:
        raise HistoryError(f"{path} is not a readable history database ({error}); "
                           f"it was left as it is") from None
    if check != "ok":
        raise HistoryError(f"{path} is damaged ({check}); it was left as it is")
    if version > SCHEMA_VERSION:
        raise HistoryError(f"{path} was written by a newer bench/compare (history version "
                           f"{version}, this one knows up to {SCHEMA_VERSION}); it was left "
                           f"as it is: use that newer version, or another --history file")
    if version == 0 and tables:
        raise HistoryError(f"{path} is an SQLite database of something else "
                           f"(tables {', '.join(sorted(tables))}); it was left as it is")
    return version


def open_history(path: Path, create: bool = True) -> sqlite3.Connection:
    """Open the history, creating it when asked and it does not exist yet. An
    existing file is first checked read-only, so that a bad one is never touched."""
    if path.exists():
        if not path.is_file():
            raise HistoryError(f"{path} is not a file: name a history file with --history")
        try:
            reader = sqlite3.connect(f"{path.resolve().as_uri()}?mode=ro", uri=True)
        except sqlite3.Error as error:
            raise HistoryError(f"cannot open {path}: {error}") from None
        try:
            _check(reader, path)
        finally:
            reader.close()
    elif not create:
        raise HistoryError(f"no history at {path}: run a session first, or name the file "
                           f"with --history PATH")
    else:
        try:
            path.parent.mkdir(parents=True, exist_ok=True)
        except OSError as error:
            raise HistoryError(f"cannot make the folder of the history {path}: "
                               f"{error.strerror}: name another file with --history") from None
    try:
        connection = sqlite3.connect(path, timeout=BUSY_TIMEOUT_SECONDS, isolation_level=None)
        connection.execute("PRAGMA foreign_keys = ON")
        with transaction(connection):
            # Checked again inside the lock: another writer may have just created it.
            version = _check(connection, path)
            if version == 0:
                # One statement at a time: executescript would commit the open transaction.
                for statement in SCHEMA.split(";")[:-1]:
                    connection.execute(statement)
            else:
                for step in range(version, SCHEMA_VERSION):
                    connection.execute(UPGRADES[step])
            if version != SCHEMA_VERSION:
                connection.execute(f"PRAGMA user_version = {SCHEMA_VERSION}")
    except sqlite3.Error as error:
        raise HistoryError(f"cannot write the history {path}: {error}; its sessions are "
                           f"as they were") from None
    return connection


class transaction:
    """BEGIN IMMEDIATE ... COMMIT, or ROLLBACK on an error: one writer at a time,
    and a session is stored whole or not at all."""

    def __init__(self, connection: sqlite3.Connection) -> None:
        self.connection = connection

    def __enter__(self) -> sqlite3.Connection:
        self.connection.execute("BEGIN IMMEDIATE")
        return self.connection

    def __exit__(self, kind: object, *_rest: object) -> None:
        if kind is None:
            self.connection.execute("COMMIT")
        elif self.connection.in_transaction:
            # SQLite has rolled back by itself after some errors (a full disk): a second
            # ROLLBACK would fail and hide the error that matters.
            self.connection.execute("ROLLBACK")


Rows = Sequence[tuple[object, ...]]


def _write(connection: sqlite3.Connection, what: str, statements: list[tuple[str, Rows]]
           ) -> int | None:
    """Run statements in one transaction; the last row id. A failed write
    (disk full, for one) rolls back and becomes a HistoryError."""
    try:
        with transaction(connection):
            last: int | None = None
            for sql, rows in statements:
                for row in rows:
                    last = connection.execute(sql, row).lastrowid
        return last
    except sqlite3.Error as error:
        path = connection.execute("PRAGMA database_list").fetchone()[2]
        raise HistoryError(f"cannot write {what} to the history {path}: {error}; its earlier "
                           f"sessions are as they were (free some space, or give another "
                           f"--history, or --no-history)") from None


def _session_row(session: Session, name: str | None) -> tuple[object, ...]:
    return (session.date, name or session.machine_name, json.dumps(session.machine.to_json()),
            json.dumps(asdict(session.options)), json.dumps(session.to_json()), session.status)


def start_session(connection: sqlite3.Connection, session: Session, name: str | None = None
                  ) -> int:
    """Store a session as it starts, marked running; its id."""
    session_id = _write(connection, "the new session", [(
        "INSERT INTO sessions (date, machine_name, machine, options, summary, status) "
        "VALUES (?, ?, ?, ?, ?, ?)", [_session_row(session, name)])])
    assert session_id is not None
    return session_id


# Runs go in and come out by the names of their columns, as the model lists them.
INSERT_RUN = (f"INSERT INTO runs (session_id, position, {', '.join(RUN_COLUMNS)}) "
              f"VALUES ({', '.join('?' * (len(RUN_COLUMNS) + 2))})")
SELECT_RUNS = (f"SELECT {', '.join(RUN_COLUMNS)} FROM runs WHERE session_id = ? "
               f"ORDER BY position")


def _run_row(session_id: int, position: int, run: Run) -> tuple[object, ...]:
    return (session_id, position, *(getattr(run, f.attribute) for f in RUN_FIELDS))


def _run_of_row(row: Sequence[Any]) -> Run:
    values: dict[str, Any] = {f.attribute: bool(value) if f.kind == "flag" else value
                              for f, value in zip(RUN_FIELDS, row)}
    return Run(**values)


def add_run(connection: sqlite3.Connection, session_id: int, position: int, run: Run) -> None:
    _write(connection, "a run", [(INSERT_RUN, [_run_row(session_id, position, run)])])


def finish_session(connection: sqlite3.Connection, session_id: int, session: Session,
                   runs: list[Run], name: str | None = None) -> None:
    """The session's summary, builds and final runs (with their marks), and its
    status, complete or interrupted, all at once."""
    facts = [(session_id, position, b.name, b.facts.compiler, b.facts.compiler_version,
              b.facts.flags, b.facts.commit, b.facts.dirty, b.median, b.median_low,
              b.median_high, *((None, None, None, None) if b.comparison is None else
                               (b.comparison.ratio, b.comparison.low, b.comparison.high,
                                b.comparison.verdict)))
             for position, b in enumerate(session.builds)]
    _write(connection, "the session's results", [
        ("UPDATE sessions SET date = ?, machine_name = ?, machine = ?, options = ?, summary = ?, "
         "status = ? WHERE id = ?", [(*_session_row(session, name), session_id)]),
        ("DELETE FROM builds WHERE session_id = ?", [(session_id,)]),
        ("INSERT INTO builds VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", facts),
        ("DELETE FROM runs WHERE session_id = ?", [(session_id,)]),
        (INSERT_RUN, [_run_row(session_id, position, run) for position, run in enumerate(runs)]),
    ])


def add_session(connection: sqlite3.Connection, session: Session, runs: list[Run],
                name: str | None = None) -> int:
    """Store one whole session with its builds and runs; its id."""
    session_id = start_session(connection, Session(session.date, session.machine, [],
                                                   status=RUNNING), name)
    finish_session(connection, session_id, session, runs, name)
    return session_id


def load_session(connection: sqlite3.Connection, session_id: int) -> tuple[Session, list[Run]]:
    """A stored session and its runs; KeyError when there is none."""
    row = connection.execute("SELECT summary, status, machine_name FROM sessions WHERE id = ?",
                             (session_id,)).fetchone()
    if row is None:
        raise KeyError(session_id)
    runs = [_run_of_row(found) for found in connection.execute(SELECT_RUNS, (session_id,))]
    session = Session.from_json(json.loads(row[0]))
    session.status = row[1]
    if session.name is None and row[2] != session.machine.name:
        # Stored before the summary kept the name: the row has it.
        session.name = row[2]
    return session, runs


def list_sessions(connection: sqlite3.Connection) -> list[SessionListing]:
    """Every session, oldest first."""
    return [SessionListing(*row) for row in connection.execute(
        "SELECT s.id, s.date, s.machine_name, "
        "(SELECT group_concat(name, ', ') FROM "
        " (SELECT name FROM builds WHERE session_id = s.id ORDER BY position)), "
        "(SELECT group_concat(DISTINCT substr(commit_id, 1, 12) "
        "                     || CASE WHEN dirty THEN '+' ELSE '' END) "
        " FROM builds WHERE session_id = s.id), s.status "
        "FROM sessions s ORDER BY s.id")]


def build_trend(connection: sqlite3.Connection, name: str) -> list[TrendPoint]:
    """One build over the sessions, oldest first."""
    return [TrendPoint(sid, date, machine, commit, None if dirty is None else bool(dirty),
                       *rest)
            for sid, date, machine, commit, dirty, *rest in connection.execute(
                "SELECT s.id, s.date, s.machine_name, b.commit_id, b.dirty, b.median_seconds, "
                "b.median_low_seconds, b.median_high_seconds, b.ratio, b.ratio_low, "
                "b.ratio_high, b.verdict, s.status FROM builds b "
                "JOIN sessions s ON s.id = b.session_id WHERE b.name = ? ORDER BY s.id",
                (name,))]

