"""The upload's typed form, on the service's side (pydantic): one model per
document of an upload, each made from a table of its keys that must name
exactly the keys the result model declares (SUMMARY_KEYS, SESSION_KEYS,
RUN_FIELDS, the fields of Machine, Options and Shift), so a new key cannot be
left unchecked: each key's kind (Key.kind) names its type in KINDS, and the
options' types come from their rules. Each type holds its bounds and its
message; a name's type gives it its one form. Two forms come of each table:
Sent, what an upload may hold, and Served, what the service answers (every
key present, no other); both are published in the service's OpenAPI
document. read_upload is the one parse of an upload: its result makes the
documents. Written against pydantic1, the one module that knows pydantic's own
words."""

from __future__ import annotations

import datetime
import json
import math
import unicodedata
from dataclasses import fields
from typing import Any, BinaryIO, ClassVar, Type

from . import (COMPLETE, EXPECTED_COUNT_LINE, INTERRUPTED, MAX_COPIES, MAX_LISTED, MAX_ROUNDS,
               MAX_WHOLE, RATE_KEYS, RUN_FIELDS, SCHEMA_VERSION, SESSION_KEYS, SUMMARY_KEYS, BadUpload, Json, Key, Machine,
               NotASummary, Options, Rule, Run, Session, Shift, option_rules, stated_figures)
from .names import (CONTROL_CATEGORIES, NAME_BYTES, PROCESSOR_BYTES, name_form, processor_form,
                    text_refusal)
from .pydantic1 import NULL_REFUSED, Checked, Forms, Refused, field, form, keys_given, keys_of, parse, whole
from .upload import (DATE_AHEAD, MAX_BUILDS, MAX_CPU_CLOCK_SECONDS, MAX_NAME, MAX_ROW_BYTES,
                     MAX_SECONDS, MAX_TEXT, MAX_UPLOAD_BYTES, MIN_SECONDS, OBJECTS, ROWS, RunsForm,
                     UPLOAD_KEYS, UUID_FORM, Upload, upload_bounds)

MAX_LINES = 100  # a build's failures or warnings, a session's noise warnings


class Text(Checked):
    """A line or a few: no control characters but line breaks and tabs, and nothing a
    page would show otherwise than it reads (names.text_refusal)."""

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
        refused = text_refusal(value)
        if refused is not None:
            raise ValueError(refused)
        if cls.name and not value.strip():
            raise ValueError("empty")
        return value


class Word(Text):
    """A short text on one line: a status, a timer, a signal."""

    limit = MAX_NAME


class Label(Word):
    """A machine's fact or a cache's name: one line, not empty."""

    name = True

    @classmethod
    def described(cls) -> Json:
        return {**super().described(), "minLength": 1}


def bytes_described(most: int) -> str:
    # JSON Schema counts characters; the bound checked is the UTF-8 bytes, which are as many
    # or more, so the characters published bound every name taken.
    return f"at most {most} bytes in UTF-8 (as many characters in ASCII, fewer in others)"


class Name(Label):
    """A machine's or build's name, in its one form (names.name_form)."""

    limit = NAME_BYTES

    @classmethod
    def described(cls) -> Json:
        return {**super().described(), "description": bytes_described(NAME_BYTES)}

    @classmethod
    def check(cls, value: Any) -> Any:
        return super().check(name_form(value, "") if isinstance(value, str) else value)


class Processor(Label):
    """A processor's model, as reported: no character that changes how it reads."""

    limit = PROCESSOR_BYTES

    @classmethod
    def described(cls) -> Json:
        return {**super().described(), "description": bytes_described(PROCESSOR_BYTES)}

    @classmethod
    def check(cls, value: Any) -> Any:
        return super().check(processor_form(value, "") if isinstance(value, str) else value)


# No session of the benchmark is older than the year it was first written.
EARLIEST_DATE = datetime.datetime(2026, 1, 1, tzinfo=datetime.timezone.utc)


