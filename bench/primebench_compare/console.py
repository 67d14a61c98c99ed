"""The session's two streams: the table on stdout, progress on stderr. Either
may go away under a running session (a `tee` that died with its terminal, a
`head -1`): a write then fails with EPIPE, or the pipe's reader is seen gone
before the write. That ends the session as SIGPIPE would, and from then on
the stream is quietly sent to /dev/null, so that the results are still
written to their files and the history, and the exit is 141, not a traceback."""

from __future__ import annotations

import os
import select
import signal
import sys
from types import FrameType
from typing import TextIO


class Interrupted(Exception):
    """The session was told to stop: by a signal, or by its output going away."""

    def __init__(self, signal_number: int) -> None:
        super().__init__(signal_number)
        self.signal_number = signal_number


def raise_interrupted(signal_number: int, _frame: FrameType | None) -> None:
    raise Interrupted(signal_number)


STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM)

lost: list[str] = []  # the streams found gone: "stdout", "stderr"


def _stream(name: str) -> TextIO:
    stream: TextIO = getattr(sys, name)
    return stream


def _silence(name: str) -> None:
    """Send the stream to /dev/null from here on, also Python's flush at exit."""
    if name not in lost:
        lost.append(name)
    try:
        fd = _stream(name).fileno()
    except (OSError, ValueError):
        return
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, fd)
    os.close(null)


def reader_gone(name: str) -> bool:
    """Whether the stream is a pipe whose reading end is closed: poll reports
    an error on it before any write would fail."""
    if name in lost:
        return False
    try:
        fd = _stream(name).fileno()
    except (OSError, ValueError):
        return False
    poller = select.poll()
    poller.register(fd, select.POLLOUT)
    return any(events & select.POLLERR for _, events in poller.poll(0))


def check_streams() -> None:
    """Interrupted(SIGPIPE) when stdout's or stderr's reader has gone."""
    for name in ("stdout", "stderr"):
        if reader_gone(name):
            _silence(name)
            raise Interrupted(signal.SIGPIPE)


def write(name: str, text: str, stop: bool = False) -> None:
    """Write and flush; when the reader is gone, silence the stream and, with
    stop, raise Interrupted(SIGPIPE)."""
    if name in lost:
        return
    stream = _stream(name)
    try:
        stream.write(text)
        stream.flush()
    except BrokenPipeError:
        _silence(name)
        if stop:
            raise Interrupted(signal.SIGPIPE) from None


def out(text: str = "") -> None:
    """A line of the results on stdout."""
    write("stdout", text + "\n")


def note(text: str) -> None:
    """A line on stderr that must not stop anything (written while finishing)."""
    write("stderr", text + "\n")


def quiet_exit_status() -> int:
    """After an EPIPE outside a session (a command piped into head -1): 141,
    as a process killed by SIGPIPE would give, with both streams silenced."""
    for name in ("stdout", "stderr"):
        _silence(name)
    return 128 + signal.SIGPIPE
