"""Each token's fair share of the service: uploads a minute and new machines a day, the
service's settings (serve --uploads-per-minute, --new-machines-per-day) unless an admin
set the token's own (serve token limits). The counting is python3-limits' fixed windows,
over a storage in the service's own store, so that the processes of one service count
together without a daemon of their own. Past a limit: 429 with Retry-After."""

from __future__ import annotations

import math
import time
from dataclasses import dataclass
from limits import RateLimitItem, RateLimitItemPerDay, RateLimitItemPerMinute
from limits.storage import Storage
from limits.strategies import FixedWindowRateLimiter

from ... import store

DEFAULT_UPLOADS_PER_MINUTE = 120  # a fleet of a hundred hosts ending at once, and push --all
DEFAULT_MACHINES_PER_DAY = 200  # a fleet's first sessions
MOST_PER_LIMIT = 1_000_000  # a setting past this is no limit worth counting


class StoreCounts(Storage):
    """limits' storage, over the store's table of counts."""

    STORAGE_SCHEME = None  # made here only, never from a URI

    def __init__(self, db: store.Store) -> None:
        super().__init__()
        self.db = db

    def incr(self, key: str, expiry: int, elastic_expiry: bool = False,
             amount: int = 1) -> int:
        return store.bump_count(self.db, key, expiry, amount, time.time())

    def get(self, key: str) -> int:
        return store.count_of(self.db, key, time.time())[0]

    def get_expiry(self, key: str) -> int:
        return math.ceil(store.count_of(self.db, key, time.time())[1])

    def check(self) -> bool:
        return True

    def reset(self) -> int | None:
        store.clear_counts(self.db)
        return None

    def clear(self, key: str) -> None:
        store.clear_counts(self.db, key)


class OverLimit(Exception):
    """A token past one of its limits: the one line, and the seconds until it may again."""

    def __init__(self, message: str, retry_after: int) -> None:
        super().__init__(message)
        self.message = message
        self.retry_after = retry_after


@dataclass(frozen=True)
class Settings:
    uploads_per_minute: int = DEFAULT_UPLOADS_PER_MINUTE
    machines_per_day: int = DEFAULT_MACHINES_PER_DAY


class Quotas:
    """The limits of one service on its store."""

    def __init__(self, db: store.Store, settings: Settings) -> None:
        self.db = db
        self.settings = settings
        self.counts = StoreCounts(db)  # the limiter holds it by a weak reference only
        self.limiter = FixedWindowRateLimiter(self.counts)

    def limits(self, token: str) -> tuple[RateLimitItem, RateLimitItem]:
        own_uploads, own_machines = store.limits_of_token(self.db, token)
        uploads = self.settings.uploads_per_minute if own_uploads is None else own_uploads
        machines = self.settings.machines_per_day if own_machines is None else own_machines
        return RateLimitItemPerMinute(uploads), RateLimitItemPerDay(machines)

    def _hit(self, item: RateLimitItem, token: str, what: str) -> None:
        if not self.limiter.hit(item, "token", token):
            reset, _ = self.limiter.get_window_stats(item, "token", token)
            wait = max(1, math.ceil(reset - time.time()))
            raise OverLimit(f"the token {token!r} has sent {what}: try again in {wait} s",
                            wait)

    def count_upload(self, token: str) -> RateLimitItem:
        """Count an upload of the token, before its body is read; OverLimit past its
        limit. An upload refused later still counts: the work of reading it was done.
        The token's limit of new machines, for count_machine."""
        uploads, machines = self.limits(token)
        self._hit(uploads, token, f"{uploads.amount} uploads this minute, as many as it may")
        return machines

    def count_machine(self, token: str, name: str, machines: RateLimitItem) -> None:
        """Count a new machine of the token, when the store has none of this name;
        OverLimit past its limit."""
        if not store.machine_known(self.db, name):
            self._hit(machines, token, f"{machines.amount} new machines today, as many as "
                                       f"it may (an admin may allow it more: serve token "
                                       f"limits)")
