"""The engines a fleet runs through: Ansible over SSH and Slurm. Each takes
the shipped folder to every host, starts fleet/host.py there and brings back
its JSON lines; every value reaches the engine as one argument or in a JSON
file, never inside a shell command."""

from __future__ import annotations

import base64
import json
import os
import re
import shutil
import signal
import subprocess
import tarfile
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable

from ..session import signals
from ..model import Run
from ..model.wire import (DONE, FAILED, INTERRUPTED_HOST, LOST, REFUSED, WIRE_VERSION, HostReport,
                          Manifest, OtherVersion, read_host_line)
from ..session.signals import Interrupted

FLEET_FILES = Path(__file__).resolve().parents[2] / "fleet"
DEFAULT_LOCK = "/tmp/primebench-fleet.lock"
# How long a silent Slurm node's job script may take to clean up after being stopped.
CLEAN_UP_SECONDS = 60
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


def _run(command: list[str], env: dict[str, str] | None = None,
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


# Ansible

def ansible_env(forks: int) -> dict[str, str]:
    env = dict(os.environ)
    env.update({"ANSIBLE_STDOUT_CALLBACK": "default", "ANSIBLE_CALLBACK_RESULT_FORMAT": "json",
                "ANSIBLE_DISPLAY_OK_HOSTS": "0", "ANSIBLE_DISPLAY_SKIPPED_HOSTS": "0", "ANSIBLE_RETRY_FILES_ENABLED": "0",
                "ANSIBLE_FORKS": str(max(5, forks)), "ANSIBLE_NOCOLOR": "1",
                # One SSH command per task, and no connection kept open long after.
                "ANSIBLE_PIPELINING": "1",
                "ANSIBLE_SSH_ARGS": "-o ControlMaster=auto -o ControlPersist=5s",
                "ANSIBLE_PYTHON_INTERPRETER": env.get("ANSIBLE_PYTHON_INTERPRETER",
                                                      "auto_silent")})
    return env


def ansible_hosts(inventory: Path, limit: str | None) -> list[str]:
    """The inventory's hosts, after --limit; EngineError when there are none."""
    if shutil.which("ansible") is None or shutil.which("ansible-playbook") is None:
        raise EngineError("ansible-playbook not found (Debian: apt-get install ansible-core)")
    if not inventory.exists():
        # Ansible takes a file or a folder of them.
        raise EngineError(f"--ansible {inventory}: no such inventory file or folder: give the "
                          f"path of one")
    command = ["ansible", "all", "-i", str(inventory), "--list-hosts"]
    if limit:
        command += ["--limit", limit]
    done = _run(command, ansible_env(1))
    if done.returncode != 0:
        last = (done.stderr.strip().splitlines() or ["no message"])[-1]
        raise EngineError(f"--ansible {inventory}: ansible cannot read it ({last})")
    hosts = [line.strip() for line in done.stdout.splitlines()[1:] if line.strip()]
    if not hosts:
        raise EngineError(f"--ansible {inventory}: no hosts" + (f" match {limit!r}" if limit
                                                                   else ""))
    check_hosts(hosts)
    return hosts


# A host's line of `ansible -m raw -o` when uname answered.
ARCHITECTURE_LINE = re.compile(r"(?P<host>\S+) \| CHANGED \| rc=0 \| \(stdout\) (?P<arch>\w+)")


def ansible_architectures(inventory: Path, hosts: list[str]) -> dict[str, str | None]:
    """Each reachable host's machine name (uname -m). A raw command: no module is
    built and sent, which costs the controller a third of gathering the fact."""
    command = ["ansible", "all", "-i", str(inventory), "--limit", ",".join(hosts),
               "-m", "ansible.builtin.raw", "-a", "uname -m", "-o"]
    done = _run(command, ansible_env(len(hosts)), timeout=600)
    found: dict[str, str | None] = {host: None for host in hosts}
    for line in done.stdout.splitlines():
        match = ARCHITECTURE_LINE.match(line)
        if match and match.group("host") in found:
            found[match.group("host")] = match.group("arch")
    return found


def run_ansible(inventory: Path, hosts: dict[str, str | None], ship: Path, fetched: Path,
                manifest: Manifest, identity: str,
                host_timeout: int, keep: bool, log: Callable[[str], None]) -> Ran:
    """One play, free strategy: each host ships, runs and returns on its own."""
    bundles = write_bundles(ship, fetched, manifest, hosts)
    # The bundle goes on the runner's stdin, which Ansible takes as text.
    encoded = {path: path.with_name(path.name + ".b64") for path in set(bundles.values())}
    for path, text in encoded.items():
        text.write_bytes(base64.b64encode(path.read_bytes()))
    variables = {"primebench_bundles": {host: str(encoded[path])
                                        for host, path in bundles.items()},
                 "primebench_identity": identity, "primebench_host_timeout": host_timeout,
                 "primebench_keep": keep, "primebench_default_lock": DEFAULT_LOCK}
    (fetched / "vars.json").write_text(json.dumps(variables))
    # -v: each task's result as one JSON line, the runner's own lines in its stdout,
    # so that no task is spent fetching them.
    command = ["ansible-playbook", "-v", "-i", str(inventory), "--limit", ",".join(hosts),
               "-e", f"@{fetched / 'vars.json'}", str(FLEET_FILES / "fleet.yml")]
    log(f"ansible-playbook on {len(hosts)} hosts")
    env = ansible_env(len(hosts))
    env["ANSIBLE_DISPLAY_OK_HOSTS"] = "1"
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, env=env,
                               start_new_session=True)
    stop: Interrupted | None = None
    try:
        stdout, stderr = process.communicate()
    except Interrupted as signalled:
        stop = signalled
        signals.hold()
        log(f"{stop.reason}: stopping the play and the runners")
        os.killpg(process.pid, signal.SIGTERM)
        stdout, stderr = process.communicate(timeout=60)
        stop_ansible_hosts(inventory, list(hosts), identity, env)
    (fetched / "ansible.log").write_text(stdout + stderr)
    unreachable, reasons = _ansible_failures(stdout, f"ran longer than --host-timeout "
                                                     f"{host_timeout} s")
    lines = _runner_lines(stdout)
    results = []
    for host in hosts:
        if host in unreachable:
            reason = "unreachable: " + reasons.get(host, "the engine could not connect")
        else:
            reason = reasons.get(host, "no results came back")
        results.append(parse_lines(host, lines.get(host, []), reason))
    return stopped(results, stop)


