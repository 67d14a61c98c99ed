"""The stop signals, handled one way by a session, a fleet's controller and a
host: SIGINT, SIGTERM and SIGHUP (a closed terminal) raise Interrupted where
the work stands, so that what is finished is kept and written, and exit
128 + the signal. An output whose reader went away stops a session as
SIGPIPE would, with the same Interrupted. Two contexts hold it all:
stoppable() around work a stop ends (its clean-up not cut by a second stop),
and deferred() around a step that must not be cut half-way, whose stop waits
for its end. Standard library only: hosts run it."""

from __future__ import annotations

import contextlib
import signal
from types import FrameType
from typing import Iterator

STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


class Interrupted(Exception):
    """Told to stop: by a stop signal, or (SIGPIPE) by an output going away."""

    def __init__(self, number: int) -> None:
        super().__init__(number)
        self.number = number

    @property
    def name(self) -> str:
        return signal.Signals(self.number).name

    @property
    def reason(self) -> str:
        return f"stopped by {self.name}"


def _ignore_stops() -> None:
    for number in STOP_SIGNALS:
        signal.signal(number, signal.SIG_IGN)


def _raise_interrupted(number: int, _frame: FrameType | None) -> None:
    # One stop per work: a second one (a closed terminal while a Ctrl-C stops the
    # compilers) must not cut the first one's clean-up short, even where it was
    # deferred until a step's end.
    _ignore_stops()
    raise Interrupted(number)


class Stop:
    """What stopped the work, once something has (None until then)."""

    def __init__(self) -> None:
        self.stopped: Interrupted | None = None

    @contextlib.contextmanager
    def work(self, held_after: bool = True) -> Iterator[None]:
        """The work a stop ends where it stands: the stop is kept here, not raised.
        After a stop (and, when held_after, after the work's own end) a second stop
        is ignored, so that the clean-up that follows is never cut short."""
        try:
            yield
        except Interrupted as stop:
            self.stopped = stop
        finally:
            if held_after or self.stopped is not None:
                _ignore_stops()

    def status(self, otherwise: int) -> int:
        """The exit status: 128 + the signal after a stop."""
        return otherwise if self.stopped is None else 128 + self.stopped.number


_open: list[Stop] = []  # the outermost stoppable() open now, if any


@contextlib.contextmanager
def stoppable() -> Iterator[Stop]:
    """Each stop signal raises Interrupted inside the block's Stop.work(); the
    handlers from before are back at the block's end. Inside another one (a
    host's session inside the host's own work) it is that one: one stop for
    both, and the outer clean-up held after it as the inner one is."""
    if _open:
        yield _open[0]
        return
    previous = {number: signal.signal(number, _raise_interrupted) for number in STOP_SIGNALS}
    _open.append(Stop())
    try:
        yield _open[0]
    finally:
        _open.clear()
        for number, handler in previous.items():
            signal.signal(number, handler)


@contextlib.contextmanager
def deferred() -> Iterator[set[int | signal.Signals]]:
    """A step that must not be cut half-way (stopping a build's compilers, starting
    a run, replacing the shipped programs): a stop signal that comes meanwhile is
    taken at its end. The signal mask from before, for a child to start with."""
    before = signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
    try:
        yield before
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, before)