class Date(Checked):
    """An ISO 8601 date and time no later than the service's clock allows."""

    schema = {"type": "string", "maxLength": MAX_NAME,
              "description": "ISO 8601 date and time (UTC when it names no zone), from "
                             "2026-01-01 (the benchmark is no older), no more than a day "
                             "ahead of the service's clock"}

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
        if when < EARLIEST_DATE:
            raise ValueError(f"{value} is before the benchmark existed ({EARLIEST_DATE.date()})")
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
        return 0.0 if value == 0 and isinstance(value, float) else value  # -0.0 is 0


class Share(Number):
    """A percentage, a p-value, a load: 0 or more."""


class Percent(Share):
    """A share of the processor's time: 0 to 100 %."""

    most = 100.0


class Ratio(Number):
    above = True


class Count(Number):
    whole = True


class Cores(Count):
    above = True


# Processors of one machine: at most as many as one Linux kernel runs (NR_CPUS).
MAX_CPUS = 8192


class CpuCount(Cores):
    most = MAX_CPUS


class Load(Share):
    """A load average: runnable tasks, at most a hundred for each processor of the
    largest machine; past it, no machine ran the benchmark."""

    most = 100.0 * MAX_CPUS


class Round(Count):
    most = MAX_ROUNDS


class Seconds(Number):
    """A time the benchmark can take on any machine: a tick of the finest clock to an hour."""

    least, most, unit = MIN_SECONDS, MAX_SECONDS, " s"


class OffCpuSeconds(Seconds):
    """A time off the processor: none at all, or as a time the benchmark can take."""

    @classmethod
    def described(cls) -> Json:
        return {"anyOf": [{"type": "number", "enum": [0]}, super().described()]}

    @classmethod
    def check(cls, value: Any) -> Any:
        if isinstance(value, (int, float)) and not isinstance(value, bool) and value == 0:
            return 0.0
        return super().check(value)


class CpuClock(Seconds):
    """A CPU-time clock's step: from finer than the printed time's to a few of Windows'
    ticks; a coarser one would excuse any pause."""

    least, most = 1e-9, MAX_CPU_CLOCK_SECONDS


class Signed(Number):
    """A change of speed in %: either sign."""

    @classmethod
    def described(cls) -> Json:
        return {"type": "number"}

    @classmethod
    def check(cls, value: Any) -> Any:
        super().check(abs(value) if isinstance(value, (int, float)) else value)
        return 0.0 if value == 0 and isinstance(value, float) else value


class Schema(Count):
    least, most = 1, SCHEMA_VERSION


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
              "additionalProperties": Label.described()}

    @classmethod
    def check(cls, value: Any) -> Any:
        if not (isinstance(value, dict) and len(value) <= 16):
            raise ValueError("expected up to 16 caches")
        for level, size in value.items():
            Label.check(level)
            Label.check(size)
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
        return field(kind, served or self.needed, self.null, self.items,
                     nullable if self.null_items else None)


def forms(name: str, specs: dict[str, Spec], declared: list[str],
          others: str = "ignore", checks: dict[str, Any] | None = None) -> Forms:
    """A document's two models from its keys, which must be the declared ones in
    their order. Served: every key present and no other; sent: other keys as
    others says (pydantic1.OTHERS), and the checks run (each made by whole)."""
    if list(specs) != declared:
        raise TypeError(f"the {name} form's keys {list(specs)} are not the model's {declared}")
    return {served: form(("Served" if served else "Sent") + name,
                         {key: spec.field(served) for key, spec in specs.items()},
                         "forbid" if served else others, None if served else checks)
            for served in (False, True)}


