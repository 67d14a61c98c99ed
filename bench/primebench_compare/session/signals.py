"""The stop signals, handled one way by a session, a fleet's controller and a
host: SIGINT, SIGTERM and SIGHUP (a closed terminal) raise Interrupted where
the work stands, so that what is finished is kept and written, and exit
128 + the signal. An output whose reader went away stops a session as
SIGPIPE would, with the same Interrupted. Standard library only: hosts run it."""

from __future__ import annotations

import signal
from types import FrameType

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


def raise_interrupted(number: int, _frame: FrameType | None) -> None:
    raise Interrupted(number)


def catch() -> dict[int, object]:
    """From here on each stop signal raises Interrupted; the handlers it replaced,
    for release()."""
    return {number: signal.signal(number, raise_interrupted) for number in STOP_SIGNALS}


def hold() -> None:
    """While stopping: a second Ctrl-C must not cut the clean-up short."""
    for number in STOP_SIGNALS:
        signal.signal(number, signal.SIG_IGN)


def release(previous: dict[int, object]) -> None:
    """The handlers catch() replaced, back in place."""
    for number, handler in previous.items():
        signal.signal(number, handler)  # type: ignore[arg-type]
