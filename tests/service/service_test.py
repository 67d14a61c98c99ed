"""The results service as a real process on its store (SQLite or PostgreSQL,
as the fixture started it): tokens, refused documents, hostile names and
ids, the statements of each call, and uploads by the real bench/compare.

    service_test.py SERVICE_STATE.json"""

from __future__ import annotations

import base64
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse
import uuid
from dataclasses import replace
from html.parser import HTMLParser
from pathlib import Path
from typing import Any

from service_support import (call, get_json, make_token, open_store, state, stored_uuids,
                             upload_document)
from primebench_compare import history, stats
from compare_support import SCRIPT, fake_program, output
from servers import free_port, start_service

SERVICE = state(sys.argv.pop(1))
ADDRESS, DB = SERVICE["address"], SERVICE["db"]
TAG = "sqlite" if not DB.startswith("postgresql") else "postgresql"


def upload(document: bytes, token: str | None) -> tuple[int, dict[str, str], bytes]:
    return call(ADDRESS, "POST", "/api/sessions", document, token)


def quoted(text: str) -> str:
    return urllib.parse.quote(text, safe="")


def log_lines(path: Path) -> list[dict[str, Any]]:
    """The service's log: each line one JSON object."""
    return [json.loads(line) for line in path.read_text().splitlines()]


class LinkParser(HTMLParser):
    """The links and GET forms of a page, as the browser would follow them."""

    def __init__(self) -> None:
        super().__init__()
        self.links: list[str] = []
        self.forms: list[str] = []
        self.form: tuple[str, list[tuple[str, str]]] | None = None

    def handle_starttag(self, tag: str, attrs: list[tuple[str, str | None]]) -> None:
        found = dict(attrs)
        if tag == "a" and found.get("href") is not None:
            self.links.append(str(found["href"]))
        elif tag == "form" and found.get("action") is not None:
            self.form = (str(found["action"]), [])
        elif tag == "input" and found.get("type") == "hidden" and self.form is not None:
            self.form[1].append((str(found.get("name")), str(found.get("value"))))

    def handle_endtag(self, tag: str) -> None:
        # A form is sent as it stands: with its hidden values and nothing chosen.
        if tag == "form" and self.form is not None:
            action, values = self.form
            self.forms.append(action + ("?" + urllib.parse.urlencode(values) if values else ""))
            self.form = None