def by_rule(rule: Rule) -> Type[Checked]:
    """An option's type, from its one declaration: a flag, or a number within its
    bounds, or one of the words it takes."""
    if rule.kind == "flag":
        return Flag
    number: Type[Checked] = type("Option" + rule.flag.title().replace("-", ""), (Number,), {
        "least": rule.least, "above": rule.above, "most": rule.most,
        "whole": rule.kind == "whole"})
    single = number
    if rule.words:
        class Worded(Checked):
            schema = {"anyOf": [{"type": "string", "enum": list(rule.words)},
                                number.described()]}

            @classmethod
            def check(cls, value: Any) -> Any:
                return value if value in rule.words else number.check(value)
        single = Worded
    if not rule.many:
        return single

    class Listed(Checked):
        """One value, or a list of them, each once."""

        schema = {"anyOf": [single.described(), {"type": "array", "items": single.described(),
                                                 "minItems": 1, "maxItems": MAX_LISTED}]}

        @classmethod
        def check(cls, value: Any) -> Any:
            if not isinstance(value, list):
                return single.check(value)
            if not 1 <= len(value) <= MAX_LISTED:
                raise ValueError(f"expected 1 to {MAX_LISTED} values")
            checked = [single.check(item) for item in value]
            if len({repr(item) for item in checked}) < len(checked):
                raise ValueError("a value given twice")
            return checked
    return Listed


class Copies(Count):
    """How many copies of a program ran at once."""

    above, most = True, MAX_COPIES


class Rate(Number):
    """Runs a second: at most a run a microsecond on each of the most copies."""

    most, unit = MAX_COPIES / MIN_SECONDS, " runs/s"


# What each kind of key (Key.kind in the model) holds.
KINDS: dict[str, Spec] = {
    "text": Spec(Text), "flag": Spec(Flag), "count": Spec(Count), "seconds": Spec(Seconds),
    "share": Spec(Share), "ratio": Spec(Ratio), "cpu clock": Spec(CpuClock), "lines": Spec(Text, items=MAX_LINES),
    "word": Spec(Word), "word given": Spec(Word, null=False), "name": Spec(Name),
    "build name": Spec(Name, null=False, needed=True),
    "schema": Spec(Schema, null=False, needed=True),
    "status": Spec(Status, null=False, served=Word),  # a stored session may be running
    "date": Spec(Date, null=False, needed=True),
    "count line": Spec(CountLine, null=False, needed=True),
    "copies": Spec(Copies, null=False, needed=True), "rate": Spec(Rate),
}


def specs(keys: tuple[Key, ...]) -> dict[str, Spec]:
    return {k.key: KINDS[k.kind] for k in keys}


BUILD_FORMS = forms("Build", specs(SUMMARY_KEYS), [k.key for k in SUMMARY_KEYS])
RATE_FORMS = forms("Rate", specs(RATE_KEYS), [k.key for k in RATE_KEYS])

# A machine's facts, each by its field of model.Machine, in their order: labels, the
# processor's model as a processor's, counts of processors, the caches, flags, up to
# three loads (each may be null) and a share of the processor's time.
FACTS = {"host": Spec(Label), "cpu_model": Spec(Processor), "architecture": Spec(Label),
         "logical_cpus": Spec(CpuCount), "physical_cores": Spec(CpuCount),
         "caches": Spec(Caches), "smt": Spec(Flag), "kernel": Spec(Label), "os": Spec(Label),
         "governor": Spec(Label), "boost": Spec(Flag), "transparent_hugepages": Spec(Label),
         "virtualization": Spec(Label), "load_start": Spec(Load, items=3, null_items=True),
         "load_end": Spec(Load, items=3, null_items=True), "steal_percent": Spec(Percent)}


def facts_of_others(values: Json) -> Json:
    """Facts a newer bench/compare adds are kept if they are labels (or null)."""
    for key, value in values.items():
        if key not in MACHINE_FACTS and value is not None:
            try:
                Label.check(value)
            except ValueError as error:
                raise ValueError(f"{key}: {error}") from None
    return values


MACHINE_FACTS = [f.name for f in fields(Machine)]
MACHINE_FORMS = forms("Machine", FACTS, MACHINE_FACTS, "allow", {"facts_of_others": whole(facts_of_others)})

