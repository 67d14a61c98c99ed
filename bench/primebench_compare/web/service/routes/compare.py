"""GET /api/compare: the machines' standing sessions side by side."""

from __future__ import annotations

from fastapi import APIRouter, Query

from .... import store
from ....model import Json, session_flags
from ....model.names import machine_key
from ....report import merge
from ... import MAX_COMPARED
from ..answers import Comparison, answers
from ..deps import NAME_QUERY, READ_REFUSALS, READING, Database
from ..errors import ApiError

router = APIRouter()


@router.get("/api/compare", summary="The session that stands for each machine (its latest "
                                    "ranked session, else its latest complete one; never "
                                    "a withdrawn or held one) side by side, as "
                                    "bench/compare merge makes it",
            dependencies=READING, response_model=None,
            responses=answers(Comparison, "the machines side by side", *READ_REFUSALS, 404))
def compare(machine: list[str] = Query(..., **NAME_QUERY), db: store.Store = Database
            ) -> Json:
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
