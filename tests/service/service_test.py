"""The results service as a real process on its store (SQLite or PostgreSQL,
as the fixture started it): tokens, refused documents, hostile names and
ids, the statements of each call, and uploads by the real bench/compare.

    service_test.py SERVICE_STATE.json"""

from __future__ import annotations

import base64
import datetime
import html
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import unicodedata
import unittest
import urllib.parse
import uuid
from dataclasses import replace
from html.parser import HTMLParser
from pathlib import Path
from typing import Any

import sqlalchemy  # type: ignore[import]

from service_support import (accepted_references, call, get_json, make_token, open_store,
                             serve_command, state, stored_uuids, timed_document,
                             upload_document)
from primebench_compare import store
from primebench_compare.model import SESSION_FIGURES, Json
from primebench_compare.figures import stats
from primebench_compare.report import render
from primebench_compare.model.names import processor_key, skeleton
from primebench_compare.model.upload import Upload
from primebench_compare.store.review import PEER_MARGIN, reference_figures, top_bar
from compare_support import SCRIPT, fake_program, output
from servers import free_port, start_service

SERVICE = state(sys.argv.pop(1))
DOCS = Path(__file__).resolve().parents[2] / "docs" / "server.md"
ADDRESS, DB = SERVICE["address"], SERVICE["db"]
TAG = "sqlite" if not DB.startswith("postgresql") else "postgresql"
# What takes a store back to before the vouched and trusted marks and the machines' owners.
BEFORE_TRUST = ["DROP INDEX sessions_vouched", "DROP INDEX machines_owner",
                "DROP TABLE machine_shares", "ALTER TABLE sessions DROP COLUMN vouched",
                "ALTER TABLE tokens DROP COLUMN trusted", "ALTER TABLE machines DROP COLUMN owner"]


def upload(document: bytes, token: str | None) -> tuple[int, dict[str, str], bytes]:
    return call(ADDRESS, "POST", "/api/sessions", document, token)


def quoted(text: str) -> str:
    return urllib.parse.quote(text, safe="")


def page(path: str) -> str:
    status, _, body = call(ADDRESS, "GET", path)
    assert status == 200, (path, status, body[:300])
    return body.decode()


def ranked() -> list[str]:
    """The machines of the default ranking, in its order."""
    table = page("/").split('<table id="ranking">')[1].split("</table>")[0]
    return [html.unescape(name) for name in
            re.findall(r'<a href="/machine\?name=[^"]*">([^<]*)</a>', table)]


def session_ids(machine: str) -> dict[str, int]:
    """UUID -> the service's id of each session of a machine."""
    return {item["uuid"]: item["id"] for item in
            get_json(ADDRESS, f"/api/sessions?machine={quoted(machine)}&limit=500")["items"]}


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


