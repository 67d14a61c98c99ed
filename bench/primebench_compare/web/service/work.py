"""Where an upload's reading and figure work are done, so that one client's large bodies
cannot hold back another's small one: a small body in a thread of the service, as a
call's other work; a large one in one of a few processes of its own (Python runs one
thread at a time, and a parse of a large document would hold the others for as long). An
upload in the rows form is written to a file of its own as it comes (spooled), never held,
and read from it a line at a time.

A large upload may hold some 800,000 runs, so the service holds few at once: a token has
one large upload in the service at a time (another is answered 429 before its body is
read, so that a token sending many shares the processes with nobody), and LARGE_AT_ONCE
of them, all tokens together, are worked out and stored at once, the rest waiting their
turn with their bodies on disk."""

from __future__ import annotations

import asyncio
import contextlib
import multiprocessing
import os
import shutil
import tempfile
from concurrent.futures import ProcessPoolExecutor
from typing import IO, AsyncIterator, Iterator

from starlette.concurrency import run_in_threadpool

from ...figures import stats
from ...model import Run, Session
from ...model.upload import Upload
from ...model.upload_form import read_rows, read_upload

SMALL_BODY = 64 * 1024  # bytes: a session of a few builds and a hundred rounds
HEAVY_PROCESSES = 2
LARGE_AT_ONCE = HEAVY_PROCESSES  # large uploads whose runs the service holds at once
LARGE_RETRY_SECONDS = 5  # a token's next large upload: after its last is answered

Worked = tuple[Upload, Session, list[Run], "str | None"]


def read_and_work_out(body: bytes | str, copies: int = 1) -> Worked:
    """The upload of the copies it says (BadUpload when refused), sent as bytes or in the
    rows form in the file named, its session and runs with every figure worked out from
    the runs, and the first figure it states otherwise."""
    if isinstance(body, str):
        with open(body, "rb") as lines:
            sent = read_rows(lines, copies)
    else:
        sent = read_upload(body, copies)
    session, runs, differs = stats.worked_out(sent.session, sent.runs)
    return sent, session, runs, differs


def large(said_length: str) -> bool:
    """Whether a body of this Content-Length (as sent; none said: of any size) is large."""
    return not said_length.isdigit() or int(said_length[:20]) > SMALL_BODY


class Work:
    """The processes for large uploads (started at the first); the tokens with a large
    upload in the service, and the turns of those whose runs it holds."""

    def __init__(self) -> None:
        self.pool: ProcessPoolExecutor | None = None
        self.folder: str | None = None
        self.large_tokens: set[str] = set()
        self.turns: asyncio.Semaphore | None = None  # made on the service's loop

    def take_large(self, token: str) -> bool:
        """Count a large upload of the token in, before its body is read; False when it
        has one in the service already."""
        if token in self.large_tokens:
            return False
        self.large_tokens.add(token)
        return True

    def give_back_large(self, token: str) -> None:
        self.large_tokens.discard(token)

    @contextlib.asynccontextmanager
    async def turn(self) -> AsyncIterator[None]:
        """One of the LARGE_AT_ONCE turns of a large upload read whole, for its work and
        its storing; waited for in order."""
        if self.turns is None:
            self.turns = asyncio.Semaphore(LARGE_AT_ONCE)
        async with self.turns:
            yield

    @contextlib.contextmanager
    def spooled(self) -> Iterator[IO[bytes]]:
        """A file of the service's own (0600 in a folder of 0700) for one upload's body,
        removed when done."""
        if self.folder is None:
            self.folder = tempfile.mkdtemp(prefix="primebench-uploads-")
        file = tempfile.NamedTemporaryFile(dir=self.folder, delete=False)
        try:
            yield file
        finally:
            file.close()
            os.unlink(file.name)

    async def upload(self, body: bytes | str, copies: int = 1) -> Worked:
        """The upload's work, of its bytes or of the spooled file named."""
        if (len(body) if isinstance(body, bytes) else os.path.getsize(body)) <= SMALL_BODY:
            return await run_in_threadpool(read_and_work_out, body, copies)
        if self.pool is None:
            # Spawned, not forked: the service has threads, whose locks a fork copies.
            self.pool = ProcessPoolExecutor(HEAVY_PROCESSES, multiprocessing.get_context("spawn"))
        return await asyncio.get_running_loop().run_in_executor(
            self.pool, read_and_work_out, body, copies)

    def close(self) -> None:
        if self.pool is not None:
            self.pool.shutdown(cancel_futures=True)
        if self.folder is not None:
            shutil.rmtree(self.folder, ignore_errors=True)
