"""The results service as a real process, where a quick test would pass by
luck: a token revoked after the service has checked it many times, one
upload sent by eight clients at the same moment, and bodies larger than the
limit sent without an honest Content-Length.

    service_edges_test.py SERVICE_STATE.json"""

from __future__ import annotations

import base64
import http.client
import json
import socket
import subprocess
import sys
import tempfile
import threading
import unittest
import uuid
from pathlib import Path

from service_support import (call, get_json, make_token, open_store, serve_command, state,
                             stored_uuids, upload_document)
from primebench_compare import store
from compare_support import SCRIPT
from primebench_compare.model.names import skeleton
from primebench_compare.model.upload import MAX_UPLOAD_BYTES
from servers import start_service

SERVICE = state(sys.argv.pop(1))
ADDRESS, DB = SERVICE["address"], SERVICE["db"]
TAG = "sqlite" if not DB.startswith("postgresql") else "postgresql"
CLIENTS = 8
MIB = 1 << 20


def revoke(name: str) -> None:
    subprocess.run([str(SCRIPT), "serve", "token", "revoke", name, "--db", DB], check=True,
                   capture_output=True, timeout=120)


def memory_kib(pid: int) -> dict[str, int]:
    """VmRSS and VmHWM (the most it has held) of a process, in KiB."""
    found = {}
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        key, _, value = line.partition(":")
        if key in ("VmRSS", "VmHWM"):
            found[key] = int(value.split()[0])
    return found


def padded(size: int) -> tuple[str, bytes]:
    """A good upload document made this many bytes long by blanks inside it,
    so that only the size can be why it is refused: (its UUID, its bytes)."""
    document = upload_document(machine=f"big-{TAG}")
    body = document.to_bytes()
    assert body.endswith(b"}")
    return document.uuid, body[:-1] + b" " * (size - len(body)) + b"}"


def send_raw(address: str, head: bytes, body: bytes, piece: int = 256 * 1024
             ) -> tuple[bytes, int]:
    """Send head and then body in pieces on one connection, stopping when the
    service answers or closes; (all that it answered, bytes of body sent)."""
    host, port = address.rsplit(":", 1)
    sent = 0
    with socket.create_connection((host, int(port)), timeout=120) as connection:
        connection.sendall(head)
        answer = b""
        try:
            while sent < len(body):
                connection.sendall(body[sent:sent + piece])
                sent += min(piece, len(body) - sent)
                connection.setblocking(False)
                try:
                    answer = connection.recv(65536)
                    if answer:
                        break
                except BlockingIOError:
                    pass
                finally:
                    connection.setblocking(True)
        except (BrokenPipeError, ConnectionResetError):
            pass  # closed by the service after its answer, which is still to be read
        connection.settimeout(120)
        try:
            while True:
                more = connection.recv(65536)
                if not more:
                    break
                answer += more
        except ConnectionResetError:
            pass
    return answer, sent


def chunked(body: bytes, piece: int) -> bytes:
    """body in the chunked transfer encoding, pieces of this size."""
    parts = [b"%x\r\n%s\r\n" % (len(body[at:at + piece]), body[at:at + piece])
             for at in range(0, len(body), piece)]
    return b"".join(parts) + b"0\r\n\r\n"


def status_of(answer: bytes) -> int:
    """The status of the first response in answer (0 when there is none)."""
    words = answer.split(b"\r\n", 1)[0].split()
    return int(words[1]) if len(words) > 1 and words[0].startswith(b"HTTP/") else 0


class RevokedTokenTest(unittest.TestCase):
    def test_a_token_checked_many_times_is_refused_at_once_when_revoked(self) -> None:
        name = f"leaked-{uuid.uuid4().hex[:8]}"
        token = make_token(DB, name, "upload")
        basic = {"Authorization": "Basic " + base64.b64encode(f"me:{token}".encode()).decode()}
        with tempfile.TemporaryDirectory() as folder:
            process, private = start_service(DB, Path(folder) / "log", "--private")
            try:
                reads = [("the API", "/api/machines", None), ("a page", "/", basic)]

                def read(path: str, headers: dict[str, str] | None) -> int:
                    return call(private, "GET", path, token=None if headers else token,
                                headers=headers)[0]

                def send(address: str) -> int:
                    return call(address, "POST", "/api/sessions",
                                upload_document(machine=f"leaked-{TAG}").to_bytes(), token)[0]

                # Checked many times over, by both services, so that each remembers it good.
                self.assertEqual(send(ADDRESS), 201)
                self.assertEqual(send(private), 201)
                for _ in range(10):
                    for label, path, headers in reads:
                        self.assertEqual(read(path, headers), 200, label)
                revoke(name)
                self.assertEqual(send(ADDRESS), 401)
                self.assertEqual(send(private), 401)
                for label, path, headers in reads:
                    with self.subTest(label):
                        self.assertEqual(read(path, headers), 401)
            finally:
                process.kill()
                process.wait()


