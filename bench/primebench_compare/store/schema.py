"""The store's tables and indexes, its version, and the statements that upgrade
an older store step by step. The builds' columns come from the fields of the
model's build summary (BUILD_COLUMNS); the runs' from the model's RUN_FIELDS,
typed by their kind, which rows.py writes and reads by those names."""

from __future__ import annotations

import enum
import typing
from dataclasses import dataclass, fields
from typing import Any

import sqlalchemy as sa  # type: ignore[import]

from ..model import RUN_FIELDS, BuildSummary

# Kept in PRAGMA user_version (SQLite) or the table history_version (PostgreSQL).
# 2 added the sessions' status; 3 their UUID, the not-uploaded mark, the fleets
# and tokens as tables of the schema, and the indexes the service's lists use;
# 4 the sessions' clean and ranked marks, the builds' program sums and the release
# sums, so that the ranking finds each machine's latest ranked session by an index.
# -- upload marks per service: the table uploads (made by create_all), which service
# holds each session; the single mark before it named no service, so it is not carried
# over (a session sent again is answered "there already").
# 6 the token that sent each session, the withdrawn and held-for-review marks, the
# machines' case-folded names, and the machines a token may file under.
# 7 the table machines, where the store settles each machine's one spelling (several
# spellings of one machine that arrived at once are merged under the first session's) and
# keeps what each looks like.
# 8 each session's processor key (model.processor_key of the model it reports) with its
# index, and its review state as a column (Review) with the date it was decided.
# 9 the indexes a store of a million sessions needs (docs/server.md): a machine's
# sessions by date, for the list of machines.
# 10 the index of each processor's machines, for a processor's page and a machine's place
# among the machines of its processor, and the machines by name, for the lists of names.
# 11 names in NFKC without the code points that show nothing (machines that become one
# merged), and processor keys of folded brand strings (processors that become one merged).
# 12 each build's figure below the millisecond tick and its interval (figures/stats), the
# figure the ranking, the history and the review read, worked out for every finished
# session from its runs.
# 13 what a session is judged against moves only by a person's word: each session's vouched
# mark (accepted by a person, or passed from a token an admin trusts) with its index, the
# tokens' trusted mark, each machine's owning token and the tokens it is shared with.
# 14 the counts of the service's rate limits, which every process of a service shares, and
# the limits an admin set for a token.
# 15 the runs' copies: how many ran at once in their window, which one each was, and when
# it ended in its window.
# 16 each session's date as the instant it names, in UTC in one form (model.instant), which
# sorts and compares as instants do; the summary keeps the date as it was written.
# 17 each build's all-cores figure (its rate at its most copies at once), which the review
# judges beside the single-core one: the stored sessions of copies are judged by it.
UPLOAD_MARKS_STEP = 4
ACCOUNTABLE_STEP = 5
ONE_SPELLING_STEP = 6
PROCESSOR_STEP = 7
MILLION_STEP = 8
PROCESSOR_MACHINES_STEP = 9
CANONICAL_NAMES_STEP = 10
TICK_FIGURE_STEP = 11
TRUST_STEP = 12
QUOTAS_STEP = 13
COPIES_STEP = 14
DATES_STEP = 15
RATES_STEP = 16
STORE_VERSION = 17
# A store at this version or later had every session's figures checked against its
# runs when it got there, and every session stored since was worked out or checked
# from its runs as it came: an upgrade from it need not read them all again.
CHECKED_FIGURES = 6
UPGRADES: dict[int, list[str]] = {
    1: ["ALTER TABLE sessions ADD COLUMN status TEXT NOT NULL DEFAULT 'complete'"],
    2: ["ALTER TABLE sessions ADD COLUMN uuid TEXT",
        "ALTER TABLE sessions ADD COLUMN uploaded INTEGER NOT NULL DEFAULT 0"],
    3: ["ALTER TABLE sessions ADD COLUMN clean INTEGER NOT NULL DEFAULT 0",
        "ALTER TABLE sessions ADD COLUMN ranked INTEGER NOT NULL DEFAULT 0",
        "ALTER TABLE builds ADD COLUMN sha256 TEXT"],
    UPLOAD_MARKS_STEP: [],  # the table uploads only
    ACCOUNTABLE_STEP: ["ALTER TABLE sessions ADD COLUMN token TEXT",
                       "ALTER TABLE sessions ADD COLUMN withdrawn INTEGER NOT NULL DEFAULT 0",
                       "ALTER TABLE sessions ADD COLUMN held INTEGER NOT NULL DEFAULT 0",
                       "ALTER TABLE sessions ADD COLUMN review TEXT",
                       "ALTER TABLE sessions ADD COLUMN machine_key TEXT",
                       "ALTER TABLE tokens ADD COLUMN machines TEXT"],
    ONE_SPELLING_STEP: [],  # the table machines only
    PROCESSOR_STEP: ["ALTER TABLE sessions ADD COLUMN processor_key TEXT",
                     "ALTER TABLE sessions ADD COLUMN review_state TEXT NOT NULL "
                     "DEFAULT 'unjudged'",
                     "ALTER TABLE sessions ADD COLUMN reviewed TEXT"],
    MILLION_STEP: [],  # indexes only (INDEXES)
    PROCESSOR_MACHINES_STEP: [],  # an index only
    CANONICAL_NAMES_STEP: [],  # values only (store.canonical)
    TICK_FIGURE_STEP: [f"ALTER TABLE builds ADD COLUMN {column} FLOAT"
                       for column in ("figure_seconds", "figure_low_seconds",
                                      "figure_high_seconds")]
    + ["ALTER TABLE builds ADD COLUMN figure_resolved INTEGER"],
    TRUST_STEP: ["ALTER TABLE sessions ADD COLUMN vouched INTEGER NOT NULL DEFAULT 0",
                 "ALTER TABLE tokens ADD COLUMN trusted INTEGER NOT NULL DEFAULT 0",
                 "ALTER TABLE machines ADD COLUMN owner TEXT"],  # and machine_shares
    QUOTAS_STEP: [],  # the tables counts and token_limits only
    COPIES_STEP: ["ALTER TABLE runs ADD COLUMN copies INTEGER",
                  "ALTER TABLE runs ADD COLUMN copy INTEGER",
                  "ALTER TABLE runs ADD COLUMN ended_seconds FLOAT"],
    DATES_STEP: [],  # values only (upgrades._instant_dates)
    RATES_STEP: ["ALTER TABLE builds ADD COLUMN rate FLOAT",
                 "ALTER TABLE builds ADD COLUMN rate_copies INTEGER"],
}
UPGRADE_BATCH = 1000  # sessions read and marked at a time when the clean marks are made
RECHECK_BATCH = 100  # sessions read with their runs at a time when their figures are checked
BUSY_TIMEOUT_SECONDS = 60  # how long an SQLite writer waits for another one's transaction



