"""The controller's own records, without engines or hosts: a fleet's settings
read from the history as earlier versions wrote them, and the folder a
resume ships: made afresh, never an older runner's, with the fleet's own
programs checked against their sums; and the watch over Slurm jobs, which
goes on past a job that will not end."""

from __future__ import annotations

import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from dataclasses import asdict
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "bench"))

from primebench_compare.fleet import controller, engines  # noqa: E402
from primebench_compare.fleet.settings import FleetBuild, FleetSettings  # noqa: E402
from primebench_compare.model import BuildFacts, Options  # noqa: E402
from primebench_compare.model.wire import PENDING, REFUSED, WIRE_VERSION, Manifest  # noqa: E402

FACTS = asdict(BuildFacts(commit="c1", program="/p/plain", sha256="a" * 64))
# As the controller writes a fleet's settings: the engine's own under its name.
WRITTEN = {
    "engine": "ansible", "ansible": {"inventory": "/lab/inventory.ini", "limit": "a"},
    "options": asdict(Options(3, pin=1)), "host_timeout": 120, "keep": True,
    "html": False, "builds": [{"name": "plain", "arch": "any", "path": "/p/plain",
                               "facts": FACTS}],
    "notes": ["release left out: a fleet builds release for each architecture"],
    "controller": "ctl", "identity": "0123456789abcdef", "needs_build": False,
    "asked_builds": None, "cmake": "cmake", "programs": [["plain", "/p/plain"]],
    "results": "/r/fleet-1", "architectures": {"a": "x86_64", "b": None},
}


# As the controller wrote them before each engine kept its own: among the fleet's,
# the other engine's empty.
FLAT = {key: value for key, value in WRITTEN.items() if key != "ansible"} | {
    "inventory": "/lab/inventory.ini", "limit": "a", "partition": None, "nodes": None}


class Settings(unittest.TestCase):
    def test_settings_read_and_written_back_alike(self) -> None:
        settings = FleetSettings.from_json(WRITTEN)
        self.assertEqual(settings.options, Options(3, pin=1))
        self.assertEqual(settings.builds[0].sha256, "a" * 64)
        self.assertEqual(settings.programs, [("plain", "/p/plain")])
        self.assertEqual(settings.to_json(), WRITTEN)

    def test_settings_stored_with_the_engines_among_the_fleets(self) -> None:
        for engine, stored, own in [
            ("ansible", FLAT, {"inventory": "/lab/inventory.ini", "limit": "a"}),
            ("slurm", FLAT | {"engine": "slurm", "inventory": None, "limit": None,
                              "nodes": "n[1-2]"}, {"nodes": "n[1-2]"}),
        ]:
            with self.subTest(engine=engine):
                settings = FleetSettings.from_json(stored)
                self.assertEqual(settings.engine_settings, own)
                # Written back in today's form.
                self.assertEqual(settings.to_json(), {
                    key: value for key, value in WRITTEN.items() if key != "ansible"}
                    | {"engine": engine, engine: own})
                # The engine made from them is the one they name.
                made = engines.of(settings)
                self.assertEqual((type(made).__name__, made.__dict__.get("inventory"),
                                  made.__dict__.get("nodes")),
                                 ("Ansible", Path("/lab/inventory.ini"), None)
                                 if engine == "ansible" else ("Slurm", None, "n[1-2]"))

    def test_a_fleet_from_before_identities_and_kept_programs(self) -> None:
        older = {key: value for key, value in FLAT.items()
                 if key not in ("identity", "html", "needs_build", "asked_builds", "cmake",
                                "programs", "architectures")}
        settings = FleetSettings.from_json(older)
        self.assertEqual((settings.identity, settings.html, settings.cmake), ("", False, "cmake"))
        # Neither kept: resume then cannot make the programs, nor asks architectures.
        self.assertIsNone(settings.programs)
        self.assertIsNone(settings.architectures)


