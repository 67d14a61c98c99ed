"""The engines a fleet runs through, one module each behind the one interface
of base.Engine: ansible (over SSH) and slurm. Each reaches the hosts, ships the
bundle of the programs for their architecture, starts fleet/host.py there, and
brings back its JSON lines; base.run holds a stop. Each module declares its
Kind: its own options, its own settings (kept in the fleet's under its name)
and its engine. A new engine is a module here, its template or job script in
bench/fleet/, and its Kind in KINDS; the fleet command and the controller take
every engine from here and name none of them."""

from __future__ import annotations

import argparse

from ...checks import UserError
from ..settings import FleetSettings
from . import ansible, slurm
from .base import (IDENTITY, Engine, EngineError, HostResult, Job, Json, Kind, Ran, parse_lines,
                   run)

KINDS: dict[str, Kind] = {kind.name: kind for kind in (ansible.KIND, slurm.KIND)}


def of(settings: FleetSettings) -> Engine:
    """The engine a fleet runs through, made from its own settings in the fleet's."""
    return KINDS[settings.engine].make(settings.engine_settings)


def usage() -> str:
    """How the fleet command chooses an engine, for its usage line."""
    return " | ".join(kind.usage for kind in KINDS.values())


def add_arguments(parser: argparse.ArgumentParser) -> None:
    """Each engine's options, a group each."""
    for kind in KINDS.values():
        kind.add_arguments(parser.add_argument_group(f"{kind.name} (docs/fleet.md)"))


def chosen(args: argparse.Namespace) -> tuple[str, Json]:
    """The engine the fleet command's options choose, and its settings; a
    UserError, before any work, unless there is exactly one."""
    found = {name: own for name, kind in KINDS.items()
             if (own := kind.settings(args)) is not None}
    if len(found) != 1:
        named = [KINDS[name].choose.split()[0] for name in found]
        raise UserError(f"fleet: name one engine, not {' and '.join(named)}" if found else
                        "fleet: name the engine: "
                        + " or ".join(kind.choose for kind in KINDS.values()))
    (engine, own), = found.items()
    return engine, own


__all__ = ["IDENTITY", "KINDS", "Engine", "EngineError", "HostResult", "Job", "Json", "Kind", "Ran",
           "add_arguments", "chosen", "of", "parse_lines", "run", "usage"]
