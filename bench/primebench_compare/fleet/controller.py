"""bench/compare fleet: one comparison on many machines through Ansible or
Slurm. Programs are made once here, shipped with their sums, run on each
host by fleet/host.py, and each host's runs come back as one session in the
history, tagged with the fleet; then one merged table, machines side by side.
A fleet's settings (fleet/settings.py) are kept in the history, so that
resume runs the hosts left undone: it ships the folder afresh, this
version's runner and manifest with the programs the fleet shipped before."""

from __future__ import annotations

import argparse
from dataclasses import dataclass, replace
import json
import os
import secrets
import shutil
import sys
from pathlib import Path
from typing import Callable, NoReturn

from .. import checks
from . import engines
from .. import store
from ..report import html_page, merge, render, result_files
from ..session import machine, signals
from ..session.build import SOURCE_DIR, Build, build_fingerprint, make_build, source_commit
from ..checks import UserError
from .engines import EngineError, HostResult
from ..model import BASELINE, Machine, Options, Run, Session
from ..model.wire import (DONE, FAILED, INTERRUPTED_HOST, LOST, PENDING, REFUSED, HostReport, Manifest, ShippedBuild)
from ..session.run import sha256_of
from ..session.runner import now
from .settings import FleetBuild, FleetSettings

PACKAGE = Path(__file__).resolve().parents[1]
EXIT_DONE, EXIT_FAILED, EXIT_LOST = 0, 1, 3
# What a host needs of this package to run the rounds: the standard library's share.
HOST_MODULES = ("fleet/__init__.py", "fleet/host.py", "session/__init__.py", "session/runner.py",
                "session/build.py", "session/rounds.py", "session/tick_figure.py",
                "session/copies.py", "session/run.py",
                "session/machine.py", "session/signals.py", "model/__init__.py", "model/wire.py")

# uname -m of a host, and the preset that makes a static program for it.
PRESETS = {"x86_64": "release", "i686": "linux-x86", "aarch64": "linux-arm64"}
# ELF e_machine values of the architectures above.
ELF_MACHINES = {0x3E: "x86_64", 0x03: "i686", 0xB7: "aarch64"}

def fail(message: str) -> NoReturn:
    raise UserError(f"fleet: {message}")


def progress(message: str) -> None:
    sys.stderr.write(message + "\n")
    sys.stderr.flush()


# The fleet's record in the history

def open_store(path: Path | str, create: bool) -> store.Store:
    return store.open_store(path, create=create)


def new_fleet(db: store.Store, settings: FleetSettings, hosts: list[str]) -> int:
    return store.new_fleet(db, now(), settings.engine, settings.to_json(), hosts)


def save_settings(db: store.Store, fleet: int, settings: FleetSettings) -> None:
    store.save_fleet_settings(db, fleet, settings.to_json())


Hosts = list[tuple[str, str, str, int | None]]


def load_fleet(db: store.Store, fleet: int) -> tuple[FleetSettings, Hosts]:
    """The fleet's settings and its hosts (name, state, reason, session);
    KeyError when the history has no such fleet."""
    _, settings, hosts = store.load_fleet(db, fleet)
    return FleetSettings.from_json(settings), hosts


list_fleets = store.list_fleets
set_host = store.set_fleet_host


# The programs and what is shipped

def elf_architecture(path: Path) -> str:
    """The machine an ELF program is for; 'any' for a script or other file."""
    with open(path, "rb") as file:
        head = file.read(20)
    if head[:4] != b"\x7fELF" or len(head) < 20:
        return "any"
    little = head[5] == 1
    return ELF_MACHINES.get(int.from_bytes(head[18:20], "little" if little else "big"),
                            "unknown")


