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
from urllib.parse import quote, urlencode

from service_support import call, get_json, make_token, state, upload_document
from primebench_compare.web.service.bounds import MAX_REQUEST_LINE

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
# Values no whole-number parameter holds: Python's int() reads the digits of other
# scripts, signs and spaces, and raises past 4,300 digits.
NUMBER = {
    "too large for 64 bits": "99999999999999999999",
    "a negative number": "-1",
    "far below zero": "-99999999999999999999",
    "not a number": "1e3",
    "a superscript digit": "%C2%B2",
    "an Arabic-Indic digit": "%D9%A3",
    "a full-width digit": "%EF%BC%91",
    "a plus sign": "%2B1",
    "a leading space": "%201",
    "a trailing space": "1%20",
    "999 digits": "9" * 999,
    **TEXT,
}
# The pages and the parameters each takes (the pages are not in the OpenAPI document).
PAGES: dict[str, dict[str, str]] = {
    "/": {"cpu": "text", "os": "text", "compiler": "text", "architecture": "text",
          "all": "text", "q": "text", "page": "page"},
    "/machine": {"name": "text", "q": "text"},
    "/compare": {"m": "text", "q": "text", "page": "page"},
    "/timeline": {"machine": "text", "build": "text"},
    "/session/{session_id}": {},
    "/processors": {"q": "text", "sort": "text", "page": "text"},
    "/processor": {"name": "text", "page": "text"},
}
# An id past the store's INTEGER column on PostgreSQL (the offsets go up to 2**31), and
# ids of any length: past the 4,300 digits Python reads.
ID = {**NUMBER, "too large for 32 bits": "2147483648", "5,000 digits": "1" * 5000,
      "5,000 zeros then a one": "0" * 5000 + "1", "20,000 digits": "7" * 20_000}
# The longest value each kind of parameter takes, in the widest characters: answered,
# never a 5xx. A page's text takes what the service lets through; the API's its maxLength.
LONGEST_QUERY = 1000
WIDE = {"3-byte characters": "\u9577", "4-byte characters": "\U0001F600"}
GOOD = {"machine": "hostile-box", "build": "release", "name": "hostile-box", "m": "hostile-box",
        "key": "", "session_id": "1", "offset": "0", "limit": "10"}


LONGEST: dict[str, int | None] = {}  # the API's parameters' maxLength, as routes() finds them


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
                LONGEST[parameter["name"]] = parameter.get("schema", {}).get("maxLength")
            found.append((method.upper(), path, where["path"], where["query"], required))
    for path, query in PAGES.items():
        found.append(("GET", path, {"session_id": "number"} if "{" in path else {}, query,
                      set()))
    return found


def sizes(longest: int, char: str) -> tuple[int, ...]:
    """The longest value a parameter takes and one character more, in characters of this
    kind, as far as they fit in a request line (its %-escapes three bytes a byte; the
    rest of the line is under 1,000 bytes): a longer line is refused before any route."""
    fits = (MAX_REQUEST_LINE - 1000) // (3 * len(char.encode()))
    return (longest, longest + 1) if longest < fits else (fits,)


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
               api: bool = True, refused: bool = True) -> None:
        """Answered without a 5xx; refused (4xx, with one line why) unless told not."""
        status, headers, text = call(ADDRESS, method, path, body, self.token)
        self.assertLess(status, 500, (method, path[:200], text[:300]))
        if not refused:
            return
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
                for label, value in (TEXT if kind == "text" else NUMBER).items():
                    others = [(k, v) for k, v in needed if k != name]
                    cases.append((f"{name}: {label}", url({}, [*others, (name, value)])))
            cases += [
                ("an unknown parameter", url({}, [*needed, ("bogus", "1")])),
                ("a parameter named in invalid UTF-8", url({}, [*needed, ("%ff", "1")])),
                ("a parameter named with a NUL", url({}, [*needed, ("a%00", "1")])),
            ]
            for label, path in cases:
                with self.subTest(f"{method} {template}: {label}"):
                    # A page's page number that is none shows the first page.
                    self.answer(method, path, None if method != "POST" else b"{}", api,
                                refused=not label.startswith("page: "))
            with self.subTest(f"PUT {template}"):
                self.answer("PUT", url({}, needed), b"{}", api)

    def test_every_route_answers_the_longest_values_it_takes(self) -> None:
        """The longest text each parameter takes, in characters of 3 and 4 bytes, and one
        character more; the largest whole numbers; each answered without a 5xx."""
        for method, template, path_params, query, required in routes():
            if method not in ("GET", "HEAD"):
                continue
            needed = {name: GOOD[name] for name in required if name in query}
            for name, kind in query.items():
                longest = LONGEST.get(name) if template.startswith("/api/") else None
                values = {"2**31": "2147483648", "18 digits": "9" * 18} \
                    if kind != "text" else {
                        f"{size} {label}": quote(char * size) for label, char in WIDE.items()
                        for size in sizes(longest or LONGEST_QUERY, char)}
                for label, value in values.items():
                    path = template.replace("{session_id}", "1").replace("{key}", GOOD["key"])
                    path += "?" + urlencode({**needed, name: "_"}).replace("_", value)
                    with self.subTest(f"{method} {template}: {name} of {label}"):
                        self.answer(method, path, refused=False)
                        self.answer("HEAD", path, refused=False)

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
