"""What one request may cost the service before any of its work: the head of a request
(its request line and headers) is measured as it arrives, before the HTTP parser and the
application see it, the way a front proxy's buffers bound it; a head that does not come
whole in time is answered 408, and so is a body that stops coming. protocol(log) gives
the uvicorn protocol that does so, each refusal a line of the service's log with no
traceback; read_body reads an upload's body within its size and time."""

from __future__ import annotations

import asyncio
import http
import json
import logging
import time
from typing import IO, Any

import h11
from starlette.requests import ClientDisconnect, Request
from uvicorn.protocols.http.h11_impl import H11Protocol  # type: ignore[import]

from .. import log as service_log

MAX_REQUEST_LINE = 8 * 1024  # bytes of "GET /path?query HTTP/1.1": else 414
MAX_HEAD = 16 * 1024  # bytes of the request line and every header together: else 431
HEAD_SECONDS = 10.0  # from a head's first byte to its last
BODY_IDLE_SECONDS = 15.0  # the longest wait for the next piece of a body
BODY_SECONDS = 120.0  # a whole body, 1 MiB at about 70 kbit/s
LINGER_SECONDS = 2.0  # a refused client's bytes read (and dropped) before the close


class Refused(Exception):
    """A request refused for what its client sent or failed to send."""

    def __init__(self, status: int, message: str) -> None:
        super().__init__(message)
        self.status = status
        self.message = message


def head_refusal(head: bytes) -> tuple[int, str] | None:
    """(status, reason) when the start of a request, as far as it has come, is already
    longer than it may be; None while it may still be a request. The request line is
    counted without its line ending, the head up to the blank line that ends it."""
    if head.find(b"\n", 0, MAX_REQUEST_LINE + 2) < 0 and len(head) > MAX_REQUEST_LINE + 1:
        return 414, (f"the request line (method, path and query) is longer than "
                     f"{MAX_REQUEST_LINE} bytes")
    if head.find(b"\n\r\n", 0, MAX_HEAD + 2) < 0 and head.find(b"\n\n", 0, MAX_HEAD + 1) < 0 \
            and len(head) > MAX_HEAD + 2:
        return 431, f"the request line and headers are longer than {MAX_HEAD} bytes"
    return None


def _refusal_bytes(status: int, reason: str) -> bytes:
    body = json.dumps({"error": reason}).encode()
    phrase = http.HTTPStatus(status).phrase
    return (f"HTTP/1.1 {status} {phrase}\r\ncontent-type: application/json\r\n"
            f"content-length: {len(body)}\r\nconnection: close\r\n"
            f"x-content-type-options: nosniff\r\n\r\n").encode() + body


QUIET = logging.getLogger("uvicorn.error.requests")
# Set by the protocol in a call's scope when the body it is reading is refused (a bad
# chunk): the call's own line of the log then says why, and there is one line.
REFUSED_KEY = "primebench.refused"


