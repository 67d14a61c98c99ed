"""User errors, found before anything is built or run: each is one line that
names the problem and the fix."""

from __future__ import annotations

import importlib
import os
import shutil
import sys
from dataclasses import dataclass
from pathlib import Path


class UserError(Exception):
    """A mistake in the command line or the setup: one line, exit status 2."""


@dataclass
class Missing:
    """A piece the run needs and does not find: what for, the Debian package
    that brings it, and another way out."""

    problem: str
    package: str
    other: str = ""


def scipy_missing() -> Missing | None:
    try:
        importlib.import_module("scipy.stats")
    except ImportError:
        return Missing(f"SciPy is not installed for {sys.executable}, and the statistics need "
                       f"it", "python3-scipy")
    return None


def program_missing(command: str, what: str, package: str, other: str = "") -> Missing | None:
    """None when the program is found on the PATH (or at the path given)."""
    return None if shutil.which(command) else Missing(f"{what}: {command} not found", package,
                                                      other)


def report_missing(missing: list[Missing | None]) -> None:
    """One line for every missing piece at once, so that one install fixes them all."""
    found = [piece for piece in missing if piece is not None]
    if not found:
        return
    packages = " ".join(dict.fromkeys(piece.package for piece in found))
    others = "".join(piece.other for piece in found)
    them = "it" if len(found) == 1 else "them"
    raise UserError(f"{'; '.join(piece.problem for piece in found)}: install {them} (Debian: "
                    f"apt-get install {packages}){others}")


def need_scipy() -> None:
    report_missing([scipy_missing()])


def _nearest_existing(path: Path) -> Path:
    path = path.absolute()
    while not path.exists() and path != path.parent:
        path = path.parent
    return path


def _writable_here(folder: Path) -> bool:
    try:
        read_only = bool(os.statvfs(folder).f_flag & os.ST_RDONLY)
    except OSError:
        return False
    return not read_only and os.access(folder, os.W_OK | os.X_OK)


def _can_be_made(path: Path, start: Path, option: str, what: str) -> None:
    """path does not exist: the nearest existing folder above start must take it."""
    existing = _nearest_existing(start)
    if not existing.is_dir():
        raise UserError(f"{option} {path}: cannot be made, {existing} is a file: name another "
                        f"{what}")
    if not _writable_here(existing):
        raise UserError(f"{option} {path}: cannot be made in {existing}, which is not writable: "
                        f"name another {what}")
    if start.absolute() == existing:
        return
    # Permissions do not tell everything (/proc takes no folders, even from root): try it.
    first = existing / start.absolute().relative_to(existing).parts[0]
    try:
        first.mkdir()
        first.rmdir()
    except FileExistsError:
        # Made meanwhile by another command (two fleets started at once): it can be made.
        if not first.is_dir():
            raise UserError(f"{option} {path}: cannot be made, {first} is a file: name another "
                            f"{what}") from None
    except OSError as error:
        raise UserError(f"{option} {path}: cannot be made in {existing} ({error.strerror}): "
                        f"name another {what}") from None


def writable_folder(path: Path, option: str) -> None:
    """A folder that exists and takes new files, or that can be made."""
    if path.exists():
        if not path.is_dir():
            raise UserError(f"{option} {path}: a file is there, not a folder: name a folder")
        if not _writable_here(path):
            raise UserError(f"{option} {path}: the folder is not writable: name another one")
        return
    _can_be_made(path, path, option, "folder")


def writable_file(path: Path, option: str) -> None:
    """A file that exists and can be written, with its folder (for SQLite's
    journal), or one that can be made."""
    if path.exists():
        if path.is_dir():
            raise UserError(f"{option} {path}: a folder is there, not a file: name a file")
        if not os.access(path, os.W_OK) or not _writable_here(path.parent):
            raise UserError(f"{option} {path}: the file or its folder is not writable: name "
                            f"another file")
        return
    _can_be_made(path, path.parent, option, "file")


def executable(name: str, path: Path) -> None:
    if not path.is_file() or not os.access(path, os.X_OK):
        what = "not an executable file" if path.exists() else "no such file"
        raise UserError(f"--program {name}={path}: {what}: give the path of a built program")
    try:
        with path.open("rb") as program:
            start = program.read(256)
    except OSError as error:
        raise UserError(f"--program {name}={path}: cannot be read ({error.strerror}): give "
                        f"the path of a built program") from None
    if start.startswith(b"#!"):
        interpreter = start[2:].split(b"\n")[0].split()
        if interpreter and os.access(interpreter[0], os.X_OK):
            return
    elif start.startswith(b"\x7fELF"):
        return
    raise UserError(f"--program {name}={path}: has execute bits but is no program this "
                    f"machine can run (neither a binary nor a script with a #! line): give "
                    f"the path of a built program")
