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

import json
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


class BadUpload(ValueError):
    """An upload the service refuses; the message is one line on why."""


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
