"""The history: every session with its machine, its builds and every run, so
that later sessions can be compared with it. One store serves a local
session, a fleet and the results service: an SQLite file (the default; WAL,
so that readers never wait for the writer) or a PostgreSQL database, reached
through SQLAlchemy Core with one set of statements for both.

The store's interface, for the commands and the service:
- open_history(where, create) -> Store: a file path, sqlite:///PATH or
  postgresql://…; creates or upgrades the schema; HistoryError otherwise.
- Writers, each one transaction: start_session, add_run, finish_session,
  add_session, store_upload (idempotent by the session's UUID), mark_uploaded,
  delete_session, and the fleets' and tokens' rows.
- Readers, each a small constant number of statements whatever the size of
  the store: load_session, list_sessions, list_machines, standing_sessions
  (the one rule for the session that stands for a machine), session_marks,
  build_trend, session_uuid, pending_uploads; session_runs for a reader that
  has selected the sessions itself.
- The release programs' sums (add_release_sums, release_sums_known), which
  decide with each session's clean mark whether it is ranked.
- What makes a session accountable: the token that sent it (store_upload), a
  token's machines (add_token), withdrawal (revoke_token with withdraw,
  restore_token_sessions), and the review of unusual sessions (unusual_reason,
  held_sessions, decide_review); session_marks reads them.
- check_history: the whole store read and checked (an open reads only its first
  pages, unless it upgrades the store).
- statements: a ContextVar that, when set to [0], counts the SQL statements run.
Errors are HistoryError; StoreUnavailable when the database cannot be reached."""

from __future__ import annotations

import contextlib
import json
import os
import sqlite3
import sys
import uuid as uuids
from contextvars import ContextVar
from dataclasses import asdict, dataclass
from pathlib import Path
from typing import Any, Iterator, Sequence

import sqlalchemy as sa  # type: ignore[import]

from ..model import (COMPLETE, RUNNING, RUN_FIELDS, MachineListing, Run, RunField, Session, SessionListing, TrendPoint, session_flags)

# Kept in PRAGMA user_version (SQLite) or the table history_version (PostgreSQL).
from ..model.names import cleaned_name, machine_key

# Kept in PRAGMA user_version (SQLite) or the table history_version (PostgreSQL).
from ..model.upload import Upload

# Kept in PRAGMA user_version (SQLite) or the table history_version (PostgreSQL).
from ..model.wire import DONE, FAILED, PENDING

# Kept in PRAGMA user_version (SQLite) or the table history_version (PostgreSQL).
# 2 added the sessions' status; 3 their UUID, the not-uploaded mark, the fleets
# and tokens as tables of the schema, and the indexes the service's lists use;
# 4 the sessions' clean and ranked marks, the builds' program sums and the release
# sums, so that the ranking finds each machine's latest ranked session by an index.
# -- upload marks per service: the table uploads (made by create_all), which service
# holds each session; the single mark before it named no service, so it is not carried
# over (a session sent again is answered "there already").
# 6 the token that sent each session, the withdrawn and held-for-review marks, the
# machines' case-folded names, and the machines a token may file under.
UPLOAD_MARKS_STEP = 4
ACCOUNTABLE_STEP = 5
SCHEMA_VERSION = 6
UPGRADES: dict[int, list[str]] = {
    1: ["ALTER TABLE sessions ADD COLUMN status TEXT NOT NULL DEFAULT 'complete'"],
    2: ["ALTER TABLE sessions ADD COLUMN uuid TEXT",
        "ALTER TABLE sessions ADD COLUMN uploaded INTEGER NOT NULL DEFAULT 0"],
    3: ["ALTER TABLE sessions ADD COLUMN clean INTEGER NOT NULL DEFAULT 0",
        "ALTER TABLE sessions ADD COLUMN ranked INTEGER NOT NULL DEFAULT 0",
        "ALTER TABLE builds ADD COLUMN sha256 TEXT"],
    UPLOAD_MARKS_STEP: [],  # the table uploads only
    ACCOUNTABLE_STEP: ["ALTER TABLE sessions ADD COLUMN token TEXT",
                       "ALTER TABLE sessions ADD COLUMN withdrawn INTEGER NOT NULL DEFAULT 0",
                       "ALTER TABLE sessions ADD COLUMN held INTEGER NOT NULL DEFAULT 0",
                       "ALTER TABLE sessions ADD COLUMN review TEXT",
                       "ALTER TABLE sessions ADD COLUMN machine_key TEXT",
                       "ALTER TABLE tokens ADD COLUMN machines TEXT"],
}
UPGRADE_BATCH = 1000  # sessions read and marked at a time when the clean marks are made
RECHECK_BATCH = 100  # sessions read with their runs at a time when their figures are checked
BUSY_TIMEOUT_SECONDS = 60  # how long an SQLite writer waits for another one's transaction