def sent_at_once(token: str | list[str], bodies: list[bytes]) -> list[tuple[int, bytes]]:
    """Each body uploaded by a client of its own (with the token, or its own of a list),
    all at the same moment (each connected first, then all let go at once): the answers,
    in the order they came (status 0 and the error when a connection failed)."""
    host, port = ADDRESS.rsplit(":", 1)
    ready = threading.Barrier(len(bodies))
    answers: list[tuple[int, bytes]] = []
    lock = threading.Lock()
    tokens = iter(token if isinstance(token, list) else [token] * len(bodies))

    def client(body: bytes, token: str) -> None:
        connection = http.client.HTTPConnection(host, int(port), timeout=120)
        try:
            connection.connect()
            ready.wait(timeout=60)
            connection.request("POST", "/api/sessions", body=body,
                               headers={"Authorization": f"Bearer {token}",
                                        "Content-Type": "application/json"})
            answer = connection.getresponse()
            got = (answer.status, answer.read())
        except OSError as error:
            got = (0, str(error).encode())
        finally:
            connection.close()
        with lock:
            answers.append(got)

    threads = [threading.Thread(target=client, args=(body, next(tokens))) for body in bodies]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=300)
    return answers


class SameUploadAtOnceTest(unittest.TestCase):
    def test_one_document_from_eight_clients_at_the_same_moment_is_stored_once(self) -> None:
        token = make_token(DB, f"eight-{uuid.uuid4().hex[:8]}", "upload")
        # The token is checked once first, so that the clients do not wait on its scrypt
        # one after the other and so arrive apart.
        warm = upload_document(machine=f"at-once-{TAG}")
        self.assertEqual(call(ADDRESS, "POST", "/api/sessions", warm.to_bytes(), token)[0], 201)
        for attempt in range(3):
            document = upload_document(machine=f"at-once-{TAG}", rounds=30)
            answers = sent_at_once(token, [document.to_bytes()] * CLIENTS)
            with self.subTest(attempt=attempt):
                self.assertEqual(len(answers), CLIENTS)
                self.assertEqual(sorted(status for status, _ in answers),
                                 [200] * (CLIENTS - 1) + [201], answers)
                self.assertEqual(sorted(json.loads(text)["stored"] for _, text in answers),
                                 [False] * (CLIENTS - 1) + [True])
                self.assertEqual(stored_uuids(DB).count(document.uuid), 1)


class SpellingsAtOnceTest(unittest.TestCase):
    ROUNDS = 10  # the race is lost only now and then

    def test_a_new_machine_sent_at_once_under_eight_spellings_is_one_machine(self) -> None:
        """Eight sessions of one new machine, each under its own spelling, at the same
        moment, round after round: one machine is stored, whichever came first. Spellings
        that differ by case are one machine's, filed under the first; spellings that only
        look alike (a digit for a letter) are refused but the first."""
        token = make_token(DB, f"spellings-{uuid.uuid4().hex[:8]}", "upload")
        warm = upload_document(machine=f"spellings-warm-{TAG}")
        self.assertEqual(call(ADDRESS, "POST", "/api/sessions", warm.to_bytes(), token)[0], 201)

        def cased(base: str, variant: int) -> str:
            """Each spelling upper-cases its own choice of letters."""
            return "".join(c.upper() if variant >> (at % 3) & 1 else c
                           for at, c in enumerate(base))

        def looking_alike(base: str, variant: int) -> str:
            """Each spelling writes its own choice of three letters as digits."""
            swaps = iter([("o", "0"), ("l", "1"), ("o", "0")])
            return "".join(next(swaps)[variant >> at & 1] if c == "*" else c
                           for at, c in enumerate(base[:3])) + base[3:]

        # (case, how the spellings are made, the statuses they get, sessions stored)
        cases = [("case", cased, [201] * CLIENTS, CLIENTS),
                 ("look-alikes", looking_alike, [201] + [422] * (CLIENTS - 1), 1)]
        for case, spell, statuses, stored in cases:
            for attempt in range(self.ROUNDS):
                with self.subTest(case, attempt=attempt):
                    base = ("***" if spell is looking_alike else "race-x") + \
                        f"-{TAG}-{uuid.uuid4().hex[:6]}"
                    self.one_round([spell(base, variant) for variant in range(CLIENTS)],
                                   token, statuses, stored)

    def one_round(self, spellings: list[str], token: str, statuses: list[int],
                  stored: int) -> None:
        self.assertEqual(len({skeleton(name) for name in spellings}), 1, spellings)
        answers = sent_at_once(token, [upload_document(machine=name).to_bytes()
                                       for name in spellings])
        self.assertEqual(sorted(status for status, _ in answers), statuses, answers)
        db = open_store(DB)
        try:
            listed = [m for m in store.list_machines(db)
                      if skeleton(m.name) == skeleton(spellings[0])]
        finally:
            db.close()
        self.assertEqual([(m.name in spellings, m.sessions) for m in listed], [(True, stored)],
                         listed)
        # Each refused one names the machine that was stored.
        for status, text in answers:
            if status == 422:
                self.assertIn(f"looks like the machine {listed[0].name!r} but is not it",
                              json.loads(text)["error"])


