"""CTest fixtures of the release mark test: bench/compare serve on a free port of
127.0.0.1, on an SQLite file of its own or on a database of its own in the
PostgreSQL cluster of the service's fixture.

    release_service.py start STATE sqlite|POSTGRES_STATE | stop STATE"""

from __future__ import annotations

import sys
from pathlib import Path

TESTS = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(TESTS / "companion" / "support"), str(TESTS / "companion" / "web")]

import pages_servers  # noqa: E402
import servers  # noqa: E402

DATABASE = "release_mark_test"


def main(argv: list[str]) -> int:
    action, state = argv[0], Path(argv[1]).resolve()
    if action == "start":
        db = ("release.sqlite" if argv[2] == "sqlite"
              else pages_servers.own_database(Path(argv[2]), DATABASE))
        servers.service_start(state, db)
    else:
        servers.service_stop(state)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
