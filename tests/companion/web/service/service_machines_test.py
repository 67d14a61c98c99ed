"""The results service as a real process on its store (SQLite or PostgreSQL, as the fixture
started it): machines by name: names that read alike are one machine or refused, and
older stores brought to one name.

    service_machines_test.py SERVICE_STATE.json"""

from __future__ import annotations

import html
import json
import tempfile
import unicodedata
import unittest
import uuid
from dataclasses import replace
from pathlib import Path

import sqlalchemy  # type: ignore[import]

from service_case import (ADDRESS, BEFORE_TRUST, DB, ServiceCase, TAG, new_store, page, quoted,
                          upload)
from service_support import get_json, make_token, open_store, serve_command, timed_document
from primebench_compare import store
from primebench_compare.model.names import processor_key, skeleton


class MachinesTest(ServiceCase):
    def test_names_that_read_alike_are_one_machine_or_refused(self) -> None:
        run = uuid.uuid4().hex[:8]

        def shows_nothing(point: int, named: str, what: str = "name") -> str:
            return f"holds U+{point:04X} ({named}, which shows nothing): give the {what} without it"

        def reorders(point: int, named: str, what: str = "name") -> str:
            return (f"holds U+{point:04X} ({named}, a bidirectional control, which changes the "
                    f"order a {what} reads in): give the {what} without it")

        def mixes(word: str) -> str:
            return (f"the word {word!r} mixes the scripts Cyrillic and Latin, so that it can "
                    f"pass for another: write each word in one script")

        # (case, the field, its value, the one line that refuses it)
        hidden = [
            ("a right-to-left override", "machine_name", f"ci-runner-01\u202e{run}",
             "machine_name: " + reorders(0x202E, "RIGHT-TO-LEFT OVERRIDE")),
            ("a zero-width space", "machine_name", f"ci-runner\u200b-01-{run}",
             "machine_name: " + shows_nothing(0x200B, "ZERO WIDTH SPACE")),
            ("a Hangul filler", "machine_name", f"q-honest\u31641-{run}",
             "machine_name: " + shows_nothing(0x3164, "HANGUL FILLER")),
            ("a combining grapheme joiner", "machine_name", f"q-honest\u034f1-{run}",
             "machine_name: " + shows_nothing(0x034F, "COMBINING GRAPHEME JOINER")),
            ("a variation selector", "machine_name", f"q-honest-1\ufe00-{run}",
             "machine_name: " + shows_nothing(0xFE00, "VARIATION SELECTOR-1")),
            ("a private-use character", "machine_name", f"ci-runner-01-{run}\ue000",
             "machine_name: holds U+E000 (a private-use character"),
            ("an unassigned code point", "machine_name", f"ci-runner-01-{run}\u0378",
             "machine_name: holds U+0378 (an unassigned code point"),
            ("a Cyrillic a among Latin letters", "machine_name", f"rig-\u0430lpha-{run}",
             "machine_name: " + mixes(f"rig-\u0430lpha-{run}")),
            ("a zero-width joiner in a build's name", "build", "rel\u200dease",
             "summary: builds[0].name: " + shows_nothing(0x200D, "ZERO WIDTH JOINER")),
            ("a zero-width space in the processor", "cpu_model", "Quiet CPU\u200b 9000",
             "summary: machine.cpu_model: " + shows_nothing(0x200B, "ZERO WIDTH SPACE", "model")),
            ("a Hangul filler in the processor", "cpu_model", "Quiet CPU 9000\u3164",
             "summary: machine.cpu_model: " + shows_nothing(0x3164, "HANGUL FILLER", "model")),
            ("a right-to-left override in the processor", "cpu_model", "AMD \u202eCYPE",
             "summary: machine.cpu_model: " + reorders(0x202E, "RIGHT-TO-LEFT OVERRIDE",
                                                       "model")),
            ("a Cyrillic Es in the processor", "cpu_model", "Quiet \u0421PU 9000",
             "summary: machine.cpu_model: " + mixes("\u0421PU")),
            ("a variation selector in the governor", "governor", "performance\ufe0f",
             "summary: machine.governor: " + shows_nothing(0xFE0F, "VARIATION SELECTOR-16",
                                                           "text")),
            ("Cyrillic letters in the governor", "governor", "\u0440\u0435rformance",
             "summary: machine.governor: " + mixes("\u0440\u0435rformance")),
            ("a right-to-left isolate in the system", "os", "Debian GNU/Linux 12\u2067",
             "summary: machine.os: " + reorders(0x2067, "RIGHT-TO-LEFT ISOLATE", "text")),
            ("a Hangul filler in the commit", "commit", "0" * 39 + "\u3164",
             "summary: builds[0].commit: " + shows_nothing(0x3164, "HANGUL FILLER", "text")),
            ("an override in a build's warning", "warnings", "slow\u202e",
             "summary: builds[0].warnings[0]: " + reorders(0x202E, "RIGHT-TO-LEFT OVERRIDE",
                                                          "text")),
        ]
        for name, field, value, says in hidden:
            with self.subTest(name):
                machine = value if field == "machine_name" else f"ci-runner-01-{run}"
                body = json.loads(timed_document(machine, "Some CPU", 0.1).to_bytes())
                summary = body["summary"]
                if field == "build":
                    summary["builds"][0]["name"] = value
                    for each in body["runs"]:
                        each["build"] = value
                elif field in ("cpu_model", "governor", "os"):
                    summary["machine"][field] = value
                elif field == "commit":
                    summary["builds"][0]["commit"] = value
                elif field == "warnings":
                    summary["builds"][0]["warnings"] = [value]
                got, _, text = upload(json.dumps(body).encode(), self.upload_token)
                self.assertEqual(got, 422, text)
                self.assertTrue(json.loads(text)["error"].startswith(says), text)
                self.assertEqual(len(json.loads(text)["error"].splitlines()), 1)
        # Case, surrounding white space and Unicode form (NFKC: full-width letters) make no
        # second machine.
        first = f"Runner-{TAG}-{run}-Café"
        spellings = [first, f" runner-{TAG}-{run}-cafe\u0301 ", f"RUNNER-{TAG}-{run}-CAFÉ",
                     f"\uff32\uff55\uff4e\uff4e\uff45\uff52-{TAG}-{run}-caf\u00e9"]
        documents = [timed_document(name, "Some CPU", 0.1) for name in spellings]
        for document in documents:
            self.sent(document, self.upload_token)
        machines = [m for m in get_json(ADDRESS, "/api/machines?limit=500")["items"]
                    if run in m["name"]]
        self.assertEqual([(m["name"], m["sessions"]) for m in machines], [(first, 4)])
        for spelling in spellings:
            with self.subTest(spelling):
                listed = get_json(ADDRESS, f"/api/sessions?machine={quoted(spelling)}")
                self.assertEqual([item["machine"] for item in listed["items"]], [first] * 4)
                self.assertIn(f"<h1>{html.escape(first)}</h1>",
                              page(f"/machine?name={quoted(spelling)}"))
        again = get_json(ADDRESS, f"/api/sessions/{documents[2].uuid}")
        self.assertEqual((again["machine_name"], again["summary"]["name"]), (first, first))

    def test_names_are_capped_in_bytes_and_refused_past_the_cap_in_one_line(self) -> None:
        run = uuid.uuid4().hex[:6]
        longest = f"cap-{run}-\u00e9" + "\u9577" * 17  # 11 + 2 + 51: 64 bytes of UTF-8
        self.assertEqual(len(longest.encode()), 64)
        cases = [  # case, machine, build, processor, refusal
            ("a machine name of 64 bytes", longest, "release", "P" * 96, None),
            ("a machine name of 65 bytes", longest + "x", "release", "Some CPU",
             "machine_name: 65 bytes in UTF-8, more than the 64 a name may have"),
            ("a build name of 65 bytes", f"cap-{run}", "b" * 63 + "\u00e9", "Some CPU",
             "summary: builds[0].name: 65 bytes in UTF-8, more than the 64 a name may have"),
            ("a processor of 97 bytes", f"cap-{run}", "release", "\U0001F600" * 24 + "x",
             "summary: machine.cpu_model: 97 bytes in UTF-8, more than the 96 a model may "
             "have"),
        ]
        for case, machine, build, cpu, says in cases:
            with self.subTest(case):
                body = json.loads(timed_document(machine, cpu, 0.1).to_bytes())
                body["summary"]["builds"][0]["name"] = build
                body["summary"]["baseline"] = build
                for each in body["runs"]:
                    each["build"] = build
                got, _, text = upload(json.dumps(body).encode(), self.upload_token)
                if says is None:
                    self.assertEqual(got, 201, text)
                    continue
                self.assertEqual(got, 422, text)
                self.assertTrue(json.loads(text)["error"].startswith(says), text)
                self.assertEqual(len(json.loads(text)["error"].splitlines()), 1)

    def test_a_new_machine_that_looks_like_another_is_refused_naming_it(self) -> None:
        run = uuid.uuid4().hex[:8]
        real = f"rig-alpha-{run}"
        self.sent(timed_document(real, "Some CPU", 0.1), self.upload_token)
        looks_like = (f"looks like the machine {real!r} but is not it: file under {real!r}, "
                      f"or choose a name that reads otherwise")
        mixes = "so that it can pass for another: write each word in one script"
        # (case, name, the refusal after "machine_name: "; None: filed under the machine)
        for case, name, says in [
                ("a digit one for an l", f"rig-a1pha-{run}", f"'rig-a1pha-{run}' {looks_like}"),
                ("a Cyrillic a", f"rig-\u0430lpha-{run}",
                 f"the word 'rig-\u0430lpha-{run}' mixes the scripts Cyrillic and Latin, {mixes}"),
                ("Greek letters", f"rig-\u03b1lpha-{run}",
                 f"the word 'rig-\u03b1lpha-{run}' mixes the scripts Greek and Latin, {mixes}"),
                ("full-width letters, the machine itself", f"\uff52\uff49\uff47-alpha-{run}",
                 None)]:
            with self.subTest(case):
                document = timed_document(name, "Some CPU", 0.1)
                if says is None:
                    self.sent(document, self.upload_token)
                    self.assertEqual(get_json(ADDRESS, f"/api/sessions/{document.uuid}")[
                        "machine_name"], real)
                    continue
                got, _, text = upload(document.to_bytes(), self.upload_token)
                self.assertEqual((got, json.loads(text)),
                                 (422, {"error": f"machine_name: {says}"}))
        # The machine itself, in any case, and a name that only shares letters, are taken.
        self.sent(timed_document(real.upper(), "Some CPU", 0.1), self.upload_token)
        self.sent(timed_document(f"rig-beta-{run}", "Some CPU", 0.1), self.upload_token)
        # A token scoped to a machine an admin named keeps its own rule, but for a name no
        # upload may have.
        done = serve_command(DB, "token", "add", f"mixed-{run}", "--scope", "upload",
                             "--machine", f"rig-\u0430lpha-{run}")
        self.assertEqual((done.returncode, done.stdout, done.stderr), (
            2, "", f"bench/compare: serve token add: --machine: the word 'rig-\u0430lpha-{run}' "
                   f"mixes the scripts Cyrillic and Latin, {mixes}\n"))
        scoped = make_token(DB, f"lookalike-{run}", "upload", "--machine", f"rig-a1pha-{run}")
        self.sent(timed_document(f"rig-a1pha-{run}", "Some CPU", 0.1), scoped)
        names = {m["name"] for m in get_json(ADDRESS, "/api/machines?limit=500")["items"]
                 if run in m["name"]}
        self.assertEqual(names, {real, f"rig-beta-{run}", f"rig-a1pha-{run}"})

    def test_an_older_store_is_brought_to_one_name_per_machine_when_opened(self) -> None:
        with tempfile.TemporaryDirectory() as folder:
            where = new_store(Path(folder))
            db = store.open_store(store.location(where))
            names = ["ci-runner-01", "CI-RUNNER-01", "ci-runner-01\u200b", "ci\u202erunner"]
            # Processors written as they were taken before: one reads as another.
            cpus = ["Quiet CPU 9000", "Quiet CPU 9\u041e00", "quiet  CPU 9000", "Loud CPU"]
            for name, cpu in zip(names, cpus):
                document = timed_document(name, cpu, 0.1)
                store.add_session(db, document.session, document.runs, name)
            db.close()
            # As version 5 left it: the names as sent, no keys, no tokens on sessions.
            engine = sqlalchemy.create_engine(store.locate(store.location(where))[0])
            with engine.begin() as connection:
                connection.exec_driver_sql("DROP TABLE machines")
                connection.exec_driver_sql("DROP TABLE machine_shares")
                connection.exec_driver_sql("DROP INDEX sessions_machine_key")
                for index in ("sessions_processor", "sessions_processor_machine",
                              "sessions_vouched"):
                    connection.exec_driver_sql(f"DROP INDEX {index}")
                for column in ("token", "withdrawn", "held", "review", "machine_key",
                               "processor_key", "review_state", "reviewed", "vouched"):
                    connection.exec_driver_sql(f"ALTER TABLE sessions DROP COLUMN {column}")
                for column in ("machines", "trusted"):
                    connection.exec_driver_sql(f"ALTER TABLE tokens DROP COLUMN {column}")
                connection.exec_driver_sql("UPDATE history_version SET version = 5"
                                           if TAG == "postgresql" else "PRAGMA user_version = 5")
            engine.dispose()
            done = serve_command(where, "review", "list")
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertEqual(done.stderr.splitlines(), [
                f"history {where} upgraded: machine {old!r} "
                f"{verb} {new!r} ({why})" for old, verb, new, why in [
                    ("CI-RUNNER-01", "merged into", "ci-runner-01", "the same name but for case"),
                    ("ci-runner-01\u200b", "merged into", "ci-runner-01",
                     "characters that change how it reads, surrounding white space or its "
                     "Unicode form taken out"),
                    ("ci\u202erunner", "renamed", "cirunner",
                     "characters that change how it reads, surrounding white space or its "
                     "Unicode form taken out")]] + [
                f"history {where} upgraded: processors 'Quiet CPU 9000', 'Quiet CPU 9\u041e00', "
                f"'quiet  CPU 9000' are one processor (they read alike)"])
            db = open_store(where)
            try:
                self.assertEqual([(m.name, m.sessions) for m in store.list_machines(db)],
                                 [("ci-runner-01", 3), ("cirunner", 1)])
                self.assertEqual(len(store.list_sessions(db, "CI-Runner-01")), 3)
                with db.reading() as connection:
                    keys = connection.exec_driver_sql(
                        "SELECT processor_key FROM sessions ORDER BY id").scalars().all()
                self.assertEqual(keys, [processor_key(cpu) for cpu in cpus])
                self.assertEqual(len(set(keys)), 2)
            finally:
                db.close()

    def test_names_and_processors_of_a_store_take_their_present_forms_when_opened(
            self) -> None:
        """As version 10 left a store: names in NFC with what shows nothing, and each
        processor's key of its brand string as reported. Opening it renames and merges,
        a line for each."""
        hidden = "characters that change how it reads, surrounding white space or its " \
                 "Unicode form taken out"
        # (machine, processor, build)
        sent = [("rig-01", "AMD EPYC 7B13 64-Core Processor", "release"),
                ("\uff52\uff49\uff47-01", "AMD EPYC 7B13", "release"),
                ("q-honest1", "Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz", "release"),
                ("q-honest\u31641", "Intel\u00ae Core\u2122 i7-8700", "rel\u3164ease"),
                ("other", "AMD EPYC 7B12 64-Core Processor", "release")]
        with tempfile.TemporaryDirectory() as folder:
            where = new_store(Path(folder))
            db = store.open_store(store.location(where))
            for name, cpu, build in sent:
                document = timed_document(name, cpu, 0.1)
                session = document.session
                session.builds[0].name = session.baseline = build
                store.add_session(db, session, [replace(r, build=build) for r in document.runs],
                                  name)
            db.close()
            engine = sqlalchemy.create_engine(store.locate(store.location(where))[0])
            with engine.begin() as connection:
                connection.exec_driver_sql("DELETE FROM machines")
                for number, (name, cpu, _) in enumerate(sent, 1):
                    old_key = unicodedata.normalize("NFC", name.casefold())
                    connection.execute(sqlalchemy.text(
                        "UPDATE sessions SET machine_key = :key, processor_key = :cpu "
                        "WHERE id = :id"), {"key": old_key, "cpu": skeleton(cpu), "id": number})
                    connection.execute(sqlalchemy.text(
                        "INSERT INTO machines (key, name, skeleton) VALUES (:key, :name, "
                        ":skeleton)"), {"key": old_key, "name": name, "skeleton": skeleton(name)})
                for statement in BEFORE_TRUST:
                    connection.exec_driver_sql(statement)
                connection.exec_driver_sql("UPDATE history_version SET version = 10"
                                           if TAG == "postgresql" else "PRAGMA user_version = 10")
            engine.dispose()
            done = serve_command(where, "review", "list")
            self.assertEqual(done.returncode, 0, done.stderr)
            folded = "(the same chip once the marks, words, core count and clock that " \
                     "systems add to its name are folded)"
            lines = [
                f"processors 'AMD EPYC 7B13', 'AMD EPYC 7B13 64-Core Processor' are one "
                f"processor, 'AMD EPYC 7B13' {folded}",
                f"processors 'Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz', 'Intel\u00ae "
                f"Core\u2122 i7-8700' are one processor, 'Intel Core i7-8700' {folded}",
                f"machine 'q-honest\u31641' merged into 'q-honest1' ({hidden})",
                f"machine '\uff52\uff49\uff47-01' merged into 'rig-01' ({hidden})",
                "build 'rel\u3164ease' renamed 'release' in 1 session (characters that change "
                "how it reads or its Unicode form taken out)"]
            self.assertEqual(done.stderr.splitlines(),
                             [f"history {where} upgraded: {line}" for line in lines])
            db = open_store(where)
            try:
                self.assertEqual([(m.name, m.sessions) for m in store.list_machines(db)],
                                 [("other", 1), ("q-honest1", 2), ("rig-01", 2)])
                with db.reading() as connection:
                    self.assertEqual(connection.exec_driver_sql(
                        "SELECT key, name FROM machines ORDER BY key").all(),
                        [("other", "other"), ("q-honest1", "q-honest1"), ("rig-01", "rig-01")])
                    keys = connection.exec_driver_sql(
                        "SELECT processor_key FROM sessions ORDER BY id").scalars().all()
                self.assertEqual(keys, [processor_key(cpu) for _, cpu, _ in sent])
                self.assertEqual(len(set(keys)), 3)
                session, runs = store.load_session(db, 4)
                self.assertEqual((session.name, [b.name for b in session.builds],
                                  session.baseline, {r.build for r in runs}),
                                 ("q-honest1", ["release"], "release", {"release"}))
                # A later upload of a look-alike of a merged machine is refused naming it.
                document = timed_document("rig-O1", "AMD EPYC 7B13", 0.1)
                with self.assertRaises(store.LookAlike) as refused:
                    store.store_upload(db, document.uuid, document.session, document.runs,
                                       document.name)
                self.assertEqual(refused.exception.other, "rig-01")
            finally:
                db.close()

    def test_a_store_with_several_spellings_of_a_machine_is_mended_when_opened(self) -> None:
        """As uploads at once left a store of version 6: one machine (key) under three
        spellings. Opening it merges them under the first session's, and says so."""
        with tempfile.TemporaryDirectory() as folder:
            where = new_store(Path(folder))
            db = store.open_store(store.location(where))
            for name in ["mend-x", "MEND-X", "Mend-X", "mend-x", "other"]:
                document = timed_document(name, "CPU", 0.1)
                store.add_session(db, document.session, document.runs, name)
            db.close()
            engine = sqlalchemy.create_engine(store.locate(store.location(where))[0])
            with engine.begin() as connection:
                connection.exec_driver_sql("DROP TABLE machines")
                connection.exec_driver_sql("DROP TABLE machine_shares")
                # And before the processors' keys and the review state's column (version 8),
                # and the vouched and trusted marks (version 11).
                for index in ("sessions_processor", "sessions_processor_machine",
                              "sessions_vouched"):
                    connection.exec_driver_sql(f"DROP INDEX {index}")
                for column in ("processor_key", "review_state", "reviewed", "vouched"):
                    connection.exec_driver_sql(f"ALTER TABLE sessions DROP COLUMN {column}")
                connection.exec_driver_sql("ALTER TABLE tokens DROP COLUMN trusted")
                connection.exec_driver_sql("UPDATE history_version SET version = 6"
                                           if TAG == "postgresql" else "PRAGMA user_version = 6")
            engine.dispose()
            done = serve_command(where, "review", "list")
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertEqual(done.stderr.splitlines(), [
                f"history {where} upgraded: machine {old!r} merged into 'mend-x' (one machine "
                f"filed under several spellings, sent at the same moment)"
                for old in ("MEND-X", "Mend-X")])
            db = open_store(where)
            try:
                self.assertEqual([(m.name, m.sessions) for m in store.list_machines(db)],
                                 [("mend-x", 4), ("other", 1)])
                self.assertEqual({store.load_session(db, row.id)[0].name
                                  for row in store.list_sessions(db, "MEND-X")},
                                 {"mend-x"})
                # A later upload under yet another spelling is filed under that one.
                document = timed_document("mEnD-X", "CPU", 0.1)
                self.assertEqual(store.store_upload(db, document.uuid, document.session,
                                                    document.runs, document.name)[1], True)
                self.assertEqual([m.name for m in store.list_machines(db)],
                                 ["mend-x", "other"])
            finally:
                db.close()

    def test_machines_copied_in_bulk_are_settled_and_looked_alike_as_any(self) -> None:
        if TAG != "postgresql":
            self.skipTest("sessions are copied in bulk into PostgreSQL only")
        with tempfile.TemporaryDirectory() as folder:
            db = store.open_store(store.location(new_store(Path(folder))))
            try:
                lines = []
                for name in ("bulk-alpha", "bulk-beta"):
                    sent = timed_document(name, "CPU", 0.1)
                    lines.append(store.session_lines(sent.session, sent.runs, name, True, set()))
                self.assertEqual(store.add_many_sessions(db, lines), 2)
                look_alike = timed_document("bulk-\u0430lpha", "CPU", 0.1)
                with self.assertRaises(store.LookAlike) as refused:
                    store.store_upload(db, look_alike.uuid, look_alike.session,
                                       look_alike.runs, look_alike.name)
                self.assertEqual(refused.exception.other, "bulk-alpha")
                again = timed_document("Bulk-Beta", "CPU", 0.1)
                store.store_upload(db, again.uuid, again.session, again.runs, again.name)
                self.assertEqual([(m.name, m.sessions) for m in store.list_machines(db)],
                                 [("bulk-alpha", 1), ("bulk-beta", 2)])
            finally:
                db.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
