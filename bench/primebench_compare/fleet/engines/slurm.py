"""Slurm: one exclusive allocation per node, all at once; the job script
(bench/fleet/slurm_job.sh) ships the bundle with sbcast, and the runner's lines
come back through srun. A node silent for the host timeout is stopped and lost."""

from __future__ import annotations

import argparse
import os
import re
import shutil
import signal
import subprocess
import threading
import time
from pathlib import Path
from typing import Callable

from ...checks import UserError
from ...model.wire import LOST
from .base import (DEFAULT_LOCK, FLEET_FILES, SAFE_HOST, EngineError, HostResult, Job, Json,
                   Kind, check_hosts, parse_lines, run_tool, write_bundles)

NAME = "slurm"
# How long a silent Slurm node's job script may take to clean up after being stopped.
CLEAN_UP_SECONDS = 60


def add_arguments(group: argparse._ArgumentGroup) -> None:
    group.add_argument("--slurm", action="store_true", help="run on Slurm nodes")
    group.add_argument("--partition", metavar="P", help="with --slurm: this partition")
    group.add_argument("--nodes", metavar="LIST", help="with --slurm: these nodes, e.g. n[1-4]")


def settings(args: argparse.Namespace) -> Json | None:
    """The partition and the nodes asked for, if any."""
    if not args.slurm:
        if args.partition or args.nodes:
            raise UserError("--partition and --nodes go with --slurm")
        return None
    return {"partition": args.partition, "nodes": args.nodes}


class Slurm:
    """The nodes named (--nodes), or those of a partition (or of every one)."""

    def __init__(self, settings: Json) -> None:
        self.partition: str | None = settings.get("partition")
        self.nodes: str | None = settings.get("nodes")
        self.started: list[Started] = []
        self.early: list[HostResult] = []
        self.silent: set[str] = set()

    def hosts(self) -> list[str]:
        return node_list(self.partition, self.nodes)

    def architectures(self, hosts: list[str]) -> dict[str, str | None]:
        return node_architectures(hosts)

    def start(self, hosts: dict[str, str | None], job: Job) -> None:
        self.job = job
        bundles = write_bundles(job.ship, job.fetched, job.manifest, hosts)
        states = node_states(list(hosts))
        for node in hosts:
            state = states.get(node, "")
            if state.rstrip("*$~#!%@^-+") in UNAVAILABLE or state.endswith("*"):
                # The engine says so now: no need to wait for an allocation.
                self.early.append(HostResult(node, LOST, f"Slurm reports the node {state}"))
                continue
            command = ["salloc", "--exclusive", "-N", "1", "-w", node, "-J",
                       f"primebench-fleet-{job.identity}", "--quiet", "--immediate=60"]
            command += ["-p", self.partition] if self.partition else []
            command += ["bash", str(FLEET_FILES / "slurm_job.sh"), str(bundles[node]),
                        job.identity, "keep" if job.keep else "remove", DEFAULT_LOCK]
            errors = open(job.fetched / f"{node}.stderr", "w")
            process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                       stderr=errors, text=True, start_new_session=True)
            errors.close()
            lines: list[str] = []
            heard = [time.monotonic()]
            reader = threading.Thread(target=_pump, args=(process, lines, heard), daemon=True)
            reader.start()
            self.started.append((node, process, lines, heard, reader))
        job.log(f"salloc on {len(self.started)} nodes")

    def wait(self) -> None:
        _watch(self.started, self.silent, self.job.host_timeout, self.job.log)

    def stop(self, reason: str) -> None:
        """Each job script stops its runner and removes the work folder while it holds
        the node; one that takes longer than the clean-up time is stopped itself."""
        self.job.log(f"{reason}: stopping the jobs")
        for _, process, *_ in self.started:
            _signal_children(process.pid, signal.SIGTERM)
        deadline = time.monotonic() + CLEAN_UP_SECONDS
        while (any(process.poll() is None for _, process, *_ in self.started)
               and time.monotonic() < deadline):
            time.sleep(0.2)
        for _, process, *_ in self.started:
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGTERM)
                process.wait()

    def results(self) -> list[HostResult]:
        results = list(self.early)
        for node, process, lines, _, reader in self.started:
            reader.join(timeout=10)
            stderr = (self.job.fetched / f"{node}.stderr").read_text(
                errors="replace").strip().splitlines()
            if node in self.silent:
                reason = f"silent for {self.job.host_timeout} s"
            else:
                reason = (stderr[-1] if stderr
                          else f"the job ended with status {process.returncode}")
            (self.job.fetched / f"{node}.jsonl").write_text("".join(lines))
            results.append(parse_lines(node, lines, reason))
        return results


