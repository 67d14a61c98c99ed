"""Checks of the release archives that the package workflow leaves in
build/package: what each archive holds, the Windows programs' headers, the
unpacked programs' runs, and that a second run elsewhere gives the same bytes.

Usage: release_archives_test.py TESTCLASS, with PACKAGE_DIR, SECOND_PACKAGE_DIR,
SOURCE_DIR, VERSION, CMAKE and WINE in the environment.
"""

import calendar
import gzip
import hashlib
import io
import itertools
import os
import re
import struct
import subprocess
import tarfile
import tempfile
import unittest
import zipfile
from pathlib import Path

PACKAGE_DIR = Path(os.environ.get("PACKAGE_DIR", "build/package"))
SECOND_PACKAGE_DIR = Path(os.environ.get("SECOND_PACKAGE_DIR", ""))
SOURCE_DIR = Path(os.environ.get("SOURCE_DIR", "."))
VERSION = os.environ.get("VERSION", "")
CMAKE = os.environ.get("CMAKE", "cmake")
WINE = os.environ.get("WINE", "wine")

# Platform, program name, kind for check_executable.cmake, and how it runs here.
PLATFORMS = [
    ("linux-x86_64", "primebench", "linux-x86_64", []),
    ("linux-i686", "primebench", "linux-x86", ["qemu-i386-static"]),
    ("linux-arm64", "primebench", "linux-arm64", ["qemu-aarch64-static"]),
    ("windows-x86", "primebench.exe", "windows-x86", None),  # Debian's wine64 cannot run it
    ("windows-x64", "primebench.exe", "windows-x64", [WINE]),
]
RUNNER = "primebench-runner.exe"  # beside the program in the Windows archives


def programs_of(platform: str, program: str) -> list[str]:
    """The programs an archive holds, in name order."""
    return [RUNNER, program] if platform.startswith("windows") else [program]


def archive_name(platform: str) -> str:
    suffix = "zip" if platform.startswith("windows") else "tar.gz"
    return f"primebench-{VERSION}-{platform}.{suffix}"


def commit_time() -> int:
    done = subprocess.run(["git", "-C", str(SOURCE_DIR), "log", "-1", "--format=%ct"],
                          capture_output=True, text=True, check=True)
    return int(done.stdout)


class Member:
    """An archive entry as both formats can describe it."""

    def __init__(self, name: str, mode: int, mtime: int, data: bytes) -> None:
        self.name, self.mode, self.mtime, self.data = name, mode, mtime, data


def read_members(path: Path) -> list[Member]:
    members = []
    if path.name.endswith(".zip"):
        with zipfile.ZipFile(path) as archive:
            for info in archive.infolist():
                # Entry times are the UTC time of day, for lack of a zone.
                mtime = calendar.timegm(info.date_time + (0, 0, 0))
                members.append(Member(info.filename, info.external_attr >> 16, mtime,
                                      b"" if info.is_dir() else archive.read(info)))
    else:
        with tarfile.open(path, "r:gz") as archive:
            for info in archive.getmembers():
                name = info.name + "/" if info.isdir() else info.name
                data = archive.extractfile(info).read() if info.isfile() else b""
                members.append(Member(name, info.mode | (0o40000 if info.isdir() else 0o100000),
                                      info.mtime, data))
    return members


def unpack_program(platform: str, program: str, into: Path) -> Path:
    wanted = f"primebench-{VERSION}-{platform}/{program}"
    (member,) = [m for m in read_members(PACKAGE_DIR / archive_name(platform))
                 if m.name == wanted]
    unpacked = into / platform / program
    unpacked.parent.mkdir(exist_ok=True)
    unpacked.write_bytes(member.data)
    unpacked.chmod(0o755)
    return unpacked


def windows_readme(platform: str) -> bytes:
    """The README of a Windows archive: the template with this archive's names, CRLF."""
    kind = {"windows-x86": "32-bit Windows (it runs on 64-bit Windows too)",
            "windows-x64": "64-bit Windows"}[platform]
    text = (SOURCE_DIR / "packaging" / "README-windows.txt.in").read_text()
    for name, value in (("PROJECT_VERSION", VERSION), ("PRIMEBENCH_PLATFORM", platform),
                        ("WINDOWS_KIND", kind)):
        text = text.replace(f"@{name}@", value)
    return text.replace("\n", "\r\n").encode()


