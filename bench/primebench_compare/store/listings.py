"""The lists read from the store: sessions, machines and one build's trend for
the history command and the API, and the machines' names, a machine's latest
sessions and one build's series with its runs for the pages. Each a few
statements whatever the store holds."""

from __future__ import annotations

import json

import sqlalchemy as sa  # type: ignore[import]

from ..model import COMPLETE, MachineListing, RUNNING, Run, Session, SessionListing, TrendPoint
from ..model.names import machine_key
from .database import Store
from .rows import session_runs, stored_session
from .review import release_platform
from .schema import builds, release_sums, sessions
from .standing import (standing_ids, MARK_COLUMNS, Marks, all_names, marks_of,
                       processor_names)


def list_sessions(store: Store, machine: str | None = None, offset: int = 0,
                  limit: int | None = None, after: int = 0) -> list[SessionListing]:
    """Sessions oldest first, of one machine when given, those after the session id
    after (a page's key: however deep the page, its rows are found by one step on an
    index, where an offset reads every row it skips); two statements whatever their
    number: the page of sessions, then their builds."""
    query = sa.select(sessions.c.id, sessions.c.date, sessions.c.machine_name,
                      sessions.c.status, sessions.c.uuid, *MARK_COLUMNS).order_by(sessions.c.id)
    if machine is not None:
        query = query.where(sessions.c.machine_key == machine_key(machine))
    if after:
        query = query.where(sessions.c.id > after)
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
                           row.token, bool(row.withdrawn), marks.review_words, marks.held)
            for row, marks in ((row, marks_of(row)) for row in rows)]


def list_machines(store: Store, offset: int = 0, limit: int | None = None
                  ) -> list[MachineListing]:
    """Every machine named in the history, by name: its sessions, first and last. The
    page's names first, then their counts and dates, read from an index."""
    page = all_names().order_by("name").offset(offset).limit(limit).subquery()
    query = (sa.select(sessions.c.machine_name, sa.func.count(), sa.func.min(sessions.c.date),
                       sa.func.max(sessions.c.date))
             .where(sessions.c.machine_name.in_(sa.select(page.c.name)))
             .group_by(sessions.c.machine_name).order_by(sessions.c.machine_name))
    with store.reading() as connection:
        return [MachineListing(name, int(count), first, last)
                for name, count, first, last in connection.execute(query)]


def build_trend(store: Store, name: str, machine: str | None = None, offset: int = 0,
                limit: int | None = None, after: int = 0) -> list[TrendPoint]:
    """One build over the sessions (of one machine, when given), oldest first; of
    the sessions after the session id after, when given (as list_sessions)."""
    query = (sa.select(sessions.c.id, sessions.c.date, sessions.c.machine_name,
                       builds.c.commit_id, builds.c.dirty, builds.c.median_seconds,
                       builds.c.median_low_seconds, builds.c.median_high_seconds,
                       builds.c.ratio, builds.c.ratio_low, builds.c.ratio_high,
                       builds.c.verdict, sessions.c.status, builds.c.figure_seconds,
                       builds.c.figure_low_seconds, builds.c.figure_high_seconds,
                       builds.c.figure_resolved)
             .select_from(builds.join(sessions, sessions.c.id == builds.c.session_id))
             .where(builds.c.name == name).order_by(sessions.c.id).offset(offset).limit(limit))
    if machine is not None:
        query = query.where(sessions.c.machine_key == machine_key(machine))
    if after:
        query = query.where(sessions.c.id > after)
    with store.reading() as connection:
        return [TrendPoint(row[0], row[1], row[2], row[3], flag(row[4]), row[5], row[6],
                           row[7], row[8], row[9], row[10], row[11], row[12], row[13], row[14],
                           row[15], flag(row[16]))
                for row in connection.execute(query)]


def flag(value: object) -> bool | None:
    """A flag as the store keeps it (0 or 1, or NULL)."""
    return None if value is None else bool(value)


def machine_names(store: Store, search: str = "", offset: int = 0,
                  limit: int | None = None, comparable: bool = False) -> list[str]:
    """The machines by name; those whose name holds search (in any case), when given;
    comparable: only those that a session stands for (standing_sessions), which a
    comparison can show."""
    names = all_names().subquery()
    query = sa.select(names.c.name).order_by(names.c.name)
    if comparable:
        query = query.where(sa.exists().where(
            sessions.c.machine_name == names.c.name, sessions.c.status == COMPLETE,
            sessions.c.withdrawn == 0, sessions.c.held == 0))
    if search:
        query = query.where(sa.func.lower(names.c.name).contains(search.lower(),
                                                                 autoescape=True))
    with store.reading() as connection:
        return list(connection.execute(query.offset(offset).limit(limit)).scalars())


