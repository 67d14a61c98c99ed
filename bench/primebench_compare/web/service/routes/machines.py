"""GET /api/machines: the machines by name, a page at a time."""

from __future__ import annotations

from fastapi import APIRouter

from .... import store
from ....model import Json
from ..answers import MachinesPage, answers
from ..deps import READ_REFUSALS, READING, Database, Limit, Offset, page

router = APIRouter()


@router.get("/api/machines", summary="The machines, by name, a page at a time",
            dependencies=READING, response_model=None,
            responses=answers(MachinesPage, "a page of machines", *READ_REFUSALS))
def machines(offset: int = Offset, limit: int = Limit, db: store.Store = Database) -> Json:
    return page(store.list_machines(db, offset, limit + 1), offset, limit)
