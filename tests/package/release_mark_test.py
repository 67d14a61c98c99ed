"""The release mark on the release the package workflow makes: its SHA256SUMS is
given to a results service (started by a CTest fixture, on SQLite or PostgreSQL)
with bench/compare serve release add, as a user would. bench/compare runs the
Linux x86-64 program unpacked from its archive and uploads the session: that
program is a "release program". A clean session of it, uploaded with bench/compare
push, is ranked; the same session of the program with one byte changed is an
"own build", and not ranked.

Usage: release_mark_test.py SERVICE_STATE, with PACKAGE_DIR and VERSION in the
environment (see release_archives_test.py)."""

from __future__ import annotations

import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import urllib.request
from dataclasses import replace
from html.parser import HTMLParser
from pathlib import Path
from urllib.parse import quote

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "companion" / "support"))

from compare_support import SCRIPT, recorded  # noqa: E402
from primebench_compare import store  # noqa: E402
from primebench_compare.figures import stats  # noqa: E402
from primebench_compare.session.build import Build, build_fingerprint  # noqa: E402
from primebench_compare.model import Options, Session  # noqa: E402
from release_archives_test import PACKAGE_DIR, VERSION, unpack_program  # noqa: E402

RELEASED, CHANGED, RUN = "released box", "changed box", "run box"


class Cells(HTMLParser):
    """The text of each cell of each body row of the table with this id."""

    def __init__(self, table: str) -> None:
        super().__init__()
        self.table, self.inside, self.rows = table, False, []
        self.cell: list[str] | None = None

    def handle_starttag(self, tag: str, attrs: list[tuple[str, str | None]]) -> None:
        if tag == "table" and ("id", self.table) in attrs:
            self.inside = True
        elif self.inside and tag == "tbody":
            self.rows = []
        elif self.inside and tag == "tr":
            self.rows.append([])
        elif self.inside and tag == "td":
            self.cell = []

    def handle_endtag(self, tag: str) -> None:
        if tag == "table":
            self.inside = False
        elif tag == "td" and self.cell is not None:
            self.rows[-1].append("".join(self.cell).strip())
            self.cell = None

    def handle_data(self, data: str) -> None:
        if self.cell is not None:
            self.cell.append(data)


def text_of(page: str) -> str:
    """A page's words, without its tags, spaces run together."""
    words: list[str] = []

    class Words(HTMLParser):
        def handle_data(self, data: str) -> None:
            words.append(data)
    Words().feed(page)
    return " ".join("".join(words).split())


def compare(*argv: str, **env: str) -> str:
    done = subprocess.run([str(SCRIPT), *argv], capture_output=True, text=True,
                          env={**os.environ, **env}, timeout=600)
    if done.returncode != 0:
        raise AssertionError(f"bench/compare {' '.join(argv)}: {done.returncode}\n"
                             f"{done.stdout}{done.stderr}")
    return done.stdout


def clean_session(program: Path) -> tuple[Session, list]:
    """A session of this program as bench/compare makes one: its facts (and so its
    sum) read from the file as for --program, its figures worked out from runs
    recorded on a real machine, taken as if nothing had switched them out."""
    runs = [replace(run, switches=None, off_cpu_seconds=None)
            for run in recorded("release-and-O0") if run.build == "release"]
    runs, builds, shift = stats.session_figures(runs, ["release"], {}, "release", Options())
    builds[0].facts = build_fingerprint(Build("release", program), (None, None))
    machine = Session.read(Path(__file__).resolve().parents[1] / "companion" / "data" /
                           "this-machine-summary.json").machine
    machine = replace(machine, steal_percent=0.0)
    return Session("2026-12-10T10:00:00+00:00", machine, builds,
                   rounds=max(run.round for run in runs), shift=shift), runs


class ReleaseMarkTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls) -> None:
        service = json.loads(Path(sys.argv[1]).read_text())
        cls.base, db = f"http://{service['address']}", service["db"]
        cls.folder = Path(tempfile.mkdtemp())
        cls.addClassCleanup(shutil.rmtree, cls.folder, ignore_errors=True)
        cls.token = compare("serve", "token", "add", "release-mark", "--scope", "upload",
                            "--db", db).split()[0]
        cls.added = compare("serve", "release", "add", str(PACKAGE_DIR / "SHA256SUMS"),
                            "--db", db)
        cls.program = unpack_program("linux-x86_64", "primebench", cls.folder)
        cls.changed = cls.folder / "changed" / "primebench"
        cls.changed.parent.mkdir()
        data = bytearray(cls.program.read_bytes())
        data[len(data) // 2] ^= 1
        cls.changed.write_bytes(data)
        cls.changed.chmod(0o755)
        # Stored before the other test's real session: a recorded session uploaded after a
        # slower real one of the same processor would be held as unusually fast.
        cls.session, runs = clean_session(cls.program)
        cls.push(cls.session, runs, RELEASED)
        changed, _ = clean_session(cls.changed)
        cls.push(changed, runs, CHANGED)
        # A new service has no judged machine to compare the first with: a person accepts
        # what the review held, as a new team would.
        held = [line.split("\t")[0] for line in
                compare("serve", "review", "list", "--db", db).splitlines()]
        if held:
            compare("serve", "review", "accept", *held, "--db", db)

    def get(self, path: str) -> str:
        with urllib.request.urlopen(self.base + path, timeout=60) as answer:
            return str(answer.read().decode())

    def ranking(self, query: str = "") -> dict[str, list[str]]:
        """The ranking's rows by machine ("No machine matches" is no row)."""
        reader = Cells("ranking")
        reader.feed(self.get("/" + query))
        return {row[1]: row for row in reader.rows if len(row) > 1}

    def marks(self, machine: str) -> str:
        """What the session page of the machine's one session says of its programs."""
        (listed,) = json.loads(self.get(f"/api/sessions?machine={quote(machine)}"))["items"]
        found = re.search(r"programs: [^.]*\.", text_of(self.get(f"/session/{listed['id']}")))
        return found.group() if found else "no marks"

    @classmethod
    def push(cls, session: Session, runs: list, name: str) -> None:
        local = cls.folder / f"{name}.sqlite"
        store.add_session(store.open_store(local), replace(session, name=name), runs)
        compare("push", cls.base, "--all", "--history", str(local),
                PRIMEBENCH_TOKEN=cls.token)

    def test_the_release_program_is_marked_and_ranked_a_changed_byte_is_not(self) -> None:
        # Five programs, each from its line naming it inside its archive's folder (in the
        # programs' file beside SHA256SUMS; the runners are no benchmark programs).
        self.assertEqual(self.added.split(" from ")[0], "5 release program sums stored")
        wanted = f"primebench-{VERSION}-linux-x86_64/primebench"
        published = {line.split()[1]: line.split()[0]
                     for line in (PACKAGE_DIR / "PROGRAM-SHA256SUMS").read_text().splitlines()}
        self.assertEqual(hashlib.sha256(self.program.read_bytes()).hexdigest(),
                         published[wanted])

        # The other test's session may be ranked too, if its runs were not disturbed.
        rows = self.ranking()
        self.assertIn(RELEASED, rows)
        self.assertNotIn(CHANGED, rows)
        median = f"{self.session.builds[0].median:.3f}"
        self.assertEqual([rows[RELEASED][i] for i in (4, 5, 7)],
                         [median, "release program linux-x86_64 (release)", "clean"])
        self.assertEqual(self.marks(RELEASED),
                         "programs: release release program; platform: linux-x86_64.")
        # Shown among all, and on its own page, as what it is.
        rows = self.ranking("?all=1")
        self.assertEqual(rows[CHANGED][5], "own build (release)")
        self.assertEqual(self.marks(CHANGED), "programs: release own build; platform: Debian "
                                              "GNU/Linux 12 (bookworm), x86_64 (an own build).")

    def test_a_session_that_bench_compare_ran_on_the_unpacked_program(self) -> None:
        # Under load its runs may be disturbed, so only its mark is checked here.
        compare("--program", f"release={self.program}", "--runs", "3", "--name", RUN,
                "--results", str(self.folder / "results"),
                "--history", str(self.folder / "run.sqlite"), "--upload", self.base,
                PRIMEBENCH_TOKEN=self.token)
        self.assertEqual(self.marks(RUN),
                         "programs: release release program; platform: linux-x86_64.")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