class BoundedProtocol(H11Protocol):  # type: ignore[misc]
    """uvicorn's HTTP/1.1 protocol, with the head of each request bounded before h11
    parses it, and h11's own refusals (a request that is not HTTP) answered as every
    refusal is: {"error": reason}, a line of the log, no traceback."""

    log: service_log.Log  # set by protocol()

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        # Our own bound comes first; h11's is only a backstop past it.
        self.conn = h11.Connection(h11.SERVER, max_incomplete_event_size=2 * MAX_HEAD)
        self.head_timer: asyncio.TimerHandle | None = None
        self.refused = False
        # uvicorn logs each request h11 cannot read as a warning with its traceback: a
        # client's fault, which the log's line names; a fault of the service stays an
        # error, with its traceback, on stderr.
        QUIET.setLevel(logging.ERROR)  # here: uvicorn's logging set-up resets it
        self.logger = QUIET

    def data_received(self, data: bytes) -> None:
        if self.refused:
            return  # read and dropped until the close, so the answer is not lost
        if self.conn.their_state is h11.IDLE:
            pending, _ = self.conn.trailing_data
            found = head_refusal(pending + data)
            if found is not None:
                self.refuse(*found, pending + data)
                return
            if self.head_timer is None:
                self.head_timer = self.loop.call_later(HEAD_SECONDS, self.head_late)
        super().data_received(data)
        if self.conn.their_state is not h11.IDLE and self.head_timer is not None:
            self.head_timer.cancel()
            self.head_timer = None

    def head_late(self) -> None:
        self.head_timer = None
        if self.conn.their_state is h11.IDLE and self.transport is not None \
                and not self.transport.is_closing():
            pending, _ = self.conn.trailing_data
            self.refuse(408, f"the request's head did not come whole within "
                             f"{HEAD_SECONDS:g} seconds", pending)

    def send_400_response(self, msg: str) -> None:
        self.refuse(400, "the request is not HTTP/1.1 that can be read (its head, or "
                         "the chunks of its body)", b"")

    def refuse(self, status: int, reason: str, head: bytes) -> None:
        self.refused = True
        if self.head_timer is not None:
            self.head_timer.cancel()
            self.head_timer = None
        cycle = self.cycle
        if cycle is not None and not cycle.response_complete:
            # A body that is not HTTP (a bad chunk): the call being served sees its
            # client gone, and what it answers is dropped.
            cycle.scope[REFUSED_KEY] = (status, reason)
            cycle.disconnected = True
            cycle.message_event.set()
        answer = _refusal_bytes(status, reason)
        first = head[:300].split(b"\r\n", 1)[0].decode("latin-1").split(" ")
        if cycle is None or cycle.response_complete:
            self.log.write(service_log.logged({
                "client": self.client[0] if self.client else None,
                "method": first[0][:20] if len(first) > 1 else None,
                "path": first[1][:200] if len(first) > 1 else None,
                "status": status, "ms": 0.0, "bytes": len(answer), "reason": reason}))
        transport = self.transport
        if transport is None or transport.is_closing():
            return
        if cycle is not None and cycle.response_started:
            transport.close()  # an answer is half sent: nothing more can be said
            return
        transport.write(answer)
        if transport.can_write_eof():
            transport.write_eof()
        # The client may still be sending: close once it has read the answer (its
        # close ends the connection) or after a while, not at once, as a close with
        # unread bytes would reset the connection before the answer is read.
        self.loop.call_later(LINGER_SECONDS, transport.close)

    def connection_lost(self, exc: Exception | None) -> None:
        if self.head_timer is not None:
            self.head_timer.cancel()
            self.head_timer = None
        super().connection_lost(exc)



def protocol(log: service_log.Log) -> type:
    """The protocol uvicorn is to serve with (its http), writing its lines to log."""
    return type("Bounded", (BoundedProtocol,), {"log": log})


async def read_body(request: Request, limit: int, keep: bool = True,
                    into: IO[bytes] | None = None) -> bytes:
    """The request's body (read and dropped when not keep; written to into, a file, when
    given, so that none of it is held), at most limit bytes (Refused 413 past it, told or
    sent), whole within BODY_SECONDS and never BODY_IDLE_SECONDS without a piece (408); a
    client gone before its body is whole (cut short, a bad chunk) is Refused 400."""
    def refuse_larger(size: int) -> None:
        if size > limit:
            raise Refused(413, f"the upload is larger than {limit} bytes")

    length = request.headers.get("content-length", "")
    if length.isdigit():  # said before it is sent; the stream is held to it too
        refuse_larger(int(length[:20]))
    body, size = bytearray(), 0
    deadline = time.monotonic() + BODY_SECONDS
    pieces = request.stream().__aiter__()
    while True:
        wait = min(BODY_IDLE_SECONDS, deadline - time.monotonic())
        try:
            chunk = await asyncio.wait_for(pieces.__anext__(), max(wait, 0.0))
        except StopAsyncIteration:
            return bytes(body)
        except asyncio.TimeoutError:
            raise Refused(408, "the body did not come in time (a piece every "
                               f"{BODY_IDLE_SECONDS:g} s, the whole within "
                               f"{BODY_SECONDS:g} s)") from None
        except ClientDisconnect:
            status, reason = request.scope.get(
                REFUSED_KEY, (400, "the client went away before its body was whole"))
            raise Refused(status, reason) from None
        size += len(chunk)
        refuse_larger(size)
        if into is not None:
            into.write(chunk)
        elif keep:
            body += chunk


async def drain(request: Request, limit: int) -> None:
    """Read and drop what is left of a body refused before it was read (at most limit
    bytes, within the body's time), so that the client, still sending, reads the answer
    rather than a reset connection; nothing of it is kept or parsed."""
    try:
        await read_body(request, limit, keep=False)
    except Refused:
        pass
