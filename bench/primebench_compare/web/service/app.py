"""The service's application: create_app(store, private) gives a FastAPI
application whose routes validate with the model, call the store's
interface (store/) and render with the model's JSON and CSV forms.

For code that adds routes (pages) on top:
- app.state.store is the open store.Store, app.state.private whether reads need
  a token, app.state.tokens the tokens.Checker;
- reader and uploader, admin are dependencies that check a request's token
  (Authorization: Bearer TOKEN) and raise ApiError 401/403 otherwise;
- ApiError(status, message) becomes {"error": message} with that status;
  store.StoreUnavailable becomes 503 with Retry-After;
- every response carries X-SQL-Statements, the statements its call ran;
- app.state.log is the log.Log that each request writes its line to (log.note
  adds fields to it); app.state.error_page, when pages are added, renders an
  error as a page for the paths outside /api.
The OpenAPI document is served at /api/openapi.json: the upload's body is
model/upload_form's sent form, every answer a model of answers.py, every
refusal {"error": reason}; no page loads anything from another host. Under a
root path (--root-path /results), a request's path may come with the prefix (a
proxy that passes it on) or without it (one that strips it); links are made
with it either way."""

from __future__ import annotations

import json
import re
import unicodedata
import urllib.parse
from dataclasses import asdict
from typing import Any, Awaitable, Callable, MutableMapping

from fastapi import Depends, FastAPI, Query, Request
from fastapi.exceptions import RequestValidationError
from fastapi.dependencies.utils import get_flat_dependant
from fastapi.responses import JSONResponse, PlainTextResponse, Response
from fastapi.routing import APIRoute
from pydantic.schema import schema
from starlette.concurrency import run_in_threadpool
from starlette.exceptions import HTTPException as StarletteHTTPException

from ... import store
from ...report import merge, runs_csv
from ...figures import stats
from ...model import BadUpload, Json, session_flags
from ...model.names import machine_key, processor_key
from ...model.upload import MAX_UPLOAD_BYTES, UUID_FORM, Upload
from ...model.upload_form import UPLOAD_FORMS, read_upload
from .. import MAX_COMPARED, processors
from ..pages import views
from . import log as service_log, tokens
from .answers import (Comparison, Health, MachinesPage, Processor, ProcessorsPage, ServedUpload,
                      SessionsPage, Stored, TimelinePage, answers)

MAX_PAGE = 500
MAX_QUERY_VALUE = 1000  # characters: no name the store holds is longer
# A whole number as a query or path takes: ASCII digits only, as Python's int() would also
# read other scripts' digits and signs and spaces, and raises past 4,300 digits.
WHOLE_NUMBER = re.compile(r"[0-9]{1,18}", re.ASCII)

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

    async def __call__(self, scope: Scope, receive: Callable[[], Awaitable[Message]],
                       send: Callable[[Message], Awaitable[None]]) -> None:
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

    async def __call__(self, scope: Scope, receive: Callable[[], Awaitable[Message]],
                       send: Callable[[Message], Awaitable[None]]) -> None:
        if scope["type"] == "http" and scope["method"] == "HEAD":
            scope = {**scope, "method": "GET"}
        await self.app(scope, receive, send)


class RefuseHostile:
    """ASGI middleware: a request whose path or query is not text the service
    can hold is answered 422 before any route sees it."""

    def __init__(self, app: Callable[..., Awaitable[None]]) -> None:
        self.app = app

    async def __call__(self, scope: Scope, receive: Callable[[], Awaitable[Message]],
                       send: Callable[[Message], Awaitable[None]]) -> None:
        reason = hostile(scope) if scope["type"] == "http" else None
        if reason is None:
            await self.app(scope, receive, send)
        else:
            service_log.note(reason=reason)
            await error_response(422, reason)(scope, receive, send)


