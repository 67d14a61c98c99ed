"""What the tests of the results service share, on the running service of the
fixture (SQLite or PostgreSQL): its address and store, calls, pages and log lines, and
ServiceCase, whose class setup makes tokens of each scope and machines a person
accepted at the top of the ranking."""

from __future__ import annotations

import hashlib
import html
import json
import re
import subprocess
import sys
import tempfile
import unittest
import urllib.parse
import uuid
from html.parser import HTMLParser
from pathlib import Path
from typing import Any

import sqlalchemy  # type: ignore[import]

from service_support import (accepted_references, call, get_json, make_token, open_store,
                             serve_command, state)
from primebench_compare.model.upload import Upload
from primebench_compare.store.review import reference_figures, top_bar
from compare_support import SCRIPT

SERVICE = state(sys.argv.pop(1))
DOCS = Path(__file__).resolve().parents[4] / "docs" / "server.md"
ADDRESS, DB = SERVICE["address"], SERVICE["db"]
TAG = "sqlite" if not DB.startswith("postgresql") else "postgresql"
# What takes a store back to before the vouched and trusted marks and the machines' owners.
BEFORE_TRUST = ["DROP INDEX sessions_vouched", "DROP INDEX machines_owner",
                "DROP TABLE machine_shares", "ALTER TABLE sessions DROP COLUMN vouched",
                "ALTER TABLE tokens DROP COLUMN trusted", "ALTER TABLE machines DROP COLUMN owner"]


def upload(document: bytes, token: str | None) -> tuple[int, dict[str, str], bytes]:
    return call(ADDRESS, "POST", "/api/sessions", document, token)


def quoted(text: str) -> str:
    return urllib.parse.quote(text, safe="")


def page(path: str) -> str:
    status, _, body = call(ADDRESS, "GET", path)
    assert status == 200, (path, status, body[:300])
    return body.decode()


def ranked() -> list[str]:
    """The machines of the default ranking, in its order."""
    table = page("/").split('<table id="ranking">')[1].split("</table>")[0]
    return [html.unescape(name) for name in
            re.findall(r'<a href="/machine\?name=[^"]*">([^<]*)</a>', table)]


def session_ids(machine: str) -> dict[str, int]:
    """UUID -> the service's id of each session of a machine."""
    return {item["uuid"]: item["id"] for item in
            get_json(ADDRESS, f"/api/sessions?machine={quoted(machine)}&limit=500")["items"]}


def log_lines(path: Path) -> list[dict[str, Any]]:
    """The service's log: each line one JSON object."""
    return [json.loads(line) for line in path.read_text().splitlines()]


class LinkParser(HTMLParser):
    """The links and GET forms of a page, as the browser would follow them."""

    def __init__(self) -> None:
        super().__init__()
        self.links: list[str] = []
        self.forms: list[str] = []
        self.form: tuple[str, list[tuple[str, str]]] | None = None

    def handle_starttag(self, tag: str, attrs: list[tuple[str, str | None]]) -> None:
        found = dict(attrs)
        if tag == "a" and found.get("href") is not None:
            self.links.append(str(found["href"]))
        elif tag == "form" and found.get("action") is not None:
            self.form = (str(found["action"]), [])
        elif tag == "input" and found.get("type") == "hidden" and self.form is not None:
            self.form[1].append((str(found.get("name")), str(found.get("value"))))

    def handle_endtag(self, tag: str) -> None:
        # A form is sent as it stands: with its hidden values and nothing chosen.
        if tag == "form" and self.form is not None:
            action, values = self.form
            self.forms.append(action + ("?" + urllib.parse.urlencode(values) if values else ""))
            self.form = None


def new_store(folder: Path) -> str:
    """Where a new store of the backend under test may be made: a file in folder, or a new
    database of the cluster."""
    if TAG != "postgresql":
        return str(folder / "old.sqlite")
    where = DB.rsplit("/", 1)[0] + f"/old_{uuid.uuid4().hex[:12]}"
    admin = sqlalchemy.create_engine(DB.replace("postgresql://", "postgresql+psycopg2://"),
                                     isolation_level="AUTOCOMMIT")
    with admin.connect() as connection:
        connection.exec_driver_sql(f"CREATE DATABASE {where.rsplit('/', 1)[1]}")
    admin.dispose()
    return where


