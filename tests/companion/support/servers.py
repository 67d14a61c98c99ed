"""The real parts the service's tests run against, and the CTest fixtures
that start and stop them: a PostgreSQL 15 cluster made with initdb in a
temporary folder (run as an unprivileged user when the tests run as root),
and bench/compare serve, each on a free port of 127.0.0.1.

    servers.py postgres-start STATE | postgres-stop STATE
    servers.py service-start STATE DB [SERVE OPTIONS...] | service-stop STATE

STATE is a JSON file in the build tree that the tests read: the database URL,
the service's address, and what the stop fixtures need."""

from __future__ import annotations

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path
from typing import Any, Callable

ROOT = Path(__file__).resolve().parents[3]
SCRIPT = ROOT / "bench" / "compare"
PG_BIN = Path("/usr/lib/postgresql/15/bin")
PG_USER = "primebench"


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return int(probe.getsockname()[1])


def as_unprivileged() -> Callable[[], None] | None:
    """PostgreSQL refuses to run as root: drop to nobody in the child."""
    if os.geteuid() != 0:
        return None

    def drop() -> None:
        os.setgroups([])
        os.setgid(65534)
        os.setuid(65534)
    return drop


def postgres_start(state: Path) -> dict[str, Any]:
    folder = Path(tempfile.mkdtemp(prefix="primebench-pg-"))
    if os.geteuid() == 0:
        os.chown(folder, 65534, 65534)
    data = folder / "data"
    subprocess.run([str(PG_BIN / "initdb"), "-D", str(data), "-U", PG_USER, "-A", "trust",
                    "--no-sync", "-E", "UTF8", "--locale", "C"], check=True,
                   preexec_fn=as_unprivileged(), capture_output=True, cwd="/")
    port = free_port()
    info = {"folder": str(folder), "data": str(data), "port": port,
            "url": f"postgresql://{PG_USER}@127.0.0.1:{port}/postgres"}
    state.write_text(json.dumps(info))
    postgres_up(info)
    return info


def postgres_up(info: dict[str, Any]) -> None:
    """Start (or start again) the cluster of info and wait until it answers."""
    subprocess.run([str(PG_BIN / "pg_ctl"), "-D", info["data"], "-l",
                    str(Path(info["folder"]) / "log"), "-w", "-t", "60",
                    "-o", f"-h 127.0.0.1 -p {info['port']} -k {info['folder']} "
                          f"-c fsync=on -c max_connections=100",
                    "start"], check=True, preexec_fn=as_unprivileged(), capture_output=True,
                   cwd="/")


def postgres_down(info: dict[str, Any], mode: str = "fast") -> None:
    subprocess.run([str(PG_BIN / "pg_ctl"), "-D", info["data"], "-m", mode, "-w", "stop"],
                   preexec_fn=as_unprivileged(), capture_output=True, cwd="/")


def postgres_stop(state: Path) -> None:
    if not state.is_file():
        return
    info = json.loads(state.read_text())
    postgres_down(info, "immediate")
    shutil.rmtree(info["folder"], ignore_errors=True)
    state.unlink()


def wait_until_serving(address: str, process: subprocess.Popen[bytes] | None = None,
                       seconds: float = 60) -> None:
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if process is not None and process.poll() is not None:
            raise RuntimeError(f"the service ended with status {process.returncode}")
        try:
            with urllib.request.urlopen(f"http://{address}/api/health", timeout=2):
                return
        except OSError:
            time.sleep(0.1)
    raise RuntimeError(f"the service on {address} did not answer in {seconds} s")


# The tests upload far more a minute than a token's share: each test of the limits gives
# its own (a later option wins).
UNLIMITED = ("--uploads-per-minute", "1000000", "--new-machines-per-day", "1000000")


def start_service(db: str, log: Path, *extra: str) -> tuple[subprocess.Popen[bytes], str]:
    """bench/compare serve as a process of its own, on a free port: (process, address)."""
    address = f"127.0.0.1:{free_port()}"
    with log.open("ab") as out:
        process = subprocess.Popen([str(SCRIPT), "serve", "--db", db, "--listen", address,
                                    *UNLIMITED, *extra], stdout=out, stderr=subprocess.STDOUT,
                                   start_new_session=True)
    try:
        wait_until_serving(address, process)
    except RuntimeError:
        process.kill()
        process.wait()
        raise
    return process, address


def service_start(state: Path, db: str, *extra: str) -> None:
    folder = state.parent
    folder.mkdir(parents=True, exist_ok=True)
    if not db.startswith("postgresql"):
        db = str(folder / db)
        Path(db).unlink(missing_ok=True)
    process, address = start_service(db, state.with_suffix(".log"), *extra)
    state.write_text(json.dumps({"pid": process.pid, "address": address, "db": db}))


def service_stop(state: Path) -> None:
    if not state.is_file():
        return
    info = json.loads(state.read_text())
    try:
        os.killpg(info["pid"], signal.SIGTERM)
        for _ in range(100):
            os.killpg(info["pid"], 0)
            time.sleep(0.1)
        os.killpg(info["pid"], signal.SIGKILL)
    except ProcessLookupError:
        pass
    state.unlink()


def main(argv: list[str]) -> int:
    action, state = argv[0], Path(argv[1]).resolve()
    if action == "postgres-start":
        postgres_start(state)
    elif action == "postgres-stop":
        postgres_stop(state)
    elif action == "service-start":
        db = argv[2]
        if db.endswith(".json"):  # the state file of the PostgreSQL fixture
            db = json.loads(Path(db).read_text())["url"]
        service_start(state, db, *argv[3:])
    elif action == "service-stop":
        service_stop(state)
    else:
        print(f"unknown action {action}", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
