"""The controller's own records, without engines or hosts: a fleet's settings
read from the history as earlier versions wrote them."""

from __future__ import annotations

import sys
import unittest
from dataclasses import asdict
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "bench"))

from primebench_compare.fleet.settings import FleetSettings  # noqa: E402
from primebench_compare.model import BuildFacts, Options  # noqa: E402

FACTS = asdict(BuildFacts(commit="c1", program="/p/plain", sha256="a" * 64))
# As the controller wrote a fleet's settings before they were typed.
WRITTEN = {
    "engine": "ansible", "inventory": "/lab/inventory.ini", "limit": "a", "partition": None,
    "nodes": None, "options": asdict(Options(3, pin=1)), "host_timeout": 120, "keep": True,
    "html": False, "builds": [{"name": "plain", "arch": "any", "path": "/p/plain",
                               "facts": FACTS}],
    "notes": ["release left out: a fleet builds release for each architecture"],
    "controller": "ctl", "identity": "0123456789abcdef", "needs_build": False,
    "asked_builds": None, "cmake": "cmake", "programs": [["plain", "/p/plain"]],
    "results": "/r/fleet-1", "architectures": {"a": "x86_64", "b": None},
}


class Settings(unittest.TestCase):
    def test_settings_as_written_before_read_and_written_back_alike(self) -> None:
        settings = FleetSettings.from_json(WRITTEN)
        self.assertEqual(settings.options, Options(3, pin=1))
        self.assertEqual(settings.builds[0].sha256, "a" * 64)
        self.assertEqual(settings.programs, [("plain", "/p/plain")])
        self.assertEqual(settings.to_json(), WRITTEN)

    def test_a_fleet_from_before_identities_and_kept_programs(self) -> None:
        older = {key: value for key, value in WRITTEN.items()
                 if key not in ("identity", "html", "needs_build", "asked_builds", "cmake",
                                "programs", "architectures")}
        settings = FleetSettings.from_json(older)
        self.assertEqual((settings.identity, settings.html, settings.cmake), ("", False, "cmake"))
        # Neither kept: resume then cannot make the programs, nor asks architectures.
        self.assertIsNone(settings.programs)
        self.assertIsNone(settings.architectures)


if __name__ == "__main__":
    unittest.main()
