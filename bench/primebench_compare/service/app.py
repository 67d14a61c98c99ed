"""The service's application: create_app(store, private) gives a FastAPI
application whose routes validate with the model, call the store of
history.py and render with the model's JSON and CSV forms.

For code that adds routes (pages) on top:
- app.state.store is the history.Store, app.state.private whether reads need
  a token, app.state.tokens the tokens.Checker;
- reader and uploader, admin are dependencies that check a request's token
  (Authorization: Bearer TOKEN) and raise ApiError 401/403 otherwise;
- ApiError(status, message) becomes {"error": message} with that status;
  history.StoreUnavailable becomes 503 with Retry-After;
- every response carries X-SQL-Statements, the statements its call ran.
The OpenAPI document is served at /api/openapi.json; no page loads anything
from another host."""

from __future__ import annotations

import csv
import io
from dataclasses import asdict
from typing import Any, Awaitable, Callable, MutableMapping

from fastapi import Depends, FastAPI, Query, Request
from fastapi.exceptions import RequestValidationError
from fastapi.responses import JSONResponse, PlainTextResponse, Response
from starlette.concurrency import run_in_threadpool

from .. import history, merge
from ..model import MAX_UPLOAD_BYTES, RUN_COLUMNS, UUID_FORM, BadUpload, Json, machine_key, \
    read_upload, run_to_row, session_flags
from . import tokens

MAX_PAGE = 500
MAX_COMPARED = 32  # machines in one comparison

Scope = MutableMapping[str, Any]
Message = MutableMapping[str, Any]


class ApiError(Exception):
    def __init__(self, status: int, message: str) -> None:
        super().__init__(message)
        self.status = status
        self.message = message


def error_response(status: int, message: str, headers: dict[str, str] | None = None
                   ) -> JSONResponse:
    return JSONResponse({"error": message}, status_code=status, headers=headers)


class CountStatements:
    """ASGI middleware: counts the SQL statements of each call into X-SQL-Statements."""

    def __init__(self, app: Callable[..., Awaitable[None]]) -> None:
        self.app = app

    async def __call__(self, scope: Scope, receive: Callable[[], Awaitable[Message]],
                       send: Callable[[Message], Awaitable[None]]) -> None:
        if scope["type"] != "http":
            await self.app(scope, receive, send)
            return
        counter = [0]
        history.statements.set(counter)

        async def counted(message: Message) -> None:
            if message["type"] == "http.response.start":
                message.setdefault("headers", [])
                message["headers"] = [*message["headers"],
                                      (b"x-sql-statements", str(counter[0]).encode()),
                                      (b"x-content-type-options", b"nosniff")]
            await send(message)

        await self.app(scope, receive, counted)


def bearer(request: Request) -> str | None:
    words = request.headers.get("authorization", "").split()
    return words[1] if len(words) == 2 and words[0].lower() == "bearer" else None


def checked_holder(request: Request) -> tokens.Holder:
    """Who the request's token is; ApiError 401 when there is none, or it is
    wrong or revoked."""
    token = bearer(request)
    if token is None:
        raise ApiError(401, "a token is needed: send Authorization: Bearer TOKEN")
    checker: tokens.Checker = request.app.state.tokens
    holder = checker.holder(token)
    if holder is None:
        raise ApiError(401, "the token is not valid (unknown, wrong or revoked)")
    return holder


def checked_scope(request: Request) -> str:
    return checked_holder(request).scope


def reader(request: Request) -> None:
    """Reads are open unless the service is private."""
    if request.app.state.private:
        checked_scope(request)


def uploader(request: Request) -> tokens.Holder:
    return checked_holder(request)


def admin(request: Request) -> None:
    if checked_scope(request) != "admin":
        raise ApiError(403, "this call needs a token of scope admin")


def page(items: list[Any], offset: int, limit: int) -> Json:
    """A page of a list fetched with one item more than the limit."""
    return {"items": [asdict(item) for item in items[:limit]], "offset": offset, "limit": limit,
            "next": offset + limit if len(items) > limit else None}


def session_key(key: str) -> str:
    if not UUID_FORM.fullmatch(key):
        raise ApiError(404, "no such session: sessions are named by their UUID")
    return key


Offset = Query(0, ge=0, le=1 << 31, description="items to skip")
Limit = Query(100, ge=1, le=MAX_PAGE, description="items in the page")


