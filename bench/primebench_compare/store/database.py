"""Reaching a store: an SQLite file (checked read-only before it is touched,
made private to its owner) or a PostgreSQL database; the open store (Store)
with its read and write transactions; the errors every store function raises;
and the statement counter the service reads."""

from __future__ import annotations

import contextlib
import os
import sqlite3
import time
from contextvars import ContextVar
from pathlib import Path
from typing import Any, Iterator

import sqlalchemy as sa  # type: ignore[import]

from .schema import BUSY_TIMEOUT_SECONDS, STORE_VERSION, pg_version

# Set to [0] to count the statements run in this context (the service does, per call).
statements: ContextVar[list[int] | None] = ContextVar("statements", default=None)


class StoreError(Exception):
    """The history cannot be used or written; it has been left as it was."""


class Conflict(StoreError):
    """A write that a unique key refused: the row is there already."""


class StoredOtherwise(StoreError):
    """A session sent again under its UUID with other content than the stored one."""

    def __init__(self, key: str, differs: str) -> None:
        super().__init__(f"session {key} is stored already with other content "
                         f"(its {differs[:80]}): a changed session needs a new id")


class LookAlike(StoreError):
    """A new machine's name that looks like another machine's but is not it."""

    def __init__(self, name: str, other: str) -> None:
        super().__init__(f"machine_name: {name!r} looks like the machine {other!r} but is not "
                         f"it: file under {other!r}, or choose a name that reads otherwise")
        self.other = other


class StoreUnavailable(StoreError):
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

    def _failure(self, error: Exception, what: str) -> StoreError:
        text = reason(error)
        # On SQLite an operational error is a full disk or a bad file, unless it is the lock.
        lost = (isinstance(error, (sa.exc.OperationalError, sa.exc.InterfaceError))
                and (self.postgresql or "locked" in text))
        if lost or getattr(error, "connection_invalidated", False):
            return StoreUnavailable(f"the history {self.where} cannot be reached: {text}")
        return StoreError(f"cannot {what} the history {self.where}: {text}")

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
                           f"{reason(error)}") from None
        except sa.exc.DBAPIError as error:
            failure = self._failure(error, "write")
            if type(failure) is StoreError:
                failure = StoreError(
                    f"cannot write {what} to the history {self.where}: {reason(error)}; its "
                    f"earlier sessions are as they were (free some space, or give another "
                    f"--history, or --no-history)")
            raise failure from None


def reason(error: Exception) -> str:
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
        raise StoreError(f"{text}: not a history: give a file path, sqlite:///PATH or "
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
    not cut short, and whole when it is to be upgraded; raises StoreError
    otherwise. Only an upgrade reads the whole file (check_store does on demand):
    every other open reads its first pages, so that a large store starts at once."""
    try:
        version = int(connection.execute("PRAGMA user_version").fetchone()[0])
        tables = {row[0] for row in connection.execute(
            "SELECT name FROM sqlite_master WHERE type = 'table'")}
        short = _cut_short(path)
        if short:
            raise sqlite3.DatabaseError(f"database disk image is malformed: {short}")
        check = ("ok" if not 0 < version < STORE_VERSION
                 else connection.execute("PRAGMA quick_check").fetchone()[0])
    except sqlite3.DatabaseError as error:
        raise StoreError(f"{path} is not a readable history database ({error}); "
                         f"it was left as it is") from None
    if check != "ok":
        raise StoreError(f"{path} is damaged ({check}); it was left as it is")
    check_version(version, tables, str(path))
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


def check_version(version: int, tables: set[str], where: str) -> None:
    if version > STORE_VERSION:
        raise StoreError(f"{where} was written by a newer bench/compare (history version "
                         f"{version}, this one knows up to {STORE_VERSION}); it was left "
                         f"as it is: use that newer version, or another --history file")
    if version == 0 and tables - {"history_version"}:
        raise StoreError(f"{where} is a database of something else "
                         f"(tables {', '.join(sorted(tables))}); it was left as it is")


def check_file(path: Path, create: bool) -> None:
    """An existing file is checked read-only first, so that a bad one is never touched."""
    if path.exists():
        if not path.is_file():
            raise StoreError(f"{path} is not a file: name a history file with --history")
        try:
            reader = sqlite3.connect(f"{path.resolve().as_uri()}?mode=ro", uri=True)
        except sqlite3.Error as error:
            raise StoreError(f"cannot open {path}: {error}") from None
        beside = [path.with_name(path.name + end) for end in ("-wal", "-shm")]
        made = [file for file in beside if not file.exists()]
        try:
            _check(reader, path)
        except StoreError:
            # Reading a WAL file makes these; a file we refuse is left as it was.
            reader.close()
            for file in made:
                file.unlink(missing_ok=True)
            raise
        finally:
            reader.close()
    elif not create:
        raise StoreError(f"no history at {path}: run a session first, or name the file "
                         f"with --history PATH")
    else:
        try:
            _private_folder(path.parent)
        except OSError as error:
            raise StoreError(f"cannot make the folder of the history {path}: "
                             f"{error.strerror}: name another file with --history") from None
        try:
            _private_file(path)
        except OSError as error:
            raise StoreError(f"cannot make the history {path}: {error.strerror}: name "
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


def use_wal(dbapi: sqlite3.Connection) -> None:
    """The file's journal in WAL mode (kept in the file, so set once), in which readers
    never wait for the writer. Setting it does not wait for another connection's change
    as other statements do (it answers "database is locked" at once), so two first opens
    of one new history at once try again, within the same busy timeout."""
    deadline = time.monotonic() + BUSY_TIMEOUT_SECONDS
    while True:
        try:
            dbapi.execute("PRAGMA journal_mode = WAL")
            return
        except sqlite3.OperationalError as error:
            if "locked" not in str(error) or time.monotonic() > deadline:
                raise
            time.sleep(0.01)


def make_engine(url: str) -> Any:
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
            use_wal(dbapi)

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


def stored_version(connection: Connection, store: Store) -> tuple[int, set[str]]:
    tables = set(sa.inspect(connection).get_table_names())
    if not store.postgresql:
        return int(connection.exec_driver_sql("PRAGMA user_version").scalar()), tables
    if "history_version" not in tables:
        return 0, tables
    return int(connection.execute(sa.select(pg_version.c.version)).scalar() or 0), tables


def refresh_statistics(store: Store) -> None:
    """After a large fill, PostgreSQL's planner reads the tables' sizes again (ANALYZE),
    which it would otherwise do only when autovacuum comes round; SQLite plans without."""
    if store.postgresql:
        with store.engine.connect() as connection:
            connection.exec_driver_sql("ANALYZE")
            connection.commit()