def known_parameters(request: Request) -> None:
    """A call's query holds only the parameters it takes: a misspelt one would
    be silently ignored otherwise."""
    route = request.scope.get("route")
    if isinstance(route, APIRoute):
        taken = get_flat_dependant(route.dependant).query_params
        known = {param.alias for param in taken}
        unknown = [key for key in request.query_params if key not in known]
        if unknown:
            raise ApiError(422, f"{unknown[0][:40]!r} is not a parameter of this call")
        for param in taken:
            whole = isinstance(param.type_, type) and issubclass(param.type_, int)
            if whole and not all(WHOLE_NUMBER.fullmatch(value) for value in
                                              request.query_params.getlist(param.alias)):
                raise ApiError(422, f"query.{param.alias}: a whole number is written in "
                                    f"the digits 0-9 alone, at most 18 of them")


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
    service_log.note(token=holder.name)
    return holder


def checked_scope(request: Request) -> str:
    return checked_holder(request).scope


def reader(request: Request) -> None:
    """Reads are open unless the service is private."""
    if request.app.state.private:
        checked_scope(request)


def uploader(request: Request) -> tokens.Holder:
    service_log.note(outcome="refused")  # until it is stored
    holder = checked_holder(request)
    if holder.scope not in tokens.UPLOADING:
        raise ApiError(403, "this call needs a token of scope upload or admin; "
                            "a token of scope read only reads")
    return holder


def admin(request: Request) -> None:
    if checked_scope(request) != "admin":
        raise ApiError(403, "this call needs a token of scope admin")


# Who may make a call is checked before what it asks: a private service tells
# nothing of its calls to a client without a token.
READING = [Depends(reader), Depends(known_parameters)]
UPLOADING = [Depends(uploader), Depends(known_parameters)]
ADMINISTERING = [Depends(admin), Depends(known_parameters)]


# Lists that a store of a million sessions makes deep are paged past this by key (after):
# an offset reads every item it skips.
MAX_OFFSET = 10_000


def shallow(offset: int) -> int:
    if offset > MAX_OFFSET:
        raise ApiError(422, f"query.offset: past {MAX_OFFSET} a page is asked for by key: "
                            f"give after=ID, the after of the page before")
    return offset


def page(items: list[Any], offset: int, limit: int, key: str | None = None) -> Json:
    """A page of a list fetched with one item more than the limit; with the key of the
    next page (the attribute key of its last item) as after, when the list has one."""
    more = len(items) > limit
    found = {"items": [asdict(item) for item in items[:limit]], "offset": offset, "limit": limit,
             "next": offset + limit if more else None}
    if key is not None:
        found["after"] = getattr(items[limit - 1], key) if more else None
    return found


def session_key(key: str) -> str:
    if not UUID_FORM.fullmatch(key):
        raise ApiError(404, "no such session: sessions are named by their UUID")
    return key


def store_checked(db: store.Store, sent: Upload, token: str | None = None,
                  scoped: bool = False) -> tuple[int, bool, str | None]:
    """Store an upload with the figures its runs give, once by its UUID, recording
    the name of the token that sent it; its number, whether it is new and why it
    is held for review (None when it is not). ApiError 422 when its
    summary states a figure its runs do not give, 409 when its UUID is stored
    already with other content (more than rounding its figures or writing its
    date in another zone changes: stats.first_difference), 422 when it names a
    new machine that looks like another, unless its token is scoped to machines
    of its own (whose names an admin chose)."""
    session, runs, differs = stats.worked_out(sent.session, sent.runs)
    if differs is not None and sent.figures:
        raise ApiError(422, f"summary: {differs}")
    try:
        number, new, held = store.store_upload(db, sent.uuid, session, runs, sent.name, token,
                                               look_alikes=scoped)
    except store.LookAlike as error:
        raise ApiError(422, str(error)) from None
    if not new:
        def content(upload: Upload) -> object:
            return json.loads(json.dumps(upload.to_json()))
        stored = store.load_upload(db, sent.uuid)
        # Filed under the spelling stored first of the same machine: the same name.
        name = stored.name if machine_key(stored.name) == machine_key(sent.name) else sent.name
        differs = stats.first_difference(content(stored),
                                         content(Upload(sent.uuid, name, session, runs)))
        if differs is not None:
            raise ApiError(409, f"session {sent.uuid} is stored already with other content "
                                f"(its {differs[:80]}): a changed session needs a new id")
    return number, new, held


