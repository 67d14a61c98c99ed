"""An upload to the results service, and the checks that refuse anything else."""

from __future__ import annotations

import datetime
import json
import math
import re
import unicodedata
from dataclasses import dataclass

from . import (AUTO, COMPLETE, EXPECTED_COUNT_LINE, INTERRUPTED, RUN_COLUMNS, SCHEMA_VERSION,
    BadUpload, Json, NotASummary, Run, Session)
from .names import name_form


# An upload to the results service: the session's UUID and machine name, its
# summary as summary.json holds it, and its runs. The service reads it with
# read_upload, which refuses anything that is not exactly that, within bounds.
MAX_UPLOAD_BYTES = 1 << 20
MAX_BUILDS = 64
MAX_RUNS = 20_000
# Rounds of an upload: the speed shift is looked for at every split of the rounds, so the
# work grows faster than their square (250 rounds take 2.5 s on a busy 2-CPU machine).
MAX_ROUNDS = 500
MAX_NAME = 200  # characters of a build's or machine's name
MAX_TEXT = 4000  # characters of a warning, failure or fact
UUID_FORM = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")
# A time the benchmark can take on any machine: a tick of the finest clock to an hour.
MIN_SECONDS, MAX_SECONDS = 1e-6, 3600.0
# Whole numbers fit the store's INTEGER columns (32 bits on PostgreSQL).
MAX_WHOLE = (1 << 31) - 1
# A session's date may run ahead of the service's clock by this much (clocks and zones
# disagree), no more: a date in the future would stand as a machine's latest.
DATE_AHEAD = datetime.timedelta(days=1)


@dataclass
class Upload:
    uuid: str
    name: str  # the machine's name in the history
    session: Session
    runs: list[Run]

    def to_json(self) -> Json:
        # The name a session is filed under is its name: the summary says the same.
        return {"id": self.uuid, "machine_name": self.name,
                "summary": {**self.session.to_json(), "name": self.name},
                "runs": [run.to_json() for run in self.runs]}

    def to_bytes(self) -> bytes:
        return json.dumps(self.to_json()).encode()


def _refuse_constant(name: str) -> float:
    raise BadUpload(f"{name} is not a number that JSON allows")


def _text(value: object, where: str, limit: int = MAX_TEXT, name: bool = False) -> None:
    if not isinstance(value, str):
        raise BadUpload(f"{where}: expected a string, got {type(value).__name__}")
    if len(value) > limit:
        raise BadUpload(f"{where}: longer than {limit} characters")
    allowed = "" if name else "\n\t"
    if any(unicodedata.category(c) in ("Cc", "Cs", "Zl", "Zp") and c not in allowed
           for c in value):
        raise BadUpload(f"{where}: holds a control character")
    if name and not value.strip():
        raise BadUpload(f"{where}: empty")


# Characters that change how a name reads without showing: format characters
# (bidirectional controls, zero-width ones), private-use and unassigned code points,
# besides the controls _text refuses everywhere.
def _number(value: object, where: str, positive: bool = True, integer: bool = False,
            optional: bool = True, most: float | None = None) -> None:
    if value is None and optional:
        return
    if (isinstance(value, bool) or not isinstance(value, (int, float))
            or (integer and not isinstance(value, int))):
        raise BadUpload(f"{where}: expected a number, got {type(value).__name__}")
    if isinstance(value, int) and abs(value) > MAX_WHOLE:
        raise BadUpload(f"{where}: {str(value)[:40]} is larger than {MAX_WHOLE}")
    if not math.isfinite(value):
        raise BadUpload(f"{where}: not finite")
    if value < 0 or (positive and value == 0):
        raise BadUpload(f"{where}: {value} is not {'above' if positive else 'at least'} 0")
    if most is not None and value > most:
        raise BadUpload(f"{where}: {value} is more than {most:g}")


def _seconds(value: object, where: str, least: float = MIN_SECONDS) -> None:
    """A time: finite, from a microsecond (or 0 where it may be) to an hour."""
    _number(value, where, positive=False, most=MAX_SECONDS)
    if isinstance(value, (int, float)) and value < least:
        raise BadUpload(f"{where}: {value} s is less than {least:g} s")


def _date(value: object, where: str) -> None:
    """An ISO 8601 date and time no later than the service's clock allows."""
    _text(value, where, MAX_NAME)
    try:
        when = datetime.datetime.fromisoformat(str(value))
    except ValueError:
        raise BadUpload(f"{where}: {str(value)[:40]!r} is not an ISO 8601 date and time"
                        ) from None
    if when.tzinfo is None:  # a time without its zone: read as UTC, the latest it can be
        when = when.replace(tzinfo=datetime.timezone.utc)
    now = datetime.datetime.now(datetime.timezone.utc)
    if when > now + DATE_AHEAD:
        raise BadUpload(f"{where}: {value} is later than the service's clock "
                        f"({now.isoformat(timespec='seconds')}) allows")