metadata = sa.MetaData()
sessions = sa.Table(
    "sessions", metadata,
    sa.Column("id", sa.Integer, primary_key=True),
    sa.Column("date", sa.Text, nullable=False),
    sa.Column("machine_name", sa.Text, nullable=False),
    sa.Column("machine", sa.Text, nullable=False),  # JSON: the machine's facts
    sa.Column("options", sa.Text, nullable=False),  # JSON: the options it ran with
    sa.Column("summary", sa.Text, nullable=False),  # JSON: the whole summary.json
    sa.Column("status", sa.Text, nullable=False, server_default="complete"),
    sa.Column("uuid", sa.Text),  # made when the session starts; the upload's key
    # 1 when it came to this store by an upload; which services hold it is in uploads
    sa.Column("uploaded", sa.Integer, nullable=False, server_default="0"),
    # 1 when complete and not flagged (model.session_flags)
    sa.Column("clean", sa.Integer, nullable=False, server_default="0"),
    # 1 when clean with a release program that has a median: the ranking counts it. Set when
    # the session is stored, and when a release's sums are added later.
    sa.Column("ranked", sa.Integer, nullable=False, server_default="0"),
    sa.Column("token", sa.Text),  # the name of the token that uploaded it
    # 1 when its token was revoked with --withdraw: kept, shown, never ranked or compared
    sa.Column("withdrawn", sa.Integer, nullable=False, server_default="0"),
    # 1 while held for review as unusual, or after it was rejected; review says why, and
    # "accepted ..." or "rejected ..." once an admin decided
    sa.Column("held", sa.Integer, nullable=False, server_default="0"),
    sa.Column("review", sa.Text),
    sa.Column("machine_key", sa.Text),  # model.machine_key of the name: one machine's identity
)
builds = sa.Table(
    "builds", metadata,
    sa.Column("session_id", sa.Integer, sa.ForeignKey("sessions.id"), primary_key=True),
    sa.Column("position", sa.Integer, nullable=False),
    sa.Column("name", sa.Text, primary_key=True),
    sa.Column("compiler", sa.Text), sa.Column("compiler_version", sa.Text),
    sa.Column("flags", sa.Text), sa.Column("commit_id", sa.Text), sa.Column("dirty", sa.Integer),
    sa.Column("median_seconds", sa.Float), sa.Column("median_low_seconds", sa.Float),
    sa.Column("median_high_seconds", sa.Float), sa.Column("ratio", sa.Float),
    sa.Column("ratio_low", sa.Float), sa.Column("ratio_high", sa.Float),
    sa.Column("verdict", sa.Text),
    sa.Column("sha256", sa.Text),  # of the program, in lower case: a release program's?
)
runs_table = sa.Table(
    "runs", metadata,
    sa.Column("session_id", sa.Integer, sa.ForeignKey("sessions.id"), primary_key=True),
    sa.Column("position", sa.Integer, primary_key=True),
    sa.Column("build", sa.Text, nullable=False),
    sa.Column("round", sa.Integer, nullable=False),
    sa.Column("ok", sa.Integer, nullable=False),
    sa.Column("printed_seconds", sa.Float), sa.Column("process_seconds", sa.Float),
    sa.Column("reason", sa.Text, nullable=False),  # empty when ok, else the failure
    sa.Column("involuntary_switches", sa.Integer), sa.Column("off_cpu_seconds", sa.Float),
    sa.Column("disturbed", sa.Integer, nullable=False),
)
fleets = sa.Table(
    "fleets", metadata,
    sa.Column("id", sa.Integer, primary_key=True),
    sa.Column("date", sa.Text, nullable=False),
    sa.Column("engine", sa.Text, nullable=False),
    sa.Column("settings", sa.Text, nullable=False),  # JSON: hosts, options, builds, folders
)
fleet_hosts = sa.Table(
    "fleet_hosts", metadata,
    sa.Column("fleet_id", sa.Integer, sa.ForeignKey("fleets.id"), primary_key=True),
    sa.Column("position", sa.Integer, nullable=False),
    sa.Column("host", sa.Text, primary_key=True),
    sa.Column("state", sa.Text, nullable=False),  # pending, done, failed, refused, lost
    sa.Column("reason", sa.Text, nullable=False),
    sa.Column("session_id", sa.Integer, sa.ForeignKey("sessions.id")),
)
tokens = sa.Table(
    "tokens", metadata,
    sa.Column("name", sa.Text, primary_key=True),
    sa.Column("key", sa.Text, nullable=False, unique=True),  # the token's public part
    sa.Column("scope", sa.Text, nullable=False),  # read, upload or admin
    sa.Column("salt", sa.LargeBinary, nullable=False),
    sa.Column("hash", sa.LargeBinary, nullable=False),  # scrypt of the secret part
    sa.Column("created", sa.Text, nullable=False),
    sa.Column("revoked", sa.Integer, nullable=False, server_default="0"),
    sa.Column("machines", sa.Text),  # JSON: the machine names it may file under; NULL: any
)
# The services that hold each session (acknowledged an upload of it), by normalised
# base URL (upload.service_url): push sends a service what it does not hold.
uploads = sa.Table(
    "uploads", metadata,
    sa.Column("session_id", sa.Integer, sa.ForeignKey("sessions.id"), primary_key=True),
    sa.Column("service", sa.Text, primary_key=True),
)
# The sums of the released programs, given with `serve release add SHA256SUMS`.
release_sums = sa.Table(
    "release_sums", metadata,
    sa.Column("sha256", sa.Text, primary_key=True),  # in lower case
    sa.Column("file", sa.Text, nullable=False),
)
INDEXES = [
    sa.Index("sessions_uuid", sessions.c.uuid, unique=True),
    sa.Index("sessions_machine", sessions.c.machine_name, sessions.c.id),
    # Covers the latest complete session of a machine: no row (with its large
    # summary) is read to find it.
    sa.Index("sessions_latest", sessions.c.machine_name, sessions.c.status, sessions.c.id),
    sa.Index("builds_name", builds.c.name, builds.c.session_id),
    # A machine's latest ranked session is one step on it, whatever came after it.
    sa.Index("sessions_ranked", sessions.c.machine_name, sessions.c.ranked, sessions.c.id),
    sa.Index("builds_sha256", builds.c.sha256),
    sa.Index("sessions_machine_key", sessions.c.machine_key, sessions.c.id),
]
pg_version = sa.Table("history_version", sa.MetaData(), sa.Column("version", sa.Integer))

# Set to [0] to count the statements run in this context (the service does, per call).
statements: ContextVar[list[int] | None] = ContextVar("statements", default=None)


class HistoryError(Exception):
    """The history cannot be used or written; it has been left as it was."""


class Conflict(HistoryError):
    """A write that a unique key refused: the row is there already."""


class StoreUnavailable(HistoryError):
    """The database cannot be reached just now (stopped, restarting, locked)."""


Connection = Any  # sqlalchemy.engine.Connection, which has no type information here


class Store:
    """An open history: the engine, and what to call it in messages."""

    def __init__(self, engine: Any, where: str) -> None:
        self.engine = engine
        self.where = where
        self.postgresql = engine.dialect.name == "postgresql"
        self.upgrade_notes: list[str] = []  # what the last upgrade changed, in lines

    def close(self) -> None:
        self.engine.dispose()

    def _failure(self, error: Exception, what: str) -> HistoryError:
        text = _reason(error)
        # On SQLite an operational error is a full disk or a bad file, unless it is the lock.
        lost = (isinstance(error, (sa.exc.OperationalError, sa.exc.InterfaceError))
                and (self.postgresql or "locked" in text))
        if lost or getattr(error, "connection_invalidated", False):
            return StoreUnavailable(f"the history {self.where} cannot be reached: {text}")
        return HistoryError(f"cannot {what} the history {self.where}: {text}")

    @contextlib.contextmanager
    def reading(self) -> Iterator[Connection]:
        """A read transaction: one consistent view of the store."""
        try:
            with self.engine.connect() as connection, connection.begin():
                yield connection
        except sa.exc.DBAPIError as error:
            raise self._failure(error, "read") from None

    @contextlib.contextmanager
    def writing(self, what: str) -> Iterator[Connection]:
        """A write transaction, committed whole or rolled back: on SQLite it takes
        the write lock at its start (BEGIN IMMEDIATE), so writers queue."""
        try:
            with self.engine.connect() as connection:
                connection.execution_options(writer=True)
                with connection.begin():
                    yield connection
        except sa.exc.IntegrityError as error:
            raise Conflict(f"cannot write {what} to the history {self.where}: "
                           f"{_reason(error)}") from None
        except sa.exc.DBAPIError as error:
            failure = self._failure(error, "write")
            if type(failure) is HistoryError:
                failure = HistoryError(
                    f"cannot write {what} to the history {self.where}: {_reason(error)}; its "
                    f"earlier sessions are as they were (free some space, or give another "
                    f"--history, or --no-history)")
            raise failure from None


def _reason(error: Exception) -> str:
    """The database's own words, on one line."""
    lines = str(getattr(error, "orig", None) or error).strip().splitlines()
    return lines[0] if lines else type(error).__name__


def locate(where: Path | str) -> tuple[str, Path | None]:
    """The SQLAlchemy URL of a --history or --db value, and the file of an SQLite one."""
    text = str(where)
    scheme, _, rest = text.partition("://")
    if scheme in ("postgresql", "postgres", "postgresql+psycopg2"):
        return f"postgresql+psycopg2://{rest}", None
    if scheme == "sqlite" and rest.startswith("/") and rest != "/":
        path = Path(rest[1:])
    elif "://" in text:
        raise HistoryError(f"{text}: not a history: give a file path, sqlite:///PATH or "
                           f"postgresql://USER@HOST:PORT/DATABASE")
    else:
        path = Path(text)
    return f"sqlite:///{path}", path


def location(text: str) -> Path | str:
    """A --history or --db value: the file of an SQLite history, or a database URL."""
    if text.startswith("sqlite:///") and len(text) > len("sqlite:///"):
        return Path(text[len("sqlite:///"):])
    return text if "://" in text else Path(text)