def machine_sessions(store: Store, name: str, limit: int
                     ) -> list[tuple[int, str, Session, Marks]]:
    """A machine's latest finished sessions, oldest first: id, the machine's name as
    stored (names that differ only by case are one machine), session, marks."""
    with store.reading() as connection:
        rows = connection.execute(
            sa.select(sessions.c.id, sessions.c.machine_name, sessions.c.summary,
                      sessions.c.status, *MARK_COLUMNS)
            .where(sessions.c.machine_key == machine_key(name), sessions.c.status != RUNNING)
            .order_by(sessions.c.id.desc()).limit(limit)).all()
    return [(row.id, row.machine_name, stored_session(row.summary, row.status), marks_of(row))
            for row in reversed(rows)]


def build_series(store: Store, machine: str, build: str, limit: int
                 ) -> list[tuple[int, Session, list[Run]]]:
    """The machine's latest finished sessions that have this build, oldest first, each
    with that build's runs. Two statements."""
    with store.reading() as connection:
        rows = connection.execute(
            sa.select(sessions.c.id, sessions.c.summary, sessions.c.status)
            .select_from(sessions.join(builds, builds.c.session_id == sessions.c.id))
            .where(sessions.c.machine_key == machine_key(machine), builds.c.name == build,
                   sessions.c.status != RUNNING)
            .order_by(sessions.c.id.desc()).limit(limit)).all()[::-1]
        found = session_runs(connection, [row.id for row in rows], build)
    return [(row.id, stored_session(row.summary, row.status), found[row.id]) for row in rows]


def processor_standing(store: Store, key: str
                       ) -> list[tuple[str, str, float, float | None, float | None, str | None,
                                       float, float | None, float | None, bool, str]]:
    """(machine, session UUID, median, low, high, processor as reported, the figure
    below the tick: figure, low, high, resolved, and the release program's platform, the
    group the review judges it in with the processor) of the release program in the standing
    ranked session of each machine whose standing ranked session reports this processor
    (model.processor_key): one statement on the processors' index, no summary read. A
    build of an earlier version's session, which has no figure, is placed by its median."""
    with store.reading() as connection:
        rows = connection.execute(
            sa.select(sessions.c.id, sessions.c.uuid, sessions.c.machine_name,
                      sessions.c.machine, builds.c.median_seconds,
                      builds.c.median_low_seconds, builds.c.median_high_seconds,
                      builds.c.figure_seconds, builds.c.figure_low_seconds,
                      builds.c.figure_high_seconds, builds.c.figure_resolved,
                      release_sums.c.file)
            .select_from(sessions.join(builds, builds.c.session_id == sessions.c.id)
                         .join(release_sums, release_sums.c.sha256 == builds.c.sha256))
            .where(sessions.c.id.in_(standing_ids(True, processor=key)),
                   sessions.c.processor_key == key, builds.c.median_seconds.is_not(None))
            .order_by(sessions.c.id, builds.c.position)).all()
    found: dict[int, tuple[str, str, float, float | None, float | None, str | None,
                           float, float | None, float | None, bool, str]] = {}
    for row in rows:
        if row.id not in found:
            model = json.loads(row.machine).get("cpu_model")
            figure = ((row.figure_seconds, row.figure_low_seconds, row.figure_high_seconds,
                       bool(row.figure_resolved)) if row.figure_seconds is not None else
                      (row.median_seconds, row.median_low_seconds, row.median_high_seconds,
                       True))
            found[row.id] = (row.machine_name, row.uuid, row.median_seconds,
                             row.median_low_seconds, row.median_high_seconds,
                             model if isinstance(model, str) else None, *figure,
                             release_platform(row.file))
    return list(found.values())


def processor_machines(store: Store, key: str) -> list[str]:
    """The names of the machines that have reported this processor (model.processor_key) in
    any session, by name."""
    names = processor_names(key).subquery()
    with store.reading() as connection:
        return list(connection.execute(sa.select(names.c.machine_name)
                                       .order_by(names.c.machine_name)).scalars())