def _flag(value: object, where: str) -> None:
    if value is not None and not isinstance(value, bool):
        raise BadUpload(f"{where}: expected true or false")


SECONDS_KEYS = ("median_seconds", "min_seconds", "max_seconds", "median_low_seconds",
                "median_high_seconds", "median_process_seconds")
RATIO_KEYS = ("ratio", "ratio_low", "ratio_high")


def _check_summary(data: object) -> None:
    if not isinstance(data, dict):
        raise BadUpload("summary: expected an object")
    schema = data.get("schema")
    if isinstance(schema, bool) or not isinstance(schema, int) or not 1 <= schema <= SCHEMA_VERSION:
        raise BadUpload(f"summary: schema {schema!r} is not one this service reads "
                        f"(1 to {SCHEMA_VERSION})")
    builds = data.get("builds")
    if not isinstance(builds, list) or not builds:
        raise BadUpload("summary: builds: expected a list of builds")
    if len(builds) > MAX_BUILDS:
        raise BadUpload(f"summary: more than {MAX_BUILDS} builds")
    names = set()
    for index, build in enumerate(builds):
        where = f"summary: builds[{index}]"
        if not isinstance(build, dict):
            raise BadUpload(f"{where}: expected an object")
        _text(build.get("name"), f"{where}.name", MAX_NAME, name=True)
        if build["name"] in names:
            raise BadUpload(f"{where}.name: {build['name']!r} given twice")
        names.add(build["name"])
        for key in SECONDS_KEYS:
            _seconds(build.get(key), f"{where}.{key}")
        for key in RATIO_KEYS:
            _number(build.get(key), f"{where}.{key}")
        for key in ("runs", "good_runs", "disturbed_runs", "runs_in_figures", "ratio_pairs"):
            _number(build.get(key), f"{where}.{key}", positive=False, integer=True)
        for key in ("spread_percent", "median_uncertainty_percent", "p_value"):
            _number(build.get(key), f"{where}.{key}", positive=False)
        for key in ("target_met", "verdict_reliable", "dirty"):
            _flag(build.get(key), f"{where}.{key}")
        for key in ("compiler", "compiler_version", "flags", "commit", "program", "sha256",
                    "verdict", "verdict_times", "build_error"):
            if build.get(key) is not None:
                _text(build[key], f"{where}.{key}")
        for key in ("failures", "warnings"):
            items = build.get(key) or []
            if not isinstance(items, list) or len(items) > 100:
                raise BadUpload(f"{where}.{key}: expected a list of at most 100 lines")
            for item in items:
                _text(item, f"{where}.{key}")
    machine = data.get("machine")
    if not isinstance(machine, dict):
        raise BadUpload("summary: machine: expected an object")
    for key, value in machine.items():
        where = f"summary: machine.{key}"
        if key in ("load_start", "load_end"):
            if value is not None and not (isinstance(value, list) and len(value) <= 3):
                raise BadUpload(f"{where}: expected up to 3 numbers")
            for item in value or []:
                _number(item, where, positive=False)
        elif key == "caches":
            if value is not None and not (isinstance(value, dict) and len(value) <= 16):
                raise BadUpload(f"{where}: expected up to 16 caches")
            for level, size in (value or {}).items():
                _text(level, where, MAX_NAME, name=True)
                _text(size, where, MAX_NAME, name=True)
        elif key in ("logical_cpus", "physical_cores"):
            _number(value, where, integer=True)
        elif key == "steal_percent":
            _number(value, where, positive=False)
        elif key in ("smt", "boost"):
            _flag(value, where)
        elif value is not None:
            _text(value, where, MAX_NAME, name=True)
    for key in ("status", "baseline", "process_timer"):
        _text(data.get(key, ""), f"summary: {key}", MAX_NAME)
    _date(data.get("date"), "summary: date")
    if data.get("expected_count_line") != EXPECTED_COUNT_LINE:
        # Runs are judged against the benchmark's own count, never one the upload names.
        named = str(data.get("expected_count_line"))[:40]
        raise BadUpload(f"summary: expected_count_line: {named!r} is not the benchmark's "
                        f"{EXPECTED_COUNT_LINE!r}")
    if data.get("status", COMPLETE) not in (COMPLETE, INTERRUPTED):
        raise BadUpload("summary: status: an upload is complete or interrupted")
    _number(data.get("rounds"), "summary: rounds", positive=False, integer=True)
    _check_options(data.get("options"))
    noise = data.get("noise_warnings") or []
    if not isinstance(noise, list) or len(noise) > 100:
        raise BadUpload("summary: noise_warnings: expected a list of at most 100 lines")
    for item in noise:
        _text(item, "summary: noise_warnings")