def _check(connection: sqlite3.Connection, path: Path) -> int:
    """The schema version of an existing file, after checking that it is ours and
    not cut short, and whole when it is to be upgraded; raises HistoryError
    otherwise. Only an upgrade reads the whole file (check_history does on demand):
    every other open reads its first pages, so that a large store starts at once."""
    try:
        version = int(connection.execute("PRAGMA user_version").fetchone()[0])
        tables = {row[0] for row in connection.execute(
            "SELECT name FROM sqlite_master WHERE type = 'table'")}
        short = _cut_short(path)
        if short:
            raise sqlite3.DatabaseError(f"database disk image is malformed: {short}")
        check = ("ok" if not 0 < version < SCHEMA_VERSION
                 else connection.execute("PRAGMA quick_check").fetchone()[0])
    except sqlite3.DatabaseError as error:
        raise HistoryError(f"{path} is not a readable history database ({error}); "
                           f"it was left as it is") from None
    if check != "ok":
        raise HistoryError(f"{path} is damaged ({check}); it was left as it is")
    _check_version(version, tables, str(path))
    return version


def _cut_short(path: Path) -> str:
    """Why the file is shorter than its header says (a copy cut off), or ''. The
    header's page count is valid when its two change counters agree."""
    with path.open("rb") as file:
        header = file.read(100)
    if len(header) < 100:
        return ""
    page_size = int.from_bytes(header[16:18], "big")
    page_size = 65536 if page_size == 1 else page_size
    pages = int.from_bytes(header[28:32], "big")
    size = path.stat().st_size
    if pages and header[24:28] == header[92:96] and size < pages * page_size:
        return f"{size} bytes of {pages * page_size}"
    return ""


def _check_version(version: int, tables: set[str], where: str) -> None:
    if version > SCHEMA_VERSION:
        raise HistoryError(f"{where} was written by a newer bench/compare (history version "
                           f"{version}, this one knows up to {SCHEMA_VERSION}); it was left "
                           f"as it is: use that newer version, or another --history file")
    if version == 0 and tables - {"history_version"}:
        raise HistoryError(f"{where} is a database of something else "
                           f"(tables {', '.join(sorted(tables))}); it was left as it is")


def _check_file(path: Path, create: bool) -> None:
    """An existing file is checked read-only first, so that a bad one is never touched."""
    if path.exists():
        if not path.is_file():
            raise HistoryError(f"{path} is not a file: name a history file with --history")
        try:
            reader = sqlite3.connect(f"{path.resolve().as_uri()}?mode=ro", uri=True)
        except sqlite3.Error as error:
            raise HistoryError(f"cannot open {path}: {error}") from None
        beside = [path.with_name(path.name + end) for end in ("-wal", "-shm")]
        made = [file for file in beside if not file.exists()]
        try:
            _check(reader, path)
        except HistoryError:
            # Reading a WAL file makes these; a file we refuse is left as it was.
            reader.close()
            for file in made:
                file.unlink(missing_ok=True)
            raise
        finally:
            reader.close()
    elif not create:
        raise HistoryError(f"no history at {path}: run a session first, or name the file "
                           f"with --history PATH")
    else:
        try:
            _private_folder(path.parent)
        except OSError as error:
            raise HistoryError(f"cannot make the folder of the history {path}: "
                               f"{error.strerror}: name another file with --history") from None
        try:
            _private_file(path)
        except OSError as error:
            raise HistoryError(f"cannot make the history {path}: {error.strerror}: name "
                               f"another file with --history") from None


# The store holds every session and the tokens' hashes: its files are its owner's
# alone, whatever the umask. SQLite gives the -wal and -shm files the database's mode.
PRIVATE_FILE, PRIVATE_FOLDER = 0o600, 0o700


def _private_folder(folder: Path) -> None:
    """Make the folder and the missing ones above it, each 0700."""
    missing = []
    while not folder.exists():
        missing.append(folder)
        folder = folder.parent
    for made in reversed(missing):
        try:
            made.mkdir()
        except FileExistsError:
            continue  # made meanwhile by another: left as it is
        os.chmod(made, PRIVATE_FOLDER)


def _private_file(path: Path) -> None:
    """Create the (empty) database file 0600, before SQLite opens it."""
    try:
        descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, PRIVATE_FILE)
    except FileExistsError:
        return  # made meanwhile by another: checked when opened
    try:
        os.fchmod(descriptor, PRIVATE_FILE)
    finally:
        os.close(descriptor)


def _engine(url: str) -> Any:
    if url.startswith("postgresql"):
        # pre_ping: a connection left from before a database restart is replaced, not used.
        engine = sa.create_engine(url, future=True, pool_pre_ping=True, pool_size=8,
                                  max_overflow=8, connect_args={"connect_timeout": 5})
    else:
        # Connections are kept (a new one costs more than most calls), each used by
        # one thread at a time.
        engine = sa.create_engine(url, future=True, poolclass=sa.pool.QueuePool, pool_size=8,
                                  max_overflow=8,
                                  connect_args={"timeout": BUSY_TIMEOUT_SECONDS,
                                                "check_same_thread": False})

        def on_connect(dbapi: sqlite3.Connection, _record: object) -> None:
            dbapi.isolation_level = None  # transactions begin as on_begin says, not implicitly
            dbapi.execute("PRAGMA foreign_keys = ON")
            # Kept in the file (so set once); readers then never wait for the writer.
            dbapi.execute("PRAGMA journal_mode = WAL")

        def on_begin(connection: Connection) -> None:
            writer = connection.get_execution_options().get("writer")
            connection.exec_driver_sql("BEGIN IMMEDIATE" if writer else "BEGIN")

        sa.event.listen(engine, "connect", on_connect)
        sa.event.listen(engine, "begin", on_begin)

    def count(_connection: Connection, _cursor: object, statement: str, *_rest: object) -> None:
        counter = statements.get()
        if counter is not None and not statement.startswith("BEGIN"):
            counter[0] += 1

    sa.event.listen(engine, "before_cursor_execute", count)
    return engine


def _version(connection: Connection, store: Store) -> tuple[int, set[str]]:
    tables = set(sa.inspect(connection).get_table_names())
    if not store.postgresql:
        return int(connection.exec_driver_sql("PRAGMA user_version").scalar()), tables
    if "history_version" not in tables:
        return 0, tables
    return int(connection.execute(sa.select(pg_version.c.version)).scalar() or 0), tables


def open_history(where: Path | str, create: bool = True) -> Store:
    """Open the history, creating it when asked and it does not exist yet, and
    upgrading an older one in place."""
    url, path = locate(where)
    if path is not None:
        _check_file(path, create)
    engine = _engine(url)
    store = Store(engine, str(path) if path is not None
                  else sa.engine.make_url(str(where)).render_as_string(hide_password=True))
    try:
        with engine.connect() as connection:
            connection.execution_options(writer=True)
            with connection.begin():
                if store.postgresql:
                    # Two services starting at once: one creates, the other waits.
                    connection.exec_driver_sql("SELECT pg_advisory_xact_lock(2347)")
                # Checked again inside the lock: another writer may have just created it.
                version, tables = _version(connection, store)
                _check_version(version, tables, store.where)
                if version == 0 and not create:
                    raise HistoryError(f"no history in {store.where}: run a session first, "
                                       f"or name it with --history")
                if version != SCHEMA_VERSION:
                    store.upgrade_notes = _upgrade(connection, store, version)
    except sa.exc.DBAPIError as error:
        engine.dispose()
        raise HistoryError(f"cannot use the history {store.where}: {_reason(error)}; its "
                           f"sessions are as they were") from None
    except HistoryError:
        engine.dispose()
        raise
    for note in store.upgrade_notes:
        print(f"history {store.where} upgraded: {note}", file=sys.stderr)
    return store