def make_programs(programs: list[tuple[str, Path]], asked_builds: str | None, cmake: str,
                  architectures: set[str]) -> tuple[list[FleetBuild], list[str]]:
    """The builds to ship (--builds as asked, made for each of these architectures,
    then the --program files), and notes on those left out."""
    builds: list[FleetBuild] = []
    notes: list[str] = []
    source = source_commit()
    wanted = ([] if programs and asked_builds is None
              else [name.strip() for name in (asked_builds or BASELINE).split(",") if name.strip()])
    for name in wanted:
        if name.endswith("-native"):
            notes.append(f"{name} left out: -march=native needs the host itself")
            continue
        if name != BASELINE:
            notes.append(f"{name} left out: a fleet builds {BASELINE} for each architecture")
            continue
        for arch in sorted(architectures):
            preset = PRESETS.get(arch)
            if preset is None:
                notes.append(f"{name} for {arch}: no toolchain for that architecture")
                continue
            folder = SOURCE_DIR / "build" / preset
            build = Build(name, folder / "primebench", folder)
            error = make_build_preset(build, preset, cmake)
            if error:
                notes.append(f"{name} for {arch}: {error}")
                continue
            builds.append(FleetBuild(name, arch, str(build.program),
                                     build_fingerprint(build, source)))
    for name, path in programs:
        builds.append(FleetBuild(name, elf_architecture(path), str(path),
                                 build_fingerprint(Build(name, path), source)))
    return builds, notes


def make_build_preset(build: Build, preset: str, cmake: str) -> str:
    """The preset's own program (static on Linux), configured by the preset."""
    if preset == BASELINE:
        return make_build(build, cmake, None, progress)
    assert build.folder is not None
    for step in ([cmake, "--preset", preset], [cmake, "--build", str(build.folder),
                                               "--target", "primebench"]):
        done = os.spawnvp(os.P_WAIT, step[0], step) if shutil.which(step[0]) else 127
        if done != 0:
            return f"{' '.join(step[:2])} exited with {done}"
    return ""


def write_ship(ship: Path, builds: list[FleetBuild], options: Options,
               sources: list[Path] | None = None) -> None:
    """The folder each host receives: the runner's modules, the programs (from
    sources, else from where they were made) and their manifest of sums. Programs
    are named by position, never by build name."""
    shutil.rmtree(ship, ignore_errors=True)
    (ship / "primebench_compare").mkdir(parents=True, mode=0o700)
    (ship / "programs").mkdir(mode=0o700)
    for module in HOST_MODULES:
        (ship / "primebench_compare" / module).parent.mkdir(exist_ok=True, mode=0o700)
        shutil.copy2(PACKAGE / module, ship / "primebench_compare" / module)
    (ship / "primebench_compare" / "__init__.py").write_text("")
    entries = []
    for index, build in enumerate(builds):
        target = ship / "programs" / str(index)
        shutil.copy2(sources[index] if sources else build.path, target)
        os.chmod(target, 0o700)
        entries.append(ShippedBuild(build.name, build.arch, f"programs/{index}", build.sha256))
    (ship / "manifest.json").write_text(json.dumps(Manifest(entries, options).to_json(),
                                                   indent=2) + "\n")


def reship(settings: FleetSettings) -> dict[int, str]:
    """The fleet's ship folder made again, as resume does before it runs a host: the
    runner's modules and the manifest of this version, so that no runner of an
    earlier version meets this controller; the programs the fleet shipped before
    (a build added since from where it was made). The builds whose program no
    longer matches the sum in the settings: {position: the reason to refuse it}."""
    ship = Path(settings.results) / "ship"
    fresh = ship.with_name("ship.new")
    sources = [ship / "programs" / str(index) if (ship / "programs" / str(index)).is_file()
               else Path(build.path) for index, build in enumerate(settings.builds)]
    write_ship(fresh, settings.builds, settings.options, sources)
    # The programs live only in the ship folder: a stop must not fall between the two.
    with signals.deferred():
        shutil.rmtree(ship, ignore_errors=True)
        fresh.rename(ship)
    changed = {}
    for index, build in enumerate(settings.builds):
        found = sha256_of(ship / "programs" / str(index)) or "missing"
        if found != build.sha256:
            changed[index] = (f"program of {build.name} does not match its sum (fleet "
                                   f"{build.sha256[:16]}, shipped copy {found[:16]}): not sent")
    return changed


# One host's results as a session

