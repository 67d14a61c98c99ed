"""The upload's typed form, on the service's side (pydantic): one model per
document of an upload, each made from a table of its keys that must name
exactly the keys the result model declares (SUMMARY_KEYS, SESSION_KEYS,
RUN_FIELDS, the fields of Machine, Options and Shift), so a new key cannot be
left unchecked. Each key's type holds its bounds and its message. Two forms
come of each table: Sent, what an upload may hold (checked by read_upload),
and Served, what the service answers (every key present, no other); both are
published in the service's OpenAPI document."""

from __future__ import annotations

import datetime
import json
import math
import unicodedata
from dataclasses import fields
from typing import Any, Callable, ClassVar, Dict, Iterator, List, Optional, Type, TypeVar

from pydantic import BaseModel, Extra, Field, ValidationError, create_model, root_validator

from . import (AUTO, COMPLETE, EXPECTED_COUNT_LINE, INTERRUPTED, RUN_FIELDS, SCHEMA_VERSION,
               SESSION_KEYS, SUMMARY_KEYS, BadUpload, Json, Machine, NotASummary, Options, Run,
               Session, Shift)
from .names import CONTROL_CATEGORIES, name_form, processor_form
from .upload import (DATE_AHEAD, MAX_BUILDS, MAX_NAME, MAX_ROUNDS, MAX_RUNS, MAX_SECONDS,
                     MAX_TEXT, MAX_UPLOAD_BYTES, MAX_WHOLE, MIN_SECONDS, UUID_FORM, Upload)

MAX_LINES = 100  # a build's failures or warnings, a session's noise warnings


class Checked:
    """A JSON value that check lets through or refuses with a ValueError whose
    message names what is wrong; schema describes it in the OpenAPI document."""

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


class Text(Checked):
    """A line or a few: no control characters but line breaks and tabs."""

    limit: ClassVar[int] = MAX_TEXT
    name: ClassVar[bool] = False

    @classmethod
    def described(cls) -> Json:
        return {"type": "string", "maxLength": cls.limit}

    @classmethod
    def check(cls, value: Any) -> Any:
        if not isinstance(value, str):
            raise ValueError(f"expected a string, got {type(value).__name__}")
        if len(value) > cls.limit:
            raise ValueError(f"longer than {cls.limit} characters")
        allowed = "" if cls.name else "\n\t"
        if any(unicodedata.category(c) in CONTROL_CATEGORIES and c not in allowed
               for c in value):
            raise ValueError("holds a control character")
        if cls.name and not value.strip():
            raise ValueError("empty")
        return value


class Word(Text):
    """A short text on one line: a status, a timer, a signal."""

    limit = MAX_NAME


class Name(Word):
    """A machine's, build's or cache's name (names.name_form has made it NFC already)."""

    name = True

    @classmethod
    def described(cls) -> Json:
        return {**super().described(), "minLength": 1}


class Date(Checked):
    """An ISO 8601 date and time no later than the service's clock allows."""

    schema = {"type": "string", "maxLength": MAX_NAME,
              "description": "ISO 8601 date and time (UTC when it names no zone), no more "
                             "than a day ahead of the service's clock"}

    @classmethod
    def check(cls, value: Any) -> Any:
        Word.check(value)
        try:
            when = datetime.datetime.fromisoformat(value)
        except ValueError:
            raise ValueError(f"{value[:40]!r} is not an ISO 8601 date and time") from None
        if when.tzinfo is None:  # a time without its zone: read as UTC, the latest it can be
            when = when.replace(tzinfo=datetime.timezone.utc)
        now = datetime.datetime.now(datetime.timezone.utc)
        if when > now + DATE_AHEAD:
            raise ValueError(f"{value} is later than the service's clock "
                             f"({now.isoformat(timespec='seconds')}) allows")
        return value


class Uuid(Checked):
    schema = {"type": "string", "pattern": f"^{UUID_FORM.pattern}$",
              "description": "the session's UUID in lower-case hex, as 8-4-4-4-12"}

    @classmethod
    def check(cls, value: Any) -> Any:
        if not isinstance(value, str) or not UUID_FORM.fullmatch(value):
            raise ValueError("expected a UUID in lower-case hex, as 8-4-4-4-12")
        return value


class Flag(Checked):
    schema = {"type": "boolean"}

    @classmethod
    def check(cls, value: Any) -> Any:
        if not isinstance(value, bool):
            raise ValueError("expected true or false")
        return value


