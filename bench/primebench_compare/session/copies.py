"""Copies of one program at once, for the runs a second a machine gives on all its
cores: a window in which each copy starts the program again as soon as it ends, each
run checked and timed as a single run is; and the rate of a window from its runs.
Standard library only: fleet hosts run it.

A window's rate is the sum over the copies of each copy's runs over the time that
copy was busy: from the start of its first run to the end of its last. No copy
starts a run once the window's seconds are up; a run still going then finishes and
counts for this window, so that no copy's tail waits idle on another's."""

from __future__ import annotations

import contextlib
import os
import resource
import signal
import threading
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Callable

from ..model import Run
from . import signals
from .run import RUN_TIMEOUT_SECONDS, CannotRun, check_output, private


# Of a run's output, this much is read: the program's is two short lines, and one far
# longer is wrong whatever the rest holds.
MAX_OUTPUT_BYTES = 1 << 16


@dataclass
class _Running:
    copy: int
    started: float  # by the window's clock


def run_window(build: str, round_number: int, program: Path, copies: int, seconds: float,
               scratch: Path, cpus: list[int] | None = None,
               clock: Callable[[], float] = time.perf_counter) -> list[Run]:
    """One window: copies of the program, each run back to back for the window's
    seconds, as runs in the order they ended (each with its copy and its end, in
    seconds from the window's start). Copy i runs on cpus[i - 1] when given. A stop
    (Interrupted, or any exception) kills every copy's process group and reaps it
    before it passes on; CannotRun when the system will not start the program."""
    live: dict[int, _Running] = {}
    runs: list[Run] = []
    allowed = os.sched_getaffinity(0)
    overdue = threading.Event()
    # What the companion does between a copy's runs is part of the rate it measures: the
    # files are opened once a window, and the CPU set only when it changes.
    files = contextlib.ExitStack()
    null_in = files.enter_context(open(os.devnull, "rb")).fileno()
    null_out = files.enter_context(open(os.devnull, "wb")).fileno()
    outputs = [files.enter_context(open(scratch / f"copy-{copy}.txt", "w+b", opener=private))
               .fileno() for copy in range(1, copies + 1)]
    actions = [[(os.POSIX_SPAWN_DUP2, null_in, 0), (os.POSIX_SPAWN_DUP2, out, 1),
                (os.POSIX_SPAWN_DUP2, null_out, 2)] for out in outputs]
    on_cpu: list[int | None] = [None]

    def start(copy: int) -> None:
        if cpus is not None and on_cpu[0] != cpus[copy - 1]:
            os.sched_setaffinity(0, {cpus[copy - 1]})  # the child inherits it
            on_cpu[0] = cpus[copy - 1]
        out = outputs[copy - 1]
        os.ftruncate(out, 0)
        os.lseek(out, 0, os.SEEK_SET)
        # A stop that comes while a copy starts waits until its pid is known.
        with signals.deferred() as unblocked:
            started = clock()
            try:
                pid = os.posix_spawn(str(program), [str(program)], os.environ,
                                     file_actions=actions[copy - 1], setpgroup=0,
                                     setsigmask=unblocked)
            except OSError as error:
                raise CannotRun(str(program), error.strerror or str(error)) from None
            live[pid] = _Running(copy, started)

    def kill_all() -> None:
        for pid in list(live):
            with contextlib.suppress(ProcessLookupError):
                os.killpg(pid, signal.SIGKILL)

    def too_long() -> None:
        overdue.set()
        kill_all()

    # A daemon: should a run hang, its window still ends, the run marked unfinished.
    watchdog = threading.Timer(seconds + RUN_TIMEOUT_SECONDS, too_long)
    watchdog.daemon = True
    try:
        origin = clock()
        watchdog.start()
        for copy in range(1, copies + 1):
            start(copy)
        while live:
            pid, status, usage = os.wait4(-1, 0)
            ended = clock()
            running = live.pop(pid, None)
            if running is None:
                continue  # not a copy: nothing of this window's
            stdout = os.pread(outputs[running.copy - 1], MAX_OUTPUT_BYTES, 0)
            runs.append(_run(build, round_number, copies, running, ended, origin, status,
                             usage, stdout.decode(errors="replace"), overdue.is_set()))
            if ended - origin < seconds and not overdue.is_set():
                start(running.copy)
    except BaseException:
        kill_all()
        for pid in list(live):
            with contextlib.suppress(ChildProcessError):
                os.waitpid(pid, 0)
        live.clear()
        raise
    finally:
        watchdog.cancel()
        files.close()
        if cpus is not None:
            os.sched_setaffinity(0, allowed)
    return runs


def _run(build: str, round_number: int, copies: int, running: _Running, ended: float,
         origin: float, status: int, usage: resource.struct_rusage, stdout: str,
         overdue: bool) -> Run:
    elapsed = ended - running.started
    off_cpu = max(0.0, elapsed - usage.ru_utime - usage.ru_stime)
    if overdue and os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGKILL:
        code: int | None = None
    elif os.WIFSIGNALED(status):
        code = -os.WTERMSIG(status)
    else:
        code = os.WEXITSTATUS(status)
    checked = check_output(stdout, code)
    return Run(build, round_number, checked.ok, checked.printed_seconds, elapsed,
               checked.reason, usage.ru_nivcsw, off_cpu, copies=copies, copy=running.copy,
               ended_seconds=ended - origin)


def copy_rate(runs: list[Run]) -> float | None:
    """One copy's runs a second in a window: its good runs over the time from its first
    run's start to its last run's end; None without a good run."""
    timed = [run for run in runs if run.ended_seconds is not None
             and run.process_seconds is not None]
    good = sum(run.ok for run in timed)
    if not good:
        return None
    first = min(timed, key=lambda run: run.ended_seconds or 0.0)
    assert first.ended_seconds is not None and first.process_seconds is not None
    began = first.ended_seconds - first.process_seconds
    busy = max(run.ended_seconds or 0.0 for run in timed) - began
    return good / busy if busy > 0 else None


def window_rate(runs: list[Run]) -> float | None:
    """A window's runs a second across its copies: the sum of each copy's rate (a
    copy with no good run adds nothing); None when no copy had a good run."""
    rates = [copy_rate([run for run in runs if run.copy == copy])
             for copy in dict.fromkeys(run.copy for run in runs)]
    found = [rate for rate in rates if rate is not None]
    return sum(found) if found else None
