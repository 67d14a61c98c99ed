"""The one result model of bench/compare: a run, the machine, a build's facts,
a build's summary with its comparison to the baseline, a shift of the
machine's speed, and the session that holds them; also the merged table of
several machines and the rows the history lists. Each object has one JSON
form (summary.json carries a schema version; files from before it are read
too), and the runs one CSV form. Every key is declared once: a run's in
RUN_FIELDS (runs.csv's columns, the history's and the wire's keys), a
build summary's in SUMMARY_KEYS, a session's in SESSION_KEYS (each key with
the kind an upload's value is checked as), and the machine's and the
options' are their fields' names, each option with its Rule; to_json and
from_json follow those tables, and the upload's checks (model/upload_form.py)
and the command line's options (commands/options.py) are made from them. The table, page, charts, history, merge, gate, fleet and
service work on these objects (a fleet's own settings, which hold some of
them whole, are fleet/settings.py's). Standard library only: a fleet host imports it."""

from __future__ import annotations

import datetime
import json
import math
import sys
from dataclasses import asdict, dataclass, field, fields, is_dataclass
from pathlib import Path
from typing import Any, Callable

SCHEMA_VERSION = 2
EXPECTED_COUNT_LINE = "Prime Count: 5761455"

# A session's status: stored when it starts, complete or interrupted when it ends.
RUNNING, COMPLETE, INTERRUPTED = "running", "complete", "interrupted"
AUTO = "auto"  # the runs of a session that adds rounds until its figures are known

FASTER, SLOWER, SAME = "faster", "slower", "no significant difference"
BASELINE_VERDICT = "baseline"
BASELINE = "release"  # the build every other is compared with

Json = dict[str, Any]


class NotASummary(ValueError):
    """A file or document that is not a bench/compare summary."""


class BadUpload(ValueError):
    """An upload the service refuses; the message is one line on why."""


# A session of many copies holds hundreds of thousands of runs: each in slots, a third of
# the memory (a fleet host's older Python, before 3.10, has no slotted dataclasses).
RUN_SLOTS: dict[str, bool] = {"slots": True} if sys.version_info >= (3, 10) else {}


@dataclass(**RUN_SLOTS)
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
    # In a session of copies: how many ran in its window, which one this was (from 1),
    # and when it ended, in seconds from the window's start; None in a single-copy session.
    copies: int | None = None
    copy: int | None = None
    ended_seconds: float | None = None

    @property
    def lane(self) -> tuple[str, int | None]:
        """The build and the number of copies it ran with: what a round runs once."""
        return self.build, self.copies

    def to_json(self) -> Json:
        """The run on a fleet host's wire: one JSON line, keyed by its columns."""
        return {"kind": "run", **{f.column: getattr(self, f.attribute) for f in RUN_FIELDS}}

    @classmethod
    def from_json(cls, data: Json) -> Run:
        """A run from its JSON line; ValueError when a field is missing or of a wrong type."""
        values: Json = {}
        for f in RUN_FIELDS:
            value = data.get(f.column) if f.needed or f.column in data else f.missing
            if not _of_kind(value, f.kind):
                raise ValueError(f"run field {f.column}: {value!r} is not {f.kind}")
            values[f.column] = value
        return cls.of_columns(values)

    @classmethod
    def of_columns(cls, data: Json) -> Run:
        """A run from values of its columns' kinds, checked already; a column that a run
        may leave out is nothing to tell when missing or None."""
        values: Json = {}
        for f in RUN_FIELDS:
            value = data.get(f.column)
            if value is None and not f.needed:
                value = f.missing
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
    needed: bool = True  # in a run's JSON; one left out is read as nothing to tell

    @property
    def missing(self) -> Any:
        return {"text": "", "flag": False}.get(self.kind)


