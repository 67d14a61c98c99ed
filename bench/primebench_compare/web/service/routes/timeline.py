"""GET /api/timeline: one build's figures over time on one machine."""

from __future__ import annotations

from fastapi import APIRouter, Query

from .... import store
from ....model import Json
from ..answers import TimelinePage, answers
from ..deps import (NAME_QUERY, READ_REFUSALS, READING, After, Database, Limit, Offset, page,
                    shallow)

router = APIRouter()


@router.get("/api/timeline", summary="One build's figures over time on one machine",
            dependencies=READING, response_model=None,
            responses=answers(TimelinePage, "a page of the build's figures", *READ_REFUSALS))
def timeline(machine: str = Query(..., **NAME_QUERY),
             build: str = Query(..., **NAME_QUERY), offset: int = Offset,
             limit: int = Limit, after: int = After, db: store.Store = Database) -> Json:
    return page(store.build_trend(db, build, machine, shallow(offset), limit + 1, after),
                offset, limit, "session")
