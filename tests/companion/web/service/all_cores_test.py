"""The all-cores ranking on the running service: sessions of copies uploaded as a
session sends them, ranked by runs a second, highest first, beside the single-core
ranking's sessions (which are not in it), with what the list is and which way is
better, as the published OpenAPI document says; a processor's page with the spread
of its machines' scaling; the page and a machine's scaling curve in headless
Chromium (Debian: chromium, chromium-driver, python3-selenium).

    all_cores_test.py SERVICE_STATE.json"""

from __future__ import annotations

import http.client
import json
import shutil
import socket
import subprocess
import tempfile
import threading
import unittest
import uuid
from pathlib import Path
from urllib.parse import quote

import jsonschema
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.wait import WebDriverWait

# The published document's schemas read as JSON Schema; and the service's state, which
# that module reads from the command line on import.
from openapi_test import ADDRESS, DB, as_json_schema
from service_support import call, copies_upload, make_token, serve_command, upload_document
from compare_support import SCRIPT, copies_session
from primebench_compare import store
from primebench_compare.model.upload import ROWS, upload_bounds
from primebench_compare.web import client
from primebench_compare.web.service.work import LARGE_RETRY_SECONDS, SMALL_BODY


def head_alone(path: str, length: int, token: str) -> tuple[int, bytes]:
    """The answer to an upload's request line and headers, its body never sent."""
    host, port = ADDRESS.rsplit(":", 1)
    with socket.create_connection((host, int(port)), timeout=60) as connection:
        connection.sendall(f"POST {path} HTTP/1.1\r\nHost: {ADDRESS}\r\n"
                           f"Authorization: Bearer {token}\r\nContent-Type: application/json"
                           f"\r\nContent-Length: {length}\r\n\r\n".encode())
        answer = http.client.HTTPResponse(connection)
        answer.begin()
        return answer.status, answer.read()


# A release's folder, and the platform the service reads from it.
PLATFORM_FOLDER, PLATFORM = "primebench-1.0.0-linux-x86_64", "linux-x86_64"