class Number(Checked):
    """A finite number from least (or above it) to most; whole ones fit the store's
    32-bit INTEGER columns."""

    least: ClassVar[float] = 0.0
    above: ClassVar[bool] = False  # above least, not at it
    most: ClassVar[float | None] = None
    whole: ClassVar[bool] = False
    unit: ClassVar[str] = ""

    @classmethod
    def described(cls) -> Json:
        schema: Json = {"type": "integer" if cls.whole else "number", "minimum": cls.least,
                        "maximum": MAX_WHOLE if cls.most is None and cls.whole else cls.most}
        if cls.above:
            schema["exclusiveMinimum"] = True
        return {key: value for key, value in schema.items() if value is not None}

    @classmethod
    def check(cls, value: Any) -> Any:
        if (isinstance(value, bool) or not isinstance(value, (int, float))
                or (cls.whole and not isinstance(value, int))):
            raise ValueError(f"expected a {'whole ' if cls.whole else ''}number, "
                             f"got {type(value).__name__}")
        if isinstance(value, int) and abs(value) > MAX_WHOLE:
            raise ValueError(f"{str(value)[:40]} is larger than {MAX_WHOLE}")
        if not math.isfinite(value):
            raise ValueError("not finite")
        if value < 0 or (cls.above and value == 0):
            raise ValueError(f"{value} is not {'above' if cls.above else 'at least'} 0")
        if cls.most is not None and value > cls.most:
            raise ValueError(f"{value} is more than {cls.most:g}")
        if value < cls.least:
            raise ValueError(f"{value}{cls.unit} is less than {cls.least:g}{cls.unit}")
        return value


class Share(Number):
    """A percentage, a p-value, a load: 0 or more."""


class Ratio(Number):
    above = True


class Count(Number):
    whole = True


class Cores(Count):
    above = True


class Round(Count):
    most = MAX_ROUNDS


class Seconds(Number):
    """A time the benchmark can take on any machine: a tick of the finest clock to an hour."""

    least, most, unit = MIN_SECONDS, MAX_SECONDS, " s"


class OffCpuSeconds(Seconds):
    least = 0.0


class Signed(Number):
    """A change of speed in %: either sign."""

    @classmethod
    def described(cls) -> Json:
        return {"type": "number"}

    @classmethod
    def check(cls, value: Any) -> Any:
        super().check(abs(value) if isinstance(value, (int, float)) else value)
        return value


class Target(Ratio):
    most = 100.0


class Alpha(Ratio):
    most = 0.5


class Schema(Count):
    least, most = 1, SCHEMA_VERSION


class Runs(Checked):
    """A session's runs: auto, or a fixed count."""

    schema = {"anyOf": [{"type": "string", "enum": [AUTO]},
                        {"type": "integer", "minimum": 1, "maximum": MAX_WHOLE}]}

    @classmethod
    def check(cls, value: Any) -> Any:
        return value if value == AUTO else Cores.check(value)


class Status(Checked):
    schema = {"type": "string", "enum": [COMPLETE, INTERRUPTED]}

    @classmethod
    def check(cls, value: Any) -> Any:
        Word.check(value)
        if value not in (COMPLETE, INTERRUPTED):
            raise ValueError("an upload is complete or interrupted")
        return value


class CountLine(Checked):
    # Runs are judged against the benchmark's own count, never one the upload names.
    schema = {"type": "string", "enum": [EXPECTED_COUNT_LINE]}

    @classmethod
    def check(cls, value: Any) -> Any:
        if value != EXPECTED_COUNT_LINE:
            raise ValueError(f"{str(value)[:40]!r} is not the benchmark's "
                             f"{EXPECTED_COUNT_LINE!r}")
        return value


class Caches(Checked):
    schema = {"type": "object", "maxProperties": 16,
              "additionalProperties": Name.described()}

    @classmethod
    def check(cls, value: Any) -> Any:
        if not (isinstance(value, dict) and len(value) <= 16):
            raise ValueError("expected up to 16 caches")
        for level, size in value.items():
            Name.check(level)
            Name.check(size)
        return value


def nullable(kind: Type[Checked]) -> Type[Checked]:
    """A type whose schema also allows null (OpenAPI 3.0's nullable), for a list's items."""
    def described(cls: Type[Checked]) -> Json:
        return {**kind.described(), "nullable": True}
    return type("Nullable" + kind.__name__, (kind,), {"described": classmethod(described)})


class RunKind(Checked):
    schema = {"type": "string", "enum": ["run"]}

    @classmethod
    def check(cls, value: Any) -> Any:
        if value != "run":
            raise ValueError("expected \"run\"")
        return value


