"""The history, merging machines and the regression gate of bench/compare:
sessions stored and read back, concurrent writers, files that must be left
alone, a merged table of two machines, and the gate on recorded runs."""

from __future__ import annotations

import copy
import hashlib
import json
import re
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from dataclasses import replace
from pathlib import Path

from compare_support import DATA, ROOT, SCRIPT, fake_program, output, recorded
from service_support import copies_upload
from primebench_compare.report import charts, merge, render
from primebench_compare import store
from primebench_compare.store import schema, standing
from primebench_compare.web import ranking
from primebench_compare.figures import stats
from primebench_compare.model import INTERRUPTED, NotASummary, Session, Shift
from primebench_compare.model.names import processor_key


# What takes a store back to before the runs' copies.
BEFORE_COPIES = [f"ALTER TABLE runs DROP COLUMN {column}"
                 for column in ("copies", "copy", "ended_seconds")]
# What takes a store back to before the vouched and trusted marks and the machines' owners.
BEFORE_TRUST = [*BEFORE_COPIES, "DROP INDEX sessions_vouched", "DROP INDEX machines_owner",
                "DROP TABLE machine_shares", "ALTER TABLE sessions DROP COLUMN vouched",
                "ALTER TABLE tokens DROP COLUMN trusted", "ALTER TABLE machines DROP COLUMN owner"]
# What takes a store back to before the builds' figures below the tick.
FIGURE_COLUMNS = ("figure_seconds", "figure_low_seconds", "figure_high_seconds",
                  "figure_resolved")
BEFORE_TICK_FIGURES = [*BEFORE_TRUST,
                       *(f"ALTER TABLE builds DROP COLUMN {column}" for column in FIGURE_COLUMNS)]
# What takes a store back to before the processors' keys and the review state's column.
BEFORE_PROCESSORS = [*BEFORE_TICK_FIGURES,
                     "DROP INDEX sessions_processor", "DROP INDEX sessions_processor_machine",
                     *(f"ALTER TABLE sessions DROP COLUMN {column}"
                       for column in ("processor_key", "review_state", "reviewed"))]
# What takes a store back to before the tokens on sessions, the withdrawn and review
# marks and the machines' keys.
BEFORE_IDENTITIES = [*BEFORE_PROCESSORS, "DROP INDEX sessions_machine_key",
                     *(f"ALTER TABLE sessions DROP COLUMN {column}"
                       for column in ("token", "withdrawn", "held", "review", "machine_key")),
                     "ALTER TABLE tokens DROP COLUMN machines"]
# What takes a store back to before the sessions' marks and the builds' sums (and so
# before the upload marks of each service).
BEFORE_MARKS = [*BEFORE_IDENTITIES, "DROP TABLE uploads",
                "DROP INDEX sessions_ranked", "DROP INDEX builds_sha256",
                "ALTER TABLE sessions DROP COLUMN clean",
                "ALTER TABLE sessions DROP COLUMN ranked",
                "ALTER TABLE builds DROP COLUMN sha256"]


def session_document(date: str) -> Session:
    """This machine's recorded summary, under another date."""
    return replace(Session.read(DATA / "this-machine-summary.json"), date=date)


def digest(path: Path) -> str:
    return hashlib.sha256(path.read_bytes()).hexdigest()


def compare_command(*argv: str, timeout: int = 120) -> subprocess.CompletedProcess:
    return subprocess.run([str(SCRIPT), *argv], capture_output=True, text=True, timeout=timeout)


