#!/usr/bin/env python3
"""Speed and size of the results pages (docs/pages.md has the figures):

    pages_bench.py fill DB --sessions N --machines K
        N sessions of K machines, each two builds of 10 rounds made of recorded
        runs with the figures and disturbed marks they give, stored through the
        store's add_sessions in large transactions; the baseline is a release
        program (its sum is stored as a release's); with --long-names, each
        machine's name and processor as long as an upload may give them, in
        characters of 3 bytes, each processor its own
    pages_bench.py pages URL --calls N [--long-names] [--most-kb K]
        p50 and p95 time and the size of each page, N calls each, one at a time,
        and with --pid PID the service's CPU time a call
        (the ranking's and the chooser's first and last pages and a search among
        them, and the last page of a machine's timeline in the API); then the
        first view of 10 machines' timelines, whose steps are searched then (each
        machine's is kept after its first view); with --most-kb, exit 1 when a
        page is larger than K KB"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import sys
import time
import urllib.parse
import urllib.request
from dataclasses import replace
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "bench"))

from primebench_compare.interpreter import use_debian_python  # noqa: E402

use_debian_python()

from primebench_compare import store  # noqa: E402
from primebench_compare.figures import stats  # noqa: E402
from primebench_compare.model import (BuildFacts, BuildSummary, Options, Run, Session,  # noqa: E402
                                      Shift)
from primebench_compare.model.names import NAME_BYTES, PROCESSOR_BYTES  # noqa: E402
from primebench_compare.report.runs_csv import read_csv  # noqa: E402

RECORDED = ROOT / "tests" / "compare" / "data"
BATCH = 1000
RELEASE_SHA = "ab" * 32
FIRST_VIEWS = 10
WIDE = "\u9577"  # 3 bytes of UTF-8, 9 characters once %-escaped in a link


def machine_name(number: int, long: bool) -> str:
    """The name of the bench's machine number: at its longest, NAME_BYTES of UTF-8."""
    if not long:
        return f"machine {number:03d}"
    head = f"machine {number:04d} "
    return head + WIDE * ((NAME_BYTES - len(head)) // len(WIDE.encode()))


def processor_name(number: int, long: bool) -> str:
    if not long:
        return f"CPU {number % 7}"
    head = f"CPU {number:04d} "
    return head + WIDE * ((PROCESSOR_BYTES - len(head)) // len(WIDE.encode()))


def fill(args: argparse.Namespace) -> None:
    db = store.open_store(store.location(args.db), create=True)
    store.add_release_sums(db, {RELEASE_SHA: "primebench-1.0.0-linux-x86_64/primebench"})
    machine = Session.read(RECORDED / "this-machine-summary.json").machine
    pool = [run for run in read_csv(RECORDED / "speed-shift-at-round-40.csv")
            if run.build in ("literal", "tuned") and 0 < run.round < 40]
    made = 0
    start = time.perf_counter()
    # 29 stretches of the recording, each worked out once as a session works out its figures.
    variants: dict[int, tuple[list[Run], list[BuildSummary], Shift | None]] = {}
    while made < args.sessions:
        batch = []
        for number in range(made, min(made + BATCH, args.sessions)):
            name = machine_name(number % args.machines, args.long_names)
            offset = number % 29
            if offset not in variants:
                names = ["release", "tuned"]
                runs = [replace(run, round=k // 2 + 1, build=names[k % 2]) for k, run in
                        enumerate(pool[offset:offset + 20])]
                variants[offset] = stats.session_figures(runs, names, {}, "release", Options())
            runs, summaries, shift = variants[offset]
            builds = [replace(build, facts=BuildFacts(
                "g++", "g++ 12.2.0", "-O3", f"{number:040x}", False, "primebench",
                RELEASE_SHA if build.name == "release" else "cd" * 32))
                for build in summaries]
            # Every generated session runs the release program of the sums stored above.
            session = Session(f"2026-{1 + number * 11 // args.sessions:02d}-01T00:00:00",
                              replace(machine, cpu_model=processor_name(
                                  number % args.machines, args.long_names)), builds,
                              rounds=max(run.round for run in runs), shift=shift)
            batch.append((session, runs, name))
        store.add_sessions(db, batch, uploaded=True)  # a batch in one transaction
        made = min(made + BATCH, args.sessions)
        print(f"\r{made} sessions, {time.perf_counter() - start:.0f} s", end="", flush=True)
    print()


def fetch(url: str) -> tuple[float, int]:
    start = time.perf_counter()
    with urllib.request.urlopen(url, timeout=60) as answer:
        body = answer.read()
        assert answer.status == 200, url
    return time.perf_counter() - start, len(body)


def cpu_seconds(pid: int | None) -> float:
    """The processor time the service has used so far: what its calls cost whatever
    else the machine runs (a busy machine stretches their wall time, not this)."""
    if pid is None:
        return 0.0
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def pages(args: argparse.Namespace) -> None:
    base = args.url.rstrip("/")
    machines = [machine_name(k, args.long_names) for k in range(8)]
    quote = urllib.parse.quote_plus
    with urllib.request.urlopen(base + "/machine?name=" + quote(machines[0])) as answer:
        page = answer.read().decode()
    session = page.split('href="/session/')[-1].split('"')[0]
    with urllib.request.urlopen(base + "/api/machines?limit=1") as answer:
        first = json.loads(answer.read())["items"][0]
    with urllib.request.urlopen(base + "/?all=1") as answer:
        found = int(answer.read().decode().split('<p id="found">')[1].split(" ")[0])
    with urllib.request.urlopen(base + "/api/machines?limit=500&offset=" +
                                str(max(0, found - 500))) as answer:
        names = len(json.loads(answer.read())["items"]) + max(0, found - 500)
    last_rows, last_names = (found + 99) // 100, (names + 99) // 100
    views = {
        "machines": "/", "machines, all": "/?all=1",
        "machines, last page": f"/?all=1&page={last_rows}",
        "machines, a search": "/?all=1&q=" + quote(machines[1][:10]),
        "a machine": "/machine?name=" + quote(machines[0]),
        "compare 2": "/compare?" + urllib.parse.urlencode([("m", m) for m in machines[:2]]),
        "compare 8": "/compare?" + urllib.parse.urlencode([("m", m) for m in machines]),
        "compare, the chooser": "/compare",
        "compare, the chooser's last page": f"/compare?page={last_names}",
        "compare, a search": "/compare?q=" + quote(machines[1][:10]),
        "a build over time": f"/timeline?machine={quote(machines[0])}&build=release",
        "a session": f"/session/{session}",
        "API: a build over time, last page": (
            f"/api/timeline?machine={quote(first['name'])}&build=release&limit=100"
            f"&offset={max(0, first['sessions'] - 100)}"),
    }
    print("| page | p50 (ms) | p95 (ms) | size (KB) |" + (" CPU a call (ms) |" if args.pid else "")
          + "\n|---|--:|--:|--:|" + ("--:|" if args.pid else ""))
    largest = 0
    for name, path in views.items():
        times, size = [], 0
        used = cpu_seconds(args.pid)
        for _ in range(args.calls):
            seconds, size = fetch(base + path)
            times.append(seconds * 1000)
        used = cpu_seconds(args.pid) - used
        times.sort()
        p95 = times[min(len(times) - 1, int(0.95 * len(times)))]
        print(f"| {name} | {statistics.median(times):.0f} | {p95:.0f} | {size / 1024:.1f} |"
              + (f" {used * 1000 / args.calls:.0f} |" if args.pid else ""))
        largest = max(largest, size)
    times = []
    for k in range(FIRST_VIEWS):
        name = quote(machine_name(k, args.long_names))
        seconds, size = fetch(f"{base}/timeline?machine={name}&build=tuned")
        times.append(seconds * 1000)
        largest = max(largest, size)
    print(f"| a build over time, first view ({FIRST_VIEWS} machines) | "
          f"{statistics.median(times):.0f} | {max(times):.0f} (max) | {size / 1024:.1f} |")
    if args.most_kb is not None and largest > args.most_kb * 1024:
        sys.exit(f"a page of {largest / 1024:.1f} KB, more than {args.most_kb} KB")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(required=True)
    one = commands.add_parser("fill")
    one.add_argument("db")
    one.add_argument("--sessions", type=int, default=100_000)
    one.add_argument("--machines", type=int, default=50)
    one.add_argument("--long-names", action="store_true",
                     help="names and processors as long as an upload may give them")
    one.set_defaults(run=fill)
    two = commands.add_parser("pages")
    two.add_argument("url")
    two.add_argument("--calls", type=int, default=40)
    two.add_argument("--pid", type=int, help="the service's process: also its CPU time a call")
    two.add_argument("--long-names", action="store_true",
                     help="the store was filled with --long-names")
    two.add_argument("--most-kb", type=float, help="exit 1 past this size of a page")
    two.set_defaults(run=pages)
    args = parser.parse_args()
    args.run(args)


if __name__ == "__main__":
    main()
