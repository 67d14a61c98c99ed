"""The API's dependencies, shared by its routers: who may make a call (the
request's token, checked before what it asks: a private service tells nothing
of its calls to a client without one), that a query holds only the parameters
of its call, the store, and the paging of lists with its bounds."""

from __future__ import annotations

from dataclasses import asdict
from typing import Any

from fastapi import Depends, Query, Request
from fastapi.dependencies.utils import get_flat_dependant
from fastapi.routing import APIRoute

from ... import store
from ...model import Json
from ...model.names import NAME_BYTES, PROCESSOR_BYTES
from ...model.upload import UUID_FORM
from ...model.upload_form import bytes_described
from .. import access, log, tokens
from .errors import ApiError

MAX_PAGE = 500
# Lists that a store of a million sessions makes deep are paged past this by key (after):
# an offset reads every item it skips.
MAX_OFFSET = 10_000
READ_REFUSALS = (401, 403, 422, 503)  # 401 and 403 only when the service is private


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
            if whole and not all(access.WHOLE_NUMBER.fullmatch(value) for value in
                                              request.query_params.getlist(param.alias)):
                raise ApiError(422, f"query.{param.alias}: a whole number is written in "
                                    f"the digits 0-9 alone, at most 18 of them")


def checked_holder(request: Request) -> tokens.Holder:
    """Who the request's token is; ApiError 401 when there is none, or it is
    wrong or revoked."""
    token = access.bearer(request)
    if token is None:
        raise ApiError(401, "a token is needed: send Authorization: Bearer TOKEN")
    holder = access.holder(request, token)
    if holder is None:
        raise ApiError(401, "the token is not valid (unknown, wrong or revoked)")
    log.note(token=holder.name)
    return holder


def checked_scope(request: Request) -> str:
    return checked_holder(request).scope


def reader(request: Request) -> None:
    """Reads are open unless the service is private."""
    if access.private(request):
        checked_scope(request)


def uploader(request: Request) -> tokens.Holder:
    log.note(outcome="refused")  # until it is stored
    holder = checked_holder(request)
    if holder.scope not in tokens.UPLOADING:
        raise ApiError(403, "this call needs a token of scope upload or admin; "
                            "a token of scope read only reads")
    return holder


def admin(request: Request) -> None:
    if checked_scope(request) != "admin":
        raise ApiError(403, "this call needs a token of scope admin")


async def database(request: Request) -> store.Store:
    """The open store, for a route's db parameter."""
    return access.the_store(request)


# Who may make a call is checked before what it asks.
READING = [Depends(reader), Depends(known_parameters)]
UPLOADING = [Depends(uploader), Depends(known_parameters)]
ADMINISTERING = [Depends(admin), Depends(known_parameters)]
OPEN = [Depends(known_parameters)]
Database = Depends(database)

Offset = Query(0, ge=0, le=1 << 31, description="items to skip")
Limit = Query(100, ge=1, le=MAX_PAGE, description="items in the page")
After = Query(0, ge=0, le=1 << 31, description="only the sessions after this session id: "
              "the answer's after, the key of the next page, which however deep is found "
              "at once (an offset reads every item it skips)")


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


# A machine's or build's name, or a part of a processor's, as a query takes it: the bound a
# stored one has, published as the check counts it.
NAME_QUERY: dict[str, Any] = {"max_length": NAME_BYTES, "description": bytes_described(NAME_BYTES)}
PROCESSOR_QUERY: dict[str, Any] = {"max_length": PROCESSOR_BYTES,
                                   "description": "a part of the name: "
                                                  + bytes_described(PROCESSOR_BYTES)}
