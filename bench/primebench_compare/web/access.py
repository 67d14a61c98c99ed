"""What the API and the pages take from a request alike: the open store, the
token a request sends and who holds it, and how a whole number is written in a
query or a path. The service's dependencies and the pages' checks are made of
these, so that neither face reaches into the other."""

from __future__ import annotations

import re

from starlette.requests import Request

from .. import store
from . import tokens

# A whole number as a query or path takes: ASCII digits only, as Python's int() would also
# read other scripts' digits and signs and spaces, and raises past 4,300 digits.
WHOLE_NUMBER = re.compile(r"[0-9]{1,18}", re.ASCII)


def the_store(request: Request) -> store.Store:
    found: store.Store = request.app.state.store
    return found


def private(request: Request) -> bool:
    """Whether reads need a token too."""
    return bool(request.app.state.private)


def bearer(request: Request) -> str | None:
    words = request.headers.get("authorization", "").split()
    return words[1] if len(words) == 2 and words[0].lower() == "bearer" else None


def holder(request: Request, token: str) -> tokens.Holder | None:
    """Who holds this token; None when it is unknown, wrong or revoked."""
    checker: tokens.Checker = request.app.state.tokens
    return checker.holder(token)