class Review(str, enum.Enum):
    """Where a session stands with the review of unusual results (store.review)."""

    UNJUDGED = "unjudged"  # never judged: not ranked yet, or stored by a local session or fleet
    PASSED = "passed"  # judged when it became ranked, and not unusual: a peer of its processor
    HELD = "held"  # judged unusual: out of the ranking until a person decides
    ACCEPTED = "accepted"  # a person's word: ranked, and a peer of its processor
    REJECTED = "rejected"  # a person's word: kept out of the ranking, shown so

    @property
    def out(self) -> bool:
        """Kept out of the ranking and the comparisons (the column held says the same)."""
        return self in (Review.HELD, Review.REJECTED)


metadata = sa.MetaData()
sessions = sa.Table(
    "sessions", metadata,
    sa.Column("id", sa.Integer, primary_key=True),
    sa.Column("date", sa.Text, nullable=False),
    sa.Column("machine_name", sa.Text, nullable=False),
    sa.Column("machine", sa.Text, nullable=False),  # JSON: the machine's facts
    sa.Column("options", sa.Text, nullable=False),  # JSON: the options it ran with
    sa.Column("summary", sa.Text, nullable=False),  # JSON: the whole summary.json
    sa.Column("status", sa.Text, nullable=False, server_default="complete"),
    sa.Column("uuid", sa.Text),  # made when the session starts; the upload's key
    # 1 when it came to this store by an upload; which services hold it is in uploads
    sa.Column("uploaded", sa.Integer, nullable=False, server_default="0"),
    # 1 when complete and not flagged (model.session_flags)
    sa.Column("clean", sa.Integer, nullable=False, server_default="0"),
    # 1 when clean with a release program that has a median: the ranking counts it. Set when
    # the session is stored, and when a release's sums are added later.
    sa.Column("ranked", sa.Integer, nullable=False, server_default="0"),
    sa.Column("token", sa.Text),  # the name of the token that uploaded it
    # 1 when its token was revoked with --withdraw: kept, shown, never ranked or compared
    sa.Column("withdrawn", sa.Integer, nullable=False, server_default="0"),
    # 1 while held for review as unusual, or after it was rejected (review_state.out): the
    # standing rule's index reads it; review says why it was held
    sa.Column("held", sa.Integer, nullable=False, server_default="0"),
    sa.Column("review", sa.Text),
    sa.Column("machine_key", sa.Text),  # model.machine_key of the name: one machine's identity
    # model.processor_key of the processor it reports: one processor's identity
    sa.Column("processor_key", sa.Text),
    sa.Column("review_state", sa.Text, nullable=False, server_default=Review.UNJUDGED.value),
    sa.Column("reviewed", sa.Text),  # the date a person accepted or rejected it
    # 1 while it is a reference of what others are judged against: accepted by a person, or
    # passed from a token an admin marked trusted. Never set by a judgement alone.
    sa.Column("vouched", sa.Integer, nullable=False, server_default="0"),
)


