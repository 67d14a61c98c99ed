"""Every route of the service, as its OpenAPI document lists them, and every
page, driven with hostile path and query values and hostile bodies on the
real service (SQLite or PostgreSQL, as the fixture started it): each answer is
a 4xx (an API's and an unknown route's with {"error": ...}), never a 5xx, and
the service's log gains no traceback.

    hostile_test.py SERVICE_STATE.json"""

from __future__ import annotations

import json
import sys
import unittest
import uuid
from pathlib import Path
from typing import Any

from service_support import call, get_json, make_token, state, upload_document

STATE = sys.argv.pop(1)
SERVICE = state(STATE)
ADDRESS, DB = SERVICE["address"], SERVICE["db"]
LOG = Path(STATE).with_suffix(".log")  # where the fixture sends the service's output

# Values no text parameter holds: NUL and other control characters, a value of
# 10,000 characters, and percent-escapes that are not UTF-8.
TEXT = {
    "NUL": "%00",
    "a control character": "a%1bb",
    "DEL": "%7f",
    "a line break": "a%0d%0ab",
    "10,000 characters": "x" * 10_000,
    "an invalid UTF-8 escape": "%ff%fe",
    "an overlong UTF-8 escape": "%c0%80",
    "a lone surrogate": "%ed%a0%80",
}
# Values no whole-number parameter holds.
NUMBER = {
    "too large for 64 bits": "99999999999999999999",
    "a negative number": "-1",
    "far below zero": "-99999999999999999999",
    "not a number": "1e3",
    **TEXT,
}
# The pages and the parameters each takes (the pages are not in the OpenAPI document).
PAGES: dict[str, dict[str, str]] = {
    "/": {"cpu": "text", "os": "text", "compiler": "text", "architecture": "text",
          "all": "text"},
    "/machine": {"name": "text"},
    "/compare": {"m": "text"},
    "/timeline": {"machine": "text", "build": "text"},
    "/session/{session_id}": {},
    "/processors": {"q": "text", "sort": "text", "page": "text"},
    "/processor": {"name": "text", "page": "text"},
}
# An id past the store's INTEGER column on PostgreSQL (the offsets go up to 2**31).
ID = {**NUMBER, "too large for 32 bits": "2147483648"}
GOOD = {"machine": "hostile-box", "build": "release", "name": "hostile-box", "m": "hostile-box",
        "key": "", "session_id": "1", "offset": "0", "limit": "10"}


def routes() -> list[tuple[str, str, dict[str, str], dict[str, str], set[str]]]:
    """(method, path template, path parameters, query parameters, required) of every
    route: the API's from its OpenAPI document, then the pages; a parameter's kind
    is number or text."""
    found = []
    document = get_json(ADDRESS, "/api/openapi.json")
    for path, methods in document["paths"].items():
        for method, operation in methods.items():
            where: dict[str, dict[str, str]] = {"path": {}, "query": {}}
            required = set()
            for parameter in operation.get("parameters", []):
                kind = parameter.get("schema", {}).get("type")
                where[parameter["in"]][parameter["name"]] = \
                    "number" if kind == "integer" else "text"
                if parameter.get("required"):
                    required.add(parameter["name"])
            found.append((method.upper(), path, where["path"], where["query"], required))
    for path, query in PAGES.items():
        found.append(("GET", path, {"session_id": "number"} if "{" in path else {}, query,
                      set()))
    return found


