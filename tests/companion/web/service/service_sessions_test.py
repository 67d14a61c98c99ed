"""The results service as a real process on its store (SQLite or PostgreSQL, as the fixture
started it): sessions uploaded (refused, stored once, their figures worked out again),
read back, paged and sent by bench/compare push.

    service_sessions_test.py SERVICE_STATE.json"""

from __future__ import annotations

import datetime
import json
import os
import signal
import subprocess
import tempfile
import time
import unittest
import uuid
from dataclasses import replace
from pathlib import Path
from typing import Any

from service_case import ADDRESS, DB, DOCS, ServiceCase, TAG, quoted, upload
from service_support import (call, get_json, make_token, open_store, stored_uuids, timed_document,
                             upload_document)
from primebench_compare import store
from primebench_compare.model import SESSION_FIGURES, Json
from primebench_compare.figures import stats
from compare_support import SCRIPT, fake_program, output
from servers import free_port, start_service


def as_rows(body: bytes) -> bytes | None:
    """An upload written in the objects form written in the rows form, whatever its values,
    at least as long (white space on its first line); None when it is not JSON, or its runs
    no list of runs."""
    try:
        data = json.loads(body)
    except ValueError:
        return None
    if not isinstance(data, dict) or not isinstance(data.get("runs"), list):
        return None
    runs = data["runs"]
    columns = [key for key in runs[0] if key != "kind"] if runs else []
    head = json.dumps({**data, "runs": {"columns": columns, "count": len(runs)}}).encode()
    rows = b"".join(json.dumps([run.get(column) for column in columns]).encode() + b"\n"
                    for run in runs)
    return head.ljust(len(body) - len(rows)) + b"\n" + rows