def host_document(result: HostResult, options: Options,
                  builds: list[FleetBuild]) -> tuple[Session, list[Run]]:
    """The session of one host that came back, and its runs with the disturbed
    marks a session gives them, from the one set of options the host ran with
    and the facts of the builds shipped."""
    from ..figures import rates, stats  # SciPy: loaded once a fleet runs, not for --help
    report = result.report or HostReport(DONE)
    options = replace(options, pin=report.pin)
    ran = list(dict.fromkeys(run.build for run in result.runs))
    runs, summaries, shift = stats.session_figures(result.runs, ran, {}, BASELINE, options)
    for summary in summaries:
        build = next((b for b in builds if b.name == summary.name
                      and b.arch in ("any", report.machine.architecture)), None)
        if build is not None:
            summary.facts = build.facts
    noise = report.noise_warnings + report.notes + [
        f"{name}: no program for this machine's architecture" for name in report.skipped_builds]
    # A runner from before the host's date was sent: the date it came back.
    session = Session(report.date or now(), report.machine, summaries, options, report.rounds,
                      report.timer, noise)
    session.shift = shift
    session.rates = rates.rate_summaries(runs, options.target_percent)
    return session, runs


def store_results(db: store.Store, fleet: int, settings: FleetSettings,
                  results: list[HostResult]) -> None:
    """Each host that came back as a session in the history; its files are written
    from there by finish, so that a full disk loses no host's runs."""
    for result in results:
        session = None
        if result.state in (DONE, FAILED):
            document, runs = host_document(result, settings.options, settings.builds)
            session = store.add_session(db, document, runs, result.host)
        set_host(db, fleet, result.host, result.state, result.reason, session)
        progress(f"{result.host}: {result.state}, session {session}" if session is not None
                 else f"{result.host}: {result.state}: {result.reason}")


def finish(db: store.Store, fleet: int, settings: FleetSettings) -> int:
    """Each finished host's folder as a session writes it, the merged table and
    page of every host of the fleet, and the exit status."""
    _, hosts = load_fleet(db, fleet)
    folder = Path(settings.results)
    documents, names, finished = [], [], []
    for host, state, reason, session in hosts:
        if session is not None:
            document, runs = store.load_session(db, session)
            result_files.write_session(folder / "hosts" / host, document, runs,
                                       html=settings.html)
            documents.append(document)
            names.append(host)
            finished.append((host, document))
        else:
            documents.append(Session("", Machine(), []))
            names.append(f"{host} ({state})" if state != PENDING else f"{host} (not run)")
    table = merge.merged(documents, names)
    text = render.format_merged(table)
    unfinished = [f"- {host}: {state}: {reason}" for host, state, reason, _ in hosts
                  if state not in (DONE, FAILED)]
    notes = [f"- {note}" for note in settings.notes]
    if unfinished:
        text += (f"\nMISSING (bench/compare fleet resume {fleet} runs them again):\n"
                 + "\n".join(unfinished) + "\n")
    if notes:
        text += "\nNOTES:\n" + "\n".join(notes) + "\n"
    written = result_files.write_merged(
        folder, table, text, "no host had a good run",
        lambda chart, curve: html_page.merged_page(table, chart, f"fleet {fleet}", unfinished,
                                                   finished, curve))
    print(text, end="")
    print(f"\nresults in {folder}: {', '.join(written.files + ['hosts/'])}")
    if written.note:
        print(written.note)
    print(f"fleet {fleet}")
    states = [state for _, state, _, _ in hosts]
    if any(state in (LOST, PENDING, INTERRUPTED_HOST) for state in states):
        return EXIT_LOST
    if any(state in (FAILED, REFUSED) for state in states):
        return EXIT_FAILED
    return EXIT_DONE


