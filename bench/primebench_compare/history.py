"""The history: every session in one SQLite file, with its machine, its
builds and every run, so that later sessions can be compared with it."""

from __future__ import annotations

import json
import sqlite3
from dataclasses import astuple
from pathlib import Path

from .run import Run

SCHEMA_VERSION = 1  # kept in PRAGMA user_version
SCHEMA = """
CREATE TABLE sessions (
    id INTEGER PRIMARY KEY,
    date TEXT NOT NULL,
    machine_name TEXT NOT NULL,
    machine TEXT NOT NULL,   -- JSON: the machine's facts
    options TEXT NOT NULL,   -- JSON: the options the session ran with
    summary TEXT NOT NULL    -- JSON: the whole summary.json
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
    """The history file cannot be used; it has been left as it was."""


def machine_name(document: dict) -> str:
    """A machine's name from its facts: CPU model and host."""
    facts = document.get("machine") or {}
    host = facts.get("host")
    return f"{facts.get('cpu_model') or 'unknown CPU'}" + (f" on {host}" if host else "")


def _check(connection: sqlite3.Connection, path: Path) -> int:
    """The schema version of an existing file, after checking that it is whole
    and ours; raises HistoryError otherwise."""
    try:
        version = connection.execute("PRAGMA user_version").fetchone()[0]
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
        try:
            reader = sqlite3.connect(f"{path.resolve().as_uri()}?mode=ro", uri=True)
        except sqlite3.Error as error:
            raise HistoryError(f"cannot open {path}: {error}") from None
        try:
            _check(reader, path)
        finally:
            reader.close()
    elif not create:
        raise HistoryError(f"no history at {path}")
    else:
        path.parent.mkdir(parents=True, exist_ok=True)
    connection = sqlite3.connect(path, timeout=BUSY_TIMEOUT_SECONDS, isolation_level=None)
    connection.execute("PRAGMA foreign_keys = ON")
    with transaction(connection):
        # Checked again inside the lock: another writer may have just created it.
        if _check(connection, path) == 0:
            # One statement at a time: executescript would commit the open transaction.
            for statement in SCHEMA.split(";")[:-1]:
                connection.execute(statement)
            connection.execute(f"PRAGMA user_version = {SCHEMA_VERSION}")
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
        self.connection.execute("COMMIT" if kind is None else "ROLLBACK")


def add_session(connection: sqlite3.Connection, document: dict, runs: list[Run],
                name: str | None = None) -> int:
    """Store one session with its builds and runs; its id."""
    with transaction(connection):
        cursor = connection.execute(
            "INSERT INTO sessions (date, machine_name, machine, options, summary) "
            "VALUES (?, ?, ?, ?, ?)",
            (document["date"], name or machine_name(document), json.dumps(document["machine"]),
             json.dumps(document.get("options", {})), json.dumps(document)))
        session = cursor.lastrowid
        assert session is not None
        connection.executemany(
            "INSERT INTO builds VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            [(session, position, b["name"], b.get("compiler"), b.get("compiler_version"),
              b.get("flags"), b.get("commit"), b.get("dirty"), b.get("median_seconds"),
              b.get("median_low_seconds"), b.get("median_high_seconds"), b.get("ratio"),
              b.get("ratio_low"), b.get("ratio_high"), b.get("verdict"))
             for position, b in enumerate(document["builds"])])
        connection.executemany(
            "INSERT INTO runs VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            [(session, position, *astuple(run)) for position, run in enumerate(runs)])
    return session


def load_session(connection: sqlite3.Connection, session: int) -> tuple[dict, list[Run]]:
    """A stored session's summary document and runs; KeyError when there is none."""
    row = connection.execute("SELECT summary FROM sessions WHERE id = ?", (session,)).fetchone()
    if row is None:
        raise KeyError(session)
    runs = [Run(build, round_number, bool(ok), printed, process, reason, switches, off_cpu,
                bool(disturbed))
            for build, round_number, ok, printed, process, reason, switches, off_cpu, disturbed
            in connection.execute(
                "SELECT build, round, ok, printed_seconds, process_seconds, reason, "
                "involuntary_switches, off_cpu_seconds, disturbed FROM runs "
                "WHERE session_id = ? ORDER BY position", (session,))]
    return json.loads(row[0]), runs


def list_sessions(connection: sqlite3.Connection) -> list[tuple]:
    """(id, date, machine name, builds, commits) of every session, oldest first."""
    return connection.execute(
        "SELECT s.id, s.date, s.machine_name, "
        "(SELECT group_concat(name, ', ') FROM "
        " (SELECT name FROM builds WHERE session_id = s.id ORDER BY position)), "
        "(SELECT group_concat(DISTINCT substr(commit_id, 1, 12) "
        "                     || CASE WHEN dirty THEN '+' ELSE '' END) "
        " FROM builds WHERE session_id = s.id) "
        "FROM sessions s ORDER BY s.id").fetchall()


def build_trend(connection: sqlite3.Connection, name: str) -> list[tuple]:
    """One build over the sessions: (id, date, machine, commit, dirty, median,
    median low, median high, ratio, ratio low, ratio high, verdict), oldest first."""
    return connection.execute(
        "SELECT s.id, s.date, s.machine_name, b.commit_id, b.dirty, b.median_seconds, "
        "b.median_low_seconds, b.median_high_seconds, b.ratio, b.ratio_low, b.ratio_high, "
        "b.verdict FROM builds b JOIN sessions s ON s.id = b.session_id "
        "WHERE b.name = ? ORDER BY s.id", (name,)).fetchall()