def new_store(folder: Path) -> str:
    """Where a new store of the backend under test may be made: a file in folder, or a new
    database of the cluster."""
    if TAG != "postgresql":
        return str(folder / "old.sqlite")
    where = DB.rsplit("/", 1)[0] + f"/old_{uuid.uuid4().hex[:12]}"
    admin = sqlalchemy.create_engine(DB.replace("postgresql://", "postgresql+psycopg2://"),
                                     isolation_level="AUTOCOMMIT")
    with admin.connect() as connection:
        connection.exec_driver_sql(f"CREATE DATABASE {where.rsplit('/', 1)[1]}")
    admin.dispose()
    return where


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
        accepted_references(DB, ADDRESS, cls.admin_token, run)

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
        # A machine's page offers the other machines by name: this one, while it has a session.
        chooser = f"/machine?name=reference-0-{TAG}-{self.suffix}&q=auth-{TAG}"
        offered = f'name="m" value="auth-{TAG}"'
        self.assertIn(offered, call(ADDRESS, "GET", chooser)[2].decode())
        self.assertEqual(call(ADDRESS, "DELETE", f"/api/sessions/{document.uuid}", None,
                              self.admin_token)[0], 204)
        self.assertNotIn(document.uuid, stored_uuids(DB))
        self.assertNotIn(offered, call(ADDRESS, "GET", chooser)[2].decode())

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
                    ("GET", "/api/machines?limit=2&password=hunter2", None, self.read_token,
                     None, 422),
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
        self.assertIn("/api/machines?limit=2&password=-", [line["path"] for line in requests])
        self.assertNotIn("hunter2", text)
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
            with self.subTest(name):
                got, _, text = upload(body, self.upload_token)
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
        self.assertEqual((status, json.loads(text)), (200, {"id": document.uuid,
                                                            "stored": False}))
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
            self.assertEqual((done.returncode, done.stdout), (1, f"session 2 ({second}) "
                                                                 f"uploaded\n"))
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
        bounds = {"upload": 8, "machines": 2, "sessions": 3, "session": 3, "runs.csv": 3,
                  "compare": 2, "timeline": 2}  # each with the token's look-up
        for name, bound in bounds.items():
            self.assertLessEqual(large[name], bound, name)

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

    def release(self, name: str) -> str:
        """A release's program sum of its own, stored as `serve release add` takes it."""
        sha = uuid.uuid4().hex * 2
        with tempfile.TemporaryDirectory() as folder:
            sums = Path(folder) / "SHA256SUMS"
            sums.write_text(f"{sha}  {name}/primebench\n")
            done = serve_command(DB, "release", "add", str(sums))
        self.assertEqual(done.returncode, 0, done.stderr)
        return sha

    def sent(self, document: object, token: str, status: int = 201) -> None:
        got, _, text = upload(document.to_bytes(), token)  # type: ignore[attr-defined]
        self.assertEqual(got, status, text)

    def test_a_machine_token_files_only_under_its_machines_and_each_session_names_its_token(
            self) -> None:
        run = uuid.uuid4().hex[:8]
        rig, other = f"rig-{TAG}-{run}", f"bench-{TAG}-{run}"
        token = make_token(DB, f"rig-token-{run}", "upload", "--machine", rig, "--machine",
                           other)
        listed = serve_command(DB, "token", "list").stdout
        self.assertIn(f"rig-token-{run}\tupload\t", listed)
        self.assertIn(f"\tmachines: {rig}, {other}\n", listed)
        # (case, machine named, status)
        cases = [("its machine", rig, 201), ("its other machine, in other case", other.upper(),
                                              201),
                 ("another machine", f"elsewhere-{TAG}-{run}", 403)]
        for name, machine, status in cases:
            with self.subTest(name):
                document = timed_document(machine, "Some CPU", 0.1)
                got, _, text = upload(document.to_bytes(), token)
                self.assertEqual(got, status, text)
                if status == 403:
                    self.assertEqual(json.loads(text)["error"],
                                     f"the token 'rig-token-{run}' may file only under "
                                     f"'{rig}', '{other}', not 'elsewhere-{TAG}-{run}'")
                    self.assertNotIn(document.uuid, stored_uuids(DB))
        for machine in (rig, other):
            (item,) = get_json(ADDRESS, f"/api/sessions?machine={machine}")["items"]
            self.assertEqual((item["token"], item["withdrawn"], item["held"]),
                             (f"rig-token-{run}", False, False))
            self.assertIn(f"<td class=\"words\">rig-token-{run}</td>",
                          page(f"/machine?name={machine}"))
            self.assertIn(f"uploaded with the token rig-token-{run};",
                          page(f"/session/{item['id']}"))
        # A token without --machine files under any name, as before.
        self.sent(timed_document(f"anywhere-{TAG}-{run}", "Some CPU", 0.1), self.upload_token)

    def test_a_token_revoked_with_withdraw_takes_its_sessions_out_until_restored(self) -> None:
        run = uuid.uuid4().hex[:8]
        sha = self.release(f"withdraw-{run}")
        first, second = f"wd-one-{TAG}-{run}", f"wd-two-{TAG}-{run}"
        doubtful = make_token(DB, f"doubtful-{run}", "upload")
        trusted = make_token(DB, f"trusted-{run}", "upload")
        kept = timed_document(second, f"CPU {run}", 0.1005, sha)
        later = timed_document(second, f"CPU {run}", 0.1002, sha)
        alone = timed_document(first, f"CPU {run}", 0.1, sha)
        self.sent(kept, trusted)
        # The machine is the first token's; an admin lets the other file under it too.
        self.sent(later, doubtful, 403)
        done = serve_command(DB, "machine", "share", second, f"doubtful-{run}")
        self.assertEqual((done.returncode, done.stdout),
                         (0, f"machine '{second}' shared with the token 'doubtful-{run}'\n"))
        self.sent(later, doubtful)
        self.sent(alone, doubtful)

        def standing() -> tuple[list[str], int, list[str]]:
            compared = call(ADDRESS, "GET", f"/api/compare?machine={first}&machine={second}")
            alone_compared = get_json(ADDRESS, f"/api/compare?machine={second}")
            return ([m for m in ranked() if m in (first, second)], compared[0],
                    alone_compared["sessions"])

        self.assertEqual(standing(), ([first, second], 200, [later.uuid]))
        done = serve_command(DB, "token", "revoke", f"doubtful-{run}", "--withdraw")
        self.assertEqual((done.returncode, done.stdout),
                         (0, f"token 'doubtful-{run}' revoked; 2 sessions it sent withdrawn "
                             f"from the ranking and the comparisons\n"), done.stderr)
        self.assertEqual(standing(), ([second], 404, [kept.uuid]))
        # Kept, and shown withdrawn on their own pages.
        ids = session_ids(second)
        self.assertIn(f"withdrawn (its token doubtful-{run} was revoked)",
                      page(f"/session/{ids[later.uuid]}"))
        self.assertIn("withdrawn (its token", page(f"/machine?name={first}"))
        self.assertEqual([item["withdrawn"] for item in get_json(
            ADDRESS, f"/api/sessions?machine={second}")["items"]], [False, True])
        done = serve_command(DB, "token", "restore", f"doubtful-{run}")
        self.assertEqual((done.returncode, done.stdout),
                         (0, f"2 sessions sent with token 'doubtful-{run}' put back (the token "
                             f"stays revoked)\n"), done.stderr)
        self.assertEqual(standing(), ([first, second], 200, [later.uuid]))
        self.assertEqual(upload(timed_document(first, "CPU", 0.1).to_bytes(), doubtful)[0], 401)
        self.assertEqual(serve_command(DB, "token", "restore", f"nobody-{run}").returncode, 2)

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

    def held_why(self) -> dict[str, str]:
        """UUID -> why, of every session `serve review list` shows held."""
        done = serve_command(DB, "review", "list")
        self.assertEqual(done.returncode, 0, done.stderr)
        return {line.split("\t")[1]: line.split("\t")[4] for line in done.stdout.splitlines()}

    def judged(self, name: str, document: Upload, why: str | None) -> None:
        """The session is held with a reason that holds `why`, or, with why None, ranked
        and not held."""
        with self.subTest(name):
            found = self.held_why().get(document.uuid)
            if why is None:
                self.assertIsNone(found)
                self.assertIn(document.name, ranked())
            else:
                self.assertIsNotNone(found, f"{name}: not held")
                self.assertIn(why, str(found))
                self.assertNotIn(document.name, ranked())
                self.assertIn("held for review, out of the ranking until an admin accepts "
                              "it: " + str(found),
                              html.unescape(page(f"/machine?name={quoted(document.name)}")))

    def test_every_session_that_becomes_ranked_is_judged_against_its_processors_peers(
            self) -> None:
        run = uuid.uuid4().hex[:8]
        sha = self.release(f"review-{run}")
        admin, cpu = self.admin_token, f"Quiet CPU 9000 {run}"
        # Half the fastest ranked median: the new processors below are the fastest even on a
        # store an earlier run left its fast machines in.
        table = page("/").split('<table id="ranking">')[1]
        # (Its first figure, in ms.)
        fast = round(float(re.findall(r"</a></td><td>([0-9.]+)</td>", table)[0]) / 2000, 4)
        step = round(fast * 0.55, 4)

        def name(case: str) -> str:
            return f"{case}-{TAG}-{run}"

        # Four machines of a processor, each held until a person accepts it while it has
        # fewer than three accepted peers and would be among the fastest.
        for number, seconds in enumerate((0.050, 0.0505, 0.051, 0.052)):
            document = timed_document(name(f"real-{number}"), cpu, seconds, sha)
            self.sent(document, admin)
            self.assertEqual(serve_command(DB, "review", "accept", document.uuid).returncode, 0)
        peers = "faster than the fastest of the"
        alone = "(fewer than 3 to judge it by), and with its median"
        # Machines of a processor as a local session or a bulk fill stores them: ranked and
        # never judged, so no reference for the next of that processor.
        unjudged = f"Unjudged CPU {run}"
        db = open_store(DB)
        try:
            for number in range(3):
                local = timed_document(name(f"unjudged-{number}"), unjudged, fast, sha)
                store.add_session(db, local.session, local.runs, local.name)
        finally:
            db.close()
        # (case, machine, processor, median, 3 runs in 10 slower by, the reason it is held)
        cases = [
            ("an honest machine of a processor with peers", "honest", cpu, 0.0512, 0.0, None),
            ("an honest machine on a loaded machine", "loaded", cpu, 0.058, 0.3, None),
            ("a faster median with tight runs", "tight", cpu, 0.040, 0.0,
             f"its median 0.0400 s is 20 % {peers} 4 accepted machines of its group, the "
             f"processor {cpu} running review-{run} ({name('real-0')}, 0.0500 s), more than "
             f"the 8 % that machines of one group differ by"),
            ("a faster median with widened runs", "widened", cpu, 0.043, 0.4,
             f"{peers} 4 accepted machines of its group, the processor {cpu}"),
            ("a look-alike processor: a Cyrillic O", "cyrillic",
             f"Quiet CPU 9\u041e00 {run}", 0.040, 0.0,
             f"{peers} 4 accepted machines of its group, the processor Quiet CPU 9\u041e00 "
             f"{run}"),
            ("a look-alike processor: case, white space and a zero", "spaced",
             f"quiet  cpu 90O0 {run}", 0.040, 0.0, f"{peers} 4 accepted machines"),
            ("the processor's brand string as a system writes it", "branded",
             f"Quiet(TM) CPU 9000 {run} Processor @ 3.20GHz", 0.040, 0.0,
             f"{peers} 4 accepted machines of its group, the processor Quiet(TM) CPU 9000 "
             f"{run} Processor @ 3.20GHz"),
            ("a new processor, the fastest", "ladder-1", f"Made-up CPU A {run}", fast, 0.0,
             f"no accepted machine is in its group, the processor Made-up CPU A {run} running "
             f"review-{run} {alone} {fast:.4f} s it would be among the fastest"),
            ("the ladder's next step: the last is no reference", "ladder-2",
             f"Made-up CPU B {run}", step, 0.0,
             f"no accepted machine is in its group, the processor Made-up CPU B {run} running "
             f"review-{run} {alone} {step:.4f} s"),
            ("a processor whose other machines were never judged", "unjudged-new", unjudged,
             fast, 0.0, f"no accepted machine is in its group, the processor {unjudged} "
                        f"running review-{run} {alone}"),
            ("a new processor, not among the fastest", "slow-new", f"Slow CPU {run}", 0.2,
             0.0, None),
        ]
        for case, machine, processor, seconds, widened, why in cases:
            document = timed_document(name(machine), processor, seconds, sha, widened=widened)
            self.sent(document, self.upload_token)
            self.judged(case, document, why)
        # The processor's machines, each placed among them, by any spelling of it.
        placed = get_json(ADDRESS, f"/api/processors/{quoted(cpu.upper() + ' ')}")
        self.assertEqual((placed["name"], [(m["machine"], m["percentile"])
                                           for m in placed["machines"]]),
                         (cpu, [(name("real-0"), 100.0), (name("real-1"), 80.0),
                                (name("real-2"), 60.0), (name("honest"), 40.0),
                                (name("real-3"), 20.0), (name("loaded"), 0.0)]))
        self.assertIn(f"40th percentile of the 6 ranked machines with its processor, {cpu}: "
                      f"its standing figure is faster than 40 % of the others'.",
                      re.sub(r"<[^>]+>", "", page(f"/machine?name={name('honest')}")))
        listed = get_json(ADDRESS, f"/api/processors?q={quoted(cpu.lower())}")["items"]
        self.assertEqual([(p["name"], p["machines"]) for p in listed], [(cpu, 6)])
        self.assertIn(f"No other ranked machine has its processor, Slow CPU {run}",
                      re.sub(r"<[^>]+>", "", page(f"/machine?name={name('slow-new')}")))
        # A program's sum known from its commit: stored as an own build, judged when a
        # release add ranks it.
        early = uuid.uuid4().hex * 2
        own = timed_document(name("early"), f"Made-up CPU C {run}", fast * 0.45, early)
        self.sent(own, self.upload_token)
        self.assertIsNone(self.held_why().get(own.uuid))
        with tempfile.TemporaryDirectory() as folder:
            sums = Path(folder) / "SHA256SUMS"
            sums.write_text(f"{early}  early-{run}/primebench\n")
            done = serve_command(DB, "release", "add", str(sums))
        self.assertEqual(done.returncode, 0, done.stderr)
        own_id = session_ids(own.name)[own.uuid]
        self.assertEqual(done.stdout.splitlines()[0],
                         f"1 release program sums stored from {sums}; 1 session ranked by "
                         f"them, 1 of them held for review")
        self.assertTrue(done.stdout.splitlines()[1].startswith(
            f"session {own_id} of {own.name} held for review: no accepted machine is in its "
            f"group, the processor Made-up CPU C {run}"), done.stdout)
        self.judged("an own build ranked by a release later", own, "Made-up CPU C")
        # Put back by token restore: judged against the peers that came meanwhile.
        back = make_token(DB, f"back-{run}", "upload")
        early_one = timed_document(name("restored"), f"Fresh CPU {run}", 0.2, sha)
        self.sent(early_one, back)
        self.judged("a new processor's first, not among the fastest", early_one, None)
        self.assertEqual(serve_command(DB, "token", "revoke", f"back-{run}", "--withdraw")
                         .returncode, 0)
        for number in range(3):
            fresh = timed_document(name(f"fresh-{number}"), f"Fresh CPU {run}", 0.3, sha)
            self.sent(fresh, admin)
            self.assertEqual(serve_command(DB, "review", "accept", fresh.uuid).returncode, 0)
        done = serve_command(DB, "token", "restore", f"back-{run}")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn(f"held for review: its median 0.2000 s is 33 % {peers} 3 accepted",
                      done.stdout)
        self.judged("a session put back by token restore", early_one, "33 % faster")
        # Peers accepted by mistake vouch for a fourth; rejecting one judges it again, and a
        # withdrawal of the token that sent the others does too.
        phantom, vouching = f"Phantom CPU {run}", make_token(DB, f"vouching-{run}", "upload")
        for number in range(3):
            document = timed_document(name(f"phantom-{number}"), phantom, fast * 0.9, sha)
            self.sent(document, vouching)
            self.assertEqual(serve_command(DB, "review", "accept", document.uuid).returncode, 0)
        vouched = timed_document(name("vouched"), phantom, fast * 0.91, sha)
        self.sent(vouched, self.upload_token)
        self.judged("a fourth with three accepted peers", vouched, None)
        done = serve_command(DB, "review", "reject", document.uuid)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn(f"of {vouched.name} held for review: only 2 other accepted machines "
                      f"are in its group, the processor {phantom}", done.stdout)
        self.judged("a peer rejected", vouched, "only 2 other accepted machines are in")
        self.assertIn("kept out of the ranking: rejected",
                      page(f"/machine?name={quoted(document.name)}"))
        self.assertEqual(serve_command(DB, "review", "accept", vouched.uuid).returncode, 0)
        self.judged("accepted by a person", vouched, None)
        # Peers a token sent: its withdrawal judges again the session they vouched for.
        ghost, sender = f"Ghost CPU {run}", make_token(DB, f"ghosts-{run}", "upload")
        for number in range(3):
            document = timed_document(name(f"ghost-{number}"), ghost, fast * 0.7, sha)
            self.sent(document, sender)
            self.assertEqual(serve_command(DB, "review", "accept", document.uuid).returncode, 0)
        haunted = timed_document(name("haunted"), ghost, fast * 0.71, sha)
        self.sent(haunted, self.upload_token)
        self.judged("a fourth with three accepted peers, again", haunted, None)
        done = serve_command(DB, "token", "revoke", f"ghosts-{run}", "--withdraw")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn(f"of {haunted.name} held for review: no accepted machine is in its "
                      f"group, the processor {ghost}", done.stdout)
        self.judged("its peers withdrawn", haunted, "no accepted machine is in its group")
        self.assertEqual(serve_command(DB, "review", "accept", "12345678").returncode, 2)

    def top_bar(self) -> float:
        """The slowest median of the references' top, by the store's own rule: a session of
        a group with too few references is held when faster."""
        db = open_store(DB)
        try:
            with db.reading() as connection:
                places, bar = top_bar(reference_figures(connection).values())
        finally:
            db.close()
        self.assertIsNotNone(bar, "the class's references make a top")
        return float(bar or 0)

    def sent_all(self, documents: list[Upload], token: str) -> dict[str, str | None]:
        """Send each (201); UUID -> why it is held, or None when it is ranked."""
        for document in documents:
            self.sent(document, token)
        why = self.held_why()
        return {d.uuid: why.get(d.uuid) for d in documents}

    def test_no_sequence_of_uploads_moves_the_bar_nor_takes_a_machine(self) -> None:
        """The ways a token tried to climb the ranking or hurt others, one row each: no
        cheat stands more than the margin faster than the accepted fastest of its group
        (or, in a group with none, among the accepted top), and no honest machine is held
        or pushed off the first page by another token's sessions."""
        run = uuid.uuid4().hex[:8]
        linux = self.release(f"primebench-1.0.0-linux-x86_64-{run}")
        windows = uuid.uuid4().hex * 2
        with tempfile.TemporaryDirectory() as folder:
            sums = Path(folder) / "SHA256SUMS"
            sums.write_text(f"{windows}  primebench-1.0.0-windows-x86/primebench.exe\n")
            self.assertEqual(serve_command(DB, "release", "add", str(sums)).returncode, 0)
        # Honest machines well outside the references' top, whatever an earlier run left.
        base = round(max(0.025, self.top_bar() * 1.3), 4)
        cpu, owners = f"Quiet CPU 9000 {run}", make_token(DB, f"owners-{run}", "upload")
        honest = [f"q-honest-{n}-{TAG}-{run}" for n in range(5)]
        for number, machine in enumerate(honest):
            document = timed_document(machine, cpu, round(base * (1 + 0.012 * number), 5),
                                      linux)
            self.sent(document, owners)
            self.assertEqual(serve_command(DB, "review", "accept", document.uuid).returncode, 0)

        def accepted(prefix: str, processor: str, median: float, sha: str, token: str) -> None:
            """Three machines of a processor, each sent and accepted by a person."""
            for number in range(3):
                document = timed_document(f"{prefix}-{number}-{TAG}-{run}", processor,
                                          round(median, 5), sha)
                self.sent(document, token)
                self.assertEqual(serve_command(DB, "review", "accept", document.uuid)
                                 .returncode, 0)

        def ladder(start: float, steps: int = 10) -> list[float]:
            return [round(start * 0.93 ** step, 6) for step in range(1, steps + 1)]

        def cheats(prefix: str, processor: str, medians: list[float]) -> list[Upload]:
            return [timed_document(f"{prefix}-{n}-{TAG}-{run}", processor, m, linux)
                    for n, m in enumerate(medians)]

        def within(group_fastest: float | None, judged: dict[str, str | None],
                   documents: list[Upload]) -> None:
            """Every ranked one of these stands at most the margin faster than the accepted
            fastest of its group, or, with none accepted, outside the references' top."""
            bar = self.top_bar()
            for document in documents:
                median = document.session.builds[0].median or 0
                if judged[document.uuid] is None:
                    if group_fastest is not None:
                        self.assertGreaterEqual(median, group_fastest * (1 - PEER_MARGIN),
                                                document.name)
                    else:
                        self.assertGreaterEqual(median, bar, document.name)

        def inside_one_processor() -> None:
            token = make_token(DB, f"ladder-{run}", "upload")
            steps = cheats("ladder", cpu, ladder(base))
            judged = self.sent_all(steps, token)
            within(base, judged, steps)
            # The first step is within what machines differ by; it vouches for no next one.
            self.assertEqual([why is None for why in judged.values()], [True] + [False] * 9)
            self.assertIn(f"faster than the fastest of the 5 accepted machines of its group, "
                          f"the processor {cpu} running linux-x86_64-{run} ({honest[0]}",
                          str(judged[steps[1].uuid]))

        def a_made_up_processor() -> None:
            zenith, token = f"Zenith Q9 7990 {run}", make_token(DB, f"zenith-{run}", "upload")
            bar = self.top_bar()
            seeds = cheats("zenith-seed", zenith, [round(bar * 0.95, 6), round(bar * 0.96, 6)])
            self.assertTrue(all(self.sent_all(seeds, token).values()), "held for a person")
            for document in seeds:  # a busy reviewer accepts them
                self.assertEqual(serve_command(DB, "review", "accept", document.uuid)
                                 .returncode, 0)
            third = cheats("zenith-third", zenith, [round(self.top_bar() * 1.01, 6)])
            self.assertEqual(self.sent_all(third, token), {third[0].uuid: None})
            steps = cheats("zenith", zenith, ladder(third[0].session.builds[0].median or 0))
            judged = self.sent_all(steps, token)
            within(seeds[0].session.builds[0].median, judged, steps)
            self.assertFalse(all(why is None for why in judged.values()))

        def seeds_of_a_new_processor() -> None:
            token = make_token(DB, f"seeds-{run}", "upload")
            bar = self.top_bar()
            seeds = cheats("seed", f"Seed CPU {run}", [round(bar * f, 6) for f in (1.25, 1.3,
                                                                                     1.35)])
            self.assertEqual(set(self.sent_all(seeds, token).values()), {None})
            steps = cheats("seed-step", f"Seed CPU {run}", ladder(bar * 1.25))
            judged = self.sent_all(steps, token)
            within(None, judged, steps)
            self.assertIn("no accepted machine is in its group, the processor Seed CPU",
                          str(judged[steps[-1].uuid]))

        def under_honest_names() -> None:
            token = make_token(DB, f"squatter-{run}", "upload")
            names = [honest[0].upper(), *honest[1:], f"q-honest-O-{TAG}-{run}"]
            for name in names:
                document = timed_document(name, cpu, base * 1.3, linux)
                got, _, text = upload(document.to_bytes(), token)
                shown = honest[0] if name == names[0] else name
                self.assertEqual((got, json.loads(text).get("error")), (403, (
                    f"the machine {shown!r} belongs to another token: file under a name of "
                    f"your own, or ask an admin to share it (serve machine share)"
                    if name != names[-1] else
                    f"the machine {name!r} looks like the machine {honest[0]!r}, which "
                    f"belongs to another token: file under a name of your own")), name)
                self.assertNotIn(document.uuid, stored_uuids(DB))
            mine = [timed_document(m, cpu, round(base * 1.005, 5), linux) for m in honest]
            self.assertEqual(set(self.sent_all(mine, owners).values()), {None})

        def a_flood_of_new_machines() -> None:
            token = make_token(DB, f"flood-{run}", "upload")
            flood = cheats("flood", cpu, [round(base * 0.93, 6)] * 110)
            judged = self.sent_all(flood, token)
            within(base, judged, flood)
            self.assertEqual([why is None for why in judged.values()], [True] * 10 + [False] * 100)
            self.assertIn("its token has 10 other machines ranked ahead of accepted ones",
                          str(judged[flood[-1].uuid]))
            self.assertEqual([m for m in honest if m in ranked()], honest)

        def one_processor_two_programs() -> None:
            mixed, team = f"Mixed CPU {run}", make_token(DB, f"team-{run}", "upload")
            accepted("win", mixed, base * 1.14, windows, team)
            linux_box = timed_document(f"linux-box-{TAG}-{run}", mixed, base, linux)
            self.assertEqual(self.sent_all([linux_box], owners), {linux_box.uuid: None})

        def a_withdrawal_judges_the_owners_again() -> None:
            vouched, sender = f"Vouched CPU {run}", make_token(DB, f"mistaken-{run}", "upload")
            accepted("slow", vouched, base * 1.4, linux, sender)
            owned = timed_document(f"owned-{TAG}-{run}", vouched, round(base * 1.15, 5), linux)
            self.assertIn("18 % faster than the fastest of the 3 accepted machines",
                          str(self.sent_all([owned], owners)[owned.uuid]))
            done = serve_command(DB, "token", "revoke", f"mistaken-{run}", "--withdraw")
            lines = done.stdout.splitlines()
            self.assertEqual((done.returncode, lines[:1]),
                             (0, [f"token 'mistaken-{run}' revoked; 3 sessions it sent withdrawn "
                                  f"from the ranking and the comparisons"]), done.stderr)
            # When the top moves, every held session of the shared store is judged again and
            # named: other tests' too, but none of this one's.
            self.assertEqual([line for line in lines[1:] if run in line], [])
            self.judged("judged again when its references are withdrawn", owned, None)

        rows = [("the ladder inside one processor", inside_one_processor),
                ("a made-up processor accepted twice, then a ladder", a_made_up_processor),
                ("three seeds of a new processor, then a ladder", seeds_of_a_new_processor),
                ("sessions filed under honest machines' names", under_honest_names),
                ("a flood of new machines from one token", a_flood_of_new_machines),
                ("one processor, two programs", one_processor_two_programs),
                ("a withdrawal judges the honest owners again", a_withdrawal_judges_the_owners_again)]
        for case, row in rows:
            with self.subTest(case):
                row()
        # No honest machine was held by any of it, and each is on the first page.
        self.assertEqual([m for m in honest if m in ranked()], honest)

    def test_an_admin_vouches_for_a_token_and_gives_out_machines(self) -> None:
        run = uuid.uuid4().hex[:8]
        sha = self.release(f"admin-{run}")
        slow = round(max(0.025, self.top_bar() * 1.5), 4)  # outside the references' top
        lab, anyone = f"lab-{run}", make_token(DB, f"anyone-{run}", "upload")
        lab_token = make_token(DB, lab, "upload", "--trusted")
        self.assertIn(f"{lab}\tupload\t", serve_command(DB, "token", "list").stdout)
        self.assertRegex(serve_command(DB, "token", "list").stdout, f"(?m)^{lab}\t.*\ttrusted$")
        cpu = f"Lab CPU {run}"
        own = [timed_document(f"lab-{n}-{TAG}-{run}", cpu, slow, sha) for n in range(3)]
        self.assertEqual(set(self.sent_all(own, lab_token).values()), {None})
        # What the trusted token's sessions passed with vouches for the next of its group.
        faster = timed_document(f"faster-{TAG}-{run}", cpu, round(slow * 0.85, 5), sha)
        self.assertIn("15 % faster than the fastest of the 3 accepted machines of its group",
                      str(self.sent_all([faster], anyone)[faster.uuid]))
        done = serve_command(DB, "token", "untrust", lab)
        self.assertEqual((done.returncode, done.stdout),
                         (0, f"token '{lab}' no longer trusted: its sessions vouch for none\n"))
        self.judged("judged again when the token it was judged by is no longer trusted",
                    faster, None)
        self.assertEqual(serve_command(DB, "token", "trust", f"nobody-{run}").returncode, 2)
        # Each machine its owner, and one stored in bulk none until an admin gives it one.
        listed = serve_command(DB, "machine", "list").stdout.splitlines()
        self.assertIn(f"lab-0-{TAG}-{run}\t{lab}", listed)
        self.assertIn(f"faster-{TAG}-{run}\tanyone-{run}", listed)
        old = timed_document(f"old-{TAG}-{run}", cpu, slow)
        db = open_store(DB)
        try:
            store.add_session(db, old.session, old.runs, old.name)
        finally:
            db.close()
        self.assertIn(f"old-{TAG}-{run}\t-", serve_command(DB, "machine", "list").stdout)
        again = timed_document(old.name, cpu, slow)
        got, _, text = upload(again.to_bytes(), anyone)
        self.assertEqual((got, json.loads(text).get("error")), (403, (
            f"the machine {old.name!r} belongs to no token yet (stored before machines had "
            f"owners): an admin gives it one with serve machine transfer")))
        # (command, what it prints, whether the token anyone may then file under it)
        steps = [(("transfer", old.name, lab),
                  f"machine {old.name!r} given to the token {lab!r} (it had no owner)", False),
                 (("share", old.name, f"anyone-{run}"),
                  f"machine {old.name!r} shared with the token 'anyone-{run}'", True),
                 (("unshare", old.name, f"anyone-{run}"),
                  f"machine {old.name!r} no longer shared with the token 'anyone-{run}'", False),
                 (("transfer", old.name.upper(), f"anyone-{run}"),
                  f"machine {old.name!r} given to the token 'anyone-{run}' (it was {lab!r}'s)",
                  True)]
        for argv, says, may in steps:
            with self.subTest(" ".join(argv)):
                done = serve_command(DB, "machine", *argv)
                self.assertEqual((done.returncode, done.stdout), (0, says + "\n"), done.stderr)
                sent = timed_document(old.name, cpu, slow)
                self.assertEqual(upload(sent.to_bytes(), anyone)[0], 201 if may else 403)
        for argv, says in [(("transfer", f"nowhere-{run}", lab),
                            f"no machine named 'nowhere-{run}' (serve machine list shows them)"),
                           (("share", old.name, f"nobody-{run}"),
                            f"no token named 'nobody-{run}' (serve token list shows them)")]:
            done = serve_command(DB, "machine", *argv)
            self.assertEqual((done.returncode, done.stderr.strip().splitlines()[-1]),
                             (2, f"bench/compare: {says}"))

    def test_the_compare_page_and_api_stand_on_the_same_session(self) -> None:
        run = uuid.uuid4().hex[:8]
        sha = self.release(f"stand-{run}")
        machine, own = f"stand-{TAG}-{run}", f"own-{TAG}-{run}"
        cpu = f"Stand CPU {run}"
        ranked_one = timed_document(machine, cpu, 0.1, sha)
        # After it: a complete session flagged (steal reported above 1 %), and an interrupted one.
        flagged = timed_document(machine, cpu, 0.09, sha, steal=3.5)
        interrupted = timed_document(machine, cpu, 0.05, sha, rounds=3, status="interrupted")
        own_build = timed_document(own, cpu, 0.12, steal=2.0)
        for document in (ranked_one, flagged, interrupted, own_build):
            self.sent(document, self.upload_token)
        api = get_json(ADDRESS, f"/api/compare?machine={machine}&machine={own}")
        self.assertEqual(api["sessions"], [ranked_one.uuid, own_build.uuid])
        self.assertEqual(api["ranked"], [True, False])
        self.assertEqual(api["flags"], [[], ["steal 2.0 %"]])
        ids = {**session_ids(machine), **session_ids(own)}
        compared = page(f"/compare?m={machine}&m={own}")
        stands = compared.split('<ul id="stands">')[1].split("</ul>")[0]
        self.assertEqual(re.findall(r'href="/session/(\d+)"', stands),
                         [str(ids[ranked_one.uuid]), str(ids[own_build.uuid])])
        self.assertIn("steal 2.0 %", stands)
        build = ranked_one.session.builds[0]
        shown = render.figure_words(build.figure, build.figure_low, build.figure_high,
                                    build.resolved)
        self.assertIn(f"<td>{shown} (1.00)</td>", compared)
        headline = page(f"/machine?name={machine}").split('<p id="standing">')[1]
        self.assertTrue(headline.startswith(
            f"Ranked by its latest clean session of a release program, session "
            f'<a href="/session/{ids[ranked_one.uuid]}">{ids[ranked_one.uuid]}</a>'), headline)
        self.assertIn(machine, ranked())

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

    def test_the_compare_chooser_offers_only_machines_a_comparison_can_show(self) -> None:
        prefix = f"chooser-{TAG}-{uuid.uuid4().hex[:6]}"
        for suffix, status in (("interrupted", "interrupted"), ("shown", "complete")):
            document = timed_document(f"{prefix}-{suffix}", "CPU", 0.1, status=status)
            self.assertEqual(upload(document.to_bytes(), self.upload_token)[0], 201)
        chooser = page(f"/compare?q={prefix}")
        self.assertIn(f"{prefix}-shown", chooser)
        self.assertNotIn(f"{prefix}-interrupted", chooser)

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

    def test_the_log_writes_no_token_wherever_a_client_puts_it(self) -> None:
        """A token in the path, in a query value under any name or as a name, in a header
        the log reads, or in the words of a refusal, is written as "-". Behind a proxy
        under /results the path is logged the same whether the proxy strips the prefix
        or not, and a client on the proxy's host is named."""
        token = self.read_token
        secret = token.split("_", 2)[2]
        with tempfile.TemporaryDirectory() as name:
            folder = Path(name)
            log = folder / "service.log"
            process, address = start_service(DB, folder / "stderr", "--log", str(log),
                                             "--root-path", "/results")
            local = {"X-Forwarded-For": "127.0.0.1"}  # a proxy and its client on this host
            sent = [  # path, headers, status, path logged, client logged
                (f"/results/api/sessions/{token}", None, 404, "/results/api/sessions/-",
                 "127.0.0.1"),
                (f"/results/api/machines?pass={token}", None, 422,
                 "/results/api/machines?pass=-", "127.0.0.1"),
                (f"/results/api/machines?sig={secret}", None, 422,
                 "/results/api/machines?sig=-", "127.0.0.1"),
                (f"/results/machine?name={token}", None, 404, "/results/machine?name=-",
                 "127.0.0.1"),
                (f"/results/api/machines?{secret}=1", None, 422, "/results/api/machines?-=1",
                 "127.0.0.1"),
                (f"/results/session/{token}", None, 404, "/results/session/-", "127.0.0.1"),
                ("/results/api/health", {"X-Forwarded-For": token}, 200,
                 "/results/api/health", "-"),
                ("/results/api/health", local, 200, "/results/api/health", "127.0.0.1"),
                ("/api/health", local, 200, "/results/api/health", "127.0.0.1"),
            ]
            try:
                for path, headers, status, _, _ in sent:
                    self.assertEqual(call(address, "GET", path, headers=headers)[0], status,
                                     path)
            finally:
                process.terminate()
                process.wait(timeout=60)
            text = log.read_text()
            lines = log_lines(log)[-len(sent):]  # after the start's and the fixture's own
        self.assertEqual([(line["path"], line["client"]) for line in lines],
                         [(logged, client) for _, _, _, logged, client in sent])
        self.assertNotIn("pbt_", text)
        for start in range(len(secret) - 8):
            self.assertNotIn(secret[start:start + 8], text)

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
                       "release add SHA256SUMS", "--log FILE", "--root-path PATH",
                       "[--machine M]", "token revoke NAME [--withdraw]", "token restore",
                       "review list|accept ID...|reject ID...", "check [--db URL]"):
            self.assertIn(action, done.stdout)

    def test_openapi_document(self) -> None:
        document = get_json(ADDRESS, "/api/openapi.json")
        self.assertEqual(set(document["paths"]),
                         {"/api/health", "/api/machines", "/api/sessions", "/api/sessions/{key}",
                          "/api/sessions/{key}/runs.csv", "/api/compare", "/api/timeline",
                          "/api/processors", "/api/processors/{name}"})
        for path in ("/docs", "/redoc"):
            self.assertEqual(call(ADDRESS, "GET", path)[0], 404)


if __name__ == "__main__":
    unittest.main(verbosity=2)
