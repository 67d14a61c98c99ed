"""The results service as a real process on its store (SQLite or PostgreSQL, as the fixture
started it): the ranking and the processors: each ranked session judged against its
processor's peers, and what show all adds.

    service_ranking_test.py SERVICE_STATE.json"""

from __future__ import annotations

import re
import tempfile
import unittest
import uuid
from pathlib import Path

from service_case import ADDRESS, DB, ServiceCase, TAG, page, quoted, session_ids, upload
from service_support import (call, get_json, make_token, serve_command, timed_document,
                             upload_document)


class RankingTest(ServiceCase):
    def test_every_session_that_becomes_ranked_is_judged_against_its_processors_peers(
            self) -> None:
        run = uuid.uuid4().hex[:8]
        sha = self.release(f"review-{run}")
        admin, cpu = self.admin_token, f"Quiet CPU 9000 {run}"
        # Half the fastest ranked median: the new processors below are the fastest even on a
        # store an earlier run left its fast machines in.
        table = page("/").split('<table id="ranking">')[1]
        fast = round(float(re.findall(r"</a></td><td>([0-9.]+)</td>", table)[0]) / 2, 4)
        step = round(fast * 0.55, 4)

        def name(case: str) -> str:
            return f"{case}-{TAG}-{run}"

        # Four machines of a processor, each held until a person accepts it while it has
        # fewer than three accepted peers and would be among the fastest.
        for number, seconds in enumerate((0.050, 0.0505, 0.051, 0.052)):
            document = timed_document(name(f"real-{number}"), cpu, seconds, sha)
            self.sent(document, admin)
            self.assertEqual(serve_command(DB, "review", "accept", document.uuid).returncode, 0)
        peers = "faster than the fastest of the"
        alone = "(fewer than 3 to judge it by), and with its median"
        # (case, machine, processor, median, 3 runs in 10 slower by, the reason it is held)
        cases = [
            ("an honest machine of a processor with peers", "honest", cpu, 0.0512, 0.0, None),
            ("an honest machine on a loaded machine", "loaded", cpu, 0.058, 0.3, None),
            ("a faster median with tight runs", "tight", cpu, 0.040, 0.0,
             f"its median 0.0400 s is 20 % {peers} 6 accepted machines with the processor "
             f"{cpu} ({name('real-0')}, 0.0500 s), more than the 8 % that machines of one "
             f"processor differ by"),
            ("a faster median with widened runs", "widened", cpu, 0.043, 0.4,
             f"{peers} 6 accepted machines with the processor {cpu}"),
            ("a look-alike processor: a Cyrillic O", "cyrillic",
             f"Quiet CPU 9\u041e00 {run}", 0.040, 0.0,
             f"{peers} 6 accepted machines with the processor Quiet CPU 9\u041e00 {run}"),
            ("a look-alike processor: case, white space and a zero", "spaced",
             f"quiet  cpu 90O0 {run}", 0.040, 0.0, f"{peers} 6 accepted machines"),
            ("a new processor, the fastest", "ladder-1", f"Made-up CPU A {run}", fast, 0.0,
             f"no other machine has the processor Made-up CPU A {run} {alone} {fast:.4f} s "
             f"it would be among the fastest"),
            ("the ladder's next step: the last is no reference", "ladder-2",
             f"Made-up CPU B {run}", step, 0.0,
             f"no other machine has the processor Made-up CPU B {run} {alone} {step:.4f} s"),
            ("a new processor, not among the fastest", "slow-new", f"Slow CPU {run}", 0.2,
             0.0, None),
        ]
        for case, machine, processor, seconds, widened, why in cases:
            document = timed_document(name(machine), processor, seconds, sha, widened=widened)
            self.sent(document, self.upload_token)
            self.judged(case, document, why)
        # The processor's machines, each placed among them, by any spelling of it.
        placed = get_json(ADDRESS, f"/api/processors/{quoted(cpu.upper() + ' ')}")
        self.assertEqual((placed["name"], [(m["machine"], m["percentile"])
                                           for m in placed["machines"]]),
                         (cpu, [(name("real-0"), 100.0), (name("real-1"), 80.0),
                                (name("real-2"), 60.0), (name("honest"), 40.0),
                                (name("real-3"), 20.0), (name("loaded"), 0.0)]))
        self.assertIn(f"40th percentile of the 6 ranked machines with its processor, {cpu}: "
                      f"its standing median is faster than 40 % of the others'.",
                      re.sub(r"<[^>]+>", "", page(f"/machine?name={name('honest')}")))
        listed = get_json(ADDRESS, f"/api/processors?q={quoted(cpu.lower())}")["items"]
        self.assertEqual([(p["name"], p["machines"]) for p in listed], [(cpu, 6)])
        self.assertIn(f"No other ranked machine has its processor, Slow CPU {run}",
                      re.sub(r"<[^>]+>", "", page(f"/machine?name={name('slow-new')}")))
        # A program's sum known from its commit: stored as an own build, judged when a
        # release add ranks it.
        early = uuid.uuid4().hex * 2
        own = timed_document(name("early"), f"Made-up CPU C {run}", fast * 0.45, early)
        self.sent(own, self.upload_token)
        self.assertIsNone(self.held_why().get(own.uuid))
        with tempfile.TemporaryDirectory() as folder:
            sums = Path(folder) / "SHA256SUMS"
            sums.write_text(f"{early}  early-{run}/primebench\n")
            done = serve_command(DB, "release", "add", str(sums))
        self.assertEqual(done.returncode, 0, done.stderr)
        own_id = session_ids(own.name)[own.uuid]
        self.assertEqual(done.stdout.splitlines()[0],
                         f"1 release program sums stored from {sums}; 1 session ranked by "
                         f"them, 1 of them held for review")
        self.assertTrue(done.stdout.splitlines()[1].startswith(
            f"session {own_id} of {own.name} held for review: no other machine has the "
            f"processor Made-up CPU C {run}"), done.stdout)
        self.judged("an own build ranked by a release later", own, "Made-up CPU C")
        # Put back by token restore: judged against the peers that came meanwhile.
        back = make_token(DB, f"back-{run}", "upload")
        early_one = timed_document(name("restored"), f"Fresh CPU {run}", 0.2, sha)
        self.sent(early_one, back)
        self.judged("a new processor's first, not among the fastest", early_one, None)
        self.assertEqual(serve_command(DB, "token", "revoke", f"back-{run}", "--withdraw")
                         .returncode, 0)
        for number in range(3):
            self.sent(timed_document(name(f"fresh-{number}"), f"Fresh CPU {run}", 0.3, sha),
                      admin)
        done = serve_command(DB, "token", "restore", f"back-{run}")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn(f"held for review: its median 0.2000 s is 33 % {peers} 3 accepted",
                      done.stdout)
        self.judged("a session put back by token restore", early_one, "33 % faster")
        # Peers accepted by mistake vouch for a fourth; rejecting one judges it again, and a
        # withdrawal of the token that sent the others does too.
        phantom, vouching = f"Phantom CPU {run}", make_token(DB, f"vouching-{run}", "upload")
        for number in range(3):
            document = timed_document(name(f"phantom-{number}"), phantom, fast * 0.9, sha)
            self.sent(document, vouching)
            self.assertEqual(serve_command(DB, "review", "accept", document.uuid).returncode, 0)
        vouched = timed_document(name("vouched"), phantom, fast * 0.91, sha)
        self.sent(vouched, self.upload_token)
        self.judged("a fourth with three accepted peers", vouched, None)
        done = serve_command(DB, "review", "reject", document.uuid)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn(f"of {vouched.name} held for review: only 2 other accepted machines "
                      f"have the processor {phantom}", done.stdout)
        self.judged("a peer rejected", vouched, "only 2 other accepted machines have")
        self.assertIn("kept out of the ranking: rejected",
                      page(f"/machine?name={quoted(document.name)}"))
        self.assertEqual(serve_command(DB, "review", "accept", vouched.uuid).returncode, 0)
        self.judged("accepted by a person", vouched, None)
        # Peers a token sent: its withdrawal judges again the session they vouched for.
        ghost, sender = f"Ghost CPU {run}", make_token(DB, f"ghosts-{run}", "upload")
        for number in range(3):
            document = timed_document(name(f"ghost-{number}"), ghost, fast * 0.7, sha)
            self.sent(document, sender)
            self.assertEqual(serve_command(DB, "review", "accept", document.uuid).returncode, 0)
        haunted = timed_document(name("haunted"), ghost, fast * 0.71, sha)
        self.sent(haunted, self.upload_token)
        self.judged("a fourth with three accepted peers, again", haunted, None)
        done = serve_command(DB, "token", "revoke", f"ghosts-{run}", "--withdraw")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn(f"of {haunted.name} held for review: no other machine has the processor "
                      f"{ghost}", done.stdout)
        self.judged("its peers withdrawn", haunted, "no other machine has the processor")
        self.assertEqual(serve_command(DB, "review", "accept", "12345678").returncode, 2)

    def test_a_session_without_a_release_build_is_ranked_under_show_all(self) -> None:
        document = upload_document(machine=f"no-release-{TAG}", builds=("g++-O2", "clang-O3"))
        self.assertEqual(upload(document.to_bytes(), self.upload_token)[0], 201)
        status, _, ranking = call(ADDRESS, "GET", "/?all=1")
        self.assertEqual(status, 200)
        self.assertIn(f">no-release-{TAG}</a>".encode(), ranking)
        self.assertIn(b"(g++-O2)", ranking)
        session_id = get_json(ADDRESS, f"/api/sessions?machine=no-release-{TAG}")["items"][0]
        status, _, page = call(ADDRESS, "GET", f"/session/{session_id['id']}")
        self.assertEqual(status, 200)
        self.assertNotIn(b"over release&#39;s", page)
        self.assertIn(b"No build is named release", page)


if __name__ == "__main__":
    unittest.main(verbosity=2)