class AllCoresTest(unittest.TestCase):
    def test_sessions_of_copies_ranked_by_rate_higher_first(self) -> None:
        token = make_token(DB, f"all-cores-{uuid.uuid4().hex[:8]}", "upload")
        tag = uuid.uuid4().hex[:8]
        fast, slow, single = (f"all-cores-fast-{tag}", f"all-cores-slow-{tag}",
                              f"all-cores-single-{tag}")
        for document in (copies_upload(slow, 2.0), copies_upload(fast),
                         upload_document(machine=single)):
            status, _, body = call(ADDRESS, "POST", "/api/sessions", document.to_bytes(), token)
            self.assertEqual(status, 201, body)
        status, _, body = call(ADDRESS, "GET", "/api/all-cores?all=1&limit=500")
        self.assertEqual(status, 200, body)
        answer = json.loads(body)
        self.assertEqual(answer["kind"], "all-cores")
        self.assertTrue(answer["order"].startswith("higher is better"))
        mine = [row for row in answer["items"] if row["machine"].endswith(tag)]
        self.assertEqual([row["machine"] for row in mine], [fast, slow])
        self.assertEqual([row["copies"] for row in mine], [2, 2])
        self.assertAlmostEqual(mine[0]["rate"], 120.3, places=1)
        self.assertAlmostEqual(mine[1]["rate"], 120.3 / 2, places=1)
        self.assertAlmostEqual(mine[0]["scaling"], 0.985, places=3)
        rates_in_order = [row["rate"] for row in answer["items"]]
        self.assertEqual(rates_in_order, sorted(rates_in_order, reverse=True))
        # Own builds count only when every machine is asked for, as in the single-core one.
        default = json.loads(call(ADDRESS, "GET", "/api/all-cores?limit=500")[2])
        self.assertFalse([row for row in default["items"] if row["machine"].endswith(tag)])
        # The page says the same, in the same order, each rate with its interval.
        status, _, page = call(ADDRESS, "GET", "/all-cores?all=1")
        text = page.decode()
        self.assertEqual(status, 200)
        self.assertIn('<p id="order">Higher is better.', text)
        self.assertLess(text.index(f">{fast}</a>"), text.index(f">{slow}</a>"))
        self.assertIn(f">{fast}</a></td><td class=\"words\">AMD EPYC</td><td>2</td>"
                      f"<td>120.3 [108.4, 125.7]</td><td>0.985 [0.955, 1.101]</td>", text)
        self.assertNotIn(f">{fast}</a>", call(ADDRESS, "GET", "/all-cores")[2].decode())
        # The machine's page draws its sweep; a machine of one copy count has none to draw.
        machine = call(ADDRESS, "GET", f"/machine?name={fast}")[2].decode()
        self.assertIn("<h2>Scaling curve</h2>", machine)
        self.assertIn('aria-label="runs a second against copies at once', machine)
        self.assertIn(">1 copy</text>", machine)
        self.assertIn(">2 copies, 0.985 of linear</text>", machine)
        self.assertNotIn("Scaling curve", call(ADDRESS, "GET", f"/machine?name={single}")[2]
                         .decode())
        # As published.
        document = as_json_schema(json.loads(call(ADDRESS, "GET", "/api/openapi.json")[2]))
        schema = document["paths"]["/api/all-cores"]["get"]["responses"]["200"]["content"][
            "application/json"]["schema"]
        resolver = jsonschema.RefResolver.from_schema(document)
        jsonschema.Draft4Validator(schema, resolver=resolver).validate(answer)
        with self.assertRaises(jsonschema.ValidationError):
            jsonschema.Draft4Validator(schema, resolver=resolver).validate(
                {**answer, "items": [{**mine[0], "rate": "fast"}]})


    def test_a_full_size_session_of_32_copies_is_stored_and_ranked_and_more_refused_first(
            self) -> None:
        token = make_token(DB, f"all-cores-{uuid.uuid4().hex[:8]}", "upload")
        machine = f"all-cores-32-{uuid.uuid4().hex[:8]}"
        document = copies_session(machine)
        body = document.to_bytes()
        # A single-copy session's bounds would never have held it.
        self.assertGreater(len(document.runs), 55_000)
        self.assertGreater(len(body), 8 * upload_bounds(1)[0])
        # Each refused in one line: past its bounds by the length it states, before any of
        # the body is sent; of other copies than its runs' by the model's first look.
        too_many = upload_bounds(2)[0]
        for path, status, said, whole in (
                ("/api/sessions", 413, "the upload is larger than 1048576 bytes", False),
                ("/api/sessions?copies=2", 413, f"the upload is larger than {too_many} bytes",
                 False),
                ("/api/sessions?copies=33", 422,
                 "query.copies: 33 copies at once are more than the 32 that the objects form "
                 "takes (the rows form takes 1024)", False),
                ("/api/sessions?copies=1025&form=rows", 422,
                 "query.copies: ensure this value is less than or equal to 1024", False),
                ("/api/sessions?copies=2&form=lines", 422,
                 "query.form: expected objects or rows, not 'lines'", False),
                ("/api/sessions?copies=31", 422, "runs: the most copies at once is 32, not the "
                                                 "31 the upload says", True)):
            with self.subTest(path=path):
                if whole:
                    status_got, _, answer = call(ADDRESS, "POST", path, body, token)
                else:
                    status_got, answer = head_alone(path, len(body), token)
                self.assertEqual(status_got, status, answer[:300])
                error = json.loads(answer)["error"]
                self.assertIn(said, error)
                self.assertNotIn("\n", error)
        self.assertEqual(call(ADDRESS, "GET", f"/api/machines/{machine}")[0], 404)
        # As the companion sends it (push): its copies said, stored, ranked by its rate.
        sent = client.send(f"http://{ADDRESS}", token, body, copies=document.copies)
        self.assertTrue(sent.new)
        stored = json.loads(call(ADDRESS, "GET", f"/api/sessions/{document.uuid}")[2])
        self.assertEqual(len(stored["runs"]), len(document.runs))
        expected = next(rate for rate in document.session.rates if rate.copies == 32)
        ranked = [row for row in json.loads(call(
            ADDRESS, "GET", "/api/all-cores?all=1&limit=500")[2])["items"]
            if row["machine"] == machine]
        self.assertEqual(len(ranked), 1)
        self.assertEqual(ranked[0]["copies"], 32)
        assert expected.rate is not None and expected.scaling is not None
        self.assertAlmostEqual(ranked[0]["rate"], expected.rate, places=6)
        self.assertAlmostEqual(ranked[0]["scaling"], expected.scaling, places=6)
        self.assertGreater(expected.rate, 1900)
        # More runs than any service takes of its copies: push says so in one line and sends
        # nothing.
        with tempfile.TemporaryDirectory() as folder:
            history = Path(folder) / "history.sqlite"
            db = store.open_store(history)
            long = copies_session(f"{machine}-long", copies=2, rounds=50)
            store.add_session(db, long.session, long.runs, long.name)
            db.close()
            most_bytes, most_runs = upload_bounds(2, ROWS)
            self.assertGreater(len(long.runs), most_runs)
            done = subprocess.run([str(SCRIPT), "push", f"http://{ADDRESS}", "--all",
                                   "--history", str(history)], capture_output=True, text=True,
                                  timeout=120, env={"PRIMEBENCH_TOKEN": token, "PATH": "/usr/bin"})
            self.assertEqual((done.returncode, done.stdout), (1, ""))
            self.assertEqual(done.stderr.splitlines(), [
                f"bench/compare push: session 1: not sent: {len(long.runs)} runs of "
                f"{len(long.to_rows())} bytes, more than the {most_runs} runs of {most_bytes} "
                f"bytes that a service takes of 2 copies at once"])
        self.assertEqual(call(ADDRESS, "GET", f"/api/machines/{machine}-long")[0], 404)
        # Side by side with other machines, the comparison carries its rates too.
        compared = json.loads(call(ADDRESS, "GET", f"/api/compare?machine={machine}")[2])
        self.assertEqual([(row["copies"], row["rates"]) for row in compared["rates"]],
                         [(str(rate.copies), [rate.rate]) for rate in document.session.rates])

    def test_sessions_of_64_and_256_copies_go_up_as_push_sends_them_and_either_form_alike(
            self) -> None:
        token = make_token(DB, f"all-cores-{uuid.uuid4().hex[:8]}", "upload")
        tag = uuid.uuid4().hex[:8]
        # Bounded before any work: past the bytes of 256 copies by the length it states,
        # its body never sent; past their runs by the count its first line states.
        most_bytes, most_runs = upload_bounds(256, ROWS)
        self.assertEqual(head_alone("/api/sessions?copies=256&form=rows", most_bytes + 1,
                                    token),
                         (413, json.dumps({"error": f"the upload is larger than {most_bytes} "
                                                    f"bytes"}, separators=(",", ":")).encode()))
        wide = copies_session(f"cores-256-{tag}", 256, rounds=1, window=0.1)
        head = json.loads(wide.to_rows().split(b"\n")[0])
        head["runs"]["count"] = most_runs + 1
        self.assertEqual(call(ADDRESS, "POST", "/api/sessions?copies=256&form=rows",
                              json.dumps(head).encode() + b"\n", token)[::2],
                         (422, json.dumps({"error": f"runs: {most_runs + 1} runs, more than "
                                                    f"the {most_runs} an upload of 256 copies "
                                                    f"at once may hold"},
                                               separators=(",", ":")).encode()))
        # As bench/compare push sends them, in the rows form: stored whole, ranked by rate.
        sessions = [copies_session(f"cores-{copies}-{tag}", copies, rounds=2, window=0.1)
                    for copies in (64, 256)]
        with tempfile.TemporaryDirectory() as folder:
            history = Path(folder) / "history.sqlite"
            db = store.open_store(history)
            for sent in sessions:
                store.add_session(db, sent.session, sent.runs, sent.name)
            db.close()
            done = subprocess.run([str(SCRIPT), "push", f"http://{ADDRESS}", "--all",
                                   "--history", str(history)], capture_output=True, text=True,
                                  timeout=120, env={"PRIMEBENCH_TOKEN": token, "PATH": "/usr/bin"})
        self.assertEqual(done.returncode, 0, done.stderr)
        ranked = {row["machine"]: row for row in json.loads(call(
            ADDRESS, "GET", "/api/all-cores?all=1&limit=500")[2])["items"]}
        for sent in sessions:
            (item,) = json.loads(call(ADDRESS, "GET", f"/api/sessions?machine={sent.name}")[2]
                                 )["items"]
            stored = json.loads(call(ADDRESS, "GET", f"/api/sessions/{item['uuid']}")[2])
            self.assertEqual(stored["runs"], [run.to_json() for run in sent.runs])
            expected = sent.session.rates[-1]
            assert expected.rate is not None
            self.assertEqual(ranked[sent.name]["copies"], expected.copies)
            self.assertAlmostEqual(ranked[sent.name]["rate"], expected.rate, places=6)
        # One session sent in either form is one stored session: its summary and runs.
        documents = {}
        for form in ("objects", "rows"):
            sent = copies_session(f"cores-{form}-{tag}", 32, rounds=1, window=0.1)
            status, _, body = call(
                ADDRESS, "POST", f"/api/sessions?copies=32&form={form}",
                sent.to_rows() if form == "rows" else sent.to_bytes(), token)
            self.assertEqual(status, 201, body)
            stored = json.loads(call(ADDRESS, "GET", f"/api/sessions/{sent.uuid}")[2])
            documents[form] = {**stored, "id": None, "machine_name": None,
                               "summary": {**stored["summary"], "name": None}}
        self.assertEqual(documents["rows"], documents["objects"])

    def test_a_token_has_one_large_upload_in_hand_while_other_tokens_go_on(self) -> None:
        tag = uuid.uuid4().hex[:8]
        mine, other = (make_token(DB, f"large-{side}-{tag}", "upload") for side in "ab")
        held, second, theirs = (copies_session(f"large-{name}-{tag}", 64, rounds=3,
                                               window=0.1).to_rows()
                                for name in ("held", "second", "theirs"))
        self.assertGreater(min(map(len, (held, second, theirs))), SMALL_BODY)
        path = "/api/sessions?copies=64&form=rows"
        host, port = ADDRESS.rsplit(":", 1)
        with socket.create_connection((host, int(port)), timeout=60) as connection:
            connection.sendall(f"POST {path} HTTP/1.1\r\nHost: {ADDRESS}\r\nAuthorization: "
                               f"Bearer {mine}\r\nContent-Type: application/json\r\n"
                               f"Content-Length: {len(held)}\r\nExpect: 100-continue\r\n"
                               f"\r\n".encode())
            # Asked for once the upload is counted in, past the one-at-a-time check.
            interim = b""
            while not interim.endswith(b"\r\n\r\n"):
                interim += connection.recv(1)
            self.assertEqual(interim, b"HTTP/1.1 100 Continue\r\n\r\n")
            # Its body comes slowly, a piece a second (the service waits 15 s for one),
            # until the test has seen what the others get meanwhile.
            seen = threading.Event()

            def trickle() -> None:
                sent = 0
                while not seen.wait(1.0) and sent < len(held) - 1024:
                    connection.sendall(held[sent:sent + 1024])
                    sent += 1024
                connection.sendall(held[sent:])

            sender = threading.Thread(target=trickle)
            sender.start()
            try:
                status, headers, body = call(ADDRESS, "POST", path, second, mine)
                self.assertEqual((status, headers.get("retry-after"), body), (
                    429, str(LARGE_RETRY_SECONDS), json.dumps(
                        {"error": f"the token 'large-a-{tag}' has a large upload in the "
                                  f"service already: send the next when it is answered"},
                        separators=(",", ":")).encode()))
                status, _, body = call(ADDRESS, "POST", path, theirs, other)
                self.assertEqual(status, 201, body)
            finally:
                seen.set()
                sender.join()
            answer = http.client.HTTPResponse(connection)
            answer.begin()
            self.assertEqual(answer.status, 201, answer.read())
        # Once it is answered, the token's next large upload is taken.
        status, _, body = call(ADDRESS, "POST", path, second, mine)
        self.assertEqual(status, 201, body)

    def test_a_processors_page_shows_its_machines_rates_and_the_spread_of_their_scaling(
            self) -> None:
        token = make_token(DB, f"all-cores-{uuid.uuid4().hex[:8]}", "upload")
        tag = uuid.uuid4().hex[:8]
        sha, cpu = uuid.uuid4().hex * 2, f"All Cores CPU {tag}"
        with tempfile.TemporaryDirectory() as folder:
            Path(folder, "SHA256SUMS").write_text(f"{sha}  {PLATFORM_FOLDER}/primebench\n")
            serve_command(DB, "release", "add", str(Path(folder, "SHA256SUMS")))
        documents = [copies_upload(f"cores-a-{tag}", 1.0, cpu, sha),
                     copies_upload(f"cores-b-{tag}", 1.0, cpu, sha, two_slower=1.25)]
        for document in documents:
            status, _, body = call(ADDRESS, "POST", "/api/sessions", document.to_bytes(), token)
            self.assertEqual(status, 201, body)
            serve_command(DB, "review", "accept", document.uuid)  # should it have been held
        ranked = json.loads(call(ADDRESS, "GET", "/api/all-cores?limit=500")[2])["items"]
        self.assertEqual([row["machine"] for row in ranked if row["machine"].endswith(tag)],
                         [f"cores-a-{tag}", f"cores-b-{tag}"])
        status, _, body = call(ADDRESS, "GET", f"/processor?name={quote(cpu)}")
        page = body.decode()
        self.assertEqual(status, 200, page)
        # b's two copies are a quarter slower: it scales to 0.985 / 1.25.
        self.assertIn("At 2 copies the scaling of its 2 machines spreads from 0.788 to 0.985 "
                      "(median 0.887).", page)
        self.assertIn(f">cores-a-{tag}</a></td><td>2</td><td>120.3 [108.4, 125.7]</td>"
                      f"<td>0.985 [0.955, 1.101]</td>", page)
        self.assertIn(f">cores-b-{tag}</a></td><td>2</td><td>96.2 ", page)
        # Each accepted by a person: their rows say so, and what that proves.
        marks = {row["machine"]: (row["review"], row["proves"]) for row in json.loads(
            call(ADDRESS, "GET", "/api/all-cores?limit=500")[2])["items"]
            if row["machine"].endswith(tag)}
        accepted = ("accepted", "a person accepted this session on review: its rate is a "
                                "reference its group is judged against, on that person's word "
                                "(not a proof of the hardware)")
        self.assertEqual(marks, {f"cores-a-{tag}": accepted, f"cores-b-{tag}": accepted})


