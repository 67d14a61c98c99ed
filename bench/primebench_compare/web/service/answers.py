"""What the service answers, as pydantic models for its OpenAPI document: the
upload's served form (model/upload_form), the pages of listings made from the
model's dataclasses, a comparison, and {"error": reason}. The routes return
plain JSON; these describe it, and tests/service checks real answers against
the published document."""

from __future__ import annotations

import types
import typing
from dataclasses import fields
from typing import Any, List, Optional, Type

from pydantic import BaseModel, Extra, Field, create_model

from ...model import Json, MachineListing, MergedMachine, MergedRow, SessionListing, TrendPoint
from ...model.upload_form import MACHINE_FORMS, UPLOAD_FORMS, Checked
from ..processors import PlacedMachine, ProcessorListing, ProcessorMachines


class Answer(BaseModel):
    class Config:
        extra = Extra.forbid


class Refusal(Answer):
    """A call refused or failed: the reason, one line."""

    error: str


class Health(Answer):
    status: str


class Stored(Answer):
    """An upload taken: its UUID, whether it is new (201) or was held already (200), its
    number, its page's address and, when it waits for a person's review, why."""

    id: str
    stored: bool
    session: int
    page: str
    held: Optional[str] = Field(..., nullable=True)


class NullableNumber(Checked):
    schema = {"type": "number", "nullable": True}


def of_dataclass(cls: type, **overrides: Any) -> Type[BaseModel]:
    """A model of a dataclass's asdict form: every field present, no other; a field
    whose type admits None is nullable."""
    hints = typing.get_type_hints(cls)
    definitions: dict[str, Any] = {}
    for f in fields(cls):
        kind = overrides.get(f.name, hints[f.name])
        null = type(None) in typing.get_args(kind) and isinstance(kind, types.UnionType)
        extra: Json = {"nullable": True} if null else {}
        definitions[f.name] = (kind, Field(..., **extra))
    model: Type[BaseModel] = create_model(cls.__name__, __base__=Answer, **definitions)
    return model


def page_of(item: Type[BaseModel], keyed: bool = False) -> Type[BaseModel]:
    """A page of a list: its items, where it starts, its size and the next one's start;
    keyed: also the key of the next page (after), a session id."""
    keys: dict[str, Any] = {"after": (Optional[int], Field(..., nullable=True))} if keyed else {}
    model: Type[BaseModel] = create_model(
        item.__name__ + "Page", __base__=Answer,
        items=(List[item], ...),  # type: ignore[valid-type]
        offset=(int, ...), limit=(int, ...), next=(Optional[int], Field(..., nullable=True)),
        **keys)
    return model


MachinesPage = page_of(of_dataclass(MachineListing))
SessionsPage = page_of(of_dataclass(SessionListing), keyed=True)
TimelinePage = page_of(of_dataclass(TrendPoint), keyed=True)
ProcessorsPage = page_of(of_dataclass(ProcessorListing))
_Placed = of_dataclass(PlacedMachine)
Processor = of_dataclass(ProcessorMachines, machines=List[_Placed])  # type: ignore[valid-type]
ServedUpload = UPLOAD_FORMS[True]
_Row = of_dataclass(MergedRow, medians=List[Optional[NullableNumber]],
                    ratios=List[Optional[NullableNumber]])
_Compared = of_dataclass(MergedMachine, machine=MACHINE_FORMS[True])
class NullableText(Checked):
    schema = {"type": "string", "nullable": True}


_Token = Optional[NullableText]
Comparison: Type[BaseModel] = create_model(
    "Comparison", __base__=Answer, schema_=(int, Field(..., alias="schema")),
    machines=(List[_Compared], ...), rows=(List[_Row], ...),  # type: ignore[valid-type]
    versions=(List[str], ...), sessions=(List[str], ...), ranked=(List[bool], ...),
    flags=(List[List[str]], ...), tokens=(List[_Token], ...))


def answers(model: Type[BaseModel] | None, description: str, *refusals: int,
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
               404: "no such thing", 409: "stored already with other content",
               413: "too large", 422: "a parameter or the upload refused, the reason given",
               503: "the store cannot be reached just now"}
    for code in refusals:
        found[code] = {"model": Refusal, "description": reasons[code]}
    return found
