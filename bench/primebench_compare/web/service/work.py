"""Where an upload's reading and figure work are done, so that one client's large bodies
cannot hold back another's small one: a small body in a thread of the service, as a
call's other work; a large one in one of a few processes of its own (Python runs one
thread at a time, and a parse of a large document would hold the others for as long),
one at a time for each token, so that a token sending many shares them with nobody."""

from __future__ import annotations

import asyncio
import multiprocessing
from concurrent.futures import ProcessPoolExecutor

from starlette.concurrency import run_in_threadpool

from ...figures import stats
from ...model import Run, Session
from ...model.upload import Upload
from ...model.upload_form import read_upload

SMALL_BODY = 64 * 1024  # bytes: a session of a few builds and a hundred rounds
HEAVY_PROCESSES = 2

Worked = tuple[Upload, Session, list[Run], "str | None"]


def read_and_work_out(body: bytes, copies: int = 1) -> Worked:
    """The upload of the copies it says (BadUpload when refused), its session and runs
    with every figure worked out from the runs, and the first figure it states otherwise."""
    sent = read_upload(body, copies)
    session, runs, differs = stats.worked_out(sent.session, sent.runs)
    return sent, session, runs, differs


class Work:
    """The processes for large uploads (started at the first), and a lock a token (kept:
    an admin makes the tokens, so they are few)."""

    def __init__(self) -> None:
        self.pool: ProcessPoolExecutor | None = None
        self.tokens: dict[str, asyncio.Lock] = {}

    async def upload(self, body: bytes, token: str, copies: int = 1) -> Worked:
        if len(body) <= SMALL_BODY:
            return await run_in_threadpool(read_and_work_out, body, copies)
        lock = self.tokens.setdefault(token, asyncio.Lock())
        async with lock:
            if self.pool is None:
                # Spawned, not forked: the service has threads, whose locks a fork copies.
                self.pool = ProcessPoolExecutor(HEAVY_PROCESSES,
                                                multiprocessing.get_context("spawn"))
            return await asyncio.get_running_loop().run_in_executor(
                self.pool, read_and_work_out, body, copies)

    def close(self) -> None:
        if self.pool is not None:
            self.pool.shutdown(cancel_futures=True)
