"""The one module that knows pydantic 1 (Debian 12's) by its own words: how a
checked type plugs in (__get_validators__, __modify_schema__), how a form is
made (create_model, Config.extra, Field's max_items and nullable), a check of
a whole document (root_validator), a parse and its first refusal (parse_obj,
ValidationError's codes), a parsed document's keys (.dict), the forms' JSON
schemas (pydantic.schema) and the answers' models. upload_form and the
service's answers are written against the names here, so that pydantic 2
(Debian 13) is this module's work alone."""

from __future__ import annotations

from typing import Any, Callable, ClassVar, Dict, Iterator, List, Optional, Type, TypeVar

from pydantic import BaseModel, Extra, Field, ValidationError, create_model, root_validator
from pydantic.schema import schema

from . import Json

Form = Type[BaseModel]  # a document's model: what a form parses, what an answer is
Forms = Dict[bool, Form]  # a document's forms: sent (False) and served (True)
# What a form does with keys it does not name.
OTHERS = {"ignore": Extra.ignore, "allow": Extra.allow, "forbid": Extra.forbid}


class Checked:
    """A JSON value that check lets through or refuses with a ValueError whose
    message names what is wrong; described is its schema in the OpenAPI document."""

    schema: ClassVar[Json] = {}

    @classmethod
    def __get_validators__(cls) -> Iterator[Callable[[Any], Any]]:
        yield cls.check

    @classmethod
    def __modify_schema__(cls, schema: Json) -> None:
        schema.update(cls.described())

    @classmethod
    def described(cls) -> Json:
        return dict(cls.schema)

    @classmethod
    def check(cls, value: Any) -> Any:
        return value


class Document(BaseModel):
    # A JSON object: pydantic would take a list of pairs for one.

    @classmethod
    def validate(cls: Type[Model], value: Any) -> Model:
        if not isinstance(value, dict):
            raise ValueError("expected an object")
        return super().validate(value)


Model = TypeVar("Model", bound=Document)


def field(kind: Any, required: bool, null: bool, items: int | None = None,
          null_items: Callable[[Any], Any] | None = None) -> tuple[Any, Any]:
    """A key of a form: its type, a list of them (of at most items, each made nullable
    by null_items when given), null allowed; required, or left out as older files do."""
    if items is not None:
        item = Optional[null_items(kind)] if null_items is not None else kind
        kind = List[item]  # type: ignore[valid-type]
    extra: Json = {} if items is None else {"max_items": items}
    if null:
        extra["nullable"] = True
        kind = Optional[kind]
    if required:
        return kind, Field(..., **extra)
    # A default of None would let null through; the default is never read.
    return kind, Field(default_factory=lambda: None, **extra)


Check = Callable[[Json], Json]


def whole(check: Check, before: bool = False) -> Any:
    """A check of a whole document: before its keys are parsed, or after (when they all
    passed), given the values and returning them; a ValueError refuses it."""
    def validator(cls: Any, values: Json) -> Json:
        return check(values)
    validator.__name__ = validator.__qualname__ = check.__name__
    return root_validator(pre=before, skip_on_failure=not before, allow_reuse=True)(validator)


def form(name: str, keys: dict[str, tuple[Any, Any]], others: str,
         checks: dict[str, Any] | None = None) -> Form:
    """A document's model, named name, of these keys (each as field makes it), doing with
    other keys as others says (OTHERS), running the checks (each as whole makes it)."""
    definitions: dict[str, Any] = {}
    for key, (kind, info) in keys.items():
        if hasattr(BaseModel, key):  # "schema" would shadow BaseModel.schema
            info.alias = key
            key += "_"
        definitions[key] = (kind, info)
    config = type("Config", (), {"extra": OTHERS[others]})
    made: Form = create_model(name, __base__=type("Base" + name, (Document,), {"Config": config}),
                              __validators__=checks,  # type: ignore[arg-type]
                              **definitions)
    return made


class Refused(Exception):
    """A form's first refusal: where (the keys and indexes down to it) and what."""

    def __init__(self, place: tuple[int | str, ...], said: str) -> None:
        super().__init__(said)
        self.place, self.said = place, said


# pydantic's own refusals, in the words of the checked types.
NULL_REFUSED = "expected a value, got null"
PYDANTIC_SAYS = {"type_error.none.not_allowed": NULL_REFUSED,
                 "value_error.missing": "missing",
                 "value_error.extra": "not a key of this document",
                 "type_error.list": "expected a list",
                 "value_error.list.max_items": "more than {limit_value} items"}


def parse(made: Form, data: Json) -> Any:
    """The document data parsed by its form; Refused naming its first refusal."""
    try:
        return made.parse_obj(data)
    except ValidationError as error:
        first = error.errors()[0]
        said = (PYDANTIC_SAYS[first["type"]].format(**first.get("ctx", {}))
                if first["type"] in PYDANTIC_SAYS else first["msg"])
        raise Refused(tuple(part for part in first["loc"] if part != "__root__"),
                      said) from None


def keys_given(document: Any) -> Json:
    """A parsed document's keys as sent (those left out stay out), by their own names."""
    given: Json = document.dict(by_alias=True, exclude_unset=True)
    return given


def keys_of(document: Any) -> Json:
    """A parsed document's keys, every one, by their own names (a run's copy is no
    shadow of a model's copy())."""
    found: Json = document.dict(by_alias=True)
    return found


def definitions(forms: list[Form], prefix: str) -> Json:
    """The JSON schemas of these forms and of those they hold, by name, each referring
    to the others under prefix."""
    found: Json = schema(forms, ref_prefix=prefix)["definitions"]
    return found


class Answer(BaseModel):
    # An answer of the service as its OpenAPI document describes it (a docstring would
    # be its description there): no other key.

    class Config:
        extra = Extra.forbid


def answer(name: str, keys: dict[str, tuple[Any, bool]]) -> Form:
    """An answer's model: each key with its type and whether it may be null, all present."""
    definitions: dict[str, Any] = {}
    for key, (kind, null) in keys.items():
        info = Field(..., nullable=True) if null else Field(...)
        if hasattr(BaseModel, key):  # "schema" would shadow BaseModel.schema
            info.alias = key
            key += "_"
        definitions[key] = (kind, info)
    made: Form = create_model(name, __base__=Answer, **definitions)
    return made
