"""What one request may cost the running service, sent as a hostile client sends it, on
raw sockets: a request line or head past its bound is answered 414 or 431 before it is
parsed, a head or body that stops coming 408, a client gone in the middle of its body or
sending chunks that are not HTTP a 400; each refusal one line of the log, never a 5xx or
a traceback, and the service answers the next call.

    bounds_test.py SERVICE_STATE.json"""

from __future__ import annotations

import json
import socket
import sys
import threading
import time
import unittest
import uuid
from pathlib import Path
from typing import Any

from service_support import call, make_token, state, upload_document
from primebench_compare.web.service.bounds import (BODY_IDLE_SECONDS, HEAD_SECONDS, MAX_HEAD,
                                                   MAX_REQUEST_LINE)

STATE = sys.argv.pop(1)
SERVICE = state(STATE)
ADDRESS, DB = SERVICE["address"], SERVICE["db"]
LOG = Path(STATE).with_suffix(".log")  # the service's stdout and stderr, as the fixture keeps them
HOST, PORT = ADDRESS.rsplit(":", 1)
LINE_WORDS = "the request line (method, path and query) is longer than 8192 bytes"
HEAD_WORDS = "the request line and headers are longer than 16384 bytes"


def refusal(status: str, words: str) -> bytes:
    """The whole answer of a request refused before it is parsed."""
    body = json.dumps({"error": words}).encode()
    return (f"HTTP/1.1 {status}\r\ncontent-type: application/json\r\ncontent-length: "
            f"{len(body)}\r\nconnection: close\r\nx-content-type-options: nosniff\r\n\r\n"
            ).encode() + body


def exchange(data: bytes, piece: int | None = None, close_write: bool = False,
             timeout: float = 60) -> bytes:
    """Send data (in pieces of this size, when given), then read until the service
    closes: all it answered."""
    with socket.create_connection((HOST, int(PORT)), timeout=timeout) as connection:
        step = piece or len(data) or 1
        try:
            for start in range(0, len(data), step):
                connection.sendall(data[start:start + step])
        except (BrokenPipeError, ConnectionResetError):
            pass  # refused while still sending: the answer is read below
        if close_write:
            connection.shutdown(socket.SHUT_WR)
        answer = b""
        while chunk := connection.recv(65536):
            answer += chunk
        return answer


def get(target: str, headers: str = "") -> bytes:
    # Connection: close, so that a call answered ends where the service closes.
    return (f"GET {target} HTTP/1.1\r\nHost: {ADDRESS}\r\nConnection: close\r\n{headers}"
            f"\r\n").encode()


def line_of(length: int) -> str:
    """A target whose request line ("GET target HTTP/1.1") is this many bytes: an API
    path no call has."""
    padding = length - len("GET /api/ HTTP/1.1")
    return "/api/" + "x" * padding


def head_of(length: int) -> bytes:
    """A request for /api/health whose head (request line and headers, their line
    endings included, the blank line that ends it not) is this many bytes."""
    start = get("/api/health")[:-2]  # without the blank line
    filler = length - len(start) - len("X-Fill: \r\n")
    return start + b"X-Fill: " + b"f" * filler + b"\r\n\r\n"


