"""The session's two streams: the table on stdout, progress on stderr (the
round loop's events, from session/rounds, worded here as lines). Either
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
import time
from typing import TYPE_CHECKING, Callable, TextIO

from ..model import Run
from .rounds import RoundEvent, RunStarts, Step, WrongRun
from .signals import Interrupted

if TYPE_CHECKING:
    from rich import progress as rich_progress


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


def step_words(step: Step, short: bool = False) -> str:
    """Where a run stands: "warm-up 1/3", "round 7/30" or "round 7 (until stable,
    10-60)"; short leaves out the parenthesis, for a narrow live line."""
    plan = step.plan
    if step.round == 0:
        return f"warm-up {step.warmup}/{plan.warmups}"
    if plan.fixed:
        return f"round {step.round}/{plan.max_rounds}"
    until = "" if short else f" (until stable, {plan.min_rounds}-{plan.max_rounds})"
    return f"round {step.round}{until}"


def lane_words(event: RunStarts) -> str:
    """The build starting, with its copies: "release", "release x4"."""
    return event.build + ("" if event.copies is None else f" x{event.copies}")


def event_line(event: RoundEvent) -> str:
    """The round loop's event as its log line."""
    if isinstance(event, RunStarts):
        return f"{step_words(event.step)}: {lane_words(event)}"
    if isinstance(event, WrongRun):
        copy = "" if event.copies is None else f", copy {event.copy} of {event.copies}"
        return f"{step_words(event.step)}: {event.build}{copy}: WRONG: {event.reason}"
    if event.copies:
        return (f"done: {event.rounds} rounds of {event.builds} windows (each build at each "
                f"number of copies)")
    return f"done: {event.rounds} rounds of {event.builds} builds"


class RoundProgress:
    """Where a session stands. On a terminal, one live line drawn by rich:
    the round, the build running, the runs so far, how well the medians are
    known against the target, and the time left at the present rate. Written
    elsewhere, one plain line per round. Lines that must stay (a build
    starting, a wrong run) go above the live line."""

    def __init__(self, builds: int, planned: int, fixed: bool, target_percent: float,
                 known: Callable[[], float | None]) -> None:
        self.builds, self.planned, self.fixed = builds, planned, fixed
        self.target_percent = target_percent
        self.figure = "figure"  # what the target is for: a build's figure, or a rate
        self.known = known  # the worst ± % to which a median is known so far
        self.counts: dict[int, set[tuple[str, int | None]]] = {}
        self.runs = 0
        self.started: float | None = None
        self.live: rich_progress.Progress | None = None
        self.task: rich_progress.TaskID | None = None
        if sys.stderr.isatty() and "stderr" not in lost:
            # Only a terminal needs rich (Debian: python3-rich).
            from rich import progress as bars
            from rich.console import Console
            self.live = bars.Progress(
                bars.TextColumn("{task.fields[where]}"), bars.BarColumn(bar_width=12),
                bars.TextColumn("{task.fields[runs]} runs, {task.fields[known]}"),
                bars.TextColumn("[progress.remaining]{task.fields[left]}"),
                console=Console(file=sys.stderr), auto_refresh=False, transient=True,
                redirect_stdout=False, redirect_stderr=False)
            self.task = self.live.add_task("", total=planned, where="starting", runs=0,
                                           known="", left="")

    def _draw(self) -> None:
        if self.live is None:
            return
        check_streams()
        try:
            self.live.refresh()
        except BrokenPipeError:
            self.close()
            _silence("stderr")
            raise Interrupted(signal.SIGPIPE) from None

    def start(self) -> None:
        if self.live is not None:
            self.live.start()

    def close(self) -> None:
        if self.live is not None:
            live, self.live = self.live, None
            try:
                live.stop()
            except BrokenPipeError:
                _silence("stderr")

    def line(self, text: str) -> None:
        """A line that stays."""
        if self.live is not None:
            self.live.console.print(text, markup=False, highlight=False)
            self._draw()
        else:
            check_streams()
            write("stderr", text + "\n", stop=True)

    def watch(self, event: RoundEvent) -> None:
        """As the round loop reports: the run under way on the live line, a wrong
        run and the end as lines that stay."""
        if not isinstance(event, RunStarts):
            self.line(event_line(event))
        elif self.live is not None and self.task is not None:
            self.live.update(self.task, where=f"{step_words(event.step, short=True)} "
                                              f"{lane_words(event)}")
            self._draw()
        else:
            check_streams()

    def _left(self, done: int) -> str:
        if self.started is None or done == 0:
            return ""
        each = (time.monotonic() - self.started) / done
        seconds = each * max(self.planned - done, 0)
        text = f"{seconds:.0f} s" if seconds < 90 else f"{seconds / 60:.0f} min"
        return f"{text} left" if self.fixed else f"at most {text} left"

    def add(self, run: Run) -> None:
        """A run is done; after the last one of a round, the round's line."""
        self.runs += 1
        if run.round == 0:
            return
        if self.started is None:
            self.started = time.monotonic()
        # A round is done once every lane (a build, or a build's window of copies) ran.
        lanes = self.counts.setdefault(run.round, set())
        if run.lane in lanes:
            return
        lanes.add(run.lane)
        if len(lanes) < self.builds:
            return
        worst = self.known()
        target = f"target ±{self.target_percent:g} %"
        known = (f"{self.figure}s not yet known" if worst is None else
                 f"{self.figure}s known to ±{worst:.1f} % at worst ({target})")
        left = self._left(run.round)
        if self.live is not None and self.task is not None:
            short = (f"{self.figure} not yet known" if worst is None
                     else f"{self.figure} ±{worst:.1f} %, {target}")
            self.live.update(self.task, completed=run.round, runs=self.runs, known=short,
                             left=left.replace("at most ", "≤ "))
            self._draw()
        else:
            limit = f"{self.planned}" if self.fixed else f"at most {self.planned}"
            self.line(f"round {run.round} of {limit}: {self.runs} runs, {known}"
                      + (f", {left}" if left else ""))
