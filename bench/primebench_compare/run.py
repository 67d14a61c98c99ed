"""Running the programs: one process per run, its output checked, its
whole-process time and its involuntary context switches recorded."""

from __future__ import annotations

import json
import os
import re
import shlex
import signal
import tempfile
import threading
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Protocol

from .model import EXPECTED_COUNT_LINE, Run

# The program prints whole milliseconds with %f, so six decimals, last three 0.
TIME_LINE = re.compile(r"Time: (\d+\.\d{6}) seconds")
RUN_TIMEOUT_SECONDS = 300
STOP_SIGNALS = {signal.SIGINT, signal.SIGTERM}


@dataclass
class CheckedOutput:
    ok: bool
    printed_seconds: float | None
    reason: str = ""


@dataclass
class Outcome:
    """What one process did: its output, exit status (None: did not finish),
    wall time, involuntary context switches and the part of the wall time it
    spent off the CPU (wall less user and system time); None where not known."""

    stdout: str
    returncode: int | None
    process_seconds: float | None
    switches: int | None
    off_cpu_seconds: float | None = None
    cannot_start: str | None = None  # why the system would not start it at all


def check_output(stdout: str, returncode: int | None) -> CheckedOutput:
    """Check one run's output against the exact two lines the program prints."""
    lines = stdout.splitlines()
    printed = None
    if len(lines) >= 2:
        match = TIME_LINE.fullmatch(lines[1])
        if match:
            printed = float(match.group(1))
    if returncode is None:
        return CheckedOutput(False, printed, "did not finish (killed or timed out)")
    if returncode < 0:
        return CheckedOutput(False, printed, f"killed by signal {-returncode}")
    if returncode != 0:
        return CheckedOutput(False, printed, f"exit status {returncode}")
    if not lines:
        return CheckedOutput(False, None, "no output")
    if lines[0] != EXPECTED_COUNT_LINE:
        return CheckedOutput(
            False, printed, f"count line {lines[0]!r}, expected {EXPECTED_COUNT_LINE!r}"
        )
    if printed is None:
        got = repr(lines[1]) if len(lines) > 1 else "missing"
        return CheckedOutput(False, None, f"time line {got}")
    if len(lines) > 2 or not stdout.endswith("\n"):
        return CheckedOutput(False, printed, "output is not exactly two whole lines")
    return CheckedOutput(True, printed)


def read_hyperfine_json(text: str) -> tuple[float | None, int | None]:
    """Return (wall seconds, exit code) of the single run in a hyperfine export."""
    result = json.loads(text)["results"][0]
    times = result.get("times") or []
    codes = result.get("exit_codes") or []
    return (times[0] if times else None), (codes[0] if codes else None)


class CannotRun(Exception):
    """The system would not start the program at all (a binary for another
    machine, a missing loader): a mistake in the setup, not a failed run."""

    def __init__(self, program: str, why: str) -> None:
        super().__init__(f"{program}: {why}")
        self.program, self.why = program, why