class ArchiveContentsTest(unittest.TestCase):
    def test_each_archive_holds_its_folder_with_program_readme_and_licence(self) -> None:
        time = commit_time()
        licence = (SOURCE_DIR / "LICENSE").read_bytes()
        for platform, program, _, _ in PLATFORMS:
            with self.subTest(platform):
                top = f"primebench-{VERSION}-{platform}/"
                members = read_members(PACKAGE_DIR / archive_name(platform))
                windows = platform.startswith("windows")
                readme = "README.txt" if windows else "README.md"
                # In this order, with fixed modes and the commit's time (in a
                # zip file, in steps of 2 seconds, rounded up).
                epoch = (time + 1) & ~1 if windows else time
                self.assertEqual([(m.name, oct(m.mode), m.mtime) for m in members],
                                 [(top, oct(0o40755), epoch),
                                  (top + "LICENSE", oct(0o100644), epoch),
                                  (top + readme, oct(0o100644), epoch)] +
                                 [(top + name, oct(0o100755), epoch)
                                  for name in programs_of(platform, program)])
                self.assertEqual(members[1].data, licence)
                self.assertEqual(members[2].data, windows_readme(platform) if windows
                                 else (SOURCE_DIR / "README.md").read_bytes())

    def test_a_windows_readme_speaks_of_its_own_archive_alone(self) -> None:
        for platform in ("windows-x86", "windows-x64"):
            with self.subTest(platform):
                text = windows_readme(platform).decode()
                other = "windows-x64" if platform == "windows-x86" else "windows-x86"
                self.assertNotIn("\n", text.replace("\r\n", ""))
                self.assertIn(f"primebench-{VERSION}-{platform}\\primebench-runner.exe "
                              f"--upload URL", text)
                self.assertIn(f".\\primebench-{VERSION}-{platform}\\primebench-runner.exe", text)
                for outside in (other, ".md", "docs/", "http", "linux", "@"):
                    self.assertNotIn(outside, text)

    def test_tar_members_belong_to_root_by_number_only(self) -> None:
        for platform, _, _, _ in PLATFORMS[:3]:
            with self.subTest(platform):
                with tarfile.open(PACKAGE_DIR / archive_name(platform), "r:gz") as archive:
                    owners = {(m.uid, m.gid, m.uname, m.gname) for m in archive.getmembers()}
                self.assertEqual(owners, {(0, 0, "", "")})

    def test_no_time_or_owner_in_compression_headers(self) -> None:
        for platform, _, _, _ in PLATFORMS:
            with self.subTest(platform):
                raw = (PACKAGE_DIR / archive_name(platform)).read_bytes()
                if platform.startswith("windows"):
                    # Extra fields would hold the packing user and more times.
                    with zipfile.ZipFile(io.BytesIO(raw)) as archive:
                        extras = [(i.filename, i.extra) for i in archive.infolist() if i.extra]
                    self.assertEqual(extras, [])
                else:
                    # gzip header: flags (no file name) and modification time.
                    flags, mtime = struct.unpack_from("<BI", raw, 3)
                    self.assertEqual((flags, mtime), (0, 0))
                    gzip.decompress(raw)

    def test_programs_are_of_their_platform_and_static(self) -> None:
        with tempfile.TemporaryDirectory() as scratch:
            for platform, program, kind, _ in PLATFORMS:
                with self.subTest(platform):
                    path = unpack_program(platform, program, Path(scratch))
                    done = subprocess.run(
                        [CMAKE, "-D", f"KIND={kind}", "-D", f"EXE={path}", "-P",
                         str(SOURCE_DIR / "tests" / "cross" / "check_executable.cmake")],
                        capture_output=True, text=True)
                    self.assertEqual(done.returncode, 0, done.stderr)

    def test_checksums_list_the_archives_and_apart_their_programs(self) -> None:
        def line(name: str, data: bytes) -> str:
            return f"{hashlib.sha256(data).hexdigest()}  {name}\n"

        archives, programs = [], []
        for platform, program, _, _ in PLATFORMS:
            archive = PACKAGE_DIR / archive_name(platform)
            archives.append(line(archive.name, archive.read_bytes()))
            for name in programs_of(platform, program):
                inside = f"primebench-{VERSION}-{platform}/{name}"
                (member,) = [m for m in read_members(archive) if m.name == inside]
                programs.append(line(inside, member.data))
        def by_name(lines: list[str]) -> str:
            return "".join(sorted(lines, key=lambda text: text.split("  ", 1)[1]))
        self.assertEqual((PACKAGE_DIR / "SHA256SUMS").read_text(), by_name(archives))
        self.assertEqual((PACKAGE_DIR / "PROGRAM-SHA256SUMS").read_text(), by_name(programs))

    def test_sha256sum_checks_every_download_then_the_unpacked_programs(self) -> None:
        # The README's steps: a folder with every archive checks clean, each line OK;
        # once one is unpacked, the programs' file checks its programs.
        archives = sorted(archive_name(p[0]) for p in PLATFORMS)
        unpacked = f"primebench-{VERSION}-windows-x64"

        def check(folder: Path, *argv: str) -> tuple[int, str]:
            done = subprocess.run(["sha256sum", "-c", *argv], cwd=folder, capture_output=True,
                                  text=True)
            return done.returncode, done.stdout + done.stderr
        with tempfile.TemporaryDirectory() as scratch:
            folder = Path(scratch)
            for name in ("SHA256SUMS", "PROGRAM-SHA256SUMS", *archives):
                (folder / name).write_bytes((PACKAGE_DIR / name).read_bytes())
            self.assertEqual(check(folder, "SHA256SUMS"),
                             (0, "".join(f"{name}: OK\n" for name in archives)))
            with zipfile.ZipFile(folder / f"{unpacked}.zip") as archive:
                archive.extractall(folder)
            programs = "".join(f"{unpacked}/{name}: OK\n" for name in (RUNNER, "primebench.exe"))
            self.assertEqual(check(folder, "PROGRAM-SHA256SUMS", "--ignore-missing"),
                             (0, programs))
            data = bytearray((folder / unpacked / RUNNER).read_bytes())
            data[len(data) // 2] ^= 1
            (folder / unpacked / RUNNER).write_bytes(data)
            self.assertEqual(check(folder, "PROGRAM-SHA256SUMS", "--ignore-missing")[0], 1)


def version_info(exe: bytes) -> tuple[tuple[int, ...], tuple[int, ...], dict[str, str]]:
    """File and product version numbers and the strings of the first version
    resource in a PE file."""
    key = "VS_VERSION_INFO\0".encode("utf-16-le")
    start = exe.find(key) - 6
    if start < 0:
        raise AssertionError("no version resource")

    def align(offset: int) -> int:
        return (offset + 3) & ~3

    def block(offset: int) -> tuple[str, bytes, int, list[int]]:
        # length, value length, type, key (UTF-16, NUL-ended), value, children
        length, value_length, value_type = struct.unpack_from("<HHH", exe, offset)
        key_end = offset + 6
        while exe[key_end:key_end + 2] != b"\0\0":
            key_end += 2
        name = exe[offset + 6:key_end].decode("utf-16-le")
        value_start = align(key_end + 2)
        value_size = value_length * 2 if value_type == 1 else value_length
        value = exe[value_start:value_start + value_size]
        children, child = [], align(value_start + value_size)
        while child < offset + length:
            children.append(child)
            child = align(child + struct.unpack_from("<H", exe, child)[0])
        return name, value, offset + length, children

    _, fixed, _, children = block(start)
    signature, _, file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<6I", fixed)
    if signature != 0xFEEF04BD:
        raise AssertionError(f"bad fixed file information signature {signature:#x}")
    strings = {}
    for child in children:
        name, _, _, tables = block(child)
        if name == "StringFileInfo":
            for table in tables:
                for entry in block(table)[3]:
                    key_name, value, _, _ = block(entry)
                    strings[key_name] = value.decode("utf-16-le").rstrip("\0")

    def numbers(ms: int, ls: int) -> tuple[int, ...]:
        return (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)

    return numbers(file_ms, file_ls), numbers(product_ms, product_ls), strings


class WindowsHeadersTest(unittest.TestCase):
    def test_version_resource_holds_the_project_version(self) -> None:
        numbers = tuple(int(part) for part in VERSION.split(".")) + (0,)
        with tempfile.TemporaryDirectory() as scratch:
            for platform in ("windows-x86", "windows-x64"):
                with self.subTest(platform):
                    exe = unpack_program(platform, "primebench.exe", Path(scratch)).read_bytes()
                    file_version, product_version, strings = version_info(exe)
                    self.assertEqual((file_version, product_version), (numbers, numbers))
                    self.assertEqual(
                        {k: strings.get(k) for k in ("FileVersion", "ProductVersion",
                                                     "ProductName", "OriginalFilename")},
                        {"FileVersion": VERSION, "ProductVersion": VERSION,
                         "ProductName": "primebench", "OriginalFilename": "primebench.exe"})
                    self.assertIn("primebench", strings.get("FileDescription", ""))
                    self.assertRegex(strings.get("LegalCopyright", ""),
                                     r"^Copyright \(c\) 2026 the primebench authors\. MIT")

    def test_no_link_time_in_the_pe_header(self) -> None:
        with tempfile.TemporaryDirectory() as scratch:
            for platform, program in itertools.product(("windows-x86", "windows-x64"),
                                                       ("primebench.exe", RUNNER)):
                with self.subTest(platform=platform, program=program):
                    exe = unpack_program(platform, program, Path(scratch)).read_bytes()
                    pe = struct.unpack_from("<I", exe, 0x3C)[0]
                    self.assertEqual(exe[pe:pe + 4], b"PE\0\0")
                    # COFF header: machine, section count, then the time stamp.
                    self.assertEqual(struct.unpack_from("<I", exe, pe + 8)[0], 0)


class ProgramsRunTest(unittest.TestCase):
    def test_unpacked_programs_print_the_count_and_exit_0(self) -> None:
        with tempfile.TemporaryDirectory() as scratch:
            for platform, program, _, runner in PLATFORMS:
                if runner is None:
                    continue
                with self.subTest(platform):
                    path = unpack_program(platform, program, Path(scratch))
                    done = subprocess.run(runner + [str(path)], capture_output=True,
                                          timeout=120)
                    end = b"\r\n" if platform.startswith("windows") else b"\n"
                    self.assertRegex(done.stdout, re.compile(
                        rb"\APrime Count: 5761455" + end +
                        rb"Time: (0|[1-9][0-9]*)\.[0-9]{3}000 seconds" + end + rb"\Z"))
                    self.assertEqual((done.returncode, done.stderr), (0, b""))


class ReproducibleTest(unittest.TestCase):
    def test_second_run_elsewhere_gives_the_same_bytes(self) -> None:
        first, second = ((folder / "SHA256SUMS").read_text() +
                         (folder / "PROGRAM-SHA256SUMS").read_text()
                         for folder in (PACKAGE_DIR, SECOND_PACKAGE_DIR))
        differing = []
        for name in sorted(archive_name(p[0]) for p in PLATFORMS):
            a, b = (PACKAGE_DIR / name), (SECOND_PACKAGE_DIR / name)
            if a.read_bytes() != b.read_bytes():
                # Name the members that differ too, where the archive can tell.
                pairs = zip(read_members(a), read_members(b))
                members = [m.name for m, n in pairs if vars(m) != vars(n)]
                differing.append(f"{name} (members: {', '.join(members) or 'none'})")
        self.assertEqual(differing, [], f"differing archives in {SECOND_PACKAGE_DIR}")
        self.assertEqual(first, second)


if __name__ == "__main__":
    unittest.main()
