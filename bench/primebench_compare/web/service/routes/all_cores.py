"""GET /api/all-cores: the all-cores ranking, by runs a second, highest first."""

from __future__ import annotations

from fastapi import APIRouter, Query

from .... import store
from ....model import Json
from ... import all_cores
from ..answers import AllCoresPage, answers
from ..deps import READ_REFUSALS, READING, Database, Limit, Offset, page

router = APIRouter()


@router.get("/api/all-cores", summary="The all-cores ranking: each machine by the runs a "
                                      "second of its most copies at once, higher is "
                                      "better, a page at a time",
            dependencies=READING, response_model=None,
            responses=answers(AllCoresPage, "a page of the all-cores ranking",
                              *READ_REFUSALS))
def all_cores_ranking(all: bool = Query(False, description="every machine, not only the "
                                                           "clean sessions of release "
                                                           "programs"),
                      offset: int = Offset, limit: int = Limit, db: store.Store = Database
                      ) -> Json:
    rows = all_cores.standing_ranking(db, all)
    return {"kind": all_cores.KIND, "order": all_cores.ORDER,
            **page(rows[offset:offset + limit + 1], offset, limit)}
