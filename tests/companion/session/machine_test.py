"""Machine facts and noise checks of bench/compare: on this machine, on a
recorded virtual machine that hides most facts, and on a made-up host."""

from __future__ import annotations

import os
import unittest
from dataclasses import asdict

from compare_support import DATA
from primebench_compare.session import machine
from primebench_compare.model import Machine

FIELDS = {
    # field: the types it may have when known
    "host": str, "cpu_model": str, "architecture": str, "logical_cpus": int,
    "physical_cores": int, "caches": dict, "smt": bool, "kernel": str, "os": str,
    "governor": str, "boost": bool, "transparent_hugepages": str, "virtualization": str,
    "load_start": list, "load_end": list, "steal_percent": float,
}


def no_commands(_command: list[str]) -> str | None:
    return None


# The facts a recorded machine's files (and lscpu, systemd-detect-virt) give.
READ_FROM_FILES = ("cpu_model", "logical_cpus", "physical_cores", "caches", "smt", "os", "governor",
                   "boost", "transparent_hugepages", "virtualization")


class FingerprintTest(unittest.TestCase):
    def test_this_machine_has_every_field(self):
        facts = asdict(machine.fingerprint())
        self.assertEqual(set(facts), set(FIELDS))
        for name, kind in FIELDS.items():
            with self.subTest(name):
                self.assertTrue(facts[name] is None or isinstance(facts[name], kind), facts[name])
        # These are there on any Linux machine.
        self.assertEqual(facts["logical_cpus"], len(open("/proc/cpuinfo").read().split("processor\t:")) - 1)
        self.assertEqual(facts["architecture"], os.uname().machine)
        self.assertTrue(facts["kernel"].startswith("Linux "))

    def test_missing_facts_are_null(self):
        facts = asdict(machine.fingerprint(DATA / "bare-vm", no_commands))
        self.assertEqual(
            {k: facts[k] for k in READ_FROM_FILES},
            {"cpu_model": "AMD EPYC", "logical_cpus": 2, "physical_cores": 2,
             "caches": {"reported": "1024 KB"}, "smt": False,
             "os": "Debian GNU/Linux 12 (bookworm)", "governor": None, "boost": None,
             "transparent_hugepages": None, "virtualization": "a virtual machine"})
        empty = asdict(machine.fingerprint(DATA / "no-such-folder", no_commands))
        self.assertEqual([k for k, v in empty.items() if v is None],
                         ["cpu_model", "physical_cores", "caches", "smt", "os", "governor", "boost",
                          "transparent_hugepages", "virtualization", "load_start", "load_end",
                          "steal_percent"])

    def test_a_host_that_shows_everything(self):
        lscpu = '{"lscpu": [{"field": "Model name:", "data": "ignored, cpuinfo comes first"}]}'

        def commands(command: list[str]) -> str | None:
            return {"lscpu": lscpu, "systemd-detect-virt": "none\n"}.get(command[0])

        facts = asdict(machine.fingerprint(DATA / "full-host", commands))
        self.assertEqual(
            {k: facts[k] for k in READ_FROM_FILES},
            {"cpu_model": "Example CPU 3000 @ 3.00GHz", "logical_cpus": 4, "physical_cores": 2,
             "caches": {"L1d": "32K", "L1i": "32K", "L2": "1024K"}, "smt": True,
             "os": "Example Linux 1", "governor": "powersave", "boost": True,
             "transparent_hugepages": "never", "virtualization": "none"})


class VirtualizationTest(unittest.TestCase):
    def test_a_container_in_a_vm_is_both(self):
        # Plain systemd-detect-virt says "docker" on this development machine, a
        # container in a bhyve VM whose CPU flags say hypervisor.
        cases = [
            # name, --vm, --container, /proc/cpuinfo of, virtualization
            ("a container in a VM", "bhyve\n", "docker\n", "bare-vm",
             "bhyve virtual machine, in a docker container"),
            ("an unnamed hypervisor under a container", "none\n", "docker\n", "bare-vm",
             "a virtual machine, in a docker container"),
            ("a container on bare metal", "none\n", "docker\n", "full-host", "docker container"),
            ("a VM", "kvm\n", "none\n", "bare-vm", "kvm virtual machine"),
            ("bare metal", "none\n", "none\n", "full-host", "none"),
            ("no systemd: the CPU flags", None, None, "bare-vm", "a virtual machine"),
        ]
        for name, vm, container, root, expected in cases:
            with self.subTest(name):
                def commands(command: list[str]) -> str | None:
                    if command[0] != "systemd-detect-virt":
                        return None
                    # Plain, it names the container first, as the real one does.
                    plain = container if container not in (None, "none\n") else vm
                    return {"--vm": vm, "--container": container}.get(command[-1], plain)
                self.assertEqual(machine.fingerprint(DATA / root, commands).virtualization,
                                 expected)


class NoiseTest(unittest.TestCase):
    def test_warnings_name_the_fix(self):
        quiet = {"governor": "performance", "logical_cpus": 8, "transparent_hugepages": "madvise"}
        cases = [
            # name, facts changed, load average, commands the warnings hold
            ("quiet", {}, [1.9, 1.0, 1.0], []),
            ("unknown facts", {"governor": None, "logical_cpus": None,
                               "transparent_hugepages": None}, [9.0, 0, 0], []),
            ("powersave", {"governor": "powersave"}, [0.1, 0, 0], ["cpupower frequency-set -g performance"]),
            ("busy", {}, [2.1, 0, 0], ["--pin CPU"]),
            ("no load average", {}, None, []),
            ("huge pages never", {"transparent_hugepages": "never"}, [0.0, 0, 0],
             ["echo madvise | sudo tee /sys/kernel/mm/transparent_hugepage/enabled"]),
            ("all three", {"governor": "ondemand", "transparent_hugepages": "never"}, [4.0, 0, 0],
             ["cpupower", "--pin CPU", "transparent_hugepage"]),
        ]
        for name, changes, load, fixes in cases:
            with self.subTest(name):
                warnings = machine.noise_warnings(Machine(**{**quiet, **changes}), load)
                self.assertEqual(len(warnings), len(fixes), warnings)
                for warning, fix in zip(warnings, fixes):
                    self.assertIn(fix, warning)


class StealTest(unittest.TestCase):
    def test_share_of_the_cpu_time_the_hypervisor_took(self):
        # The recorded VM's first line: 1305 of 24079 ticks stolen since boot.
        self.assertEqual(machine.cpu_ticks(DATA / "bare-vm"), (1305, 24079))
        self.assertIsNone(machine.cpu_ticks(DATA / "no-such-folder"))
        cases = [
            # start, end (stolen, all ticks), percent, warned
            ((1305, 24079), (1355, 25079), 5.0, True),
            ((1305, 24079), (1315, 25079), 1.0, False),
            ((1305, 24079), (1305, 24079), None, False),  # no time passed
            (None, (1305, 24079), None, False),
        ]
        for start, end, percent, warned in cases:
            with self.subTest(start=start, end=end):
                self.assertEqual(machine.steal_percent(start, end), percent)
                warnings = machine.steal_warnings(percent)
                self.assertEqual(len(warnings), int(warned))
                self.assertTrue(all("5 % of the CPU time" in w for w in warnings))


if __name__ == "__main__":
    unittest.main(verbosity=2)