def check_history(store: Store) -> list[str]:
    """Read the whole store and check it, as an open does not: SQLite's integrity
    check and its foreign keys; on both backends, every session with its UUID and
    every build and run with its session. What was found, one line each: 'ok'
    lines, or the damage, each line starting 'damaged: '."""
    found: list[str] = []
    try:
        with store.reading() as connection:
            if store.postgresql:
                found.append("pages: PostgreSQL's own to check (data checksums, amcheck)")
            else:
                lines = [row[0] for row in connection.exec_driver_sql("PRAGMA integrity_check")]
                found += (["integrity_check: ok"] if lines == ["ok"] else
                          [f"damaged: {line}" for line in lines])
                for table, row, parent, _key in connection.exec_driver_sql(
                        "PRAGMA foreign_key_check"):
                    found.append(f"damaged: {table} row {row} refers to a missing {parent} row")
            counts = {name: connection.execute(sa.select(sa.func.count()).select_from(table)
                                               ).scalar_one()
                      for name, table in (("sessions", sessions), ("builds", builds),
                                          ("runs", runs_table))}
            found.append(", ".join(f"{count} {name}" for name, count in counts.items()))
            lost = connection.execute(sa.select(sa.func.count()).where(
                sessions.c.uuid.is_(None))).scalar_one()
            if lost:
                found.append(f"damaged: {lost} sessions without a UUID")
            for name, table in (("builds", builds), ("runs", runs_table)):
                orphans = connection.execute(sa.select(sa.func.count()).select_from(table).where(
                    ~sa.exists().where(sessions.c.id == table.c.session_id))).scalar_one()
                if orphans:
                    found.append(f"damaged: {orphans} {name} of no session")
    except HistoryError as error:
        found.append(f"damaged: {error}")
    return found


def _upgrade(connection: Connection, store: Store, version: int) -> list[str]:
    notes: list[str] = []
    if version > 0:
        present = set(sa.inspect(connection).get_table_names())
        for step in range(version, SCHEMA_VERSION):
            for statement in UPGRADES[step]:
                # A table made by a later step (create_all, below) has its columns already.
                if statement.split()[2] in present:
                    connection.execute(sa.text(statement))
        # Sessions from before the UUIDs get theirs now: they have not been uploaded.
        ids = connection.execute(sa.select(sessions.c.id).where(sessions.c.uuid.is_(None)))
        rows = [{"key": key, "value": str(uuids.uuid4())} for key in ids.scalars()]
        if rows:
            connection.execute(sessions.update().where(sessions.c.id == sa.bindparam("key"))
                               .values(uuid=sa.bindparam("value")), rows)
        if version < 4:
            _mark_clean(connection)
        if version <= ACCOUNTABLE_STEP:
            notes = _machine_identities(connection)
        for line in recheck_figures(connection):
            print(f"history upgrade: {line}", file=sys.stderr)
    metadata.create_all(connection, checkfirst=True)
    for index in INDEXES:
        index.create(connection, checkfirst=True)
    if store.postgresql:
        pg_version.create(connection, checkfirst=True)
        connection.execute(pg_version.delete())
        connection.execute(pg_version.insert().values(version=SCHEMA_VERSION))
    else:
        connection.exec_driver_sql(f"PRAGMA user_version = {SCHEMA_VERSION}")
    return notes


def _machine_identities(connection: Connection) -> list[str]:
    """The machine names of a store from before names were checked, in the form an upload
    now gets (model.name_form, with the characters it refuses taken out), and names that
    differ only by case merged under the spelling of the first session among them: the
    lines say what was renamed or merged. Each machine's case-folded key is kept."""
    first = dict(connection.execute(sa.select(sessions.c.machine_name, sa.func.min(sessions.c.id))
                                    .group_by(sessions.c.machine_name)).all())
    spelling: dict[str, tuple[int, str]] = {}
    for name, session_id in first.items():
        key = machine_key(cleaned_name(name))
        if key not in spelling or session_id < spelling[key][0]:
            spelling[key] = (session_id, cleaned_name(name))
    notes = []
    for name in sorted(first):
        key = machine_key(cleaned_name(name))
        target = spelling[key][1]
        if name != target:
            merged = any(other != name and machine_key(cleaned_name(other)) == key
                         for other in first)
            why = ("the same name but for case" if cleaned_name(name) != target else
                   "characters that change how it reads, surrounding white space or its "
                   "Unicode form taken out")
            notes.append(f"machine {name!r} {'merged into' if merged else 'renamed'} "
                         f"{target!r} ({why})")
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
    for key, (_, target) in spelling.items():
        connection.execute(sessions.update().where(sessions.c.machine_name == target)
                           .values(machine_key=key))
    return notes


def _mark_clean(connection: Connection) -> None:
    """The clean marks and the programs' sums of the sessions stored before
    they were kept, from their summaries, a batch at a time."""
    last = 0
    while True:
        rows = connection.execute(
            sa.select(sessions.c.id, sessions.c.summary, sessions.c.status)
            .where(sessions.c.id > last).order_by(sessions.c.id).limit(UPGRADE_BATCH)).all()
        if not rows:
            break
        marks: list[dict[str, object]] = []
        sums: list[dict[str, object]] = []
        for row in rows:
            session = Session.from_json(json.loads(row.summary))
            session.status = row.status
            marks.append({"key": row.id, "value": _clean(session)})
            sums.extend({"key": row.id, "build": b.name, "value": _sum(b.facts.sha256)}
                        for b in session.builds if b.facts.sha256)
        connection.execute(sessions.update().where(sessions.c.id == sa.bindparam("key"))
                           .values(clean=sa.bindparam("value")), marks)
        if sums:
            connection.execute(builds.update().where(builds.c.session_id == sa.bindparam("key"),
                                                     builds.c.name == sa.bindparam("build"))
                               .values(sha256=sa.bindparam("value")), sums)
        last = rows[-1].id
    # A store from before the marks may have release sums already (the pages kept them).
    if "release_sums" in sa.inspect(connection).get_table_names():
        _mark_ranked(connection, sa.select(release_sums.c.sha256))


def recheck_figures(connection: Connection) -> list[str]:
    """Every finished session's figures worked out again from its runs, a batch
    at a time: one line for each session whose stored figures are not what its
    runs give (the first figure that differs, both values). Such a session is
    kept as it is; whoever runs the store decides what becomes of it."""
    from ..figures import stats  # SciPy: loaded by an upgrade, not by every use of the history

    found: list[str] = []
    last = 0
    while True:
        rows = connection.execute(
            sa.select(sessions.c.id, sessions.c.uuid, sessions.c.summary, sessions.c.status)
            .where(sessions.c.id > last, sessions.c.status != RUNNING)
            .order_by(sessions.c.id).limit(RECHECK_BATCH)).all()
        if not rows:
            return found
        runs = session_runs(connection, [row.id for row in rows])
        for row in rows:
            session = Session.from_json(json.loads(row.summary))
            session.status = row.status
            try:
                differs = stats.worked_out(session, runs[row.id])[2]
            except (ValueError, ArithmeticError) as error:
                differs = f"its figures cannot be worked out from its runs ({error})"
            if differs is not None:
                found.append(f"session {row.id} ({row.uuid}): {differs}")
        last = rows[-1].id


def _mark_ranked(connection: Connection, sums: Any) -> None:
    """Mark ranked the clean sessions with a program of these sums that has a median."""
    connection.execute(sessions.update().where(
        sessions.c.clean == 1, sessions.c.ranked == 0,
        sessions.c.id.in_(sa.select(builds.c.session_id)
                          .where(builds.c.sha256.in_(sums), builds.c.median_seconds.is_not(None))))
        .values(ranked=1))