class AllCoresInBrowserTest(unittest.TestCase):
    def test_the_all_cores_page_and_a_machines_curve_in_chromium(self) -> None:
        token = make_token(DB, f"all-cores-{uuid.uuid4().hex[:8]}", "upload")
        tag = uuid.uuid4().hex[:8]
        fast, slow = f"browser-fast-{tag}", f"browser-slow-{tag}"
        for document in (copies_upload(slow, 2.0), copies_upload(fast)):
            self.assertEqual(call(ADDRESS, "POST", "/api/sessions", document.to_bytes(),
                                  token)[0], 201)
        with tempfile.TemporaryDirectory() as folder:
            options = webdriver.ChromeOptions()
            options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
            for flag in ("--headless=new", "--no-sandbox", "--disable-gpu",
                         "--disable-dev-shm-usage", "--window-size=1280,1600",
                         "--proxy-server=127.0.0.1:9", "--proxy-bypass-list=127.0.0.1",
                         f"--user-data-dir={folder}/profile"):
                options.add_argument(flag)
            browser = webdriver.Chrome(service=Service(shutil.which("chromedriver")
                                                       or "/usr/bin/chromedriver"),
                                       options=options)
            try:
                browser.get(f"http://{ADDRESS}/all-cores?all=1")
                self.assertTrue(browser.find_element(By.ID, "order").text.startswith(
                    "Higher is better. Each machine by the runs a second"))
                rows = [[cell.text for cell in row.find_elements(By.TAG_NAME, "td")][1:]
                        for row in browser.find_elements(By.CSS_SELECTOR, "#all-cores tbody tr")]
                mine = [row for row in rows if row[0].endswith(tag)]
                self.assertEqual(mine, [
                    [fast, "AMD EPYC", "2", "120.3 [108.4, 125.7]", "0.985 [0.955, 1.101]",
                     "own build", "not judged"],
                    [slow, "AMD EPYC", "2", "60.1 [54.2, 62.8]", "0.985 [0.955, 1.101]",
                     "own build", "not judged"]])
                # What each mark proves, shown above the table.
                marks = browser.find_elements(By.CSS_SELECTOR, "#marks dt")
                proves = browser.find_elements(By.CSS_SELECTOR, "#marks dd")
                self.assertEqual([mark.text for mark in marks],
                                 ["accepted", "trusted", "passed", "not judged"])
                self.assertTrue(all(line.is_displayed() for line in proves))
                self.assertTrue(proves[2].text.startswith(
                    "it passed the review: its rate was within the 8 % that machines of one "
                    "group differ by"), proves[2].text)
                self.assertTrue(proves[3].text.startswith("never judged: an own build"))
                browser.find_element(By.LINK_TEXT, fast).click()
                WebDriverWait(browser, 60).until(lambda b: b.find_element(By.TAG_NAME, "h1")
                                                 .text == fast)
                self.assertIn("Scaling curve", [h.text for h in
                                                browser.find_elements(By.TAG_NAME, "h2")])
                curve = browser.find_element(
                    By.CSS_SELECTOR, 'svg[aria-label^="runs a second against copies"]')
                self.assertEqual(len(curve.find_elements(By.TAG_NAME, "circle")), 2)
                self.assertTrue(curve.is_displayed())
            finally:
                browser.quit()


if __name__ == "__main__":
    unittest.main()
