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
    service_bench.py hostile URL --clients 8 --seconds S
        p50, p95 and the most of /api/health (20 calls a second) while N clients send
        a 100 KB query, a 1 MB header and a body cut short, over and over
    service_bench.py fair URL DB --clients 8 --seconds S [--copies C [--form F]] [--pid P]
        p50 and p95 of an honest upload of 7 KB and of the ranking page (each a second
        apart) while N clients of one token post documents of runs alone of 1 MB (with
        --copies, sessions of C copies and one alone, 10 rounds (--windows W) of 3 s windows
        at 60 runs a second a copy, in the form F, rows unless objects, and the seconds
        each took);
        with --pid, the most memory the service's process P and its children held at once
        (sampled 5 times a second); its tokens are made on DB, unlimited

Each upload is a recorded machine with two builds of 10 rounds and the figures their
runs give (the service refuses figures its runs do not give)."""

from __future__ import annotations

import argparse
import json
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
from typing import Callable

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "bench"))

from primebench_compare.interpreter import use_debian_python  # noqa: E402

use_debian_python()

from primebench_compare import store  # noqa: E402
from primebench_compare.figures import rates, stats  # noqa: E402
from primebench_compare.web import client  # noqa: E402
from primebench_compare.model import Run, Session  # noqa: E402
from primebench_compare.model.upload import OBJECTS, ROWS, RUNS_FORMS, Upload  # noqa: E402

RECORDED = ROOT / "tests" / "companion" / "data" / "this-machine-summary.json"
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

        def sender() -> None:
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

        threads = [threading.Thread(target=sender) for _ in range(args.clients)]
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


def quantiles(times: list[float]) -> str:
    times = sorted(times)
    p95 = times[min(len(times) - 1, int(len(times) * 0.95))]
    return (f"p50 {statistics.median(times) * 1000:.1f} ms, p95 {p95 * 1000:.1f} ms, "
            f"most {times[-1] * 1000:.1f} ms over {len(times)} calls")


def address_of(url: str) -> tuple[str, int]:
    parts = urllib.parse.urlsplit(url)
    return parts.hostname or "127.0.0.1", parts.port or 80


def raw(address: tuple[str, int], data: bytes, close_write: bool = False) -> None:
    """Send data on a connection of its own and read the answer to its end."""
    try:
        with socket.create_connection(address, timeout=60) as connection:
            connection.sendall(data)
            if close_write:
                connection.shutdown(socket.SHUT_WR)
            while connection.recv(65536):
                pass
    except OSError:
        pass  # refused while still sending: what the service does meanwhile is measured


def timed_calls(url: str, seconds: float, pause: float, call: Callable[[], None]
                ) -> list[float]:
    times = []
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        began = time.perf_counter()
        call()
        times.append(time.perf_counter() - began)
        time.sleep(pause)
    return times


def hostile(args: argparse.Namespace) -> None:
    address = address_of(args.url)
    host = f"Host: {address[0]}\r\n".encode()
    sends = [
        (b"GET /api/health?q=" + b"a" * 100_000 + b" HTTP/1.1\r\n" + host + b"\r\n", False),
        (b"GET /api/health HTTP/1.1\r\n" + host + b"X-Big: " + b"b" * 1_000_000
         + b"\r\n\r\n", False),
        (b"POST /api/sessions HTTP/1.1\r\n" + host + b"Authorization: Bearer pbt_x_y\r\n"
         b"Content-Length: 100000\r\n\r\n{\"id\": ", True),
    ]
    stop = threading.Event()

    def attacker(number: int) -> None:
        while not stop.is_set():
            data, close_write = sends[number % len(sends)]
            raw(address, data, close_write)
            number += 1

    threads = [threading.Thread(target=attacker, args=(n,)) for n in range(args.clients)]
    for thread in threads:
        thread.start()

    def health() -> None:
        with urllib.request.urlopen(args.url + "/api/health", timeout=60) as answer:
            answer.read()

    try:
        times = timed_calls(args.url, args.seconds, 0.05, health)
    finally:
        stop.set()
        for thread in threads:
            thread.join()
    print(f"/api/health while {args.clients} clients send hostile requests: {quantiles(times)}")


def runs_alone(machine: str, builds: int, rounds: int) -> bytes:
    """A document of runs alone (the service works its figures out) of builds x rounds."""
    names = [f"build-{number:02d}" for number in range(builds)]
    return json.dumps({
        "id": str(uuid.uuid4()), "machine_name": machine,
        "summary": {"schema": 2, "date": "2026-12-15T10:15:00+00:00",
                    "machine": {"cpu_model": "Bench CPU"},
                    "expected_count_line": "Prime Count: 5761455",
                    "builds": [{"name": name} for name in names]},
        "runs": [{"kind": "run", "build": name, "round": number, "ok": True,
                  "printed_seconds": round(0.08 + 0.0001 * ((number * 7 + index) % 13), 6)}
                 for number in range(1, rounds + 1) for index, name in enumerate(names)]}
    ).encode()


def copies_document(machine: str, copies: int, rounds: int = 10) -> Upload:
    """A session of --copies C as a machine of C CPUs makes it: each round a 3 s window of
    one copy alone and one of C copies, each copy's runs back to back, with its figures."""
    recorded = Session.read(RECORDED)
    runs = []
    for number in range(1, rounds + 1):
        for lane in (1, copies):
            for copy in range(1, lane + 1):
                seconds, ended = 0.0165 + copy * 1e-5, 0.0
                while ended < 3.0:
                    ended += seconds + 4e-5
                    runs.append(Run("release", number, True, 0.015, seconds, "", 3, 1e-4,
                                    copies=lane, copy=copy, ended_seconds=ended))
    options = replace(recorded.options, runs=rounds, warmup=0, copies=[1, copies],
                      window_seconds=3.0)
    runs, builds, shift = stats.session_figures(runs, ["release"], {}, "release", options)
    builds[0].facts = recorded.builds[0].facts
    return Upload(str(uuid.uuid4()), machine, replace(
        recorded, builds=builds, shift=shift, rounds=rounds, options=options, baseline="release",
        rates=rates.rate_summaries(runs, options.target_percent)), runs)