def stop_ansible_hosts(inventory: Path, hosts: list[str], identity: str,
                       env: dict[str, str]) -> None:
    """What a stopped play left on its hosts: the runners (each stops its program and
    removes its folder) and the folders of those that had not started."""
    command = ["ansible-playbook", "-i", str(inventory), "--limit", ",".join(hosts),
               "-e", json.dumps({"primebench_identity": identity}),
               str(FLEET_FILES / "stop.yml")]
    subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, env=env,
                   timeout=300, check=False)


RESULT_LINE = re.compile(r"(?:changed|ok|fatal): \[(?P<host>[^\]]+)\](?:: FAILED!)? => (?P<result>\{.*\})$")


def _runner_lines(stdout: str) -> dict[str, list[str]]:
    """Each host's runner lines, from the result of the task that ran it."""
    found: dict[str, list[str]] = {}
    for line in stdout.splitlines():
        match = RESULT_LINE.match(line)
        if not match or "primebench_compare.fleet.host" not in line:
            continue
        try:
            result = json.loads(match.group("result"))
        except ValueError:
            continue
        if isinstance(result, dict) and isinstance(result.get("stdout"), str):
            found[match.group("host")] = result["stdout"].splitlines()
    return found


FAILURE_LINE = re.compile(r"fatal: \[(?P<host>[^\]]+)\]: (?P<kind>UNREACHABLE|FAILED)! => (?P<result>\{.*\})")
RECAP_LINE = re.compile(r"(?P<host>\S+)\s+: ok=\d+ .*\bunreachable=(?P<unreachable>\d+)")


# coreutils timeout's status at the limit, and after its kill that follows.
TIMED_OUT = (124, 137)
# unpack_and_run.py's status when the host has no place for the work folder.
NO_WORK_FOLDER = 5


def _ansible_failures(stdout: str, timed_out: str) -> tuple[set[str], dict[str, str]]:
    """Hosts the play recap counts unreachable, and each host's first failure message
    (timed_out for a runner stopped by the host's time limit)."""
    unreachable: set[str] = set()
    reasons: dict[str, str] = {}
    for line in stdout.splitlines():
        recap = RECAP_LINE.match(line)
        if recap and int(recap.group("unreachable")) > 0:
            unreachable.add(recap.group("host"))
        failure = FAILURE_LINE.match(line)
        if failure and failure.group("host") not in reasons:
            try:
                result = json.loads(failure.group("result"))
                message = str(result.get("msg", "")).strip()
                if result.get("rc") in TIMED_OUT:
                    message = timed_out
                elif result.get("rc") == NO_WORK_FOLDER and result.get("stderr"):
                    message = str(result["stderr"]).strip().splitlines()[-1]
            except (ValueError, AttributeError):
                message = ""
            reasons[failure.group("host")] = (message.splitlines() or ["failed"])[0]
    return unreachable, reasons


# Slurm

