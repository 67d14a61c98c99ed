"""A fleet's settings, declared once: what the controller keeps in the history
for each fleet (its engine and the engine's own settings, the session's
options, how its programs are made and the builds it shipped), so that resume
and show work from them. Their JSON form is the one the history holds; a key
that a fleet from an earlier version lacks takes its default."""

from __future__ import annotations

from dataclasses import asdict, dataclass, field, fields
from typing import Any

from ..model import BuildFacts, Options, options_from_json

Json = dict[str, Any]
DEFAULT_HOST_TIMEOUT = 1800  # seconds


@dataclass
class FleetBuild:
    """A build as the fleet shipped it: its name, the architecture it is for
    ('any' for a script), the file it was made as here, and its facts (with the
    SHA-256 that every copy of it must match)."""

    name: str
    arch: str
    path: str
    facts: BuildFacts

    @property
    def sha256(self) -> str:
        return self.facts.sha256 or ""

    def to_json(self) -> Json:
        return {"name": self.name, "arch": self.arch, "path": self.path,
                "facts": asdict(self.facts)}

    @classmethod
    def from_json(cls, data: Json) -> FleetBuild:
        return cls(data["name"], data["arch"], data["path"], BuildFacts(**data["facts"]))


@dataclass
class FleetSettings:
    """One fleet's settings. programs and architectures are None for a fleet from
    before they were kept: such a fleet cannot make its programs again, and is not
    asked its hosts' architectures on resume."""

    engine: str  # its name in fleet/engines
    options: Options
    engine_settings: Json = field(default_factory=dict)  # the engine's own, kept under its name
    host_timeout: int = DEFAULT_HOST_TIMEOUT
    keep: bool = False
    html: bool = False
    results: str = ""  # the fleet's own folder, RESULTS/fleet-N
    builds: list[FleetBuild] = field(default_factory=list)  # as shipped
    notes: list[str] = field(default_factory=list)
    controller: str | None = None  # the host name of the machine the fleet was started on
    identity: str = ""  # names the hosts' work folders; drawn when the fleet starts
    # What the programs are made of, so that a fleet stopped before it shipped
    # them can make them on resume.
    needs_build: bool = False
    asked_builds: str | None = None
    cmake: str = "cmake"
    programs: list[tuple[str, str]] | None = None  # --program NAME=PATH, PATH made absolute
    architectures: dict[str, str | None] | None = None  # uname -m of each host asked; None: unreachable

    def to_json(self) -> Json:
        data = {f.name: getattr(self, f.name) for f in fields(self)}
        data[self.engine] = data.pop("engine_settings")
        data["options"] = asdict(self.options)
        data["builds"] = [build.to_json() for build in self.builds]
        if self.programs is not None:
            data["programs"] = [[name, path] for name, path in self.programs]
        return data

    @classmethod
    def from_json(cls, data: Json) -> FleetSettings:
        names = {f.name for f in fields(cls)}
        values = {name: data[name] for name in names if name in data}
        own = data.get(data["engine"])
        # A fleet stored before each engine kept its own settings held them among the
        # fleet's, those of the engine it did not use empty.
        values["engine_settings"] = dict(own) if isinstance(own, dict) else {
            key: value for key, value in data.items() if key not in names and value is not None}
        values["options"] = options_from_json(data.get("options"))
        values["builds"] = [FleetBuild.from_json(build) for build in data.get("builds", [])]
        if values.get("programs") is not None:
            values["programs"] = [(name, path) for name, path in values["programs"]]
        return cls(**values)
