#!/usr/bin/env python3
"""Speed and size of the results pages (docs/pages.md has the figures):

    pages_bench.py fill DB --sessions N --machines K [--busiest SHARE]
        N sessions of K machines (SHARE of them from machine 000), each two builds
        of 10 rounds made of recorded runs with the figures and disturbed marks they
        give; stored through the store's add_sessions in large transactions on
        SQLite, by COPY on PostgreSQL (the store's add_many_sessions); the baseline
        is a release program (its sum is stored as a release's); --long-names:
        each machine's name and processor as long as an upload may give them, in
        characters of 3 bytes, each machine a processor of its own
    pages_bench.py pages URL --calls N [--pid PID] [--deep K] [--long-names] [--most-kb K]
        p50 and p95 time and the size of each page and API route, N calls each, one
        at a time, and with --pid PID the CPU time a call of the service and its
        workers (the ranking's and the chooser's first and last pages and a search
        among them, a machine and the busiest, a build over time on each, the
        sessions listed past the Kth by key, the busiest machine's last page of
        sessions and of a build over time by key); then the first view of 10
        machines' timelines, whose steps are searched then (each machine's is kept
        after its first view); --most-kb: exit 1 when a page is larger than K KB

bench/million.sh runs both on a PostgreSQL cluster of its own with 1,000,000 sessions."""

from __future__ import annotations

import argparse
import json
import os
import statistics
import sys
import time
import urllib.parse
import urllib.request
from dataclasses import dataclass, replace
from pathlib import Path
from typing import Any, Iterator

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "bench"))

from primebench_compare.interpreter import use_debian_python  # noqa: E402

use_debian_python()

from primebench_compare import store  # noqa: E402
from primebench_compare.figures import stats  # noqa: E402
from primebench_compare.model.names import NAME_BYTES, PROCESSOR_BYTES, machine_key  # noqa: E402
from primebench_compare.model import (BuildFacts, BuildSummary, Options, Run, Session,  # noqa: E402
                                      Shift)
from primebench_compare.report.runs_csv import read_csv  # noqa: E402

RECORDED = ROOT / "tests" / "companion" / "data"
BATCH = 1000  # sessions a transaction on SQLite
RELEASE_SHA = "ab" * 32
FIRST_VIEWS = 10
WIDE = "\u9577"  # 3 bytes of UTF-8, 9 characters once %-escaped in a link


