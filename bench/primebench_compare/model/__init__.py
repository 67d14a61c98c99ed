"""The one result model of bench/compare: a run, the machine, a build's facts,
a build's summary with its comparison to the baseline, a shift of the
machine's speed, and the session that holds them; also the merged table of
several machines and the rows the history lists. Each object has one JSON
form (summary.json carries a schema version; files from before it are read
too), and the runs one CSV form. A run's fields are declared once
(RUN_FIELDS), and the history's run columns follow them; the keys of the
other documents are spelled here and again in the history's columns and the
upload's checks below. The table, page, charts, history, merge, gate, fleet
and service work on these objects (a fleet's own settings, which hold some
of them whole, are fleet.py's)."""

from __future__ import annotations

import datetime
import json
import math
import re
import unicodedata
from dataclasses import asdict, dataclass, field, fields
from pathlib import Path
from typing import Any

SCHEMA_VERSION = 2
EXPECTED_COUNT_LINE = "Prime Count: 5761455"

# A session's status: stored when it starts, complete or interrupted when it ends.
RUNNING, COMPLETE, INTERRUPTED = "running", "complete", "interrupted"
AUTO = "auto"  # the runs of a session that adds rounds until its medians are known

FASTER, SLOWER, SAME = "faster", "slower", "no significant difference"
BASELINE_VERDICT = "baseline"
BASELINE = "release"  # the build every other is compared with

Json = dict[str, Any]


class NotASummary(ValueError):
    """A file or document that is not a bench/compare summary."""


@dataclass
class Run:
    build: str
    round: int  # 0 is a warm-up, which is checked but not summarised
    ok: bool
    printed_seconds: float | None
    process_seconds: float | None
    reason: str = ""
    switches: int | None = None
    off_cpu_seconds: float | None = None
    disturbed: bool = False

    def to_json(self) -> Json:
        """The run on a fleet host's wire: one JSON line, keyed by its columns."""
        return {"kind": "run", **{f.column: getattr(self, f.attribute) for f in RUN_FIELDS}}

    @classmethod
    def from_json(cls, data: Json) -> Run:
        """A run from its JSON line; ValueError when a field is missing or of a wrong type."""
        values: Json = {}
        for f in RUN_FIELDS:
            value = data.get(f.column)
            if not _of_kind(value, f.kind):
                raise ValueError(f"run field {f.column}: {value!r} is not {f.kind}")
            values[f.attribute] = float(value) if f.kind == "number" and value is not None \
                else value
        return cls(**values)


def _of_kind(value: object, kind: str) -> bool:
    if kind == "text":
        return isinstance(value, str)
    if kind == "flag":
        return isinstance(value, bool)
    if isinstance(value, bool):
        return False
    if kind == "whole":
        return isinstance(value, int)
    if kind == "count":
        return value is None or isinstance(value, int)
    return value is None or isinstance(value, (int, float))


@dataclass(frozen=True)
class RunField:
    column: str  # in runs.csv, in the history and on the wire
    attribute: str  # of Run
    kind: str  # text, whole, flag, number (or None), count (or None)
    form: str = ""  # how runs.csv prints a number


# A run's fields, once: runs.csv's columns in this order, the history's columns, the wire's keys.
RUN_FIELDS = (
    RunField("build", "build", "text"),
    RunField("round", "round", "whole"),
    RunField("ok", "ok", "flag"),
    RunField("printed_seconds", "printed_seconds", "number", ".3f"),
    RunField("process_seconds", "process_seconds", "number", ".6f"),
    RunField("involuntary_switches", "switches", "count"),
    RunField("off_cpu_seconds", "off_cpu_seconds", "number", ".6f"),
    RunField("disturbed", "disturbed", "flag"),
    RunField("reason", "reason", "text"),
)
RUN_COLUMNS = [f.column for f in RUN_FIELDS]


def run_to_row(run: Run) -> list[str]:
    """A run as a runs.csv row, in RUN_COLUMNS order."""
    row = []
    for f in RUN_FIELDS:
        value = getattr(run, f.attribute)
        row.append("" if value is None else ("true" if value else "false") if f.kind == "flag"
                   else format(value, f.form))
    return row


def run_from_row(row: dict[str, str]) -> Run:
    """A run back from a runs.csv row read by csv.DictReader."""
    def value(text: str, kind: str) -> Any:
        if kind == "text":
            return text
        if kind == "flag":
            return text == "true"
        if not text:
            return None
        return float(text) if kind == "number" else int(text)

    return Run(**{f.attribute: value(row[f.column], f.kind) for f in RUN_FIELDS})


