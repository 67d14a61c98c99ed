"""Each token's share of a real service: a pool of two workers over one PostgreSQL store,
started here with small limits (3 uploads a minute, 2 new machines a day), whose workers
count together; past a limit an upload is 429 with Retry-After and one line, and other
tokens go on; an admin's own limits for a token take effect at its next upload.

    quotas_test.py POSTGRES_STATE.json"""

from __future__ import annotations

import json
import socket
import sys
import tempfile
import time
import unittest
import uuid
from pathlib import Path

from service_support import call, make_token, serve_command, upload_document
from servers import start_service
from primebench_compare.model.upload import MAX_UPLOAD_BYTES

DB = json.loads(Path(sys.argv.pop(1)).read_text())["url"]
UPLOADS, MACHINES = 3, 2


def slowly(address: str, token: str, body: bytes) -> bytes:
    """An upload sent 64 KiB at a time, a pause after each: what the service answered."""
    host, port = address.rsplit(":", 1)
    with socket.create_connection((host, int(port)), timeout=60) as connection:
        connection.sendall(f"POST /api/sessions HTTP/1.1\r\nHost: {address}\r\nAuthorization: "
                           f"Bearer {token}\r\nContent-Length: {len(body)}\r\nConnection: "
                           f"close\r\n\r\n".encode())
        for start in range(0, len(body), 64 * 1024):
            connection.sendall(body[start:start + 64 * 1024])
            time.sleep(0.02)
        answer = b""
        while chunk := connection.recv(65536):
            answer += chunk
    return answer


class QuotasTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls) -> None:
        cls.folder = tempfile.TemporaryDirectory()
        cls.process, cls.address = start_service(
            DB, Path(cls.folder.name) / "log", "--workers", "2",
            "--uploads-per-minute", str(UPLOADS), "--new-machines-per-day", str(MACHINES))

    @classmethod
    def tearDownClass(cls) -> None:
        cls.process.terminate()
        cls.process.wait(60)
        cls.folder.cleanup()

    def token(self) -> tuple[str, str]:
        name = f"quota-{uuid.uuid4().hex[:8]}"
        return name, make_token(DB, name, "upload")

    def upload(self, token: str, machine: str) -> tuple[int, dict[str, str], object]:
        # Each on a connection of its own, which either worker may take.
        status, headers, body = call(self.address, "POST", "/api/sessions",
                                     upload_document(machine=machine).to_bytes(), token)
        return status, headers, json.loads(body)

    def test_uploads_past_a_minute_s_share_wait_and_others_go_on(self) -> None:
        name, token = self.token()
        machine = f"quota-box-{uuid.uuid4().hex[:8]}"
        statuses = [self.upload(token, machine)[0] for _ in range(UPLOADS)]
        self.assertEqual(statuses, [201] * UPLOADS)
        status, headers, body = self.upload(token, machine)
        self.assertEqual(status, 429)
        self.assertIn(int(headers["retry-after"]), range(1, 62))
        self.assertEqual(body, {"error": f"the token {name!r} has sent {UPLOADS} uploads this "
                                         f"minute, as many as it may: try again in "
                                         f"{headers['retry-after']} s"})
        # A body refused before it is read still gets its answer, sent as a slow client
        # sends it: the service reads it to its end (and drops it) rather than closing on a
        # client that is still sending.
        big = upload_document(machine=machine).to_bytes()
        big = big[:-1] + b" " * (MAX_UPLOAD_BYTES - len(big)) + b"}"
        self.assertEqual(slowly(self.address, token, big).split(b"\r\n", 1)[0],
                         b"HTTP/1.1 429 Too Many Requests")
        # Another token's share is its own.
        _, other = self.token()
        self.assertEqual(self.upload(other, f"{machine}-other")[0], 201)
        # An admin's word counts from the next upload, and undone, the count stands.
        done = serve_command(DB, "token", "limits", name, "--uploads-per-minute", "10")
        self.assertEqual((done.returncode, done.stdout),
                         (0, f"token {name!r}: uploads a minute 10; new machines a day "
                             f"service setting\n"))
        self.assertEqual(self.upload(token, machine)[0], 201)
        serve_command(DB, "token", "limits", name, "--uploads-per-minute", "service")
        self.assertEqual(self.upload(token, machine)[0], 429)

    def test_an_upload_refused_for_its_token_is_answered_to_a_client_still_sending(self
                                                                                   ) -> None:
        # As a body past a token's share: read to its end and dropped, then answered.
        big = upload_document(machine=f"quota-unknown-{uuid.uuid4().hex[:8]}").to_bytes()
        big = big[:-1] + b" " * (MAX_UPLOAD_BYTES - len(big)) + b"}"
        self.assertEqual(slowly(self.address, "pbt_not_known", big).split(b"\r\n", 1)[0],
                         b"HTTP/1.1 401 Unauthorized")

    def test_new_machines_past_a_day_s_share_are_429_but_known_ones_go_on(self) -> None:
        name, token = self.token()
        serve_command(DB, "token", "limits", name, "--uploads-per-minute", "100")
        machines = [f"quota-new-{uuid.uuid4().hex[:8]}" for _ in range(MACHINES + 1)]
        statuses = [self.upload(token, machine)[0] for machine in machines]
        self.assertEqual(statuses, [201] * MACHINES + [429])
        status, headers, body = self.upload(token, machines[-1])
        self.assertEqual(status, 429)
        self.assertGreater(int(headers["retry-after"]), 86_000)
        self.assertIn(f"the token {name!r} has sent {MACHINES} new machines today", str(body))
        self.assertEqual(self.upload(token, machines[0])[0], 201)  # known: not new
        unknown = serve_command(DB, "token", "limits", "no-such-token")
        self.assertEqual((unknown.returncode, unknown.stderr),
                         (2, "bench/compare: no token named 'no-such-token' (serve token list "
                             "shows them)\n"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
