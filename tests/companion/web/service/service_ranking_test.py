"""The results service as a real process on its store (SQLite or PostgreSQL, as the fixture
started it): the ranking and the processors: each ranked session judged against its
processor's peers and the references' top, which no sequence of uploads moves, and what
show all adds.

    service_ranking_test.py SERVICE_STATE.json"""

from __future__ import annotations

import html
import json
import re
import tempfile
import unittest
import uuid
from pathlib import Path

from service_case import ADDRESS, DB, ServiceCase, TAG, page, quoted, ranked, session_ids, upload
from service_support import (call, copies_upload, get_json, make_token, open_store, serve_command,
                             stored_uuids, timed_document, upload_document)
from primebench_compare import store
from primebench_compare.model.upload import Upload
from primebench_compare.store.review import PEER_MARGIN, Kind, reference_figures, top_bar


def all_cores() -> dict[str, dict[str, object]]:
    """The rows of the default all-cores ranking, by machine."""
    return {row["machine"]: row for row in
            get_json(ADDRESS, "/api/all-cores?limit=500")["items"]}


def rate_bar() -> float:
    """The lowest rate of the all-cores references' top, by the store's own rule (0 with
    too few of them): a session of a group with too few references is held when above."""
    db = open_store(DB)
    try:
        with db.reading() as connection:
            _, bar = top_bar(reference_figures(connection).values(), Kind.ALL_CORES)
    finally:
        db.close()
    return 0.0 if bar is None else 1 / bar