@dataclass
class Machine:
    """The facts of a machine that bear on a timing; None where not known."""

    host: str | None = None
    cpu_model: str | None = None
    architecture: str | None = None
    logical_cpus: int | None = None
    physical_cores: int | None = None
    caches: dict[str, str] | None = None
    smt: bool | None = None
    kernel: str | None = None
    os: str | None = None
    governor: str | None = None
    boost: bool | None = None
    transparent_hugepages: str | None = None
    virtualization: str | None = None
    load_start: list[float] | None = None
    load_end: list[float] | None = None
    steal_percent: float | None = None  # of the CPU time, over the whole session

    @property
    def name(self) -> str:
        """CPU model and host: how a machine is named unless the user names it."""
        return (self.cpu_model or "unknown CPU") + (f" on {self.host}" if self.host else "")

    def to_json(self) -> Json:
        return asdict(self)

    @classmethod
    def from_json(cls, data: Json) -> Machine:
        known = {f.name for f in fields(cls)}
        return cls(**{key: value for key, value in data.items() if key in known})


@dataclass
class BuildFacts:
    """How a build was made; all None for a given program, of which nothing is known."""

    compiler: str | None = None
    compiler_version: str | None = None
    flags: str | None = None
    commit: str | None = None
    dirty: bool | None = None
    program: str | None = None
    sha256: str | None = None  # of the program file: same name, same bytes?


@dataclass
class Comparison:
    """One build against the baseline (or a saved session's same build)."""

    basis: str  # "printed" or "process": the times the ratio and verdict rest on
    ratio: float
    low: float | None
    high: float | None
    verdict: str
    p_value: float
    reliable: bool
    pairs: int | None = None  # rounds paired with the baseline; None: medians of the two sides


@dataclass
class BuildSummary:
    name: str
    runs: int  # timed runs taken
    good_runs: int
    disturbed: int = 0
    used: int = 0  # runs the figures are made of
    median: float | None = None
    minimum: float | None = None
    maximum: float | None = None
    spread_percent: float | None = None
    median_low: float | None = None  # 95 % interval of the median
    median_high: float | None = None
    uncertainty_percent: float | None = None  # how well the median is known, ± % of it
    stable: bool = False
    median_process: float | None = None
    comparison: Comparison | None = None
    build_error: str = ""
    failures: list[str] = field(default_factory=list)
    warnings: list[str] = field(default_factory=list)
    facts: BuildFacts = field(default_factory=BuildFacts)

    @property
    def failed(self) -> bool:
        return bool(self.build_error) or bool(self.failures)

    def to_json(self) -> Json:
        c = self.comparison
        return {
            "name": self.name,
            **{key: value for key, value in asdict(self.facts).items()},
            "runs": self.runs,
            "good_runs": self.good_runs,
            "disturbed_runs": self.disturbed,
            "runs_in_figures": self.used,
            "median_seconds": self.median,
            "min_seconds": self.minimum,
            "max_seconds": self.maximum,
            "spread_percent": self.spread_percent,
            "median_low_seconds": self.median_low,
            "median_high_seconds": self.median_high,
            "median_uncertainty_percent": self.uncertainty_percent,
            "target_met": self.stable,
            "median_process_seconds": self.median_process,
            "ratio": None if c is None else c.ratio,
            "ratio_low": None if c is None else c.low,
            "ratio_high": None if c is None else c.high,
            "ratio_pairs": None if c is None else c.pairs,
            "verdict": None if c is None else c.verdict,
            "verdict_times": None if c is None else c.basis,
            "p_value": None if c is None else c.p_value,
            "verdict_reliable": None if c is None else c.reliable,
            "build_error": self.build_error or None,
            "failures": self.failures,
            "warnings": self.warnings,
        }

    @classmethod
    def from_json(cls, data: Json) -> BuildSummary:
        get = data.get
        # Summaries from before the verdicts hold only a ratio to release.
        ratio = get("ratio", get("ratio_to_release"))
        comparison = None
        if ratio is not None:
            comparison = Comparison(get("verdict_times") or "printed", ratio, get("ratio_low"),
                                    get("ratio_high"), get("verdict") or "–",
                                    float(get("p_value", 1.0) or 0.0),
                                    bool(get("verdict_reliable", True)), get("ratio_pairs"))
        facts = BuildFacts(**{f.name: get(f.name) for f in fields(BuildFacts)})
        runs = get("runs")
        return cls(
            name=str(data["name"]), runs=int(runs) if runs is not None else 0,
            good_runs=int(get("good_runs") or 0), disturbed=int(get("disturbed_runs") or 0),
            used=int(get("runs_in_figures") or get("good_runs") or 0),
            median=get("median_seconds"), minimum=get("min_seconds"), maximum=get("max_seconds"),
            spread_percent=get("spread_percent"), median_low=get("median_low_seconds"),
            median_high=get("median_high_seconds"),
            uncertainty_percent=get("median_uncertainty_percent"),
            stable=bool(get("target_met")), median_process=get("median_process_seconds"),
            comparison=comparison, build_error=get("build_error") or "",
            failures=list(get("failures") or []), warnings=list(get("warnings") or []),
            facts=facts)


