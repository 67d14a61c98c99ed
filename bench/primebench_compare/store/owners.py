"""Who may file sessions under a machine: the token that filed it first owns it,
and an admin may share it with other tokens or give it to another; machines
stored before owners were kept, or filled in bulk, belong to no token until an
admin gives them one. An upload of another token under an owned machine, or
under a new name that looks like one, is refused (NotOwner)."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

import sqlalchemy as sa  # type: ignore[import]

from ..model.names import machine_key
from .database import Connection, StoreError, Store
from .rows import add_machines, spelling_of
from .schema import machine_shares, machines, tokens


class NotOwner(StoreError):
    """An upload under a machine that its token may not file under; one line."""


def filer_columns(key: str, token: str) -> tuple[Any, Any]:
    """The machine's owner and whether it is shared with the token, as two scalar
    subqueries a caller's statement carries."""
    return (sa.select(machines.c.owner).where(machines.c.key == key).scalar_subquery(),
            sa.exists().where(machine_shares.c.key == key, machine_shares.c.token == token))


def check_filer(name: str, token: str, owner: str | None, shared: bool) -> None:
    """NotOwner unless the token owns the machine (owner) or it is shared with it."""
    if owner == token or shared:
        return
    if owner is None:
        raise NotOwner(f"the machine {name!r} belongs to no token yet (stored before machines "
                       f"had owners): an admin gives it one with serve machine transfer")
    raise NotOwner(f"the machine {name!r} belongs to another token: file under a name of "
                   f"your own, or ask an admin to share it (serve machine share)")


def filer_check(connection: Connection, key: str, name: str, token: str) -> None:
    """check_filer in a statement of its own."""
    owner, shared = connection.execute(sa.select(*filer_columns(key, token))).one()
    check_filer(name, token, owner, bool(shared))


def check_look_alike(connection: Connection, name: str, other: str, token: str) -> None:
    """NotOwner when a new name that looks like the machine `other` comes from a token
    that may not file under it; else the look-alike is the uploader's own to mend."""
    owner, shared = connection.execute(sa.select(*filer_columns(machine_key(other), token))
                                       ).one()
    if owner != token and not shared:
        raise NotOwner(f"the machine {name!r} looks like the machine {other!r}, which belongs "
                       f"to another token: file under a name of your own")


@dataclass
class MachineOwner:
    name: str
    owner: str | None
    shared: list[str]


def list_owners(store: Store) -> list[MachineOwner]:
    """Every machine with its owning token and those it is shared with, by name."""
    with store.reading() as connection:
        shared: dict[str, list[str]] = {}
        for key, token in connection.execute(sa.select(machine_shares.c.key,
                                                       machine_shares.c.token)
                                             .order_by(machine_shares.c.token)):
            shared.setdefault(key, []).append(token)
        return [MachineOwner(name, owner, shared.get(key, [])) for key, name, owner in
                connection.execute(sa.select(machines.c.key, machines.c.name, machines.c.owner)
                                   .order_by(machines.c.name))]


def _machine_and_token(connection: Connection, store: Store, name: str, token: str
                       ) -> tuple[str, str]:
    """The machine's key and spelling, its row made if its sessions were stored in bulk
    (which adds none); StoreError when there is no such machine or token."""
    key = machine_key(name)
    spelling = connection.execute(spelling_of(name)).scalar()
    if spelling is None:
        raise StoreError(f"no machine named {name!r} (serve machine list shows them)")
    add_machines(connection, store, {key: spelling})
    if connection.execute(sa.select(tokens.c.name).where(tokens.c.name == token)).first() \
            is None:
        raise StoreError(f"no token named {token!r} (serve token list shows them)")
    return str(key), str(spelling)


def share_machine(store: Store, name: str, token: str, share: bool = True) -> str:
    """Let the token file under the machine too (or no longer, with share False); the
    machine's spelling."""
    with store.writing("the share") as connection:
        key, spelling = _machine_and_token(connection, store, name, token)
        connection.execute(machine_shares.delete().where(machine_shares.c.key == key,
                                                         machine_shares.c.token == token))
        if share:
            connection.execute(machine_shares.insert().values(key=key, token=token))
        return spelling


def transfer_machine(store: Store, name: str, token: str) -> tuple[str, str | None]:
    """Give the machine to the token; its spelling and the owner it had (None: none)."""
    with store.writing("the transfer") as connection:
        key, spelling = _machine_and_token(connection, store, name, token)
        before = connection.execute(sa.select(machines.c.owner)
                                    .where(machines.c.key == key)).scalar()
        connection.execute(machines.update().where(machines.c.key == key).values(owner=token))
        connection.execute(machine_shares.delete().where(machine_shares.c.key == key,
                                                         machine_shares.c.token == token))
        return spelling, None if before is None else str(before)