class RankingTest(ServiceCase):
    def test_every_session_that_becomes_ranked_is_judged_against_its_processors_peers(
            self) -> None:
        run = uuid.uuid4().hex[:8]
        sha = self.release(f"review-{run}")
        admin, cpu = self.admin_token, f"Quiet CPU 9000 {run}"
        # Half the fastest ranked median: the new processors below are the fastest even on a
        # store an earlier run left its fast machines in.
        table = page("/").split('<table id="ranking">')[1]
        # (Its first figure, in ms.)
        fast = round(float(re.findall(r"</a></td><td>([0-9.]+)</td>", table)[0]) / 2000, 4)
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
        alone = "(fewer than 3 to judge it by), and with its figure"
        # Machines of a processor as a local session or a bulk fill stores them: ranked and
        # never judged, so no reference for the next of that processor.
        unjudged = f"Unjudged CPU {run}"
        db = open_store(DB)
        try:
            for number in range(3):
                local = timed_document(name(f"unjudged-{number}"), unjudged, fast, sha)
                store.add_session(db, local.session, local.runs, local.name)
        finally:
            db.close()
        # (case, machine, processor, median, 3 runs in 10 slower by, the reason it is held)
        cases = [
            ("an honest machine of a processor with peers", "honest", cpu, 0.0512, 0.0, None),
            ("an honest machine on a loaded machine", "loaded", cpu, 0.058, 0.3, None),
            ("a faster median with tight runs", "tight", cpu, 0.040, 0.0,
             f"its figure 0.0400 s is 20 % {peers} 4 accepted machines of its group, the "
             f"processor {cpu} running review-{run} ({name('real-0')}, 0.0500 s), more than "
             f"the 8 % that machines of one group differ by"),
            ("a faster median with widened runs", "widened", cpu, 0.043, 0.4,
             f"{peers} 4 accepted machines of its group, the processor {cpu}"),
            ("a look-alike processor: a Cyrillic O", "cyrillic",
             f"Quiet CPU 9\u041e00 {run}", 0.040, 0.0,
             f"{peers} 4 accepted machines of its group, the processor Quiet CPU 9\u041e00 "
             f"{run}"),
            ("a look-alike processor: case, white space and a zero", "spaced",
             f"quiet  cpu 90O0 {run}", 0.040, 0.0, f"{peers} 4 accepted machines"),
            ("the processor's brand string as a system writes it", "branded",
             f"Quiet(TM) CPU 9000 {run} Processor @ 3.20GHz", 0.040, 0.0,
             f"{peers} 4 accepted machines of its group, the processor Quiet(TM) CPU 9000 "
             f"{run} Processor @ 3.20GHz"),
            ("a new processor, the fastest", "ladder-1", f"Made-up CPU A {run}", fast, 0.0,
             f"no accepted machine is in its group, the processor Made-up CPU A {run} running "
             f"review-{run} {alone} {fast:.4f} s it would be among the fastest"),
            ("the ladder's next step: the last is no reference", "ladder-2",
             f"Made-up CPU B {run}", step, 0.0,
             f"no accepted machine is in its group, the processor Made-up CPU B {run} running "
             f"review-{run} {alone} {step:.4f} s"),
            ("a processor whose other machines were never judged", "unjudged-new", unjudged,
             fast, 0.0, f"no accepted machine is in its group, the processor {unjudged} "
                        f"running review-{run} {alone}"),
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
        # A page at a time, each placed among them all.
        second = get_json(ADDRESS, f"/api/processors/{quoted(cpu)}?offset=2&limit=2")
        self.assertEqual((second["machines"], second["count"], second["next"]),
                         (placed["machines"][2:4], 6, 4))
        self.assertIsNone(get_json(ADDRESS, f"/api/processors/{quoted(cpu)}?offset=4&limit=2"
                                   )["next"])
        self.assertIn(f"40th percentile of the 6 ranked machines with its processor, {cpu}: "
                      f"its standing figure is faster than 40 % of the others'.",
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
            f"session {own_id} of {own.name} held for review: single-core time: no accepted "
            f"machine is in its group, the processor Made-up CPU C {run}"), done.stdout)
        self.judged("an own build ranked by a release later", own, "Made-up CPU C")
        # Put back by token restore: judged against the peers that came meanwhile.
        back = make_token(DB, f"back-{run}", "upload")
        early_one = timed_document(name("restored"), f"Fresh CPU {run}", 0.2, sha)
        self.sent(early_one, back)
        self.judged("a new processor's first, not among the fastest", early_one, None)
        self.assertEqual(serve_command(DB, "token", "revoke", f"back-{run}", "--withdraw")
                         .returncode, 0)
        for number in range(3):
            fresh = timed_document(name(f"fresh-{number}"), f"Fresh CPU {run}", 0.3, sha)
            self.sent(fresh, admin)
            self.assertEqual(serve_command(DB, "review", "accept", fresh.uuid).returncode, 0)
        done = serve_command(DB, "token", "restore", f"back-{run}")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn(f"held for review: single-core time: its figure 0.2000 s is 33 % {peers} "
                      f"3 accepted", done.stdout)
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
        self.assertIn(f"of {vouched.name} held for review: single-core time: only 2 other "
                      f"accepted machines are in its group, the processor {phantom}", done.stdout)
        self.judged("a peer rejected", vouched, "only 2 other accepted machines are in")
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
        self.assertIn(f"of {haunted.name} held for review: single-core time: no accepted "
                      f"machine is in its group, the processor {ghost}", done.stdout)
        self.judged("its peers withdrawn", haunted, "no accepted machine is in its group")
        self.assertEqual(serve_command(DB, "review", "accept", "12345678").returncode, 2)

    def test_no_sequence_of_uploads_moves_the_bar_nor_takes_a_machine(self) -> None:
        """The ways a token tried to climb the ranking or hurt others, one row each: no
        cheat stands more than the margin faster than the accepted fastest of its group
        (or, in a group with none, among the accepted top), and no honest machine is held
        or pushed off the first page by another token's sessions."""
        run = uuid.uuid4().hex[:8]
        linux = self.release(f"primebench-1.0.0-linux-x86_64-{run}")
        windows = uuid.uuid4().hex * 2
        with tempfile.TemporaryDirectory() as folder:
            sums = Path(folder) / "SHA256SUMS"
            sums.write_text(f"{windows}  primebench-1.0.0-windows-x86/primebench.exe\n")
            self.assertEqual(serve_command(DB, "release", "add", str(sums)).returncode, 0)
        # Honest machines well outside the references' top, whatever an earlier run left.
        base = round(max(0.025, self.top_bar() * 1.3), 4)
        cpu, owners = f"Quiet CPU 9000 {run}", make_token(DB, f"owners-{run}", "upload")
        honest = [f"q-honest-{n}-{TAG}-{run}" for n in range(5)]
        for number, machine in enumerate(honest):
            document = timed_document(machine, cpu, round(base * (1 + 0.012 * number), 5),
                                      linux)
            self.sent(document, owners)
            self.assertEqual(serve_command(DB, "review", "accept", document.uuid).returncode, 0)

        def accepted(prefix: str, processor: str, median: float, sha: str, token: str) -> None:
            """Three machines of a processor, each sent and accepted by a person."""
            for number in range(3):
                document = timed_document(f"{prefix}-{number}-{TAG}-{run}", processor,
                                          round(median, 5), sha)
                self.sent(document, token)
                self.assertEqual(serve_command(DB, "review", "accept", document.uuid)
                                 .returncode, 0)

        def ladder(start: float, steps: int = 10) -> list[float]:
            return [round(start * 0.93 ** step, 6) for step in range(1, steps + 1)]

        def cheats(prefix: str, processor: str, medians: list[float]) -> list[Upload]:
            return [timed_document(f"{prefix}-{n}-{TAG}-{run}", processor, m, linux)
                    for n, m in enumerate(medians)]

        def within(group_fastest: float | None, judged: dict[str, str | None],
                   documents: list[Upload]) -> None:
            """Every ranked one of these stands at most the margin faster than the accepted
            fastest of its group, or, with none accepted, outside the references' top."""
            bar = self.top_bar()
            for document in documents:
                median = document.session.builds[0].median or 0
                if judged[document.uuid] is None:
                    if group_fastest is not None:
                        self.assertGreaterEqual(median, group_fastest * (1 - PEER_MARGIN),
                                                document.name)
                    else:
                        self.assertGreaterEqual(median, bar, document.name)

        def inside_one_processor() -> None:
            token = make_token(DB, f"ladder-{run}", "upload")
            steps = cheats("ladder", cpu, ladder(base))
            judged = self.sent_all(steps, token)
            within(base, judged, steps)
            # The first step is within what machines differ by; it vouches for no next one.
            self.assertEqual([why is None for why in judged.values()], [True] + [False] * 9)
            self.assertIn(f"faster than the fastest of the 5 accepted machines of its group, "
                          f"the processor {cpu} running linux-x86_64-{run} ({honest[0]}",
                          str(judged[steps[1].uuid]))

        def a_made_up_processor() -> None:
            zenith, token = f"Zenith Q9 7990 {run}", make_token(DB, f"zenith-{run}", "upload")
            bar = self.top_bar()
            seeds = cheats("zenith-seed", zenith, [round(bar * 0.95, 6), round(bar * 0.96, 6)])
            self.assertTrue(all(self.sent_all(seeds, token).values()), "held for a person")
            for document in seeds:  # a busy reviewer accepts them
                self.assertEqual(serve_command(DB, "review", "accept", document.uuid)
                                 .returncode, 0)
            third = cheats("zenith-third", zenith, [round(self.top_bar() * 1.01, 6)])
            self.assertEqual(self.sent_all(third, token), {third[0].uuid: None})
            steps = cheats("zenith", zenith, ladder(third[0].session.builds[0].median or 0))
            judged = self.sent_all(steps, token)
            within(seeds[0].session.builds[0].median, judged, steps)
            self.assertFalse(all(why is None for why in judged.values()))

        def seeds_of_a_new_processor() -> None:
            token = make_token(DB, f"seeds-{run}", "upload")
            bar = self.top_bar()
            seeds = cheats("seed", f"Seed CPU {run}", [round(bar * f, 6) for f in (1.25, 1.3,
                                                                                     1.35)])
            self.assertEqual(set(self.sent_all(seeds, token).values()), {None})
            steps = cheats("seed-step", f"Seed CPU {run}", ladder(bar * 1.25))
            judged = self.sent_all(steps, token)
            within(None, judged, steps)
            self.assertIn("no accepted machine is in its group, the processor Seed CPU",
                          str(judged[steps[-1].uuid]))

        def under_honest_names() -> None:
            token = make_token(DB, f"squatter-{run}", "upload")
            names = [honest[0].upper(), *honest[1:], f"q-honest-O-{TAG}-{run}"]
            for name in names:
                document = timed_document(name, cpu, base * 1.3, linux)
                got, _, text = upload(document.to_bytes(), token)
                shown = honest[0] if name == names[0] else name
                self.assertEqual((got, json.loads(text).get("error")), (403, (
                    f"the machine {shown!r} belongs to another token: file under a name of "
                    f"your own, or ask an admin to share it (serve machine share)"
                    if name != names[-1] else
                    f"the machine {name!r} looks like the machine {honest[0]!r}, which "
                    f"belongs to another token: file under a name of your own")), name)
                self.assertNotIn(document.uuid, stored_uuids(DB))
            mine = [timed_document(m, cpu, round(base * 1.005, 5), linux) for m in honest]
            self.assertEqual(set(self.sent_all(mine, owners).values()), {None})

        def a_flood_of_new_machines() -> None:
            token = make_token(DB, f"flood-{run}", "upload")
            flood = cheats("flood", cpu, [round(base * 0.93, 6)] * 110)
            judged = self.sent_all(flood, token)
            within(base, judged, flood)
            self.assertEqual([why is None for why in judged.values()], [True] * 10 + [False] * 100)
            self.assertIn("its token has 10 other machines ranked ahead of accepted ones",
                          str(judged[flood[-1].uuid]))
            self.assertEqual([m for m in honest if m in ranked()], honest)

        def one_processor_two_programs() -> None:
            mixed, team = f"Mixed CPU {run}", make_token(DB, f"team-{run}", "upload")
            accepted("win", mixed, base * 1.14, windows, team)
            linux_box = timed_document(f"linux-box-{TAG}-{run}", mixed, base, linux)
            self.assertEqual(self.sent_all([linux_box], owners), {linux_box.uuid: None})
            # Each machine's page names the group its sessions are judged in.
            for machine, platform in ((linux_box.name, f"linux-x86_64-{run}"),
                                      (f"win-0-{TAG}-{run}", "windows-x86")):
                self.assertIn(f"The review judges its sessions against the machines a person "
                              f"accepted of its group: the processor {mixed} running "
                              f"{platform}.", page(f"/machine?name={machine}"))
            # The processor's page and API name each machine's program: its group.
            listed = get_json(ADDRESS, f"/api/processors/{quoted(mixed)}")["machines"]
            self.assertEqual(sorted((m["machine"], m["program"]) for m in listed),
                             [(linux_box.name, f"linux-x86_64-{run}")]
                             + [(f"win-{n}-{TAG}-{run}", "windows-x86") for n in range(3)])

        def held_here() -> set[str]:
            """The machines of this test with a session held for review."""
            done = serve_command(DB, "review", "list")
            self.assertEqual(done.returncode, 0, done.stderr)
            return {m for m in (line.split("\t")[2] for line in done.stdout.splitlines())
                    if run in m}

        def a_withdrawal_judges_the_owners_again() -> None:
            vouched, sender = f"Vouched CPU {run}", make_token(DB, f"mistaken-{run}", "upload")
            accepted("slow", vouched, base * 1.4, linux, sender)
            owned = timed_document(f"owned-{TAG}-{run}", vouched, round(base * 1.15, 5), linux)
            self.assertIn("18 % faster than the fastest of the 3 accepted machines",
                          str(self.sent_all([owned], owners)[owned.uuid]))
            held_before = held_here()
            done = serve_command(DB, "token", "revoke", f"mistaken-{run}", "--withdraw")
            self.assertEqual((done.returncode, done.stdout.splitlines()[:1]),
                             (0, [f"token 'mistaken-{run}' revoked; 3 sessions it sent withdrawn "
                                  f"from the ranking and the comparisons"]), done.stderr)
            # When the top moves, every held session of the shared store is judged again and
            # named, other tests' and this one's earlier rows' too: none newly held.
            self.assertLessEqual(held_here(), held_before - {owned.name})
            self.judged("judged again when its references are withdrawn", owned, None)

        rows = [("the ladder inside one processor", inside_one_processor),
                ("a made-up processor accepted twice, then a ladder", a_made_up_processor),
                ("three seeds of a new processor, then a ladder", seeds_of_a_new_processor),
                ("sessions filed under honest machines' names", under_honest_names),
                ("a flood of new machines from one token", a_flood_of_new_machines),
                ("one processor, two programs", one_processor_two_programs),
                ("a withdrawal judges the honest owners again",
                 a_withdrawal_judges_the_owners_again)]
        for case, row in rows:
            with self.subTest(case):
                row()
        # No honest machine was held by any of it, and each is on the first page.
        self.assertEqual([m for m in honest if m in ranked()], honest)

    def test_sessions_of_copies_are_held_by_their_all_cores_rate_too(self) -> None:
        """A session of copies is judged by its all-cores rate in its group (processor,
        program, copies) by the single-core rule: one unusual by either figure is held out
        of both rankings, and is no reference, until a person accepts it; a withdrawal
        judges again the sessions its references vouched for."""
        run = uuid.uuid4().hex[:8]
        sha, program = self.release(f"copies-{run}"), f"copies-{run}"
        admin, token = self.admin_token, make_token(DB, f"copies-{run}", "upload")
        cpu = f"Copies CPU {run}"

        def name(case: str) -> str:
            return f"{case}-{TAG}-{run}"

        def accepted(document: Upload, sender: str) -> None:
            self.sent(document, sender)
            self.assertEqual(serve_command(DB, "review", "accept", document.uuid).returncode, 0)

        def judged(case: str, document: Upload, why: str | None, unlike: str = "") -> None:
            """Held with a reason that holds `why` (and not `unlike`), out of the all-cores
            ranking, its page saying why; or, with why None, ranked there."""
            with self.subTest(case):
                found = self.held_why().get(document.uuid)
                if why is None:
                    self.assertIsNone(found)
                    self.assertIn(document.name, all_cores())
                    return
                self.assertIsNotNone(found, f"{case}: not held")
                self.assertIn(why, str(found))
                if unlike:
                    self.assertNotIn(unlike, str(found))
                self.assertNotIn(document.name, all_cores())
                self.assertIn("held for review, out of the ranking until an admin accepts it: "
                              + str(found),
                              html.unescape(page(f"/machine?name={quoted(document.name)}")))

        # Four machines of the processor, accepted: references of both figures, the highest
        # rate real-0's, 120.3 runs a second at 2 copies.
        for number in range(4):
            accepted(copies_upload(name(f"real-{number}"), 1 + 0.005 * number, cpu, sha), admin)
        group = f"the processor {cpu} running {program} as 2 copies"
        above = f"above the highest of the 4 accepted machines of its group, {group}"
        # (case, machine, each run slower by, the 2 copies' runs slower by, the times printed
        # by, why it is held)
        cases = [
            ("a normal rate is ranked", "normal", 1.01, 1.0, 1.0, None),
            ("an unusual rate is held: two copies at 1.33 times one's", "unusual", 1.0, 0.75,
             1.0,
             f"all-cores rate: its 160.4 runs/s are 33 % {above} ({name('real-0')}, 120.3 "
             f"runs/s): each run 25 % faster, more than the 8 % that machines of one group "
             f"differ by"),
            ("a held rate is no reference of the next", "next", 1.0, 0.74, 1.0,
             f"all-cores rate: its 162.6 runs/s are 35 % {above} ({name('real-0')}"),
            ("both figures unusual: both named", "both", 1.0, 0.8, 0.8,
             "single-core time: its figure "),
        ]
        for case, machine, slower, two_slower, printed, why in cases:
            document = copies_upload(name(machine), slower, cpu, sha, two_slower=two_slower,
                                     printed=printed)
            self.sent(document, token)
            judged(case, document, why, "single-core time" if why and "both" not in case
                   else "")
            if machine == "both":
                self.assertIn(f"; all-cores rate: its 153.1 runs/s are 27 % {above}",
                              self.held_why()[document.uuid])
            if machine == "unusual":
                unusual = document
        # What a ranked row's mark proves, on the page and in the API.
        row = all_cores()[name("normal")]
        self.assertEqual((row["review"], row["proves"][:40]),
                         ("passed", "it passed the review: its rate was withi"))
        listed = page("/all-cores")
        self.assertIn(f'>{name("normal")}</a></td><td class="words">{cpu}</td><td>2</td>',
                      listed)
        self.assertIn(f'<td class="words">{program}</td><td class="words">passed</td></tr>',
                      listed.split(f'>{name("normal")}</a>')[1].split("\n")[0])
        self.assertIn("<dt>passed</dt><dd>it passed the review: its rate was within the 8 % "
                      "that machines of one group differ by", listed)
        # The machine's page names the groups its two figures are judged in.
        self.assertIn(f"The review judges its sessions against the machines a person accepted "
                      f"of its group: the processor {cpu} running {program}, and its all-cores "
                      f"rate against theirs at 2 copies.",
                      page(f"/machine?name={quoted(name('normal'))}"))
        # A person's word ranks the held one.
        self.assertEqual(serve_command(DB, "review", "accept", unusual.uuid).returncode, 0)
        judged("accepted by a person", unusual, None)
        self.assertEqual(all_cores()[unusual.name]["review"], "accepted")
        # A processor whose accepted machines ran no copies: its rate has no peer, and one
        # that would enter the accepted top is held, its single-core time passing.
        lone = f"Lone Copies CPU {run}"
        wide = 1.5 * max(rate_bar(), 200.0)
        top = copies_upload(name("top"), 1.0, lone, sha, two_slower=120.3 / wide)
        for number in range(3):
            accepted(timed_document(name(f"lone-{number}"), lone,
                                    float(top.session.builds[0].median or 0), sha), admin)
        self.sent(top, token)
        judged("a rate that would take a top place is held", top,
               f"all-cores rate: no accepted machine is in its group, the processor {lone} "
               f"running {program} as 2 copies (fewer than 3 to judge it by), and with its "
               f"all-cores rate", "single-core time")
        # References a token sent vouch for a fourth; withdrawing the token judges it again.
        ghost, sender = f"Ghost Copies CPU {run}", make_token(DB, f"ghosts-{run}", "upload")
        for number in range(3):
            accepted(copies_upload(name(f"ghost-{number}"), 1.0, ghost, sha,
                                   two_slower=120.3 / wide), sender)
        haunted = copies_upload(name("haunted"), 1.0, ghost, sha, two_slower=120.3 / wide * 1.01)
        self.sent(haunted, token)
        judged("a fourth within its accepted peers", haunted, None)
        done = serve_command(DB, "token", "revoke", f"ghosts-{run}", "--withdraw")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn(f"of {haunted.name} held for review: ", done.stdout)
        judged("its references withdrawn", haunted,
               f"all-cores rate: no accepted machine is in its group, the processor {ghost} "
               f"running {program} as 2 copies")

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