@contextlib.contextmanager
def transaction(store: Store) -> Iterator[Connection]:
    """One write transaction on the store: stored whole or not at all."""
    with store.writing("the fleet") as connection:
        yield connection


# Sessions

def _clean(session: Session) -> int:
    return int(session.status == COMPLETE and not session_flags(session))


# Storing a finished session reads the release sums, and adding sums marks the stored
# sessions: on PostgreSQL each takes this lock (shared, or alone) first, so that a session
# stored while a release is added is not missed by both.
RELEASE_LOCK = 2348


def _hold_release_sums(connection: Connection, store: Store, alone: bool = False) -> None:
    if store.postgresql:
        connection.exec_driver_sql(
            f"SELECT pg_advisory_xact_lock{'' if alone else '_shared'}({RELEASE_LOCK})")


def _sum(sha256: str | None) -> str | None:
    return None if sha256 is None else sha256.lower()


def _ranked(session: Session) -> Any:
    """Whether a session is ranked, as the statement that stores it finds out."""
    shas = sorted({b.facts.sha256.lower() for b in session.builds
                   if b.median is not None and b.facts.sha256})
    if not _clean(session) or not shas:
        return 0
    return sa.case((sa.exists().where(release_sums.c.sha256.in_(shas)), 1), else_=0)


def _session_values(session: Session, name: str | None) -> dict[str, object]:
    return {"date": session.date, "machine_name": name or session.machine_name,
            "machine_key": machine_key(name or session.machine_name),
            "machine": json.dumps(session.machine.to_json()),
            "options": json.dumps(asdict(session.options)),
            "summary": json.dumps(session.to_json()), "status": session.status,
            "clean": _clean(session), "ranked": _ranked(session)}


# Runs go in and come out by the names of their columns, as the model lists them.
def _run_rows(session_id: int, runs: Sequence[Run], first: int = 0) -> list[dict[str, object]]:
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


def _build_rows(session_id: int, session: Session) -> list[dict[str, object]]:
    rows = []
    for position, b in enumerate(session.builds):
        c = b.comparison
        rows.append({
            "session_id": session_id, "position": position, "name": b.name,
            "compiler": b.facts.compiler, "compiler_version": b.facts.compiler_version,
            "flags": b.facts.flags, "commit_id": b.facts.commit,
            "dirty": None if b.facts.dirty is None else int(b.facts.dirty),
            "median_seconds": b.median, "median_low_seconds": b.median_low,
            "median_high_seconds": b.median_high,
            "ratio": None if c is None else c.ratio, "ratio_low": None if c is None else c.low,
            "ratio_high": None if c is None else c.high,
            "verdict": None if c is None else c.verdict, "sha256": _sum(b.facts.sha256)})
    return rows


def _fill(connection: Connection, session_id: int, session: Session, runs: Sequence[Run]) -> None:
    """The builds and runs of a session, each table in one statement."""
    if session.builds:
        connection.execute(builds.insert(), _build_rows(session_id, session))
    if runs:
        connection.execute(runs_table.insert(), _run_rows(session_id, runs))


def start_session(store: Store, session: Session, name: str | None = None) -> int:
    """Store a session as it starts, marked running, with a new UUID; its id."""
    with store.writing("the new session") as connection:
        return int(connection.execute(sessions.insert().values(
            **_session_values(session, name), uuid=str(uuids.uuid4()), uploaded=0)
        ).inserted_primary_key[0])


def add_run(store: Store, session_id: int, position: int, run: Run) -> None:
    with store.writing("a run") as connection:
        connection.execute(runs_table.insert(), _run_rows(session_id, [run], position))


def finish_session(store: Store, session_id: int, session: Session, runs: list[Run],
                   name: str | None = None) -> None:
    """The session's summary, builds and final runs (with their marks), and its
    status, complete or interrupted, all at once."""
    with store.writing("the session's results") as connection:
        _hold_release_sums(connection, store)
        connection.execute(sessions.update().where(sessions.c.id == session_id)
                           .values(**_session_values(session, name)))
        connection.execute(builds.delete().where(builds.c.session_id == session_id))
        connection.execute(runs_table.delete().where(runs_table.c.session_id == session_id))
        _fill(connection, session_id, session, runs)


def add_session(store: Store, session: Session, runs: list[Run], name: str | None = None
                ) -> int:
    """Store one whole session with its builds and runs, in one transaction; its id."""
    with store.writing("the session") as connection:
        _hold_release_sums(connection, store)
        session_id = int(connection.execute(sessions.insert().values(
            **_session_values(session, name), uuid=str(uuids.uuid4()), uploaded=0)
        ).inserted_primary_key[0])
        _fill(connection, session_id, session, runs)
    return session_id


def store_upload(store: Store, key: str, session: Session, runs: Sequence[Run],
                 name: str | None, token: str | None = None) -> tuple[int, bool]:
    """Store an uploaded session under its UUID, in one transaction, unless it
    is there already: (its id, whether it is new). Sending a session twice,
    also at the same moment from two clients, stores it once. A machine named
    as one stored before but for case is filed under the stored spelling; the
    session records the token's name, and is held for review when unusual."""
    find = sa.select(sessions.c.id).where(sessions.c.uuid == key)
    name = name or session.machine_name
    spelled = (sa.select(sessions.c.machine_name).where(sessions.c.machine_key == machine_key(name))
               .order_by(sessions.c.id).limit(1))
    try:
        with store.writing("the uploaded session") as connection:
            # On PostgreSQL the release lock comes with the look-up, in the same statement.
            existing, spelling, *_ = connection.execute(
                sa.select(find.scalar_subquery(), spelled.scalar_subquery(),
                          *([sa.func.pg_advisory_xact_lock_shared(RELEASE_LOCK)]
                            if store.postgresql else []))).one()
            if existing is not None:
                return int(existing), False
            name = spelling or name
            session.name = name
            review = _unusual(connection, session, name)
            session_id = int(connection.execute(sessions.insert().values(
                **_session_values(session, name), uuid=key, uploaded=1, token=token,
                held=int(review is not None), review=review)
            ).inserted_primary_key[0])
            _fill(connection, session_id, session, runs)
            return session_id, True
    except Conflict:
        # The other upload of the same session committed first.
        with store.reading() as connection:
            return int(connection.execute(find).scalar_one()), False


# A session is unusual (held for review) when its release program's median is faster than
# that of every other machine with the same processor model by more than both 95 %
# intervals and this share besides (machines of one model differ by a few percent), or,
# with no such machine, faster than the fastest ranked machine by more than this factor.
PEER_MARGIN = 0.03
UNPEERED_FACTOR = 2.0


@dataclass
class Figure:
    """The release program's median of a machine's standing ranked session."""

    machine: str
    cpu: str | None
    median: float
    low: float | None
    high: float | None


def _cpu_key(cpu: str | None) -> str | None:
    return " ".join(cpu.casefold().split()) if cpu else None