def run_hosts(db: store.Store, fleet: int, settings: FleetSettings,
              hosts: list[str]) -> None:
    folder = Path(settings.results)
    ship, fetched = folder / "ship", folder / "fetched"
    if not engines.IDENTITY.fullmatch(settings.identity):
        settings.identity = secrets.token_hex(16)  # a fleet from before identities
        save_settings(db, fleet, settings)
    manifest = Manifest.from_json(json.loads((ship / "manifest.json").read_text()))
    known = settings.architectures or {}
    architectures = {host: known.get(host) for host in hosts}
    results, stop = engines.run(engines.of(settings), architectures, engines.Job(
        ship, fetched, manifest, settings.identity, settings.host_timeout, settings.keep,
        progress))
    store_results(db, fleet, settings, results)
    if stop is not None:
        raise stop  # what came back is kept; the command ends the fleet


UNKNOWN_ARCHITECTURE = "architecture not known (unreachable?): "


def look_at_architectures(settings: FleetSettings, hosts: list[str]) -> set[str]:
    """Ask these hosts their architecture (again, on resume): kept in the settings,
    with the note of the fleet's hosts still not known; the architectures new to the fleet."""
    found = engines.of(settings).architectures(hosts)
    if settings.architectures is None:
        settings.architectures = {}
    known = settings.architectures
    before = set(filter(None, known.values()))
    known.update(found)
    unknown = [host for host, arch in known.items() if arch is None]
    settings.notes = [note for note in settings.notes
                      if not note.startswith(UNKNOWN_ARCHITECTURE)]
    if unknown:
        settings.notes.insert(0, f"{UNKNOWN_ARCHITECTURE}{', '.join(unknown)}; "
                                 f"built for the others")
    return set(filter(None, found.values())) - before


# The commands

@dataclass
class Running:
    """The fleet being run, once there is one: what a stop needs to record it."""

    db: store.Store | None = None
    fleet: int = 0
    settings: FleetSettings | None = None


# A fleet command's exit status, and the fleet it ran (None when it ran none).
Made = tuple[int, "int | None"]


def stoppable(work: Callable[[Running], int]) -> Made:
    """Run a fleet command so that SIGINT, SIGTERM or SIGHUP stops it cleanly: the
    engine stops its children and the hosts' runners, what came back is kept, the
    other hosts are recorded interrupted, the table written; exit 128 + the signal."""
    running = Running()
    with signals.stoppable() as stop:
        with stop.work(held_after=False):
            status = work(running)
        ran = running.fleet or None
        if stop.stopped is None:
            return status, ran
        reason = stop.stopped.reason
        if running.db is None or running.settings is None:
            progress(f"{reason}: nothing was sent")
        else:
            progress(f"{reason}: the hosts not done are recorded interrupted "
                     f"(bench/compare fleet resume {running.fleet} runs them)")
            for host, state, _, _ in load_fleet(running.db, running.fleet)[1]:
                if state == PENDING:
                    set_host(running.db, running.fleet, host, INTERRUPTED_HOST, reason, None)
            save_settings(running.db, running.fleet, running.settings)
            finish(running.db, running.fleet, running.settings)
        return stop.status(0), ran


def start(args: argparse.Namespace, options: Options,
          engine: tuple[str, engines.Json]) -> Made:
    return stoppable(lambda running: start_fleet(args, options, engine, running))


def start_fleet(args: argparse.Namespace, options: Options, engine: tuple[str, engines.Json],
                running: Running) -> int:
    """A new fleet, its options and its engine's (name, settings) checked: ask for
    the hosts, make and ship the programs, run, merge."""
    checks.need_scipy()
    settings = FleetSettings(
        engine[0], options, engine_settings=engine[1],
        host_timeout=args.host_timeout, keep=args.keep, html=args.html,
        controller=machine.fingerprint().host, identity=secrets.token_hex(16),
        needs_build=not args.program or args.builds is not None, asked_builds=args.builds,
        cmake=args.cmake, programs=[(name, str(path.resolve())) for name, path in args.program])
    try:
        hosts = engines.of(settings).hosts()
        db = open_store(args.history, create=True)
    except (EngineError, store.StoreError) as error:
        fail(str(error))
    fleet = new_fleet(db, settings, hosts)
    settings.results = str((args.results / f"fleet-{fleet}").resolve())
    save_settings(db, fleet, settings)
    # Known to a stop before the number is shown, so that a stop right after it is recorded.
    running.db, running.fleet, running.settings = db, fleet, settings
    print(f"fleet {fleet}")
    sys.stdout.flush()
    prepare(db, fleet, settings, hosts)
    run_hosts(db, fleet, settings, hosts)
    return finish(db, fleet, settings)