Forms = Dict[bool, Type[BaseModel]]  # a document's model: sent (False) and served (True)


class Document(BaseModel):
    # A JSON object: pydantic would take a list of pairs for one.

    @classmethod
    def validate(cls: Type[Model], value: Any) -> Model:
        if not isinstance(value, dict):
            raise ValueError("expected an object")
        return super().validate(value)


Model = TypeVar("Model", bound=Document)


class Spec:
    """A key of a form: its type (or its document's forms), whether it may be null,
    whether an upload may leave it out (as older files do), a bound on a list's
    items and whether they may be null, and the type the service's answers hold
    where it differs."""

    def __init__(self, kind: Any, null: bool = True, needed: bool = False,
                 items: int | None = None, null_items: bool = False, served: Any = None
                 ) -> None:
        self.kind, self.null, self.needed, self.served = kind, null, needed, served
        self.items, self.null_items = items, null_items

    def field(self, served: bool) -> tuple[Any, Any]:
        kind = self.served if served and self.served is not None else self.kind
        if isinstance(kind, dict):
            kind = kind[served]
        if self.items is not None:
            item = Optional[nullable(kind)] if self.null_items else kind
            kind = List[item]  # type: ignore[valid-type]
        extra: Json = {} if self.items is None else {"max_items": self.items}
        if self.null:
            extra["nullable"] = True
            kind = Optional[kind]
        if served or self.needed:
            return kind, Field(..., **extra)
        # A default of None would let null through; the default is never read.
        return kind, Field(default_factory=lambda: None, **extra)


def forms(name: str, specs: dict[str, Spec], declared: list[str],
          others: Extra = Extra.ignore, validators: dict[str, Any] | None = None) -> Forms:
    """A document's two models from its keys, which must be the declared ones in
    their order. Served: every key present and no other; sent: other keys as
    others says, and the validators run."""
    if list(specs) != declared:
        raise TypeError(f"the {name} form's keys {list(specs)} are not the model's {declared}")
    made: Forms = {}
    for served in (False, True):
        definitions: dict[str, Any] = {}
        for key, spec in specs.items():
            kind, info = spec.field(served)
            if hasattr(BaseModel, key):  # "schema" would shadow BaseModel.schema
                info.alias = key
                key += "_"
            definitions[key] = (kind, info)
        config = type("Config", (), {"extra": Extra.forbid if served else others})
        made[served] = create_model(
            ("Served" if served else "Sent") + name,
            __base__=type("Base" + name, (Document,), {"Config": config}),
            __validators__=None if served else validators,  # type: ignore[arg-type]
            **definitions)
    return made


# A build's summary: its keys in SUMMARY_KEYS' order.
BUILD_FORMS = forms("Build", {
    "name": Spec(Name, null=False, needed=True),
    "compiler": Spec(Text), "compiler_version": Spec(Text), "flags": Spec(Text),
    "commit": Spec(Text), "dirty": Spec(Flag), "program": Spec(Text), "sha256": Spec(Text),
    "runs": Spec(Count), "good_runs": Spec(Count), "disturbed_runs": Spec(Count),
    "runs_in_figures": Spec(Count),
    "median_seconds": Spec(Seconds), "min_seconds": Spec(Seconds),
    "max_seconds": Spec(Seconds), "spread_percent": Spec(Share),
    "median_low_seconds": Spec(Seconds), "median_high_seconds": Spec(Seconds),
    "median_uncertainty_percent": Spec(Share), "target_met": Spec(Flag),
    "median_process_seconds": Spec(Seconds),
    "ratio": Spec(Ratio), "ratio_low": Spec(Ratio), "ratio_high": Spec(Ratio),
    "ratio_pairs": Spec(Count), "verdict": Spec(Text), "verdict_times": Spec(Text),
    "p_value": Spec(Share), "verdict_reliable": Spec(Flag), "build_error": Spec(Text),
    "failures": Spec(Text, items=MAX_LINES), "warnings": Spec(Text, items=MAX_LINES),
}, [k.key for k in SUMMARY_KEYS])

# A machine's facts, by their declared types: a name, a count of at least one, a share,
# a flag, up to three loads, the caches.
FACT_KINDS = {"str | None": Spec(Name), "int | None": Spec(Cores), "float | None": Spec(Share),
              "bool | None": Spec(Flag),
              "list[float] | None": Spec(Share, items=3, null_items=True),
              "dict[str, str] | None": Spec(Caches)}


