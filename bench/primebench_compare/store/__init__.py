"""The history: every session with its machine, its builds and every run, so
that later sessions can be compared with it, and the fleets, tokens and release
sums beside them. One store serves a local session, a fleet and the results
service: an SQLite file (the default; WAL, so that readers never wait for the
writer) or a PostgreSQL database, reached through SQLAlchemy Core with one set
of statements for both, with parameters only. This package is the only one
that speaks SQL, and this module is its interface: the commands, the fleet,
the service, the pages and the bench scripts import it as `store` and call the
names below; outside this package an open Store is named `db`.

- open_store(where, create) -> Store: a file path, sqlite:///PATH or
  postgresql://…; creates or upgrades the schema (upgrades); StoreError
  otherwise. check_store reads the whole store and checks it.
- Writers, each one transaction (sessions): start_session, add_run,
  finish_session, add_session, add_sessions (many at once), add_many_sessions
  (a fill of PostgreSQL by COPY, of sessions as session_lines), store_upload
  (stored once by the session's UUID and content: StoredOtherwise), mark_uploaded, delete_session; the
  fleets' rows (fleets) and the tokens' (tokens).
- Readers, each a small constant number of statements whatever the size of the
  store: load_session, load_upload, session_uuid, pending_uploads (sessions);
  list_sessions, list_machines, build_trend and the pages' machine_names,
  machine_sessions, build_series, processor_machines (listings); standing_sessions, the one rule
  for the session that stands for a machine, and the marks (standing);
  session_runs for a reader inside a transaction of its own (rows).
- The counts of the service's rate limits and a token's own limits (quotas).
- The release programs' sums (releases), which decide with each session's
  clean mark whether it is ranked; the review of unusual sessions (review);
  who may file under a machine (owners).
- statements: a ContextVar that, when set to [0], counts the SQL statements run.
Errors are StoreError; StoreUnavailable when the database cannot be reached."""

from __future__ import annotations

from .bulk import SessionLines, add_many_sessions, known_release_sums, session_lines
from .database import (Conflict, LookAlike, StoreError, Store, StoreUnavailable,
                       StoredOtherwise, locate, location, refresh_statistics, statements)
from .fleets import list_fleets, load_fleet, new_fleet, save_fleet_settings, set_fleet_host
from .listings import (build_series, build_trend, list_machines, list_sessions, machine_names,
                       machine_sessions, processor_machines, processor_standing)
from .releases import add_release_sums, release_programs, release_sums_known
from .owners import MachineOwner, NotOwner, list_owners, share_machine, transfer_machine
from .review import (MIN_PEERS, PEER_MARGIN, TOKEN_LEAD, Figure, Kind, decide_review,
                     held_sessions, release_platform, unusual_reason)
from .quotas import (bump_count, clear_counts, count_of, limits_of_token, machine_known,
                     set_token_limits)
from .schema import Review
from .rows import session_runs
from .schema import STORE_VERSION
from .sessions import (add_run, add_session, add_sessions, delete_session, finish_session,
                       load_session, load_upload, mark_uploaded, pending_uploads, session_uuid,
                       start_session, store_upload, upload_marks)
from .standing import (Marks, Standing, marks_of_sessions, session_marks,
                       standing_sessions)
from .tokens import (TokenRow, add_token, find_token, list_tokens, restore_token_sessions,
                     revoke_token, trust_token)
from .upgrades import check_store, open_store, recheck_figures

__all__ = [
    "SessionLines", "add_many_sessions", "known_release_sums", "session_lines",
    "Conflict", "LookAlike", "StoreError", "Store", "StoreUnavailable", "StoredOtherwise",
    "locate", "location",
    "refresh_statistics", "statements",
    "list_fleets", "load_fleet", "new_fleet", "save_fleet_settings", "set_fleet_host",
    "build_series", "build_trend", "list_machines", "list_sessions", "machine_names",
    "machine_sessions", "processor_machines", "processor_standing",
    "add_release_sums", "release_programs", "release_sums_known",
    "MachineOwner", "NotOwner", "list_owners", "share_machine", "transfer_machine",
    "Figure", "decide_review", "held_sessions", "release_platform", "unusual_reason", "Review",
    "MIN_PEERS", "PEER_MARGIN", "TOKEN_LEAD", "Kind",
    "bump_count", "clear_counts", "count_of", "limits_of_token", "machine_known",
    "set_token_limits",
    "session_runs", "STORE_VERSION",
    "add_run", "add_session", "add_sessions", "delete_session", "finish_session",
    "load_session",
    "load_upload", "mark_uploaded", "pending_uploads", "session_uuid", "start_session",
    "store_upload", "upload_marks",
    "Marks", "Standing", "marks_of_sessions", "session_marks", "standing_sessions",
    "TokenRow", "add_token", "find_token", "list_tokens", "restore_token_sessions",
    "revoke_token", "trust_token",
    "check_store", "open_store", "recheck_figures",
]
