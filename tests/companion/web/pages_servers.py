"""CTest fixtures of the pages' browser test: bench/compare serve on a free
port of 127.0.0.1, on an SQLite file of its own or on a database of its own
in the PostgreSQL cluster of the service's fixture (so that the service's
tests and this one never see each other's sessions); and beside it, on the
same store, the service started with --private (its state in STATE with
-private before .json).

    pages_servers.py start STATE sqlite|POSTGRES_STATE | stop STATE"""

from __future__ import annotations

import json
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))

import servers  # noqa: E402

DATABASE = "pages_test"


def own_database(postgres_state: Path, name: str = DATABASE) -> str:
    info = json.loads(postgres_state.read_text())
    where = ["-h", "127.0.0.1", "-p", str(info["port"]), "-U", servers.PG_USER]
    subprocess.run([str(servers.PG_BIN / "dropdb"), *where, "--if-exists", name],
                   check=True, capture_output=True)
    subprocess.run([str(servers.PG_BIN / "createdb"), *where, name], check=True,
                   capture_output=True)
    return info["url"].rsplit("/", 1)[0] + "/" + name


def private_state(state: Path) -> Path:
    return state.with_name(state.stem + "-private.json")


def main(argv: list[str]) -> int:
    action, state = argv[0], Path(argv[1]).resolve()
    if action == "start":
        db = "pages.sqlite" if argv[2] == "sqlite" else own_database(Path(argv[2]))
        servers.service_start(state, db)
        db = json.loads(state.read_text())["db"]
        process, address = servers.start_service(db, state.with_suffix(".log"), "--private")
        private_state(state).write_text(json.dumps({"pid": process.pid, "address": address,
                                                    "db": db}))
    else:
        servers.service_stop(private_state(state))
        servers.service_stop(state)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
