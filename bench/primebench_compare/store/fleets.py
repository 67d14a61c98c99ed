"""A fleet in the store: its settings and each host's state and session."""

from __future__ import annotations

import json
from typing import Any

import sqlalchemy as sa  # type: ignore[import]

from ..model.wire import DONE, FAILED, PENDING
from .database import Store
from .schema import fleet_hosts, fleets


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