def fair(args: argparse.Namespace) -> None:
    script = str(ROOT / "bench" / "compare")

    def token(name: str) -> str:
        made = subprocess.run([script, "serve", "token", "add", name, "--scope", "upload",
                               "--db", args.db], capture_output=True, text=True, check=True)
        subprocess.run([script, "serve", "token", "limits", name, "--uploads-per-minute",
                        "1000000", "--db", args.db], capture_output=True, check=True)
        return made.stdout.strip()

    tag = uuid.uuid4().hex[:6]
    heavy, honest = token(f"bench-heavy-{tag}"), token(f"bench-honest-{tag}")
    form = RUNS_FORMS[args.form] if args.copies else OBJECTS
    session = copies_document("x", args.copies, args.windows) if args.copies else None

    def heavy_body(machine: str) -> bytes:
        if session is None:
            return runs_alone(machine, args.builds, args.rounds)
        if form is OBJECTS:
            return replace(session, uuid=str(uuid.uuid4()), name=machine).to_bytes()
        # The rows once, the first line made again for each upload's UUID and machine.
        head, rest = rows[0], rows[1]
        data = json.loads(head)
        data.update(id=str(uuid.uuid4()), machine_name=machine)
        data["summary"]["name"] = machine
        return json.dumps(data).encode() + b"\n" + rest

    rows = (session.to_rows().split(b"\n", 1) if session is not None and form is ROWS
            else [b"", b""])
    body = heavy_body("x")
    runs = len(session.runs) if session is not None else len(json.loads(body)["runs"])
    print(f"each heavy upload {len(body):,} bytes ({runs:,} runs, {form.name})")
    stop = threading.Event()
    sent = [0]
    took: list[float] = []
    held = [0]

    def attacker(number: int) -> None:
        while not stop.is_set():
            try:
                sending = heavy_body(f"heavy-{tag}-{number}-{sent[0]}")
                began = time.perf_counter()
                client.send(args.url, heavy, sending, lambda _: None, copies=args.copies or 1,
                            form=form)
                took.append(time.perf_counter() - began)
                sent[0] += 1
            except client.NotSent as error:
                print(f"heavy upload refused: {error}", file=sys.stderr)
                time.sleep(1)

    def memory() -> None:
        while not stop.is_set():
            held[0] = max(held[0], resident(args.pid))
            time.sleep(0.2)

    threads = [threading.Thread(target=attacker, args=(n,)) for n in range(args.clients)]
    if args.pid:
        threads.append(threading.Thread(target=memory))
        before = resident(args.pid)
    for thread in threads:
        thread.start()
    time.sleep(2)  # until the heavy uploads are under way

    pages: list[float] = []

    def upload() -> None:
        client.send(args.url, honest, document(f"honest-{tag}").to_bytes())
        began = time.perf_counter()
        with urllib.request.urlopen(f"{args.url}/", timeout=60) as answer:
            answer.read()
        pages.append(time.perf_counter() - began)

    try:
        times = timed_calls(args.url, args.seconds, 1.0, upload)
    finally:
        stop.set()
        for thread in threads:
            thread.join()
    # The upload's time alone: the page's is measured on its own.
    times = [whole - page for whole, page in zip(times, pages)]
    print(f"while {args.clients} clients post {len(body) >> 10} KiB ({sent[0]} of them "
          f"stored, median {statistics.median(took or [0.0]):.2f} s each):")
    print(f"  an honest upload of {len(document('x').to_bytes()):,} bytes: {quantiles(times)}")
    print(f"  the ranking page: {quantiles(pages)}")
    if args.pid:
        print(f"  the service's memory: {before >> 20} MiB before, at most {held[0] >> 20} MiB "
              f"(its process and its children)")


def resident(pid: int) -> int:
    """The bytes a process and its children (the heavy uploads' processes) hold in memory."""
    total = 0
    try:
        with open(f"/proc/{pid}/status") as status:
            total = next(int(line.split()[1]) * 1024 for line in status
                         if line.startswith("VmRSS:"))
        children = Path(f"/proc/{pid}/task/{pid}/children").read_text().split()
    except (OSError, StopIteration):
        return total
    return total + sum(resident(int(child)) for child in children)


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
    one = commands.add_parser("hostile")
    one.add_argument("url")
    one.add_argument("--clients", type=int, default=8)
    one.add_argument("--seconds", type=float, default=30)
    one.set_defaults(run=hostile)
    one = commands.add_parser("fair")
    one.add_argument("url")
    one.add_argument("db")
    one.add_argument("--clients", type=int, default=8)
    one.add_argument("--seconds", type=float, default=30)
    one.add_argument("--builds", type=int, default=24)
    one.add_argument("--rounds", type=int, default=480)
    one.add_argument("--copies", type=int, default=0)
    one.add_argument("--form", choices=list(RUNS_FORMS), default="rows")
    one.add_argument("--windows", type=int, default=10, help="with --copies: its rounds")
    one.add_argument("--pid", type=int, default=0)
    one.set_defaults(run=fair)
    args = parser.parse_args()
    args.run(args)


if __name__ == "__main__":
    main()