def unusual_reason(mine: Figure, others: Sequence[Figure]) -> str | None:
    """Why this figure is held for review against the other machines', or None."""
    peers = [f for f in others if _cpu_key(f.cpu) is not None and _cpu_key(f.cpu) == _cpu_key(mine.cpu)]
    high = mine.high if mine.high is not None else mine.median
    if peers:
        slowest_allowed = min(p.low if p.low is not None else p.median for p in peers)
        if high < slowest_allowed * (1 - PEER_MARGIN):
            best = min(peers, key=lambda p: p.median)
            return (f"its median {mine.median:.4f} s is faster than every other machine with "
                    f"the processor {mine.cpu} ({len(peers)}; the fastest, {best.machine}, "
                    f"{best.median:.4f} s) by more than their 95 % intervals and "
                    f"{PEER_MARGIN * 100:g} % allow")
        return None
    if others:
        fastest = min(others, key=lambda f: f.median)
        if mine.median * UNPEERED_FACTOR < fastest.median:
            return (f"no other machine has the processor {mine.cpu or 'unknown'}, and its "
                    f"median {mine.median:.4f} s is more than {UNPEERED_FACTOR:g} times as "
                    f"fast as the fastest ranked machine's ({fastest.machine}, "
                    f"{fastest.median:.4f} s)")
    return None


def _unusual(connection: Connection, session: Session, name: str) -> str | None:
    """Why a session about to be stored is held for review, when it would be ranked and
    is unusual against the other machines' standing ranked sessions. Two statements,
    and none when it would not be ranked."""
    shas = sorted({b.facts.sha256.lower() for b in session.builds
                   if b.median is not None and b.facts.sha256})
    if not _clean(session) or not shas:
        return None
    released = set(connection.execute(sa.select(release_sums.c.sha256)
                                      .where(release_sums.c.sha256.in_(shas))).scalars())
    build = next((b for b in session.builds if b.median is not None and b.facts.sha256
                  and b.facts.sha256.lower() in released), None)
    if build is None or build.median is None:
        return None
    mine = Figure(name, session.machine.cpu_model, build.median, build.median_low,
                  build.median_high)
    return unusual_reason(mine, _ranked_figures(connection, machine_key(name)))


def _standing_ids(ranked_only: bool, keys: Sequence[str] | None = None) -> Any:
    """The id of each machine's standing session, as a select of one column: its latest
    ranked session (clean, a release program), else (unless ranked_only) its latest
    complete one; never a withdrawn or held one. One step on an index for each machine."""
    if keys is not None:
        # The name of each machine asked for, one step on the index of its key each: a
        # distinct over the keys would read every session of those machines.
        names = sa.union_all(*[
            sa.select(sa.select(sessions.c.machine_name).where(sessions.c.machine_key == key)
                      .order_by(sessions.c.id).limit(1).scalar_subquery()
                      .label("machine_name")) for key in keys] or
            [sa.select(sa.literal(None, sa.Text).label("machine_name"))]).subquery()
    else:
        names = sa.select(sessions.c.machine_name).distinct().subquery()

    def latest(*where: Any) -> Any:
        return (sa.select(sessions.c.id)
                .where(sessions.c.machine_name == names.c.machine_name, *where,
                       sessions.c.withdrawn == 0, sessions.c.held == 0)
                .order_by(sessions.c.id.desc()).limit(1).correlate(names).scalar_subquery())

    ranked = latest(sessions.c.ranked == 1)
    chosen = ranked if ranked_only else sa.func.coalesce(ranked,
                                                         latest(sessions.c.status == COMPLETE))
    return sa.select(chosen).select_from(names)


def _ranked_figures(connection: Connection, other_than: str) -> list[Figure]:
    """The release program's figure of every other machine's standing ranked session."""
    rows = connection.execute(
        sa.select(sessions.c.id, sessions.c.machine_name, sessions.c.machine,
                  builds.c.median_seconds, builds.c.median_low_seconds,
                  builds.c.median_high_seconds)
        .select_from(sessions.join(builds, builds.c.session_id == sessions.c.id))
        .where(sessions.c.id.in_(_standing_ids(True)),
               builds.c.median_seconds.is_not(None),
               builds.c.sha256.in_(sa.select(release_sums.c.sha256)))
        .order_by(sessions.c.id, builds.c.position)).all()
    found: dict[int, Figure] = {}
    for row in rows:
        if row.id not in found and machine_key(row.machine_name) != other_than:
            found[row.id] = Figure(row.machine_name, json.loads(row.machine).get("cpu_model"),
                                   row.median_seconds, row.median_low_seconds,
                                   row.median_high_seconds)
    return list(found.values())


@dataclass
class Marks:
    """What the store knows of a session beyond its summary: who sent it, and whether
    it is withdrawn or held for review."""

    token: str | None = None
    withdrawn: bool = False
    held: bool = False
    review: str | None = None

    def words(self) -> list[str]:
        """The marks a page shows beside the session's flags."""
        found = []
        if self.withdrawn:
            found.append(f"withdrawn (its token {self.token} was revoked)")
        if self.held:
            found.append(f"held for review: {self.review}" if not (self.review or "")
                         .startswith("rejected") else f"{self.review}")
        return found


MARK_COLUMNS = (sessions.c.token, sessions.c.withdrawn, sessions.c.held, sessions.c.review)


def marks_of(row: Any) -> Marks:
    return Marks(row.token, bool(row.withdrawn), bool(row.held), row.review)


@dataclass
class Standing:
    """The session that stands for a machine (standing_sessions)."""

    id: int
    uuid: str
    name: str  # the machine's name
    session: Session
    ranked: bool  # its latest ranked session; else its latest complete one
    marks: Marks


def standing_sessions(store: Store, machines: Sequence[str] | None = None,
                      ranked_only: bool = False) -> dict[str, Standing]:
    """The one rule for the session that stands for a machine, which the ranking, the
    comparisons (page and API) and the machine's page all use: its latest ranked session
    (clean, with a release program), else its latest complete session, never one
    withdrawn or held for review. By machine_key of each machine (of those named, when
    given); ranked_only: only machines that have a ranked session. Two statements: the
    ids, then the summaries of those not parsed before."""
    keys = None if machines is None else sorted({machine_key(m) for m in machines})
    with store.reading() as connection:
        rows = connection.execute(
            sa.select(sessions.c.id, sessions.c.uuid, sessions.c.machine_name, sessions.c.date,
                      sessions.c.status, sessions.c.ranked, *MARK_COLUMNS)
            .where(sessions.c.id.in_(_standing_ids(ranked_only, keys)))).all()
        missing = [row.id for row in rows if (row.id, row.date, row.status) not in _STANDING]
        parsed = connection.execute(
            sa.select(sessions.c.id, sessions.c.date, sessions.c.summary, sessions.c.status)
            .where(sessions.c.id.in_(missing))).all() if missing else []
    for row in parsed:
        if len(_STANDING) >= STANDING_KEPT:
            _STANDING.pop(next(iter(_STANDING)))
        session = Session.from_json(json.loads(row.summary))
        session.status = row.status
        _STANDING[row.id, row.date, row.status] = session
    return {machine_key(row.machine_name): Standing(
                row.id, row.uuid, row.machine_name, _STANDING[row.id, row.date, row.status],
                bool(row.ranked), marks_of(row))
            for row in rows if (row.id, row.date, row.status) in _STANDING}


# Standing sessions as parsed, by id, date and status (an id that SQLite gives again after
# the newest session is removed comes with another date): the ranking of thousands of
# machines parses only the sessions it has not seen. The oldest go first.
_STANDING: dict[tuple[int, str, str], Session] = {}
STANDING_KEPT = 10_000


def session_marks(store: Store, session_id: int) -> Marks:
    with store.reading() as connection:
        row = connection.execute(sa.select(*MARK_COLUMNS)
                                 .where(sessions.c.id == session_id)).first()
    return Marks() if row is None else marks_of(row)


