"""A session's life in the store: started, its runs added as they end,
finished; stored whole (a fleet's host) or as an upload (idempotent by its
UUID, held for review when unusual); loaded back; removed; and the marks of
the services that hold it."""

from __future__ import annotations

import json
import uuid as uuids
from typing import Sequence

import sqlalchemy as sa  # type: ignore[import]

from ..model import RUNNING, Run, Session
from ..model.names import machine_key
from ..model.upload import Upload
from .database import Conflict, LookAlike, Store, StoredOtherwise
from .owners import check_filer, check_look_alike, filer_check, filer_columns
from .review import upload_judgement
from .rows import (RELEASE_LOCK, add_machines, build_rows, fill, hold_release_sums, run_rows,
                   session_key, session_runs, session_values, settled_name, spelling_of,
                   stored_session)
from .schema import Review, builds, fleet_hosts, runs_table, sessions, uploads


def start_session(store: Store, session: Session, name: str | None = None) -> int:
    """Store a session as it starts, marked running, with a new UUID; its id."""
    with store.writing("the new session") as connection:
        add_machines(connection, store, {machine_key(name or session.machine_name):
                                         name or session.machine_name})
        return int(connection.execute(sessions.insert().values(
            **session_values(session, name), uuid=str(uuids.uuid4()), uploaded=0)
        ).inserted_primary_key[0])


def add_run(store: Store, session_id: int, position: int, run: Run) -> None:
    with store.writing("a run") as connection:
        connection.execute(runs_table.insert(), run_rows(session_id, [run], position))


def finish_session(store: Store, session_id: int, session: Session, runs: list[Run],
                   name: str | None = None) -> None:
    """The session's summary, builds and final runs (with their marks), and its
    status, complete or interrupted, all at once."""
    with store.writing("the session's results") as connection:
        hold_release_sums(connection, store)
        connection.execute(sessions.update().where(sessions.c.id == session_id)
                           .values(**session_values(session, name)))
        connection.execute(builds.delete().where(builds.c.session_id == session_id))
        connection.execute(runs_table.delete().where(runs_table.c.session_id == session_id))
        fill(connection, session_id, session, runs)


def add_sessions(store: Store, found: Sequence[tuple[Session, Sequence[Run], str | None]],
                 uploaded: bool = False) -> list[int]:
    """Store whole sessions (session, runs, machine name or None) with their builds and
    runs, all in one transaction, each with a new UUID: a fleet's host stores one, the
    bench scripts fill a store with many. Their ids."""
    ids: list[int] = []
    build_list: list[dict[str, object]] = []
    run_list: list[dict[str, object]] = []
    with store.writing("the session" if len(found) == 1 else "the sessions") as connection:
        hold_release_sums(connection, store)
        add_machines(connection, store, {machine_key(name or session.machine_name):
                                         name or session.machine_name
                                         for session, _, name in reversed(found)})
        for session, runs, name in found:
            session_id = int(connection.execute(sessions.insert().values(
                **session_values(session, name), uuid=str(uuids.uuid4()),
                uploaded=int(uploaded))).inserted_primary_key[0])
            ids.append(session_id)
            build_list += build_rows(session_id, session)
            run_list += run_rows(session_id, runs)
        if build_list:
            connection.execute(builds.insert(), build_list)
        if run_list:
            connection.execute(runs_table.insert(), run_list)
    return ids


def add_session(store: Store, session: Session, runs: list[Run], name: str | None = None
                ) -> int:
    """Store one whole session with its builds and runs, in one transaction; its id."""
    return add_sessions(store, [(session, runs, name)])[0]