KIND = Kind(NAME, "--slurm", "--slurm [--partition P] [--nodes LIST]", add_arguments, settings,
            Slurm)


def node_list(partition: str | None, nodes: str | None) -> list[str]:
    for tool in ("sinfo", "salloc", "sbcast", "srun", "scontrol", "scancel"):
        if shutil.which(tool) is None:
            raise EngineError(f"{tool} not found (Debian: apt-get install slurm-client)")
    if nodes:
        done = run_tool(["scontrol", "show", "hostnames", nodes])
        if done.returncode != 0:
            raise EngineError(f"--nodes {nodes!r}: not a Slurm node list")
        found = done.stdout.split()
        bad = [node for node in found if not SAFE_HOST.fullmatch(node)]
        if bad:
            raise EngineError(f"--nodes {nodes!r}: not a Slurm node list (it gives {bad[0]!r})")
    else:
        command = ["sinfo", "-h", "-N", "-o", "%N"] + (["-p", partition] if partition else [])
        done = run_tool(command)
        if done.returncode != 0:
            last = (done.stderr.strip().splitlines() or ["no message"])[-1]
            raise EngineError(f"Slurm cannot be asked for its nodes ({last})")
        found = list(dict.fromkeys(done.stdout.split()))
    if not found:
        raise EngineError("no Slurm nodes" + (f" in partition {partition!r}" if partition else ""))
    check_hosts(found)
    return found


def node_architectures(nodes: list[str]) -> dict[str, str | None]:
    found: dict[str, str | None] = {}
    for node in nodes:
        done = run_tool(["scontrol", "show", "node", node])
        match = re.search(r"\bArch=(\S+)", done.stdout)
        found[node] = match.group(1) if match and match.group(1) != "(null)" else None
    return found


# sinfo's short states of a node that cannot take a job; '*' means not responding.
UNAVAILABLE = {"down", "drain", "drng", "fail", "failg", "futr", "unk", "boot", "powered_down"}


def node_states(nodes: list[str]) -> dict[str, str]:
    done = run_tool(["sinfo", "-h", "-N", "-n", ",".join(nodes), "-o", "%N %t"])
    return dict(line.split(maxsplit=1) for line in done.stdout.splitlines() if " " in line)


def _signal_children(pid: int, number: int) -> None:
    """Every process whose parent is pid (any of its threads may have started it)."""
    for stat in Path("/proc").glob("[0-9]*/stat"):
        try:
            # The command's name, in parentheses, may hold spaces: the parent follows it.
            fields = stat.read_text().rpartition(")")[2].split()
            if int(fields[1]) == pid:
                os.kill(int(stat.parent.name), number)
        except (OSError, ValueError, IndexError):
            pass


def _pump(process: subprocess.Popen[str], lines: list[str], heard: list[float]) -> None:
    assert process.stdout is not None
    for line in process.stdout:
        lines.append(line)
        heard[0] = time.monotonic()


Started = tuple[str, "subprocess.Popen[str]", list[str], list[float], threading.Thread]


def _watch(started: list[Started], silent: set[str], host_timeout: int,
           log: Callable[[str], None]) -> None:
    """Until every job ends: a node silent for host_timeout is stopped and lost."""
    while any(process.poll() is None for _, process, *_ in started):
        for node, process, _, heard, _ in started:
            quiet = time.monotonic() - heard[0]
            if process.poll() is not None or quiet <= host_timeout:
                continue
            if node not in silent:
                silent.add(node)
                log(f"{node}: silent for {host_timeout} s: lost")
                # The job script stops the runner and removes the work folder itself.
                _signal_children(process.pid, signal.SIGTERM)
            elif quiet > host_timeout + 2 * CLEAN_UP_SECONDS:
                # salloc itself stuck on a node that no longer answers: the fleet goes on.
                os.killpg(process.pid, signal.SIGKILL)
            elif quiet > host_timeout + CLEAN_UP_SECONDS:
                # A node too far gone to clean up: salloc gives up the allocation.
                os.killpg(process.pid, signal.SIGTERM)
        time.sleep(0.2)