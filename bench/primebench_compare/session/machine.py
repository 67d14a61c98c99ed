"""Facts about this machine that bear on a timing, and the checks that warn
when it is set up to give noisy times. Every fact that cannot be read is None."""

from __future__ import annotations

import json
import os
import re
import shutil
import socket
import subprocess
from pathlib import Path
from typing import Callable

from ..model import Machine

CPU = "sys/devices/system/cpu"
Command = Callable[[list[str]], str | None]


def run_command(command: list[str], checked: bool = False) -> str | None:
    """Standard output of a command, or None when it cannot be run, or when
    checked and it fails. Unchecked by default: systemd-detect-virt says
    "none" with status 1."""
    if shutil.which(command[0]) is None:
        return None
    try:
        done = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired):
        return None
    return None if checked and done.returncode != 0 else done.stdout


def _read(root: Path, relative: str) -> str | None:
    try:
        return (root / relative).read_text(errors="replace").strip()
    except OSError:
        return None


def _cpuinfo(root: Path) -> list[dict[str, str]]:
    """/proc/cpuinfo as one dict per logical CPU."""
    text = _read(root, "proc/cpuinfo") or ""
    blocks = []
    for block in text.split("\n\n"):
        entry = {}
        for line in block.splitlines():
            key, sep, value = line.partition(":")
            if sep:
                entry[key.strip()] = value.strip()
        if entry:
            blocks.append(entry)
    return blocks


def _lscpu(command: Command) -> dict[str, str]:
    text = command(["lscpu", "-J"])
    if not text:
        return {}
    try:
        rows = json.loads(text)["lscpu"]
    except (ValueError, KeyError, TypeError):
        return {}
    return {str(row.get("field", "")).rstrip(":"): str(row.get("data", "")) for row in rows
            if isinstance(row, dict)}


def _caches(root: Path, cpuinfo: list[dict[str, str]]) -> dict[str, str] | None:
    """Cache sizes of the first CPU by level and kind (L1d, L1i, L2, L3)."""
    caches = {}
    folder = root / CPU / "cpu0" / "cache"
    for index in sorted(folder.glob("index*")) if folder.is_dir() else []:
        level, kind = _read(index, "level"), _read(index, "type")
        size = _read(index, "size")
        if level and kind and size:
            suffix = {"Data": "d", "Instruction": "i"}.get(kind, "")
            caches[f"L{level}{suffix}"] = size
    if not caches and cpuinfo and "cache size" in cpuinfo[0]:
        # Virtual machines often hide the cache folders; cpuinfo names one size.
        caches["reported"] = cpuinfo[0]["cache size"]
    return caches or None


def _physical_cores(cpuinfo: list[dict[str, str]], lscpu: dict[str, str]) -> int | None:
    pairs = {(cpu.get("physical id"), cpu.get("core id")) for cpu in cpuinfo
             if "core id" in cpu}
    if pairs:
        return len(pairs)
    try:
        return int(lscpu["Core(s) per socket"]) * int(lscpu["Socket(s)"])
    except (KeyError, ValueError):
        return None


def _smt(root: Path, cpuinfo: list[dict[str, str]]) -> bool | None:
    active = _read(root, f"{CPU}/smt/active")
    if active in ("0", "1"):
        return active == "1"
    if cpuinfo and "siblings" in cpuinfo[0] and "cpu cores" in cpuinfo[0]:
        return cpuinfo[0]["siblings"] != cpuinfo[0]["cpu cores"]
    return None


def _boost(root: Path) -> bool | None:
    boost = _read(root, f"{CPU}/cpufreq/boost")
    if boost in ("0", "1"):
        return boost == "1"
    no_turbo = _read(root, f"{CPU}/intel_pstate/no_turbo")
    if no_turbo in ("0", "1"):
        return no_turbo == "0"
    return None


def _bracketed(text: str | None) -> str | None:
    """The chosen value of a sysfs setting such as 'always [madvise] never'."""
    match = re.search(r"\[(\w+)\]", text or "")
    return match.group(1) if match else None


