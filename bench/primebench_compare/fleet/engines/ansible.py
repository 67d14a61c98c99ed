"""Ansible over SSH: one play with the free strategy, in which each host ships its
bundle, runs fleet/host.py and returns its lines on its own (bench/fleet/fleet.yml);
stop.yml stops what a stopped play left on its hosts."""

from __future__ import annotations

import argparse
import base64
import json
import os
import re
import shutil
import signal
import subprocess
from pathlib import Path

from ...checks import UserError
from .base import (DEFAULT_LOCK, FLEET_FILES, EngineError, HostResult, Job, Json, Kind,
                   check_hosts, parse_lines, run_tool, write_bundles)

NAME = "ansible"


def add_arguments(group: argparse._ArgumentGroup) -> None:
    group.add_argument("--ansible", type=Path, metavar="INVENTORY",
                       help="run on the hosts of this Ansible inventory, over SSH")
    group.add_argument("--limit", metavar="PATTERN", help="with --ansible: these hosts only")


def settings(args: argparse.Namespace) -> Json | None:
    """The inventory's full path, and the --limit pattern."""
    if args.ansible is None:
        if args.limit:
            raise UserError("--limit goes with --ansible")
        return None
    return {"inventory": str(args.ansible.resolve()), "limit": args.limit}


class Ansible:
    """The hosts of an inventory (after --limit)."""

    def __init__(self, settings: Json) -> None:
        self.inventory = Path(settings["inventory"])
        self.limit: str | None = settings.get("limit")
        self.process: subprocess.Popen[str] | None = None
        self.output = self.errors = ""

    def hosts(self) -> list[str]:
        return inventory_hosts(self.inventory, self.limit)

    def architectures(self, hosts: list[str]) -> dict[str, str | None]:
        return host_architectures(self.inventory, hosts)

    def start(self, hosts: dict[str, str | None], job: Job) -> None:
        self.job, self.names = job, list(hosts)
        fetched = job.fetched
        bundles = write_bundles(job.ship, fetched, job.manifest, hosts)
        # The bundle goes on the runner's stdin, which Ansible takes as text.
        encoded = {path: path.with_name(path.name + ".b64") for path in set(bundles.values())}
        for path, text in encoded.items():
            text.write_bytes(base64.b64encode(path.read_bytes()))
        variables = {"primebench_bundles": {host: str(encoded[path])
                                            for host, path in bundles.items()},
                     "primebench_identity": job.identity,
                     "primebench_host_timeout": job.host_timeout,
                     "primebench_keep": job.keep, "primebench_default_lock": DEFAULT_LOCK}
        (fetched / "vars.json").write_text(json.dumps(variables))
        # -v: each task's result as one JSON line, the runner's own lines in its stdout,
        # so that no task is spent fetching them.
        command = ["ansible-playbook", "-v", "-i", str(self.inventory), "--limit",
                   ",".join(hosts), "-e", f"@{fetched / 'vars.json'}",
                   str(FLEET_FILES / "fleet.yml")]
        job.log(f"ansible-playbook on {len(hosts)} hosts")
        self.env = ansible_env(len(hosts))
        self.env["ANSIBLE_DISPLAY_OK_HOSTS"] = "1"
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True, env=self.env, start_new_session=True)

    def wait(self) -> None:
        assert self.process is not None
        stdout, stderr = self.process.communicate()
        self.output, self.errors = stdout, stderr

    def stop(self, reason: str) -> None:
        """The play stopped, then stop.yml: the runners (each stops its program and
        removes its folder) and the folders of those that had not started."""
        if self.process is None:  # stopped before the play started: nothing is out there
            return
        self.job.log(f"{reason}: stopping the play and the runners")
        os.killpg(self.process.pid, signal.SIGTERM)
        self.output, self.errors = self.process.communicate(timeout=60)
        command = ["ansible-playbook", "-i", str(self.inventory), "--limit",
                   ",".join(self.names), "-e",
                   json.dumps({"primebench_identity": self.job.identity}),
                   str(FLEET_FILES / "stop.yml")]
        subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, env=self.env,
                       timeout=300, check=False)

    def results(self) -> list[HostResult]:
        (self.job.fetched / "ansible.log").write_text(self.output + self.errors)
        unreachable, reasons = _ansible_failures(
            self.output, f"ran longer than --host-timeout {self.job.host_timeout} s")
        lines = _runner_lines(self.output)
        results = []
        for host in self.names:
            if host in unreachable:
                reason = "unreachable: " + reasons.get(host, "the engine could not connect")
            else:
                reason = reasons.get(host, "no results came back")
            results.append(parse_lines(host, lines.get(host, []), reason))
        return results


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


def inventory_hosts(inventory: Path, limit: str | None) -> list[str]:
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
    done = run_tool(command, ansible_env(1))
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


def host_architectures(inventory: Path, hosts: list[str]) -> dict[str, str | None]:
    """Each reachable host's machine name (uname -m). A raw command: no module is
    built and sent, which costs the controller a third of gathering the fact."""
    command = ["ansible", "all", "-i", str(inventory), "--limit", ",".join(hosts),
               "-m", "ansible.builtin.raw", "-a", "uname -m", "-o"]
    done = run_tool(command, ansible_env(len(hosts)), timeout=600)
    found: dict[str, str | None] = {host: None for host in hosts}
    for line in done.stdout.splitlines():
        match = ARCHITECTURE_LINE.match(line)
        if match and match.group("host") in found:
            found[match.group("host")] = match.group("arch")
    return found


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


KIND = Kind(NAME, "--ansible INVENTORY", "--ansible INVENTORY [--limit PATTERN]", add_arguments,
            settings, Ansible)
