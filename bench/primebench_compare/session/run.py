"""Running the programs: one process per run, its output checked, its
whole-process time and its involuntary context switches recorded."""

from __future__ import annotations

import contextlib
import hashlib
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
from typing import Iterator, Protocol

from ..model import EXPECTED_COUNT_LINE
from . import signals

# The program prints whole milliseconds with %f, so six decimals, last three 0.
TIME_LINE = re.compile(r"Time: (\d+\.\d{6}) seconds")
RUN_TIMEOUT_SECONDS = 300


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


def sha256_of(path: Path) -> str | None:
    """A program file's SHA-256, so that results of different bytes are told
    apart and a shipped program is known unchanged; None when it cannot be read."""
    digest = hashlib.sha256()
    try:
        with open(path, "rb") as file:
            for block in iter(lambda: file.read(1 << 20), b""):
                digest.update(block)
    except OSError:
        return None
    return digest.hexdigest()


def read_hyperfine_json(text: str) -> tuple[float | None, int | None]:
    """Return (wall seconds, exit code) of the single run in a hyperfine export."""
    result = json.loads(text)["results"][0]
    times = result.get("times") or []
    codes = result.get("exit_codes") or []
    return (times[0] if times else None), (codes[0] if codes else None)


def private(path: str, flags: int) -> int:
    """Open a new file for this user alone (an opener for open())."""
    return os.open(path, flags, 0o600)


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
    with open(stdout_path, "wb", opener=private) as out, open(os.devnull, "rb") as null_in, \
            open(os.devnull, "wb") as null_out:
        actions = [(os.POSIX_SPAWN_DUP2, null_in.fileno(), 0),
                   (os.POSIX_SPAWN_DUP2, out.fileno(), 1),
                   (os.POSIX_SPAWN_DUP2, null_out.fileno(), 2)]
        start = time.perf_counter()
        pid: int | None = None
        timer: threading.Timer | None = None
        try:
            # A stop that comes while the program starts is held until the try can
            # kill it; no other thread runs here to take the signal meanwhile.
            with signals.deferred() as unblocked:
                try:
                    pid = os.posix_spawn(command[0], command, os.environ,
                                         file_actions=actions, setpgroup=0,
                                         setsigmask=unblocked)
                except OSError as error:
                    return Outcome(f"cannot run: {error}\n", 127, None, None,
                                   cannot_start=error.strerror or str(error))
                # A daemon: should anything still go wrong, it never keeps this process alive.
                timer = threading.Timer(RUN_TIMEOUT_SECONDS, os.killpg, (pid, signal.SIGKILL))
                timer.daemon = True
                timer.start()
            _, status, usage = os.wait4(pid, 0)
        except BaseException:
            if pid is not None:
                # The stop may come just after the program was reaped (an engine that
                # signals the whole job reaches the program too): what it started goes.
                with contextlib.suppress(ProcessLookupError, ChildProcessError):
                    os.killpg(pid, signal.SIGKILL)
                    os.waitpid(pid, 0)
            raise
        finally:
            if timer is not None:
                timer.cancel()
                timer.join()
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


@contextlib.contextmanager
def scratch_timer(hyperfine: str | None) -> Iterator[Timer]:
    """A local session's timer (hyperfine's when its path is given), in a
    scratch folder of its own that goes at the end."""
    with tempfile.TemporaryDirectory(prefix="compare-") as scratch:
        yield hyperfine_timer(hyperfine, Path(scratch)) if hyperfine else direct_timer(Path(scratch))