@dataclass(frozen=True)
class BuildColumn:
    """A column of the table builds: a field of a build summary (part ""), of its
    facts or of its comparison, under the name the store gives it."""

    column: str
    part: str  # "", or the field of BuildSummary that holds it: "facts", "comparison"
    attribute: str  # the field's name in its part
    kind: Any  # the SQL type, from the field's type


# The build fields a store keeps, in the table's order. The store names a few of them
# otherwise than the model: its columns were named first, and existing stores keep them.
KEPT_BUILD_FIELDS = (("facts", ("compiler", "compiler_version", "flags", "commit", "dirty")),
                     ("", ("median", "median_low", "median_high")),
                     ("comparison", ("ratio", "low", "high", "verdict")),
                     ("facts", ("sha256",)),  # of the program, in lower case: a release's?
                     ("", ("figure", "figure_low", "figure_high", "resolved")))
STORED_AS = {"commit": "commit_id", "median": "median_seconds",
             "median_low": "median_low_seconds", "median_high": "median_high_seconds",
             "low": "ratio_low", "high": "ratio_high", "figure": "figure_seconds",
             "figure_low": "figure_low_seconds", "figure_high": "figure_high_seconds",
             "resolved": "figure_resolved"}
SQL_TYPES = {str: sa.Text, float: sa.Float, int: sa.Integer, bool: sa.Integer}


def _build_columns() -> tuple[BuildColumn, ...]:
    """The kept fields, each checked against the model's dataclass, typed by its field."""
    parts = {"": BuildSummary, **{f.name: typing.get_type_hints(BuildSummary)[f.name]
                                  for f in fields(BuildSummary)}}
    found = []
    for part, names in KEPT_BUILD_FIELDS:
        kind = parts[part]
        if part:  # Comparison | None: the dataclass inside
            kind = next(a for a in typing.get_args(kind) or (kind,) if a is not type(None))
        hints = typing.get_type_hints(kind)
        for name in names:
            if name not in {f.name for f in fields(kind)}:
                raise TypeError(f"the store keeps {kind.__name__}.{name}, which it lacks")
            value = next(a for a in typing.get_args(hints[name]) or (hints[name],)
                         if a is not type(None))
            found.append(BuildColumn(STORED_AS.get(name, name), part, name, SQL_TYPES[value]))
    return tuple(found)


BUILD_COLUMNS = _build_columns()
builds = sa.Table(
    "builds", metadata,
    sa.Column("session_id", sa.Integer, sa.ForeignKey("sessions.id"), primary_key=True),
    sa.Column("position", sa.Integer, nullable=False),
    sa.Column("name", sa.Text, primary_key=True),  # BuildSummary.name
    *[sa.Column(c.column, c.kind) for c in BUILD_COLUMNS],
    # Its all-cores figure (model.top_rate): runs a second at this many copies at once; NULL
    # for a build that ran no copies. The review judges it.
    sa.Column("rate", sa.Float),
    sa.Column("rate_copies", sa.Integer),
)
# A run's columns by their kind in RUN_FIELDS; a number or count may be missing.
RUN_SQL_TYPES = {"text": sa.Text, "whole": sa.Integer, "flag": sa.Integer, "number": sa.Float,
                 "count": sa.Integer}
