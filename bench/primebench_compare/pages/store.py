"""The queries the pages make of the history: sessions by machine, one
session with its runs, one build's sessions with their runs, and the release
programs' sums. Reads take a few statements whatever the page."""

from __future__ import annotations

import json
import sqlite3

from .. import history
from ..model import RUNNING, Run, Session

RELEASES = """CREATE TABLE IF NOT EXISTS release_sums (
    sha256 TEXT PRIMARY KEY,
    file TEXT NOT NULL
)"""


def add_releases(connection: sqlite3.Connection, sums: dict[str, str]) -> None:
    with history.transaction(connection):
        connection.execute(RELEASES)
        connection.executemany("INSERT OR REPLACE INTO release_sums VALUES (?, ?)",
                               sorted(sums.items()))


def releases(connection: sqlite3.Connection) -> set[str]:
    try:
        return {row[0] for row in connection.execute("SELECT sha256 FROM release_sums")}
    except sqlite3.OperationalError:  # none given yet
        return set()


def _session(summary: str, status: str) -> Session:
    session = Session.from_json(json.loads(summary))
    session.status = status
    return session


def sessions_newest_first(connection: sqlite3.Connection) -> list[tuple[int, str, Session]]:
    """Every finished session: id, machine name and the session."""
    return [(sid, name, _session(summary, status)) for sid, name, summary, status in
            connection.execute("SELECT id, machine_name, summary, status FROM sessions "
                               "WHERE status != ? ORDER BY id DESC", (RUNNING,))]


def machine_names(connection: sqlite3.Connection) -> list[str]:
    return [row[0] for row in connection.execute(
        "SELECT DISTINCT machine_name FROM sessions ORDER BY machine_name")]


def machine_sessions(connection: sqlite3.Connection, name: str) -> list[tuple[int, Session]]:
    """A machine's finished sessions, oldest first."""
    return [(sid, _session(summary, status)) for sid, summary, status in connection.execute(
        "SELECT id, summary, status FROM sessions WHERE machine_name = ? AND status != ? "
        "ORDER BY id", (name, RUNNING))]


def _runs(connection: sqlite3.Connection, ids: list[int], build: str | None
          ) -> dict[int, list[Run]]:
    found: dict[int, list[Run]] = {sid: [] for sid in ids}
    if not ids:
        return found
    marks = ", ".join("?" * len(ids))
    where = "" if build is None else " AND build = ?"
    for sid, *fields in connection.execute(
            "SELECT session_id, build, round, ok, printed_seconds, process_seconds, reason, "
            "involuntary_switches, off_cpu_seconds, disturbed FROM runs "
            f"WHERE session_id IN ({marks}){where} ORDER BY session_id, position",
            (*ids, *([] if build is None else [build]))):
        name, round_number, ok, printed, process, reason, switches, off_cpu, disturbed = fields
        found[sid].append(Run(name, round_number, bool(ok), printed, process, reason, switches,
                              off_cpu, bool(disturbed)))
    return found


def session_with_runs(connection: sqlite3.Connection, session_id: int
                      ) -> tuple[str, Session, list[Run]]:
    """The machine's name, the session and its runs; KeyError when there is none."""
    row = connection.execute("SELECT machine_name FROM sessions WHERE id = ?",
                             (session_id,)).fetchone()
    if row is None:
        raise KeyError(session_id)
    session, runs = history.load_session(connection, session_id)
    return row[0], session, runs


# A timeline looks this far back: enough sessions for steps, few enough for a quick page.
TIMELINE_SESSIONS = 200


def build_series(connection: sqlite3.Connection, machine: str, build: str
                 ) -> list[tuple[int, Session, list[Run]]]:
    """The machine's latest sessions that have this build, oldest first, each
    with that build's runs."""
    rows = list(connection.execute(
        "SELECT s.id, s.summary, s.status FROM sessions s JOIN builds b ON b.session_id = s.id "
        "WHERE s.machine_name = ? AND b.name = ? AND s.status != ? ORDER BY s.id DESC LIMIT ?",
        (machine, build, RUNNING, TIMELINE_SESSIONS)))[::-1]
    runs = _runs(connection, [row[0] for row in rows], build)
    return [(sid, _session(summary, status), runs[sid]) for sid, summary, status in rows]
