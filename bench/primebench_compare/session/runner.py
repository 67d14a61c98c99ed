"""One session from its first fact to its last, the same for a local session
and a fleet's host (which runs it with Python's standard library alone): the
machine's facts, its load and steal, the noise warnings, the builds made, the
pinning, the rounds and their stop rule, the stop signals, and the session's
end with its status. Where its lines go is all that differs: a Lines object
takes them (commands/session: the terminal, the result files and the store;
fleet/host: the JSON lines back to the controller)."""

from __future__ import annotations

import datetime
import os
import tempfile
from contextlib import AbstractContextManager
from dataclasses import dataclass, replace
from pathlib import Path
from typing import Callable

from . import machine, signals
from ..model import (BASELINE, COMPLETE, INTERRUPTED, RUNNING, Options, Run, Session,
    copy_counts, pinned_cpus)
from .build import Build, make_build
from .rounds import RoundEvent, Watch, session_rounds
from .run import CannotRun, Timer


def now() -> str:
    """The date a session starts at, in the machine's own time zone."""
    return datetime.datetime.now().astimezone().isoformat(timespec="seconds")


@dataclass
class Ending:
    """How a session ended, for its lines: the session (its status and what
    stopped it set), the runs of its finished rounds, the builds that failed,
    the program the system would not start, and why the runs were not pinned."""

    session: Session
    runs: list[Run]
    build_errors: dict[str, str]
    cannot_run: CannotRun | None
    pin_note: str | None


class Lines:
    """Where a session's lines go; each does nothing here, and end gives 0."""

    def begin(self) -> None:
        """Before the first build: the places the lines go, opened."""

    def line(self, text: str) -> None:
        """A line that stays: a build starting, or its failure."""

    def alive(self) -> None:
        """Called every half second while a build runs: Interrupted(SIGPIPE)
        when the lines' reader has gone."""

    def ready(self, builds: int) -> None:
        """The builds are made: this many run."""

    def watch(self, event: RoundEvent) -> None:
        """An event of the round loop (a run starting, a wrong run, the end)."""

    def record(self, run: Run) -> None:
        """A run, as soon as it is done."""

    def close(self) -> None:
        """The runs are over, stopped or not (also when begin did not end)."""

    def end(self, ending: Ending) -> int:
        """The session's end, told once the stops are held: the exit status
        (a stop's, 128 + its signal, comes first)."""
        return 0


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

    def run(self, builds: list[Build], timer: AbstractContextManager[Timer], lines: Lines,
            cmake: str = "cmake", jobs: int | None = None) -> int:
        """The session: the builds made (those with a folder), then the rounds
        with the timer (entered once they are made), each line told to lines.
        A stop signal ends the work where it stands and keeps the finished
        rounds, as does a program the system will not start (at its warm-up);
        from then on stops are held while the session ends. The exit status:
        lines.end's, or 128 + the stop's signal."""
        runs: list[Run] = []
        build_errors: dict[str, str] = {}
        cannot_run: CannotRun | None = None

        def record(one: Run) -> None:
            lines.record(one)
            runs.append(one)

        with signals.stoppable() as stop:
            try:
                with stop.work():
                    lines.begin()
                    for index, build in enumerate(builds, 1):
                        if build.folder is None:
                            continue
                        lines.line(f"build {index}/{len(builds)}: {build.name} "
                                   f"({build.describe()})")
                        failure = make_build(build, cmake, jobs, lines.line, lines.alive)
                        if failure:
                            build_errors[build.name] = failure
                    runnable = [(b.name, b.program) for b in builds if b.name not in build_errors]
                    lines.ready(len(runnable))
                    with timer as timing:
                        if runnable:
                            try:
                                self.rounds(runnable, timing, lines.watch, record)
                            except CannotRun as error:
                                cannot_run = error
            finally:
                lines.close()
            stopped = None if stop.stopped is None else stop.stopped.name
            if stopped is not None or cannot_run is not None:
                lanes = (len(builds) - len(build_errors)) * max(1, len(copy_counts(
                    self.session.options.copies, len(os.sched_getaffinity(0)))))
                finished = finished_rounds(runs, lanes)
                runs = [one for one in runs if one.round <= finished]
            self.finish(runs, stopped, complete=cannot_run is None)
            ending = Ending(self.session, runs, build_errors, cannot_run, self.pin_note)
            return stop.status(lines.end(ending))

    def rounds(self, programs: list[tuple[str, Path]], timer: Timer, watch: Watch,
               record: Callable[[Run], None] = lambda run: None) -> list[Run]:
        """The warm-ups and rounds, pinned to --pin when this machine has those CPUs
        (else unpinned, with a note); with --copies, each copy on its CPU and `all`
        one copy per CPU this process may use. Interrupted or CannotRun pass through."""
        options = self.session.options
        allowed = os.sched_getaffinity(0)
        cpus = pinned_cpus(options.pin)
        counts = copy_counts(options.copies, len(allowed))
        shown = ",".join(map(str, cpus))
        if any(cpu not in allowed for cpu in cpus):
            self.pin_note = f"--pin {shown}: not a CPU of this host; runs not pinned"
            cpus = []
        elif counts and cpus and len(cpus) < counts[-1]:
            self.pin_note = (f"--pin {shown}: fewer CPUs than the {counts[-1]} copies; "
                             f"runs not pinned")
            cpus = []
        if not cpus:
            options = replace(options, pin=None)
        if cpus and not counts:
            os.sched_setaffinity(0, {cpus[0]})  # the children inherit it
        try:
            with tempfile.TemporaryDirectory(prefix="compare-copies-") as scratch:
                return session_rounds(programs, timer, options, watch, record, Path(scratch),
                                      len(allowed))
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


def finished_rounds(runs: list[Run], lanes: int) -> int:
    """The last round in which every lane ran (each build, or each build at each
    number of copies); warm-ups count as round 0."""
    ran: dict[int, set[tuple[str, int | None]]] = {}
    for one in runs:
        ran.setdefault(one.round, set()).add(one.lane)
    finished = -1 if 0 in ran else 0  # a session with no warm-up starts at round 1
    while len(ran.get(finished + 1, ())) >= lanes > 0:
        finished += 1
    return finished