def create_app(store: history.Store, private: bool = False) -> FastAPI:
    """The service on this store; private: reads need a token too."""
    app = FastAPI(title="primebench results", version="1",
                  description="Sessions of bench/compare from many machines: upload, "
                              "list, compare.",
                  docs_url=None, redoc_url=None, openapi_url="/api/openapi.json")
    app.state.store = store
    app.state.private = private
    app.state.tokens = tokens.Checker(store)
    app.add_middleware(CountStatements)

    @app.exception_handler(ApiError)
    async def api_error(_request: Request, error: ApiError) -> JSONResponse:
        headers = {"WWW-Authenticate": "Bearer"} if error.status == 401 else None
        return error_response(error.status, error.message, headers)

    @app.exception_handler(history.StoreUnavailable)
    async def unavailable(_request: Request, error: history.StoreUnavailable) -> JSONResponse:
        return error_response(503, "the store cannot be reached just now; try again",
                              {"Retry-After": "2"})

    @app.exception_handler(history.HistoryError)
    async def store_error(_request: Request, error: history.HistoryError) -> JSONResponse:
        return error_response(500, "the store failed this call")

    @app.exception_handler(RequestValidationError)
    async def invalid(_request: Request, error: RequestValidationError) -> JSONResponse:
        first = error.errors()[0]
        where = ".".join(str(part) for part in first["loc"])
        return error_response(422, f"{where}: {first['msg']}")

    @app.get("/api/health", summary="The service is up (the store is not asked)")
    def health() -> Json:
        return {"status": "ok"}

    @app.get("/api/machines", summary="The machines, by name, a page at a time",
             dependencies=[Depends(reader)])
    def machines(offset: int = Offset, limit: int = Limit) -> Json:
        return page(history.list_machines(store, offset, limit + 1), offset, limit)

    @app.get("/api/sessions", summary="Sessions oldest first, of one machine when given",
             dependencies=[Depends(reader)])
    def sessions(machine: str | None = Query(None, max_length=200), offset: int = Offset,
                 limit: int = Limit) -> Json:
        return page(history.list_sessions(store, machine, offset, limit + 1), offset, limit)

    @app.post("/api/sessions", summary="Upload a session (the document of GET "
                                       "/api/sessions/ID); stored once by its UUID",
              status_code=201,
              responses={200: {"description": "already stored"}, 403: {}, 413: {}, 422: {}})
    async def upload(request: Request, holder: tokens.Holder = Depends(uploader)
                     ) -> JSONResponse:
        length = request.headers.get("content-length", "")
        if length.isdigit() and int(length) > MAX_UPLOAD_BYTES:
            raise ApiError(413, f"the upload is larger than {MAX_UPLOAD_BYTES} bytes")
        body = bytearray()
        async for chunk in request.stream():
            body += chunk
            if len(body) > MAX_UPLOAD_BYTES:
                raise ApiError(413, f"the upload is larger than {MAX_UPLOAD_BYTES} bytes")
        try:
            sent = read_upload(bytes(body))
        except BadUpload as error:
            raise ApiError(422, str(error)) from None
        if holder.machines is not None and machine_key(sent.name) not in {
                machine_key(name) for name in holder.machines}:
            raise ApiError(403, f"the token {holder.name!r} may file only under "
                                f"{', '.join(repr(name) for name in holder.machines)}, "
                                f"not {sent.name!r}")
        _, new = await run_in_threadpool(history.store_upload, store, sent.uuid, sent.session,
                                         sent.runs, sent.name, holder.name)
        return JSONResponse({"id": sent.uuid, "stored": new}, status_code=201 if new else 200)

    @app.get("/api/sessions/{key}", summary="One session with all its runs",
             dependencies=[Depends(reader)])
    def one_session(key: str) -> Json:
        try:
            return history.load_upload(store, session_key(key)).to_json()
        except KeyError:
            raise ApiError(404, "no such session") from None

    @app.get("/api/sessions/{key}/runs.csv", summary="One session's runs as CSV",
             dependencies=[Depends(reader)], response_class=PlainTextResponse)
    def session_csv(key: str) -> Response:
        try:
            _, runs = history.load_session(store, session_key(key))
        except KeyError:
            raise ApiError(404, "no such session") from None
        out = io.StringIO()
        writer = csv.writer(out)
        writer.writerow(RUN_COLUMNS)
        writer.writerows(run_to_row(run) for run in runs)
        return Response(out.getvalue(), media_type="text/csv; charset=utf-8",
                        headers={"Content-Disposition": f'attachment; filename="{key}.csv"'})

    @app.delete("/api/sessions/{key}", summary="Remove a session (admin)", status_code=204,
                dependencies=[Depends(admin)])
    def remove(key: str) -> Response:
        if not history.delete_session(store, session_key(key)):
            raise ApiError(404, "no such session")
        return Response(status_code=204)

    @app.get("/api/compare", summary="The session that stands for each machine (its latest "
                                     "ranked session, else its latest complete one; never "
                                     "a withdrawn or held one) side by side, as "
                                     "bench/compare merge makes it",
             dependencies=[Depends(reader)])
    def compare(machine: list[str] = Query(..., max_length=200)) -> Json:
        if len(machine) > MAX_COMPARED:
            raise ApiError(422, f"machine: at most {MAX_COMPARED} machines")
        if len({machine_key(name) for name in machine}) != len(machine):
            raise ApiError(422, "machine: a machine is named twice")
        standing = history.standing_sessions(store, machine)
        chosen = [standing.get(machine_key(name)) for name in machine]
        missing = [name for name, found in zip(machine, chosen) if found is None]
        if missing:
            raise ApiError(404, f"no complete session of machine {missing[0]!r} that is "
                                f"neither withdrawn nor held for review")
        found = [c for c in chosen if c is not None]
        table = merge.merged([c.session for c in found], [c.name for c in found])
        return {**table.to_json(), "sessions": [c.uuid for c in found],
                "ranked": [c.ranked for c in found],
                "flags": [session_flags(c.session) + c.marks.words() for c in found],
                "tokens": [c.marks.token for c in found]}

    @app.get("/api/timeline", summary="One build's figures over time on one machine",
             dependencies=[Depends(reader)])
    def timeline(machine: str = Query(..., max_length=200),
                 build: str = Query(..., max_length=200), offset: int = Offset,
                 limit: int = Limit) -> Json:
        return page(history.build_trend(store, build, machine, offset, limit + 1), offset, limit)

    return app
