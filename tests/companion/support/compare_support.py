"""Shared by the tests of bench/compare: the package on the path, the
recorded runs and a timer that replays them, and small fake programs that
print chosen output."""

from __future__ import annotations

import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[3]
SCRIPT = ROOT / "bench" / "compare"
DATA = Path(__file__).resolve().parents[1] / "data"
sys.path.insert(0, str(ROOT / "bench"))

from primebench_compare.report import runs_csv  # noqa: E402
from primebench_compare.model import Options, Run, Session  # noqa: E402
from primebench_compare.model.upload import Upload  # noqa: E402
from primebench_compare.session.run import Outcome, Timer  # noqa: E402

FAKE = """\
#!/bin/sh
# Counts its calls so that each call can print a different line.
n=$(cat "$0.calls" 2>/dev/null || echo 0)
n=$((n + 1))
echo "$n" > "$0.calls"
{sleep}case {selector} in
{cases}
esac
"""


def fake_program(folder: Path, name: str, outputs: list[str], cycle: bool = False,
                 sleep: float = 0.0) -> Path:
    """A shell script printing outputs[k] on its k-th call: after the list, the
    last one again, or with cycle, the list from the start; optionally after a sleep."""
    if cycle:
        selector = f"$(( (n - 1) % {len(outputs)} + 1 ))"
        cases = "".join(f"  {k}) printf '{text}';;\n" for k, text in enumerate(outputs, 1))
    else:
        selector = "$n"
        cases = "".join(f"  {k}) printf '{text}';;\n" for k, text in enumerate(outputs[:-1], 1))
        cases += f"  *) printf '{outputs[-1]}';;"
    path = folder / name
    path.write_text(FAKE.format(cases=cases, selector=selector,
                                sleep=f"sleep {sleep}\n" if sleep else ""))
    path.chmod(0o755)
    return path


def output(count: int, seconds: str) -> str:
    return f"Prime Count: {count}\\nTime: {seconds} seconds\\n"


def recorded(name: str) -> list[Run]:
    """Runs recorded by bench/compare on the development machine (a shared, busy
    2-CPU virtual machine): same-program-twice (the release program given twice),
    release-and-O0 (against a build at -O0), busy-neighbour (one program pinned to
    a CPU that a busy loop shared for a while), speed-shift-at-round-40 (four
    programs, all of them 15-25 % faster from round 40 of 60). Runs of about 14 ms,
    300 each, recorded on a 15-CPU virtual machine pinned to one CPU: quiet-14ms
    (nothing else on that CPU), loaded-14ms (a neighbour busy 2 ms of every 80 ms on
    it: a slow tail), halves-14ms (a g++ -O2 build whose runs straddle two ticks)."""
    return runs_csv.read_csv(DATA / f"{name}.csv")


def replay_timer(runs: list[Run], programs: dict[Path, str] | None = None) -> Timer:
    """A timer that gives each program its build's recorded runs in order:
    programs maps each program's path to its build; without it, each program
    is named like its build."""
    builds = programs or {Path(name): name for name in dict.fromkeys(run.build for run in runs)}
    queues = {name: [run for run in runs if run.build == name] for name in builds.values()}

    def timer(program: Path) -> Outcome:
        run = queues[builds[program]].pop(0)
        text = f"Prime Count: 5761455\nTime: {run.printed_seconds:.6f} seconds\n"
        return Outcome(text, 0, run.process_seconds, run.switches, run.off_cpu_seconds)
    return timer


def recorded_copies() -> tuple[Session, list[Run]]:
    """The recorded log of release as 1 and 2 copies (6 rounds of 0.2 s windows on the
    15-CPU development machine at load 9) as a session with its figures and rates, and its
    runs as the session marked them."""
    from primebench_compare.figures import rates, stats  # SciPy: only for the tests that ask

    runs = recorded("copies/release-1-and-2")
    options = Options(6, warmup=0, copies=[1, 2], window_seconds=0.2)
    marked, builds, shift = stats.session_figures(runs, ["release"], {}, "release", options)
    here = Session.read(DATA / "this-machine-summary.json")
    builds[0].facts = here.builds[0].facts
    return Session("2027-01-05T01:30:00+00:00", here.machine, builds, options, 6, shift=shift,
                   rates=rates.rate_summaries(marked, options.target_percent)), marked


def copies_session(machine: str, copies: int = 32, rounds: int = 10, window: float = 3.0
                   ) -> Upload:
    """A session of --copies as this many CPUs' `all` makes it: rounds of windows of one
    copy alone and of every copy, each copy's runs back to back (some 16.5 ms each, copy
    by copy a little apart), with the figures the session works out from them."""
    import uuid
    from primebench_compare.figures import rates, stats
    from primebench_compare.model import Options, Session
    runs = []
    for number in range(1, rounds + 1):
        for lane in (1, copies):
            for copy in range(1, lane + 1):
                seconds, ended = 0.0165 + copy * 1e-5 + number * 1e-6, 0.0
                while ended < window:
                    ended += seconds + 4e-5
                    runs.append(Run("release", number, True, 0.015, seconds, switches=3,
                                    off_cpu_seconds=1e-4, copies=lane, copy=copy,
                                    ended_seconds=ended))
    options = Options(rounds, warmup=0, copies=[1, copies], window_seconds=window)
    marked, builds, shift = stats.session_figures(runs, ["release"], {}, "release", options)
    here = Session.read(DATA / "this-machine-summary.json")
    builds[0].facts = here.builds[0].facts
    session = Session("2027-01-05T02:30:00+00:00", here.machine, builds, options, rounds,
                      shift=shift, rates=rates.rate_summaries(marked, options.target_percent))
    return Upload(str(uuid.uuid4()), machine, session, marked)