def _check_options(data: object) -> None:
    """The options the figures are worked out with: of their types, within bounds."""
    if data is None:
        return
    if not isinstance(data, dict):
        raise BadUpload("summary: options: expected an object")
    where = "summary: options"
    if data.get("runs", AUTO) != AUTO:
        _number(data.get("runs"), f"{where}.runs", integer=True, optional=False)
    for key in ("min_runs", "max_runs", "warmup", "pin"):
        _number(data.get(key), f"{where}.{key}", positive=key not in ("warmup", "pin"),
                integer=True, optional=key == "pin" or key not in data)
    for key, most in (("target_percent", 100.0), ("alpha", 0.5)):
        _number(data.get(key), f"{where}.{key}", most=most, optional=key not in data)
    if "drop_disturbed" in data and not isinstance(data["drop_disturbed"], bool):
        raise BadUpload(f"{where}.drop_disturbed: expected true or false")


def _check_run(data: object, index: int, builds: set[str]) -> Run:
    where = f"runs[{index}]"
    if not isinstance(data, dict) or set(data) != {"kind", *RUN_COLUMNS} or data["kind"] != "run":
        raise BadUpload(f"{where}: expected a run, an object with kind and "
                        f"{', '.join(RUN_COLUMNS)}")
    try:
        run = Run.from_json(data)
    except ValueError as error:
        raise BadUpload(f"{where}: {error}") from None
    if run.build not in builds:
        raise BadUpload(f"{where}.build: not one of the summary's builds")
    _number(run.round, f"{where}.round", positive=False, integer=True, optional=False,
            most=MAX_ROUNDS)
    _seconds(run.printed_seconds, f"{where}.printed_seconds")
    _seconds(run.process_seconds, f"{where}.process_seconds")
    _seconds(run.off_cpu_seconds, f"{where}.off_cpu_seconds", least=0.0)
    if run.ok and run.printed_seconds is None:
        raise BadUpload(f"{where}: an ok run without printed_seconds")
    _number(run.switches, f"{where}.involuntary_switches", positive=False, integer=True)
    _text(run.reason, f"{where}.reason")
    return run


def _normalise_names(data: Json) -> None:
    """The summary's name and every build's name, in the runs too, in name_form."""
    summary = data["summary"]
    if not isinstance(summary, dict):
        return
    if isinstance(summary.get("name"), str):
        summary["name"] = name_form(summary["name"], "summary: name")
    for index, build in enumerate(summary.get("builds") or []):
        if isinstance(build, dict) and isinstance(build.get("name"), str):
            build["name"] = name_form(build["name"], f"summary: builds[{index}].name")
    for index, run in enumerate(data["runs"] if isinstance(data["runs"], list) else []):
        if isinstance(run, dict) and isinstance(run.get("build"), str):
            run["build"] = name_form(run["build"], f"runs[{index}].build")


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
    key = data["id"]
    if not isinstance(key, str) or not UUID_FORM.fullmatch(key):
        raise BadUpload("id: expected a UUID in lower-case hex, as 8-4-4-4-12")
    _text(data["machine_name"], "machine_name", MAX_NAME, name=True)
    data["machine_name"] = name_form(data["machine_name"], "machine_name")
    _normalise_names(data)
    _check_summary(data["summary"])
    if data["summary"].get("name") not in (None, data["machine_name"]):
        raise BadUpload("summary: name: not the upload's machine_name")
    runs = data["runs"]
    if not isinstance(runs, list) or len(runs) > MAX_RUNS:
        raise BadUpload(f"runs: expected a list of at most {MAX_RUNS} runs")
    builds = {build["name"] for build in data["summary"]["builds"]}
    checked = [_check_run(run, index, builds) for index, run in enumerate(runs)]
    try:
        session = Session.from_json(data["summary"])
    except (NotASummary, TypeError, ValueError, KeyError) as error:
        raise BadUpload(f"summary: {error}") from None
    # A summary from before sessions kept their name is filed under the machine's.
    session.name = data["machine_name"]
    return Upload(key, data["machine_name"], session, checked)
