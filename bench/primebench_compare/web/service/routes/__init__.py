"""The API's routers, one module per resource, in the order the OpenAPI document
lists them: health, machines, sessions, compare, timeline, processors, all-cores."""

from __future__ import annotations

from fastapi import APIRouter

from . import all_cores, compare, health, machines, processors, sessions, timeline

ROUTERS: tuple[APIRouter, ...] = (health.router, machines.router, sessions.router,
                                  compare.router, timeline.router, processors.router,
                                  all_cores.router)