def _virtualization(command: Command, cpuinfo: list[dict[str, str]]) -> str | None:
    """The hypervisor and the container, each where there is one: a container
    in a VM is both, and plain systemd-detect-virt names only the container."""
    def detect(kind: str) -> str | None:
        found = (command(["systemd-detect-virt", kind]) or "").strip()
        return found or None

    flagged = None
    if cpuinfo and "flags" in cpuinfo[0]:
        flagged = "hypervisor" in cpuinfo[0]["flags"].split()
    vm, container = detect("--vm"), detect("--container")
    if vm in (None, "none") and flagged:
        vm = "hypervisor"  # the CPU says so though the hypervisor went unnamed
    if vm is None and flagged is False:
        vm = "none"
    if vm is None and container is None:
        return None
    hypervisor = {None: "", "none": "", "hypervisor": "a virtual machine"}.get(
        vm, f"{vm} virtual machine")
    inside = "" if container in (None, "none") else f"{container} container"
    if hypervisor and inside:
        return f"{hypervisor}, in a {inside}"
    return hypervisor or inside or ("none" if "none" in (vm, container) else None)


def _os_name(root: Path) -> str | None:
    for line in (_read(root, "etc/os-release") or "").splitlines():
        key, _, value = line.partition("=")
        if key == "PRETTY_NAME":
            return value.strip().strip('"')
    return None


def load_average() -> list[float] | None:
    try:
        return [round(value, 2) for value in os.getloadavg()]
    except OSError:
        return None


def cpu_ticks(root: Path = Path("/")) -> tuple[int, int] | None:
    """(stolen, all) CPU time since boot, in ticks, from /proc/stat; None where unknown.
    Stolen time is what a hypervisor gave other guests while this one wanted the CPU."""
    first = (_read(root, "proc/stat") or "").split("\n", 1)[0].split()
    try:
        # user nice system idle iowait irq softirq steal (guest time is inside user)
        ticks = [int(value) for value in first[1:9]]
    except ValueError:
        return None
    if first[:1] != ["cpu"] or len(ticks) < 8:
        return None
    return ticks[7], sum(ticks)


def steal_percent(start: tuple[int, int] | None, end: tuple[int, int] | None) -> float | None:
    """The share of the CPU time between two readings that the hypervisor took."""
    if start is None or end is None or end[1] <= start[1]:
        return None
    return round(100 * (end[0] - start[0]) / (end[1] - start[1]), 2)


def steal_warnings(percent: float | None) -> list[str]:
    """The warning for a session whose machine lost more than 1 % of its CPU time."""
    if percent is None or percent <= 1:
        return []
    return [f"the hypervisor took {percent:g} % of the CPU time during the runs (steal), so the "
            f"times include waiting for other guests; fix: a dedicated or bare-metal machine"]


def fingerprint(root: Path = Path("/"), command: Command = run_command) -> Machine:
    """The machine's facts; root and command let a test stand in another machine."""
    cpuinfo = _cpuinfo(root)
    lscpu = _lscpu(command)
    model = (cpuinfo[0].get("model name") if cpuinfo else None) or lscpu.get("Model name")
    logical = len(cpuinfo) or os.cpu_count()
    uname = os.uname()
    return Machine(
        host=socket.gethostname() or None,
        cpu_model=model or None,
        architecture=uname.machine,
        logical_cpus=logical,
        physical_cores=_physical_cores(cpuinfo, lscpu),
        caches=_caches(root, cpuinfo),
        smt=_smt(root, cpuinfo),
        kernel=f"{uname.sysname} {uname.release}",
        os=_os_name(root),
        governor=_read(root, f"{CPU}/cpu0/cpufreq/scaling_governor") or None,
        boost=_boost(root),
        transparent_hugepages=_bracketed(_read(root, "sys/kernel/mm/transparent_hugepage/enabled")),
        virtualization=_virtualization(command, cpuinfo),
    )


def noise_warnings(facts: Machine, load: list[float] | None) -> list[str]:
    """Settings that make times noisy, each with the command that fixes it.
    Nothing is changed here: the user decides."""
    warnings = []
    governor = facts.governor
    if governor is not None and governor != "performance":
        warnings.append(
            f"the CPU frequency governor is {governor!r}, not 'performance', so the clock "
            f"speed moves during a run; fix: sudo cpupower frequency-set -g performance")
    cpus = facts.logical_cpus
    if load is not None and cpus is not None and load[0] > cpus / 4:
        warnings.append(
            f"the load average is {load[0]:.2f}, above a quarter of the {cpus} logical CPUs, "
            f"so other programs compete for the CPU; fix: stop them (see: top -o %CPU), "
            f"or pin the runs to an idle CPU with --pin CPU")
    if facts.transparent_hugepages == "never":
        warnings.append(
            "transparent huge pages are 'never', so the run times the page-fault path "
            "as much as the sieve; fix: echo madvise | sudo tee "
            "/sys/kernel/mm/transparent_hugepage/enabled")
    return warnings
