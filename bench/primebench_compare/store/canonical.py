"""The upgrade that brings a store's names to the forms uploads get now that names are
kept in NFKC without what shows nothing, and processors are known by their folded brand
strings: the machines' rows after their sessions' names (upgrades' machine identities),
the builds' names, and each session's processor key, with a line for each build renamed
and each set of processors made one."""

from __future__ import annotations

import json
from typing import Any

import sqlalchemy as sa  # type: ignore[import]
from sqlalchemy.dialects import postgresql  # type: ignore[import]

from ..model.names import cleaned_name, folded_brand, machine_key, processor_key, skeleton
from .database import Connection
from .schema import builds, machines, runs_table, sessions

ROWS_AT_A_TIME = 500  # keys named in one statement, well within SQLite's bound on parameters


def machine_rows(connection: Connection) -> None:
    """Each machine's row under its key and spelling as its sessions now have them: rows
    that became one machine are one, the row that had the key already kept (with the
    rest of what it holds), else the first by name."""
    spelling = dict(connection.execute(
        sa.select(sessions.c.machine_key, sessions.c.machine_name)
        .distinct()).all())
    groups: dict[str, list[Any]] = {}
    for row in connection.execute(sa.select(machines).order_by(machines.c.name)).all():
        key = machine_key(cleaned_name(row.name))
        groups.setdefault(key, []).append(row)
    gone, made = [], []
    for key, rows in groups.items():
        name = spelling.get(key, cleaned_name(rows[0].name))
        kept = next((row for row in rows if row.key == key), rows[0])
        if len(rows) > 1 or (kept.key, kept.name, kept.skeleton) != (key, name, skeleton(name)):
            gone += [row.key for row in rows]
            made.append({**kept._mapping, "key": key, "name": name, "skeleton": skeleton(name)})
    # All taken out before any is put back: a row's new key may be another's old one.
    for at in range(0, len(gone), ROWS_AT_A_TIME):
        connection.execute(machines.delete().where(
            machines.c.key.in_(gone[at:at + ROWS_AT_A_TIME])))
    if made:
        connection.execute(machines.insert(), made)


def build_names(connection: Connection) -> list[str]:
    """Every build's name in the form an upload's now gets (in its session's summary
    and runs too), a line for each name renamed; a session that has a build of the new
    name already keeps both as they are, and the line says how many."""
    notes = []
    for (name,) in connection.execute(sa.select(builds.c.name).distinct()
                                      .order_by(builds.c.name)).all():
        target = cleaned_name(name)
        if target == name:
            continue
        renamed, kept = 0, 0
        for session_id, summary in connection.execute(
                sa.select(sessions.c.id, sessions.c.summary).where(sessions.c.id.in_(
                    sa.select(builds.c.session_id).where(builds.c.name == name)))).all():
            data = json.loads(summary)
            listed = [b.get("name") for b in data.get("builds", [])]
            if target in listed:
                kept += 1
                continue
            for build in data.get("builds", []):
                if build.get("name") == name:
                    build["name"] = target
            if data.get("baseline") == name:
                data["baseline"] = target
            connection.execute(sessions.update().where(sessions.c.id == session_id)
                               .values(summary=json.dumps(data)))
            for table, column in ((builds, builds.c.name), (runs_table, runs_table.c.build)):
                connection.execute(table.update().where(table.c.session_id == session_id,
                                                        column == name)
                                   .values({column.name: target}))
            renamed += 1
        notes.append(f"build {name!r} renamed {target!r} in {renamed} "
                     f"session{'' if renamed == 1 else 's'} (characters that change how it "
                     f"reads or its Unicode form taken out)"
                     + (f"; {kept} sessions that have a build {target!r} too keep it as it was"
                        if kept else ""))
    return notes


def _reported_model(connection: Connection) -> Any:
    """The processor model a session's machine reports, read from its JSON by the
    database."""
    if connection.dialect.name == "postgresql":
        return sa.cast(sessions.c.machine, postgresql.JSON)["cpu_model"].astext
    return sa.type_coerce(sessions.c.machine, sa.JSON)["cpu_model"].as_string()


def processor_merges(connection: Connection) -> list[str]:
    """Each session's processor key worked out again (model.processor_key, brand strings
    folded), from the models the store holds, each read once: sessions whose models all
    take one new key are moved by their old key, on its index. A line for each set of
    models that were several processors and are now one."""
    model = _reported_model(connection)
    pairs = connection.execute(sa.select(model, sessions.c.processor_key).distinct()
                               .where(model.is_not(None))).all()
    by_old: dict[str | None, dict[str, str | None]] = {}
    for reported, old in pairs:
        by_old.setdefault(old, {})[reported] = processor_key(reported)
    for old, models in by_old.items():
        new_keys = set(models.values())
        if new_keys == {old}:
            continue
        stored_as = (sessions.c.processor_key.is_(None) if old is None
                     else sessions.c.processor_key == old)
        if len(new_keys) == 1:
            connection.execute(sessions.update().where(stored_as)
                               .values(processor_key=new_keys.pop()))
            continue
        for reported, new in models.items():
            connection.execute(sessions.update().where(stored_as, model == reported)
                               .values(processor_key=new))
    merged: dict[str, dict[str, str | None]] = {}
    for old, models in by_old.items():
        for reported, new in models.items():
            if new is not None:
                merged.setdefault(new, {})[reported] = old
    return [f"processors {', '.join(repr(m) for m in sorted(models))} are one processor, "
            f"{folded_brand(min(models))!r} (the same chip once the marks, words, core "
            f"count and clock that systems add to its name are folded)"
            for _, models in sorted(merged.items()) if len(set(models.values())) > 1]