OPTIONS_FORMS = forms("Options", {
    name: Spec(by_rule(rule), null=getattr(Options(), name) is None)
    for name, rule in option_rules().items()}, [f.name for f in fields(Options)])

# A shift's keys, by the fields of model.Shift: its first round, its size (a change of
# speed has either sign) and the session's rounds.
SHIFT_FORMS = forms("Shift", {key: Spec(kind, null=False, needed=True) for key, kind in (
    ("round", Count), ("percent", Signed), ("rounds", Count))}, [f.name for f in fields(Shift)])


def builds_listed(values: Json) -> Json:
    builds = values.get("builds")
    if not isinstance(builds, list) or not builds:
        raise ValueError("builds: expected a list of builds")
    if len(builds) > MAX_BUILDS:
        raise ValueError(f"more than {MAX_BUILDS} builds")
    return values


def builds_named_once(values: Json) -> Json:
    names: set[str] = set()
    for index, build in enumerate(values["builds"]):
        if build.name in names:
            raise ValueError(f"builds[{index}].name: {build.name!r} given twice")
        names.add(build.name)
    return values


KINDS.update({"machine": Spec(MACHINE_FORMS, null=False, needed=True),
              "options": Spec(OPTIONS_FORMS), "shift": Spec(SHIFT_FORMS),
              "builds": Spec(BUILD_FORMS, null=False, needed=True, items=MAX_BUILDS),
              # Each build at each number of copies a sweep may ask for.
              "rates": Spec(RATE_FORMS, items=MAX_BUILDS * MAX_LISTED)})
SESSION_FORMS = forms("Session", specs(SESSION_KEYS), [k.key for k in SESSION_KEYS],
                      checks={"builds_listed": whole(builds_listed, before=True),
                              "builds_named_once": whole(builds_named_once)})


def timed_when_ok(values: Json) -> Json:
    if values["ok"] and values["printed_seconds"] is None:
        raise ValueError("an ok run without printed_seconds")
    return values


RUN_KINDS = {"text": Text, "whole": Round, "flag": Flag, "number": Seconds, "count": Count}
RUN_NAMED = {"build": Name, "off_cpu_seconds": OffCpuSeconds}
# A run as the history's runs and a fleet host's lines hold it: its columns, no other (those
# a run written by hand may leave out are read as nothing to tell).
RUN_SPECS = {f.column: Spec(RUN_NAMED.get(f.column, RUN_KINDS[f.kind]),
                            null=f.kind in ("number", "count"), needed=f.needed)
             for f in RUN_FIELDS}
RUN_FORMS = forms("Run", {"kind": Spec(RunKind, null=False, needed=True), **RUN_SPECS},
                  ["kind", *(f.column for f in RUN_FIELDS)], "forbid",
                  {"timed_when_ok": whole(timed_when_ok)})


def _refuse_constant(name: str) -> float:
    raise BadUpload(f"{name} is not a number that JSON allows")


def keys_and_version(values: Json) -> Json:
    """The upload's keys, then its summary's version, which says which form the rest has."""
    if set(values) != set(UPLOAD_KEYS):
        raise ValueError(f"expected an object with the keys {', '.join(UPLOAD_KEYS)}")
    summary = values["summary"]
    if not isinstance(summary, dict):
        raise ValueError("summary: expected an object")
    schema = summary.get("schema")
    if (isinstance(schema, bool) or not isinstance(schema, int)
            or not 1 <= schema <= SCHEMA_VERSION):
        raise ValueError(f"summary: schema {schema!r} is not one this service reads "
                         f"(1 to {SCHEMA_VERSION})")
    return values


def runs_of_its_builds(values: Json) -> Json:
    summary = values["summary"]
    if summary.name not in (None, values["machine_name"]):
        raise ValueError("summary: name: not the upload's machine_name")
    builds = {build.name for build in summary.builds}
    for index, run in enumerate(values["runs"]):
        if run.build not in builds:
            raise ValueError(f"runs[{index}].build: not one of the summary's builds")
    return values