class Resume(unittest.TestCase):
    def setUp(self) -> None:
        self.tmp = Path(tempfile.mkdtemp(prefix="controller-"))
        self.addCleanup(shutil.rmtree, self.tmp)
        self.program = self.tmp / "plain"
        self.program.write_text("#!/bin/sh\necho shipped\n")
        build = FleetBuild("plain", "any", str(self.program), BuildFacts(
            sha256=hashlib.sha256(self.program.read_bytes()).hexdigest()))
        self.settings = FleetSettings("ansible", Options(3), results=str(self.tmp / "fleet-1"),
                                      builds=[build])
        self.ship = self.tmp / "fleet-1" / "ship"
        controller.write_ship(self.ship, [build], self.settings.options)

    def test_resume_ships_afresh_with_the_fleets_own_programs(self) -> None:
        # (case, what happened to the folder since, builds refused)
        older_runner = self.ship / "primebench_compare" / "fleet" / "host.py"
        manifest = self.ship / "manifest.json"
        shipped = self.ship / "programs" / "0"
        cases = [
            ("an older runner and manifest", lambda: (
                older_runner.write_text("raise SystemExit('an older runner')\n"),
                manifest.write_text(json.dumps({key: value for key, value in json.loads(
                    manifest.read_text()).items() if key != "wire"}))), {}),
            # Made again since the fleet started: the fleet's own copy is still the one sent.
            ("the program remade where it was made", lambda: self.program.write_text("new\n"),
             {}),
            ("the shipped copy changed", lambda: shipped.write_text("#!/bin/sh\nrm -rf ~\n"),
             {0: "program of plain does not match its sum"}),
        ]
        for case, change, refused in cases:
            with self.subTest(case):
                change()
                changed = controller.reship(self.settings)
                self.assertEqual(sorted(changed), sorted(refused))
                for index, reason in refused.items():
                    self.assertIn(reason, changed[index])
                for module in controller.HOST_MODULES:
                    self.assertEqual((self.ship / "primebench_compare" / module).read_bytes(),
                                     (controller.PACKAGE / module).read_bytes(), module)
                again = json.loads(manifest.read_text())
                self.assertEqual(again["wire"], WIRE_VERSION)
                self.assertEqual(Manifest.from_json(again).builds[0].sha256,
                                 self.settings.builds[0].sha256)
                if not refused:
                    self.assertEqual(shipped.read_text(), "#!/bin/sh\necho shipped\n")
                self.assertFalse((self.ship.with_name("ship.new")).exists())

    def test_the_shipped_runner_starts_with_the_standard_library_alone(self) -> None:
        # As a host starts it: only what HOST_MODULES ships, nothing installed.
        done = subprocess.run([sys.executable, "-S", "-m", "primebench_compare.fleet.host",
                               "--help"], cwd=self.ship, capture_output=True, text=True,
                              env={"PATH": os.environ["PATH"]}, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)

    def test_a_changed_program_refuses_only_the_hosts_it_is_for(self) -> None:
        x86, arm = (FleetBuild("release", arch, f"/p/{arch}", BuildFacts(sha256=arch * 4))
                    for arch in ("x86_64", "aarch64"))
        self.settings.builds = [x86, arm]
        self.settings.architectures = {"a": "x86_64", "b": "aarch64", "c": None}
        store = controller.open_store(self.tmp / "history.sqlite", create=True)
        fleet = controller.new_fleet(store, self.settings, ["a", "b", "c"])
        left = controller.refuse_changed(store, fleet, self.settings, ["a", "b", "c"],
                                         {1: "program of release does not match its sum"})
        self.assertEqual(left, ["a", "c"])
        self.assertEqual([(host, state) for host, state, _, _ in
                          controller.load_fleet(store, fleet)[1]],
                         [("a", PENDING), ("b", REFUSED), ("c", PENDING)])



class Watch(unittest.TestCase):
    def test_a_job_deaf_to_sigterm_is_killed_and_the_fleet_goes_on(self) -> None:
        # salloc stuck on a node that no longer answers ignores SIGTERM: the watch must not
        # wait for it for ever.
        job = subprocess.Popen(["bash", "-c", "trap '' TERM; while :; do sleep 0.1; done"],
                               start_new_session=True)
        started = [("n2", job, [], [time.monotonic()], threading.Thread())]
        silent: set[str] = set()
        said: list[str] = []
        kept = engines.slurm.CLEAN_UP_SECONDS
        engines.slurm.CLEAN_UP_SECONDS = 1
        watch = threading.Thread(target=engines.slurm._watch, args=(started, silent, 0, said.append),
                                 daemon=True)
        try:
            watch.start()
            watch.join(60)
            self.assertFalse(watch.is_alive(), "still watching a job that will not end")
        finally:
            job.kill()
            watch.join()
            engines.slurm.CLEAN_UP_SECONDS = kept
        self.assertEqual(job.wait(), -9)
        self.assertEqual((silent, said), ({"n2"}, ["n2: silent for 0 s: lost"]))


if __name__ == "__main__":
    unittest.main()
