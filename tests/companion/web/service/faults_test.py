"""The service under faults, as real processes: killed with SIGKILL while 8
clients send 200 uploads, and (on PostgreSQL) its database stopped and
started again under load. Each case runs a service of its own on a store of
its own.

    faults_test.py sqlite
    faults_test.py POSTGRES_STATE.json"""

from __future__ import annotations

import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import uuid
from pathlib import Path

import sqlalchemy  # type: ignore[import]

from service_support import SCRIPT, call, make_token, state, upload_document, whole_sessions
from servers import PG_USER, postgres_down, postgres_up, start_service, wait_until_serving
from primebench_compare.web import client

BACKEND = sys.argv.pop(1)
POSTGRES = state(BACKEND) if BACKEND.endswith(".json") else None
CLIENTS, UPLOADS = 8, 200


def fresh_store(folder: Path) -> str:
    """An empty store for one case: a new file, or a new PostgreSQL database."""
    if POSTGRES is None:
        return str(folder / "faults.sqlite")
    name = f"faults_{uuid.uuid4().hex[:12]}"
    engine = sqlalchemy.create_engine(POSTGRES["url"].replace("postgresql://",
                                                              "postgresql+psycopg2://"),
                                      isolation_level="AUTOCOMMIT")
    with engine.connect() as connection:
        connection.exec_driver_sql(f"CREATE DATABASE {name}")
    engine.dispose()
    return POSTGRES["url"].rsplit("/", 1)[0] + "/" + name


def send_until_acknowledged(address: str, token: str, body: bytes, seconds: float = 120) -> bool:
    """What a client does: send with its retries, and again while the service is away."""
    deadline = time.monotonic() + seconds
    while True:
        try:
            return client.send(f"http://{address}", token, body)
        except client.NotSent as error:
            if "cannot be reached" not in str(error) or time.monotonic() > deadline:
                raise