def delete_session(store: Store, key: str) -> bool:
    """Remove an uploaded session with its builds and runs; whether there was one."""
    with store.writing("the removal") as connection:
        session_id = connection.execute(
            sa.select(sessions.c.id).where(sessions.c.uuid == key)).scalar()
        if session_id is None:
            return False
        connection.execute(runs_table.delete().where(runs_table.c.session_id == session_id))
        connection.execute(builds.delete().where(builds.c.session_id == session_id))
        connection.execute(uploads.delete().where(uploads.c.session_id == session_id))
        connection.execute(fleet_hosts.update().where(fleet_hosts.c.session_id == session_id)
                           .values(session_id=None))
        connection.execute(sessions.delete().where(sessions.c.id == session_id))
        return True


def mark_uploaded(store: Store, session_ids: Sequence[int], service: str) -> None:
    """Record that the service (its normalised base URL) holds these sessions."""
    with store.writing("the upload mark") as connection:
        held = set(connection.execute(sa.select(uploads.c.session_id).where(
            uploads.c.service == service, uploads.c.session_id.in_(list(session_ids))))
            .scalars())
        rows = [{"session_id": key, "service": service}
                for key in sorted(set(session_ids) - held)]
        if rows:
            connection.execute(uploads.insert(), rows)


def upload_marks(store: Store, session_id: int) -> list[str]:
    """The services that hold a session, by name."""
    with store.reading() as connection:
        return list(connection.execute(sa.select(uploads.c.service).where(
            uploads.c.session_id == session_id).order_by(uploads.c.service)).scalars())


def _session_key(key: int | str) -> Any:
    return sessions.c.id == key if isinstance(key, int) else sessions.c.uuid == key


def _load(store: Store, key: int | str) -> tuple[str, str, Session, list[Run]]:
    with store.reading() as connection:
        row = connection.execute(sa.select(sessions.c.id, sessions.c.uuid,
                                           sessions.c.machine_name, sessions.c.summary,
                                           sessions.c.status).where(_session_key(key))).first()
        if row is None:
            raise KeyError(key)
        runs = session_runs(connection, [row.id])[row.id]
    session = Session.from_json(json.loads(row.summary))
    session.status = row.status
    if session.name is None and row.machine_name != session.machine.name:
        # Stored before the summary kept the name: the row has it.
        session.name = row.machine_name
    return row.uuid, row.machine_name, session, runs


def load_session(store: Store, key: int | str) -> tuple[Session, list[Run]]:
    """A stored session and its runs, by id or UUID; KeyError when there is none.
    Two statements."""
    _, _, session, runs = _load(store, key)
    return session, runs


def load_upload(store: Store, key: int | str) -> Upload:
    """A stored session as the upload that sends it (or that brought it); KeyError
    when there is none. Two statements."""
    return Upload(*_load(store, key))


def session_uuid(store: Store, session_id: int) -> str:
    """The UUID of a stored session; KeyError when there is none."""
    with store.reading() as connection:
        key = connection.execute(sa.select(sessions.c.uuid)
                                 .where(sessions.c.id == session_id)).scalar()
    if key is None:
        raise KeyError(session_id)
    return str(key)


def pending_uploads(store: Store, service: str, session_ids: Sequence[int] | None = None,
                    again: bool = False) -> list[tuple[int, str, str]]:
    """(id, UUID, machine name) of the finished sessions that the service does not
    hold yet (or all of them, again), oldest first; of the given ids only, when given."""
    query = (sa.select(sessions.c.id, sessions.c.uuid, sessions.c.machine_name)
             .where(sessions.c.status != RUNNING).order_by(sessions.c.id))
    if not again:
        query = query.where(~sa.exists().where(uploads.c.session_id == sessions.c.id,
                                               uploads.c.service == service))
    if session_ids is not None:
        query = query.where(sessions.c.id.in_(list(session_ids)))
    with store.reading() as connection:
        return [(int(i), str(k), str(n)) for i, k, n in connection.execute(query)]


def list_sessions(store: Store, machine: str | None = None, offset: int = 0,
                  limit: int | None = None) -> list[SessionListing]:
    """Sessions oldest first, of one machine when given; two statements whatever
    their number: the page of sessions, then their builds."""
    query = sa.select(sessions.c.id, sessions.c.date, sessions.c.machine_name,
                      sessions.c.status, sessions.c.uuid, *MARK_COLUMNS).order_by(sessions.c.id)
    if machine is not None:
        query = query.where(sessions.c.machine_key == machine_key(machine))
    query = query.offset(offset).limit(limit)
    with store.reading() as connection:
        rows = connection.execute(query).all()
        names: dict[int, list[str]] = {row.id: [] for row in rows}
        commits: dict[int, list[str]] = {row.id: [] for row in rows}
        if rows:
            for session_id, name, commit, dirty in connection.execute(
                    sa.select(builds.c.session_id, builds.c.name, builds.c.commit_id,
                              builds.c.dirty)
                    .where(builds.c.session_id.in_(list(names)))
                    .order_by(builds.c.session_id, builds.c.position)):
                names[session_id].append(name)
                if commit:
                    text = commit[:12] + ("+" if dirty else "")
                    if text not in commits[session_id]:
                        commits[session_id].append(text)
    return [SessionListing(row.id, row.date, row.machine_name, ", ".join(names[row.id]) or None,
                           ",".join(commits[row.id]) or None, row.status, row.uuid,
                           row.token, bool(row.withdrawn), row.review, bool(row.held))
            for row in rows]


def list_machines(store: Store, offset: int = 0, limit: int | None = None
                  ) -> list[MachineListing]:
    """Every machine named in the history, by name: its sessions, first and last."""
    query = (sa.select(sessions.c.machine_name, sa.func.count(), sa.func.min(sessions.c.date),
                       sa.func.max(sessions.c.date))
             .group_by(sessions.c.machine_name).order_by(sessions.c.machine_name)
             .offset(offset).limit(limit))
    with store.reading() as connection:
        return [MachineListing(name, int(count), first, last)
                for name, count, first, last in connection.execute(query)]


def build_trend(store: Store, name: str, machine: str | None = None, offset: int = 0,
                limit: int | None = None) -> list[TrendPoint]:
    """One build over the sessions (of one machine, when given), oldest first."""
    query = (sa.select(sessions.c.id, sessions.c.date, sessions.c.machine_name,
                       builds.c.commit_id, builds.c.dirty, builds.c.median_seconds,
                       builds.c.median_low_seconds, builds.c.median_high_seconds,
                       builds.c.ratio, builds.c.ratio_low, builds.c.ratio_high,
                       builds.c.verdict, sessions.c.status)
             .select_from(builds.join(sessions, sessions.c.id == builds.c.session_id))
             .where(builds.c.name == name).order_by(sessions.c.id).offset(offset).limit(limit))
    if machine is not None:
        query = query.where(sessions.c.machine_key == machine_key(machine))
    with store.reading() as connection:
        return [TrendPoint(sid, date, host, commit, None if dirty is None else bool(dirty), *rest)
                for sid, date, host, commit, dirty, *rest in connection.execute(query)]


# Fleets

def new_fleet(store: Store, date: str, engine: str, settings: dict[str, Any],
              hosts: list[str]) -> int:
    with store.writing("the new fleet") as connection:
        fleet = int(connection.execute(fleets.insert().values(
            date=date, engine=engine, settings=json.dumps(settings))).inserted_primary_key[0])
        connection.execute(fleet_hosts.insert(), [
            {"fleet_id": fleet, "position": position, "host": host, "state": PENDING,
             "reason": "", "session_id": None} for position, host in enumerate(hosts)])
    return fleet


def save_fleet_settings(store: Store, fleet: int, settings: dict[str, Any]) -> None:
    with store.writing("the fleet's settings") as connection:
        connection.execute(fleets.update().where(fleets.c.id == fleet)
                           .values(settings=json.dumps(settings)))