@dataclass
class Options:
    """The options a session ran with."""

    runs: int | str = AUTO  # AUTO or a fixed count
    min_runs: int = 10
    max_runs: int = 60
    target_percent: float = 1.0
    alpha: float = 0.05
    warmup: int = 1
    drop_disturbed: bool = False
    pin: int | None = None


def options_from_json(data: object) -> Options:
    known = {f.name for f in fields(Options)}
    return Options(**{k: v for k, v in data.items() if k in known}) \
        if isinstance(data, dict) else Options()


@dataclass
class ShippedBuild:
    """A program as a fleet ships it: its build, the architecture it is for
    ('any' for a script), its file in the shipped folder and its SHA-256."""

    name: str
    arch: str
    file: str
    sha256: str


@dataclass
class Manifest:
    """manifest.json, shipped to every fleet host: the programs and the session's options."""

    builds: list[ShippedBuild]
    options: Options

    def to_json(self) -> Json:
        return {"builds": [asdict(build) for build in self.builds],
                "options": asdict(self.options)}

    @classmethod
    def from_json(cls, data: Json) -> Manifest:
        return cls([ShippedBuild(**build) for build in data["builds"]],
                   options_from_json(data["options"]))


# A fleet host's state: its runs came back (failed: one or more printed a wrong
# output), it refused to run, it was lost, it was stopped, or it is yet to run.
DONE, FAILED, REFUSED, LOST, INTERRUPTED_HOST, PENDING = (
    "done", "failed", "refused", "lost", "interrupted", "pending")


@dataclass
class HostReport:
    """A fleet host runner's closing line: done (with the host's facts) or refused."""

    status: str
    reason: str = ""
    machine: Machine = field(default_factory=Machine)  # with its load and steal
    rounds: int = 0
    pin: int | None = None
    noise_warnings: list[str] = field(default_factory=list)
    notes: list[str] = field(default_factory=list)
    skipped_builds: list[str] = field(default_factory=list)  # of another architecture
    date: str = ""  # when the host's session started, by the host's clock
    timer: str = "builtin"

    def to_json(self) -> Json:
        return {"kind": "host", **asdict(self)}

    @classmethod
    def from_json(cls, data: Json) -> HostReport:
        known = {f.name for f in fields(cls)} - {"machine"}
        report = cls(**{key: value for key, value in data.items() if key in known})
        machine = data.get("machine")
        report.machine = Machine.from_json(machine if isinstance(machine, dict) else {})
        return report


def waiting_line(lock: str) -> Json:
    """What a host runner says while another fleet holds the host's lock."""
    return {"kind": "waiting", "lock": lock}


def read_host_line(line: str) -> Run | HostReport | None:
    """One line of a fleet host runner; None for any other line, or one cut short."""
    try:
        data = json.loads(line)
        if not isinstance(data, dict):
            return None
        if data.get("kind") == "run":
            return Run.from_json(data)
        if data.get("kind") == "host":
            return HostReport.from_json(data)
    except (ValueError, TypeError):
        pass
    return None


@dataclass
class Shift:
    """A change of speed that every build shows at once, from one round on."""

    round: int  # the first round at the new speed
    percent: float  # change of the per-round times, below 0 when faster
    rounds: int  # rounds in the session


