"""GET /api/health: the service is up."""

from __future__ import annotations

from fastapi import APIRouter

from ....model import Json
from ..answers import Health, answers
from ..deps import OPEN

router = APIRouter()


@router.get("/api/health", summary="The service is up (the store is not asked)",
            dependencies=OPEN, response_model=None, responses=answers(Health, "up", 422))
def health() -> Json:
    return {"status": "ok"}