def load_fleet(store: Store, fleet: int
               ) -> tuple[str, dict[str, Any], list[tuple[str, str, str, int | None]]]:
    """(engine, settings, [(host, state, reason, session)]); KeyError when unknown."""
    with store.reading() as connection:
        row = connection.execute(sa.select(fleets.c.engine, fleets.c.settings)
                                 .where(fleets.c.id == fleet)).first()
        if row is None:
            raise KeyError(fleet)
        hosts = connection.execute(
            sa.select(fleet_hosts.c.host, fleet_hosts.c.state, fleet_hosts.c.reason,
                      fleet_hosts.c.session_id)
            .where(fleet_hosts.c.fleet_id == fleet).order_by(fleet_hosts.c.position)).all()
    return row.engine, json.loads(row.settings), [(h, s, r, i) for h, s, r, i in hosts]


def list_fleets(store: Store) -> list[tuple[int, str, str, int, int, str]]:
    """(id, date, engine, hosts done, hosts in all, hosts unfinished) of every fleet."""
    with store.reading() as connection:
        found = connection.execute(sa.select(fleets.c.id, fleets.c.date, fleets.c.engine)
                                   .order_by(fleets.c.id)).all()
        hosts = connection.execute(sa.select(fleet_hosts.c.fleet_id, fleet_hosts.c.host,
                                             fleet_hosts.c.state)
                                   .order_by(fleet_hosts.c.fleet_id,
                                             fleet_hosts.c.position)).all()
    result = []
    for fleet, date, engine in found:
        mine = [(host, state) for fleet_id, host, state in hosts if fleet_id == fleet]
        done = sum(state in (DONE, FAILED) for _, state in mine)
        left = ", ".join(host for host, state in mine if state not in (DONE, FAILED))
        result.append((fleet, date, engine, done, len(mine), left))
    return result


def set_fleet_host(store: Store, fleet: int, host: str, state: str, reason: str,
                   session: int | None) -> None:
    with store.writing("the fleet's host") as connection:
        connection.execute(fleet_hosts.update()
                           .where(fleet_hosts.c.fleet_id == fleet, fleet_hosts.c.host == host)
                           .values(state=state, reason=reason, session_id=session))


# Tokens of the service

def add_token(store: Store, name: str, key: str, scope: str, salt: bytes, digest: bytes,
              created: str, machines: Sequence[str] | None = None) -> None:
    """A new token's hash; HistoryError when the name is taken, also by a revoked token
    (the sessions it sent keep its name). machines: the only names it may file under."""
    try:
        with store.writing("the token") as connection:
            connection.execute(tokens.insert().values(
                name=name, key=key, scope=scope, salt=salt, hash=digest, created=created,
                revoked=0, machines=None if machines is None else json.dumps(list(machines))))
    except Conflict:
        raise HistoryError(f"a token named {name!r} exists (serve token list shows it; a "
                           f"revoked one keeps its name, which its sessions carry): choose "
                           f"another name") from None


@dataclass
class TokenRow:
    name: str
    scope: str
    salt: bytes
    hash: bytes
    revoked: bool
    machines: list[str] | None  # the only machine names it may file under; None: any


def find_token(store: Store, key: str) -> TokenRow | None:
    """The token with this public part."""
    with store.reading() as connection:
        row = connection.execute(sa.select(tokens.c.name, tokens.c.scope, tokens.c.salt,
                                           tokens.c.hash, tokens.c.revoked, tokens.c.machines)
                                 .where(tokens.c.key == key)).first()
    return None if row is None else TokenRow(
        row.name, row.scope, bytes(row.salt), bytes(row.hash), bool(row.revoked),
        None if row.machines is None else list(json.loads(row.machines)))


def list_tokens(store: Store) -> list[tuple[str, str, str, bool, list[str] | None]]:
    """(name, scope, created, revoked, machines or None) of every token."""
    with store.reading() as connection:
        return [(name, scope, created, bool(revoked),
                 None if machines is None else list(json.loads(machines)))
                for name, scope, created, revoked, machines in
                connection.execute(sa.select(tokens.c.name, tokens.c.scope, tokens.c.created,
                                             tokens.c.revoked, tokens.c.machines)
                                   .order_by(tokens.c.name))]


def revoke_token(store: Store, name: str, withdraw: bool = False) -> int | None:
    """Revoke a token; withdraw: also take the sessions it sent out of the ranking and the
    comparisons. None when there is no such token, else the sessions withdrawn."""
    with store.writing("the revocation") as connection:
        if not connection.execute(tokens.update().where(tokens.c.name == name)
                                  .values(revoked=1)).rowcount:
            return None
        if not withdraw:
            return 0
        return int(connection.execute(sessions.update().where(sessions.c.token == name)
                                      .values(withdrawn=1)).rowcount)


def restore_token_sessions(store: Store, name: str) -> int | None:
    """Put back the sessions a token sent that were withdrawn; None when there is no
    such token, else how many."""
    with store.writing("the restoration") as connection:
        if connection.execute(sa.select(tokens.c.name).where(tokens.c.name == name)).first() \
                is None:
            return None
        return int(connection.execute(sessions.update()
                                      .where(sessions.c.token == name,
                                             sessions.c.withdrawn == 1)
                                      .values(withdrawn=0)).rowcount)


# Review of unusual sessions

def held_sessions(store: Store) -> list[tuple[int, str, str, str, str]]:
    """(id, UUID, machine, date, why) of every session held for review, oldest first."""
    with store.reading() as connection:
        return [(int(i), str(k), str(m), str(d), str(r or "")) for i, k, m, d, r in
                connection.execute(sa.select(sessions.c.id, sessions.c.uuid,
                                             sessions.c.machine_name, sessions.c.date,
                                             sessions.c.review)
                                   .where(sessions.c.held == 1,
                                          sa.or_(sessions.c.review.is_(None),
                                                 sa.not_(sessions.c.review.startswith(
                                                     "rejected"))))
                                   .order_by(sessions.c.id))]


def decide_review(store: Store, key: int | str, accept: bool, date: str) -> bool:
    """Accept a held session into the ranking, or reject it (kept out, shown so);
    whether there was such a session held or decided before."""
    with store.writing("the review") as connection:
        row = connection.execute(sa.select(sessions.c.id, sessions.c.review)
                                 .where(_session_key(key), sessions.c.review.is_not(None))
                                 ).first()
        if row is None:
            return False
        why = row.review.split(" on review; held as: ", 1)[-1]
        word = "accepted" if accept else "rejected"
        connection.execute(sessions.update().where(sessions.c.id == row.id).values(
            held=0 if accept else 1, review=f"{word} {date[:10]} on review; held as: {why}"))
        return True


# The release programs' sums

def add_release_sums(store: Store, sums: dict[str, str]) -> None:
    """Store a release's sums; a sum given again keeps its latest file name."""
    with store.writing("the release sums") as connection:
        _hold_release_sums(connection, store, alone=True)
        known = set(connection.execute(sa.select(release_sums.c.sha256)).scalars())
        for sha, name in sorted(sums.items()):
            if _sum(sha) in known:
                connection.execute(release_sums.update()
                                   .where(release_sums.c.sha256 == _sum(sha)).values(file=name))
            else:
                connection.execute(release_sums.insert().values(sha256=_sum(sha), file=name))
        _mark_ranked(connection, sorted(sha.lower() for sha in sums))


def release_sums_known(store: Store) -> set[str]:
    """Every release program's sum, in lower case."""
    with store.reading() as connection:
        return set(connection.execute(sa.select(release_sums.c.sha256)).scalars())
