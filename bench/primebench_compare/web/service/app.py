"""The service's application: create_app(store, private) assembles a FastAPI
application from the routers (routes/, one per resource), their dependencies
(deps), the middleware and the error handlers (errors); the routes validate
with the model, call the store's interface (store/) and render with the
model's JSON and CSV forms.

For code that adds routes (pages) on top:
- app.state.store is the open store.Store, app.state.private whether reads need
  a token, app.state.tokens the tokens.Checker (web/access reads them);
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

from fastapi import FastAPI

from ... import store
from .. import log as service_log, tokens
from . import quotas, work
from .answers import publish_upload_forms
from .errors import add_error_handlers
from .middleware import CountStatements, HeadAsGet, RefuseHostile, RootPath
from .routes import ROUTERS


def create_app(db: store.Store, private: bool = False,
               log: service_log.Log | None = None, prefix: str = "",
               limits: quotas.Settings = quotas.Settings()) -> FastAPI:
    """The service on this store; private: reads need a token too; log: where
    each request's line goes (stderr by default); prefix: the path it is served
    under behind a proxy; limits: each token's share unless an admin set its own."""
    app = FastAPI(title="primebench results", version="1",
                  description="Sessions of bench/compare from many machines: upload, "
                              "list, compare.",
                  docs_url=None, redoc_url=None, openapi_url="/api/openapi.json")
    app.state.store = db
    app.state.private = private
    app.state.tokens = tokens.Checker(db)
    app.state.quotas = quotas.Quotas(db, limits)
    app.state.work = work.Work()
    app.add_event_handler("shutdown", app.state.work.close)
    app.state.log = log or service_log.Log()
    app.state.error_page = None
    app.add_middleware(CountStatements)
    app.add_middleware(HeadAsGet)
    app.add_middleware(RefuseHostile)
    app.add_middleware(service_log.AccessLog, log=app.state.log)
    # Outermost: the log sees the path as served, whether the proxy stripped the prefix.
    app.add_middleware(RootPath, prefix=prefix)
    add_error_handlers(app)
    for router in ROUTERS:
        app.include_router(router)
    publish_upload_forms(app)
    return app