class SessionsTest(ServiceCase):
    def test_bad_documents_are_refused_and_nothing_is_stored(self) -> None:
        good = upload_document(machine=f"bad-{TAG}")
        data = good.to_json()

        def changed(edit: object) -> bytes:
            copy = json.loads(json.dumps(data))
            edit(copy)  # type: ignore[operator]
            return json.dumps(copy).encode()

        def build(key: str, value: object) -> object:
            return lambda d: d["summary"]["builds"][0].__setitem__(key, value)

        cases = [
            # name, body, status, words in the reason
            ("oversized", good.to_bytes()[:-1] + b" " * (1 << 20) + b"}", 413, "larger than"),
            ("malformed JSON", good.to_bytes()[:-2], 422, "not JSON"),
            ("not UTF-8", b'{"id": "\xff"}', 422, "not JSON"),
            ("an unknown schema", changed(lambda d: d["summary"].__setitem__("schema", 99)),
             422, "schema 99"),
            ("NaN", good.to_bytes().replace(b'"median_seconds": ', b'"median_seconds": NaN, '
                                                                  b'"x": ', 1), 422, "NaN"),
            ("a negative time", changed(build("median_seconds", -0.1)), 422, "median_seconds"),
            ("a negative run", changed(lambda d: d["runs"][0].__setitem__(
                "printed_seconds", -1.0)), 422, "printed_seconds"),
            ("a time as text", changed(build("min_seconds", "0.1")), 422, "expected a number"),
            ("a name with a control character", changed(build("name", "rel\x1bease")), 422,
             "control character"),
            ("a machine name with a line break",
             changed(lambda d: d.__setitem__("machine_name", "a\nb")), 422, "control"),
            ("a name too long", changed(build("name", "x" * 201)), 422, "more than the 64"),
            # Facts no real machine reports.
            ("a steal of 1e308 %", changed(lambda d: d["summary"]["machine"].__setitem__(
                "steal_percent", 1e308)), 422, "machine.steal_percent: 1e+308 is more than 100"),
            ("a steal over 100 %", changed(lambda d: d["summary"]["machine"].__setitem__(
                "steal_percent", 100.5)), 422, "steal_percent: 100.5 is more than 100"),
            ("more processors than a kernel runs", changed(
                lambda d: d["summary"]["machine"].__setitem__("logical_cpus", 10 ** 6)), 422,
             "machine.logical_cpus: 1000000 is more than 8192"),
            ("a load of a trillion", changed(lambda d: d["summary"]["machine"].__setitem__(
                "load_start", [1e12, 1.0, 1.0])), 422, "machine.load_start"),
            ("a date of year 1", changed(lambda d: d["summary"].__setitem__(
                "date", "0001-01-01T00:00:00+00:00")), 422, "before the benchmark existed"),
            ("a date the day before the benchmark", changed(lambda d: d["summary"].__setitem__(
                "date", "2025-12-31T12:00:00+00:00")), 422, "before the benchmark existed"),
            ("a summary named other than its machine",
             changed(lambda d: d["summary"].__setitem__("name", "other")), 422,
             "not the upload's machine_name"),
            ("too many builds", changed(lambda d: d["summary"].__setitem__(
                "builds", [dict(d["summary"]["builds"][0], name=f"b{i}") for i in range(65)])),
             422, "more than 64 builds"),
            ("a run of no build", changed(lambda d: d["runs"][0].__setitem__("build", "other")),
             422, "not one of the summary's builds"),
            ("an id that is no UUID", changed(lambda d: d.__setitem__("id", "../../etc")), 422,
             "UUID"),
            ("a list", b"[]", 422, "expected an object"),
            # Plausible values only.
            ("a date in the year 9999", changed(lambda d: d["summary"].__setitem__(
                "date", "9999-01-01T00:00:00+00:00")), 422, "later than the service's clock"),
            ("a date two days ahead", changed(lambda d: d["summary"].__setitem__(
                "date", (datetime.datetime.now(datetime.timezone.utc)
                         + datetime.timedelta(days=2)).isoformat(timespec="seconds"))), 422,
             "later than the service's clock"),
            ("a date that is HTML", changed(lambda d: d["summary"].__setitem__(
                "date", "<b>2026-12-13</b>")), 422, "not an ISO 8601 date"),
            ("a run time of 1e308 s", changed(lambda d: d["runs"][0].__setitem__(
                "printed_seconds", 1e308)), 422, "more than 3600"),
            ("a median of 1e308 s", changed(build("median_seconds", 1e308)), 422,
             "more than 3600"),
            ("a time under a microsecond", changed(lambda d: d["runs"][0].__setitem__(
                "process_seconds", 1e-9)), 422, "less than 1e-06 s"),
            ("a time off the CPU that is neither none nor a microsecond",
             changed(lambda d: d["runs"][0].__setitem__("off_cpu_seconds", 1e-320)), 422,
             "runs[0].off_cpu_seconds: 1e-320 s is less than 1e-06 s"),
            ("an ok run without a time", changed(lambda d: d["runs"][1].__setitem__(
                "printed_seconds", None)), 422, "an ok run without printed_seconds"),
            ("an integer of 31 digits", changed(lambda d: d["runs"][0].__setitem__(
                "round", 10 ** 30)), 422, "larger than 2147483647"),
            ("more rounds than an upload holds", changed(lambda d: d["runs"][-1].__setitem__(
                "round", 501)), 422, "runs[11].round: 501 is more than 500"),
            ("a count past the store's columns", changed(lambda d: d["runs"][0].__setitem__(
                "involuntary_switches", 1 << 31)), 422, "larger than 2147483647"),
            ("a count line of its own", changed(lambda d: d["summary"].__setitem__(
                "expected_count_line", "Prime Count: 1")), 422,
             "is not the benchmark's 'Prime Count: 5761455'"),
            # Figures that do not follow from the runs.
            ("a median the runs do not give", changed(build("median_seconds", 0.001)), 422,
             "median_seconds is 0.001 in the summary, 0.103 from its runs"),
            ("a verdict the runs do not give", changed(
                lambda d: d["summary"]["builds"][1].__setitem__("verdict", "faster")), 422,
             "verdict is 'faster' in the summary, 'no significant difference' from its runs"),
            ("fewer disturbed runs than the runs show", changed(build("disturbed_runs", 1)),
             422, "disturbed_runs is 1 in the summary, 0 from its runs"),
            ("a run marked disturbed that was not", changed(lambda d: d["runs"][3].__setitem__(
                "disturbed", True)), 422, "runs[3].disturbed is True in the upload, False"),
            ("a speed shift the runs do not show", changed(lambda d: d["summary"].__setitem__(
                "shift", {"round": 3, "percent": -20.0, "rounds": 5})), 422,
             "shift is {'round': 3, 'percent': -20.0, 'rounds': 5} in the summary, None"),
            ("more rounds than were run", changed(lambda d: d["summary"].__setitem__(
                "rounds", 60)), 422, "rounds is 60 in the summary, 5 from its runs"),
        ]
        def sent_id(body: bytes) -> str | None:
            try:
                key = json.loads(body).get("id")
            except (ValueError, AttributeError):
                return None
            return key if isinstance(key, str) else None

        # Other tests upload to the same service meanwhile: only these documents' own ids
        # tell whether one of them was stored.
        sent = {sent_id(body) for _, body, _, _ in cases} | {good.uuid}
        before = set(stored_uuids(DB))
        for name, body, status, words in cases:
            # Each document in either form of its runs (those that are JSON at all), the
            # same refusal.
            for form, sending in (("objects", body), ("rows", as_rows(body))):
                if sending is None:
                    continue
                with self.subTest(name, form=form):
                    got, _, text = call(ADDRESS, "POST", "/api/sessions" + (
                        "?form=rows" if form == "rows" else ""), sending, self.upload_token)
                    self.assertEqual(got, status, text)
                    reason = json.loads(text)["error"]
                    self.assertIn(words, reason)
                    self.assertEqual(len(reason.splitlines()), 1)
        self.assertEqual((set(stored_uuids(DB)) - before) & sent, set())
        self.assertEqual(upload(good.to_bytes(), self.upload_token)[0], 201)

    def test_figures_are_the_runs_own(self) -> None:
        # The summary of a clean session of a release program, claiming 0.001 s where its
        # runs took 0.030 s: refused with the figure and both values, nothing stored.
        document = upload_document(machine=f"made-up-{TAG}")
        document.runs = [replace(run, printed_seconds=0.030) for run in document.runs]
        honest = stats.worked_out(document.session, document.runs)[0]
        document.session = honest
        data = document.to_json()
        data["summary"]["builds"][0]["median_seconds"] = 0.001
        status, _, text = upload(json.dumps(data).encode(), self.upload_token)
        self.assertEqual((status, json.loads(text)), (422, {"error": (
            "summary: build 'release': median_seconds is 0.001 in the summary, 0.03 from "
            "its runs")}))
        self.assertNotIn(document.uuid, stored_uuids(DB))
        # Figures as JSON written to 12 digits are the same figures; what is stored is the
        # service's own.
        rounded = json.loads(json.dumps(document.to_json()),
                             parse_float=lambda text: float(format(float(text), ".12g")))
        rounded["summary"]["builds"][1]["median_seconds"] = 0.030000000000004
        self.assertEqual(upload(json.dumps(rounded).encode(), self.upload_token)[0], 201)
        stored = get_json(ADDRESS, f"/api/sessions/{document.uuid}")
        self.assertEqual(stored["summary"]["builds"][1]["median_seconds"], 0.03)

    def test_runs_alone_are_given_the_figures_the_companion_states(self) -> None:
        # The companion's own session, sent with every figure left out (as the Windows
        # runner sends one), then in part, and the hand-written document of docs/server.md.
        companion = upload_document(machine=f"runs-alone-{TAG}", rounds=12)
        stated = json.loads(json.dumps(companion.to_json()))

        def runs_alone(data: Json, keep: tuple[str, ...] = ()) -> Json:
            copy = json.loads(json.dumps(data))
            for key in SESSION_FIGURES:
                copy["summary"].pop(key, None)
            for build in copy["summary"]["builds"]:
                for key in set(stats.BUILD_FIGURES) - set(keep):
                    build.pop(key)
            copy["id"] = str(uuid.uuid4())
            return copy

        written = DOCS.read_text().split("### Runs alone, written by hand", 1)[1]
        by_hand = json.loads(written.split("```json\n", 1)[1].split("```", 1)[0])
        by_hand.update(id=str(uuid.uuid4()), machine_name=f"by-hand-{TAG}")
        by_hand["summary"]["name"] = by_hand["machine_name"]
        bare_runs = runs_alone(stated)
        for run in bare_runs["runs"]:
            for key in ("involuntary_switches", "off_cpu_seconds", "disturbed", "reason"):
                run.pop(key)
        some_options = runs_alone(stated)
        some_options["summary"]["options"] = {"runs": 12, "warmup": 1}
        cases = [
            # name, document, status, what the stored session then says (or the reason)
            ("every figure left out", runs_alone(stated), 201, stated),
            ("and options in part, as the Windows runner sends them", some_options, 201,
             stated),
            ("and the runs' own marks too", bare_runs, 201, None),
            ("figures in part", runs_alone(stated, keep=("median_seconds",)), 422,
             "summary: build 'release': runs is 0 in the summary, 12 from its runs"),
            ("the rounds kept", dict(runs_alone(stated), summary={
                **runs_alone(stated)["summary"], "rounds": 12}), 422,
             "summary: states rounds but not every build's median_seconds: a summary states "
             "every figure or none (leave rounds out to send runs alone)"),
            ("the minimal document of docs/server.md", by_hand, 201, None),
        ]
        for name, document, status, expected in cases:
            with self.subTest(name):
                got, _, text = upload(json.dumps(document).encode(), self.upload_token)
                self.assertEqual(got, status, text)
                if status != 201:
                    self.assertEqual(json.loads(text), {"error": expected})
                    self.assertNotIn(document["id"], stored_uuids(DB))
                    continue
                stored = get_json(ADDRESS, f"/api/sessions/{document['id']}")
                if isinstance(expected, dict):
                    self.assertEqual(stored["runs"], expected["runs"])
                    for key in SESSION_FIGURES:
                        self.assertEqual(stored["summary"][key], expected["summary"][key])
                    for ours, theirs in zip(stored["summary"]["builds"],
                                            expected["summary"]["builds"]):
                        self.assertEqual({key: ours[key] for key in stats.BUILD_FIGURES},
                                         {key: theirs[key] for key in stats.BUILD_FIGURES})
                self.assertTrue(all(build["median_seconds"] is not None
                                    for build in stored["summary"]["builds"]), stored)
                # Sent again as it was: there already.
                self.assertEqual(upload(json.dumps(document).encode(), self.upload_token)[0],
                                 200)

    def test_the_same_uuid_with_other_content_is_a_conflict(self) -> None:
        document = upload_document(machine=f"conflict-{TAG}")
        elsewhere = f"elsewhere-{uuid.uuid4().hex[:8]}"
        self.assertEqual(upload(document.to_bytes(), self.upload_token)[0], 201)
        other = replace(document, runs=[replace(run, printed_seconds=0.2)
                                        for run in document.runs])
        other.session = stats.worked_out(other.session, other.runs)[0]
        for name, body, where in [("other runs", other.to_bytes(), "runs[0].printed_seconds"),
                                  ("another machine name", replace(document, name=elsewhere)
                                   .to_bytes(), "machine_name")]:
            with self.subTest(name):
                status, _, text = upload(body, self.upload_token)
                self.assertEqual((status, json.loads(text)), (409, {"error": (
                    f"session {document.uuid} is stored already with other content (its "
                    f"{where}): a changed session needs a new id")}))
        self.assertEqual(upload(document.to_bytes(), self.upload_token)[0], 200)
        self.assertEqual(get_json(ADDRESS, f"/api/sessions/{document.uuid}"),
                         json.loads(json.dumps(document.to_json())))
        # The refused session's machine was never filed: a name like it is a new machine.
        self.sent(upload_document(machine=elsewhere.replace("l", "1")), self.upload_token)

    def test_a_resend_that_differs_only_by_rounding_is_there_already(self) -> None:
        """Sent again by a client that prints floats to 15 digits and dates in Z: 200; a
        real change: 409; push --all goes on past such a refused session, names it, and
        exits 1 at the end."""
        document = timed_document(f"resend-{TAG}", "CPU", 0.1234567891234567, steal=1 / 3)
        self.assertEqual(upload(document.to_bytes(), self.upload_token)[0], 201)

        def rounded(value: Any) -> Any:
            if isinstance(value, float):
                return float(f"{value:.15g}")
            if isinstance(value, dict):
                return {k: rounded(v) for k, v in value.items()}
            return [rounded(v) for v in value] if isinstance(value, list) else value
        again = rounded(document.to_json())
        self.assertNotEqual(again, json.loads(json.dumps(document.to_json())))
        self.assertTrue(again["summary"]["date"].endswith("+00:00"))
        again["summary"]["date"] = again["summary"]["date"].replace("+00:00", "Z")
        status, _, text = upload(json.dumps(again).encode(), self.upload_token)
        self.assertEqual((status, json.loads(text)["id"], json.loads(text)["stored"]),
                         (200, document.uuid, False))
        # Real changes, however small: each refused, naming what differs.
        later = json.loads(json.dumps(again))
        later["summary"]["date"] = later["summary"]["date"].replace("10:00:00Z", "10:00:01Z")
        slower = replace(document, runs=[replace(run, printed_seconds=run.printed_seconds * 1.0001)
                                         if run.round == 3 else run for run in document.runs])
        slower.session = stats.worked_out(slower.session, slower.runs)[0]
        for case, body, where in [("a date a second later", json.dumps(later).encode(),
                                   "summary.date"),
                                  ("a run's time 1.0001 times", slower.to_bytes(),
                                   "runs[3].printed_seconds")]:
            with self.subTest(case):
                status, _, text = upload(body, self.upload_token)
                self.assertEqual(status, 409, text)
                self.assertIn(f"(its {where})", json.loads(text)["error"])
        with tempfile.TemporaryDirectory() as name:
            local = Path(name) / "history.sqlite"
            db = store.open_store(local)
            for number in range(2):
                sent = timed_document(f"resend-push-{TAG}", "CPU", 0.1 + number / 100)
                store.add_session(db, sent.session, sent.runs, sent.name)
            first = store.load_upload(db, 1)
            db.close()
            # The service holds the first session's id with other runs already.
            changed = replace(first, runs=[replace(run, printed_seconds=0.3)
                                           for run in first.runs])
            changed.session = stats.worked_out(changed.session, changed.runs)[0]
            self.assertEqual(upload(changed.to_bytes(), self.upload_token)[0], 201)
            done = subprocess.run([str(SCRIPT), "push", f"http://{ADDRESS}", "--all",
                                   "--history", str(local)], capture_output=True, text=True,
                                  timeout=120, env={"PRIMEBENCH_TOKEN": self.upload_token,
                                                    "PATH": "/usr/bin"})
            second = stored_uuids(str(local))[1]
            self.assertEqual(done.returncode, 1)
            self.assertRegex(done.stdout, rf"^session 2 \({second}\) uploaded: "
                                          rf"http://{ADDRESS}/session/\d+\n$")
            self.assertEqual(done.stderr.splitlines(), [
                f"bench/compare push: session 1: the service refused it (409: session "
                f"{first.uuid} is stored already with other content (its runs[0]."
                f"printed_seconds): a changed session needs a new id)"])

    def test_hostile_names_are_stored_and_returned_literally(self) -> None:
        names = ("'; DROP TABLE sessions; --", "<script>alert(1)</script>")
        machine = f"<img src=x onerror=alert(1)> {TAG}"
        document = upload_document(machine=machine, builds=names)
        self.assertEqual(upload(document.to_bytes(), self.upload_token)[0], 201)
        again = get_json(ADDRESS, f"/api/sessions/{document.uuid}")
        self.assertEqual(again, json.loads(json.dumps(document.to_json())))
        self.assertEqual(again["summary"]["name"], machine)
        self.assertEqual([b["name"] for b in again["summary"]["builds"]], list(names))
        status, headers, csv = call(ADDRESS, "GET", f"/api/sessions/{document.uuid}/runs.csv")
        self.assertEqual(status, 200)
        self.assertTrue(headers["content-type"].startswith("text/csv"))
        self.assertIn(b"\n'; DROP TABLE sessions; --,1,true,0.101,", csv)
        self.assertIn(b"\n<script>alert(1)</script>,1,true,", csv)
        compared = get_json(ADDRESS, f"/api/compare?machine={quoted(machine)}")
        self.assertEqual([m["name"] for m in compared["machines"]], [machine])
        self.assertEqual([row["build"] for row in compared["rows"]], list(names))
        timeline = get_json(ADDRESS, f"/api/timeline?machine={quoted(machine)}"
                                     f"&build={quoted(names[0])}")
        self.assertEqual([p["machine"] for p in timeline["items"]], [machine])
        listed = get_json(ADDRESS, f"/api/sessions?machine={quoted(machine)}")
        self.assertEqual(listed["items"][0]["builds"], ", ".join(names))
        self.assertIn(machine, [m["name"] for m in get_json(ADDRESS, "/api/machines?limit=500")
                                ["items"]])

    def test_a_summary_without_a_name_comes_back_under_its_machine_name(self) -> None:
        # As a summary from before sessions kept their name, under the name made of its facts.
        older = upload_document()
        older.session.machine.host = f"old-{TAG}"
        older.name = older.session.machine.name
        body = older.to_json()
        del body["summary"]["name"]
        self.assertEqual(upload(json.dumps(body).encode(), self.upload_token)[0], 201)
        again = get_json(ADDRESS, f"/api/sessions/{older.uuid}")
        self.assertEqual(again["summary"]["name"], older.name)
        self.assertEqual(again, json.loads(json.dumps(older.to_json())))
        db = open_store(DB)
        try:  # the stored summary says so too, as the pages read it
            self.assertEqual(store.load_session(db, older.uuid)[0].name, older.name)
        finally:
            db.close()

    def test_ids_that_try_path_traversal(self) -> None:
        document = upload_document(machine=f"paths-{TAG}")
        self.assertEqual(upload(document.to_bytes(), self.upload_token)[0], 201)
        paths = ["/api/sessions/..%2F..%2F..%2Fetc%2Fpasswd",
                 "/api/sessions/%2e%2e%2f%2e%2e%2fetc%2fpasswd/runs.csv",
                 "/api/sessions/../../../etc/passwd",
                 f"/api/sessions/{document.uuid}%2F..%2F..%2Fetc%2Fpasswd",
                 f"/api/sessions/{document.uuid.upper()}",
                 "/api/sessions/1", "/api/sessions/%00"]
        for path in paths:
            with self.subTest(path):
                status, _, text = call(ADDRESS, "GET", path)
                self.assertIn(status, (404, 422), text)
                self.assertNotIn(b"root:", text)
        status, _, _ = call(ADDRESS, "DELETE", "/api/sessions/..%2F..%2Fetc", None,
                            self.admin_token)
        self.assertIn(status, (404, 405))
        self.assertIn(document.uuid, stored_uuids(DB))

    def test_an_upload_sent_twice_is_stored_once(self) -> None:
        document = upload_document(machine=f"twice-{TAG}")
        answers = [upload(document.to_bytes(), self.upload_token) for _ in range(2)]
        self.assertEqual([a[0] for a in answers], [201, 200])
        number = json.loads(answers[0][2])["session"]
        page = f"http://{ADDRESS}/session/{number}"
        # The baseline's figure as the service worked it out and keeps it.
        release = get_json(ADDRESS, f"/api/sessions/{document.uuid}")["summary"]["builds"][0]
        figure = {key: release[key] for key in ("figure_seconds", "figure_low_seconds",
                                                "figure_high_seconds", "figure_resolved")}
        self.assertIsNotNone(figure["figure_seconds"])
        self.assertEqual([json.loads(a[2]) for a in answers],
                         [{"id": document.uuid, "stored": True, "session": number, "page": page,
                           "held": None, **figure},
                          {"id": document.uuid, "stored": False, "session": number,
                           "page": page, "held": None, **figure}])
        status, _, body = call(ADDRESS, "GET", f"/session/{number}")
        self.assertEqual(status, 200)
        self.assertIn(f"<title>Session {number} ", body.decode())
        self.assertEqual(stored_uuids(DB).count(document.uuid), 1)

    def test_deep_lists_are_paged_by_key(self) -> None:
        machine = f"keyed-{TAG}-{uuid.uuid4().hex[:8]}"
        sent = [upload_document(machine=machine) for _ in range(5)]
        for document in sent:
            self.assertEqual(upload(document.to_bytes(), self.upload_token)[0], 201)
        for route, key in ((f"/api/sessions?machine={machine}", "id"),
                           (f"/api/timeline?machine={machine}&build=release", "session")):
            with self.subTest(route):
                whole = get_json(ADDRESS, route)["items"]
                self.assertEqual(len(whole), len(sent))
                # Two at a time by key, each answer's after the next one's key: every item
                # once, in order, and the last page says there is no next.
                paged, after, answers = [], 0, []
                for _ in range(len(sent)):
                    answer = get_json(ADDRESS, f"{route}&limit=2&after={after}")
                    answers.append((answer["offset"], len(answer["items"]), answer["next"]))
                    paged += answer["items"]
                    after = answer["after"]
                    if after is None:
                        break
                self.assertEqual(paged, whole)
                self.assertEqual(answers, [(0, 2, 2), (0, 2, 2), (0, 1, None)])
                self.assertEqual(get_json(ADDRESS, f"{route}&after={whole[2][key]}")["items"],
                                 whole[3:])
                # An offset past what is read cheaply is refused with the way on, in one line.
                status, _, text = call(ADDRESS, "GET", f"{route}&offset=10001")
                self.assertEqual((status, json.loads(text)), (422, {
                    "error": "query.offset: past 10000 a page is asked for by key: give "
                             "after=ID, the after of the page before"}))
                self.assertEqual(call(ADDRESS, "GET", f"{route}&offset=10000")[0], 200)

    def test_upload_when_the_service_is_down_then_push(self) -> None:
        with tempfile.TemporaryDirectory() as name:
            folder = Path(name)
            program = fake_program(folder, "release", [output(5761455, "0.100000")])
            token_file = folder / "token"
            token_file.write_text(self.upload_token + "\n")
            db = folder / "history.sqlite"
            down = f"http://127.0.0.1:{free_port()}"
            done = subprocess.run(
                [str(SCRIPT), "--program", f"release={program}", "--runs", "3", "--chart",
                 "none", "--history", str(db), "--results", str(folder / "r"),
                 "--upload", down, "--token-file", str(token_file)],
                capture_output=True, text=True, timeout=300)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertIn("session 1 added to the history", done.stdout)
            self.assertIn(f"warning: not uploaded: session 1: the service at {down} cannot be "
                          f"reached", done.stderr)
            self.assertIn(f"bench/compare push {down} --all sends it later", done.stderr)
            key = stored_uuids(str(db))[0]
            self.assertNotIn(key, stored_uuids(DB))
            push = [str(SCRIPT), "push", f"http://{ADDRESS}", "--all", "--history", str(db)]
            sent = subprocess.run(push, capture_output=True, text=True, timeout=120,
                                  env={"PRIMEBENCH_TOKEN": self.upload_token, "PATH": "/usr/bin"})
            self.assertEqual(sent.returncode, 0, sent.stderr)
            self.assertRegex(sent.stdout, rf"^session 1 \({key}\) uploaded: "
                                          rf"http://{ADDRESS}/session/\d+\n$")
            there = get_json(ADDRESS, f"/api/sessions/{key}")
            self.assertEqual([run["printed_seconds"] for run in there["runs"]], [0.1] * 4)
            again = subprocess.run(push + ["--token-file", str(token_file)], capture_output=True,
                                   text=True, timeout=120)
            self.assertEqual((again.returncode, again.stdout),
                             (0, f"nothing to send: http://{ADDRESS} holds the sessions "
                                 f"chosen already (or they are still running); --force sends "
                                 f"again\n"))
            refused = subprocess.run([str(SCRIPT), "push", f"http://{ADDRESS}", "--session", "1",
                                      "--history", str(db)],
                                     capture_output=True, text=True, timeout=60,
                                     env={"PATH": "/usr/bin"})
            self.assertEqual(refused.returncode, 2)
            self.assertIn("set PRIMEBENCH_TOKEN or give --token-file", refused.stderr)

    def test_upload_marks_are_per_service(self) -> None:
        """A session run with --upload A reaches B by push --all; a service is
        known by its normalised URL; --force sends again and is answered 200."""
        with tempfile.TemporaryDirectory() as name:
            folder = Path(name)
            program = fake_program(folder, "release", [output(5761455, "0.100000")])
            db = folder / "history.sqlite"
            second_db = folder / "second.sqlite"
            token_b = make_token(str(second_db), "ci", "upload")
            second, second_address = start_service(str(second_db), folder / "second.log")
            try:
                done = subprocess.run(
                    [str(SCRIPT), "--program", f"release={program}", "--runs", "3", "--chart",
                     "none", "--history", str(db), "--results", str(folder / "r"),
                     "--upload", f"http://{ADDRESS}"], capture_output=True, text=True,
                    timeout=300, env={"PRIMEBENCH_TOKEN": self.upload_token, "PATH": "/usr/bin"})
                self.assertEqual(done.returncode, 0, done.stderr)
                key = stored_uuids(str(db))[0]
                self.assertIn(key, stored_uuids(DB))

                def push(url: str, token: str, *options: str) -> tuple[int, str]:
                    sent = subprocess.run(
                        [str(SCRIPT), "push", url, *options, "--history", str(db)],
                        capture_output=True, text=True, timeout=120,
                        env={"PRIMEBENCH_TOKEN": token, "PATH": "/usr/bin"})
                    return sent.returncode, sent.stdout + sent.stderr

                held = (0, f"nothing to send: http://{second_address} holds the sessions chosen "
                           f"already (or they are still running); --force sends again\n")
                cases = [
                    # url, token, options, answer
                    (f"http://{second_address}", token_b, ["--all"],
                     (0, f"session 1 ({key}) uploaded: http://{second_address}/session/1\n")),
                    (f"HTTP://{second_address}/", token_b, ["--all"], held),
                    (f"http://{second_address}", token_b, ["--session", "1"], held),
                    (f"http://{second_address}", token_b, ["--session", "1", "--force"],
                     (0, f"session 1 ({key}) was there already: "
                         f"http://{second_address}/session/1\n")),
                    (f"http://{ADDRESS}", self.upload_token, ["--session", "1"],
                     (0, held[1].replace(second_address, ADDRESS))),
                ]
                for url, token, options, answer in cases:
                    with self.subTest(url=url, options=options):
                        self.assertEqual(push(url, token, *options), answer)
                self.assertEqual(stored_uuids(str(second_db)), [key])
                marks = store.upload_marks(store.open_store(db, create=False), 1)
                self.assertEqual(marks, sorted([f"http://{ADDRESS}", f"http://{second_address}"]))
            finally:
                second.send_signal(signal.SIGTERM)
                second.wait(timeout=60)

    def test_private_files_whatever_the_umask(self) -> None:
        """The store, its -wal and -shm, the log and the folders made for them are the owner's
        alone, made by token add, by the service and by a session; token add
        prints the token alone on stdout."""
        if TAG != "sqlite":
            self.skipTest("the files of an SQLite store")
        with tempfile.TemporaryDirectory() as name:
            folder = Path(name)
            program = fake_program(folder, "release", [output(5761455, "0.100000")])
            db = folder / "made" / "by" / "service.sqlite"
            history_file = folder / "local" / "history.sqlite"
            before = os.umask(0)  # the children inherit it
            try:
                made = subprocess.run([str(SCRIPT), "serve", "token", "add", "ci", "--scope",
                                       "upload", "--db", str(db)], capture_output=True,
                                      text=True, check=True)
                self.assertRegex(made.stdout, r"\Apbt_[A-Za-z0-9_-]+\n\Z")
                log = folder / "made" / "access.log"
                service, address = start_service(str(db), folder / "service.log", "--log",
                                                 str(log))
                try:
                    document = upload_document(machine="private")
                    self.assertEqual(call(address, "POST", "/api/sessions",
                                          document.to_bytes(), made.stdout.strip())[0], 201)
                    files = [db, db.with_name(db.name + "-wal"), db.with_name(db.name + "-shm"),
                             log]
                    modes = {file.name: oct(file.stat().st_mode & 0o777) for file in files}
                finally:
                    service.send_signal(signal.SIGTERM)
                    service.wait(timeout=60)
                done = subprocess.run(
                    [str(SCRIPT), "--program", f"release={program}", "--runs", "3", "--chart",
                     "none", "--history", str(history_file), "--results", str(folder / "r")],
                    capture_output=True, text=True, timeout=300)
                self.assertEqual(done.returncode, 0, done.stderr)
            finally:
                os.umask(before)
            self.assertEqual(modes, {file.name: "0o600" for file in files})
            for path, mode in [(db.parent, 0o700), (db.parent.parent, 0o700),
                               (history_file, 0o600), (history_file.parent, 0o700)]:
                with self.subTest(path=path.relative_to(folder)):
                    self.assertEqual(oct(path.stat().st_mode & 0o777), oct(mode))

    def test_an_interrupted_session_goes_up_marked_interrupted(self) -> None:
        with tempfile.TemporaryDirectory() as name:
            folder = Path(name)
            program = fake_program(folder, "release", [output(5761455, "0.100000")], sleep=0.2)
            db, results = folder / "history.sqlite", folder / "r"
            session = subprocess.Popen(
                [str(SCRIPT), "--program", f"release={program}", "--runs", "50", "--chart",
                 "none", "--history", str(db), "--results", str(results),
                 "--upload", f"http://{ADDRESS}"], stdout=subprocess.PIPE,
                stderr=subprocess.PIPE, text=True,
                env={"PRIMEBENCH_TOKEN": self.upload_token, "PATH": "/usr/bin:/bin"})
            deadline = time.monotonic() + 120
            while time.monotonic() < deadline and not (
                    (results / "runs.csv").is_file()
                    and len((results / "runs.csv").read_text().splitlines()) >= 6):
                time.sleep(0.05)
            session.send_signal(signal.SIGINT)
            stdout, stderr = session.communicate(timeout=120)
            self.assertEqual(session.returncode, 130, stderr)
            self.assertIn("(marked interrupted)", stdout)
            key = stored_uuids(str(db))[0]
            there = get_json(ADDRESS, f"/api/sessions/{key}")
            self.assertEqual((there["summary"]["status"], there["summary"]["stopped_by"]),
                             ("interrupted", "SIGINT"))
            # Four rounds were on file when the signal was sent; the one under way may be dropped.
            self.assertGreaterEqual(there["summary"]["rounds"], 3)

    def test_head_is_answered_as_get_and_csv_names_its_charset_once(self) -> None:
        document = upload_document(machine=f"head-{TAG}")
        self.assertEqual(upload(document.to_bytes(), self.upload_token)[0], 201)
        csv = f"/api/sessions/{document.uuid}/runs.csv"
        for path in ("/api/health", "/api/machines", f"/api/sessions/{document.uuid}", csv,
                     "/", f"/machine?name=head-{TAG}"):
            with self.subTest(path):
                got, got_headers, body = call(ADDRESS, "GET", path)
                status, headers, nothing = call(ADDRESS, "HEAD", path)
                self.assertEqual((status, nothing), (200, b""))
                self.assertEqual((got, headers["content-type"]),
                                 (200, got_headers["content-type"]))
                self.assertGreater(len(body), 0)
        self.assertEqual(call(ADDRESS, "GET", csv)[1]["content-type"], "text/csv; charset=utf-8")


if __name__ == "__main__":
    unittest.main(verbosity=2)
