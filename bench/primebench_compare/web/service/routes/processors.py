"""GET /api/processors and /api/processors/{name}: the ranked machines' processors."""

from __future__ import annotations


from fastapi import APIRouter, Query

from .... import store
from ....model import Json
from ....model.names import processor_key
from ... import processors, ranking
from ..answers import Processor, ProcessorsPage, answers
from ..deps import PROCESSOR_QUERY, READ_REFUSALS, READING, Database, Limit, Offset, page
from ..errors import ApiError
from ..middleware import MAX_QUERY_VALUE

router = APIRouter()


@router.get("/api/processors", summary="The processors of the ranked machines (models that "
                                       "read alike are one), with their machines' count and "
                                       "the median of their standing figures (and of their "
                                       "plain medians), a page at a time",
            dependencies=READING, response_model=None,
            responses=answers(ProcessorsPage, "a page of processors", *READ_REFUSALS))
def processor_list(q: str = Query("", **PROCESSOR_QUERY),
                   sort: str = Query("median", description="median (of their figures, fastest "
                                                           "first), machines or name"),
                   offset: int = Offset, limit: int = Limit, db: store.Store = Database
                   ) -> Json:
    if sort not in processors.SORTS:
        raise ApiError(422, f"sort: expected {', '.join(processors.SORTS)}, not {sort[:40]!r}")
    items = processors.chosen(processors.processors(ranking.standing_rows(db)), sort, q.strip())
    return page(items[offset:offset + limit + 1], offset, limit)


@router.get("/api/processors/{name:path}", summary="One processor's ranked machines, fastest "
                                                  "first, each with its standing figure and "
                                                  "its percentile among them (by any "
                                                  "spelling of the processor, or its key), "
                                                  "a page at a time",
            dependencies=READING, response_model=None,
            responses=answers(Processor, "the processor's machines", *READ_REFUSALS, 404))
def one_processor(name: str, offset: int = Offset, limit: int = Limit,
                  db: store.Store = Database) -> Json:
    key = processor_key(name[:MAX_QUERY_VALUE])
    found = None if key is None else processors.placed_standing(
        key, store.processor_standing(db, key))
    if found is None:
        raise ApiError(404, "no ranked machine has this processor")
    listed = page(found.machines[offset:offset + limit + 1], offset, limit)
    return {"key": found.key, "name": found.name, "machines": listed["items"],
            "count": len(found.machines), "offset": offset, "limit": limit,
            "next": listed["next"]}