class CsvText(PlainTextResponse):
    media_type = "text/csv"  # the charset is added once, by the response


COMPONENTS = "#/components/schemas/"
SENT_UPLOAD = COMPONENTS + UPLOAD_FORMS[False].__name__
RUNS_ALONE = ("A session's summary and runs. The summary states every figure of its builds "
              "(each checked against the runs) or none: an upload of runs alone, whose "
              "figures the service works out from the runs; a run may then leave out its "
              "process time, switches, time off the CPU, disturbed mark and reason.")
READ_REFUSALS = (401, 403, 422, 503)  # 401 and 403 only when the service is private

Offset = Query(0, ge=0, le=1 << 31, description="items to skip")
Limit = Query(100, ge=1, le=MAX_PAGE, description="items in the page")
After = Query(0, ge=0, le=1 << 31, description="only the sessions after this session id: "
              "the answer's after, the key of the next page, which however deep is found "
              "at once (an offset reads every item it skips)")


def is_page(request: Request) -> bool:
    return not request.url.path.startswith(request.scope.get("root_path", "") + "/api")


def create_app(db: store.Store, private: bool = False,
               log: service_log.Log | None = None, prefix: str = "") -> FastAPI:
    """The service on this store; private: reads need a token too; log: where
    each request's line goes (stderr by default); prefix: the path it is served
    under behind a proxy."""
    app = FastAPI(title="primebench results", version="1",
                  description="Sessions of bench/compare from many machines: upload, "
                              "list, compare.",
                  docs_url=None, redoc_url=None, openapi_url="/api/openapi.json")
    app.state.store = db
    app.state.private = private
    app.state.tokens = tokens.Checker(db)
    app.state.log = log or service_log.Log()
    app.state.error_page = None
    app.add_middleware(CountStatements)
    app.add_middleware(HeadAsGet)
    app.add_middleware(RefuseHostile)
    app.add_middleware(service_log.AccessLog, log=app.state.log)
    # Outermost: the log sees the path as served, whether the proxy stripped the prefix.
    app.add_middleware(RootPath, prefix=prefix)

    def refused(request: Request, status: int, message: str,
                headers: dict[str, str] | None = None) -> Response:
        """The answer to a call that is refused or fails: its reason in the log, and
        {"error": reason} for the API or a page saying so for the pages."""
        service_log.note(reason=message)
        if app.state.error_page is not None and is_page(request):
            page: Response = app.state.error_page(request, status, message, headers)
            return page
        return error_response(status, message, headers)

    @app.exception_handler(ApiError)
    async def api_error(request: Request, error: ApiError) -> Response:
        headers = {"WWW-Authenticate": "Bearer"} if error.status == 401 else None
        return refused(request, error.status, error.message, headers)

    @app.exception_handler(store.StoreUnavailable)
    async def unavailable(request: Request, error: store.StoreUnavailable) -> Response:
        app.state.log.store_gone(str(error))
        return refused(request, 503, "the store cannot be reached just now; try again",
                       {"Retry-After": "2"})

    @app.exception_handler(store.StoreError)
    async def store_error(request: Request, error: store.StoreError) -> Response:
        service_log.note(error=str(error))
        return refused(request, 500, "the store failed this call")

    @app.exception_handler(StarletteHTTPException)
    async def http_error(request: Request, error: StarletteHTTPException) -> Response:
        # Unknown paths and methods answer as every other error does.
        message = {404: "no such call or page", 405: "this call does not take that method"}
        return refused(request, error.status_code,
                       message.get(error.status_code, str(error.detail)),
                       dict(getattr(error, "headers", None) or {}) or None)

    @app.exception_handler(RequestValidationError)
    async def invalid(request: Request, error: RequestValidationError) -> Response:
        first = error.errors()[0]
        where = ".".join(str(part) for part in first["loc"])
        return refused(request, 422, f"{where}: {first['msg']}")

    @app.get("/api/health", summary="The service is up (the store is not asked)",
             dependencies=[Depends(known_parameters)], response_model=None,
             responses=answers(Health, "up", 422))
    def health() -> Json:
        return {"status": "ok"}

    @app.get("/api/machines", summary="The machines, by name, a page at a time",
             dependencies=READING, response_model=None,
             responses=answers(MachinesPage, "a page of machines", *READ_REFUSALS))
    def machines(offset: int = Offset, limit: int = Limit) -> Json:
        return page(store.list_machines(db, offset, limit + 1), offset, limit)

    @app.get("/api/sessions", summary="Sessions oldest first, of one machine when given",
             dependencies=READING, response_model=None,
             responses=answers(SessionsPage, "a page of sessions", *READ_REFUSALS))
    def sessions(machine: str | None = Query(None, max_length=200), offset: int = Offset,
                 limit: int = Limit, after: int = After) -> Json:
        return page(store.list_sessions(db, machine, shallow(offset), limit + 1, after),
                    offset, limit, "id")

    @app.post("/api/sessions", summary="Upload a session (the document of GET "
                                       "/api/sessions/ID); stored once by its UUID",
              status_code=201, dependencies=UPLOADING, response_model=None,
              responses={**answers(Stored, "stored", 401, 403, 409, 413, 422, 503, status=201),
                         200: {"model": Stored, "description": "held already, the same"}},
              # The body is read as it streams (to stop at the size limit) and checked by
              # read_upload, so its form is declared here rather than as a parameter.
              openapi_extra={"requestBody": {"required": True, "description": RUNS_ALONE,
                                             "content": {"application/json": {
                                                 "schema": {"$ref": SENT_UPLOAD}}}}})
    async def upload(request: Request, holder: tokens.Holder = Depends(uploader)
                     ) -> JSONResponse:
        def refuse_larger(size: int) -> None:
            if size > MAX_UPLOAD_BYTES:
                raise ApiError(413, f"the upload is larger than {MAX_UPLOAD_BYTES} bytes")

        length = request.headers.get("content-length", "")
        if length.isdigit():  # said before it is sent; the stream is held to it too
            refuse_larger(int(length))
        body = bytearray()
        async for chunk in request.stream():
            body += chunk
            refuse_larger(len(body))
        try:  # off the event loop: checking a large upload takes a while
            sent = await run_in_threadpool(read_upload, bytes(body))
        except BadUpload as error:
            raise ApiError(422, str(error)) from None
        service_log.note(session=sent.uuid, machine=sent.name)
        if holder.machines is not None and machine_key(sent.name) not in {
                machine_key(name) for name in holder.machines}:
            raise ApiError(403, f"the token {holder.name!r} may file only under "
                                f"{', '.join(repr(name) for name in holder.machines)}, "
                                f"not {sent.name!r}")
        number, new, held = await run_in_threadpool(store_checked, db, sent, holder.name,
                                                    holder.machines is not None)
        service_log.note(outcome="stored" if new else "held already")
        # The page's address as this client reached the service, under its prefix.
        page = f"{str(request.base_url).rstrip('/')}/session/{number}"
        return JSONResponse({"id": sent.uuid, "stored": new, "session": number, "page": page,
                             "held": held}, status_code=201 if new else 200)

    @app.get("/api/sessions/{key}", summary="One session with all its runs",
             dependencies=READING, response_model=None,
             responses=answers(ServedUpload, "the session as uploaded, with the figures "
                                             "the service worked out", *READ_REFUSALS, 404))
    def one_session(key: str) -> Json:
        try:
            return store.load_upload(db, session_key(key)).to_json()
        except KeyError:
            raise ApiError(404, "no such session") from None

    @app.get("/api/sessions/{key}/runs.csv", summary="One session's runs as CSV",
             dependencies=READING, response_class=CsvText,
             responses=answers(None, "runs.csv", *READ_REFUSALS, 404,
                               media=f"{CsvText.media_type}; charset=utf-8"))
    def session_csv(key: str) -> Response:
        try:
            _, runs = store.load_session(db, session_key(key))
        except KeyError:
            raise ApiError(404, "no such session") from None
        return CsvText(runs_csv.text(runs),
                       headers={"Content-Disposition": f'attachment; filename="{key}.csv"'})

    @app.delete("/api/sessions/{key}", summary="Remove a session (admin)", status_code=204,
                dependencies=ADMINISTERING,
                responses=answers(None, "removed", *READ_REFUSALS, 404, status=204))
    def remove(key: str) -> Response:
        if not store.delete_session(db, session_key(key)):
            raise ApiError(404, "no such session")
        return Response(status_code=204)

    @app.get("/api/compare", summary="The session that stands for each machine (its latest "
                                     "ranked session, else its latest complete one; never "
                                     "a withdrawn or held one) side by side, as "
                                     "bench/compare merge makes it",
             dependencies=READING, response_model=None,
             responses=answers(Comparison, "the machines side by side", *READ_REFUSALS, 404))
    def compare(machine: list[str] = Query(..., max_length=200)) -> Json:
        if len(machine) > MAX_COMPARED:
            raise ApiError(422, f"machine: at most {MAX_COMPARED} machines")
        if len({machine_key(name) for name in machine}) != len(machine):
            raise ApiError(422, "machine: a machine is named twice")
        standing = store.standing_sessions(db, machine)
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
             dependencies=READING, response_model=None,
             responses=answers(TimelinePage, "a page of the build's figures",
                               *READ_REFUSALS))
    def timeline(machine: str = Query(..., max_length=200),
                 build: str = Query(..., max_length=200), offset: int = Offset,
                 limit: int = Limit, after: int = After) -> Json:
        return page(store.build_trend(db, build, machine, shallow(offset), limit + 1, after),
                    offset, limit, "session")

    def ranked_rows() -> list[tuple[store.Standing, views.RankRow]]:
        programs = frozenset(store.release_programs(db).items())
        return [(found, row) for found in
                store.standing_sessions(db, None, True).values()
                if (row := views.kept_rank_row(found.id, found.name, found.session,
                                               programs)) is not None]

    @app.get("/api/processors", summary="The processors of the ranked machines (models that "
                                        "read alike are one), with their machines' count and "
                                        "the median of their standing medians, a page at a "
                                        "time",
             dependencies=READING, response_model=None,
             responses=answers(ProcessorsPage, "a page of processors", *READ_REFUSALS))
    def processor_list(q: str = Query("", max_length=200, description="a part of the name"),
                       sort: str = Query("median", description="median (fastest first), "
                                                               "machines or name"),
                       offset: int = Offset, limit: int = Limit) -> Json:
        if sort not in processors.SORTS:
            raise ApiError(422, f"sort: expected {', '.join(processors.SORTS)}, not {sort[:40]!r}")
        items = processors.chosen(processors.processors(ranked_rows()), sort, q.strip())
        return page(items[offset:offset + limit + 1], offset, limit)

    @app.get("/api/processors/{name:path}", summary="One processor's ranked machines, fastest "
                                                   "first, each with its standing median and "
                                                   "its percentile among them (by any "
                                                   "spelling of the processor, or its key)",
             dependencies=READING, response_model=None,
             responses=answers(Processor, "the processor's machines", *READ_REFUSALS, 404))
    def one_processor(name: str) -> Json:
        key = processor_key(name[:MAX_QUERY_VALUE])
        found = None if key is None else processors.placed_standing(
            key, store.processor_standing(db, key))
        if found is None:
            raise ApiError(404, "no ranked machine has this processor")
        return asdict(found)

    published = app.openapi

    def openapi() -> Json:
        """FastAPI's document, with the upload's sent form (and the forms it holds)
        among its schemas, where the upload's request body refers to it."""
        if app.openapi_schema is None:
            document = published()
            forms = schema([UPLOAD_FORMS[False]], ref_prefix=COMPONENTS)["definitions"]
            document.setdefault("components", {}).setdefault("schemas", {}).update(forms)
        return app.openapi_schema  # type: ignore[return-value]

    app.openapi = openapi  # type: ignore[assignment]
    return app