# A run's fields, once: runs.csv's columns in this order, the history's columns, the wire's keys.
RUN_FIELDS = (
    RunField("build", "build", "text"),
    RunField("round", "round", "whole"),
    RunField("ok", "ok", "flag"),
    RunField("printed_seconds", "printed_seconds", "number", ".3f"),
    RunField("process_seconds", "process_seconds", "number", ".6f", needed=False),
    RunField("involuntary_switches", "switches", "count", needed=False),
    RunField("off_cpu_seconds", "off_cpu_seconds", "number", ".6f", needed=False),
    RunField("disturbed", "disturbed", "flag", needed=False),
    RunField("reason", "reason", "text", needed=False),
    RunField("copies", "copies", "count", needed=False),
    RunField("copy", "copy", "count", needed=False),
    RunField("ended_seconds", "ended_seconds", "number", ".6f", needed=False),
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

    # A file from before a column was added has none of it: nothing to tell.
    return Run(**{f.attribute: value(row.get(f.column) or "", f.kind) for f in RUN_FIELDS})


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
    # The headline figure: the median below the clock's tick (session/tick_figure), its
    # 95 % interval, how well it is known (± % of it), and whether the runs place it
    # below the tick at all.
    figure: float | None = None
    figure_low: float | None = None
    figure_high: float | None = None
    figure_uncertainty_percent: float | None = None
    resolved: bool = False
    stable: bool = False  # the figure is known within the target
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
        return {k.key: _written(k, _attribute(self, k.attribute)) for k in SUMMARY_KEYS}

    @classmethod
    def from_json(cls, data: Json) -> BuildSummary:
        # Summaries from before the verdicts hold only a ratio to release, and no
        # p-value or reliability (read as 1 and reliable); before the disturbed runs,
        # every good run is in the figures.
        data = {"ratio": data.get("ratio_to_release"), "p_value": 1.0, "verdict_reliable": True,
                **data}
        data["runs_in_figures"] = data.get("runs_in_figures") or data.get("good_runs")
        parts: dict[str, Json] = {"": {}, "facts": {}, "comparison": {}}
        for k in SUMMARY_KEYS:
            part, _, name = k.attribute.rpartition(".")
            parts[part][name] = k.read(data.get(k.key))
        compared = parts["comparison"]
        return cls(**parts[""], facts=BuildFacts(**parts["facts"]),
                   comparison=None if compared["ratio"] is None else Comparison(**compared))


def _attribute(document: object, path: str) -> Any:
    """A document's attribute by its path ("facts.commit"); None under a part that is None."""
    for name in path.split("."):
        document = None if document is None else getattr(document, name)
    return document


def _written(key: Key, value: Any) -> Any:
    """An attribute's value in JSON: a document by its JSON form, the key's empty
    value as null."""
    if value == key.empty and key.empty is not None:
        return None
    if hasattr(value, "to_json"):
        return value.to_json()
    if is_dataclass(value):
        return asdict(value)
    if isinstance(value, list):
        return [_written(key, item) for item in value]
    return value


def _same(value: Any) -> Any:
    return value


def _whole(value: Any) -> int:
    return int(value or 0)


def _lines(value: Any) -> list[str]:
    return list(value or [])


def _or(default: str) -> Callable[[Any], str]:
    """Reads a text whose absence (in an older file) means default."""
    return lambda value: str(value or default)


@dataclass(frozen=True)
class Key:
    """A key of a document's JSON form and the attribute it holds: read turns the
    value found (None when the key is missing, as in older files) into the
    attribute's; the attribute's empty value is written as null. kind names how an
    upload's value is checked (one of model/upload_form's KINDS); a figure is
    worked out from the runs, and the service works it out again."""

    key: str
    attribute: str  # "part.name" for an attribute of a part the document holds
    read: Callable[[Any], Any] = _same
    empty: object = None
    kind: str = "text"
    figure: bool = False
    # Added after summaries were first uploaded: a summary of an earlier version has none
    # of these keys, and so states nothing of what they hold.
    later: bool = False


# A build's summary in summary.json, an upload and the service's answers, once, in this
# order. The comparison's keys are null when the build has no comparison.
SUMMARY_KEYS = (
    Key("name", "name", str, kind="build name"),
    *(Key(f.name, "facts." + f.name, kind="flag" if str(f.type) == "bool | None" else "text")
      for f in fields(BuildFacts)),
    Key("runs", "runs", _whole, kind="count", figure=True),
    Key("good_runs", "good_runs", _whole, kind="count", figure=True),
    Key("disturbed_runs", "disturbed", _whole, kind="count", figure=True),
    Key("runs_in_figures", "used", _whole, kind="count", figure=True),
    Key("median_seconds", "median", kind="seconds", figure=True),
    Key("min_seconds", "minimum", kind="seconds", figure=True),
    Key("max_seconds", "maximum", kind="seconds", figure=True),
    Key("spread_percent", "spread_percent", kind="share", figure=True),
    Key("median_low_seconds", "median_low", kind="seconds", figure=True),
    Key("median_high_seconds", "median_high", kind="seconds", figure=True),
    Key("median_uncertainty_percent", "uncertainty_percent", kind="share", figure=True),
    Key("figure_seconds", "figure", kind="seconds", figure=True, later=True),
    Key("figure_low_seconds", "figure_low", kind="seconds", figure=True, later=True),
    Key("figure_high_seconds", "figure_high", kind="seconds", figure=True, later=True),
    Key("figure_uncertainty_percent", "figure_uncertainty_percent", kind="share", figure=True,
        later=True),
    Key("figure_resolved", "resolved", bool, kind="flag", figure=True, later=True),
    Key("target_met", "stable", bool, kind="flag", figure=True),
    Key("median_process_seconds", "median_process", kind="seconds", figure=True),
    Key("ratio", "comparison.ratio", kind="ratio", figure=True),
    Key("ratio_low", "comparison.low", kind="ratio", figure=True),
    Key("ratio_high", "comparison.high", kind="ratio", figure=True),
    Key("ratio_pairs", "comparison.pairs", kind="count", figure=True),
    Key("verdict", "comparison.verdict", _or("–"), figure=True),
    Key("verdict_times", "comparison.basis", _or("printed"), figure=True),
    Key("p_value", "comparison.p_value", lambda value: float(value or 0.0), kind="share",
        figure=True),
    Key("verdict_reliable", "comparison.reliable", bool, kind="flag", figure=True),
    Key("build_error", "build_error", lambda value: value or "", empty=""),
    Key("failures", "failures", _lines, kind="lines", figure=True),
    Key("warnings", "warnings", _lines, kind="lines"),
)


@dataclass
class RateSummary:
    """One build run as this many copies at once, over the session's windows: the runs
    a second across the copies (the median over the rounds, with its interval), and the
    scaling, that rate over the copies times one copy's rate in the same round."""

    build: str
    copies: int
    windows: int = 0  # timed windows taken
    runs: int = 0  # runs that ended in them
    good_runs: int = 0
    rate: float | None = None  # runs a second, median over the windows
    rate_low: float | None = None  # 95 % interval of that median
    rate_high: float | None = None
    uncertainty_percent: float | None = None  # how well the rate is known, ± % of it
    stable: bool = False  # known within the target
    scaling: float | None = None  # 1 is linear: every copy as fast as one alone
    scaling_low: float | None = None  # 95 % interval of that median
    scaling_high: float | None = None

    def to_json(self) -> Json:
        return {k.key: _written(k, getattr(self, k.attribute)) for k in RATE_KEYS}

    @classmethod
    def from_json(cls, data: Json) -> RateSummary:
        return cls(**{k.attribute: k.read(data.get(k.key)) for k in RATE_KEYS})


def top_rate(rates: list[RateSummary], build: str) -> RateSummary | None:
    """A build's all-cores figure: its rate at the most copies it ran at once (a session's
    all, or the most of a sweep); None without one."""
    found = [r for r in rates if r.build == build and r.rate is not None]
    return max(found, key=lambda r: r.copies) if found else None

# A rate's keys in summary.json, an upload and the service's answers, once, in this order.
RATE_KEYS = (
    Key("build", "build", str, kind="build name"),
    Key("copies", "copies", _whole, kind="copies"),
    Key("windows", "windows", _whole, kind="count", figure=True),
    Key("runs", "runs", _whole, kind="count", figure=True),
    Key("good_runs", "good_runs", _whole, kind="count", figure=True),
    Key("runs_per_second", "rate", kind="rate", figure=True),
    Key("runs_per_second_low", "rate_low", kind="rate", figure=True),
    Key("runs_per_second_high", "rate_high", kind="rate", figure=True),
    Key("rate_uncertainty_percent", "uncertainty_percent", kind="share", figure=True),
    Key("target_met", "stable", bool, kind="flag", figure=True),
    Key("scaling", "scaling", kind="ratio", figure=True),
    Key("scaling_low", "scaling_low", kind="ratio", figure=True),
    Key("scaling_high", "scaling_high", kind="ratio", figure=True),
)
SESSION_FIGURES = ("rounds", "shift", "rates")  # a session's figures, besides its builds'


def stated_figures(summary: Json) -> list[str]:
    """The figure keys a summary (as JSON) states, the session's then its builds', each once:
    one that states none (an upload of runs alone) is given them by whoever reads its runs."""
    builds = summary.get("builds")
    found = [key for key in SESSION_FIGURES if key in summary]
    for build in (builds if isinstance(builds, list) else []):
        if isinstance(build, dict):
            found += [k.key for k in SUMMARY_KEYS if k.figure and k.key in build
                      and k.key not in found]
    return found


# Copies of a program a session runs at once; a machine's every CPU may be one.
MAX_COPIES = 1024
ALL_COPIES = "all"  # --copies all: one copy per logical CPU the session may use
MAX_LISTED = MAX_COPIES  # values of an option that takes a list: a CPU for each copy

# Rounds of a session: the speed shift is looked for at every split of the rounds, so the
# work grows faster than their square (250 rounds take 2.5 s on a busy 2-CPU machine).
MAX_ROUNDS = 500
# Whole numbers fit the store's INTEGER columns (32 bits on PostgreSQL).
MAX_WHOLE = (1 << 31) - 1


@dataclass(frozen=True)
class Rule:
    """An option's one declaration: its flag, its bounds, the words it takes
    besides a number, and its help. The command line, an upload's check of the
    options a session ran with and the options' table in docs/compare.md are all
    made from it, so a session is never run with what the service refuses."""

    flag: str
    help: str  # "{where}" is " on each host" for a fleet
    kind: str = "whole"  # whole, number or flag
    least: float = 0
    above: bool = False  # above least, not at it
    most: float | None = None
    words: tuple[str, ...] = ()  # taken besides a number: auto
    metavar: str | None = "N"
    noun: str = ""  # what a number of it counts, in its refusals: "of runs"
    # A comma-separated list of such values, at most MAX_LISTED; one value alone is that
    # value, so a list of one means what the single value always meant.
    many: bool = False

    def problem(self, value: float) -> str | None:
        """What is wrong with a number for this option, in the words of its bounds."""
        if not math.isfinite(value):
            return "must be a finite number"
        if value < self.least or (self.above and value == self.least):
            return f"must be {'above' if self.above else 'at least'} {shown(self.least)}"
        if self.most is not None and value > self.most:
            return f"must be at most {shown(self.most)}"
        return None

    def bounds(self) -> str:
        """The bounds in words, for the documentation."""
        if self.kind == "flag":
            return "on or off"
        low = f"{'above' if self.above else 'at least'} {shown(self.least)}"
        words = "".join(f"{word} or " for word in self.words)
        one = words + (low if self.most is None else f"{low}, at most {shown(self.most)}")
        return f"{one}; or a list of such, comma-separated" if self.many else one


def shown(value: object) -> str:
    """A bound or a default as the help and the documentation print it: 1, not 1.0."""
    if isinstance(value, float) and value.is_integer():
        return str(int(value))
    return str(value)


def _option(default: Any, rule: Rule) -> Any:
    return field(default=default, metadata={"rule": rule})


@dataclass
class Options:
    """The options a session ran with, each with its rule."""

    runs: int | str = _option(AUTO, Rule(
        "--runs", "timed runs per build{where}: auto adds rounds until every figure is known "
        "to within --target, or N fixed", least=1, most=MAX_ROUNDS, words=(AUTO,),
        metavar="auto|N", noun="of runs"))
    min_runs: int = _option(10, Rule(
        "--min-runs", "with --runs auto, at least this many rounds", least=1, most=MAX_ROUNDS))
    max_runs: int = _option(60, Rule(
        "--max-runs", "with --runs auto, at most this many rounds", least=1, most=MAX_ROUNDS))
    target_percent: float = _option(1.0, Rule(
        "--target", "how well each figure must be known, ± percent at 95 %% confidence, or one "
        "clock tick when that is wider", kind="number", above=True, most=100,
        metavar="PCT"))
    alpha: float = _option(0.05, Rule(
        "--alpha", "significance level of the verdict", kind="number", above=True, most=0.5,
        metavar=None))
    warmup: int = _option(1, Rule(
        "--warmup", "untimed warm-up runs per build before the rounds", most=MAX_ROUNDS))
    drop_disturbed: bool = _option(False, Rule(
        "--drop-disturbed", "leave runs the machine disturbed (switched out noticeably more "
        "often than the build's typical run) out of the figures", kind="flag", metavar=None))
    pin: int | list[int] | None = _option(None, Rule(
        "--pin", "run every build pinned to this CPU{where}; with --copies, copy i on the "
        "i-th CPU listed", most=MAX_WHOLE, metavar="CPU[,CPU...]", many=True))
    copies: int | str | list[int | str] | None = _option(None, Rule(
        "--copies", "run N copies of each build at once, each started again as it ends, and "
        "measure runs a second across them (all: one per logical CPU{where}); one copy "
        "alone is measured too, for the scaling; a list sweeps", least=1, most=MAX_COPIES,
        words=(ALL_COPIES,), metavar="N|all[,...]", many=True))
    window_seconds: float = _option(3.0, Rule(
        "--window", "with --copies, the seconds of each round's window in which the copies "
        "run", kind="number", least=0.1, most=60, metavar="SECONDS"))


def listed(value: object) -> list[Any]:
    """An option of a list's values as a list: none, one, or several."""
    if value is None:
        return []
    return list(value) if isinstance(value, (list, tuple)) else [value]


def copy_counts(copies: object, cpus: int) -> list[int]:
    """The numbers of copies a session of --copies runs, in order: all resolved to this
    machine's CPUs, and always one copy alone, which the scaling is measured against;
    none for a session without copies."""
    asked = listed(copies)
    if not asked:
        return []
    return sorted({1, *(cpus if value == ALL_COPIES else int(value) for value in asked)})


def pinned_cpus(pin: object) -> list[int]:
    """The CPUs of --pin, in order: copy i runs on the i-th."""
    return [int(cpu) for cpu in listed(pin)]


def option_rules() -> dict[str, Rule]:
    """Each option's rule, by its field of Options."""
    return {f.name: f.metadata["rule"] for f in fields(Options)}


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


def instant(date: str) -> str:
    """A session's date in the one form the store keeps and compares: the instant it names,
    in UTC, as ISO 8601 writes it (2026-12-13T09:00:00+00:00, its microseconds when it has
    any), which sorts as the instants do; a date without a zone is read as UTC. A text that
    is no date is kept as it is (a history from before the checks may hold one)."""
    try:
        moment = datetime.datetime.fromisoformat(date.strip())
    except (ValueError, AttributeError):
        return date
    if moment.tzinfo is None:
        moment = moment.replace(tzinfo=datetime.timezone.utc)
    try:
        return moment.astimezone(datetime.timezone.utc).isoformat()
    except OverflowError:  # a moment a zone takes past the years a datetime holds
        return date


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
    rates: list[RateSummary] = field(default_factory=list)  # with --copies: each build's
    # The step of the clock the runs' CPU time was read from (s); None: as fine as the
    # printed time's (Linux counts it in nanoseconds), so it needs no allowance.
    cpu_time_resolution: float | None = None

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
        return {k.key: SESSION_FIXED[k.key] if k.key in SESSION_FIXED
                else _written(k, getattr(self, k.attribute)) for k in SESSION_KEYS}

    def to_text(self) -> str:
        return json.dumps(self.to_json(), indent=2) + "\n"

    @classmethod
    def from_json(cls, data: object, runs_alone: bool = False) -> Session:
        """A session from its JSON form, of this schema or an earlier one;
        NotASummary when it is not one. A summary file has each build's median; an
        upload of runs alone (runs_alone) states none."""
        if not (isinstance(data, dict)
                and (isinstance(data.get("machine"), dict) or isinstance(data.get("cpu"), str))
                and isinstance(data.get("builds"), list) and "expected_count_line" in data
                and all(isinstance(b, dict) and "name" in b
                        and ("median_seconds" in b or runs_alone)
                        for b in data["builds"])):
            raise NotASummary("not a bench/compare summary.json (no machine and builds)")
        schema = data.get("schema", 1)
        if not isinstance(schema, int) or schema > SCHEMA_VERSION:
            raise NotASummary(f"written by a newer bench/compare (schema {schema}, this one "
                              f"reads up to {SCHEMA_VERSION})")
        # Summaries from before the machine facts name the CPU only, and their rounds
        # runs_per_build.
        found: Json = {**data, "rounds": data.get("rounds") or data.get("runs_per_build")}
        if not isinstance(found.get("machine"), dict):
            found["machine"] = {"cpu_model": data["cpu"]}
        return cls(**{k.attribute: k.read(found.get(k.key)) for k in SESSION_KEYS
                      if k.key not in SESSION_FIXED})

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


# A session's JSON form (summary.json, an upload's summary), once, in this order; the
# keys of SESSION_FIXED hold what every session of this version states.
SESSION_FIXED: Json = {"schema": SCHEMA_VERSION, "expected_count_line": EXPECTED_COUNT_LINE}
SESSION_KEYS = (
    Key("schema", "", kind="schema"),
    Key("status", "status", _or(COMPLETE), kind="status"),
    Key("stopped_by", "stopped_by", kind="word"),
    Key("date", "date", _or(""), kind="date"),
    Key("name", "name", lambda value: str(value) if value else None, kind="name"),
    Key("machine", "machine", Machine.from_json, kind="machine"),
    Key("options", "options", lambda value: options_from_json(value), kind="options"),
    Key("rounds", "rounds", _whole, kind="count"),
    Key("process_timer", "process_timer", _or("builtin"), kind="word given"),
    Key("cpu_time_resolution_seconds", "cpu_time_resolution", kind="cpu clock"),
    Key("noise_warnings", "noise_warnings", _lines, kind="lines"),
    Key("shift", "shift", lambda value: Shift(**value) if isinstance(value, dict) else None,
        kind="shift"),
    Key("expected_count_line", "", kind="count line"),
    Key("baseline", "baseline", _or(BASELINE), kind="word given"),
    Key("builds", "builds", lambda value: [BuildSummary.from_json(b) for b in value],
        kind="builds"),
    Key("rates", "rates", lambda value: [RateSummary.from_json(r) for r in value or []],
        empty=[], kind="rates"),
)


# The process timer primebench-runner.exe's sessions name: they are run by that program,
# whose options are its own.
RUNNER_TIMER = "primebench-runner"


@dataclass(frozen=True)
class Advice:
    """What a session's own client offers against each trouble, in the words of its
    options: bench/compare's, or primebench-runner.exe's, which neither pins its runs
    nor leaves disturbed ones out."""

    warm_up: str  # against a slow first run
    quiet: str  # against outliers
    drop: str  # leaves out the disturbed runs ({disturbed} of them); "" when it cannot
    more: str  # against a figure short of the target


COMPANION_ADVICE = Advice(
    "give it more warm-up runs (--warmup 3)",
    "rerun when it is quiet, or pin the runs to an idle CPU with --pin CPU",
    "--drop-disturbed leaves out all {disturbed} disturbed runs",
    "more rounds (--max-runs N), a quieter machine or --pin CPU, or a looser --target")
RUNNER_ADVICE = Advice(
    "give it more warm-up runs (primebench-runner.exe --warmup 3)",
    "close the other programs and run it again",
    "",
    "more runs (primebench-runner.exe --runs N) on a quieter machine")


def advice_for(process_timer: str) -> Advice:
    """The advice a session's client can follow, by the process timer it names."""
    return RUNNER_ADVICE if process_timer == RUNNER_TIMER else COMPANION_ADVICE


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
    # to the first machine's figure of the same build (its median, where a machine's
    # summary is of an earlier version and has no figure)
    ratios: list[float | None]
    differs: list[str] = field(default_factory=list)  # program facts that differ between machines
    # Each machine's figure below the tick, its 95 % interval and whether it is resolved.
    figures: list[float | None] = field(default_factory=list)
    figure_lows: list[float | None] = field(default_factory=list)
    figure_highs: list[float | None] = field(default_factory=list)
    resolved: list[bool] = field(default_factory=list)


@dataclass
class MergedRate:
    """A build as this many copies at once ("all": each machine's own CPUs, `counts` says
    how many), each machine's runs a second with its interval and its ratio to the first
    machine's (higher is better)."""

    build: str
    copies: str
    counts: list[int | None]
    rates: list[float | None]
    lows: list[float | None]
    highs: list[float | None]
    ratios: list[float | None]


@dataclass
class Merged:
    """Several machines side by side: merged.json."""

    machines: list[MergedMachine]
    rows: list[MergedRow]
    versions: list[str] = field(default_factory=list)  # the commits the programs were made at
    rates: list[MergedRate] = field(default_factory=list)  # of sessions of copies

    def to_json(self) -> Json:
        return {"schema": SCHEMA_VERSION,
                "machines": [{"name": m.name, "date": m.date, "machine": m.machine.to_json()}
                             for m in self.machines],
                "rows": [asdict(row) for row in self.rows], "versions": self.versions,
                "rates": [asdict(rate) for rate in self.rates]}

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
    figure: float | None = None  # the median below the tick, and its interval
    figure_low: float | None = None
    figure_high: float | None = None
    resolved: bool | None = None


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
