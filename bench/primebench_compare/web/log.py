"""The service's log: one JSON object a line (JSON lines), on stderr or in a
file that SIGHUP reopens (for log rotation). Each request gives one line,
fields in this order:

    time, client, method, path, status, ms, bytes, token, session, machine,
    outcome, reason

where token is the token's name (never the token), session, machine and
outcome are an upload's, and reason is a refusal's one-line words. Whatever
in them is shaped like a token (or its secret part) is written as "-": a
client may put its token anywhere, in the path, the query or a header. The store
going away and coming back give one line each, {"time", "event", "reason"}.
docs/server.md shows lines of each kind."""

from __future__ import annotations

import datetime
import json
import os
import re
import sys
import threading
import time
from contextvars import ContextVar
from pathlib import Path
from typing import IO, Any, Awaitable, Callable, MutableMapping
from urllib.parse import parse_qsl, urlencode

from .. import store

Scope = MutableMapping[str, Any]
Message = MutableMapping[str, Any]

# What a request adds to its line as it is served (the token's name, an upload's
# session, a refusal's reason); set to a fresh dict for each request.
fields: ContextVar[dict[str, Any] | None] = ContextVar("log_fields", default=None)
# Query parameters whose values are never written, whatever a client puts in them.
SECRET_NAME = re.compile(r"token|secret|passw|key|auth", re.IGNORECASE)
# A token (pbt_KEY_SECRET) or a piece of one: in a run of the secret's characters (URL-safe
# base64), the prefix and what follows it, or the whole run when it is as long as half a
# secret with letters of both cases, as a random one is; a session's UUID, in lower case, is
# not one. Each run is looked at once, so the cost is linear in the text.
TOKEN_RUN = re.compile(r"[\w-]+", re.ASCII)
TOKEN_PREFIX = "pbt_"
HALF_SECRET = 22
# The fields of a line whose values the service itself made: written as they are.
OWN_FIELDS = ("time", "method", "status", "ms", "bytes", "token", "outcome", "event")


def note(**values: Any) -> None:
    """Add these fields to the line of the request being served."""
    found = fields.get()
    if found is not None:
        found.update({k: v for k, v in values.items() if v is not None})


def now() -> str:
    return datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="milliseconds")


def redacted(text: str) -> str:
    """The text with whatever is shaped like a token written as "-"."""
    return TOKEN_RUN.sub(_redacted_run, text)


def _redacted_run(found: re.Match[str]) -> str:
    run = found.group()
    if len(run) >= HALF_SECRET and any(c.islower() for c in run) \
            and any(c.isupper() for c in run):
        return "-"
    start = run.lower().find(TOKEN_PREFIX)
    return run if start < 0 else run[:start] + "-"


def logged_path(path: str, query: bytes) -> str:
    """The path with its query, the values of secret-looking parameters left out and
    whatever is shaped like a token written as "-"."""
    if not query:
        return redacted(path)
    pairs = parse_qsl(query.decode("latin-1"), keep_blank_values=True)
    return redacted(path) + "?" + urlencode(
        [(redacted(k), "-" if SECRET_NAME.search(k) else redacted(v)) for k, v in pairs])


def client_address(scope: Scope) -> str | None:
    """Who sent the request: the peer, or the client a trusted proxy names. A proxy on the
    same host forwarding a client on that host too leaves the server no untrusted address
    to name (uvicorn then gives none): that client is the first the proxy names."""
    client = scope.get("client")
    if client and client[0]:
        return redacted(str(client[0]))
    for name, value in scope.get("headers", []):
        if name == b"x-forwarded-for":
            first = value.decode("latin-1").split(",")[0].strip()
            return redacted(first) or None
    return None


def logged(line: dict[str, Any]) -> dict[str, Any]:
    """A line's fields as written: whatever a client sent shown with no token in it."""
    return {k: redacted(v) if isinstance(v, str) and k not in OWN_FIELDS else v
            for k, v in line.items()}


class Log:
    """Lines written whole, one at a time; a file is reopened (appended to) on
    the first line after reopen() is asked for, as a signal handler may not
    take the lock that a write holds."""

    def __init__(self, path: Path | None = None) -> None:
        self.path = path
        self.lock = threading.Lock()
        self.stream: IO[str] = sys.stderr if path is None else self._open()
        self.reopen_asked = False
        self.store_away = False
        self.store_back_at = 0.0  # time.monotonic() when the store last came back

    def _open(self) -> IO[str]:
        assert self.path is not None
        # 0600 whatever the umask: the log names the machines of a private service.
        return open(self.path, "a", encoding="utf-8",
                    opener=lambda path, flags: os.open(path, flags, 0o600))

    def reopen(self) -> None:
        self.reopen_asked = True

    def write(self, line: dict[str, Any]) -> None:
        text = json.dumps({"time": now(), **line}, ensure_ascii=False) + "\n"
        with self.lock:
            if self.reopen_asked and self.path is not None:
                self.reopen_asked = False
                try:
                    fresh = self._open()
                except OSError:
                    fresh = None  # the old file keeps the lines until the next try
                if fresh is not None:
                    self.stream.close()
                    self.stream = fresh
            try:
                self.stream.write(text)
                self.stream.flush()
            except (OSError, ValueError):
                pass  # a full disk or a closed stderr must not fail the request

    def store_gone(self, reason: str) -> None:
        """The store cannot be reached: logged once until it answers again. A call
        that began before the store came back and fails late says nothing new."""
        began = (fields.get() or {}).get("_began", time.monotonic())
        if not self.store_away and began >= self.store_back_at:
            self.store_away = True
            self.write({"event": "store unavailable", "reason": reason})

    def store_answered(self) -> None:
        if self.store_away:
            self.store_away = False
            self.store_back_at = time.monotonic()
            self.write({"event": "store back"})


class AccessLog:
    """ASGI middleware: one line per HTTP request once its answer is sent."""

    def __init__(self, app: Callable[..., Awaitable[None]], log: Log) -> None:
        self.app = app
        self.log = log

    async def __call__(self, scope: Scope, receive: Callable[[], Awaitable[Message]],
                       send: Callable[[Message], Awaitable[None]]) -> None:
        if scope["type"] != "http":
            await self.app(scope, receive, send)
            return
        start = time.monotonic()
        path = logged_path(scope.get("root_path", "") + scope["path"],
                           scope.get("query_string", b""))
        mine: dict[str, Any] = {"_began": start}
        fields.set(mine)
        answer = {"status": 500, "bytes": 0}

        async def watched(message: Message) -> None:
            if message["type"] == "http.response.start":
                answer["status"] = message["status"]
            elif message["type"] == "http.response.body":
                answer["bytes"] += len(message.get("body", b""))
            await send(message)

        try:
            await self.app(scope, receive, watched)
        finally:
            self.log.write(logged({
                "client": client_address(scope), "method": scope["method"],
                "path": path, "status": answer["status"],
                "ms": round((time.monotonic() - start) * 1000, 1), "bytes": answer["bytes"],
                **{k: v for k, v in mine.items() if not k.startswith("_")}}))
            asked = store.statements.get()
            if answer["status"] < 500 and asked and asked[0] > 0:
                self.log.store_answered()  # a call that reached the store, after it was away