def machine_name(number: int, long: bool = False) -> str:
    """The name of the bench's machine number: with long, NAME_BYTES of UTF-8."""
    if not long:
        return f"machine {number:03d}"
    head = f"machine {number:04d} "
    return head + WIDE * ((NAME_BYTES - len(head)) // len(WIDE.encode()))


def processor_name(number: int, long: bool = False) -> str:
    """A processor of the bench: with long, PROCESSOR_BYTES of UTF-8."""
    if not long:
        return f"CPU {number}"
    head = f"CPU {number:04d} "
    return head + WIDE * ((PROCESSOR_BYTES - len(head)) // len(WIDE.encode()))


def fill(args: argparse.Namespace) -> None:
    db = store.open_store(store.location(args.db), create=True)
    store.add_release_sums(db, {RELEASE_SHA: "primebench-1.0.0-linux-x86_64/primebench"})
    start = time.perf_counter()

    def progress(made: int) -> None:
        print(f"\r{made} sessions, {time.perf_counter() - start:.0f} s", end="", flush=True)

    kinds = Kinds(args.long_names)
    found = generated(args.sessions, args.machines, args.busiest, args.long_names)
    if db.postgresql:
        store.add_many_sessions(db, kinds.lines(found, store.known_release_sums(db)),
                                  progress)
    else:
        batch: list[tuple[Session, list[Run], str]] = []
        for made, one in enumerate(found, 1):
            batch.append((*kinds.session(one), one.name))
            if len(batch) == BATCH or made == args.sessions:
                store.add_sessions(db, batch, uploaded=True)  # in one transaction
                batch.clear()
                progress(made)
    store.refresh_statistics(db)
    print(f"\n{args.sessions} sessions in {time.perf_counter() - start:.0f} s")


@dataclass(frozen=True)
class Generated:
    """What sets a generated session apart: its kind (a stretch of the recording and a
    processor), date, commit and machine."""

    stretch: int
    cpu: int
    date: str
    commit: str
    name: str


def generated(count: int, machines: int, busiest: float, long: bool = False
              ) -> Iterator[Generated]:
    """The sessions of a fill, oldest first: a share (busiest) of them from machine 000,
    which keeps every CI run, the others spread over the machines in turn; on 7
    processors, or with long names one for each machine."""
    every = round(1 / busiest) if busiest else 0
    for number in range(count):
        if every:
            machine = 0 if number % every == 0 else 1 + number % (machines - 1)
        else:
            machine = number % machines
        yield Generated(number % STRETCHES, machine if long else number % 7,
                        f"2026-{1 + number * 11 // count:02d}-01T00:00:00+00:00", f"{number:040x}",
                        machine_name(machine, long))


STRETCHES = 29
# What a kind's lines hold in place of each session's date, commit and machine name.
DATE, COMMIT, NAME = "@date@", "@commit@", "@Name@"  # the name unlike its key


class Kinds:
    """The generated sessions: each of STRETCHES stretches of the recording worked out
    once as a session works out its figures, on one of 7 processors."""

    def __init__(self, long: bool = False) -> None:
        self.long = long
        self.machine = Session.read(RECORDED / "this-machine-summary.json").machine
        self.pool = [run for run in read_csv(RECORDED / "speed-shift-at-round-40.csv")
                     if run.build in ("literal", "tuned") and 0 < run.round < 40]
        self.figures: dict[int, tuple[list[Run], list[BuildSummary], Shift | None]] = {}

    def session(self, one: Generated) -> tuple[Session, list[Run]]:
        if one.stretch not in self.figures:
            names = ["release", "tuned"]
            runs = [replace(run, round=k // 2 + 1, build=names[k % 2]) for k, run in
                    enumerate(self.pool[one.stretch:one.stretch + 20])]
            self.figures[one.stretch] = stats.session_figures(runs, names, {}, "release",
                                                              Options())
        runs, summaries, shift = self.figures[one.stretch]
        builds = [replace(build, facts=BuildFacts(
            "g++", "g++ 12.2.0", "-O3", one.commit, False, "primebench",
            RELEASE_SHA if build.name == "release" else "cd" * 32))
            for build in summaries]
        # Every generated session runs the release program of the sums stored above.
        return Session(one.date, replace(self.machine,
                                         cpu_model=processor_name(one.cpu, self.long)), builds,
                       rounds=max(run.round for run in runs), shift=shift), runs

    def lines(self, found: Iterator[Generated], release: set[str]
              ) -> Iterator[store.SessionLines]:
        """The sessions as the lines COPY reads (store.session_lines), made once for each
        kind and then given each session's date, commit and name."""
        made: dict[tuple[int, int], store.SessionLines] = {}
        keys: dict[str, str] = {}
        for one in found:
            kind = (one.stretch, one.cpu)
            if kind not in made:
                session, runs = self.session(replace(one, date=DATE, commit=COMMIT))
                made[kind] = store.session_lines(session, runs, NAME, True, release)
            if one.name not in keys:
                keys[one.name] = machine_key(one.name)
            yield (made[kind].replaced(DATE, one.date).replaced(COMMIT, one.commit)
                   .replaced(machine_key(NAME), keys[one.name]).replaced(NAME, one.name))


def fetch(url: str) -> tuple[float, int]:
    start = time.perf_counter()
    with urllib.request.urlopen(url, timeout=60) as answer:
        body = answer.read()
        assert answer.status == 200, url
    return time.perf_counter() - start, len(body)


def cpu_seconds(pid: int | None) -> float:
    """The processor time the service (and its workers) has used so far: what its calls
    cost whatever else the machine runs (a busy machine stretches their wall time, not
    this)."""
    if pid is None:
        return 0.0
    children = Path(f"/proc/{pid}/task/{pid}/children").read_text().split()
    total = 0.0
    for one in [str(pid), *children]:
        fields = Path(f"/proc/{one}/stat").read_text().rsplit(")", 1)[1].split()
        total += (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    return total


def get(url: str) -> Any:
    with urllib.request.urlopen(url, timeout=600) as answer:
        return json.loads(answer.read())


def nth_key(url: str, count: int) -> int:
    """The id of the count-th item of a list, paged through by key."""
    after, seen = 0, 0
    while True:
        answer = get(f"{url}&after={after}")
        if seen + len(answer["items"]) >= count:
            return int(answer["items"][count - seen - 1]["id"])
        seen += len(answer["items"])
        after = answer["after"]


def pages(args: argparse.Namespace) -> None:
    base = args.url.rstrip("/")
    machines = [machine_name(k, args.long_names) for k in range(8)]
    quote = urllib.parse.quote_plus
    with urllib.request.urlopen(base + "/machine?name=" + quote(machines[0])) as answer:
        page = answer.read().decode()
    session = page.split('href="/session/')[-1].split('"')[0]
    listed: list[dict[str, Any]] = []
    while len(listed) % 500 == 0:
        items = get(f"{base}/api/machines?limit=500&offset={len(listed)}")["items"]
        if not items:
            break
        listed += items
    busiest = max(listed, key=lambda m: int(m["sessions"]))
    with urllib.request.urlopen(base + "/?all=1") as answer:
        found = int(answer.read().decode().split('<p id="found">')[1].split(" ")[0])
    last_rows, last_names = (found + 99) // 100, (len(listed) + 99) // 100
    # The keys of the deep pages, found by paging on with after.
    deep = min(args.deep, sum(int(m["sessions"]) for m in listed) * 9 // 10)
    deep_key = nth_key(f"{base}/api/sessions?limit=500", deep)
    busy = quote(busiest["name"])
    busy_key = nth_key(f"{base}/api/sessions?machine={busy}&limit=500",
                       max(1, int(busiest["sessions"]) - 100))
    views = {
        "machines": "/", "machines, all": "/?all=1",
        "machines, last page": f"/?all=1&page={last_rows}",
        "machines, a search": "/?all=1&q=" + quote(machines[1][:10]),
        "a machine": "/machine?name=" + quote(machines[1]),
        f"the busiest machine ({busiest['sessions']} sessions)": "/machine?name=" + busy,
        "compare 2": "/compare?" + urllib.parse.urlencode([("m", m) for m in machines[:2]]),
        "compare 8": "/compare?" + urllib.parse.urlencode([("m", m) for m in machines]),
        "compare, the chooser": "/compare",
        "compare, the chooser's last page": f"/compare?page={last_names}",
        "compare, a search": "/compare?q=" + quote(machines[1][:10]),
        "a build over time": f"/timeline?machine={quote(machines[1])}&build=release",
        "a build over time, the busiest machine": f"/timeline?machine={busy}&build=release",
        "a session": f"/session/{session}",
        "API: machines, last page": f"/api/machines?offset={len(listed) - 100}",
        "API: compare 8": "/api/compare?" + urllib.parse.urlencode(
            [("machine", m) for m in machines]),
        "API: sessions, first page": "/api/sessions",
        f"API: sessions after the {deep:,}th (after=)": f"/api/sessions?after={deep_key}",
        "API: the busiest machine's sessions, last page (after=)":
            f"/api/sessions?machine={busy}&after={busy_key}",
        "API: a build over time, the busiest machine's last page (after=)":
            f"/api/timeline?machine={busy}&build=release&after={busy_key}",
    }
    # The processors' pages, beside the ranking they are measured against.
    views.update({"processors": "/processors", "processors, by machines":
                  "/processors?sort=machines", "a processor": "/processor?name=" + quote("CPU 0"),
                  "API: processors": "/api/processors",
                  "API: a processor": "/api/processors/" + urllib.parse.quote("CPU 0")})
    print("| page | p50 (ms) | p95 (ms) | size (KB) |" + (" CPU a call (ms) |" if args.pid else "")
          + "\n|---|--:|--:|--:|" + ("--:|" if args.pid else ""))
    largest = ("", 0)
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
        largest = max(largest, (name, size), key=lambda found: found[1])
    times = []
    for k in range(FIRST_VIEWS):
        name = quote(machine_name(k, args.long_names))
        seconds, size = fetch(f"{base}/timeline?machine={name}&build=tuned")
        times.append(seconds * 1000)
    print(f"| a build over time, first view ({FIRST_VIEWS} machines) | "
          f"{statistics.median(times):.0f} | {max(times):.0f} (max) | {size / 1024:.1f} |")
    if args.most_kb is not None and largest[1] > args.most_kb * 1024:
        sys.exit(f"{largest[0]}: {largest[1] / 1024:.1f} KB, more than {args.most_kb:g} KB")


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
    one.add_argument("--busiest", type=float, default=0.0, metavar="SHARE",
                     help="the share of the sessions that machine 000 ran (default 0: "
                          "every machine as many)")
    one.set_defaults(run=fill)
    two = commands.add_parser("pages")
    two.add_argument("url")
    two.add_argument("--calls", type=int, default=40)
    two.add_argument("--pid", type=int, help="the service's process: also its CPU time a call")
    two.add_argument("--long-names", action="store_true",
                     help="the store was filled with --long-names")
    two.add_argument("--most-kb", type=float, help="exit 1 past this size of a page")
    two.add_argument("--deep", type=int, default=900_000,
                     help="the listing of sessions is paged from this one on (default 900000)")
    two.set_defaults(run=pages)
    args = parser.parse_args()
    args.run(args)


if __name__ == "__main__":
    main()