class ServiceTest(unittest.TestCase):
    upload_token = admin_token = revoked_token = read_token = suffix = ""

    @classmethod
    def setUpClass(cls) -> None:
        run = cls.suffix = uuid.uuid4().hex[:8]  # a second run on the same store makes its own
        cls.upload_token = make_token(DB, f"ci-{run}", "upload")
        cls.read_token = make_token(DB, f"reader-{run}", "read")
        cls.admin_token = make_token(DB, f"boss-{run}", "admin")
        cls.revoked_token = make_token(DB, f"gone-{run}", "upload")
        subprocess.run([str(SCRIPT), "serve", "token", "revoke", f"gone-{run}", "--db", DB],
                       check=True, capture_output=True)

    def test_tokens(self) -> None:
        document = upload_document(machine=f"auth-{TAG}")
        cases = [
            # name, method, path, body, token, status
            ("no token", "POST", "/api/sessions", document.to_bytes(), None, 401),
            ("a wrong token", "POST", "/api/sessions", document.to_bytes(),
             self.upload_token[:-4] + "AAAA", 401),
            ("not a token", "POST", "/api/sessions", document.to_bytes(), "x", 401),
            ("a revoked token", "POST", "/api/sessions", document.to_bytes(),
             self.revoked_token, 401),
            ("an upload token on an admin call", "DELETE", f"/api/sessions/{document.uuid}",
             None, self.upload_token, 403),
            ("no token on an admin call", "DELETE", f"/api/sessions/{document.uuid}", None,
             None, 401),
        ]
        for name, method, path, body, token, status in cases:
            with self.subTest(name):
                got, headers, text = call(ADDRESS, method, path, body, token)
                self.assertEqual(got, status, text)
                self.assertEqual(len(json.loads(text)["error"].splitlines()), 1)
                if status == 401:
                    self.assertEqual(headers["www-authenticate"], "Bearer")
        self.assertNotIn(document.uuid, stored_uuids(DB))
        # The same upload with the right tokens: stored, then removed by admin only.
        self.assertEqual(upload(document.to_bytes(), self.upload_token)[0], 201)
        self.assertIn(document.uuid, stored_uuids(DB))
        self.assertEqual(call(ADDRESS, "DELETE", f"/api/sessions/{document.uuid}", None,
                              self.admin_token)[0], 204)
        self.assertNotIn(document.uuid, stored_uuids(DB))

    def test_private_reads_need_a_token(self) -> None:
        def signed_in(token: str) -> dict[str, str]:
            return {"Authorization": "Basic " + base64.b64encode(f"me:{token}".encode()).decode()}

        with tempfile.TemporaryDirectory() as folder:
            process, address = start_service(DB, Path(folder) / "log", "--private")
            try:
                self.assertEqual(call(address, "GET", "/api/machines")[0], 401)
                self.assertEqual(call(address, "GET", "/api/machines", token="pbt_a_b")[0], 401)
                for token in (self.read_token, self.upload_token):
                    self.assertEqual(call(address, "GET", "/api/machines", token=token)[0], 200)
                    self.assertEqual(call(address, "GET", "/", headers=signed_in(token))[0], 200)
                status, _, page = call(address, "GET", "/")
                self.assertEqual(status, 401)
                self.assertIn(b"serve token add NAME --scope read", page)
                # A reader uploads nothing, on a private service or an open one.
                for where in (address, ADDRESS):
                    document = upload_document(machine=f"read-only-{TAG}")
                    status, _, text = call(where, "POST", "/api/sessions", document.to_bytes(),
                                           self.read_token)
                    self.assertEqual(status, 403, text)
                    self.assertIn("scope upload", json.loads(text)["error"])
                    self.assertNotIn(document.uuid, stored_uuids(DB))
            finally:
                process.kill()
                process.wait()
        self.assertEqual(call(ADDRESS, "GET", "/api/machines")[0], 200)

    def test_the_log_tells_who_did_what_and_keeps_no_secret(self) -> None:
        """A line of JSON per request, in --log FILE, reopened on SIGHUP."""
        document = upload_document(machine=f"logged-{TAG}")
        wrong = self.upload_token[:-4] + "AAAA"
        basic = {"Authorization": "Basic " + base64.b64encode(f"me:{wrong}".encode()).decode()}
        with tempfile.TemporaryDirectory() as name:
            folder = Path(name)
            log, rotated = folder / "service.log", folder / "service.log.1"
            process, address = start_service(DB, folder / "stderr", "--private", "--log",
                                             str(log))
            try:
                calls = [  # method, path, body, token, headers, status
                    ("POST", "/api/sessions", document.to_bytes(), self.upload_token, None, 201),
                    ("POST", "/api/sessions", upload_document().to_bytes(), self.read_token,
                     None, 403),
                    ("POST", "/api/sessions", b"[]", self.upload_token, None, 422),
                    ("GET", f"/api/machines?limit=1&token={self.read_token}", None, None, None,
                     401),
                    ("GET", "/machine?name=x", None, None, basic, 401),
                    ("GET", f"/machine?name={quoted(document.name)}", None, self.read_token,
                     None, 200),
                ]
                for method, path, body, token, headers, status in calls:
                    self.assertEqual(call(address, method, path, body, token, headers)[0],
                                     status, path)
                log.rename(rotated)  # as logrotate does, then SIGHUP
                process.send_signal(signal.SIGHUP)
                deadline = time.monotonic() + 60
                while not log.is_file() and time.monotonic() < deadline:
                    self.assertEqual(call(address, "GET", "/api/machines", None,
                                          self.read_token)[0], 200)
                    time.sleep(0.1)
            finally:
                process.kill()
                process.wait()
            text = rotated.read_text() + log.read_text()
            before, after = log_lines(rotated), log_lines(log)
        self.assertEqual(before[0]["event"], "start")
        # The line of the last call before SIGHUP may be written after it, in the new file.
        requests = before[1:] + after
        for line in requests:
            self.assertLessEqual({"time", "client", "method", "path", "status", "ms", "bytes"},
                                 set(line), line)
            self.assertEqual(line["client"], "127.0.0.1")
        found = {(line["method"], line["path"].split("?")[0], line["status"]): line
                 for line in requests}
        stored = found[("POST", "/api/sessions", 201)]
        self.assertEqual({k: stored[k] for k in ("token", "session", "machine", "outcome")},
                         {"token": f"ci-{self.suffix}", "session": document.uuid,
                          "machine": document.name, "outcome": "stored"})
        self.assertGreater(stored["bytes"], 0)
        refusals = [  # key, token name, words of the reason
            (("POST", "/api/sessions", 403), f"reader-{self.suffix}", "scope upload or admin"),
            (("POST", "/api/sessions", 422), f"ci-{self.suffix}", "expected an object"),
            (("GET", "/api/machines", 401), None, "a token is needed"),
            (("GET", "/machine", 401), None, "the token is not valid"),
        ]
        for key, token, words in refusals:
            with self.subTest(key):
                self.assertIn(words, found[key]["reason"])
                self.assertEqual(found[key].get("token"), token)
        self.assertEqual(found[("POST", "/api/sessions", 403)]["outcome"], "refused")
        self.assertEqual(found[("GET", "/machine", 200)]["token"], f"reader-{self.suffix}")
        self.assertEqual(found[("GET", "/api/machines", 401)]["path"],
                         "/api/machines?limit=1&token=-")
        self.assertIn("/api/machines", [line["path"] for line in after])
        self.assertGreaterEqual(len(before), len(calls))
        for secret in (self.upload_token, self.read_token, wrong):
            self.assertNotIn(secret.split("_", 2)[2], text)  # pbt_ID_SECRET
        self.assertNotIn(basic["Authorization"].split()[1], text)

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
            ("a name too long", changed(build("name", "x" * 201)), 422, "longer than"),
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
            ("a date that is HTML", changed(lambda d: d["summary"].__setitem__(
                "date", "<b>2026-12-13</b>")), 422, "not an ISO 8601 date"),
            ("a run time of 1e308 s", changed(lambda d: d["runs"][0].__setitem__(
                "printed_seconds", 1e308)), 422, "more than 3600"),
            ("a median of 1e308 s", changed(build("median_seconds", 1e308)), 422,
             "more than 3600"),
            ("a time under a microsecond", changed(lambda d: d["runs"][0].__setitem__(
                "process_seconds", 1e-9)), 422, "less than 1e-06 s"),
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
        before = stored_uuids(DB)
        for name, body, status, words in cases:
            with self.subTest(name):
                got, _, text = upload(body, self.upload_token)
                self.assertEqual(got, status, text)
                reason = json.loads(text)["error"]
                self.assertIn(words, reason)
                self.assertEqual(len(reason.splitlines()), 1)
        self.assertEqual(stored_uuids(DB), before)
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

    def test_the_same_uuid_with_other_content_is_a_conflict(self) -> None:
        document = upload_document(machine=f"conflict-{TAG}")
        self.assertEqual(upload(document.to_bytes(), self.upload_token)[0], 201)
        other = replace(document, runs=[replace(run, printed_seconds=0.2)
                                        for run in document.runs])
        other.session = stats.worked_out(other.session, other.runs)[0]
        for name, body in [("other runs", other.to_bytes()),
                           ("another machine name", replace(document, name="elsewhere")
                            .to_bytes())]:
            with self.subTest(name):
                status, _, text = upload(body, self.upload_token)
                self.assertEqual((status, json.loads(text)), (409, {"error": (
                    f"session {document.uuid} is stored already with other content: a "
                    f"changed session needs a new id")}))
        self.assertEqual(upload(document.to_bytes(), self.upload_token)[0], 200)
        self.assertEqual(get_json(ADDRESS, f"/api/sessions/{document.uuid}"),
                         json.loads(json.dumps(document.to_json())))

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
        store = open_store(DB)
        try:  # the stored summary says so too, as the pages read it
            self.assertEqual(history.load_session(store, older.uuid)[0].name, older.name)
        finally:
            store.close()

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
        self.assertEqual([json.loads(a[2]) for a in answers],
                         [{"id": document.uuid, "stored": True},
                          {"id": document.uuid, "stored": False}])
        self.assertEqual(stored_uuids(DB).count(document.uuid), 1)

    def test_statements_per_call_do_not_grow_with_the_data(self) -> None:
        machine = f"counted-{TAG}"
        first = upload_document(machine=machine)

        def counts(key: str) -> dict[str, int]:
            calls = {
                "upload": ("POST", "/api/sessions", upload_document(machine=machine).to_bytes()),
                "machines": ("GET", "/api/machines", None),
                "sessions": ("GET", f"/api/sessions?machine={machine}", None),
                "session": ("GET", f"/api/sessions/{key}", None),
                "runs.csv": ("GET", f"/api/sessions/{key}/runs.csv", None),
                "compare": ("GET", f"/api/compare?machine={machine}&machine=other-{machine}",
                            None),
                "timeline": ("GET", f"/api/timeline?machine={machine}&build=release", None),
            }
            found = {}
            for name, (method, path, body) in calls.items():
                status, headers, text = call(ADDRESS, method, path, body, self.upload_token)
                self.assertLess(status, 300, (name, text))
                found[name] = int(headers["x-sql-statements"])
            return found

        self.assertEqual(upload(first.to_bytes(), self.upload_token)[0], 201)
        self.assertEqual(upload(upload_document(machine=f"other-{machine}").to_bytes(),
                                self.upload_token)[0], 201)
        small = counts(first.uuid)
        for _ in range(20):
            upload(upload_document(machine=machine, rounds=30).to_bytes(), self.upload_token)
        large = counts(first.uuid)
        self.assertEqual(small, large)
        bounds = {"upload": 5, "machines": 2, "sessions": 3, "session": 3, "runs.csv": 3,
                  "compare": 2, "timeline": 2}  # each with the token's look-up
        for name, bound in bounds.items():
            self.assertLessEqual(large[name], bound, name)

    def test_upload_when_the_service_is_down_then_push(self) -> None:
        with tempfile.TemporaryDirectory() as name:
            folder = Path(name)
            program = fake_program(folder, "release", [output(5761455, "0.100000")])
            token_file = folder / "token"
            token_file.write_text(self.upload_token + "\n")
            store = folder / "history.sqlite"
            down = f"http://127.0.0.1:{free_port()}"
            done = subprocess.run(
                [str(SCRIPT), "--program", f"release={program}", "--runs", "3", "--chart",
                 "none", "--history", str(store), "--results", str(folder / "r"),
                 "--upload", down, "--token-file", str(token_file)],
                capture_output=True, text=True, timeout=300)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertIn("session 1 added to the history", done.stdout)
            self.assertIn(f"warning: not uploaded: session 1: the service at {down} cannot be "
                          f"reached", done.stderr)
            self.assertIn(f"bench/compare push {down} --all sends it later", done.stderr)
            key = stored_uuids(str(store))[0]
            self.assertNotIn(key, stored_uuids(DB))
            push = [str(SCRIPT), "push", f"http://{ADDRESS}", "--all", "--history", str(store)]
            sent = subprocess.run(push, capture_output=True, text=True, timeout=120,
                                  env={"PRIMEBENCH_TOKEN": self.upload_token, "PATH": "/usr/bin"})
            self.assertEqual(sent.returncode, 0, sent.stderr)
            self.assertEqual(sent.stdout, f"session 1 ({key}) uploaded\n")
            there = get_json(ADDRESS, f"/api/sessions/{key}")
            self.assertEqual([run["printed_seconds"] for run in there["runs"]], [0.1] * 4)
            again = subprocess.run(push + ["--token-file", str(token_file)], capture_output=True,
                                   text=True, timeout=120)
            self.assertEqual((again.returncode, again.stdout),
                             (0, f"nothing to send: http://{ADDRESS} holds the sessions "
                                 f"chosen already (or they are still running); --force sends "
                                 f"again\n"))
            refused = subprocess.run([str(SCRIPT), "push", f"http://{ADDRESS}", "--session", "1",
                                      "--history", str(store)],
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
            store = folder / "history.sqlite"
            second_db = folder / "second.sqlite"
            token_b = make_token(str(second_db), "ci", "upload")
            second, second_address = start_service(str(second_db), folder / "second.log")
            try:
                done = subprocess.run(
                    [str(SCRIPT), "--program", f"release={program}", "--runs", "3", "--chart",
                     "none", "--history", str(store), "--results", str(folder / "r"),
                     "--upload", f"http://{ADDRESS}"], capture_output=True, text=True,
                    timeout=300, env={"PRIMEBENCH_TOKEN": self.upload_token, "PATH": "/usr/bin"})
                self.assertEqual(done.returncode, 0, done.stderr)
                key = stored_uuids(str(store))[0]
                self.assertIn(key, stored_uuids(DB))

                def push(url: str, token: str, *options: str) -> tuple[int, str]:
                    sent = subprocess.run(
                        [str(SCRIPT), "push", url, *options, "--history", str(store)],
                        capture_output=True, text=True, timeout=120,
                        env={"PRIMEBENCH_TOKEN": token, "PATH": "/usr/bin"})
                    return sent.returncode, sent.stdout + sent.stderr

                held = (0, f"nothing to send: http://{second_address} holds the sessions chosen "
                           f"already (or they are still running); --force sends again\n")
                cases = [
                    # url, token, options, answer
                    (f"http://{second_address}", token_b, ["--all"],
                     (0, f"session 1 ({key}) uploaded\n")),
                    (f"HTTP://{second_address}/", token_b, ["--all"], held),
                    (f"http://{second_address}", token_b, ["--session", "1"], held),
                    (f"http://{second_address}", token_b, ["--session", "1", "--force"],
                     (0, f"session 1 ({key}) was there already\n")),
                    (f"http://{ADDRESS}", self.upload_token, ["--session", "1"],
                     (0, held[1].replace(second_address, ADDRESS))),
                ]
                for url, token, options, answer in cases:
                    with self.subTest(url=url, options=options):
                        self.assertEqual(push(url, token, *options), answer)
                self.assertEqual(stored_uuids(str(second_db)), [key])
                marks = history.upload_marks(history.open_history(store, create=False), 1)
                self.assertEqual(marks, sorted([f"http://{ADDRESS}", f"http://{second_address}"]))
            finally:
                second.send_signal(signal.SIGTERM)
                second.wait(timeout=60)

    def test_private_files_whatever_the_umask(self) -> None:
        """The store, its -wal and -shm and the folders made for it are the owner's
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
                service, address = start_service(str(db), folder / "service.log")
                try:
                    document = upload_document(machine="private")
                    self.assertEqual(call(address, "POST", "/api/sessions",
                                          document.to_bytes(), made.stdout.strip())[0], 201)
                    files = [db, db.with_name(db.name + "-wal"), db.with_name(db.name + "-shm")]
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
            store, results = folder / "history.sqlite", folder / "r"
            session = subprocess.Popen(
                [str(SCRIPT), "--program", f"release={program}", "--runs", "50", "--chart",
                 "none", "--history", str(store), "--results", str(results),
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
            key = stored_uuids(str(store))[0]
            there = get_json(ADDRESS, f"/api/sessions/{key}")
            self.assertEqual((there["summary"]["status"], there["summary"]["stopped_by"]),
                             ("interrupted", "SIGINT"))
            # Four rounds were on file when the signal was sent; the one under way may be dropped.
            self.assertGreaterEqual(there["summary"]["rounds"], 3)

    def test_behind_a_path_every_link_form_and_redirect_keeps_it(self) -> None:
        """--root-path /results, reached with the prefix (a proxy that passes it on)
        and without it (one that strips it): every link and form of every page
        found from the ranking stays under /results and answers."""
        machine = f"rooted <&> {TAG}"
        self.assertEqual(upload(upload_document(machine=machine).to_bytes(),
                                self.upload_token)[0], 201)
        with tempfile.TemporaryDirectory() as folder:
            process, address = start_service(DB, Path(folder) / "log", "--root-path",
                                             "/results/")
            try:
                for start in ("/results/", "/"):
                    with self.subTest(start=start):
                        self.follow_every_link(address, start)
                status, headers, _ = call(address, "GET", "/results/machine/?name=x")
                self.assertEqual(status, 307)
                self.assertEqual(urllib.parse.urlsplit(headers["location"]).path,
                                 "/results/machine")
                document = json.loads(call(address, "GET", "/results/api/openapi.json")[2])
                self.assertEqual(document["servers"], [{"url": "/results"}])
                status, headers, page = call(address, "GET", "/results/no-such-page")
                self.assertEqual((status, headers["content-type"].split(";")[0]),
                                 (404, "text/html"))
                self.assertIn(b'href="/results/"', page)
            finally:
                process.kill()
                process.wait()

    def follow_every_link(self, address: str, start: str, most: int = 60) -> None:
        """Each page from start, breadth first, up to most pages; the machines' pages
        of this test's own machine among them."""
        machine_page = f"/results/machine?name={quoted(f'rooted <&> {TAG}')}".replace("%20", "+")
        queue, seen = [start, machine_page], {start, machine_page}
        while queue and len(seen) <= most:
            path = queue.pop(0)
            status, headers, body = call(address, "GET", path)
            self.assertEqual((status, headers["content-type"].split(";")[0]), (200, "text/html"),
                             path)
            parser = LinkParser()
            parser.feed(body.decode())
            self.assertTrue(parser.links, path)
            for link in parser.links:
                self.assertTrue(link.startswith("/results/"), (path, link))
                if link not in seen:
                    seen.add(link)
                    queue.append(link)
            for form in parser.forms:
                # Sent with nothing chosen, a form may be refused, but by a page of its own.
                self.assertTrue(form.startswith("/results/"), (path, form))
                if form not in seen:
                    seen.add(form)
                    status, headers, _ = call(address, "GET", form)
                    self.assertIn(status, (200, 400), form)
                    self.assertEqual(headers["content-type"].split(";")[0], "text/html", form)
        kinds = {"/".join(urllib.parse.urlsplit(link).path.split("/")[:3]) for link in seen}
        self.assertLessEqual({"/results/", "/results/machine", "/results/compare",
                              "/results/timeline", "/results/session"}, kinds)

    def test_pages_answer_errors_as_pages_titled_for_what_was_asked(self) -> None:
        cases = [  # path, status, title, words
            ("/machine?name=nobody%3Chere", 404, "nobody&lt;here · ", "no machine named"),
            ("/timeline?machine=box&build=nothing", 404, "nothing on box · ", "no build"),
            ("/session/987654321", 404, "Session 987654321 · ", "no session 987654321"),
            ("/no/such/page", 404, "Not Found · ", "Not Found"),
            ("/?all=2&cpu=" + "x" * 300, 200, "Machines · ", "Machines ranked"),
        ]
        for path, status, title, words in cases:
            with self.subTest(path):
                got, headers, page = call(ADDRESS, "GET", path)
                self.assertEqual((got, headers["content-type"].split(";")[0]),
                                 (status, "text/html"))
                text = page.decode()
                self.assertIn(f"<title>{title}", text)
                self.assertIn(words, text)
        # The API keeps answering JSON.
        got, headers, text = call(ADDRESS, "GET", "/api/no-such-call")
        self.assertEqual((got, headers["content-type"]), (404, "application/json"))
        self.assertIn("error", json.loads(text))

    def test_a_session_without_a_release_build_is_ranked_under_show_all(self) -> None:
        document = upload_document(machine=f"no-release-{TAG}", builds=("g++-O2", "clang-O3"))
        self.assertEqual(upload(document.to_bytes(), self.upload_token)[0], 201)
        status, _, ranking = call(ADDRESS, "GET", "/?all=1")
        self.assertEqual(status, 200)
        self.assertIn(f">no-release-{TAG}</a>".encode(), ranking)
        self.assertIn(b"(g++-O2)", ranking)
        session_id = get_json(ADDRESS, f"/api/sessions?machine=no-release-{TAG}")["items"][0]
        status, _, page = call(ADDRESS, "GET", f"/session/{session_id['id']}")
        self.assertEqual(status, 200)
        self.assertNotIn(b"over release&#39;s", page)
        self.assertIn(b"No build is named release", page)

    def test_serve_help_names_every_action(self) -> None:
        done = subprocess.run([str(SCRIPT), "serve", "--help"], capture_output=True, text=True,
                              check=True)
        for action in ("token add NAME --scope read|upload|admin", "token list", "token revoke",
                       "release add SHA256SUMS", "--log FILE", "--root-path PATH"):
            self.assertIn(action, done.stdout)

    def test_openapi_document(self) -> None:
        document = get_json(ADDRESS, "/api/openapi.json")
        self.assertEqual(set(document["paths"]),
                         {"/api/health", "/api/machines", "/api/sessions", "/api/sessions/{key}",
                          "/api/sessions/{key}/runs.csv", "/api/compare", "/api/timeline"})
        for path in ("/docs", "/redoc"):
            self.assertEqual(call(ADDRESS, "GET", path)[0], 404)


if __name__ == "__main__":
    unittest.main(verbosity=2)
