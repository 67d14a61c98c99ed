"""Shared by the service's tests: upload documents, plain HTTP calls, the
store the service runs on, and tokens made with the real command."""

from __future__ import annotations

import http.client
import json
import subprocess
import sys
import tempfile
import uuid
from dataclasses import replace
from pathlib import Path
from typing import Any

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from compare_support import DATA, SCRIPT, recorded  # noqa: E402
from primebench_compare import store  # noqa: E402
from primebench_compare.figures import rates, stats  # noqa: E402
from primebench_compare.model import (BuildFacts, BuildSummary, Machine, Options, Run,  # noqa: E402
                                     Session)
from primebench_compare.model.upload import Upload  # noqa: E402


def upload_document(machine: str = "box", builds: tuple[str, ...] = ("release", "g++-O2"),
                    rounds: int = 5, key: str | None = None) -> Upload:
    """A recorded session's machine and build facts with these builds, their
    runs, and the figures those runs give, as an upload."""
    recorded = Session.read(DATA / "this-machine-summary.json")
    runs = [Run(name, number, True, 0.1 + 0.001 * number, 0.11, "", 3, 0.01)
            for number in range(rounds + 1) for name in builds]
    runs, summaries, shift = stats.session_figures(runs, list(builds), {},
                                                   recorded.baseline, recorded.options)
    for index, summary in enumerate(summaries):
        summary.facts = recorded.builds[index % len(recorded.builds)].facts
    return Upload(key or str(uuid.uuid4()), machine,
                  replace(recorded, builds=summaries, shift=shift, rounds=rounds), runs)


def call(address: str, method: str, path: str, body: bytes | None = None,
         token: str | None = None, headers: dict[str, str] | None = None
         ) -> tuple[int, dict[str, str], bytes]:
    """One request with the path sent as written: (status, headers, body)."""
    host, port = address.rsplit(":", 1)
    connection = http.client.HTTPConnection(host, int(port), timeout=60)
    sent = dict(headers or {})
    if token is not None:
        sent["Authorization"] = f"Bearer {token}"
    if body is not None:
        sent.setdefault("Content-Type", "application/json")
    try:
        connection.request(method, path, body=body, headers=sent)
        answer = connection.getresponse()
        return answer.status, {k.lower(): v for k, v in answer.getheaders()}, answer.read()
    finally:
        connection.close()


def get_json(address: str, path: str, token: str | None = None) -> Any:
    status, _, body = call(address, "GET", path, token=token)
    assert status == 200, (path, status, body)
    return json.loads(body)


def make_token(db: str, name: str, scope: str, *extra: str) -> str:
    done = subprocess.run([str(SCRIPT), "serve", "token", "add", name, "--scope", scope,
                           "--db", db, *extra], capture_output=True, text=True, check=True)
    return done.stdout.strip()


def serve_command(db: str, *argv: str) -> subprocess.CompletedProcess[str]:
    """bench/compare serve ACTION... on the store: its status, output and errors."""
    return subprocess.run([str(SCRIPT), "serve", *argv, "--db", db], capture_output=True,
                          text=True, timeout=120)


def timed_document(machine: str, cpu: str, seconds: float, sha256: str | None = None,
                   rounds: int = 10, status: str = "complete", steal: float | None = None,
                   widened: float = 0.0) -> Upload:
    """One build, "release", of runs about `seconds` each (within 0.4 %, undisturbed),
    summarised by bench/compare's own statistics: a clean session of a release program
    when sha256 is among the release's sums. widened: 3 runs in 10 that much slower (with
    their processor time), as a client widens a session's interval."""
    def slower(number: int) -> float:
        return 1 + widened if number % 10 in (3, 6, 9) else 1.0

    runs = [Run("release", number, True,
                round(seconds * slower(number) * (1 + 0.002 * ((number * 3) % 5 - 2)), 6),
                seconds * slower(number) * 1.01) for number in range(rounds + 1)]
    builds = stats.summarise(runs, ["release"], {}, "release")
    builds[0].facts = BuildFacts("g++", "g++ 12.2.0", "-O3", "0" * 40, False, "primebench",
                                 sha256)
    session = Session("2026-12-10T10:00:00+00:00", Machine(host=machine, cpu_model=cpu,
                                                         steal_percent=steal),
                      builds, rounds=rounds, baseline="release", status=status, name=machine)
    return Upload(str(uuid.uuid4()), machine, session, runs)


