"""The sessions: GET /api/sessions (a page of them), POST /api/sessions (an
upload, stored once by its UUID), GET /api/sessions/{key} (the session as
uploaded) and its runs.csv, DELETE /api/sessions/{key} (admin)."""

from __future__ import annotations

import contextlib

from fastapi import APIRouter, Depends, Query, Request
from fastapi.responses import JSONResponse, PlainTextResponse, Response
from limits import RateLimitItem
from starlette.concurrency import run_in_threadpool

from .... import store
from ....model import BadUpload, Json
from ....model.names import machine_key
from ....model import MAX_COPIES
from ....model.upload import (OBJECTS, ROWS, ROWS_MEDIA_TYPE, RUNS_FORMS, RunsForm,
                              upload_bounds)
from ....report import runs_csv
from ... import log, tokens
from .. import bounds
from ..answers import SENT_UPLOAD, ServedUpload, SessionsPage, Stored, answers
from ..deps import (ADMINISTERING, NAME_QUERY, READ_REFUSALS, READING, UPLOADING, After, Database,
                    Limit, Offset, page, session_key, shallow, uploader)
from ..errors import ApiError
from ..quotas import OverLimit, Quotas
from ..work import LARGE_RETRY_SECONDS, Work, Worked
from ..work import large as work_large

router = APIRouter()

RUNS_ALONE = ("A session's summary and runs. The summary states every figure of its builds "
              "(each checked against the runs) or none: an upload of runs alone, whose "
              "figures the service works out from the runs; a run may then leave out its "
              "process time, switches, time off the CPU, disturbed mark and reason.")


FORMS_SAID = (f"how its runs are written: {OBJECTS.name} (the runs key a list of runs, each "
              f"an object of its columns) or {ROWS.name} ({ROWS.name}: the upload's keys on "
              f"its first line, the runs key an object of the runs' columns, named once, and "
              f"their count; then a JSON list of a run's values a line)")


class CsvText(PlainTextResponse):
    media_type = "text/csv"  # the charset is added once, by the response


FIGURE_ANSWER = ("figure_seconds", "figure_low_seconds", "figure_high_seconds", "figure_resolved")


def store_checked(db: store.Store, worked: Worked, token: str | None = None,
                  scoped: bool = False) -> tuple[int, bool, str | None]:
    """Store an upload with the figures its runs give, recording the name of the
    token that sent it; its number, whether it is new and why it is held for review
    (None when it is not). ApiError 422 when its summary states a
    figure its runs do not give, 409 when its UUID is stored already with other
    content (store.StoredOtherwise), 422 when it names a new machine that looks
    like another, unless its token is scoped to machines of its own (whose names
    an admin chose), 403 when the machine (or the one it looks like) belongs to
    another token (store.NotOwner)."""
    sent, session, runs, differs = worked
    if differs is not None and sent.figures:
        raise ApiError(422, f"summary: {differs}")
    try:
        number, new, held = store.store_upload(db, sent.uuid, session, runs, sent.name, token,
                                               look_alikes=scoped)
    except store.LookAlike as error:
        raise ApiError(422, str(error)) from None
    except store.StoredOtherwise as error:
        raise ApiError(409, str(error)) from None
    except store.NotOwner as error:
        raise ApiError(403, str(error)) from None
    return number, new, held


@router.get("/api/sessions", summary="Sessions oldest first, of one machine when given",
            dependencies=READING, response_model=None,
            responses=answers(SessionsPage, "a page of sessions", *READ_REFUSALS))
def sessions(machine: str | None = Query(None, **NAME_QUERY), offset: int = Offset,
             limit: int = Limit, after: int = After, db: store.Store = Database) -> Json:
    return page(store.list_sessions(db, machine, shallow(offset), limit + 1, after),
                offset, limit, "id")


@router.post("/api/sessions", summary="Upload a session (the document of GET "
                                      "/api/sessions/ID); stored once by its UUID",
             status_code=201, dependencies=UPLOADING, response_model=None,
             responses={**answers(Stored, "stored", 401, 403, 408, 409, 413, 422, 429, 503,
                                 status=201),
                        200: {"model": Stored, "description": "held already, the same"}},
             # The body is read as it streams (to stop at the size limit) and checked by
             # read_upload, so its form is declared here rather than as a parameter.
             openapi_extra={"requestBody": {"required": True, "description": RUNS_ALONE,
                                            "content": {"application/json": {
                                                "schema": {"$ref": SENT_UPLOAD}},
                                                ROWS_MEDIA_TYPE: {"schema": {
                                                    "type": "string",
                                                    "description": FORMS_SAID}}}}})
