"""What every engine shares, and the interface each one has: the hosts it is
asked for, their architectures, a run on all of them (start, wait, stop,
results). run() holds the stop: a stop signal while the hosts run has the
engine stop its children and the hosts' runners, and every host without its
closing report comes back interrupted. Every value reaches an engine as one
argument or in a JSON file, never inside a shell command."""

from __future__ import annotations

import argparse
import re
import subprocess
import tarfile
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable, Protocol

from ...model import Run
from ...model.wire import (DONE, FAILED, INTERRUPTED_HOST, LOST, REFUSED, WIRE_VERSION, HostReport,
                           Manifest, OtherVersion, read_host_line)
from ...session import signals
from ...session.signals import Interrupted


FLEET_FILES = Path(__file__).resolve().parents[3] / "fleet"  # bench/fleet
DEFAULT_LOCK = "/tmp/primebench-fleet.lock"
# A name becomes one folder of the results: nothing that leaves that folder.
SAFE_HOST = re.compile(r"[A-Za-z0-9_][A-Za-z0-9_.:@+-]*")


# What names a fleet's work folders on its hosts: drawn at random when the fleet
# starts, so that no other fleet, controller or history names the same folders.
IDENTITY = re.compile(r"[0-9a-f]{16,64}")


class EngineError(Exception):
    """The engine cannot be used as asked; found before anything is sent."""


Ran = tuple[list["HostResult"], Interrupted | None]


def stopped(results: list[HostResult], stop: Interrupted | None) -> Ran:
    """After a stop, every host without its closing report is interrupted, not lost."""
    if stop is not None:
        results = [HostResult(r.host, INTERRUPTED_HOST, stop.reason, r.runs)
                   if r.report is None else r for r in results]
    return results, stop


@dataclass
class HostResult:
    """What came back from one host: its runs, its report, or why not."""

    host: str
    state: str  # done, failed (a wrong output), refused, lost, interrupted
    reason: str = ""
    runs: list[Run] = field(default_factory=list)
    report: HostReport | None = None


def parse_lines(host: str, lines: list[str], lost_reason: str) -> HostResult:
    """A host's JSON lines into its result; no closing report means lost, a line
    of another wire version refused (none of its lines is taken)."""
    runs: list[Run] = []
    report: HostReport | None = None
    for line in lines:
        item = read_host_line(line)
        if isinstance(item, OtherVersion):
            return HostResult(host, REFUSED, f"runner of wire version {item.found}, controller "
                                             f"of wire version {WIRE_VERSION}: its lines are "
                                             f"not read")
        if isinstance(item, Run):
            runs.append(item)
        elif isinstance(item, HostReport):
            report = item
    if report is None:
        return HostResult(host, LOST, lost_reason, runs)
    if report.status == REFUSED:
        return HostResult(host, REFUSED, report.reason, runs, report)
    return HostResult(host, FAILED if any(not run.ok for run in runs) else DONE, "", runs,
                      report)


def run_tool(command: list[str], env: dict[str, str] | None = None,
         timeout: float = 120) -> subprocess.CompletedProcess[str]:
    return subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          env=env, timeout=timeout, check=False)


def check_hosts(hosts: list[str]) -> None:
    for host in hosts:
        if not SAFE_HOST.fullmatch(host):
            raise EngineError(f"host name {host!r}: use letters, digits and . _ - : @ + only")


def write_bundles(ship: Path, fetched: Path, manifest: Manifest,
                  architectures: dict[str, str | None]) -> dict[str, Path]:
    """The shipped folder as one tar file per architecture, each with only the
    programs for it (and scripts, for any): one transfer per host, and never a
    program of another architecture. Made at every try from the folder as it is
    now, so the host's sum check sees any change. Each host's bundle."""
    fetched.mkdir(parents=True, exist_ok=True)
    bundles: dict[str | None, Path] = {}
    for arch in dict.fromkeys(architectures.values()):
        others = {f"./{b.file}" for b in manifest.builds if b.arch not in ("any", arch)}
        bundle = bundles[arch] = fetched / f"ship-{arch or 'unknown'}.tar"
        with tarfile.open(bundle, "w") as tar:
            tar.add(ship, arcname=".",
                    filter=lambda member: None if member.name in others else private(member))
    return {host: bundles[arch] for host, arch in architectures.items()}


def private(member: tarfile.TarInfo) -> tarfile.TarInfo:
    """Only the host's user may read the work folder and its files."""
    member.mode = 0o700 if member.isdir() or member.mode & 0o100 else 0o600
    return member



@dataclass
class Job:
    """What each host is sent and how: the shipped folder, the folder its lines and
    logs come back to, the manifest, the fleet's identity (which names the hosts'
    work folders), the time a host may stay silent, whether the work folders stay,
    and where the engine's progress lines go."""

    ship: Path
    fetched: Path
    manifest: Manifest
    identity: str
    host_timeout: int
    keep: bool
    log: Callable[[str], None]


class Engine(Protocol):
    """One way to reach a fleet's hosts: one module in this package, made from its
    own settings in the fleet's (its Kind, listed in __init__)."""

    def hosts(self) -> list[str]:
        """The hosts the fleet asks for; EngineError when there are none."""

    def architectures(self, hosts: list[str]) -> dict[str, str | None]:
        """Each host's machine name (uname -m); None for a host that did not answer."""

    def start(self, hosts: dict[str, str | None], job: Job) -> None:
        """Ship each host its bundle and start its runner; return at once."""

    def wait(self) -> None:
        """Until every host is done (or given up as silent); Interrupted by a stop."""

    def stop(self, reason: str) -> None:
        """After a stop: the engine's children and the hosts' runners stopped, and
        the work folders they leave removed."""

    def results(self) -> list[HostResult]:
        """What came back from each host."""


def run(engine: Engine, hosts: dict[str, str | None], job: Job) -> Ran:
    """The hosts run through the engine; a stop meanwhile is the Ran's stop, with
    what came back kept."""
    stop = signals.Stop()
    with stop.work(held_after=False):
        engine.start(hosts, job)
        engine.wait()
    if stop.stopped is not None:
        engine.stop(stop.stopped.reason)
    return stopped(engine.results(), stop.stopped)


Json = dict[str, Any]


@dataclass(frozen=True)
class Kind:
    """An engine as the fleet command and the controller know it, declared by its
    module: its name; the option that chooses it and its usage; its own options;
    its settings from the command line (None when it is not chosen; a UserError
    for one of its options given without it), which the history keeps under its
    name; and the engine made from those settings."""

    name: str
    choose: str
    usage: str
    add_arguments: Callable[[argparse._ArgumentGroup], None]
    settings: Callable[[argparse.Namespace], Json | None]
    make: Callable[[Json], Engine]
