"""The bulk fill of PostgreSQL (COPY of lines made once per kind of session, as
bench/pages_bench.py fill makes a million) stores what add_sessions stores: the
same fill into SQLite through add_sessions and into a database of its own on the
fixture's cluster give the same rows, sessions and figures.

    bulk_test.py POSTGRES_STATE.json"""

from __future__ import annotations

import json
import subprocess
import sys
import tempfile
import unittest
import uuid
from pathlib import Path

import psycopg2  # type: ignore[import]
import sqlalchemy as sa  # type: ignore[import]

from service_support import SCRIPT
from primebench_compare import store
from primebench_compare.store.schema import builds, runs_table, sessions

CLUSTER = json.loads(Path(sys.argv.pop(1)).read_text())["url"]
BENCH = SCRIPT.parent / "pages_bench.py"
SESSIONS, MACHINES = 120, 7  # every kind of generated session, a busiest machine


def fill(db: str) -> None:
    done = subprocess.run([sys.executable, str(BENCH), "fill", db, "--sessions", str(SESSIONS),
                           "--machines", str(MACHINES), "--busiest", "0.25"],
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr


def rows(db: store.Store, table: sa.Table, *left_out: str) -> list[tuple[object, ...]]:
    columns = [c for c in table.c if c.name not in left_out]
    with db.reading() as connection:
        return [tuple(row) for row in connection.execute(
            sa.select(*columns).order_by(*table.primary_key.columns))]


class BulkFillTest(unittest.TestCase):
    def test_copied_sessions_are_the_sessions_add_sessions_stores(self) -> None:
        name = f"bulk_{uuid.uuid4().hex[:8]}"
        admin = psycopg2.connect(CLUSTER)
        admin.autocommit = True
        admin.cursor().execute(f"CREATE DATABASE {name}")
        try:
            with tempfile.TemporaryDirectory() as folder:
                copied_url = CLUSTER.rsplit("/", 1)[0] + "/" + name
                fill(copied_url)
                fill(str(Path(folder) / "added.sqlite"))
                copied = store.open_store(copied_url, create=False)
                added = store.open_store(Path(folder) / "added.sqlite", create=False)
                try:
                    # The UUIDs are new for each session; the JSON texts may differ in
                    # spacing: they are compared as the sessions loaded back.
                    for table, left_out in ((sessions, ("uuid", "summary", "machine",
                                                        "options")),
                                            (builds, ()), (runs_table, ())):
                        with self.subTest(table.name):
                            self.assertEqual(rows(copied, table, *left_out),
                                             rows(added, table, *left_out))
                    for key in range(1, SESSIONS + 1):
                        self.assertEqual(store.load_session(copied, key),
                                         store.load_session(added, key))
                    self.assertEqual(len({r.uuid for r in store.list_sessions(copied)}),
                                     SESSIONS)
                    with copied.reading() as connection:
                        self.assertEqual(store.recheck_figures(connection), [])
                    # Ranked as a session stored with those release sums is.
                    self.assertEqual(sorted(store.standing_sessions(copied, ranked_only=True)),
                                     sorted(store.standing_sessions(added, ranked_only=True)))
                    # The next session stored gets the next id.
                    self.assertEqual(store.add_session(copied, *store.load_session(copied, 1)),
                                     SESSIONS + 1)
                finally:
                    copied.close()
                    added.close()
        finally:
            admin.cursor().execute(f"DROP DATABASE {name} WITH (FORCE)")
            admin.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