UPLOAD_FORMS = forms("Upload", dict(zip(UPLOAD_KEYS, (
    Spec(Uuid, null=False, needed=True), Spec(Name, null=False, needed=True),
    Spec(SESSION_FORMS, null=False, needed=True),
    Spec(RUN_FORMS, null=False, needed=True,
         items=upload_bounds(OBJECTS.most_copies)[1])))), list(UPLOAD_KEYS),
    "forbid", {"keys_and_version": whole(keys_and_version, before=True),
               "runs_of_its_builds": whole(runs_of_its_builds)})


def where(location: tuple[int | str, ...]) -> str:
    """A place in an upload as its messages name it: summary: builds[0].name."""
    text = ""
    for part in location:
        text += f"[{part}]" if isinstance(part, int) else ("." if text else "") + str(part)
    head, dot, rest = text.partition(".")
    return f"{head}: {rest}" if head == "summary" and dot else text


def _json(text: bytes, place: str = "") -> Any:
    try:
        return json.loads(text.decode("utf-8"), parse_constant=_refuse_constant)
    except (UnicodeDecodeError, ValueError, RecursionError) as error:
        if isinstance(error, BadUpload):
            raise
        said = str(error).splitlines()[0] if str(error) else "too deep"
        raise BadUpload(f"{place}not JSON: {said}") from None


def _runs_counted(copies: int, count: int, form: RunsForm = OBJECTS) -> None:
    most = upload_bounds(copies, form)[1]
    if count > most:
        raise BadUpload(f"runs: {count} runs, more than the {most} an upload of "
                        f"{copies} {'copy' if copies == 1 else 'copies'} at once may hold")


def _head(data: Any) -> tuple[Any, Session, bool]:
    """The parsed upload, its session (its names in their one form) and whether its summary
    states figures, from a document read as JSON; each refusal one line."""
    try:  # anything but an object is refused for its keys
        sent: Any = parse(UPLOAD_FORMS[False], data if isinstance(data, dict) else {})
    except Refused as error:
        place = where(error.place)
        raise BadUpload(f"{place}: {error.said}" if place else error.said) from None
    stated = stated_figures(data["summary"])
    builds = data["summary"].get("builds") or []
    if stated and not all(isinstance(b, dict) and "median_seconds" in b for b in builds):
        # Some figures but not every build's: neither a summary nor runs alone.
        raise BadUpload(f"summary: states {', '.join(stated[:4])} but not every build's "
                        f"median_seconds: a summary states every figure or none (leave "
                        f"{', '.join(stated[:4])} out to send runs alone)")
    try:
        # Keys left out stay out: Session.from_json reads them as an older file's, with
        # their defaults (a key read as null would pass None for an option).
        session = Session.from_json(keys_given(sent.summary), runs_alone=not stated)
    except (NotASummary, TypeError, ValueError, KeyError) as error:
        raise BadUpload(f"summary: {error}") from None
    # A summary from before sessions kept their name is filed under the machine's.
    session.name = sent.machine_name
    return sent, session, bool(stated)


def _upload_of(sent: Any, session: Session, runs: list[Run], figures: bool,
               copies: int) -> Upload:
    upload = Upload(sent.id, sent.machine_name, session, runs, figures)
    if copies > 1 and upload.copies != copies:
        # Else any document could take the room that copies are given.
        raise BadUpload(f"runs: the most copies at once is {upload.copies}, not the {copies} "
                        f"the upload says (copies=N is the most of its runs' copies)")
    return upload


def read_upload(body: bytes, copies: int = 1) -> Upload:
    """An upload from the bytes sent, its names in their one form; BadUpload with
    the reason, naming the first wrong key in one line, when it is not one: not
    JSON, of an unknown schema, of wrong types, out of bounds (those of the copies it
    says it ran at once: upload_bounds), a bad name."""
    data = _json(body)
    if isinstance(data, dict) and isinstance(data.get("runs"), list):
        _runs_counted(copies, len(data["runs"]))
    sent, session, figures = _head(data)
    return _upload_of(sent, session, [Run.of_columns(keys_of(run)) for run in sent.runs],
                      figures, copies)