class BoundsTest(unittest.TestCase):
    def setUp(self) -> None:
        self.log_start = LOG.stat().st_size

    def added_log(self) -> str:
        with LOG.open("rb") as log:
            log.seek(self.log_start)
            return log.read().decode(errors="replace")

    def lines(self, count: int = 0, **having: Any) -> list[dict[str, Any]]:
        """The log's lines since the test began that have these fields; waits (a minute
        at most) until there are count of them, as a call's line is written once the
        call has ended, which may be after its client is gone."""
        deadline = time.monotonic() + 60
        while True:
            lines = [json.loads(text) for text in self.added_log().splitlines()
                     if text.startswith("{")]
            found = [line for line in lines if all(line.get(k) == v for k, v in having.items())]
            if len(found) >= count or time.monotonic() > deadline:
                return found
            time.sleep(0.1)

    def tearDown(self) -> None:
        added = self.added_log()
        self.assertNotIn("Traceback", added)
        self.assertNotIn("Exception", added)
        self.assertEqual(call(ADDRESS, "GET", "/api/health")[0], 200)

    def test_heads_past_their_bounds_are_refused_before_they_are_parsed(self) -> None:
        big_query = get("/api/health?q=" + "a" * 100_000)
        big_header = get("/api/health", "X-Big: " + "b" * 1_000_000 + "\r\n")
        self.assertEqual(len(head_of(MAX_HEAD)), MAX_HEAD + 2)
        cases = [
            # name, what is sent, in pieces of, the answer's start, or the whole answer
            ("a query of 100 KB", big_query, None, refusal("414 Request-URI Too Long", LINE_WORDS)),
            ("a query of 100 KB, a KB at a time", big_query, 1024,
             refusal("414 Request-URI Too Long", LINE_WORDS)),
            ("a request line of the most bytes", get(line_of(MAX_REQUEST_LINE)), None,
             b"HTTP/1.1 404 "),
            ("a request line of a byte more", get(line_of(MAX_REQUEST_LINE + 1)), None,
             refusal("414 Request-URI Too Long", LINE_WORDS)),
            ("a header of 1 MB", big_header, None,
             refusal("431 Request Header Fields Too Large", HEAD_WORDS)),
            ("a header of 1 MB, 64 KB at a time", big_header, 64 * 1024,
             refusal("431 Request Header Fields Too Large", HEAD_WORDS)),
            ("a head of the most bytes", head_of(MAX_HEAD), None, b"HTTP/1.1 200 "),
            ("a head of a byte more", head_of(MAX_HEAD + 1), None,
             refusal("431 Request Header Fields Too Large", HEAD_WORDS)),
        ]
        for name, sent, piece, answer in cases:
            with self.subTest(name):
                got = exchange(sent, piece)
                if answer.endswith(b"}"):
                    self.assertEqual(got, answer)
                else:
                    self.assertTrue(got.startswith(answer), got[:200])
        refused = [line for line in self.lines(6) if line.get("status") in (414, 431)]
        self.assertEqual([line["status"] for line in refused], [414, 414, 414, 431, 431, 431])
        self.assertEqual(refused[0]["path"], "/api/health?q=" + "a" * 186)
        self.assertEqual(refused[0]["reason"], LINE_WORDS)

    def test_a_client_gone_or_breaking_its_body_is_refused_as_its_fault(self) -> None:
        name = f"bounds-{uuid.uuid4().hex[:8]}"
        token = make_token(DB, name, "upload")
        body = upload_document(machine="bounds-box").to_bytes()
        head = (f"POST /api/sessions HTTP/1.1\r\nHost: {ADDRESS}\r\nAuthorization: Bearer "
                f"{token}\r\nContent-Type: application/json\r\n").encode()
        # Half the body of its Content-Length, then gone: nobody reads the answer.
        self.assertEqual(exchange(head + f"Content-Length: {len(body)}\r\n\r\n".encode()
                                  + body[:len(body) // 2], close_write=True), b"")
        bad_chunk = "the request is not HTTP/1.1 that can be read (its head, or the " \
                    "chunks of its body)"
        self.assertEqual(exchange(head + b"Transfer-Encoding: chunked\r\n\r\n"
                                  + b"zz\r\n" + body[:100] + b"\r\n"),
                         refusal("400 Bad Request", bad_chunk))
        mine = self.lines(2, token=name)
        # In the order the calls ended, which is not the order they were sent in.
        self.assertEqual(sorted((line["status"], line["outcome"], line["reason"])
                                for line in mine),
                         [(400, "refused", "the client went away before its body was whole"),
                          (400, "refused", bad_chunk)])

    def test_a_head_or_a_body_that_stops_coming_is_408(self) -> None:
        token = make_token(DB, f"bounds-{uuid.uuid4().hex[:8]}", "upload")
        answers: dict[str, bytes] = {}

        def slow(name: str, sent: bytes) -> None:
            answers[name] = exchange(sent, timeout=60)

        upload = (f"POST /api/sessions HTTP/1.1\r\nHost: {ADDRESS}\r\nAuthorization: Bearer "
                  f"{token}\r\nContent-Length: 5000\r\n\r\n{{\"id\": ").encode()
        threads = [threading.Thread(target=slow, args=("head", b"GET /api/health HTTP/1.1\r\n")),
                   threading.Thread(target=slow, args=("body", upload))]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(answers["head"], refusal(
            "408 Request Timeout",
            f"the request's head did not come whole within {HEAD_SECONDS:g} seconds"))
        status, _, rest = answers["body"].partition(b"\r\n")
        self.assertEqual(status, b"HTTP/1.1 408 Request Timeout")
        self.assertEqual(json.loads(rest.partition(b"\r\n\r\n")[2]), {
            "error": f"the body did not come in time (a piece every {BODY_IDLE_SECONDS:g} "
                     f"s, the whole within 120 s)"})


if __name__ == "__main__":
    unittest.main(verbosity=2)
