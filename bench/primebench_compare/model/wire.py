"""What a fleet ships to a host (the manifest) and what the host sends back:
its runs and one closing line, as JSON lines. Each carries the wire's version
(WIRE_VERSION): a host runner refuses a manifest of another version, and the
controller a host whose lines are of another version, so that a runner and a
controller of different versions never take each other's documents."""

from __future__ import annotations

import json
from dataclasses import asdict, dataclass, field, fields

from . import Json, Machine, Options, Run, options_from_json

# The version of the manifest and the host's lines, under the key "wire". Raise
# it with any change of their form; documents without the key are version 1,
# the wire before it was numbered.
WIRE_VERSION = 3
UNNUMBERED = 1


class OtherVersion(ValueError):
    """A manifest or a host's line of another wire version than this one's."""

    def __init__(self, found: object) -> None:
        super().__init__(found)
        self.found = found


def wire_version(data: Json) -> object:
    return data.get("wire", UNNUMBERED)


def check_version(data: Json) -> None:
    """OtherVersion unless the document is of this wire version."""
    if wire_version(data) != WIRE_VERSION:
        raise OtherVersion(wire_version(data))


@dataclass
class ShippedBuild:
    """A program as a fleet ships it: its build, the architecture it is for
    ('any' for a script), its file in the shipped folder and its SHA-256."""

    name: str
    arch: str
    file: str
    sha256: str


@dataclass
class Manifest:
    """manifest.json, shipped to every fleet host: the programs and the session's options."""

    builds: list[ShippedBuild]
    options: Options

    def to_json(self) -> Json:
        return {"wire": WIRE_VERSION, "builds": [asdict(build) for build in self.builds],
                "options": asdict(self.options)}

    @classmethod
    def from_json(cls, data: Json) -> Manifest:
        """The manifest; OtherVersion when it is of another wire version."""
        check_version(data)
        return cls([ShippedBuild(**build) for build in data["builds"]],
                   options_from_json(data["options"]))


# A fleet host's state: its runs came back (failed: one or more printed a wrong
# output), it refused to run, it was lost, it was stopped, or it is yet to run.
DONE, FAILED, REFUSED, LOST, INTERRUPTED_HOST, PENDING = (
    "done", "failed", "refused", "lost", "interrupted", "pending")


@dataclass
class HostReport:
    """A fleet host runner's closing line: done (with the host's facts) or refused."""

    status: str
    reason: str = ""
    machine: Machine = field(default_factory=Machine)  # with its load and steal
    rounds: int = 0
    pin: int | list[int] | None = None
    noise_warnings: list[str] = field(default_factory=list)
    notes: list[str] = field(default_factory=list)
    skipped_builds: list[str] = field(default_factory=list)  # of another architecture
    date: str = ""  # when the host's session started, by the host's clock
    timer: str = "builtin"

    def to_json(self) -> Json:
        return {"kind": "host", "wire": WIRE_VERSION, **asdict(self)}

    @classmethod
    def from_json(cls, data: Json) -> HostReport:
        known = {f.name for f in fields(cls)} - {"machine"}
        report = cls(**{key: value for key, value in data.items() if key in known})
        machine = data.get("machine")
        report.machine = Machine.from_json(machine if isinstance(machine, dict) else {})
        return report


def run_line(run: Run) -> Json:
    """A run as a host runner sends it."""
    return {**run.to_json(), "wire": WIRE_VERSION}


def waiting_line(lock: str) -> Json:
    """What a host runner says while another fleet holds the host's lock."""
    return {"kind": "waiting", "wire": WIRE_VERSION, "lock": lock}


def read_host_line(line: str) -> Run | HostReport | OtherVersion | None:
    """One line of a fleet host runner; OtherVersion for a line of the runner's
    own kinds but of another wire version; None for any other line, or one cut short."""
    try:
        data = json.loads(line)
        if not isinstance(data, dict):
            return None
        if data.get("kind") in ("run", "host", "waiting") and wire_version(data) != WIRE_VERSION:
            return OtherVersion(wire_version(data))
        if data.get("kind") == "run":
            return Run.from_json(data)
        if data.get("kind") == "host":
            return HostReport.from_json(data)
    except (ValueError, TypeError):
        pass
    return None