runs_table = sa.Table(
    "runs", metadata,
    sa.Column("session_id", sa.Integer, sa.ForeignKey("sessions.id"), primary_key=True),
    sa.Column("position", sa.Integer, primary_key=True),
    *[sa.Column(f.column, RUN_SQL_TYPES[f.kind], nullable=f.kind in ("number", "count"))
      for f in RUN_FIELDS],
)
fleets = sa.Table(
    "fleets", metadata,
    sa.Column("id", sa.Integer, primary_key=True),
    sa.Column("date", sa.Text, nullable=False),
    sa.Column("engine", sa.Text, nullable=False),
    sa.Column("settings", sa.Text, nullable=False),  # JSON: hosts, options, builds, folders
)
fleet_hosts = sa.Table(
    "fleet_hosts", metadata,
    sa.Column("fleet_id", sa.Integer, sa.ForeignKey("fleets.id"), primary_key=True),
    sa.Column("position", sa.Integer, nullable=False),
    sa.Column("host", sa.Text, primary_key=True),
    sa.Column("state", sa.Text, nullable=False),  # pending, done, failed, refused, lost
    sa.Column("reason", sa.Text, nullable=False),
    sa.Column("session_id", sa.Integer, sa.ForeignKey("sessions.id")),
)
tokens = sa.Table(
    "tokens", metadata,
    sa.Column("name", sa.Text, primary_key=True),
    sa.Column("key", sa.Text, nullable=False, unique=True),  # the token's public part
    sa.Column("scope", sa.Text, nullable=False),  # read, upload or admin
    sa.Column("salt", sa.LargeBinary, nullable=False),
    sa.Column("hash", sa.LargeBinary, nullable=False),  # scrypt of the secret part
    sa.Column("created", sa.Text, nullable=False),
    sa.Column("revoked", sa.Integer, nullable=False, server_default="0"),
    sa.Column("machines", sa.Text),  # JSON: the machine names it may file under; NULL: any
    # 1 when an admin vouches for what it sends (a team's own machines): its sessions that
    # pass a judgement are references as if a person had accepted them
    sa.Column("trusted", sa.Integer, nullable=False, server_default="0"),
)
# What each token has done in the current window of each of the service's rate limits
# (web/service/quotas), kept here so that every process of a service counts the same.
counts = sa.Table(
    "counts", metadata,
    sa.Column("key", sa.Text, primary_key=True),
    sa.Column("count", sa.Integer, nullable=False),
    sa.Column("expires", sa.Float, nullable=False),  # seconds since the epoch
)
# A token's own rate limits, set by an admin; NULL: the service's setting.
token_limits = sa.Table(
    "token_limits", metadata,
    sa.Column("token", sa.Text, primary_key=True),
    sa.Column("uploads_per_minute", sa.Integer),
    sa.Column("machines_per_day", sa.Integer),
)
# Each machine once, by its key: the first upload of a machine inserts its row, and the
# primary key makes an upload that comes at the same moment under another spelling wait
# for that row and take its name, on PostgreSQL as on SQLite.
machines = sa.Table(
    "machines", metadata,
    sa.Column("key", sa.Text, primary_key=True),  # model.machine_key of the name
    sa.Column("name", sa.Text, nullable=False),  # the spelling its sessions are filed under
    # model.names.skeleton of the name: a new machine that looks like one here is refused
    sa.Column("skeleton", sa.Text, nullable=False),
    # The name of the token that filed it first, which alone may file under it (and the
    # tokens of machine_shares); NULL: no token's (stored before, or in bulk) until an
    # admin gives it one.
    sa.Column("owner", sa.Text),
)
# The tokens besides its owner that an admin let file under a machine.
machine_shares = sa.Table(
    "machine_shares", metadata,
    sa.Column("key", sa.Text, primary_key=True),  # the machine's key
    sa.Column("token", sa.Text, primary_key=True),  # the token's name
)
# The services that hold each session (acknowledged an upload of it), by normalised
# base URL (upload.service_url): push sends a service what it does not hold.
uploads = sa.Table(
    "uploads", metadata,
    sa.Column("session_id", sa.Integer, sa.ForeignKey("sessions.id"), primary_key=True),
    sa.Column("service", sa.Text, primary_key=True),
)
# The sums of the released programs, given with `serve release add SHA256SUMS`.
release_sums = sa.Table(
    "release_sums", metadata,
    sa.Column("sha256", sa.Text, primary_key=True),  # in lower case
    sa.Column("file", sa.Text, nullable=False),
)
INDEXES = [
    sa.Index("sessions_uuid", sessions.c.uuid, unique=True),
    sa.Index("sessions_machine", sessions.c.machine_name, sessions.c.id),
    # Covers the latest complete session of a machine: no row (with its large
    # summary) is read to find it.
    sa.Index("sessions_latest", sessions.c.machine_name, sessions.c.status, sessions.c.id),
    sa.Index("builds_name", builds.c.name, builds.c.session_id),
    # A machine's latest ranked session is one step on it, whatever came after it.
    sa.Index("sessions_ranked", sessions.c.machine_name, sessions.c.ranked, sessions.c.id),
    sa.Index("builds_sha256", builds.c.sha256),
    sa.Index("sessions_machine_key", sessions.c.machine_key, sessions.c.id),
    sa.Index("sessions_processor", sessions.c.processor_key, sessions.c.id),
    # Whether a machine has reported a processor: one step, however many sessions it has.
    sa.Index("sessions_processor_machine", sessions.c.processor_key, sessions.c.machine_key),
    sa.Index("machines_skeleton", machines.c.skeleton),
    # The machines in order of name: a page of the list checks only its own names' sessions.
    sa.Index("machines_name", machines.c.name),
    # Each machine's count of sessions and first and last date, read from the index alone.
    sa.Index("sessions_machine_date", sessions.c.machine_name, sessions.c.date),
    # The references: the vouched sessions alone, by machine, whatever the store holds else.
    sa.Index("sessions_vouched", sessions.c.vouched, sessions.c.machine_key, sessions.c.id),
    sa.Index("machines_owner", machines.c.owner),
]
pg_version = sa.Table("history_version", sa.MetaData(), sa.Column("version", sa.Integer))