class HostileTest(unittest.TestCase):
    token = ""

    @classmethod
    def setUpClass(cls) -> None:
        # An admin token reaches past the token check to what each call does with its values.
        cls.token = make_token(DB, f"hostile-{uuid.uuid4().hex[:8]}", "admin")
        document = upload_document(machine="hostile-box")
        GOOD["key"] = document.uuid
        status, _, body = call(ADDRESS, "POST", "/api/sessions", document.to_bytes(), cls.token)
        assert status == 201, body

    def setUp(self) -> None:
        self.log_start = LOG.stat().st_size

    def tearDown(self) -> None:
        with LOG.open("rb") as log:
            log.seek(self.log_start)
            added = log.read().decode(errors="replace")
        self.assertNotIn("Traceback", added)
        self.assertNotIn("Exception", added)

    def answer(self, method: str, path: str, body: bytes | None = None,
               api: bool = True) -> None:
        status, headers, text = call(ADDRESS, method, path, body, self.token)
        self.assertLess(status, 500, (method, path[:200], text[:300]))
        self.assertGreaterEqual(status, 400, (method, path[:200], text[:300]))
        if api or headers.get("content-type", "").startswith("application/json"):
            error = json.loads(text)["error"]
            self.assertIsInstance(error, str)
            self.assertEqual(len(error.splitlines()), 1)

    def test_every_route_refuses_hostile_path_and_query_values(self) -> None:
        table = routes()
        self.assertGreaterEqual(len(table), 12)
        for method, template, path_params, query, required in table:
            api = template.startswith("/api/")

            def url(path_values: dict[str, str], query_values: list[tuple[str, str]]) -> str:
                path = template
                for name in path_params:
                    path = path.replace("{" + name + "}", path_values.get(name, GOOD[name]))
                return path + ("?" + "&".join(f"{k}={v}" for k, v in query_values)
                               if query_values else "")

            needed = [(name, GOOD[name]) for name in sorted(required) if name in query]
            cases: list[tuple[str, str]] = []
            for name, kind in path_params.items():
                for label, value in ID.items():  # a text id is tried with numbers too
                    cases.append((f"{name}: {label}", url({name: value}, needed)))
            for name, kind in query.items():
                for label, value in (NUMBER if kind == "number" else TEXT).items():
                    others = [(k, v) for k, v in needed if k != name]
                    cases.append((f"{name}: {label}", url({}, [*others, (name, value)])))
            cases += [
                ("an unknown parameter", url({}, [*needed, ("bogus", "1")])),
                ("a parameter named in invalid UTF-8", url({}, [*needed, ("%ff", "1")])),
                ("a parameter named with a NUL", url({}, [*needed, ("a%00", "1")])),
            ]
            for label, path in cases:
                with self.subTest(f"{method} {template}: {label}"):
                    self.answer(method, path, None if method != "POST" else b"{}", api)
            with self.subTest(f"PUT {template}"):
                self.answer("PUT", url({}, needed), b"{}", api)

    def test_unknown_routes_answer_an_error(self) -> None:
        for path in ("/nowhere", "/api/nowhere", "/api/sessions/x/y/z", "/session/abc",
                     "/session/-1", "/api/" + "x" * 10_000, "/%ff", "/api/%00"):
            with self.subTest(path[:40]):
                # A page's path answers with a page, the API's with {"error": ...}.
                self.answer("GET", path, api=path.startswith("/api/"))

    def test_hostile_bodies(self) -> None:
        document: dict[str, Any] = upload_document(machine="hostile-body").to_json()

        def changed(edit: Any) -> bytes:
            copy = json.loads(json.dumps(document))
            edit(copy)
            return json.dumps(copy).encode()

        bodies = {
            "empty": b"",
            "NUL": b"\x00",
            "not UTF-8": b"\xff\xfe{}",
            "deeply nested": b"[" * 100_000 + b"]" * 100_000,
            "a number of 400 digits": b"1" * 400,
            "a NUL in a name": changed(lambda d: d.__setitem__("machine_name", "a\u0000b")),
            "a lone surrogate": changed(lambda d: d.__setitem__("machine_name", "\ud800")),
            "an integer of 31 digits": changed(
                lambda d: d["runs"][0].__setitem__("round", 10 ** 30)),
            "a count of 31 digits": changed(
                lambda d: d["summary"]["builds"][0].__setitem__("runs", 10 ** 30)),
            "switches past 32 bits": changed(
                lambda d: d["runs"][0].__setitem__("involuntary_switches", 1 << 40)),
            "a negative count": changed(
                lambda d: d["summary"]["builds"][0].__setitem__("runs", -1)),
            "options of wrong types": changed(
                lambda d: d["summary"].__setitem__("options", {"alpha": "x"})),
            "options out of bounds": changed(
                lambda d: d["summary"]["options"].__setitem__("target_percent", 1e300)),
            "a shift of wrong keys": changed(
                lambda d: d["summary"].__setitem__("shift", {"x": 1})),
            "a date of 10,000 characters": changed(
                lambda d: d["summary"].__setitem__("date", "2026" * 2500)),
        }
        for label, body in bodies.items():
            with self.subTest(label):
                self.answer("POST", "/api/sessions", body)
        for method, path in (("DELETE", f"/api/sessions/{GOOD['key']}"),
                             ("GET", "/api/sessions/%00")):
            with self.subTest(f"{method} with a hostile body"):
                status, _, _ = call(ADDRESS, method, path, b"\x00\xff" * 1000, self.token)
                self.assertLess(status, 500)


if __name__ == "__main__":
    unittest.main(verbosity=2)
