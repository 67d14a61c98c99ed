"""Making the programs to compare: one CMake build folder per compiler and flag set."""

from __future__ import annotations

import contextlib
import os
import shlex
import shutil
import signal
import subprocess
from dataclasses import dataclass
from pathlib import Path
from typing import Callable

from . import signals
from .machine import run_command
from ..model import BASELINE, BuildFacts
from .run import sha256_of

SOURCE_DIR = Path(__file__).resolve().parents[3]
COMPILERS = {"g++": "g++", "clang++": "clang"}  # and the Debian package of each
# NDEBUG keeps these builds comparable with the release preset, which sets it.
FLAG_SETS = (("O2", "-O2"), ("O3", "-O3"), ("O3-native", "-O3 -march=native"))


@dataclass
class Build:
    """One program to time: made from a CMake build folder, or given ready."""

    name: str
    program: Path
    folder: Path | None = None
    compiler: str | None = None  # full path; None means the preset's default
    flags: str | None = None  # None means the release preset's own flags

    def describe(self) -> str:
        if self.folder is None:
            return f"given program {self.program}"
        if self.compiler is None:
            return f"release preset in {self.folder}"
        return f"{Path(self.compiler).name} {self.flags} -DNDEBUG in {self.folder}"


def planned_builds(build_root: Path | None,
                   which: Callable[[str], str | None] = shutil.which
                   ) -> tuple[list[Build], dict[str, str]]:
    """All builds this machine can make, and why the others cannot."""
    root = build_root if build_root is not None else SOURCE_DIR / "build" / "compare"
    release_folder = (build_root if build_root is not None else SOURCE_DIR / "build") / BASELINE
    builds = [Build(BASELINE, release_folder / "primebench", release_folder)]
    missing = {}
    for compiler in COMPILERS:
        found = which(compiler)
        for suffix, flags in FLAG_SETS:
            name = f"{compiler}-{suffix}"
            if found is None:
                missing[name] = (f"{compiler} not found (Debian: apt-get install "
                                 f"{COMPILERS[compiler]})")
                continue
            folder = root / name
            builds.append(Build(name, folder / "primebench", folder, found, flags))
    return builds, missing


def cache_value(cache: Path, key: str) -> str | None:
    """A variable of a CMakeCache.txt, or None when it is not set there."""
    try:
        text = cache.read_text(errors="replace")
    except OSError:
        return None
    for line in text.splitlines():
        name, sep, value = line.partition("=")
        if sep and name.split(":")[0] == key:
            return value
    return None


def configure_command(build: Build, cmake: str) -> list[str]:
    assert build.folder is not None
    if build.compiler is None:
        return [cmake, "--preset", BASELINE, "-B", str(build.folder)]
    return [
        cmake, "-S", str(SOURCE_DIR), "-B", str(build.folder), "-G", "Ninja",
        "-DCMAKE_BUILD_TYPE=Release",
        f"-DCMAKE_CXX_COMPILER={build.compiler}",
        f"-DCMAKE_CXX_FLAGS_RELEASE={build.flags} -DNDEBUG",
    ]


def needs_configure(build: Build) -> bool:
    assert build.folder is not None
    cache = build.folder / "CMakeCache.txt"
    if not cache.is_file():
        return True
    if build.compiler is None:
        return False
    # A folder left by other flags would silently time the wrong build.
    return (cache_value(cache, "CMAKE_CXX_COMPILER") != build.compiler
            or cache_value(cache, "CMAKE_CXX_FLAGS_RELEASE") != f"{build.flags} -DNDEBUG")


STOP_GRACE_SECONDS = 5.0  # for ninja to stop its compilers and remove their partial outputs


WATCH_SECONDS = 0.5  # how often watch() is called while a step runs


