"""The counts behind the service's rate limits, in the store itself so that every
process of one service (--workers, or several behind a proxy) counts the same: each
key's count within its window, which ends at expires; and the limits an admin set for
a token. One statement each."""

from __future__ import annotations

import sqlalchemy as sa  # type: ignore[import]

from ..model.names import machine_key
from .database import Store
from .schema import counts, machines, token_limits

# One statement on SQLite (3.35 and later) and PostgreSQL alike: a count whose window has
# ended starts again at this amount, with a new window.
BUMP = sa.text(
    "INSERT INTO counts (key, count, expires) VALUES (:key, :amount, :now + :seconds) "
    "ON CONFLICT (key) DO UPDATE SET "
    "count = CASE WHEN counts.expires <= :now THEN :amount ELSE counts.count + :amount END, "
    "expires = CASE WHEN counts.expires <= :now THEN :now + :seconds ELSE counts.expires END "
    "RETURNING count")


def bump_count(store: Store, key: str, seconds: int, amount: int, now: float) -> int:
    """The key's count after adding amount to it; a window of seconds starts when the
    last one has ended."""
    with store.writing("a count") as connection:
        return int(connection.execute(BUMP, {"key": key, "amount": amount, "now": now,
                                             "seconds": seconds}).scalar_one())


def count_of(store: Store, key: str, now: float) -> tuple[int, float]:
    """(count, when its window ends) of the key; (0, now) when it has none running."""
    with store.reading() as connection:
        row = connection.execute(sa.select(counts.c.count, counts.c.expires)
                                 .where(counts.c.key == key)).first()
    return (0, now) if row is None or row.expires <= now else (int(row.count), row.expires)


def clear_counts(store: Store, key: str | None = None) -> None:
    """Forget the count of key, or every count."""
    with store.writing("the counts") as connection:
        connection.execute(counts.delete() if key is None else
                           counts.delete().where(counts.c.key == key))


def limits_of_token(store: Store, name: str) -> tuple[int | None, int | None]:
    """(uploads a minute, new machines a day) an admin set for the token; None for each
    that it left to the service's setting."""
    with store.reading() as connection:
        row = connection.execute(sa.select(token_limits.c.uploads_per_minute,
                                           token_limits.c.machines_per_day)
                                 .where(token_limits.c.token == name)).first()
    return (None, None) if row is None else (row.uploads_per_minute, row.machines_per_day)


def set_token_limits(store: Store, name: str, uploads_per_minute: int | None,
                     machines_per_day: int | None) -> None:
    """The token's own limits (None: the service's setting for that one)."""
    with store.writing("the token's limits") as connection:
        connection.execute(token_limits.delete().where(token_limits.c.token == name))
        if uploads_per_minute is not None or machines_per_day is not None:
            connection.execute(token_limits.insert().values(
                token=name, uploads_per_minute=uploads_per_minute,
                machines_per_day=machines_per_day))


def machine_known(store: Store, name: str) -> bool:
    """Whether the store has a machine of this name (in any of its spellings)."""
    with store.reading() as connection:
        return connection.execute(sa.select(machines.c.key)
                                  .where(machines.c.key == machine_key(name))).first() is not None
