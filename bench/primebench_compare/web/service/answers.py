"""What the service answers, as pydantic models for its OpenAPI document: the
upload's served form (model/upload_form), the pages of listings made from the
model's dataclasses, a comparison, and {"error": reason}. The routes return
plain JSON; these describe it, and tests/companion/web/service checks real answers against
the published document."""

from __future__ import annotations

import types
import typing
from dataclasses import fields
from typing import Any, List, Optional

from fastapi import FastAPI

from ...model import (Json, MachineListing, MergedMachine, MergedRate, MergedRow, SessionListing,
                      TrendPoint)
from ...model.pydantic1 import Answer, Checked, Form, answer, definitions
from ...model.upload_form import MACHINE_FORMS, UPLOAD_FORMS
from ..all_cores import AllCoresRow
from ..processors import PlacedMachine, ProcessorListing


class Refusal(Answer):
    """A call refused or failed: the reason, one line."""

    error: str


class Health(Answer):
    status: str


class NullableNumber(Checked):
    schema = {"type": "number", "nullable": True}


def of_dataclass(cls: type, **overrides: Any) -> Form:
    """A model of a dataclass's asdict form: every field present, no other; a field
    whose type admits None is nullable."""
    hints = typing.get_type_hints(cls)
    keys: dict[str, tuple[Any, bool]] = {}
    for f in fields(cls):
        kind = overrides.get(f.name, hints[f.name])
        keys[f.name] = (kind, type(None) in typing.get_args(kind)
                        and isinstance(kind, types.UnionType))
    return answer(cls.__name__, keys)


def page_of(item: Form, keyed: bool = False,
            said: dict[str, tuple[Any, bool]] | None = None) -> Form:
    """A page of a list: its items, where it starts, its size and the next one's start;
    keyed: also the key of the next page (after), a session id; said: keys before them
    that say what the list is."""
    keys: dict[str, tuple[Any, bool]] = {"after": (Optional[int], True)} if keyed else {}
    return answer(item.__name__ + "Page", {**(said or {}),
        "items": (List[item], False),  # type: ignore[valid-type]
        "offset": (int, False), "limit": (int, False), "next": (Optional[int], True), **keys})


MachinesPage = page_of(of_dataclass(MachineListing))
SessionsPage = page_of(of_dataclass(SessionListing), keyed=True)
TimelinePage = page_of(of_dataclass(TrendPoint), keyed=True)
ProcessorsPage = page_of(of_dataclass(ProcessorListing))
# The all-cores ranking's page says what it is and which way is better.
AllCoresPage = page_of(of_dataclass(AllCoresRow), said={"kind": (str, False),
                                                        "order": (str, False)})
_Placed = of_dataclass(PlacedMachine)
# One processor: its machines a page at a time, fastest first, with how many it has.
Processor = answer("Processor", {
    "key": (str, False), "name": (str, False),
    "machines": (List[_Placed], False),  # type: ignore[valid-type]
    "count": (int, False), "offset": (int, False), "limit": (int, False),
    "next": (Optional[int], True)})
ServedUpload = UPLOAD_FORMS[True]
_Row = of_dataclass(MergedRow, medians=List[Optional[NullableNumber]],
                    ratios=List[Optional[NullableNumber]],
                    figures=List[Optional[NullableNumber]],
                    figure_lows=List[Optional[NullableNumber]],
                    figure_highs=List[Optional[NullableNumber]])
_Compared = of_dataclass(MergedMachine, machine=MACHINE_FORMS[True])
_Numbers = List[Optional[NullableNumber]]
_Rate = of_dataclass(MergedRate, counts=_Numbers, rates=_Numbers, lows=_Numbers,
                     highs=_Numbers, ratios=_Numbers)
class NullableText(Checked):
    schema = {"type": "string", "nullable": True}


class NullableFlag(Checked):
    schema = {"type": "boolean", "nullable": True}


class Stored(Answer):
    """An upload taken: its UUID, whether it is new (201) or was held already (200), its
    number, its page's address, when it waits for a person's review, why, and the figure
    the service worked out for its baseline build (null without one), as its summary
    states it."""

    id: str
    stored: bool
    session: int
    page: str
    held: Optional[NullableText]
    figure_seconds: Optional[NullableNumber]
    figure_low_seconds: Optional[NullableNumber]
    figure_high_seconds: Optional[NullableNumber]
    figure_resolved: Optional[NullableFlag]


_Token = Optional[NullableText]
Comparison = answer("Comparison", {
    "schema": (int, False),
    "machines": (List[_Compared], False), "rows": (List[_Row], False),  # type: ignore[valid-type]
    "versions": (List[str], False), "sessions": (List[str], False),
    "ranked": (List[bool], False), "flags": (List[List[str]], False),
    "tokens": (List[_Token], False),
    "rates": (List[_Rate], False)})  # type: ignore[valid-type]


def answers(model: Form | None, description: str, *refusals: int,
            status: int = 200, media: str | None = None) -> dict[int | str, Json]:
    """A route's responses: its answer (a model, or a media type's text) and the
    refusals it may give, each {"error": reason}."""
    found: dict[int | str, Json] = {}
    if model is not None:
        found[status] = {"model": model, "description": description}
    elif media is not None:
        found[status] = {"description": description,
                         "content": {media: {"schema": {"type": "string"}}}}
    else:
        found[status] = {"description": description}
    reasons = {401: "no token, or one not valid", 403: "a token of too small a scope",
               404: "no such thing", 408: "the body did not come in time",
               409: "stored already with other content",
               413: "too large", 422: "a parameter or the upload refused, the reason given",
               429: "the token's uploads a minute or new machines a day are spent: "
                    "Retry-After says when it may again",
               503: "the store cannot be reached just now"}
    for code in refusals:
        found[code] = {"model": Refusal, "description": reasons[code]}
    return found


COMPONENTS = "#/components/schemas/"
SENT_UPLOAD = COMPONENTS + UPLOAD_FORMS[False].__name__


def publish_upload_forms(app: FastAPI) -> None:
    """Serve FastAPI's document with the upload's sent form (and the forms it holds)
    among its schemas, where the upload's request body refers to it."""
    published = app.openapi

    def openapi() -> Json:
        if app.openapi_schema is None:
            document = published()
            forms = definitions([UPLOAD_FORMS[False]], COMPONENTS)
            document.setdefault("components", {}).setdefault("schemas", {}).update(forms)
        return app.openapi_schema  # type: ignore[return-value]

    app.openapi = openapi  # type: ignore[assignment]