class ServiceCase(unittest.TestCase):
    upload_token = admin_token = revoked_token = read_token = suffix = references = ""

    @classmethod
    def setUpClass(cls) -> None:
        run = cls.suffix = uuid.uuid4().hex[:8]  # a second run on the same store makes its own
        cls.upload_token = make_token(DB, f"ci-{run}", "upload")
        cls.read_token = make_token(DB, f"reader-{run}", "read")
        cls.admin_token = make_token(DB, f"boss-{run}", "admin")
        cls.revoked_token = make_token(DB, f"gone-{run}", "upload")
        subprocess.run([str(SCRIPT), "serve", "token", "revoke", f"gone-{run}", "--db", DB],
                       check=True, capture_output=True)
        # The references are the store's, made by the first class of a fixture's run: as
        # many as when these tests were one class, whatever order their files run in.
        cls.references = hashlib.sha256(
            f"{SERVICE['address']} {SERVICE['pid']}".encode()).hexdigest()[:8]
        if not get_json(ADDRESS, "/api/sessions?machine="
                        + quoted(f"reference-2-{TAG}-{cls.references}"))["items"]:
            accepted_references(DB, ADDRESS, cls.admin_token, cls.references)

    def release(self, name: str) -> str:
        """A release's program sum of its own, stored as `serve release add` takes it."""
        sha = uuid.uuid4().hex * 2
        with tempfile.TemporaryDirectory() as folder:
            sums = Path(folder) / "SHA256SUMS"
            sums.write_text(f"{sha}  {name}/primebench\n")
            done = serve_command(DB, "release", "add", str(sums))
        self.assertEqual(done.returncode, 0, done.stderr)
        return sha

    def sent(self, document: object, token: str, status: int = 201) -> None:
        got, _, text = upload(document.to_bytes(), token)  # type: ignore[attr-defined]
        self.assertEqual(got, status, text)

    def held_why(self) -> dict[str, str]:
        """UUID -> why, of every session `serve review list` shows held."""
        done = serve_command(DB, "review", "list")
        self.assertEqual(done.returncode, 0, done.stderr)
        return {line.split("\t")[1]: line.split("\t")[4] for line in done.stdout.splitlines()}

    def judged(self, name: str, document: Upload, why: str | None) -> None:
        """The session is held with a reason that holds `why`, or, with why None, ranked
        and not held."""
        with self.subTest(name):
            found = self.held_why().get(document.uuid)
            if why is None:
                self.assertIsNone(found)
                self.assertIn(document.name, ranked())
            else:
                self.assertIsNotNone(found, f"{name}: not held")
                self.assertIn(why, str(found))
                self.assertNotIn(document.name, ranked())
                self.assertIn("held for review, out of the ranking until an admin accepts "
                              "it: " + str(found),
                              html.unescape(page(f"/machine?name={quoted(document.name)}")))

    def top_bar(self) -> float:
        """The slowest median of the references' top, by the store's own rule: a session of
        a group with too few references is held when faster."""
        db = open_store(DB)
        try:
            with db.reading() as connection:
                places, bar = top_bar(reference_figures(connection).values())
        finally:
            db.close()
        self.assertIsNotNone(bar, "the class's references make a top")
        return float(bar or 0)

    def sent_all(self, documents: list[Upload], token: str) -> dict[str, str | None]:
        """Send each (201); UUID -> why it is held, or None when it is ranked."""
        for document in documents:
            self.sent(document, token)
        why = self.held_why()
        return {d.uuid: why.get(d.uuid) for d in documents}

    def follow_every_link(self, address: str, start: str, most: int = 60) -> None:
        """Each page from start, breadth first, up to most pages; the machines' pages
        of this test's own machine among them, first: a ranking crowded by other tests'
        machines fills the pages' count before a session's or a timeline's link."""
        machine_page = f"/results/machine?name={quoted(f'rooted <&> {TAG}')}".replace("%20", "+")
        queue, seen = [machine_page, start], {start, machine_page}
        while queue and len(seen) <= most:
            path = queue.pop(0)
            status, headers, body = call(address, "GET", path)
            self.assertEqual((status, headers["content-type"].split(";")[0]), (200, "text/html"),
                             path)
            parser = LinkParser()
            parser.feed(body.decode())
            self.assertTrue(parser.links, path)
            for link in parser.links:
                self.assertTrue(link.startswith("/results/"), (path, link))
                if link not in seen:
                    seen.add(link)
                    queue.append(link)
            for form in parser.forms:
                # Sent with nothing chosen, a form may be refused, but by a page of its own.
                self.assertTrue(form.startswith("/results/"), (path, form))
                if form not in seen:
                    seen.add(form)
                    status, headers, _ = call(address, "GET", form)
                    self.assertIn(status, (200, 400), form)
                    self.assertEqual(headers["content-type"].split(";")[0], "text/html", form)
        kinds = {"/".join(urllib.parse.urlsplit(link).path.split("/")[:3]) for link in seen}
        self.assertLessEqual({"/results/", "/results/machine", "/results/compare",
                              "/results/timeline", "/results/session"}, kinds)
