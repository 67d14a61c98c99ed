"""Opening a store: created when asked, or upgraded in place from an older
version (the new columns filled from the stored summaries, machine names made
one form, every session's figures worked out again from its runs); and
check_store, which reads the whole store."""

from __future__ import annotations

import json
import sys
import uuid as uuids
from pathlib import Path

import sqlalchemy as sa  # type: ignore[import]

from ..model import RUNNING, instant
from ..model.names import cleaned_name, machine_key, processor_key, skeleton
from . import canonical
from .database import (Connection, StoreError, Store, check_file, check_version, locate,
                       make_engine, reason, stored_version)
from .review import judge_stored
from .rows import (clean_mark, mark_ranked, program_sum, rate_values, rename_machine,
                   session_runs, stored_session)
from .schema import (ACCOUNTABLE_STEP, CANONICAL_NAMES_STEP, CHECKED_FIGURES, COPIES_STEP,
                     DATES_STEP, INDEXES, ONE_SPELLING_STEP, PROCESSOR_STEP, RATES_STEP,
                     RECHECK_BATCH, STORE_VERSION, TICK_FIGURE_STEP, TRUST_STEP, UPGRADE_BATCH,
                     UPGRADES, Review, builds, machines, metadata, pg_version, release_sums,
                     runs_table, sessions)


def open_store(where: Path | str, create: bool = True) -> Store:
    """Open the history, creating it when asked and it does not exist yet, and
    upgrading an older one in place."""
    url, path = locate(where)
    if path is not None:
        check_file(path, create)
    engine = make_engine(url)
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
                version, tables = stored_version(connection, store)
                check_version(version, tables, store.where)
                if version == 0 and not create:
                    raise StoreError(f"no history in {store.where}: run a session first, "
                                     f"or name it with --history")
                if version != STORE_VERSION:
                    store.upgrade_notes = _upgrade(connection, store, version)
    except sa.exc.DBAPIError as error:
        engine.dispose()
        raise StoreError(f"cannot use the history {store.where}: {reason(error)}; its "
                         f"sessions are as they were") from None
    except StoreError:
        engine.dispose()
        raise
    for note in store.upgrade_notes:
        print(f"history {store.where} upgraded: {note}", file=sys.stderr)
    return store


def check_store(store: Store) -> list[str]:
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
    except StoreError as error:
        found.append(f"damaged: {error}")
    return found


def _upgrade(connection: Connection, store: Store, version: int) -> list[str]:
    notes: list[str] = []
    if version > 0:
        inspector = sa.inspect(connection)
        present = set(inspector.get_table_names())
        for step in range(version, STORE_VERSION):
            for statement in UPGRADES[step]:
                # A table made by a later step (create_all, below) has its columns already,
                # and a column a store has already is not added again.
                words = statement.split()
                if words[2] in present and not (
                        words[3:5] == ["ADD", "COLUMN"] and words[5] in
                        {column["name"] for column in inspector.get_columns(words[2])}):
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
        if version <= PROCESSOR_STEP:
            notes += _processor_identities(connection)
        elif version <= CANONICAL_NAMES_STEP:
            notes += canonical.processor_merges(connection)
        if version <= TRUST_STEP:
            notes += _vouched_marks(connection)
        if version < CHECKED_FIGURES:
            for line in recheck_figures(connection):
                print(f"history upgrade: {line}", file=sys.stderr)
        if version <= TICK_FIGURE_STEP:
            _tick_figures(connection)
        if version <= DATES_STEP:
            notes += _instant_dates(connection)
        if COPIES_STEP < version <= RATES_STEP:  # before, no session ran copies
            notes += _rate_figures(connection)
    metadata.create_all(connection, checkfirst=True)
    for index in INDEXES:
        index.create(connection, checkfirst=True)
    if 0 < version <= ONE_SPELLING_STEP:
        notes += _one_spelling(connection)
    if ACCOUNTABLE_STEP < version <= CANONICAL_NAMES_STEP:
        # Names kept before they took their present form: renamed or merged as an older
        # store's are, and the machines' rows made to follow.
        notes += _machine_identities(connection)
        canonical.machine_rows(connection)
    if 0 < version <= CANONICAL_NAMES_STEP:
        notes += canonical.build_names(connection)
    if 0 < version <= TRUST_STEP:
        notes += _first_owners(connection)
    if store.postgresql:
        pg_version.create(connection, checkfirst=True)
        connection.execute(pg_version.delete())
        connection.execute(pg_version.insert().values(version=STORE_VERSION))
    else:
        connection.exec_driver_sql(f"PRAGMA user_version = {STORE_VERSION}")
    return notes