def spawn_and_wait(command: list[str], stdout_path: Path) -> Outcome:
    """Start a process with stdout into a file and reap it with wait4, which
    gives its resource use (context switches) along with its status. The
    process leads its own process group, so that a timeout or an interruption
    (an exception while waiting, such as the session's signal handler raises)
    stops it along with anything it started."""
    with open(stdout_path, "wb") as out, open(os.devnull, "rb") as null_in, \
            open(os.devnull, "wb") as null_out:
        actions = [(os.POSIX_SPAWN_DUP2, null_in.fileno(), 0),
                   (os.POSIX_SPAWN_DUP2, out.fileno(), 1),
                   (os.POSIX_SPAWN_DUP2, null_out.fileno(), 2)]
        # The session's stop signals wait until the child is in hand, so that a
        # Ctrl-C at any point stops it and never leaves its timeout timer behind.
        blocked = signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
        start = time.perf_counter()
        try:
            pid = os.posix_spawn(command[0], command, os.environ, file_actions=actions,
                                 setpgroup=0, setsigmask=())
        except OSError as error:
            signal.pthread_sigmask(signal.SIG_SETMASK, blocked)
            return Outcome(f"cannot run: {error}\n", 127, None, None,
                           cannot_start=error.strerror or str(error))
        timer = threading.Timer(RUN_TIMEOUT_SECONDS, os.killpg, (pid, signal.SIGKILL))
        timer.daemon = True
        timer.start()
        try:
            signal.pthread_sigmask(signal.SIG_SETMASK, blocked)
            _, status, usage = os.wait4(pid, 0)
        except BaseException:
            os.killpg(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            raise
        finally:
            timer.cancel()
        elapsed = time.perf_counter() - start
    stdout = stdout_path.read_text(errors="replace")
    off_cpu = max(0.0, elapsed - usage.ru_utime - usage.ru_stime)
    if os.WIFSIGNALED(status):
        if os.WTERMSIG(status) == signal.SIGKILL and elapsed >= RUN_TIMEOUT_SECONDS:
            return Outcome(stdout, None, None, usage.ru_nivcsw)
        return Outcome(stdout, -os.WTERMSIG(status), elapsed, usage.ru_nivcsw, off_cpu)
    return Outcome(stdout, os.WEXITSTATUS(status), elapsed, usage.ru_nivcsw, off_cpu)


class Timer(Protocol):
    def __call__(self, program: Path) -> Outcome: ...


def direct_timer(scratch: Path) -> Timer:
    """Time the program as this tool's own child: wall time around spawn and reap."""
    def run(program: Path) -> Outcome:
        outcome = spawn_and_wait([str(program)], scratch / "output.txt")
        if outcome.cannot_start is not None:
            raise CannotRun(str(program), outcome.cannot_start)
        return outcome
    return run


def hyperfine_timer(hyperfine: str, scratch: Path) -> Timer:
    """Time the program with hyperfine; the context switches then come from
    reaping hyperfine, so they and the time off the CPU include hyperfine's own
    along with the program's."""
    def run(program: Path) -> Outcome:
        output, export = scratch / "output.txt", scratch / "run.json"
        for stale in (output, export):
            stale.unlink(missing_ok=True)
        # -N: no shell in between, so the time is the program's own process.
        command = [hyperfine, "-N", "--runs", "1", "--style", "none", "--ignore-failure",
                   "--output", str(output), "--export-json", str(export),
                   shlex.quote(str(program))]
        outer = spawn_and_wait(command, scratch / "hyperfine.txt")
        if outer.returncode != 0 or not export.is_file():
            return Outcome(f"hyperfine failed (status {outer.returncode})\n", 127, None, None)
        seconds, code = read_hyperfine_json(export.read_text())
        stdout = output.read_text(errors="replace") if output.is_file() else ""
        # hyperfine reports no exit code for a program killed by a signal.
        return Outcome(stdout, code, seconds, outer.switches, outer.off_cpu_seconds)
    return run


@dataclass
class Plan:
    """How many rounds: a fixed count, or from min_rounds until stop() says so or max_rounds."""

    warmups: int
    min_rounds: int
    max_rounds: int
    fixed: bool


def run_rounds(names_programs: list[tuple[str, Path]], timer: Timer, plan: Plan,
               stop: Callable[[list[Run]], bool], log: Callable[..., None],
               record: Callable[[Run], None] = lambda run: None) -> list[Run]:
    """Warm-ups, then every build once per round, so that drift of the machine
    falls on all builds alike; the order rotates to spread position effects.
    Every build runs in every round, even once its own median is known well
    enough, so that the rounds stay balanced. Each run is given to record as
    soon as it is done, so that an interruption loses none."""
    runs: list[Run] = []
    count = len(names_programs)

    def one(name: str, program: Path, round_number: int, label: str) -> None:
        log(f"{label}: {name}", transient=True)
        outcome = timer(program)
        checked = check_output(outcome.stdout, outcome.returncode)
        runs.append(Run(name, round_number, checked.ok, checked.printed_seconds,
                        outcome.process_seconds, checked.reason, outcome.switches,
                        outcome.off_cpu_seconds))
        record(runs[-1])
        if not checked.ok:
            log(f"{label}: {name}: WRONG: {checked.reason}")

    for warmup in range(plan.warmups):
        for name, program in names_programs:
            one(name, program, 0, f"warm-up {warmup + 1}/{plan.warmups}")
    limit = plan.max_rounds
    round_number = 0
    while round_number < limit:
        round_number += 1
        shift = (round_number - 1) % count
        label = (f"round {round_number}/{limit}" if plan.fixed
                 else f"round {round_number} (until stable, {plan.min_rounds}-{limit})")
        for name, program in names_programs[shift:] + names_programs[:shift]:
            one(name, program, round_number, label)
        if not plan.fixed and round_number >= plan.min_rounds and stop(runs):
            break
    log(f"done: {round_number} rounds of {count} builds")
    return runs


def temporary_folder() -> tempfile.TemporaryDirectory[str]:
    return tempfile.TemporaryDirectory(prefix="compare-")
