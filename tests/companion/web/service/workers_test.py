"""Two services over one PostgreSQL store, as a team runs them behind a proxy: one
a single process, the other two workers (serve --workers 2). What one stores the
other shows, read while the uploads go on; what one removes or withdraws, the
other no longer shows on its next request, whichever of its workers answers.

    workers_test.py ONE_STATE.json OTHER_STATE.json"""

from __future__ import annotations

import html
import json
import os
import re
import signal
import sys
import tempfile
import threading
import unittest
import urllib.parse
import uuid
from pathlib import Path

from servers import start_service
from service_support import (accepted_references, call, get_json, make_token, serve_command,
                             state, timed_document)

ONE, OTHER = state(sys.argv.pop(1)), state(sys.argv.pop(1))
DB = ONE["db"]
UPLOADS = 12  # sessions sent through the one while the other is read
READS = 4  # calls to each of the other's views in that time, and after each change


def page(address: str, path: str) -> str:
    status, _, body = call(address, "GET", path)
    assert status == 200, (path, status, body[:300])
    return body.decode()


def ranked(address: str, search: str) -> list[str]:
    """The machines of "show all" whose name holds search, in their order."""
    text = page(address, "/?all=1&q=" + urllib.parse.quote(search))
    table = text.split('<table id="ranking">')[1].split("</table>")[0]
    return [html.unescape(name) for name in
            re.findall(r'<a href="/machine\?name=[^"]*">([^<]*)</a>', table)]


def standing(address: str, machine: str) -> str:
    """The machine page's words on the session that stands for it."""
    return page(address, "/machine?name=" + urllib.parse.quote(machine)).split(
        '<p id="standing">')[1].split("</p>")[0]


def compared(address: str, *machines: str) -> tuple[int, list[str]]:
    """/api/compare of these machines: its status and the standing sessions' UUIDs."""
    query = urllib.parse.urlencode([("machine", m) for m in machines])
    status, _, body = call(address, "GET", "/api/compare?" + query)
    return status, json.loads(body).get("sessions", []) if status == 200 else []


class TwoServicesTest(unittest.TestCase):
    def setUp(self) -> None:
        self.run_id = uuid.uuid4().hex[:8]
        self.first, self.second = f"pair-one-{self.run_id}", f"pair-two-{self.run_id}"
        sha = uuid.uuid4().hex * 2
        with tempfile.TemporaryDirectory() as folder:
            sums = Path(folder) / "SHA256SUMS"
            sums.write_text(f"{sha}  pair-{self.run_id}/primebench\n")
            self.assertEqual(serve_command(DB, "release", "add", str(sums)).returncode, 0)
        self.sha = sha
        self.token = make_token(DB, f"pair-{self.run_id}", "upload")
        self.admin = make_token(DB, f"pair-admin-{self.run_id}", "admin")
        accepted_references(DB, ONE["address"], self.admin, uuid.uuid4().hex[:8])

    def send(self, machine: str, seconds: float, token: str | None = None) -> str:
        document = timed_document(machine, f"CPU {self.run_id}", seconds, self.sha)
        status, _, body = call(ONE["address"], "POST", "/api/sessions", document.to_bytes(),
                               token or self.token)
        self.assertEqual(status, 201, body)
        return document.uuid

    def test_the_other_reads_while_the_one_stores_and_sees_each_change_at_once(self) -> None:
        self.assertNotEqual(ONE["address"], OTHER["address"])
        self.assertEqual(OTHER["db"], DB)
        # The other's two workers both up: the pool's processes under its own.
        workers = Path(f"/proc/{OTHER['pid']}/task/{OTHER['pid']}/children").read_text().split()
        self.assertEqual(len(workers), 2, workers)
        first_uuid = self.send(self.first, 0.1)
        failures: list[str] = []
        done = threading.Event()

        def read() -> None:
            paths = ["/?all=1&q=" + self.run_id, f"/machine?name={self.first}",
                     f"/api/compare?machine={self.first}"]
            while not done.is_set():
                for path in paths:
                    status, _, body = call(OTHER["address"], "GET", path)
                    if status != 200:
                        failures.append(f"{path}: {status} {body[:200]!r}")

        readers = [threading.Thread(target=read) for _ in range(2)]
        for reader in readers:
            reader.start()
        try:
            sent = [self.send(self.second if n % 2 else self.first, 0.1 + 0.0001 * n)
                    for n in range(UPLOADS)]
        finally:
            done.set()
            for reader in readers:
                reader.join()
        self.assertEqual(failures, [])
        latest = {self.first: sent[-2], self.second: sent[-1]}
        ids = {item["uuid"]: item["id"] for item in get_json(
            OTHER["address"], f"/api/sessions?machine={self.first}")["items"]}
        for _ in range(READS):
            self.assertEqual(compared(OTHER["address"], self.first, self.second),
                             (200, [latest[self.first], latest[self.second]]))
            self.assertEqual(sorted(ranked(OTHER["address"], self.run_id)),
                             sorted([self.first, self.second]))
            self.assertIn(f'/session/{ids[latest[self.first]]}"',
                          standing(OTHER["address"], self.first))

        # Removed through the one: the other's next answers stand on the session before.
        status, _, body = call(ONE["address"], "DELETE", f"/api/sessions/{latest[self.first]}",
                               token=self.admin)
        self.assertEqual(status, 204, body)
        for _ in range(READS):
            self.assertEqual(compared(OTHER["address"], self.first)[1], [sent[-4]])
            self.assertEqual(call(OTHER["address"], "GET",
                                  f"/api/sessions/{latest[self.first]}")[0], 404)
            self.assertIn(f'/session/{ids[sent[-4]]}"', standing(OTHER["address"], self.first))

        # Every session the token sent withdrawn: out of both services' comparisons, ranking
        # and machine pages at once, though each had parsed those sessions before.
        withdrawn = serve_command(DB, "token", "revoke", f"pair-{self.run_id}", "--withdraw")
        self.assertEqual(withdrawn.returncode, 0, withdrawn.stderr)
        for address in (ONE["address"], OTHER["address"]) * READS:
            self.assertEqual(compared(address, self.first, self.second), (404, []))
            self.assertEqual(ranked(address, self.run_id), [])
            self.assertIn("No session stands for this machine", standing(address, self.first))
        self.assertIn(f'/session/{ids[first_uuid]}"',
                      page(OTHER["address"], f"/machine?name={self.first}"))

    def test_a_pool_stops_whole_on_sigterm(self) -> None:
        with tempfile.TemporaryDirectory() as folder:
            pool, address = start_service(DB, Path(folder) / "log", "--workers", "3")
            try:
                workers = [int(pid) for pid in Path(
                    f"/proc/{pool.pid}/task/{pool.pid}/children").read_text().split()]
                self.assertEqual(len(workers), 3)
                self.assertEqual(get_json(address, "/api/health"), {"status": "ok"})
                pool.send_signal(signal.SIGTERM)
                self.assertEqual(pool.wait(timeout=60), 0)
            finally:
                if pool.poll() is None:
                    os.killpg(pool.pid, signal.SIGKILL)
                    pool.wait()
            for worker in workers:
                self.assertFalse(Path(f"/proc/{worker}").exists(), worker)
            lines = [json.loads(line) for line in (Path(folder) / "log").read_text()
                     .splitlines() if line.startswith("{")]
        self.assertEqual([line.get("workers") for line in lines if line.get("event")],
                         [3])


if __name__ == "__main__":
    unittest.main(verbosity=2)
