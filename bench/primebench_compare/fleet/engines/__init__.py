"""The engines a fleet runs through, one module each behind the one interface
of base.Engine: ansible (over SSH) and slurm. Each reaches the hosts, ships the
bundle of the programs for their architecture, starts fleet/host.py there, and
brings back its JSON lines; base.run holds a stop. A new engine is a module
here with its class in ENGINES, its template in bench/fleet/, and its settings
in fleet/settings.FleetSettings; the controller names none of them."""

from __future__ import annotations

import argparse
from typing import Callable

from ..settings import FleetSettings
from . import ansible, slurm
from .base import IDENTITY, Engine, EngineError, HostResult, Job, Ran, parse_lines, run

ENGINES: dict[str, Callable[[FleetSettings], Engine]] = {
    ansible.NAME: ansible.Ansible, slurm.NAME: slurm.Slurm}


def of(settings: FleetSettings) -> Engine:
    """The engine a fleet runs through, as its settings name it."""
    return ENGINES[settings.engine](settings)


def named(args: argparse.Namespace) -> str:
    """The engine the fleet command's options ask for: Ansible given an inventory."""
    return ansible.NAME if args.ansible is not None else slurm.NAME


__all__ = ["ENGINES", "IDENTITY", "Engine", "EngineError", "HostResult", "Job", "Ran",
           "named", "of", "parse_lines", "run"]