class RowChecks:
    """A run's values in the columns an upload of rows names, each checked by the type its
    column has in a run's form (RUN_SPECS); a text column's values checked once each."""

    def __init__(self, columns: Any, builds: set[str]) -> None:
        if (not isinstance(columns, list) or not all(isinstance(c, str) for c in columns)
                or len(set(columns)) < len(columns)):
            raise BadUpload("runs.columns: expected a list of a run's columns, each once")
        unknown = [c for c in columns if c not in RUN_SPECS]
        lacking = [c for c, spec in RUN_SPECS.items() if spec.needed and c not in columns]
        if unknown or lacking:
            raise BadUpload(f"runs.columns: {unknown[0][:40]!r} is not a run's column"
                            if unknown else f"runs.columns: lacks {', '.join(lacking)}")
        self.columns, self.builds = columns, builds
        self.specs = [RUN_SPECS[c] for c in columns]
        self.texts: list[dict[str, Any] | None] = [
            {} if issubclass(spec.kind, Text) else None for spec in self.specs]

    def run(self, values: Any, index: int) -> Run:
        if not isinstance(values, list) or len(values) != len(self.columns):
            raise BadUpload(f"runs[{index}]: expected a list of {len(self.columns)} values, "
                            f"one a column")
        checked: Json = {}
        for column, spec, texts, value in zip(self.columns, self.specs, self.texts, values):
            if value is None:
                if not spec.null:
                    raise BadUpload(f"runs[{index}].{column}: {NULL_REFUSED}")
            elif texts is not None and isinstance(value, str) and value in texts:
                value = texts[value]
            else:
                try:
                    found = spec.kind.check(value)
                except ValueError as error:
                    raise BadUpload(f"runs[{index}].{column}: {error}") from None
                if texts is not None:
                    texts[value] = found
                value = found
            checked[column] = value
        try:
            timed_when_ok(checked)
        except ValueError as error:
            raise BadUpload(f"runs[{index}]: {error}") from None
        if checked["build"] not in self.builds:
            raise BadUpload(f"runs[{index}].build: not one of the summary's builds")
        return Run.of_columns(checked)


def read_rows(lines: BinaryIO, copies: int = 1) -> Upload:
    """An upload in the rows form, read a line at a time from a file: the upload's keys
    on its first line, its runs' columns and count in place of its runs, then a run's
    values a line; refused as read_upload refuses, the count held to the upload's bounds
    before any run is read, each line to its own bound."""
    head = _json(_line(lines, MAX_UPLOAD_BYTES, "the upload's first line"))
    runs = head.get("runs") if isinstance(head, dict) else None
    if not isinstance(runs, dict) or set(runs) != {"columns", "count"}:
        raise BadUpload("runs: expected an object with the keys columns, count (a run a line "
                        "follows the first)")
    count = runs["count"]
    if isinstance(count, bool) or not isinstance(count, int) or count < 0:
        raise BadUpload("runs.count: expected a whole number of runs")
    _runs_counted(copies, count, ROWS)
    sent, session, figures = _head({**head, "runs": []})
    checks = RowChecks(runs["columns"], {build.name for build in session.builds})
    made = [checks.run(_json(_line(lines, MAX_ROW_BYTES, f"runs[{index}]"), f"runs[{index}]: "),
                       index) for index in range(count)]
    if lines.read(1):
        raise BadUpload(f"runs: more lines than the {count} runs its first line says")
    return _upload_of(sent, session, made, figures, copies)


def _line(lines: BinaryIO, most: int, what: str) -> bytes:
    line = lines.readline(most + 1)
    if not line.endswith(b"\n"):
        if len(line) > most:
            raise BadUpload(f"{what}: longer than {most} bytes")
        if not line:
            raise BadUpload(f"{what}: missing (the upload ends before it)")
    return line