def _vouched_marks(connection: Connection) -> list[str]:
    """The sessions a person accepted vouch for others; those that only passed a judgement
    no longer do (they stay ranked), and no machine has an owner yet."""
    accepted = connection.execute(sessions.update().where(
        sessions.c.review_state == Review.ACCEPTED.value).values(vouched=1)).rowcount
    passed = connection.execute(sa.select(sa.func.count()).where(
        sessions.c.review_state == Review.PASSED.value)).scalar_one()
    return [f"{accepted} sessions a person accepted are the references sessions are judged "
            f"against; {passed} that only passed a judgement stay ranked and vouch for "
            f"none"] if accepted or passed else []


# The sessions whose options asked for copies (their options as session_values writes them),
# found from the sessions' rows alone: the runs of a million sessions are not read.
RAN_COPIES = (sessions.c.options.like('%"copies": %'),
              sessions.c.options.not_like('%"copies": null%'))


def _rate_figures(connection: Connection) -> list[str]:
    """Each stored session of copies: its builds' all-cores figures from its summary, a
    batch at a time; then those of them that the review judged and no person decided are
    judged again by both figures, against the references as they stand. Lines: how many
    were judged, and each one held, as the review's commands print them."""
    found: list[int] = []
    last = 0
    while True:
        rows = connection.execute(
            sa.select(sessions.c.id, sessions.c.summary, sessions.c.status)
            .where(sessions.c.id > last, *RAN_COPIES)
            .order_by(sessions.c.id).limit(UPGRADE_BATCH)).all()
        if not rows:
            break
        last = rows[-1].id
        values = []
        for row in rows:
            session = stored_session(row.summary, row.status)
            values += [{"key": row.id, "build": b.name, **rate_values(session, b.name)}
                       for b in session.builds if session.rates]
            found.append(row.id)
        if values:
            connection.execute(builds.update().where(builds.c.session_id == sa.bindparam("key"),
                                                     builds.c.name == sa.bindparam("build"))
                               .values(rate=sa.bindparam("rate"),
                                       rate_copies=sa.bindparam("rate_copies")), values)
    judged = list(connection.execute(sa.select(sessions.c.id).where(
        sessions.c.id.in_(found), sessions.c.ranked == 1, sessions.c.withdrawn == 0,
        sessions.c.review_state.in_([Review.PASSED.value, Review.HELD.value]))).scalars()
    ) if found else []
    if not judged:
        return []
    held = judge_stored(connection, judged)
    their = "their" if len(judged) != 1 else "its"
    return [f"{len(judged)} judged session{'s' if len(judged) != 1 else ''} of copies judged "
            f"again by {their} all-cores rate beside {their} single-core time: {len(held)} "
            f"held for review"] + [f"session {session_id} of {machine} held for review: {why}"
                              for session_id, machine, why in held]


def _first_owners(connection: Connection) -> list[str]:
    """Each stored machine belongs to the token that filed its first upload, as one filed
    from now on does: its uploader goes on filing under it after the upgrade. A machine no
    token filed (local sessions, fleets, bulk fills) belongs to none until an admin gives
    it one."""
    first = (sa.select(sessions.c.token)
             .where(sessions.c.machine_key == machines.c.key, sessions.c.token.is_not(None))
             .order_by(sessions.c.id).limit(1).scalar_subquery())
    owned = connection.execute(machines.update().where(machines.c.owner.is_(None))
                               .values(owner=first)).rowcount
    unowned = connection.execute(sa.select(sa.func.count()).select_from(machines)
                                 .where(machines.c.owner.is_(None))).scalar_one()
    owned -= unowned
    if not owned:
        return []  # a history no token ever filed into: nothing changes for anyone
    return [f"{owned} machines belong to the token that filed each one's first upload; "
            f"{unowned} that no token filed belong to none until an admin gives them one "
            f"(serve machine transfer)"]