async def upload(request: Request, holder: tokens.Holder = Depends(uploader),
                 copies: int = Query(1, ge=1, le=MAX_COPIES, description=(
                     f"the most copies its runs ran with at once: the upload may be larger "
                     f"by that many copies' runs (at most {OBJECTS.most_copies} in the "
                     f"{OBJECTS.name} form)")),
                 form: str = Query(OBJECTS.name, description=FORMS_SAID),
                 db: store.Store = Database) -> JSONResponse:
    quotas: Quotas = request.app.state.quotas
    shape = RUNS_FORMS.get(form)
    if shape is None:
        raise ApiError(422, f"query.form: expected {' or '.join(RUNS_FORMS)}, not {form[:40]!r}")
    if copies > shape.most_copies:
        raise ApiError(422, f"query.copies: {copies} copies at once are more than the "
                            f"{shape.most_copies} that the {shape.name} form takes (the "
                            f"{ROWS.name} form takes {ROWS.most_copies})")
    # Counted before the body is read: a token past its share costs the service nothing.
    limit = upload_bounds(copies, shape)[0]
    try:
        machines = await run_in_threadpool(quotas.count_upload, holder.name)
    except OverLimit:
        await bounds.drain(request, limit)
        raise
    work: Work = request.app.state.work
    large = work_large(request.headers.get("content-length", ""))
    if large and not work.take_large(holder.name):
        await bounds.drain(request, limit)
        raise OverLimit(f"the token {holder.name!r} has a large upload in the service "
                        f"already: send the next when it is answered", LARGE_RETRY_SECONDS)
    try:
        return await _received(request, holder, copies, shape, limit, machines, large, db)
    finally:
        if large:
            work.give_back_large(holder.name)


async def _received(request: Request, holder: tokens.Holder, copies: int, shape: RunsForm,
                    limit: int, machines: RateLimitItem, large: bool, db: store.Store
                    ) -> JSONResponse:
    """The rest of an upload counted in: its body read, worked out and stored (a large one
    in its turn, once read whole), and the answer."""
    quotas: Quotas = request.app.state.quotas
    work: Work = request.app.state.work
    with contextlib.ExitStack() as spooled:  # the spooled body removed once answered
        # off the event loop, a large one in a process of its own (work)
        if shape is ROWS:
            spool = spooled.enter_context(work.spooled())
            await bounds.read_body(request, limit, into=spool)
            spool.flush()
            body: bytes | str = spool.name
        else:
            body = await bounds.read_body(request, limit)
        if large:
            async with work.turn():
                answer = await _worked(request, holder, copies, body, machines, db, quotas,
                                       work)
        else:
            answer = await _worked(request, holder, copies, body, machines, db, quotas, work)
    return answer


async def _worked(request: Request, holder: tokens.Holder, copies: int, body: bytes | str,
                  machines: RateLimitItem, db: store.Store, quotas: Quotas, work: Work
                  ) -> JSONResponse:
    try:
        worked = await work.upload(body, copies)
    except BadUpload as error:
        raise ApiError(422, str(error)) from None
    sent = worked[0]
    log.note(session=sent.uuid, machine=sent.name)
    await run_in_threadpool(quotas.count_machine, holder.name, sent.name, machines)
    if holder.machines is not None and machine_key(sent.name) not in {
            machine_key(name) for name in holder.machines}:
        raise ApiError(403, f"the token {holder.name!r} may file only under "
                            f"{', '.join(repr(name) for name in holder.machines)}, "
                            f"not {sent.name!r}")
    number, new, held = await run_in_threadpool(store_checked, db, worked, holder.name,
                                                holder.machines is not None)
    log.note(outcome="stored" if new else "held already")
    # The page's address as this client reached the service, under its prefix.
    page = f"{str(request.base_url).rstrip('/')}/session/{number}"
    # The figure the service worked out, so that a client shows the service's own.
    build = worked[1].build(worked[1].baseline)
    known = build is not None and build.figure is not None
    figure = {"figure_seconds": build.figure, "figure_low_seconds": build.figure_low,
              "figure_high_seconds": build.figure_high, "figure_resolved": build.resolved} \
        if build is not None and known else dict.fromkeys(FIGURE_ANSWER)
    return JSONResponse({"id": sent.uuid, "stored": new, "session": number, "page": page,
                         "held": held, **figure}, status_code=201 if new else 200)


@router.get("/api/sessions/{key}", summary="One session with all its runs",
            dependencies=READING, response_model=None,
            responses=answers(ServedUpload, "the session as uploaded, with the figures "
                                            "the service worked out", *READ_REFUSALS, 404))
def one_session(key: str, db: store.Store = Database) -> Json:
    try:
        return store.load_upload(db, session_key(key)).to_json()
    except KeyError:
        raise ApiError(404, "no such session") from None


@router.get("/api/sessions/{key}/runs.csv", summary="One session's runs as CSV",
            dependencies=READING, response_class=CsvText,
            responses=answers(None, "runs.csv", *READ_REFUSALS, 404,
                              media=f"{CsvText.media_type}; charset=utf-8"))
def session_csv(key: str, db: store.Store = Database) -> Response:
    try:
        _, runs = store.load_session(db, session_key(key))
    except KeyError:
        raise ApiError(404, "no such session") from None
    return CsvText(runs_csv.text(runs),
                   headers={"Content-Disposition": f'attachment; filename="{key}.csv"'})


@router.delete("/api/sessions/{key}", summary="Remove a session (admin)", status_code=204,
               dependencies=ADMINISTERING,
               responses=answers(None, "removed", *READ_REFUSALS, 404, status=204))
def remove(key: str, db: store.Store = Database) -> Response:
    if not store.delete_session(db, session_key(key)):
        raise ApiError(404, "no such session")
    return Response(status_code=204)
