#!/usr/bin/env python3
"""Benchmarks of the results service (docs/server.md has the figures):

    service_bench.py uploads URL --clients N --uploads M [--repeat R]
        uploads per second from N concurrent clients (token: $PRIMEBENCH_TOKEN)
    service_bench.py fill DB --sessions N --machines K
        N generated sessions of K machines, each with the figures its runs give,
        stored through the store's add_sessions in large transactions
    service_bench.py latency URL --calls N
        p50 and p99 of the comparison and timeline calls, and their statements
    service_bench.py start DB --times N
        seconds from starting bench/compare serve on DB to its first answer
        (/api/health, then the ranking page), and of serve token list, N times

Each upload is a recorded machine with two builds of 10 rounds and the figures their
runs give (the service refuses figures its runs do not give)."""

from __future__ import annotations

import argparse
import os
import socket
import statistics
import subprocess
import sys
import threading
import time
import urllib.parse
import urllib.request
import uuid
from dataclasses import replace
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "bench"))

from primebench_compare.interpreter import use_debian_python  # noqa: E402

use_debian_python()

from primebench_compare import store  # noqa: E402
from primebench_compare.figures import stats  # noqa: E402
from primebench_compare.web import client  # noqa: E402
from primebench_compare.model import Run, Session  # noqa: E402
from primebench_compare.model.upload import Upload  # noqa: E402

RECORDED = ROOT / "tests" / "compare" / "data" / "this-machine-summary.json"
BUILDS = ("release", "g++-O2")


def document(machine: str, date: str = "", rounds: int = 10, seconds: float = 0.1) -> Upload:
    """An upload with the recorded machine's facts, its runs and the figures they give."""
    recorded = Session.read(RECORDED)
    runs = [Run(name, number, True, seconds + 0.001 * (number % 7), 0.11, "", 3, 0.01)
            for number in range(rounds + 1) for name in BUILDS]
    runs, builds, shift = stats.session_figures(runs, list(BUILDS), {}, recorded.baseline,
                                                recorded.options)
    for build, given in zip(builds, recorded.builds):
        build.facts = given.facts
    return Upload(str(uuid.uuid4()), machine,
                  replace(recorded, builds=builds, shift=shift, rounds=rounds,
                          date=date or recorded.date), runs)


def uploads(args: argparse.Namespace) -> None:
    token = client.token(argparse.Namespace(token_file=None))
    rates = []
    for _ in range(args.repeat):
        bodies = [document(f"bench-{n % 8}").to_bytes() for n in range(args.uploads)]
        lock = threading.Lock()
        left = list(range(len(bodies)))
        failures: list[str] = []

        def client() -> None:
            while True:
                with lock:
                    if not left:
                        return
                    index = left.pop()
                try:
                    client.send(args.url, token, bodies[index])
                except client.NotSent as error:
                    failures.append(str(error))
                    return

        threads = [threading.Thread(target=client) for _ in range(args.clients)]
        start = time.perf_counter()
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        if failures:
            sys.exit(f"not sent: {failures[0]}")
        rates.append(len(bodies) / (time.perf_counter() - start))
    print(f"{args.clients} clients: {statistics.median(rates):.1f} uploads/s (median of "
          f"{args.repeat}: {', '.join(f'{rate:.1f}' for rate in rates)})")


def fill(args: argparse.Namespace) -> None:
    db = store.open_store(store.location(args.db))
    batch = 5000
    # 13 speeds, each a session of 3 rounds with the figures its runs give.
    variants = [document("x", rounds=3, seconds=0.1 + k * 0.001) for k in range(13)]
    for start in range(0, args.sessions, batch):
        found = []
        for number in range(start, min(start + batch, args.sessions)):
            template = variants[number % 13]
            date = f"2026-{1 + number * 12 // args.sessions:02d}-01T00:00:00+00:00"
            found.append((replace(template.session, date=date), template.runs,
                          f"machine-{number % args.machines:03d}"))
        store.add_sessions(db, found, uploaded=True)
    store.refresh_statistics(db)
    print(f"{args.sessions} sessions of {args.machines} machines added to {db.where}")


def latency(args: argparse.Namespace) -> None:
    machines = ["machine-000", "machine-017", "machine-042"]
    calls = {
        "compare (3 machines)": "/api/compare?" + urllib.parse.urlencode(
            [("machine", name) for name in machines]),
        "timeline (one build, one machine, first page)":
            "/api/timeline?machine=machine-017&build=release",
        "timeline (last page)": "/api/timeline?machine=machine-017&build=release&offset=1900",
    }
    for name, path in calls.items():
        times, statements = [], set()
        for _ in range(args.calls):
            start = time.perf_counter()
            with urllib.request.urlopen(args.url + path, timeout=60) as answer:
                answer.read()
                statements.add(answer.headers["X-SQL-Statements"])
            times.append(time.perf_counter() - start)
        times.sort()
        p99 = times[min(len(times) - 1, int(len(times) * 0.99))]
        print(f"{name}: p50 {statistics.median(times) * 1000:.1f} ms, p99 {p99 * 1000:.1f} ms "
              f"over {args.calls} calls; statements {', '.join(sorted(statements))}")


def start(args: argparse.Namespace) -> None:
    script = str(ROOT / "bench" / "compare")
    for _ in range(args.times):
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            address = f"127.0.0.1:{probe.getsockname()[1]}"
        began = time.perf_counter()
        service = subprocess.Popen([script, "serve", "--db", args.db, "--listen", address],
                                   stderr=subprocess.DEVNULL)
        try:
            while True:
                if service.poll() is not None:
                    raise SystemExit(f"the service ended with status {service.returncode}")
                try:
                    with urllib.request.urlopen(f"http://{address}/api/health", timeout=5):
                        break
                except OSError:
                    time.sleep(0.02)
            health = time.perf_counter() - began
            # What it took of a processor: the wall time on a quiet machine.
            fields = Path(f"/proc/{service.pid}/stat").read_text().rsplit(")", 1)[1].split()
            cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
            with urllib.request.urlopen(f"http://{address}/", timeout=60) as answer:
                answer.read()
            page = time.perf_counter() - began
        finally:
            service.terminate()
            service.wait()
        began = time.perf_counter()
        subprocess.run([script, "serve", "token", "list", "--db", args.db], check=True,
                       stdout=subprocess.DEVNULL)
        listed = time.perf_counter() - began
        print(f"first answer {health:.2f} s ({cpu:.2f} s of CPU), first ranking page "
              f"{page:.2f} s, serve token list {listed:.2f} s")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True)
    one = commands.add_parser("uploads")
    one.add_argument("url")
    one.add_argument("--clients", type=int, default=1)
    one.add_argument("--uploads", type=int, default=200)
    one.add_argument("--repeat", type=int, default=3)
    one.set_defaults(run=uploads)
    one = commands.add_parser("fill")
    one.add_argument("db")
    one.add_argument("--sessions", type=int, default=100_000)
    one.add_argument("--machines", type=int, default=50)
    one.set_defaults(run=fill)
    one = commands.add_parser("latency")
    one.add_argument("url")
    one.add_argument("--calls", type=int, default=200)
    one.set_defaults(run=latency)
    one = commands.add_parser("start")
    one.add_argument("db")
    one.add_argument("--times", type=int, default=5)
    one.set_defaults(run=start)
    args = parser.parse_args()
    args.run(args)


if __name__ == "__main__":
    main()