def run_in_own_group(command: list[str], watch: Callable[[], None] = lambda: None
                     ) -> tuple[int, str]:
    """Run a build step as the leader of its own process group, and its exit
    status and output; watch() is called every half second meanwhile. When
    the wait is cut short (the session's signal handler or watch raises), the
    whole group is stopped, cmake, ninja and every compiler: SIGTERM first,
    then SIGKILL for what is left."""
    process = subprocess.Popen(command, cwd=SOURCE_DIR, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                               process_group=0)
    try:
        while True:
            try:
                output, _ = process.communicate(timeout=WATCH_SECONDS)
                break
            except subprocess.TimeoutExpired:
                watch()
    except BaseException:
        stop_group(process)
        raise
    return process.returncode, output


def stop_group(process: subprocess.Popen[str]) -> None:
    # A second stop (a Ctrl-C, a closed terminal) must not cut this short and leave
    # compilers behind.
    with signals.deferred():
        _stop_group(process)


def _stop_group(process: subprocess.Popen[str]) -> None:
    group = process.pid
    try:
        os.killpg(group, signal.SIGTERM)
    except ProcessLookupError:
        return
    with contextlib.suppress(subprocess.TimeoutExpired):
        process.communicate(timeout=STOP_GRACE_SECONDS)
    # Children of the leader may outlive it: whatever is left of the group goes now.
    with contextlib.suppress(ProcessLookupError):
        os.killpg(group, signal.SIGKILL)
    process.wait()


def make_build(build: Build, cmake: str, jobs: int | None,
               log: Callable[[str], None], watch: Callable[[], None] = lambda: None) -> str:
    """Configure when needed, then build (a no-op when up to date); '' or an error."""
    assert build.folder is not None
    steps = []
    if needs_configure(build):
        steps.append(configure_command(build, cmake))
    build_step = [cmake, "--build", str(build.folder), "--target", "primebench"]
    if jobs:
        build_step += ["--parallel", str(jobs)]
    steps.append(build_step)
    for step in steps:
        returncode, output = run_in_own_group(step, watch)
        if returncode != 0:
            tail = "\n".join(output.splitlines()[-15:])
            log(f"  {shlex.join(step)} failed:\n{tail}")
            return f"{Path(step[0]).name} {step[1]} exited with {returncode}"
    if not os.access(build.program, os.X_OK):
        return f"no program at {build.program}"
    return ""


def _first_line(command: list[str]) -> str | None:
    lines = (run_command(command, checked=True) or "").strip().splitlines()
    return lines[0].strip() if lines else None


def source_commit(source: Path = SOURCE_DIR) -> tuple[str | None, bool | None]:
    """The commit the sources are at, and whether the tree has changes on top of it."""
    commit = _first_line(["git", "-C", str(source), "rev-parse", "HEAD"])
    if commit is None:
        return None, None
    try:
        status = subprocess.run(["git", "-C", str(source), "status", "--porcelain",
                                 "--untracked-files=no"], capture_output=True, text=True,
                                timeout=30).stdout
    except (OSError, subprocess.TimeoutExpired):
        return commit, None
    return commit, bool(status.strip())


def build_fingerprint(build: Build, source: tuple[str | None, bool | None]) -> BuildFacts:
    """Compiler name and version, flags and source commit of one build; None where unknown."""
    if build.folder is None:
        # A given program: nothing is known of how it was made.
        return BuildFacts(program=str(build.program), sha256=sha256_of(build.program))
    cache = build.folder / "CMakeCache.txt"
    compiler = build.compiler or cache_value(cache, "CMAKE_CXX_COMPILER")
    if build.compiler is not None:
        flags: str | None = f"{build.flags} -DNDEBUG"
    else:
        parts = [cache_value(cache, "CMAKE_CXX_FLAGS"), cache_value(cache, "CMAKE_CXX_FLAGS_RELEASE")]
        flags = " ".join(part for part in parts if part) or None
    version = _first_line([compiler, "--version"]) if compiler else None
    return BuildFacts(Path(compiler).name if compiler else None, version, flags, *source,
                      program=str(build.program), sha256=sha256_of(build.program))