class OwnersAtOnceTest(unittest.TestCase):
    ROUNDS = 10

    def test_a_new_machine_sent_at_once_by_eight_tokens_has_one_owner(self) -> None:
        """Eight tokens file one new machine (each in its own case) at the same moment,
        round after round: the first owns it, the other seven are refused, and the machine
        holds the owner's session alone."""
        run = uuid.uuid4().hex[:8]
        names = [f"claim-{n}-{run}" for n in range(CLIENTS)]
        tokens = [make_token(DB, name, "upload") for name in names]
        # Each token checked once first, so that the clients do not wait on its scrypt.
        for token, name in zip(tokens, names):
            warm = upload_document(machine=f"{name}-warm-{TAG}")
            self.assertEqual(call(ADDRESS, "POST", "/api/sessions", warm.to_bytes(), token)[0],
                             201)
        for attempt in range(self.ROUNDS):
            with self.subTest(attempt=attempt):
                machine = f"claimed-{TAG}-{run}-{attempt}"
                bodies = [upload_document(machine=machine.upper() if n % 2 else machine)
                          .to_bytes() for n in range(CLIENTS)]
                answers = sent_at_once(tokens, bodies)
                self.assertEqual(sorted(status for status, _ in answers),
                                 [201] + [403] * (CLIENTS - 1), answers)
                for status, text in answers:
                    if status == 403:
                        self.assertTrue(json.loads(text)["error"].endswith(
                            "belongs to another token: file under a name of your own, or ask "
                            "an admin to share it (serve machine share)"), text)
                owners = [line.split("\t") for line in serve_command(DB, "machine", "list")
                          .stdout.splitlines() if line.split("\t")[0].lower() == machine]
                self.assertEqual(len(owners), 1, owners)
                self.assertIn(owners[0][1], names)
                sessions = get_json(ADDRESS, f"/api/sessions?machine={machine}")["items"]
                self.assertEqual([item["token"] for item in sessions], [owners[0][1]])


class StreamedSizeTest(unittest.TestCase):
    """Each on a service of its own, so that what it has held at most is this body's doing."""

    def setUp(self) -> None:
        self.folder = tempfile.TemporaryDirectory()
        self.process, self.address = start_service(DB, Path(self.folder.name) / "log")
        self.token = make_token(DB, f"big-{uuid.uuid4().hex[:8]}", "upload")
        # A first upload: the token's scrypt and the first store calls have taken their memory.
        self.assertEqual(call(self.address, "POST", "/api/sessions",
                              upload_document(machine=f"big-{TAG}").to_bytes(),
                              self.token)[0], 201)

    def tearDown(self) -> None:
        self.process.kill()
        self.process.wait()
        self.folder.cleanup()

    def head(self, framing: str) -> bytes:
        return (f"POST /api/sessions HTTP/1.1\r\nHost: {self.address}\r\n"
                f"Authorization: Bearer {self.token}\r\nContent-Type: application/json\r\n"
                # Its answer then ends where the service closes the connection.
                f"Connection: close\r\n{framing}\r\n\r\n").encode()

    def test_bodies_over_the_limit_are_refused_unread(self) -> None:
        key, body = padded(64 * MIB)
        cases = [
            # name, the head's framing line, what is sent, statuses allowed
            ("chunked, no Content-Length", "Transfer-Encoding: chunked",
             chunked(body, 64 * 1024), (413,)),
            ("a Content-Length smaller than the body", "Content-Length: 4096", body,
             (400, 413, 422)),
        ]
        for name, framing, sent_body, statuses in cases:
            with self.subTest(name):
                before = memory_kib(self.process.pid)
                answer, sent = send_raw(self.address, self.head(framing), sent_body)
                after = memory_kib(self.process.pid)
                # Read no further than the limit: neither held, nor all taken in.
                grown = after["VmHWM"] - before["VmHWM"]
                self.assertLess(grown, 16 * 1024, f"grew by {grown} KiB")
                self.assertLess(sent, 32 * MIB)
                self.assertIn(status_of(answer), statuses, answer[:300])
                self.assertIsNone(self.process.poll())
                self.assertNotIn(key, stored_uuids(DB))
        # Just over the limit, chunked, the same answer; just under it, stored.
        for size, status in ((MAX_UPLOAD_BYTES + 1, 413), (MAX_UPLOAD_BYTES, 201)):
            with self.subTest(size=size):
                key, body = padded(size)
                answer, _ = send_raw(self.address, self.head("Transfer-Encoding: chunked"),
                                     chunked(body, 64 * 1024))
                self.assertEqual(status_of(answer), status, answer[:300])
                self.assertEqual(key in stored_uuids(DB), status == 201)


if __name__ == "__main__":
    unittest.main(verbosity=2)
