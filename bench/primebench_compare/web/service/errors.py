"""How the service refuses: ApiError(status, message) raised anywhere becomes
{"error": message} with that status, or a page saying so for the paths outside
/api when pages are added (app.state.error_page); the store's errors, unknown
paths and methods and the model's refusals are answered the same way, each
reason in the request's log line."""

from __future__ import annotations

from fastapi import FastAPI, Request
from fastapi.exceptions import RequestValidationError
from fastapi.responses import JSONResponse, Response
from starlette.exceptions import HTTPException as StarletteHTTPException
from starlette.requests import ClientDisconnect

from ... import store
from ...model.upload import MAX_UPLOAD_BYTES
from .. import log
from .bounds import Refused, drain
from .quotas import OverLimit


class ApiError(Exception):
    def __init__(self, status: int, message: str) -> None:
        super().__init__(message)
        self.status = status
        self.message = message


def error_response(status: int, message: str, headers: dict[str, str] | None = None
                   ) -> JSONResponse:
    return JSONResponse({"error": message}, status_code=status, headers=headers)


def is_page(request: Request) -> bool:
    return not request.url.path.startswith(request.scope.get("root_path", "") + "/api")


def refused(request: Request, status: int, message: str,
            headers: dict[str, str] | None = None) -> Response:
    """The answer to a call that is refused or fails: its reason in the log, and
    {"error": reason} for the API or a page saying so for the pages."""
    log.note(reason=message)
    error_page = request.app.state.error_page
    if error_page is not None and is_page(request):
        page: Response = error_page(request, status, message, headers)
        return page
    return error_response(status, message, headers)


async def api_error(request: Request, error: ApiError) -> Response:
    headers = {"WWW-Authenticate": "Bearer"} if error.status == 401 else None
    if error.status in (401, 403) and request.method == "POST" \
            and request.url.path.endswith("/api/sessions"):
        # Refused for its token before its body is read: a single session's worth is read
        # and dropped, so that a client still sending reads this rather than a reset.
        await drain(request, MAX_UPLOAD_BYTES)
    return refused(request, error.status, error.message, headers)


async def client_fault(request: Request, error: Refused) -> Response:
    return refused(request, error.status, error.message)


async def over_limit(request: Request, error: OverLimit) -> Response:
    return refused(request, 429, error.message, {"Retry-After": str(error.retry_after)})


async def client_gone(request: Request, error: ClientDisconnect) -> Response:
    # Wherever a body is read: the client's fault, answered to no one, logged as such.
    return refused(request, 400, "the client went away before its request was whole")


async def unavailable(request: Request, error: store.StoreUnavailable) -> Response:
    request.app.state.log.store_gone(str(error))
    return refused(request, 503, "the store cannot be reached just now; try again",
                   {"Retry-After": "2"})


async def store_error(request: Request, error: store.StoreError) -> Response:
    log.note(error=str(error))
    return refused(request, 500, "the store failed this call")


async def http_error(request: Request, error: StarletteHTTPException) -> Response:
    # Unknown paths and methods answer as every other error does.
    message = {404: "no such call or page", 405: "this call does not take that method"}
    return refused(request, error.status_code,
                   message.get(error.status_code, str(error.detail)),
                   dict(getattr(error, "headers", None) or {}) or None)


async def invalid(request: Request, error: RequestValidationError) -> Response:
    first = error.errors()[0]
    where = ".".join(str(part) for part in first["loc"])
    return refused(request, 422, f"{where}: {first['msg']}")


def add_error_handlers(app: FastAPI) -> None:
    app.add_exception_handler(ApiError, api_error)
    app.add_exception_handler(Refused, client_fault)
    app.add_exception_handler(ClientDisconnect, client_gone)
    app.add_exception_handler(OverLimit, over_limit)
    app.add_exception_handler(store.StoreUnavailable, unavailable)
    app.add_exception_handler(store.StoreError, store_error)
    app.add_exception_handler(StarletteHTTPException, http_error)
    app.add_exception_handler(RequestValidationError, invalid)