def prepare(db: store.Store, fleet: int, settings: FleetSettings, hosts: list[str]) -> None:
    """Ask the hosts their architecture where it matters, make the programs and ship them."""
    programs = [(name, Path(path)) for name, path in settings.programs or []]
    architectures: set[str] = set()
    if settings.needs_build or any(elf_architecture(path) != "any" for _, path in programs):
        architectures = look_at_architectures(settings, hosts)
    builds, notes = make_programs(programs, settings.asked_builds, settings.cmake, architectures)
    settings.builds = builds
    settings.notes += notes
    for note in notes:
        progress(f"note: {note}")
    write_ship(Path(settings.results) / "ship", builds, settings.options)
    save_settings(db, fleet, settings)


def refuse_changed(db: store.Store, fleet: int, settings: FleetSettings, hosts: list[str],
                   changed: dict[int, str]) -> list[str]:
    """Each host that would be sent a changed program is refused, as a host refuses
    a program that does not match its sum; the hosts left to run."""
    known = settings.architectures or {}
    left = []
    for host in hosts:
        reasons = [changed[index] for index, build in enumerate(settings.builds)
                   if index in changed and build.arch in ("any", known.get(host))]
        if reasons:
            set_host(db, fleet, host, REFUSED, reasons[0], None)
            progress(f"{host}: {REFUSED}: {reasons[0]}")
        else:
            left.append(host)
    return left


def reopen(command: str, fleet: int, args: argparse.Namespace, given: set[str]) -> Made:
    return stoppable(lambda running: reopen_fleet(command, fleet, args, given, running))


def reopen_fleet(command: str, fleet: int, args: argparse.Namespace, given: set[str],
                 running: Running) -> int:
    """resume: run the hosts left undone (with --host-timeout and --keep as given
    now, else as the fleet had them), then merge again; show: merge again."""
    try:
        db = open_store(args.history, create=False)
        settings, hosts = load_fleet(db, fleet)
    except store.StoreError as error:
        fail(str(error))
    except KeyError:
        fail(f"no fleet {fleet} in {args.history} (bench/compare history lists them)")
    if command == "show":
        return finish(db, fleet, settings)
    if args.results is not None:
        settings.results = str((args.results / f"fleet-{fleet}").resolve())
    if "host_timeout" in given:
        settings.host_timeout = args.host_timeout
    if "keep" in given:
        settings.keep = args.keep
    shipped = (Path(settings.results) / "ship" / "manifest.json").is_file()
    # A fleet stopped before it shipped makes its programs now.
    unshipped = not shipped and settings.programs is not None and not any(
        state in (DONE, FAILED, REFUSED) for _, state, _, _ in hosts)
    if not shipped and not unshipped:
        fail(f"{settings.results}: the fleet's shipped programs are not there "
             f"(give --results, the folder that holds fleet-{fleet})")
    checks.need_scipy()
    running.db, running.fleet, running.settings = db, fleet, settings
    left = [host for host, state, _, _ in hosts if state not in (DONE, FAILED)]
    print(f"fleet {fleet}")
    sys.stdout.flush()
    if unshipped:
        prepare(db, fleet, settings, left)
    elif left and settings.architectures is not None:
        # A host down at the start may be of another kind: build for it, or ship it nothing
        # of another architecture.
        new = look_at_architectures(settings, left)
        if new and settings.needs_build:
            builds, notes = make_programs([], None, settings.cmake, new)
            settings.builds += builds
            settings.notes += notes
        save_settings(db, fleet, settings)
    if left:
        progress(f"resuming {len(left)} of {len(hosts)} hosts: {', '.join(left)}")
        left = refuse_changed(db, fleet, settings, left, reship(settings))
    if left:
        run_hosts(db, fleet, settings, left)
    return finish(db, fleet, settings)
