"""The service's tokens in the store (their hashes, never a secret), and what
revoking one does to the sessions it sent."""

from __future__ import annotations

import json
from dataclasses import dataclass
from typing import Sequence

import sqlalchemy as sa  # type: ignore[import]

from .database import Conflict, StoreError, Store
from .review import judge_again, judge_stored, reference_figures
from .schema import Review, sessions, tokens

Held = list[tuple[int, str, str]]  # (id, machine, why) of the sessions a judgement held


def add_token(store: Store, name: str, key: str, scope: str, salt: bytes, digest: bytes,
              created: str, machines: Sequence[str] | None = None, trusted: bool = False
              ) -> None:
    """A new token's hash; StoreError when the name is taken, also by a revoked token
    (the sessions it sent keep its name). machines: the only names it may file under;
    trusted: its sessions that pass a judgement are references (an admin's word)."""
    try:
        with store.writing("the token") as connection:
            connection.execute(tokens.insert().values(
                name=name, key=key, scope=scope, salt=salt, hash=digest, created=created,
                revoked=0, machines=None if machines is None else json.dumps(list(machines)),
                trusted=int(trusted)))
    except Conflict:
        raise StoreError(f"a token named {name!r} exists (serve token list shows it; a "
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


def list_tokens(store: Store) -> list[tuple[str, str, str, bool, list[str] | None, bool]]:
    """(name, scope, created, revoked, machines or None, trusted) of every token."""
    with store.reading() as connection:
        return [(name, scope, created, bool(revoked),
                 None if machines is None else list(json.loads(machines)), bool(trusted))
                for name, scope, created, revoked, machines, trusted in
                connection.execute(sa.select(tokens.c.name, tokens.c.scope, tokens.c.created,
                                             tokens.c.revoked, tokens.c.machines,
                                             tokens.c.trusted)
                                   .order_by(tokens.c.name))]


def trust_token(store: Store, name: str, trusted: bool) -> Held | None:
    """Mark a token trusted or not: its sessions that passed a judgement vouch (are
    references) from now on, or no longer, when the sessions judged against them are
    judged again. None when there is no such token, else those the judgements held."""
    with store.writing("the token's trust") as connection:
        if not connection.execute(tokens.update().where(tokens.c.name == name)
                                  .values(trusted=int(trusted))).rowcount:
            return None
        theirs = (sessions.c.token == name, sessions.c.review_state == Review.PASSED.value)
        if trusted:
            connection.execute(sessions.update().where(*theirs).values(vouched=1))
            return []
        before = reference_figures(connection)
        gone = connection.execute(sa.select(sessions.c.machine_name, sessions.c.processor_key)
                                  .where(*theirs, sessions.c.vouched == 1)).all()
        connection.execute(sessions.update().where(*theirs).values(vouched=0))
        return judge_again(connection, [m for m, _ in gone], [p for _, p in gone], before)


def revoke_token(store: Store, name: str, withdraw: bool = False) -> tuple[int, Held] | None:
    """Revoke a token; withdraw: also take the sessions it sent out of the ranking and the
    comparisons, and judge again the sessions their leaving changes (the machines' standing
    sessions, the sessions of their processors that passed or are held, every one when the
    references' top moved), the honest owners' too. None when there is no such token, else the
    sessions withdrawn and those the judgements held."""
    with store.writing("the revocation") as connection:
        if not connection.execute(tokens.update().where(tokens.c.name == name)
                                  .values(revoked=1)).rowcount:
            return None
        if not withdraw:
            return 0, []
        before = reference_figures(connection)
        gone = connection.execute(sa.select(sessions.c.machine_name, sessions.c.processor_key)
                                  .where(sessions.c.token == name, sessions.c.withdrawn == 0,
                                         sessions.c.ranked == 1)).all()
        count = int(connection.execute(sessions.update().where(sessions.c.token == name)
                                       .values(withdrawn=1)).rowcount)
        return count, judge_again(connection, [m for m, _ in gone], [p for _, p in gone],
                                  before)


def restore_token_sessions(store: Store, name: str) -> tuple[int, Held] | None:
    """Put back the sessions a token sent that were withdrawn, the ranked ones judged first
    (neither held nor decided by a person before); None when there is no such token, else
    how many and those the judgements held."""
    with store.writing("the restoration") as connection:
        if connection.execute(sa.select(tokens.c.name).where(tokens.c.name == name)).first() \
                is None:
            return None
        back = (sessions.c.token == name, sessions.c.withdrawn == 1)
        reference = reference_figures(connection)
        judged = list(connection.execute(sa.select(sessions.c.id).where(
            *back, sessions.c.ranked == 1,
            sessions.c.review_state.in_([Review.UNJUDGED.value, Review.PASSED.value]))).scalars())
        count = int(connection.execute(sessions.update().where(*back)
                                       .values(withdrawn=0)).rowcount)
        return count, judge_stored(connection, judged, reference)