@root_validator(skip_on_failure=True, allow_reuse=True)
def facts_of_others(cls: Any, values: Json) -> Json:
    """Facts a newer bench/compare adds are kept if they are names (or null)."""
    for key, value in values.items():
        if key not in MACHINE_FACTS and value is not None:
            try:
                Name.check(value)
            except ValueError as error:
                raise ValueError(f"{key}: {error}") from None
    return values


MACHINE_FACTS = [f.name for f in fields(Machine)]
MACHINE_FORMS = forms("Machine", {f.name: FACT_KINDS[str(f.type)] for f in fields(Machine)},
                      MACHINE_FACTS, Extra.allow, {"facts_of_others": facts_of_others})

OPTIONS_FORMS = forms("Options", {
    "runs": Spec(Runs, null=False), "min_runs": Spec(Cores, null=False),
    "max_runs": Spec(Cores, null=False), "target_percent": Spec(Target, null=False),
    "alpha": Spec(Alpha, null=False), "warmup": Spec(Count, null=False),
    "drop_disturbed": Spec(Flag, null=False), "pin": Spec(Count),
}, [f.name for f in fields(Options)])

SHIFT_FORMS = forms("Shift", {"round": Spec(Count, null=False, needed=True),
                              "percent": Spec(Signed, null=False, needed=True),
                              "rounds": Spec(Count, null=False, needed=True)},
                    [f.name for f in fields(Shift)])


@root_validator(pre=True, allow_reuse=True)
def builds_named_once(cls: Any, values: Json) -> Json:
    builds = values.get("builds")
    if not isinstance(builds, list) or not builds:
        raise ValueError("builds: expected a list of builds")
    if len(builds) > MAX_BUILDS:
        raise ValueError(f"more than {MAX_BUILDS} builds")
    names: set[str] = set()
    for index, build in enumerate(builds):
        name = build.get("name") if isinstance(build, dict) else None
        if isinstance(name, str) and name in names:
            raise ValueError(f"builds[{index}].name: {name!r} given twice")
        if isinstance(name, str):
            names.add(name)
    return values


SESSION_FORMS = forms("Session", {
    "schema": Spec(Schema, null=False, needed=True),
    "status": Spec(Status, null=False, served=Word),  # a stored session may be running
    "stopped_by": Spec(Word), "date": Spec(Date, null=False, needed=True),
    "name": Spec(Name), "machine": Spec(MACHINE_FORMS, null=False, needed=True),
    "options": Spec(OPTIONS_FORMS), "rounds": Spec(Count),
    "process_timer": Spec(Word, null=False), "noise_warnings": Spec(Text, items=MAX_LINES),
    "shift": Spec(SHIFT_FORMS), "expected_count_line": Spec(CountLine, null=False, needed=True),
    "baseline": Spec(Word, null=False),
    "builds": Spec(BUILD_FORMS, null=False, needed=True, items=MAX_BUILDS),
}, [k.key for k in SESSION_KEYS], validators={"builds_named_once": builds_named_once})


@root_validator(skip_on_failure=True, allow_reuse=True)
def timed_when_ok(cls: Any, values: Json) -> Json:
    if values["ok"] and values["printed_seconds"] is None:
        raise ValueError("an ok run without printed_seconds")
    return values


RUN_KINDS = {"text": Text, "whole": Round, "flag": Flag, "number": Seconds, "count": Count}
# A run as the history's runs and a fleet host's lines hold it: every column, no other.
RUN_FORMS = forms("Run", {"kind": Spec(RunKind, null=False, needed=True), **{
    f.column: Spec(OffCpuSeconds if f.column == "off_cpu_seconds" else RUN_KINDS[f.kind],
                   null=f.kind in ("number", "count"), needed=True) for f in RUN_FIELDS}},
    ["kind", *(f.column for f in RUN_FIELDS)], Extra.forbid, {"timed_when_ok": timed_when_ok})


@root_validator(skip_on_failure=True, allow_reuse=True)
def runs_of_its_builds(cls: Any, values: Json) -> Json:
    summary = values["summary"]
    if summary.name not in (None, values["machine_name"]):
        raise ValueError("summary: name: not the upload's machine_name")
    builds = {build.name for build in summary.builds}
    for index, run in enumerate(values["runs"]):
        if run.build not in builds:
            raise ValueError(f"runs[{index}].build: not one of the summary's builds")
    return values


UPLOAD_FORMS = forms("Upload", {
    "id": Spec(Uuid, null=False, needed=True), "machine_name": Spec(Name, null=False, needed=True),
    "summary": Spec(SESSION_FORMS, null=False, needed=True),
    "runs": Spec(RUN_FORMS, null=False, needed=True, items=MAX_RUNS),
}, ["id", "machine_name", "summary", "runs"], Extra.forbid,
    {"runs_of_its_builds": runs_of_its_builds})