def _machine_identities(connection: Connection) -> list[str]:
    """The machine names of a store from before names took their present form, in the
    form an upload now gets (model.name_form, with the characters it refuses taken out),
    and names that then differ only by case merged under the spelling of the first
    session among them: the lines say what was renamed or merged. Each machine's
    case-folded key is kept (written only where it changes)."""
    first: dict[str, int] = {}
    stored: dict[str, set[str | None]] = {}
    for name, key, session_id in connection.execute(
            sa.select(sessions.c.machine_name, sessions.c.machine_key, sa.func.min(sessions.c.id))
            .group_by(sessions.c.machine_name, sessions.c.machine_key)).all():
        first[name] = min(first.get(name, session_id), session_id)
        stored.setdefault(name, set()).add(key)
    spelling: dict[str, tuple[int, str]] = {}
    for name, session_id in first.items():
        key = machine_key(cleaned_name(name))
        if key not in spelling or session_id < spelling[key][0]:
            spelling[key] = (session_id, cleaned_name(name))
    notes = []
    moved: set[str] = set()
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
            rename_machine(connection, name, target)
            moved.add(target)
    for key, (_, target) in spelling.items():
        if target in moved or stored.get(target) != {key}:
            connection.execute(sessions.update().where(
                sessions.c.machine_name == target,
                sa.or_(sessions.c.machine_key.is_(None), sessions.c.machine_key != key))
                .values(machine_key=key))
    return notes


def _processor_identities(connection: Connection) -> list[str]:
    """Each session's processor key, from the model its machine reports, a batch at a time,
    and its review state from the words the review wrote before the state was a column
    (a ranked upload not held passed the review of its day). The lines name the models
    that became one processor."""
    spellings: dict[str, set[str]] = {}
    last = 0
    while True:
        rows = connection.execute(
            sa.select(sessions.c.id, sessions.c.machine, sessions.c.held, sessions.c.review,
                      sessions.c.ranked, sessions.c.uploaded)
            .where(sessions.c.id > last).order_by(sessions.c.id).limit(UPGRADE_BATCH)).all()
        if not rows:
            break
        values = []
        for row in rows:
            model = json.loads(row.machine).get("cpu_model")
            key = processor_key(model) if isinstance(model, str) else None
            if key is not None:
                spellings.setdefault(key, set()).add(model)
            words = row.review or ""
            state, reviewed, why = Review.UNJUDGED, None, row.review
            for decided in (Review.ACCEPTED, Review.REJECTED):
                if words.startswith(decided.value + " ") and " on review; held as: " in words:
                    head, why = words.split(" on review; held as: ", 1)
                    state, reviewed = decided, head.split(" ", 1)[1]
            if state is Review.UNJUDGED and row.held:
                state = Review.HELD
            elif state is Review.UNJUDGED and row.ranked and row.uploaded:
                state = Review.PASSED
            values.append({"key": row.id, "processor": key, "state": state.value,
                           "reviewed": reviewed, "why": why})
        connection.execute(sessions.update().where(sessions.c.id == sa.bindparam("key"))
                           .values(processor_key=sa.bindparam("processor"),
                                   review_state=sa.bindparam("state"),
                                   reviewed=sa.bindparam("reviewed"),
                                   review=sa.bindparam("why")), values)
        last = rows[-1].id
    return [f"processors {', '.join(repr(m) for m in sorted(models))} are one processor "
            f"(they read alike)" for _, models in sorted(spellings.items()) if len(models) > 1]