@dataclass
class Session:
    date: str
    machine: Machine
    builds: list[BuildSummary]
    options: Options = field(default_factory=Options)
    rounds: int = 0
    process_timer: str = "builtin"
    noise_warnings: list[str] = field(default_factory=list)
    baseline: str = BASELINE
    status: str = COMPLETE
    stopped_by: str | None = None  # the signal that interrupted it
    shift: Shift | None = None
    name: str | None = None  # the machine's name as the user gave it (--name)

    @property
    def machine_name(self) -> str:
        """The name given, or the one made from the machine's facts."""
        return self.name or self.machine.name

    @property
    def failed(self) -> bool:
        return any(build.failed for build in self.builds)

    @property
    def short_of_target(self) -> list[BuildSummary]:
        """Builds whose median is not known as well as the target asked."""
        return [b for b in self.builds if b.median is not None and not b.stable]

    def build(self, name: str) -> BuildSummary | None:
        return next((b for b in self.builds if b.name == name), None)

    def to_json(self) -> Json:
        return {
            "schema": SCHEMA_VERSION,
            "status": self.status,
            "stopped_by": self.stopped_by,
            "date": self.date,
            "name": self.name,
            "machine": self.machine.to_json(),
            "options": asdict(self.options),
            "rounds": self.rounds,
            "process_timer": self.process_timer,
            "noise_warnings": self.noise_warnings,
            "shift": None if self.shift is None else asdict(self.shift),
            "expected_count_line": EXPECTED_COUNT_LINE,
            "baseline": self.baseline,
            "builds": [build.to_json() for build in self.builds],
        }

    def to_text(self) -> str:
        return json.dumps(self.to_json(), indent=2) + "\n"

    @classmethod
    def from_json(cls, data: object) -> Session:
        """A session from its JSON form, of this schema or an earlier one;
        NotASummary when it is not one."""
        if not (isinstance(data, dict)
                and (isinstance(data.get("machine"), dict) or isinstance(data.get("cpu"), str))
                and isinstance(data.get("builds"), list) and "expected_count_line" in data
                and all(isinstance(b, dict) and "name" in b and "median_seconds" in b
                        for b in data["builds"])):
            raise NotASummary("not a bench/compare summary.json (no machine and builds)")
        schema = data.get("schema", 1)
        if not isinstance(schema, int) or schema > SCHEMA_VERSION:
            raise NotASummary(f"written by a newer bench/compare (schema {schema}, this one "
                              f"reads up to {SCHEMA_VERSION})")
        # Summaries from before the machine facts name the CPU only.
        machine = (Machine.from_json(data["machine"]) if isinstance(data.get("machine"), dict)
                   else Machine(cpu_model=data["cpu"]))
        shift = data.get("shift")
        return cls(
            date=str(data.get("date") or ""), machine=machine,
            builds=[BuildSummary.from_json(b) for b in data["builds"]],
            options=options_from_json(data.get("options")),
            rounds=int(data.get("rounds") or data.get("runs_per_build") or 0),
            process_timer=str(data.get("process_timer") or "builtin"),
            noise_warnings=list(data.get("noise_warnings") or []),
            baseline=str(data.get("baseline") or "release"),
            status=str(data.get("status") or COMPLETE),
            stopped_by=data.get("stopped_by"),
            shift=Shift(**shift) if isinstance(shift, dict) else None,
            name=str(data["name"]) if data.get("name") else None)

    @classmethod
    def read(cls, path: Path) -> Session:
        """A summary.json file; NotASummary names the file otherwise."""
        try:
            text = path.read_text()
        except FileNotFoundError:
            raise NotASummary(f"{path}: no such file: give a summary.json, or a session id "
                              f"from bench/compare history") from None
        except IsADirectoryError:
            raise NotASummary(f"{path}: a folder: give the summary.json in it") from None
        except OSError as error:
            raise NotASummary(f"{path}: cannot be read ({error.strerror}): give a readable "
                              f"summary.json") from None
        try:
            data = json.loads(text)
        except (UnicodeDecodeError, ValueError) as error:
            raise NotASummary(f"{path}: not JSON ({error}): give a summary.json written by "
                              f"bench/compare") from None
        try:
            return cls.from_json(data)
        except NotASummary as error:
            raise NotASummary(f"{path}: {error}") from None


# Steal above this share of the CPU time flags a session: the hypervisor took enough to show.
STEAL_FLAG_PERCENT = 1.0


def session_flags(session: Session) -> list[str]:
    """What may have disturbed a session's figures, in words; a session with
    none, complete, is clean (the history keeps that mark, the ranking uses it)."""
    found = []
    disturbed = sum(b.disturbed for b in session.builds)
    if disturbed:
        found.append(f"{disturbed} disturbed run{'s' if disturbed != 1 else ''}")
    if session.shift is not None:
        found.append(f"speed shift at round {session.shift.round} "
                     f"({session.shift.percent:+.0f} %)")
    steal = session.machine.steal_percent
    if steal is not None and steal > STEAL_FLAG_PERCENT:
        found.append(f"steal {steal:.1f} %")
    if session.status == INTERRUPTED:
        found.append("interrupted")
    return found