def copies_upload(machine: str, slower: float = 1.0, cpu: str | None = None,
                  sha256: str | None = None, two_slower: float = 1.0, printed: float = 1.0
                  ) -> Upload:
    """The recorded session of 1 and 2 copies, each run taking `slower` times as long (and
    two_slower times more as 2 copies), each printing `printed` times its time (its
    process time with it); of this processor and program's sum when given."""
    runs = [replace(run, process_seconds=run.process_seconds * factor * printed,
                    printed_seconds=None if run.printed_seconds is None
                    else round(run.printed_seconds * printed, 6),
                    ended_seconds=run.ended_seconds * factor)
            for run in recorded("copies/release-1-and-2")
            for factor in [slower * (two_slower if run.copies == 2 else 1.0)]]
    options = Options(6, warmup=0, copies=[1, 2], window_seconds=0.2)
    marked, builds, shift = stats.session_figures(runs, ["release"], {}, "release", options)
    here = Session.read(DATA / "this-machine-summary.json")
    builds[0].facts = replace(here.builds[0].facts, sha256=sha256 or here.builds[0].facts.sha256)
    facts = replace(here.machine, cpu_model=cpu or here.machine.cpu_model)
    session = Session("2027-01-05T01:30:00+00:00", facts, builds, options, 6,
                      shift=shift, rates=rates.rate_summaries(marked, options.target_percent))
    return Upload(str(uuid.uuid4()), machine, session, marked)


def accepted_references(db: str, address: str, admin_token: str, run: str) -> None:
    """Three machines a person accepted, faster than any a test ranks: the top of the
    ranking, so that a test's own new processor is judged against them, not against an
    empty service (whose first machines a person must accept). run keeps them apart from
    another run's on the same store."""
    sha = uuid.uuid4().hex * 2
    with tempfile.TemporaryDirectory() as folder:
        sums = Path(folder) / "SHA256SUMS"
        sums.write_text(f"{sha}  reference-{run}/primebench\n")
        assert serve_command(db, "release", "add", str(sums)).returncode == 0
    tag = "postgresql" if db.startswith("postgresql") else "sqlite"
    for number in range(3):
        document = timed_document(f"reference-{number}-{tag}-{run}", f"Reference CPU {run}",
                                  0.02, sha)
        status, _, body = call(address, "POST", "/api/sessions", document.to_bytes(),
                               admin_token)
        assert status == 201, (status, body)
        accepted = serve_command(db, "review", "accept", document.uuid)
        assert accepted.returncode == 0, accepted.stderr


def stored_uuids(db: str) -> list[str]:
    """The UUIDs of every session in the store, read by the store itself."""
    db = store.open_store(store.location(db), create=False)
    try:
        return [row.uuid for row in store.list_sessions(db) if row.uuid]
    finally:
        db.close()


def open_store(db: str) -> store.Store:
    return store.open_store(store.location(db), create=False)


def state(path: str) -> dict[str, Any]:
    return dict(json.loads(Path(path).read_text()))


def whole_sessions(db: str) -> dict[str, int]:
    """UUID -> runs of every stored session, after checking that each is whole:
    its builds and runs all there."""
    db = open_store(db)
    found = {}
    try:
        for row in store.list_sessions(db):
            session, runs = store.load_session(db, row.uuid or "")
            names = [b.name for b in session.builds]
            assert row.builds == ", ".join(names), f"session {row.uuid} lacks builds"
            assert runs and {run.build for run in runs} == set(names), \
                f"session {row.uuid} lacks runs"
            assert row.uuid not in found
            found[row.uuid or ""] = len(runs)
    finally:
        db.close()
    return found


__all__ = ["BuildSummary", "call", "get_json", "make_token", "stored_uuids", "upload_document"]