def _one_spelling(connection: Connection) -> list[str]:
    """One spelling for each machine (key), as uploads that arrived at once may have
    left several: the others merged into that of its first session, a line for each. The
    table machines made anew from them."""
    first: dict[str, tuple[int, str]] = {}
    spellings = connection.execute(
        sa.select(sessions.c.machine_key, sessions.c.machine_name, sa.func.min(sessions.c.id))
        .group_by(sessions.c.machine_key, sessions.c.machine_name)).all()
    for key, name, session_id in spellings:
        key = key or machine_key(name)
        if key not in first or session_id < first[key][0]:
            first[key] = (session_id, name)
    notes = []
    for key, name, _ in sorted(spellings, key=lambda row: str(row[1])):
        target = first[key or machine_key(name)][1]
        if name != target:
            notes.append(f"machine {name!r} merged into {target!r} (one machine filed under "
                         f"several spellings, sent at the same moment)")
            rename_machine(connection, name, target)
    connection.execute(machines.delete())
    if first:
        connection.execute(machines.insert(), [{"key": key, "name": name,
                                                "skeleton": skeleton(name)}
                                               for key, (_, name) in sorted(first.items())])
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
            session = stored_session(row.summary, row.status)
            marks.append({"key": row.id, "value": clean_mark(session)})
            sums.extend({"key": row.id, "build": b.name, "value": program_sum(b.facts.sha256)}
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
        mark_ranked(connection, sa.select(release_sums.c.sha256))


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
            session = stored_session(row.summary, row.status)
            try:
                differs = stats.worked_out(session, runs[row.id])[2]
            except (ValueError, ArithmeticError) as error:
                differs = f"its figures cannot be worked out from its runs ({error})"
            if differs is not None:
                found.append(f"session {row.id} ({row.uuid}): {differs}")
        last = rows[-1].id


# What the figure below the tick adds to a build's summary, and the target it is judged by.
TICK_FIGURE_KEYS = ("figure_seconds", "figure_low_seconds", "figure_high_seconds",
                    "figure_uncertainty_percent", "figure_resolved", "target_met")


DATE_BATCH = 10_000  # sessions' dates read and written at a time


def _instant_dates(connection: Connection) -> list[str]:
    """Each session's date column written as the instant it names (model.instant), a batch
    at a time; one line saying how many changed."""
    last, changed = 0, 0
    while True:
        rows = connection.execute(sa.select(sessions.c.id, sessions.c.date)
                                  .where(sessions.c.id > last).order_by(sessions.c.id)
                                  .limit(DATE_BATCH)).all()
        if not rows:
            break
        last = rows[-1].id
        updates = [{"key": row.id, "value": instant(row.date)} for row in rows
                   if instant(row.date) != row.date]
        if updates:
            connection.execute(sessions.update().where(sessions.c.id == sa.bindparam("key"))
                               .values(date=sa.bindparam("value")), updates)
            changed += len(updates)
    return [f"{changed} session date{'s' if changed != 1 else ''} written as the instants "
            f"they name, in UTC"] if changed else []


def _tick_figures(connection: Connection) -> None:
    """Every finished session's figure below the tick worked out from its runs, a batch at
    a time, into its summary and its builds' rows; whether each build met its target is
    judged again on it. Nothing else of a session changes."""
    from ..figures import stats  # SciPy: loaded by an upgrade, not by every use of the history
    from ..session import rounds

    last = 0
    while True:
        rows = connection.execute(
            sa.select(sessions.c.id, sessions.c.summary, sessions.c.status)
            .where(sessions.c.id > last, sessions.c.status != RUNNING)
            .order_by(sessions.c.id).limit(RECHECK_BATCH)).all()
        if not rows:
            return
        runs = session_runs(connection, [row.id for row in rows])
        summaries, figures = [], []
        for row in rows:
            session = stored_session(row.summary, row.status)
            marked = rounds.marked(runs[row.id])
            data = json.loads(row.summary)
            for written, build in zip(data.get("builds") or [], session.builds):
                printed = rounds.printed_times(rounds.figure_runs(
                    marked, build.name, session.options.drop_disturbed))
                if not printed:
                    continue
                stats.set_tick_figure(build, printed, session.options.target_percent)
                worked = build.to_json()
                written.update({key: worked[key] for key in TICK_FIGURE_KEYS})
                figures.append({"key": row.id, "build": build.name, "figure": build.figure,
                                "low": build.figure_low, "high": build.figure_high,
                                "resolved": int(build.resolved)})
            summaries.append({"key": row.id, "value": json.dumps(data)})
        if summaries:
            connection.execute(sessions.update().where(sessions.c.id == sa.bindparam("key"))
                               .values(summary=sa.bindparam("value")), summaries)
        if figures:
            connection.execute(
                builds.update().where(builds.c.session_id == sa.bindparam("key"),
                                      builds.c.name == sa.bindparam("build"))
                .values(figure_seconds=sa.bindparam("figure"),
                        figure_low_seconds=sa.bindparam("low"),
                        figure_high_seconds=sa.bindparam("high"),
                        figure_resolved=sa.bindparam("resolved")), figures)
        last = rows[-1].id
