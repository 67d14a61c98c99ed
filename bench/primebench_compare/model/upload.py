"""An upload to the results service (the Upload document and its bounds), and
read_upload, which refuses anything else: the bytes must be JSON of the form
declared in upload_form (pydantic, imported only when the service reads an
upload), names in names.name_form."""

from __future__ import annotations

import datetime
import json
import re
from dataclasses import dataclass

from . import SCHEMA_VERSION, BadUpload, Json, NotASummary, Run, Session
from .names import name_form, processor_form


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
    # Only the service checks uploads: a local session's history imports Upload
    # without pydantic.
    from .upload_form import check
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
