"""The service's ASGI middleware, outermost last as create_app adds them:
CountStatements (X-SQL-Statements, the statements each call ran), HeadAsGet,
RefuseHostile (a path or query that cannot name anything, 422 before any
route), log.AccessLog (the request's line), RootPath (served under a prefix
behind a proxy)."""

from __future__ import annotations

import unicodedata
import urllib.parse
from typing import Any, Awaitable, Callable, MutableMapping

from ... import store
from .. import log
from .errors import error_response

MAX_QUERY_VALUE = 1000  # characters: no name the store holds is longer

Scope = MutableMapping[str, Any]
Message = MutableMapping[str, Any]
Receive = Callable[[], Awaitable[Message]]
Send = Callable[[Message], Awaitable[None]]


class CountStatements:
    """ASGI middleware: counts the SQL statements of each call into X-SQL-Statements."""

    def __init__(self, app: Callable[..., Awaitable[None]]) -> None:
        self.app = app

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] != "http":
            await self.app(scope, receive, send)
            return
        counter = [0]
        store.statements.set(counter)

        async def counted(message: Message) -> None:
            if message["type"] == "http.response.start":
                message.setdefault("headers", [])
                message["headers"] = [*message["headers"],
                                      (b"x-sql-statements", str(counter[0]).encode()),
                                      (b"x-content-type-options", b"nosniff")]
            await send(message)

        await self.app(scope, receive, counted)


class RootPath:
    """ASGI middleware: serves the application under a path prefix, as a proxy
    forwards /results/... to it; the prefix is taken off the path if the proxy
    left it on, and set as the root path that links and redirects are made with."""

    def __init__(self, app: Callable[..., Awaitable[None]], prefix: str) -> None:
        self.app = app
        self.prefix = prefix

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] == "http" and self.prefix:
            path = scope["path"]
            if path == self.prefix or path.startswith(self.prefix + "/"):
                path = path[len(self.prefix):] or "/"
            # raw_path is left as sent, with its escapes: RefuseHostile reads it.
            scope = {**scope, "path": path, "root_path": self.prefix}
        await self.app(scope, receive, send)


def root_path(text: str) -> str:
    """A --root-path value as the prefix it is: '/results' of '/results/' or 'results'."""
    return ("/" + text.strip("/")) if text.strip("/") else ""


def hostile(scope: Scope) -> str | None:
    """Why a request's path or query cannot name anything the service holds
    (not UTF-8 once its escapes are undone, or holding a control character),
    in one line; None when it can. The store is never asked such a value:
    PostgreSQL refuses a NUL in any text."""
    raw_path = scope.get("raw_path") or scope.get("path", "").encode()
    parts = [("the path", urllib.parse.unquote_to_bytes(raw_path))]
    for pair in scope.get("query_string", b"").split(b"&"):
        key, _, value = pair.partition(b"=")
        for text in (key, value):
            parts.append(("the query", urllib.parse.unquote_to_bytes(text.replace(b"+", b" "))))
    for where, value in parts:
        try:
            text = value.decode("utf-8")
        except UnicodeDecodeError:
            return f"{where} is not UTF-8 once its %-escapes are undone"
        if any(unicodedata.category(c) in ("Cc", "Cs") for c in text):
            return f"{where} holds a control character"
        if where == "the query" and len(text) > MAX_QUERY_VALUE:
            return f"the query holds a value longer than {MAX_QUERY_VALUE} characters"
    return None


class HeadAsGet:
    """ASGI middleware: HEAD is answered as GET is, on the API as on the pages (the
    server sends the headers alone)."""

    def __init__(self, app: Callable[..., Awaitable[None]]) -> None:
        self.app = app

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] == "http" and scope["method"] == "HEAD":
            scope = {**scope, "method": "GET"}
        await self.app(scope, receive, send)


class RefuseHostile:
    """ASGI middleware: a request whose path or query is not text the service
    can hold is answered 422 before any route sees it."""

    def __init__(self, app: Callable[..., Awaitable[None]]) -> None:
        self.app = app

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        reason = hostile(scope) if scope["type"] == "http" else None
        if reason is None:
            await self.app(scope, receive, send)
        else:
            log.note(reason=reason)
            await error_response(422, reason)(scope, receive, send)