class FaultsTest(unittest.TestCase):
    def setUp(self) -> None:
        self.folder = Path(tempfile.mkdtemp(prefix="faults-"))
        self.processes: list[subprocess.Popen[bytes]] = []
        self.db = fresh_store(self.folder)
        self.token = make_token(self.db, "ci", "upload")

    def tearDown(self) -> None:
        for process in self.processes:
            if process.poll() is None:
                process.kill()
                process.wait()
        if POSTGRES is not None and not self.postgres_answers():
            postgres_up(POSTGRES)
        subprocess.run(["rm", "-rf", str(self.folder)])

    def postgres_answers(self) -> bool:
        done = subprocess.run(["/usr/lib/postgresql/15/bin/pg_isready", "-h", "127.0.0.1",
                               "-p", str(POSTGRES["port"]) if POSTGRES else "0"],
                              capture_output=True)
        return done.returncode == 0

    def service(self, *extra: str) -> str:
        process, address = start_service(self.db, self.folder / "service.log", *extra)
        self.processes.append(process)
        return address

    def test_sigkill_during_uploads_loses_no_acknowledged_session(self) -> None:
        address = self.service()
        host, port = address.split(":")
        documents = [upload_document(machine=f"m{index % 5}", rounds=10)
                     for index in range(UPLOADS)]
        acknowledged: list[str] = []
        errors: list[str] = []
        lock = threading.Lock()

        def client(mine: list[int]) -> None:
            for index in mine:
                try:
                    send_until_acknowledged(address, self.token, documents[index].to_bytes())
                except client.NotSent as error:
                    with lock:
                        errors.append(str(error))
                    return
                with lock:
                    acknowledged.append(documents[index].uuid)

        threads = [threading.Thread(target=client, args=(list(range(n, UPLOADS, CLIENTS)),))
                   for n in range(CLIENTS)]
        for thread in threads:
            thread.start()
        while (len(acknowledged) < UPLOADS // 4 and not errors
               and any(thread.is_alive() for thread in threads)):
            time.sleep(0.01)
        self.assertEqual(errors, [])
        killed_after = len(acknowledged)
        self.processes[0].send_signal(signal.SIGKILL)
        self.processes[0].wait()
        stored_at_kill = whole_sessions(self.db)  # no half session, none twice
        self.assertTrue(set(acknowledged[:killed_after]) <= set(stored_at_kill))
        # Back on the same address; the clients' retries carry on.
        process = subprocess.Popen([str(SCRIPT),
                                    "serve", "--db", self.db, "--listen", address],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                   start_new_session=True)
        self.processes.append(process)
        wait_until_serving(f"{host}:{port}", process)
        for thread in threads:
            thread.join(timeout=600)
        self.assertEqual(errors, [])
        stored = whole_sessions(self.db)
        self.assertEqual(sorted(acknowledged), sorted(d.uuid for d in documents))
        self.assertEqual(sorted(stored), sorted(acknowledged))  # each once, all whole
        self.assertEqual(set(stored.values()), {2 * 11})
        print(f"killed after {killed_after} acknowledged; {len(stored_at_kill)} stored then")

    @unittest.skipIf(POSTGRES is None, "PostgreSQL only")
    def test_postgresql_stopped_and_started_under_load(self) -> None:
        assert POSTGRES is not None
        # A password in the URL (the cluster trusts loopback, so any will do) that the log
        # must not show; the log says once that the store went away and once that it is back.
        password = f"pw-{uuid.uuid4().hex}"
        self.db = self.db.replace(f"{PG_USER}@", f"{PG_USER}:{password}@", 1)
        log = self.folder / "requests.log"
        address = self.service("--log", str(log))
        pid = self.processes[0].pid
        statuses: list[int] = []
        acknowledged: list[str] = []
        stop = threading.Event()
        lock = threading.Lock()

        def reader() -> None:
            while not stop.is_set():
                status = call(address, "GET", "/api/machines")[0]
                with lock:
                    statuses.append(status)
                time.sleep(0.02)

        def writer() -> None:
            while not stop.is_set():
                document = upload_document(machine="under-load")
                try:
                    client.send(f"http://{address}", self.token, document.to_bytes(),
                                wait=lambda seconds: time.sleep(min(seconds, 1.0)))
                except client.NotSent:
                    continue  # 503 five times: this one is not acknowledged
                with lock:
                    acknowledged.append(document.uuid)

        threads = [threading.Thread(target=reader), threading.Thread(target=writer),
                   threading.Thread(target=writer)]
        for thread in threads:
            thread.start()
        try:
            time.sleep(2)
            postgres_down(POSTGRES, "fast")
            # Down for 3 s, and until the reader has met it so, however long that takes.
            time.sleep(3)
            deadline = time.monotonic() + 120
            while 503 not in statuses and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertIn(503, statuses, "the service never said the store was away")
            status, headers, page = call(address, "GET", "/")  # a page says so as a page
            self.assertEqual((status, headers["content-type"].split(";")[0],
                              headers["retry-after"]), (503, "text/html", "2"))
            self.assertIn(b"cannot be reached", page)
            with lock:
                down = len(statuses)
            postgres_up(POSTGRES)
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                with lock:
                    if statuses[-1:] == [200] and len(statuses) > down:
                        break
                time.sleep(0.1)
            time.sleep(2)
        finally:  # also when a wait fails: no client left sending
            stop.set()
            for thread in threads:
                thread.join(timeout=120)
        self.assertIn(503, statuses)
        self.assertEqual(set(statuses), {200, 503})
        self.assertEqual(statuses[-1], 200)
        self.assertIsNone(self.processes[0].poll())
        self.assertEqual(self.processes[0].pid, pid)
        stored = whole_sessions(self.db)
        self.assertTrue(set(acknowledged) <= set(stored))
        text = log.read_text()
        self.assertNotIn(password, text)
        lines = [json.loads(line) for line in text.splitlines()]
        events = [line["event"] for line in lines if "event" in line]
        self.assertEqual(events, ["start", "store unavailable", "store back"])
        away = [line for line in lines if line.get("status") == 503]
        self.assertEqual(sum(line["path"] == "/api/machines" for line in away),
                         statuses.count(503))
        self.assertTrue(all("cannot be reached" in line["reason"] for line in away))
        os.sync()
        print(f"{statuses.count(503)} answers 503 while down; {len(acknowledged)} uploads "
              f"acknowledged, {len(stored)} stored")


if __name__ == "__main__":
    unittest.main(verbosity=2)
