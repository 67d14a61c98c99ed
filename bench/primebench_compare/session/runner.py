"""One session from its first fact to its last, the same for a local session
and a fleet's host (which runs it with Python's standard library alone): the
machine's facts, its load and steal, the noise warnings, the pinning, the
rounds and their stop rule, and the session's head with the start date and
the timer it ran with. Around it, commands/session.py wires the builds, the
files, the history and the terminal; fleet/host.py the shipped programs and
the JSON lines back to the controller."""

from __future__ import annotations

import datetime
import os
from dataclasses import replace
from pathlib import Path
from typing import Callable

from . import machine
from ..model import BASELINE, COMPLETE, INTERRUPTED, RUNNING, Options, Run, Session
from .rounds import Watch, session_rounds
from .run import Timer


def now() -> str:
    """The date a session starts at, in the machine's own time zone."""
    return datetime.datetime.now().astimezone().isoformat(timespec="seconds")


class SessionRunner:
    """A session being run here: its Session (status running until finish) and
    what it needs to know at the end (the CPU ticks it started at)."""

    def __init__(self, options: Options, timer: str, baseline: str = BASELINE,
                 name: str | None = None) -> None:
        facts = machine.fingerprint()
        load_start = machine.load_average()
        self.ticks_start = machine.cpu_ticks()
        self.session = Session(now(), replace(facts, load_start=load_start), [], options,
                               process_timer=timer,
                               noise_warnings=machine.noise_warnings(facts, load_start),
                               baseline=baseline, status=RUNNING, name=name)
        self.pin_note: str | None = None

    def rounds(self, programs: list[tuple[str, Path]], timer: Timer, watch: Watch,
               record: Callable[[Run], None] = lambda run: None) -> list[Run]:
        """The warm-ups and rounds, pinned to --pin when this machine has that CPU
        (else unpinned, with a note); Interrupted or CannotRun pass through."""
        pin = self.session.options.pin
        allowed = os.sched_getaffinity(0)
        if pin is not None and pin not in allowed:
            self.pin_note = f"--pin {pin}: not a CPU of this host; runs not pinned"
            pin = None
        if pin is not None:
            os.sched_setaffinity(0, {pin})  # the children inherit it
        try:
            return session_rounds(programs, timer, self.session.options, watch, record)
        finally:
            os.sched_setaffinity(0, allowed)

    def finish(self, runs: list[Run], stopped_by: str | None = None,
               complete: bool = True) -> Session:
        """The session's end: its rounds, the load and steal over it, its status."""
        session = self.session
        session.rounds = max((one.round for one in runs), default=0)
        session.machine.load_end = machine.load_average()
        session.machine.steal_percent = machine.steal_percent(self.ticks_start,
                                                              machine.cpu_ticks())
        session.noise_warnings += machine.steal_warnings(session.machine.steal_percent)
        session.status = COMPLETE if complete and stopped_by is None else INTERRUPTED
        session.stopped_by = stopped_by
        return session
