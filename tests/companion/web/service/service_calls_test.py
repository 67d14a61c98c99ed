"""The results service as a real process on its store (SQLite or PostgreSQL, as the fixture
started it): every call: its statements, the pages behind a path and their errors, the
published OpenAPI document.

    service_calls_test.py SERVICE_STATE.json"""

from __future__ import annotations

import json
import math
import tempfile
import unittest
import urllib.parse
from pathlib import Path

from service_case import ADDRESS, DB, ServiceCase, TAG, upload
from service_support import call, get_json, upload_document
from servers import start_service


class CallsTest(ServiceCase):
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

    def test_a_negative_zero_is_stored_as_zero(self) -> None:
        document = upload_document(machine=f"zero-{TAG}").to_json()
        document["summary"]["machine"]["steal_percent"] = -0.0
        document["runs"][0]["off_cpu_seconds"] = -0.0
        self.assertEqual(upload(json.dumps(document).encode(), self.upload_token)[0], 201)
        stored = get_json(ADDRESS, f"/api/sessions/{document['id']}")
        for value in (stored["summary"]["machine"]["steal_percent"],
                      stored["runs"][0]["off_cpu_seconds"]):
            self.assertEqual(math.copysign(1.0, value), 1.0)

    def test_a_page_past_the_last_says_it_shows_none(self) -> None:
        self.assertEqual(upload(upload_document(machine=f"past-{TAG}").to_bytes(),
                                self.upload_token)[0], 201)
        status, _, page = call(ADDRESS, "GET", "/?all=1&page=999")
        self.assertEqual(status, 200)
        found = page.decode().split('<p id="found">', 1)[1].split("</p>", 1)[0]
        self.assertRegex(found, r"\A[1-9][0-9]* machines?: none on this page, past the "
                                r"last; the first page shows them\.\Z")

    def test_openapi_document(self) -> None:
        document = get_json(ADDRESS, "/api/openapi.json")
        self.assertEqual(set(document["paths"]),
                         {"/api/health", "/api/machines", "/api/sessions", "/api/sessions/{key}",
                          "/api/sessions/{key}/runs.csv", "/api/compare", "/api/timeline",
                          "/api/processors", "/api/processors/{name}", "/api/all-cores"})
        for path in ("/docs", "/redoc"):
            self.assertEqual(call(ADDRESS, "GET", path)[0], 404)


if __name__ == "__main__":
    unittest.main(verbosity=2)
