"""An upload to the results service: the Upload document and its bounds. The
service reads one with upload_form.read_upload (pydantic, which a local
session does without)."""

from __future__ import annotations

import datetime
import json
import re
from dataclasses import dataclass
from typing import Any

from . import MAX_COPIES, RUN_COLUMNS, RUN_FIELDS, Json, Run, Session


# An upload to the results service: the session's UUID and machine name, its
# summary as summary.json holds it, and its runs. The service reads it with
# upload_form.read_upload, which refuses anything that is not exactly that, within bounds.
UPLOAD_KEYS = ("id", "machine_name", "summary", "runs")
MAX_UPLOAD_BYTES = 1 << 20
MAX_BUILDS = 64
MAX_RUNS = 20_000
# A session of copies holds every copy's runs of every window, so an upload of one says
# its copies (the most that ran at once: ?copies=N) and may hold, for each, this many runs
# more (10 rounds of 3 s windows at 100 runs a second).
RUNS_PER_COPY = 3_000
# A line of the rows form: room for a run with the longest reason a run may give.
MAX_ROW_BYTES = 64 * 1024


@dataclass(frozen=True)
class RunsForm:
    """How an upload's runs are written, and what that form is given: the most copies at
    once it may say, the copies given room of their own (the service's work grows with the
    runs, not the copies) and the bytes a run of copies takes in it."""

    name: str
    most_copies: int
    room_copies: int
    bytes_per_run: int


# objects: each run an object keyed by its columns (some 280 bytes a run of copies; the
# Windows runner writes it). rows: a line of the upload with its runs' columns named once,
# then a line of values a run (some 105 bytes), which the service reads a line at a time.
OBJECTS = RunsForm("objects", 32, 32, 320)
ROWS = RunsForm("rows", MAX_COPIES, 256, 128)
RUNS_FORMS = {form.name: form for form in (OBJECTS, ROWS)}
ROWS_MEDIA_TYPE = "application/x-ndjson"
MAX_NAME = 200  # characters of a build's or machine's name
MAX_TEXT = 4000  # characters of a warning, failure or fact
UUID_FORM = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")
# A time the benchmark can take on any machine: a tick of the finest clock to an hour.
MIN_SECONDS, MAX_SECONDS = 1e-6, 3600.0
# A CPU-time clock steps by Windows' tick (1/64 s) or Linux's (1/100 s); a clock stated
# coarser than this would excuse any pause of a run.
MAX_CPU_CLOCK_SECONDS = 0.1
# A session's date may run ahead of the service's clock by this much (clocks and zones
# disagree), no more: a date in the future would stand as a machine's latest.
DATE_AHEAD = datetime.timedelta(days=1)


def upload_bounds(copies: int, form: RunsForm = OBJECTS) -> tuple[int, int]:
    """(bytes, runs) an upload in this form that says its copies may hold: a single-copy
    session's bounds, and room for each copy of a window of more than one."""
    extra = min(copies, form.room_copies) * RUNS_PER_COPY if copies > 1 else 0
    return MAX_UPLOAD_BYTES + extra * form.bytes_per_run, MAX_RUNS + extra


def copies_refusal(copies: int, form: RunsForm) -> str | None:
    """Why no service takes an upload in this form of runs of this many copies at once."""
    if copies <= form.most_copies:
        return None
    return (f"its windows of {copies} copies are more than the {form.most_copies} copies "
            f"at once that a service takes in the {form.name} form")


def upload_refusal(copies: int, runs: int, size: int, form: RunsForm = OBJECTS) -> str | None:
    """Why no service takes an upload in this form of runs of at most copies at once, this
    many runs and bytes: its bounds said in one line; None within them."""
    refused = copies_refusal(copies, form)
    if refused is not None:
        return refused
    most_bytes, most_runs = upload_bounds(copies, form)
    if runs > most_runs or size > most_bytes:
        return (f"{runs} runs of {size} bytes, more than the {most_runs} runs of "
                f"{most_bytes} bytes that a service takes of {copies} "
                f"{'copy' if copies == 1 else 'copies'} at once")
    return None


@dataclass
class Upload:
    uuid: str
    name: str  # the machine's name in the history
    session: Session
    runs: list[Run]
    # False for an upload of runs alone: its summary states no figure, which the service
    # works out from the runs rather than checks.
    figures: bool = True

    def to_json(self) -> Json:
        # The name a session is filed under is its name: the summary says the same.
        values: tuple[Any, ...] = (self.uuid, self.name,
                                   {**self.session.to_json(), "name": self.name},
                                   [run.to_json() for run in self.runs])
        return dict(zip(UPLOAD_KEYS, values))

    @property
    def copies(self) -> int:
        """The most copies its runs ran with at once: what its bounds are declared by."""
        return max((run.copies or 1 for run in self.runs), default=1)

    def to_bytes(self) -> bytes:
        return json.dumps(self.to_json()).encode()

    def to_rows(self) -> bytes:
        """The upload in the rows form: its keys on the first line, its runs' columns named
        there once and their count, then each run's values on a line of its own."""
        head = {**self.to_json(), "runs": {"columns": RUN_COLUMNS, "count": len(self.runs)}}
        lines = [json.dumps(head, separators=(",", ":"))]
        lines += [json.dumps([getattr(run, f.attribute) for f in RUN_FIELDS],
                             separators=(",", ":")) for run in self.runs]
        return ("\n".join(lines) + "\n").encode()