def where(location: tuple[int | str, ...]) -> str:
    """A place in an upload as its messages name it: summary: builds[0].name."""
    text = ""
    for part in location:
        if part == "__root__":
            continue
        text += f"[{part}]" if isinstance(part, int) else ("." if text else "") + str(part)
    head, dot, rest = text.partition(".")
    return f"{head}: {rest}" if head == "summary" and dot else text


def check(data: Json) -> None:
    """Refuses an upload (parsed JSON) that is not of the sent form with a
    ValueError naming the first wrong key in one line."""
    try:
        UPLOAD_FORMS[False].parse_obj(data)
    except ValidationError as error:
        first = error.errors()[0]
        place = where(first["loc"])
        said = (PYDANTIC_SAYS[first["type"]].format(**first.get("ctx", {}))
                if first["type"] in PYDANTIC_SAYS else first["msg"])
        raise ValueError(f"{place}: {said}" if place else said) from None


# pydantic's own refusals, in the words of the checks above.
PYDANTIC_SAYS = {"type_error.none.not_allowed": "expected a value, got null",
                 "value_error.missing": "missing",
                 "value_error.extra": "not a key of this document",
                 "type_error.list": "expected a list",
                 "value_error.list.max_items": "more than {limit_value} items"}


def _refuse_constant(name: str) -> float:
    raise BadUpload(f"{name} is not a number that JSON allows")


def _normalise_names(data: Json) -> None:
    """The summary's name and every build's name, in the runs too, in name_form."""
    summary = data["summary"]
    if not isinstance(summary, dict):
        return
    if isinstance(summary.get("name"), str):
        summary["name"] = name_form(summary["name"], "summary: name")
    builds = summary.get("builds")
    for index, build in enumerate(builds if isinstance(builds, list) else []):
        if isinstance(build, dict) and isinstance(build.get("name"), str):
            build["name"] = name_form(build["name"], f"summary: builds[{index}].name")
    for index, run in enumerate(data["runs"] if isinstance(data["runs"], list) else []):
        if isinstance(run, dict) and isinstance(run.get("build"), str):
            run["build"] = name_form(run["build"], f"runs[{index}].build")
    machine = summary.get("machine")
    if isinstance(machine, dict) and isinstance(machine.get("cpu_model"), str):
        processor_form(machine["cpu_model"], "summary: machine.cpu_model")


def read_upload(body: bytes) -> Upload:
    """An upload from the bytes sent; BadUpload with the reason when it is not
    one: too large, not JSON, of an unknown schema, of wrong types, a time that
    is not finite and positive, too many builds or runs, a bad name."""
    if len(body) > MAX_UPLOAD_BYTES:
        raise BadUpload(f"larger than {MAX_UPLOAD_BYTES} bytes")
    try:
        data = json.loads(body.decode("utf-8"), parse_constant=_refuse_constant)
    except (UnicodeDecodeError, ValueError, RecursionError) as error:
        if isinstance(error, BadUpload):
            raise
        raise BadUpload(f"not JSON: {str(error).splitlines()[0] if str(error) else 'too deep'}"
                        ) from None
    if not isinstance(data, dict) or set(data) != {"id", "machine_name", "summary", "runs"}:
        raise BadUpload("expected an object with the keys id, machine_name, summary, runs")
    if isinstance(data["machine_name"], str):
        data["machine_name"] = name_form(data["machine_name"], "machine_name")
    _normalise_names(data)
    # The version comes first: it says which form the rest has.
    summary = data["summary"]
    if not isinstance(summary, dict):
        raise BadUpload("summary: expected an object")
    schema = summary.get("schema")
    if (isinstance(schema, bool) or not isinstance(schema, int)
            or not 1 <= schema <= SCHEMA_VERSION):
        raise BadUpload(f"summary: schema {schema!r} is not one this service reads "
                        f"(1 to {SCHEMA_VERSION})")
    try:
        check(data)
    except ValueError as error:
        raise BadUpload(str(error)) from None
    try:
        session = Session.from_json(summary)
        runs = [Run.from_json(run) for run in data["runs"]]
    except (NotASummary, TypeError, ValueError, KeyError) as error:
        raise BadUpload(f"summary: {error}") from None
    # A summary from before sessions kept their name is filed under the machine's.
    session.name = data["machine_name"]
    return Upload(data["id"], data["machine_name"], session, runs)