def store_upload(store: Store, key: str, session: Session, runs: Sequence[Run],
                 name: str | None, token: str | None = None, look_alikes: bool = False
                 ) -> tuple[int, bool, str | None]:
    """Store an uploaded session under its UUID, in one transaction, unless it
    is there already: (its id, whether it is new, why it waits for a person's
    review or None). Sending a session twice,
    also at the same moment from two clients, stores it once; StoredOtherwise
    when the one stored has other content (more than rounding its figures or
    writing its date in another zone changes: stats.first_difference). A machine
    named as one stored before but for case is filed under the stored spelling,
    also when the two come at once (settled_name); a new machine that looks like
    another is refused (LookAlike) unless look_alikes. The first token to file a
    machine owns it; another one's upload under it, or under a new name that looks
    like it, is refused (NotOwner) unless an admin shared it, or named it for a
    token scoped to machines (look_alikes). The session records the token's name,
    and is held for review when unusual."""
    session_id, new, held = _store_new(store, key, session, runs, name, token, look_alikes)
    if not new:
        _same_as_stored(store, Upload(key, name or session.machine_name, session, list(runs)))
    return session_id, new, held


def _held(state: object, why: object) -> str | None:
    return str(why or "held for review") if state == Review.HELD.value else None


def _store_new(store: Store, key: str, session: Session, runs: Sequence[Run],
               name: str | None, token: str | None, look_alikes: bool
               ) -> tuple[int, bool, str | None]:
    def stored(column: sa.Column) -> sa.ScalarSelect:
        return sa.select(column).where(sessions.c.uuid == key).scalar_subquery()
    find = sa.select(sessions.c.id, sessions.c.review_state, sessions.c.review) \
        .where(sessions.c.uuid == key)
    try:
        with store.writing("the uploaded session") as connection:
            # On PostgreSQL the release lock comes with the look-ups, in the same statement.
            name = name or session.machine_name
            # Who may file under the machine comes with them too, for a machine already there.
            existing, state, review, spelling, owner, shared, *_ = connection.execute(
                sa.select(stored(sessions.c.id), stored(sessions.c.review_state),
                          stored(sessions.c.review), spelling_of(name).scalar_subquery(),
                          *filer_columns(machine_key(name), token or ""),
                          *([sa.func.pg_advisory_xact_lock_shared(RELEASE_LOCK)]
                            if store.postgresql else []))).one()
            if existing is not None:
                return int(existing), False, _held(state, review)
            checked = token is not None and not look_alikes
            if spelling is not None:
                if checked:
                    check_filer(spelling, str(token), owner, bool(shared))
                name = str(spelling)
            else:
                try:
                    name = settled_name(connection, store, name, look_alikes, token)
                except LookAlike as error:
                    if token is not None:
                        check_look_alike(connection, name, error.other, token)
                    raise
                if checked:  # another token may have made it at the same moment
                    filer_check(connection, machine_key(name), name, str(token))
            session.name = name
            judged, why, vouched = upload_judgement(connection, session, name, token)
            session_id = int(connection.execute(sessions.insert().values(
                **session_values(session, name), uuid=key, uploaded=1, token=token,
                held=int(judged.out), review=why, review_state=judged.value,
                vouched=int(vouched))).inserted_primary_key[0])
            fill(connection, session_id, session, runs)
            return session_id, True, _held(judged.value, why)
    except Conflict:
        # The other upload of the same session committed first.
        with store.reading() as connection:
            row = connection.execute(find).one()
            return int(row.id), False, _held(row.review_state, row.review)


def _same_as_stored(store: Store, sent: Upload) -> None:
    """StoredOtherwise unless the stored session under the upload's UUID is the one sent."""
    from ..figures.stats import first_difference  # SciPy: only when a session comes again

    def content(upload: Upload) -> object:
        return json.loads(json.dumps(upload.to_json()))
    stored = load_upload(store, sent.uuid)
    # Filed under the spelling stored first of the same machine: the same name.
    name = stored.name if machine_key(stored.name) == machine_key(sent.name) else sent.name
    differs = first_difference(content(stored),
                               content(Upload(sent.uuid, name, sent.session, sent.runs)))
    if differs is not None:
        raise StoredOtherwise(sent.uuid, differs)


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


def _load(store: Store, key: int | str) -> tuple[str, str, Session, list[Run]]:
    with store.reading() as connection:
        row = connection.execute(sa.select(sessions.c.id, sessions.c.uuid,
                                           sessions.c.machine_name, sessions.c.summary,
                                           sessions.c.status).where(session_key(key))).first()
        if row is None:
            raise KeyError(key)
        runs = session_runs(connection, [row.id])[row.id]
    session = stored_session(row.summary, row.status)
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
