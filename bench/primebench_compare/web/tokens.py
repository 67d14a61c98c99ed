"""Tokens of the service: 'pbt_KEY_SECRET', of which the store keeps the KEY
(to find the token) and only an scrypt hash of the SECRET. A token is shown
once, when it is made."""

from __future__ import annotations

import datetime
import hashlib
import hmac
import secrets
import threading
from dataclasses import dataclass

from .. import store

# read: reads a private service; upload: reads and uploads; admin: all, removals too.
SCOPES = ("read", "upload", "admin")
UPLOADING = ("upload", "admin")
PREFIX = "pbt_"
# scrypt's cost: about 16 MiB and a few tens of milliseconds for each check.
N, R, P = 1 << 14, 8, 1


def digest(secret: str, salt: bytes) -> bytes:
    return hashlib.scrypt(secret.encode(), salt=salt, n=N, r=R, p=P, dklen=32)


def add(db: store.Store, name: str, scope: str, machines: list[str] | None = None,
        trusted: bool = False) -> str:
    """Make a token and store its hash; the token, to be shown once. machines: the only
    machine names it may file under (None: any); trusted: an admin vouches for what it
    sends."""
    key, secret = secrets.token_hex(6), secrets.token_urlsafe(32)
    salt = secrets.token_bytes(16)
    created = datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds")
    store.add_token(db, name, key, scope, salt, digest(secret, salt), created, machines,
                    trusted)
    return f"{PREFIX}{key}_{secret}"


@dataclass
class Holder:
    """Who a valid token is: its name, scope and the machines it may file under."""

    name: str
    scope: str
    machines: list[str] | None


class Checker:
    """Checks tokens against the store. The store is asked each time, so that a
    revocation counts at once; the costly scrypt of a token already found good
    is remembered (by its own hash) for this process."""

    def __init__(self, db: store.Store) -> None:
        self.store = db
        self.good: set[bytes] = set()
        self.lock = threading.Lock()

    def scope(self, token: str) -> str | None:
        """The token's scope, or None when it is unknown, wrong or revoked."""
        found = self.holder(token)
        return None if found is None else found.scope

    def holder(self, token: str) -> Holder | None:
        """The token's holder, or None when it is unknown, wrong or revoked."""
        if not token.startswith(PREFIX):
            return None
        key, _, secret = token[len(PREFIX):].partition("_")
        if not key or not secret or len(token) > 200:
            return None
        found = store.find_token(self.store, key)
        if found is None:
            return None
        salt, stored = found.salt, found.hash
        if found.revoked:
            return None
        memo = hashlib.sha256(token.encode() + stored).digest()
        with self.lock:
            known = memo in self.good
        if not known:
            if not hmac.compare_digest(digest(secret, salt), stored):
                return None
            with self.lock:
                self.good.add(memo)
        return Holder(found.name, found.scope, found.machines)