def slurm_nodes(partition: str | None, nodes: str | None) -> list[str]:
    for tool in ("sinfo", "salloc", "sbcast", "srun", "scontrol"):
        if shutil.which(tool) is None:
            raise EngineError(f"{tool} not found (Debian: apt-get install slurm-client)")
    if nodes:
        done = _run(["scontrol", "show", "hostnames", nodes])
        if done.returncode != 0:
            raise EngineError(f"--nodes {nodes!r}: not a Slurm node list")
        found = done.stdout.split()
        bad = [node for node in found if not SAFE_HOST.fullmatch(node)]
        if bad:
            raise EngineError(f"--nodes {nodes!r}: not a Slurm node list (it gives {bad[0]!r})")
    else:
        command = ["sinfo", "-h", "-N", "-o", "%N"] + (["-p", partition] if partition else [])
        done = _run(command)
        if done.returncode != 0:
            last = (done.stderr.strip().splitlines() or ["no message"])[-1]
            raise EngineError(f"Slurm cannot be asked for its nodes ({last})")
        found = list(dict.fromkeys(done.stdout.split()))
    if not found:
        raise EngineError("no Slurm nodes" + (f" in partition {partition!r}" if partition else ""))
    check_hosts(found)
    return found


def slurm_architectures(nodes: list[str]) -> dict[str, str | None]:
    found: dict[str, str | None] = {}
    for node in nodes:
        done = _run(["scontrol", "show", "node", node])
        match = re.search(r"\bArch=(\S+)", done.stdout)
        found[node] = match.group(1) if match and match.group(1) != "(null)" else None
    return found


# sinfo's short states of a node that cannot take a job; '*' means not responding.
UNAVAILABLE = {"down", "drain", "drng", "fail", "failg", "futr", "unk", "boot", "powered_down"}


def node_states(nodes: list[str]) -> dict[str, str]:
    done = _run(["sinfo", "-h", "-N", "-n", ",".join(nodes), "-o", "%N %t"])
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


def run_slurm(nodes: dict[str, str | None], partition: str | None, ship: Path, fetched: Path,
              manifest: Manifest, identity: str,
              host_timeout: int, keep: bool, log: Callable[[str], None]) -> Ran:
    """One exclusive allocation per node, all at once; the job script ships the
    files with sbcast and the runner's lines come back through srun."""
    bundles = write_bundles(ship, fetched, manifest, nodes)
    started: list[Started] = []
    results = []
    states = node_states(list(nodes))
    for node in nodes:
        state = states.get(node, "")
        if state.rstrip("*$~#!%@^-+") in UNAVAILABLE or state.endswith("*"):
            # The engine says so now: no need to wait for an allocation.
            results.append(HostResult(node, LOST, f"Slurm reports the node {state}"))
            continue
        command = ["salloc", "--exclusive", "-N", "1", "-w", node, "-J", f"primebench-fleet-{identity}",
                   "--quiet", "--immediate=60"] + (["-p", partition] if partition else [])
        command += ["bash", str(FLEET_FILES / "slurm_job.sh"), str(bundles[node]), identity,
                    "keep" if keep else "remove", DEFAULT_LOCK]
        errors = open(fetched / f"{node}.stderr", "w")
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=errors, text=True, start_new_session=True)
        errors.close()
        lines: list[str] = []
        heard = [time.monotonic()]
        reader = threading.Thread(target=_pump, args=(process, lines, heard), daemon=True)
        reader.start()
        started.append((node, process, lines, heard, reader))
    log(f"salloc on {len(started)} nodes")
    silent: set[str] = set()
    stop: Interrupted | None = None
    try:
        _watch(started, silent, host_timeout, log)
    except Interrupted as signalled:
        stop = signalled
        signals.hold()
        log(f"{stop.reason}: stopping the jobs")
        # Each job script stops its runner and removes the work folder while it holds the node.
        for _, process, *_ in started:
            _signal_children(process.pid, signal.SIGTERM)
        deadline = time.monotonic() + CLEAN_UP_SECONDS
        while (any(process.poll() is None for _, process, *_ in started)
               and time.monotonic() < deadline):
            time.sleep(0.2)
        for _, process, *_ in started:
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGTERM)
                process.wait()
    for node, process, lines, _, reader in started:
        reader.join(timeout=10)
        stderr = (fetched / f"{node}.stderr").read_text(errors="replace").strip().splitlines()
        if node in silent:
            reason = f"silent for {host_timeout} s"
        else:
            reason = (stderr[-1] if stderr else f"the job ended with status {process.returncode}")
        (fetched / f"{node}.jsonl").write_text("".join(lines))
        results.append(parse_lines(node, lines, reason))
    return stopped(results, stop)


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