class HistoryTest(unittest.TestCase):
    def setUp(self):
        self.folder = Path(tempfile.mkdtemp())
        self.path = self.folder / "history.sqlite"

    def tearDown(self):
        for path in sorted(self.folder.rglob("*"), reverse=True):
            path.rmdir() if path.is_dir() else path.unlink()
        self.folder.rmdir()

    def test_sessions_read_back_equal(self):
        db = store.open_store(self.path)
        first = (session_document("2026-12-13T10:00:00+00:00"), recorded("same-program-twice"))
        second = (session_document("2026-12-13T11:00:00+00:00"), recorded("release-and-O0"))
        ids = [store.add_session(db, *first), store.add_session(db, *second, name="box")]
        db.close()
        db = store.open_store(self.path, create=False)
        self.assertEqual(store.load_session(db, ids[0]), first)
        # The name it was stored under comes back with it, for merge to show.
        self.assertEqual(store.load_session(db, ids[1]),
                         (replace(second[0], name="box"), second[1]))
        sessions = store.list_sessions(db)
        self.assertEqual([(row.id, row.machine, row.status) for row in sessions],
                         [(ids[0], "AMD EPYC on vm", "complete"), (ids[1], "box", "complete")])
        trend = store.build_trend(db, "g++-O2")
        self.assertEqual([point.session for point in trend], ids)
        with self.assertRaises(KeyError):
            store.load_session(db, 99)

    def test_a_history_of_the_first_version_is_upgraded_and_read(self):
        db = store.open_store(self.path)
        first = (session_document("2026-12-13T10:00:00+00:00"), recorded("same-program-twice"))
        store.add_session(db, *first)
        db.close()
        # As the first version wrote it: no status, UUID, upload mark, indexes or fleets.
        with sqlite3.connect(self.path) as connection:
            for statement in [*BEFORE_MARKS, "DROP TABLE release_sums",
                              "DROP INDEX sessions_uuid", "DROP INDEX sessions_machine",
                              "DROP INDEX sessions_latest",
                              "DROP INDEX builds_name", "DROP TABLE fleet_hosts",
                              "DROP TABLE fleets", "DROP TABLE tokens",
                              "ALTER TABLE sessions DROP COLUMN status",
                              "ALTER TABLE sessions DROP COLUMN uuid",
                              "ALTER TABLE sessions DROP COLUMN uploaded",
                              "PRAGMA user_version = 1"]:
                connection.execute(statement)
        connection.close()
        db = store.open_store(self.path, create=False)
        db.close()
        with sqlite3.connect(self.path) as connection:
            self.assertEqual(connection.execute("PRAGMA user_version").fetchone()[0],
                             store.STORE_VERSION)
            self.assertEqual(connection.execute("PRAGMA journal_mode").fetchone()[0], "wal")
            (key,) = connection.execute("SELECT uuid FROM sessions").fetchone()
        connection.close()
        self.assertRegex(key, "^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-")
        db = store.open_store(self.path, create=False)
        # The upgrade gives its builds that have runs their figure below the tick.
        upgraded = copy.deepcopy(first)
        for build in upgraded[0].builds:
            printed = [run.printed_seconds for run in first[1] if run.build == build.name
                       and run.round > 0 and run.ok and run.printed_seconds is not None]
            if printed:
                stats.set_tick_figure(build, printed, upgraded[0].options.target_percent)
        self.assertIsNotNone(upgraded[0].build("release").figure)
        self.assertEqual(store.load_session(db, 1), upgraded)
        self.assertEqual(store.load_session(db, key), upgraded)
        self.assertEqual([row.status for row in store.list_sessions(db)], ["complete"])
        self.assertEqual(store.pending_uploads(db, "http://results"),
                         [(1, key, "AMD EPYC on vm")])

    def test_the_ranked_mark_of_each_session_as_stored_added_and_upgraded(self):
        release = "ab" * 32

        def made(change, **machine):
            base = session_document("2026-12-13T10:00:00+00:00")
            base.builds = [replace(b, disturbed=0, facts=replace(
                b.facts, sha256=release if b.name == "release" else "cd" * 32))
                for b in base.builds]
            base.machine = replace(base.machine, **machine)
            change(base)
            return base

        def build(name, **values):
            def change(session):
                session.builds = [replace(b, **values) if b.name == name else b
                                  for b in session.builds]
            return change

        def facts(**values):
            def change(session):
                release_build = session.build("release")
                release_build.facts = replace(release_build.facts, **values)
            return change

        def status(value):
            return lambda session: setattr(session, "status", value)

        def nothing(_session):
            pass

        # (case, session, clean, ranked once the release's sums are known)
        cases = [
            ("clean, a release program", made(nothing), 1, 1),
            ("disturbed runs", made(build("g++-O2", disturbed=2)), 0, 0),
            ("a speed shift", made(lambda s: setattr(s, "shift", Shift(5, -8.0, 30))), 0, 0),
            ("steal above 1 %", made(nothing, steal_percent=1.2), 0, 0),
            ("steal of 1 % exactly", made(nothing, steal_percent=1.0), 1, 1),
            ("interrupted", made(status(INTERRUPTED)), 0, 0),
            ("an own build only", made(facts(sha256="ef" * 32)), 1, 0),
            ("a release program without a median",
             made(build("release", median=None)), 1, 0),
            ("the sum in upper case", made(facts(sha256=release.upper())), 1, 1),
        ]
        db = store.open_store(self.path)
        # Half stored before the release's sums are added, half after.
        half = len(cases) // 2
        ids = [store.add_session(db, session, [], name="box")
               for _, session, _, _ in cases[:half]]
        store.add_release_sums(db,
                               {release.upper(): "primebench-1.0.0-linux-x86_64/primebench"})
        ids += [store.add_session(db, session, [], name="box")
                for _, session, _, _ in cases[half:]]
        latest = max(i for i, (_, _, _, ranked) in zip(ids, cases) if ranked)
        store.add_session(db, made(status(INTERRUPTED)), [], name="box")
        self.assertEqual(store.release_sums_known(db), {release})

        def check(when):
            db = store.open_store(self.path, create=False)
            found = {s.name: (s.id, s.session)
                     for s in store.standing_sessions(db, ranked_only=True).values()}
            db.close()
            with sqlite3.connect(self.path) as connection:
                marks = dict(((row[0], tuple(row[1:])) for row in connection.execute(
                    "SELECT id, clean, ranked FROM sessions")))
            connection.close()
            for session_id, (name, _, clean, ranked) in zip(ids, cases):
                with self.subTest(f"{name}, {when}"):
                    self.assertEqual(marks[session_id], (clean, ranked))
            self.assertEqual({name: session_id for name, (session_id, _) in found.items()},
                             {"box": latest}, when)

        db.close()
        check("stored")
        # As the version before the marks left it, with the sums the pages kept.
        with sqlite3.connect(self.path) as connection:
            for statement in [*BEFORE_MARKS, "PRAGMA user_version = 3"]:
                connection.execute(statement)
        connection.close()
        check("upgraded")

    def test_machine_names_that_read_alike_are_made_one_at_the_upgrade(self):
        names = ["ci-runner-01", "CI-Runner-01", "ci-runner-01\u200b", " ci-runner-01 ",
                 "box\u202e10", "Cafe\u0301", "café", "other"]
        db = store.open_store(self.path)
        for number, name in enumerate(names):
            store.add_session(db, session_document(f"2026-12-{number + 1:02d}T10:00:00"
                                                   f"+00:00"), [], name=name)
        db.close()
        # As version 5 left it: names as they were sent, no keys.
        with sqlite3.connect(self.path) as connection:
            for statement in [*BEFORE_IDENTITIES, "PRAGMA user_version = 5"]:
                connection.execute(statement)
        connection.close()
        db = store.open_store(self.path, create=False)
        hidden = ("characters that change how it reads, surrounding white space or its "
                  "Unicode form taken out")
        case = "the same name but for case"
        self.assertEqual(db.upgrade_notes, [
            f"machine ' ci-runner-01 ' merged into 'ci-runner-01' ({hidden})",
            f"machine 'CI-Runner-01' merged into 'ci-runner-01' ({case})",
            f"machine 'Cafe\u0301' merged into 'Café' ({hidden})",
            f"machine 'box\\u202e10' renamed 'box10' ({hidden})",
            f"machine 'café' merged into 'Café' ({case})",
            f"machine 'ci-runner-01\\u200b' merged into 'ci-runner-01' ({hidden})"])
        self.assertEqual([(m.name, m.sessions) for m in store.list_machines(db)],
                         [("Café", 2), ("box10", 1), ("ci-runner-01", 4), ("other", 1)])
        # Each session's own summary says the name it is filed under, and any spelling finds it.
        self.assertEqual({store.load_session(db, row.id)[0].name
                          for row in store.list_sessions(db, "CI-RUNNER-01")},
                         {"ci-runner-01"})
        db.close()
        self.assertEqual(store.open_store(self.path, create=False).upgrade_notes, [])

    def test_processors_that_read_alike_and_review_words_become_keys_and_states(self):
        # (processor, the review's words as version 7 kept them, held, ranked upload, state)
        cases = [("Quiet CPU 9000", None, 0, 1, "passed"),
                 ("Quiet CPU 9\u041e00", "faster than its peers", 1, 1, "held"),
                 ("quiet  cpu 9000", "accepted 2026-12-01 on review; held as: alone", 0, 1,
                  "accepted"),
                 ("Loud CPU", "rejected 2026-12-02 on review; held as: too fast", 1, 1,
                  "rejected"),
                 ("Loud CPU", None, 0, 0, "unjudged"), (None, None, 0, 0, "unjudged")]
        db = store.open_store(self.path)
        ids = []
        for number, (cpu, *_) in enumerate(cases):
            document = session_document(f"2026-12-{number + 1:02d}T10:00:00+00:00")
            document = replace(document, machine=replace(document.machine, cpu_model=cpu))
            ids.append(store.add_session(db, document, [], name=f"box {number}"))
        db.close()
        with sqlite3.connect(self.path) as connection:
            for session_id, (_, words, held, ranked, _) in zip(ids, cases):
                # Uploads of one token; the others were stored by a local session.
                connection.execute("UPDATE sessions SET review = ?, held = ?, ranked = ?, "
                                   "uploaded = 1, token = ? WHERE id = ?",
                                   (words, held, ranked, "lab" if ranked else None, session_id))
            for statement in [*BEFORE_PROCESSORS, "PRAGMA user_version = 7"]:
                connection.execute(statement)
        connection.close()
        db = store.open_store(self.path, create=False)
        self.assertEqual(db.upgrade_notes, [
            "processors 'Quiet CPU 9000', 'Quiet CPU 9\u041e00', 'quiet  cpu 9000' are one "
            "processor (they read alike)",
            "1 sessions a person accepted are the references sessions are judged against; 1 "
            "that only passed a judgement stay ranked and vouch for none",
            "4 machines belong to the token that filed each one's first upload; 2 that no "
            "token filed belong to none until an admin gives them one (serve machine "
            "transfer)"])
        marks = store.marks_of_sessions(db, ids)
        with db.reading() as connection:
            vouched = dict(connection.exec_driver_sql("SELECT id, vouched FROM sessions").all())
            owners = dict(connection.exec_driver_sql("SELECT name, owner FROM machines").all())
        # Its uploader goes on filing under a machine it filed before the upgrade.
        self.assertEqual(owners, {f"box {number}": "lab" if case[3] else None
                                  for number, case in enumerate(cases)})
        for session_id, (cpu, words, _, _, state) in zip(ids, cases):
            with self.subTest(cpu=cpu, words=words):
                self.assertEqual(marks[session_id].state.value, state)
                self.assertEqual(marks[session_id].review_words,
                                 words if state != "passed" else None)
                # Only a person's word vouches: what passed alone is no reference.
                self.assertEqual(vouched[session_id], int(state == "accepted"))
        db.close()
        self.assertEqual(store.open_store(self.path, create=False).upgrade_notes, [])

    def test_an_upgrade_gives_every_finished_session_its_figure_below_the_tick(self):
        # Stored by the version before the figure: its summary and rows have none, and
        # its target was judged on the plain median. Opening the store works the figure
        # out from the runs, into both, and nothing else of the session changes.
        runs = recorded("halves-14ms")
        honest = replace(session_document("2026-12-13T10:00:00+00:00"), baseline="g++-O2")
        runs, honest.builds, honest.shift = stats.session_figures(
            runs, ["g++-O2"], {}, "g++-O2", honest.options)
        honest.rounds = max(run.round for run in runs)
        db = store.open_store(self.path)
        finished = store.add_session(db, honest, runs, name="box")
        running = store.add_session(db, replace(honest, status="running"), runs[:5], name="box")
        db.close()
        later = ("figure_seconds", "figure_low_seconds", "figure_high_seconds",
                 "figure_uncertainty_percent", "figure_resolved")
        with sqlite3.connect(self.path) as connection:
            for session_id in (finished, running):
                (summary,) = connection.execute("SELECT summary FROM sessions WHERE id = ?",
                                                (session_id,)).fetchone()
                data = json.loads(summary)
                for build in data["builds"]:
                    for key in later:
                        build.pop(key)
                    build["target_met"] = False
                connection.execute("UPDATE sessions SET summary = ? WHERE id = ?",
                                   (json.dumps(data), session_id))
            for statement in [*BEFORE_TICK_FIGURES,
                              f"PRAGMA user_version = {schema.TICK_FIGURE_STEP}"]:
                connection.execute(statement)
        connection.close()
        db = store.open_store(self.path, create=False)
        build = store.load_session(db, finished)[0].builds[0]
        expected = honest.builds[0]
        self.assertEqual((build.figure, build.figure_low, build.figure_high, build.resolved,
                          build.figure_uncertainty_percent, build.stable),
                         (expected.figure, expected.figure_low, expected.figure_high,
                          expected.resolved, expected.figure_uncertainty_percent,
                          expected.stable))
        self.assertEqual(replace(build, facts=expected.facts), expected)
        self.assertIsNone(store.load_session(db, running)[0].builds[0].figure)
        (point, _) = store.build_trend(db, "g++-O2")
        self.assertEqual((point.figure, point.figure_low, point.figure_high, point.resolved),
                         (expected.figure, expected.figure_low, expected.figure_high, True))
        self.assertAlmostEqual(point.figure, 0.014872, places=6)
        self.assertEqual(point.median, 0.014)
        with db.reading() as connection:
            self.assertEqual(store.recheck_figures(connection), [])
        db.close()

    def test_an_upgrade_judges_the_stored_sessions_of_copies_by_their_rate_too(self):
        # Stored by the version before: judged by its single-core time alone, a session of
        # copies whose rate is a third above its accepted peers' passed.
        sha, cpu = "ab" * 32, "Copies CPU"
        db = store.open_store(self.path)
        store.add_release_sums(db, {sha: "primebench-1.0.0-linux-x86_64/primebench"})
        for number in range(3):
            peer = copies_upload(f"peer-{number}", 1 + 0.005 * number, cpu, sha)
            store.store_upload(db, peer.uuid, peer.session, peer.runs, peer.name, "lab")
            self.assertEqual(store.decide_review(db, peer.uuid, True, "2027-01-05"), [])
        found = {}
        for machine, two_slower in (("cheat", 0.75), ("honest", 1.0)):
            document = copies_upload(machine, 1.01, cpu, sha, two_slower=two_slower)
            found[machine] = store.store_upload(db, document.uuid, document.session,
                                                document.runs, machine, "lab")[0]
        db.close()
        with sqlite3.connect(self.path) as connection:
            connection.execute("UPDATE sessions SET review_state = 'passed', held = 0, "
                               "review = NULL WHERE id = ?", (found["cheat"],))
            for statement in ["ALTER TABLE builds DROP COLUMN rate",
                              "ALTER TABLE builds DROP COLUMN rate_copies",
                              f"PRAGMA user_version = {schema.RATES_STEP}"]:
                connection.execute(statement)
        connection.close()
        db = store.open_store(self.path, create=False)
        self.assertEqual(db.upgrade_notes, [
            "2 judged sessions of copies judged again by their all-cores rate beside their "
            "single-core time: 1 held for review",
            f"session {found['cheat']} of cheat held for review: all-cores rate: its 158.8 "
            f"runs/s are 32 % above the highest of the 3 accepted machines of its group, the "
            f"processor {cpu} running linux-x86_64 as 2 copies (peer-0, 120.3 runs/s): each run "
            f"24 % faster, more than the 8 % that machines of one group differ by"])
        marks = store.marks_of_sessions(db, list(found.values()))
        self.assertEqual({machine: marks[session_id].state for machine, session_id
                          in found.items()},
                         {"cheat": store.Review.HELD, "honest": store.Review.PASSED})
        db.close()
        self.assertEqual(store.open_store(self.path, create=False).upgrade_notes, [])

    def test_dates_are_kept_and_compared_as_the_instants_they_name(self):
        # Written as clients send them: first and last came out by their text before.
        sent = ["2026-11-30T12:00:00+14:00", "20260601T000000Z", "2026-03-01",
                "2026-11-29T23:30:00+00:00"]
        instants = ["2026-11-29T22:00:00+00:00", "2026-06-01T00:00:00+00:00",
                    "2026-03-01T00:00:00+00:00", "2026-11-29T23:30:00+00:00"]
        db = store.open_store(self.path)
        ids = [store.add_session(db, session_document(date), [], name="box") for date in sent]
        with db.reading() as connection:
            stored = [connection.execute(schema.sessions.select().where(
                schema.sessions.c.id == key)).one().date for key in ids]
        self.assertEqual(stored, instants)
        self.assertEqual([(m.first_date, m.last_date) for m in store.list_machines(db)],
                         [(instants[2], instants[3])])
        self.assertEqual(store.load_session(db, ids[1])[0].date, sent[1])  # as written
        db.close()
        # A store from before keeps the dates as sent, until it is upgraded.
        with sqlite3.connect(self.path) as connection:
            for key, date in zip(ids, sent):
                connection.execute("UPDATE sessions SET date = ? WHERE id = ?", (date, key))
            connection.execute(f"PRAGMA user_version = {schema.DATES_STEP}")
        connection.close()
        upgraded = compare_command("history", "--history", str(self.path))
        self.assertEqual(upgraded.returncode, 0, upgraded.stderr)
        self.assertIn(f"history {self.path} upgraded: 3 session dates written as the "
                      f"instants they name, in UTC\n", upgraded.stderr)
        db = store.open_store(self.path, create=False)
        self.assertEqual([(m.first_date, m.last_date) for m in store.list_machines(db)],
                         [(instants[2], instants[3])])
        db.close()

    def test_the_machines_of_a_processor_stand_however_many_they_are(self):
        # More than SQLite takes in one compound select: a processor's page names them all.
        count = standing.KEYS_AT_ONCE + 50
        db = store.open_store(self.path)
        document = session_document("2026-12-01T10:00:00+00:00")
        store.add_sessions(db, [(document, [], f"box {n:03d}") for n in range(count)])
        names = store.processor_machines(db, processor_key(document.machine.cpu_model) or "")
        self.assertEqual(len(names), count)
        self.assertEqual(len(store.standing_sessions(db, names)), count)
        db.close()

    def test_an_upgrade_lists_the_sessions_whose_figures_are_not_their_runs(self):
        runs = recorded("release-and-O0")
        honest = session_document("2026-12-13T10:00:00+00:00")
        runs, honest.builds, honest.shift = stats.session_figures(
            runs, [b.name for b in honest.builds], {}, "release", honest.options)
        honest.rounds = max(run.round for run in runs)
        made_up = replace(honest, builds=[replace(honest.builds[0], median=0.001),
                                          *honest.builds[1:]])
        db = store.open_store(self.path)
        ids = [store.add_session(db, session, runs, name="box")
               for session in (honest, made_up)]
        key = store.session_uuid(db, ids[1])
        db.close()
        # As the version before the marks left it: opening it upgrades it.
        with sqlite3.connect(self.path) as connection:
            for statement in [*BEFORE_MARKS, "PRAGMA user_version = 3"]:
                connection.execute(statement)
        connection.close()
        listed = subprocess.run(
            [str(SCRIPT), "history", "--history", str(self.path)], capture_output=True,
            text=True, timeout=120)
        self.assertEqual(listed.returncode, 0, listed.stderr)
        median = honest.builds[0].median
        self.assertEqual(listed.stderr, (
            f"history upgrade: session {ids[1]} ({key}): build 'release': median_seconds is "
            f"0.001 in the summary, {median:.12g} from its runs\n"))
        db = store.open_store(self.path, create=False)  # upgraded once: no lines now
        self.assertEqual([store.load_session(db, i) for i in ids],
                         [(replace(honest, name="box"), runs), (replace(made_up, name="box"), runs)])
        db.close()

    def test_the_bench_scripts_fill_stores_whose_rows_follow_from_the_runs(self):
        # The figures in docs/ come from stores these fill; an upgrade rechecks every
        # session against its runs, and the pages read the builds' rows.
        for script in ("pages_bench.py", "service_bench.py"):
            with self.subTest(script):
                path = self.folder / f"{script}.sqlite"
                filled = subprocess.run([sys.executable, str(SCRIPT.parent / script), "fill",
                                         str(path), "--sessions", "40", "--machines", "3"],
                                        capture_output=True, text=True, timeout=300)
                self.assertEqual(filled.returncode, 0, filled.stderr)
                db = store.open_store(path, create=False)
                with db.reading() as connection:
                    self.assertEqual(store.recheck_figures(connection), [])
                points = store.build_trend(db, "release")
                self.assertEqual(len(points), 40)
                for point in points[::7]:
                    build = store.load_session(db, point.session)[0].builds[0]
                    self.assertEqual((point.median, point.median_low, point.median_high),
                                     (build.median, build.median_low, build.median_high))
                db.close()

    def test_the_caches_the_service_threads_share_keep_every_machine(self):
        # The standing sessions (store) and the ranking's rows (ranking) are kept per
        # process up to a number, and the service's threads read them at once: kept small
        # here, so that every call evicts, with threads switched as often as they can be.
        db = store.open_store(self.path)
        for name in ("a", "b", "c"):
            store.add_session(db, session_document("2026-02-01T00:00:00"), [], name=name)
        session = session_document("2026-02-01T00:00:00")
        kept, rows_kept, interval = standing.STANDING_SESSIONS.kept, ranking.RANK_ROWS.kept, sys.getswitchinterval()
        standing.STANDING_SESSIONS.kept, ranking.RANK_ROWS.kept = 2, 4
        sys.setswitchinterval(1e-7)
        errors: list[str] = []

        def rank(first: int) -> None:
            try:
                for k in range(20_000):
                    ranking.kept_rank_row((first * 7 + k) % 16, "a", session, frozenset())
            except Exception as error:  # what a request would have answered with a 500
                errors.append(repr(error))

        try:
            self.assertEqual(sorted(store.standing_sessions(db)), ["a", "b", "c"])
            threads = [threading.Thread(target=rank, args=(n,)) for n in range(8)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
        finally:
            standing.STANDING_SESSIONS.kept, ranking.RANK_ROWS.kept = kept, rows_kept
            sys.setswitchinterval(interval)
            db.close()
        self.assertEqual(errors, [])

    def test_a_second_writer_waits_and_neither_session_is_lost(self):
        store.open_store(self.path).close()
        holder = sqlite3.connect(self.path, isolation_level=None)
        holder.execute("BEGIN IMMEDIATE")  # another session in the middle of its write
        holder.execute("INSERT INTO sessions (date, machine_name, machine, options, summary) "
                       "VALUES ('d', 'other', '{}', '{}', '{}')")
        finished = threading.Event()
        errors: list[Exception] = []

        def second_writer() -> None:
            try:
                db = store.open_store(self.path)
                store.add_session(db, session_document("d2"), recorded("busy-neighbour"))
                db.close()
            except Exception as error:  # reported to the test below
                errors.append(error)
            finished.set()

        thread = threading.Thread(target=second_writer)
        thread.start()
        time.sleep(0.5)
        self.assertFalse(finished.is_set(), "the second writer did not wait for the first")
        holder.execute("COMMIT")
        thread.join(timeout=60)
        self.assertEqual(errors, [])
        db = store.open_store(self.path)
        self.assertEqual([row.machine for row in store.list_sessions(db)],
                         ["other", "AMD EPYC on vm"])
        self.assertEqual(len(store.load_session(db, 2)[1]), 17)

    def test_a_first_open_waits_for_another_first_open_of_the_same_new_history(self):
        # Two fleets or sessions making one new history at once: the other's transaction
        # is held here while this one opens the file and sets its journal.
        holder = sqlite3.connect(self.path, isolation_level=None)
        holder.execute("BEGIN IMMEDIATE")
        errors: list[Exception] = []

        def first_open() -> None:
            try:
                store.open_store(self.path).close()
            except Exception as error:  # reported to the test below
                errors.append(error)

        thread = threading.Thread(target=first_open)
        thread.start()
        thread.join(timeout=1.0)  # the open meets the held transaction meanwhile
        holder.execute("COMMIT")
        thread.join(timeout=60)
        self.assertEqual(errors, [])
        db = store.open_store(self.path)
        self.assertEqual(store.list_sessions(db), [])
        db.close()

    def test_files_it_cannot_use_are_refused_and_left_as_they_are(self):
        db = store.open_store(self.path)
        for hour in range(3):
            store.add_session(db, session_document(f"2026-12-13T1{hour}:00:00+00:00"),
                              recorded("same-program-twice"))
        db.close()
        whole = self.path.read_bytes()
        newer = self.folder / "newer.sqlite"
        newer.write_bytes(whole)
        with sqlite3.connect(newer) as connection:
            connection.execute(f"PRAGMA user_version = {store.STORE_VERSION + 1}")
        connection.close()
        truncated = self.folder / "truncated.sqlite"
        truncated.write_bytes(whole[:len(whole) // 2])
        text = self.folder / "notes.sqlite"
        text.write_text("not a database\n" * 100)
        other = self.folder / "other.sqlite"
        with sqlite3.connect(other) as connection:
            connection.execute("CREATE TABLE t (x)")
        connection.close()
        cases = [
            # name, file, words in the message
            ("newer schema", newer, "newer bench/compare"),
            ("truncated", truncated, "not a readable history database .database disk image is malformed"),
            ("not SQLite", text, "not a readable history database"),
            ("someone else's database", other, "database of something else"),
        ]
        for name, path, words in cases:
            with self.subTest(name):
                before = digest(path)
                with self.assertRaisesRegex(store.StoreError, words):
                    store.open_store(path)
                for argv in (["history", "--history", str(path)],
                             ["--program", "release=/bin/true", "--history", str(path)]):
                    done = compare_command(*argv)
                    self.assertEqual(done.returncode, 2, done.stdout + done.stderr)
                    self.assertIn(str(path), done.stderr)
                    self.assertIn("left as it is", done.stderr)
                    self.assertEqual(done.stdout, "")
                self.assertEqual(digest(path), before)
                self.assertEqual(sorted(p.name for p in self.folder.iterdir()),
                                 ["history.sqlite", "newer.sqlite", "notes.sqlite",
                                  "other.sqlite", "truncated.sqlite"])


    def test_a_damaged_page_is_found_by_a_check_and_an_upgrade_not_by_an_open(self):
        """An open reads the first pages only (a large store starts at once): a
        damaged page of the runs leaves the tokens usable; serve check and history
        --check read it all and exit 1; an upgrade reads it all and refuses."""
        db = store.open_store(self.path)
        for hour in range(3):
            store.add_session(db, session_document(f"2026-12-13T1{hour}:00:00+00:00"),
                              recorded("same-program-twice"))
        db.close()
        self.assertEqual(compare_command("serve", "token", "add", "ci", "--scope", "upload",
                                         "--db", str(self.path)).returncode, 0)
        checks = [["serve", "check", "--db", str(self.path)],
                  ["history", "--check", "--history", str(self.path)]]
        for argv in checks:
            done = compare_command(*argv)
            self.assertEqual((done.returncode, done.stdout.splitlines()),
                             (0, ["integrity_check: ok", "3 sessions, 21 builds, 186 runs",
                                  f"{self.path}: whole"]), done.stderr)
        with sqlite3.connect(self.path) as connection:
            connection.execute("PRAGMA wal_checkpoint(TRUNCATE)")
            page_size = connection.execute("PRAGMA page_size").fetchone()[0]
            root = connection.execute("SELECT rootpage FROM sqlite_master "
                                      "WHERE name = 'runs'").fetchone()[0]
        connection.close()
        with self.path.open("r+b") as file:
            file.seek((root - 1) * page_size)
            file.write(b"\xff")  # no kind of page
        store.open_store(self.path, create=False).close()
        listed = compare_command("serve", "token", "list", "--db", str(self.path))
        self.assertEqual((listed.returncode, listed.stdout.split("\t")[:2]), (0, ["ci", "upload"]),
                         listed.stderr)
        for argv in checks:
            with self.subTest(argv[0]):
                done = compare_command(*argv)
                self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
                self.assertRegex(done.stdout, "(?m)^damaged: .*malformed")
                self.assertTrue(done.stdout.endswith(f"{self.path}: damaged\n"), done.stdout)
        with sqlite3.connect(self.path) as connection:
            connection.execute(f"PRAGMA user_version = {store.STORE_VERSION - 1}")
        connection.close()
        before = digest(self.path)
        with self.assertRaisesRegex(store.StoreError, "malformed.*left as it is"):
            store.open_store(self.path, create=False)
        self.assertEqual(digest(self.path), before)


class MergeTest(unittest.TestCase):
    def test_two_machines_side_by_side(self):
        documents = [Session.read(DATA / "this-machine-summary.json"),
                     Session.read(DATA / "xeon-vm-summary.json")]
        names = merge.machine_names(documents, [])
        self.assertEqual(names, ["AMD EPYC on vm", "Intel(R) Xeon(R) Processor"])
        table = merge.merged(documents, names)
        rows = {row.build: row for row in table.rows}
        self.assertEqual(list(rows), [b.name for b in documents[0].builds])
        for name, row in rows.items():
            with self.subTest(name):
                here = documents[0].build(name).median
                there = documents[1].build(name).median
                self.assertEqual(row.medians, [here, there])
                self.assertEqual(row.ratios[0], 1.0)
                self.assertAlmostEqual(row.ratios[1], there / here)
        text = render.format_merged(table).splitlines()
        self.assertEqual(text[0], "| build | AMD EPYC on vm | Intel(R) Xeon(R) Processor |")
        release_here = rows["release"].medians[0]
        self.assertEqual(text[2], f"| release | {release_here:.3f} s (1.00) | 0.054 s "
                                  f"({0.054 / release_here:.2f}) |")

    def test_names_missing_builds_and_the_chart(self):
        documents = [Session.read(DATA / "xeon-vm-summary.json")] * 2
        self.assertEqual(merge.machine_names(documents, []),
                         ["Intel(R) Xeon(R) Processor", "Intel(R) Xeon(R) Processor #2"])
        self.assertEqual(merge.machine_names(documents, ["a"]), ["a", "Intel(R) Xeon(R) Processor"])
        partial = replace(documents[1], builds=documents[1].builds[:1])
        table = merge.merged([documents[0], partial], ["a", "b"])
        self.assertEqual(table.rows[1].medians, [0.054, None])
        self.assertIn("| g++-O2 | 0.054 s (1.00) | – |", render.format_merged(table))
        script = charts.merged_script(table, Path("/o/c.svg"))
        self.assertIn('\n0.054000 NaN\n', script)
        self.assertIn('"g++-O2" 1', script)
        self.assertIn('$data using 2 title "b"', script)

    def test_files_that_are_not_summaries_are_rejected_by_name(self):
        cases = [
            # name, file text
            ("not JSON", "build,round\n"),
            ("a hyperfine export", '{"results": [{"command": "x", "times": [0.1]}]}'),
            ("a list", "[1, 2]"),
            ("builds without a machine", '{"expected_count_line": "x", "builds": '
                                         '[{"name": "a", "median_seconds": 0.1}]}'),
            ("a build without a median", '{"expected_count_line": "x", "cpu": "c", '
                                         '"builds": [{"name": "a"}]}'),
        ]
        with tempfile.TemporaryDirectory() as name:
            for label, text in cases:
                with self.subTest(label):
                    path = Path(name) / "summary.json"
                    path.write_text(text)
                    with self.assertRaisesRegex(NotASummary, f"^{re.escape(str(path))}: "):
                        Session.read(path)

    def test_command(self):
        with tempfile.TemporaryDirectory() as name:
            folder = Path(name)
            not_summary = folder / "runs.json"
            not_summary.write_text('{"results": []}')
            done = compare_command("merge", str(DATA / "this-machine-summary.json"),
                                   str(not_summary), "--results", str(folder / "m"))
            self.assertEqual(done.returncode, 2)
            self.assertIn(f"{not_summary}: not a bench/compare summary.json", done.stderr)
            done = compare_command("merge", str(DATA / "this-machine-summary.json"),
                                   str(DATA / "xeon-vm-summary.json"), "--name", "here",
                                   "--results", str(folder / "m"))
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertTrue(done.stdout.startswith("| build | here | Intel(R) Xeon(R) Processor |"))
            merged = json.loads((folder / "m" / "merged.json").read_text())
            self.assertEqual([m["name"] for m in merged["machines"]],
                             ["here", "Intel(R) Xeon(R) Processor"])
            self.assertIn("<svg", (folder / "m" / "chart.svg").read_text())


class GateTest(unittest.TestCase):
    def test_recorded_pair(self):
        # The recorded runs beside a busy neighbour, less the disturbed ones, as the
        # saved session; the same runs 10 % slower as this one.
        saved = recorded("busy-neighbour")
        slower = [replace(run, printed_seconds=round(run.printed_seconds * 1.1, 3),
                          process_seconds=run.process_seconds * 1.1) for run in saved]
        cases = [
            # name, this session, threshold %, fails
            ("10 % slower, 5 % allowed", slower, 5.0, True),
            ("10 % slower, 15 % allowed", slower, 15.0, False),
            ("the same runs", saved, 0.0, False),
        ]
        for name, current, threshold, fails in cases:
            with self.subTest(name):
                (result,) = stats.gate(current, saved, ["release"], threshold, drop_disturbed=True)
                self.assertEqual(result.failed, fails)
        (result,) = stats.gate(slower, saved, ["release"], 5.0, drop_disturbed=True)
        self.assertEqual(result.comparison.verdict, "slower")
        self.assertAlmostEqual(result.comparison.ratio, 1.1, places=2)

    def test_noise_within_the_interval_never_fails(self):
        runs = recorded("same-program-twice")
        saved = [run for run in runs if run.build == "release"]
        current = [replace(run, build="release") for run in runs if run.build == "again"]
        # Its median is 16 % below and then the other way round: both are noise.
        for now, before in ((current, saved), (saved, current)):
            (result,) = stats.gate(now, before, ["release"], 0.0)
            self.assertEqual(result.comparison.verdict, "no significant difference")
            self.assertFalse(result.failed)
            self.assertLessEqual(result.comparison.low, 1.0)
            self.assertGreaterEqual(result.comparison.high, 1.0)

    def test_command_exits_1_on_a_regression(self):
        with tempfile.TemporaryDirectory() as name:
            folder = Path(name)
            db = folder / "history.sqlite"
            fast = fake_program(folder, "fast", [output(5761455, "0.200000")])
            slow = fake_program(folder, "slow", [output(5761455, "0.220000")])

            def session(program: Path, *argv: str) -> subprocess.CompletedProcess:
                return compare_command("--program", f"release={program}", "--runs", "10",
                                       "--chart", "none", "--history", str(db),
                                       "--results", str(folder / "r"), *argv)

            self.assertEqual(session(fast).returncode, 0)
            cases = [
                # program, threshold, exit status
                (slow, "5", 1),
                (slow, "15", 0),
                (fast, "1", 0),
            ]
            for program, threshold, status in cases:
                with self.subTest(program=program.name, threshold=threshold):
                    done = session(program, "--baseline", "1", "--fail-if-slower", threshold)
                    self.assertEqual(done.returncode, status, done.stdout + done.stderr)
                    self.assertIn("Against session 1", done.stdout)
                    self.assertIn("- release: FAIL: ratio 1.100" if status else "- release: ok:",
                                  done.stdout)
            listed = compare_command("history", "--history", str(db))
            self.assertEqual(len(listed.stdout.splitlines()), 2 + 4)
            trend = compare_command("history", "--history", str(db), "--build", "release",
                                    "--results", str(folder / "r"))
            self.assertEqual(trend.returncode, 0, trend.stderr)
            self.assertEqual([line.split("|")[5:7] for line in trend.stdout.splitlines()[3:7]],
                             [[" 200–201 ", " 0.200 "], [" 220–221 ", " 0.220 "],
                              [" 220–221 ", " 0.220 "], [" 200–201 ", " 0.200 "]])
            self.assertIn("<svg", (folder / "r" / "trend-release.svg").read_text())
            missing = session(fast, "--baseline", "99")
            self.assertEqual(missing.returncode, 2)
            self.assertIn("--baseline 99: no such session", missing.stderr)


class ImportTest(unittest.TestCase):
    """bench/compare import: an upload document made elsewhere, kept in the history."""

    def test_runs_alone_are_kept_with_their_figures_once_and_a_false_figure_refused(self):
        written = (ROOT / "docs" / "server.md").read_text().split(
            "### Runs alone, written by hand", 1)[1]
        document = json.loads(written.split("```json\n", 1)[1].split("```", 1)[0])
        key = document["id"]
        with tempfile.TemporaryDirectory() as name:
            folder = Path(name)
            db, path = folder / "history.sqlite", folder / "upload.json"

            def command(*argv: str) -> tuple[int, str, str]:
                done = subprocess.run([str(SCRIPT), *argv, "--history", str(db)],
                                      capture_output=True, text=True, timeout=120)
                return done.returncode, done.stdout, done.stderr
            path.write_text(json.dumps(document))
            self.assertEqual(command("import", str(path)),
                             (0, f"session 1 ({key}) imported, filed under lab-pc\n", ""))
            self.assertEqual(command("import", str(path)), (
                0, f"session 1 ({key}) was in the history already, filed under lab-pc\n", ""))
            session, runs = store.load_session(store.open_store(db, create=False), key)
            self.assertEqual((session.rounds, session.builds[0].median, len(runs)),
                             (3, 0.084, 3))
            self.assertIn("lab-pc", command("history")[1])
            # A document that states a figure its runs do not give: one line, nothing kept.
            summary = store.load_upload(store.open_store(db, create=False), key).to_json()
            summary["id"] = key.replace(key[:8], "0" * 8)
            summary["summary"]["builds"][0]["median_seconds"] = 0.5
            path.write_text(json.dumps(summary))
            self.assertEqual(command("import", str(path)), (
                2, "", f"bench/compare: {path}: summary: build 'release': median_seconds is "
                       f"0.5 in the summary, 0.084 from its runs\n"))
            self.assertEqual(command("import", str(folder / "none.json"))[::2], (
                2, f"bench/compare: {folder / 'none.json'}: cannot be read (No such file or "
                   f"directory)\n"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