@dataclass
class MergedMachine:
    name: str
    date: str
    machine: Machine


@dataclass
class MergedRow:
    build: str
    medians: list[float | None]
    ratios: list[float | None]  # to the first machine's median of the same build
    differs: list[str] = field(default_factory=list)  # program facts that differ between machines


@dataclass
class Merged:
    """Several machines side by side: merged.json."""

    machines: list[MergedMachine]
    rows: list[MergedRow]
    versions: list[str] = field(default_factory=list)  # the commits the programs were made at

    def to_json(self) -> Json:
        return {"schema": SCHEMA_VERSION,
                "machines": [{"name": m.name, "date": m.date, "machine": m.machine.to_json()}
                             for m in self.machines],
                "rows": [asdict(row) for row in self.rows], "versions": self.versions}

    def to_text(self) -> str:
        return json.dumps(self.to_json(), indent=2) + "\n"


@dataclass
class SessionListing:
    """A session as the history lists it."""

    id: int
    date: str
    machine: str
    builds: str | None
    commits: str | None
    status: str
    uuid: str | None = None
    token: str | None = None  # the name of the token that uploaded it
    withdrawn: bool = False  # its token was revoked with --withdraw
    review: str | None = None  # why it is held for review, or what the review decided
    held: bool = False  # kept out of the ranking until an admin accepts it


@dataclass
class MachineListing:
    """A machine as the history and the service list it."""

    name: str
    sessions: int
    first_date: str
    last_date: str


@dataclass
class TrendPoint:
    """One build in one stored session."""

    session: int
    date: str
    machine: str
    commit: str | None
    dirty: bool | None
    median: float | None
    median_low: float | None
    median_high: float | None
    ratio: float | None
    ratio_low: float | None
    ratio_high: float | None
    verdict: str | None
    status: str


@dataclass
class GateResult:
    """One build of this session against the same build of a saved one."""

    name: str
    comparison: Comparison | None
    failed: bool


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


class BadUpload(ValueError):
    """An upload the service refuses; the message is one line on why."""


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
HIDDEN_CATEGORIES = {"Cf": "a format character", "Co": "a private-use character",
                     "Cn": "an unassigned code point"}


def _refused_character(value: str) -> str | None:
    """Why a name cannot hold one of its characters, naming the first; None when it may."""
    for c in value:
        category = unicodedata.category(c)
        if category in HIDDEN_CATEGORIES:
            return (f"holds U+{ord(c):04X} ({HIDDEN_CATEGORIES[category]}, which changes how "
                    f"a name reads): give the name without it")
        if category in ("Cc", "Cs", "Zl", "Zp"):
            return f"holds a control character (U+{ord(c):04X})"
    return None


def name_form(value: str, where: str) -> str:
    """A machine's or build's name as it is stored: in Unicode NFC, surrounding white
    space trimmed; BadUpload when it holds a character that changes how it reads."""
    reason = _refused_character(value)
    if reason is not None:
        raise BadUpload(f"{where}: {reason}")
    named = unicodedata.normalize("NFC", value).strip()
    if not named:
        raise BadUpload(f"{where}: empty")
    return named


def cleaned_name(value: str) -> str:
    """A name stored before names were checked, in the form name_form gives, with the
    characters it refuses taken out ("unnamed" when nothing is left)."""
    kept = "".join(c for c in value if _refused_character(c) is None)
    return unicodedata.normalize("NFC", kept).strip() or "unnamed"


def machine_key(name: str) -> str:
    """A machine's identity: names that differ only by case, Unicode form or
    surrounding white space are one machine."""
    return unicodedata.normalize("NFC", name.strip().casefold())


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


@dataclass
class Change:
    """A step of one build's figure on one machine, between two sessions of a series."""

    index: int  # the first session (position in the series) at the new level
    percent: float  # median of the runs after over those before, less 1, in %
    low: float | None  # 95 % interval of that ratio, in %
    high: float | None
    p_value: float  # of the split, against every order of the same sessions
    # The times the split was judged on: "printed", or "process" when the printed clock's
    # ticks are too coarse; percent, low and high are of the printed times either way.
    basis: str = "printed"
