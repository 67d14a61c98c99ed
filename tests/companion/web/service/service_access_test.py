"""The results service as a real process on its store (SQLite or PostgreSQL, as the fixture
started it): tokens and who they let read, upload and remove, and what the log keeps of
them.

    service_access_test.py SERVICE_STATE.json"""

from __future__ import annotations

import base64
import json
import signal
import subprocess
import tempfile
import time
import unittest
import uuid
from pathlib import Path

from service_case import (ADDRESS, DB, ServiceCase, TAG, log_lines, page, quoted, ranked,
                          session_ids, upload)
from service_support import (call, get_json, make_token, open_store, serve_command, stored_uuids,
                             timed_document, upload_document)
from primebench_compare import store
from compare_support import SCRIPT
from servers import start_service


class AccessTest(ServiceCase):
    def test_tokens(self) -> None:
        document = upload_document(machine=f"auth-{TAG}")
        cases = [
            # name, method, path, body, token, status
            ("no token", "POST", "/api/sessions", document.to_bytes(), None, 401),
            ("a wrong token", "POST", "/api/sessions", document.to_bytes(),
             self.upload_token[:-4] + "AAAA", 401),
            ("not a token", "POST", "/api/sessions", document.to_bytes(), "x", 401),
            ("a revoked token", "POST", "/api/sessions", document.to_bytes(),
             self.revoked_token, 401),
            ("an upload token on an admin call", "DELETE", f"/api/sessions/{document.uuid}",
             None, self.upload_token, 403),
            ("no token on an admin call", "DELETE", f"/api/sessions/{document.uuid}", None,
             None, 401),
        ]
        for name, method, path, body, token, status in cases:
            with self.subTest(name):
                got, headers, text = call(ADDRESS, method, path, body, token)
                self.assertEqual(got, status, text)
                self.assertEqual(len(json.loads(text)["error"].splitlines()), 1)
                if status == 401:
                    self.assertEqual(headers["www-authenticate"], "Bearer")
        self.assertNotIn(document.uuid, stored_uuids(DB))
        # The same upload with the right tokens: stored, then removed by admin only.
        self.assertEqual(upload(document.to_bytes(), self.upload_token)[0], 201)
        self.assertIn(document.uuid, stored_uuids(DB))
        # A machine's page offers the other machines by name: this one, while it has a session.
        chooser = f"/machine?name=reference-0-{TAG}-{self.references}&q=auth-{TAG}"
        offered = f'name="m" value="auth-{TAG}"'
        self.assertIn(offered, call(ADDRESS, "GET", chooser)[2].decode())
        self.assertEqual(call(ADDRESS, "DELETE", f"/api/sessions/{document.uuid}", None,
                              self.admin_token)[0], 204)
        self.assertNotIn(document.uuid, stored_uuids(DB))
        self.assertNotIn(offered, call(ADDRESS, "GET", chooser)[2].decode())

    def test_private_reads_need_a_token(self) -> None:
        def signed_in(token: str) -> dict[str, str]:
            return {"Authorization": "Basic " + base64.b64encode(f"me:{token}".encode()).decode()}

        with tempfile.TemporaryDirectory() as folder:
            process, address = start_service(DB, Path(folder) / "log", "--private")
            try:
                self.assertEqual(call(address, "GET", "/api/machines")[0], 401)
                self.assertEqual(call(address, "GET", "/api/machines", token="pbt_a_b")[0], 401)
                for token in (self.read_token, self.upload_token):
                    self.assertEqual(call(address, "GET", "/api/machines", token=token)[0], 200)
                    self.assertEqual(call(address, "GET", "/", headers=signed_in(token))[0], 200)
                status, _, page = call(address, "GET", "/")
                self.assertEqual(status, 401)
                self.assertIn(b"serve token add NAME --scope read", page)
                # A reader uploads nothing, on a private service or an open one.
                for where in (address, ADDRESS):
                    document = upload_document(machine=f"read-only-{TAG}")
                    status, _, text = call(where, "POST", "/api/sessions", document.to_bytes(),
                                           self.read_token)
                    self.assertEqual(status, 403, text)
                    self.assertIn("scope upload", json.loads(text)["error"])
                    self.assertNotIn(document.uuid, stored_uuids(DB))
            finally:
                process.kill()
                process.wait()
        self.assertEqual(call(ADDRESS, "GET", "/api/machines")[0], 200)

    def test_a_machine_token_files_only_under_its_machines_and_each_session_names_its_token(
            self) -> None:
        run = uuid.uuid4().hex[:8]
        rig, other = f"rig-{TAG}-{run}", f"bench-{TAG}-{run}"
        token = make_token(DB, f"rig-token-{run}", "upload", "--machine", rig, "--machine",
                           other)
        listed = serve_command(DB, "token", "list").stdout
        self.assertIn(f"rig-token-{run}\tupload\t", listed)
        self.assertIn(f"\tmachines: {rig}, {other}\n", listed)
        # (case, machine named, status)
        cases = [("its machine", rig, 201), ("its other machine, in other case", other.upper(),
                                              201),
                 ("another machine", f"elsewhere-{TAG}-{run}", 403)]
        for name, machine, status in cases:
            with self.subTest(name):
                document = timed_document(machine, "Some CPU", 0.1)
                got, _, text = upload(document.to_bytes(), token)
                self.assertEqual(got, status, text)
                if status == 403:
                    self.assertEqual(json.loads(text)["error"],
                                     f"the token 'rig-token-{run}' may file only under "
                                     f"'{rig}', '{other}', not 'elsewhere-{TAG}-{run}'")
                    self.assertNotIn(document.uuid, stored_uuids(DB))
        for machine in (rig, other):
            (item,) = get_json(ADDRESS, f"/api/sessions?machine={machine}")["items"]
            self.assertEqual((item["token"], item["withdrawn"], item["held"]),
                             (f"rig-token-{run}", False, False))
            self.assertIn(f"<td class=\"words\">rig-token-{run}</td>",
                          page(f"/machine?name={machine}"))
            self.assertIn(f"uploaded with the token rig-token-{run};",
                          page(f"/session/{item['id']}"))
        # A token without --machine files under any name, as before.
        self.sent(timed_document(f"anywhere-{TAG}-{run}", "Some CPU", 0.1), self.upload_token)

    def test_a_token_revoked_with_withdraw_takes_its_sessions_out_until_restored(self) -> None:
        run = uuid.uuid4().hex[:8]
        sha = self.release(f"withdraw-{run}")
        first, second = f"wd-one-{TAG}-{run}", f"wd-two-{TAG}-{run}"
        doubtful = make_token(DB, f"doubtful-{run}", "upload")
        trusted = make_token(DB, f"trusted-{run}", "upload")
        kept = timed_document(second, f"CPU {run}", 0.1005, sha)
        later = timed_document(second, f"CPU {run}", 0.1002, sha)
        alone = timed_document(first, f"CPU {run}", 0.1, sha)
        self.sent(kept, trusted)
        # The machine is the first token's; an admin lets the other file under it too.
        self.sent(later, doubtful, 403)
        done = serve_command(DB, "machine", "share", second, f"doubtful-{run}")
        self.assertEqual((done.returncode, done.stdout),
                         (0, f"machine '{second}' shared with the token 'doubtful-{run}'\n"))
        self.sent(later, doubtful)
        self.sent(alone, doubtful)

        def standing() -> tuple[list[str], int, list[str]]:
            compared = call(ADDRESS, "GET", f"/api/compare?machine={first}&machine={second}")
            alone_compared = get_json(ADDRESS, f"/api/compare?machine={second}")
            return ([m for m in ranked() if m in (first, second)], compared[0],
                    alone_compared["sessions"])

        self.assertEqual(standing(), ([first, second], 200, [later.uuid]))
        done = serve_command(DB, "token", "revoke", f"doubtful-{run}", "--withdraw")
        self.assertEqual((done.returncode, done.stdout),
                         (0, f"token 'doubtful-{run}' revoked; 2 sessions it sent withdrawn "
                             f"from the ranking and the comparisons\n"), done.stderr)
        self.assertEqual(standing(), ([second], 404, [kept.uuid]))
        # Kept, and shown withdrawn on their own pages.
        ids = session_ids(second)
        self.assertIn(f"withdrawn (its token doubtful-{run} was revoked)",
                      page(f"/session/{ids[later.uuid]}"))
        self.assertIn("withdrawn (its token", page(f"/machine?name={first}"))
        self.assertEqual([item["withdrawn"] for item in get_json(
            ADDRESS, f"/api/sessions?machine={second}")["items"]], [False, True])
        done = serve_command(DB, "token", "restore", f"doubtful-{run}")
        self.assertEqual((done.returncode, done.stdout),
                         (0, f"2 sessions sent with token 'doubtful-{run}' put back (the token "
                             f"stays revoked)\n"), done.stderr)
        self.assertEqual(standing(), ([first, second], 200, [later.uuid]))
        self.assertEqual(upload(timed_document(first, "CPU", 0.1).to_bytes(), doubtful)[0], 401)
        self.assertEqual(serve_command(DB, "token", "restore", f"nobody-{run}").returncode, 2)

    def test_an_admin_vouches_for_a_token_and_gives_out_machines(self) -> None:
        run = uuid.uuid4().hex[:8]
        sha = self.release(f"admin-{run}")
        slow = round(max(0.025, self.top_bar() * 1.5), 4)  # outside the references' top
        lab, anyone = f"lab-{run}", make_token(DB, f"anyone-{run}", "upload")
        lab_token = make_token(DB, lab, "upload", "--trusted")
        self.assertIn(f"{lab}\tupload\t", serve_command(DB, "token", "list").stdout)
        self.assertRegex(serve_command(DB, "token", "list").stdout, f"(?m)^{lab}\t.*\ttrusted$")
        cpu = f"Lab CPU {run}"
        own = [timed_document(f"lab-{n}-{TAG}-{run}", cpu, slow, sha) for n in range(3)]
        self.assertEqual(set(self.sent_all(own, lab_token).values()), {None})
        # What the trusted token's sessions passed with vouches for the next of its group.
        faster = timed_document(f"faster-{TAG}-{run}", cpu, round(slow * 0.85, 5), sha)
        self.assertIn("15 % faster than the fastest of the 3 accepted machines of its group",
                      str(self.sent_all([faster], anyone)[faster.uuid]))
        done = serve_command(DB, "token", "untrust", lab)
        self.assertEqual((done.returncode, done.stdout),
                         (0, f"token '{lab}' no longer trusted: its sessions vouch for none\n"))
        self.judged("judged again when the token it was judged by is no longer trusted",
                    faster, None)
        self.assertEqual(serve_command(DB, "token", "trust", f"nobody-{run}").returncode, 2)
        # Each machine its owner, and one stored in bulk none until an admin gives it one.
        listed = serve_command(DB, "machine", "list").stdout.splitlines()
        self.assertIn(f"lab-0-{TAG}-{run}\t{lab}", listed)
        self.assertIn(f"faster-{TAG}-{run}\tanyone-{run}", listed)
        old = timed_document(f"old-{TAG}-{run}", cpu, slow)
        db = open_store(DB)
        try:
            store.add_session(db, old.session, old.runs, old.name)
        finally:
            db.close()
        self.assertIn(f"old-{TAG}-{run}\t-", serve_command(DB, "machine", "list").stdout)
        again = timed_document(old.name, cpu, slow)
        got, _, text = upload(again.to_bytes(), anyone)
        self.assertEqual((got, json.loads(text).get("error")), (403, (
            f"the machine {old.name!r} belongs to no token yet (stored before machines had "
            f"owners): an admin gives it one with serve machine transfer")))
        # (command, what it prints, whether the token anyone may then file under it)
        steps = [(("transfer", old.name, lab),
                  f"machine {old.name!r} given to the token {lab!r} (it had no owner)", False),
                 (("share", old.name, f"anyone-{run}"),
                  f"machine {old.name!r} shared with the token 'anyone-{run}'", True),
                 (("unshare", old.name, f"anyone-{run}"),
                  f"machine {old.name!r} no longer shared with the token 'anyone-{run}'", False),
                 (("transfer", old.name.upper(), f"anyone-{run}"),
                  f"machine {old.name!r} given to the token 'anyone-{run}' (it was {lab!r}'s)",
                  True)]
        for argv, says, may in steps:
            with self.subTest(" ".join(argv)):
                done = serve_command(DB, "machine", *argv)
                self.assertEqual((done.returncode, done.stdout), (0, says + "\n"), done.stderr)
                sent = timed_document(old.name, cpu, slow)
                self.assertEqual(upload(sent.to_bytes(), anyone)[0], 201 if may else 403)
        for argv, says in [(("transfer", f"nowhere-{run}", lab),
                            f"no machine named 'nowhere-{run}' (serve machine list shows them)"),
                           (("share", old.name, f"nobody-{run}"),
                            f"no token named 'nobody-{run}' (serve token list shows them)")]:
            done = serve_command(DB, "machine", *argv)
            self.assertEqual((done.returncode, done.stderr.strip().splitlines()[-1]),
                             (2, f"bench/compare: {says}"))

    def test_the_log_tells_who_did_what_and_keeps_no_secret(self) -> None:
        """A line of JSON per request, in --log FILE, reopened on SIGHUP."""
        document = upload_document(machine=f"logged-{TAG}")
        wrong = self.upload_token[:-4] + "AAAA"
        basic = {"Authorization": "Basic " + base64.b64encode(f"me:{wrong}".encode()).decode()}
        with tempfile.TemporaryDirectory() as name:
            folder = Path(name)
            log, rotated = folder / "service.log", folder / "service.log.1"
            process, address = start_service(DB, folder / "stderr", "--private", "--log",
                                             str(log))
            try:
                calls = [  # method, path, body, token, headers, status
                    ("POST", "/api/sessions", document.to_bytes(), self.upload_token, None, 201),
                    ("POST", "/api/sessions", upload_document().to_bytes(), self.read_token,
                     None, 403),
                    ("POST", "/api/sessions", b"[]", self.upload_token, None, 422),
                    ("GET", f"/api/machines?limit=1&token={self.read_token}", None, None, None,
                     401),
                    ("GET", "/api/machines?limit=2&password=hunter2", None, self.read_token,
                     None, 422),
                    ("GET", "/machine?name=x", None, None, basic, 401),
                    ("GET", f"/machine?name={quoted(document.name)}", None, self.read_token,
                     None, 200),
                ]
                for method, path, body, token, headers, status in calls:
                    self.assertEqual(call(address, method, path, body, token, headers)[0],
                                     status, path)
                log.rename(rotated)  # as logrotate does, then SIGHUP
                process.send_signal(signal.SIGHUP)
                deadline = time.monotonic() + 60
                while not log.is_file() and time.monotonic() < deadline:
                    self.assertEqual(call(address, "GET", "/api/machines", None,
                                          self.read_token)[0], 200)
                    time.sleep(0.1)
            finally:
                process.kill()
                process.wait()
            text = rotated.read_text() + log.read_text()
            before, after = log_lines(rotated), log_lines(log)
        self.assertEqual(before[0]["event"], "start")
        # The line of the last call before SIGHUP may be written after it, in the new file.
        requests = before[1:] + after
        for line in requests:
            self.assertLessEqual({"time", "client", "method", "path", "status", "ms", "bytes"},
                                 set(line), line)
            self.assertEqual(line["client"], "127.0.0.1")
        found = {(line["method"], line["path"].split("?")[0], line["status"]): line
                 for line in requests}
        stored = found[("POST", "/api/sessions", 201)]
        self.assertEqual({k: stored[k] for k in ("token", "session", "machine", "outcome")},
                         {"token": f"ci-{self.suffix}", "session": document.uuid,
                          "machine": document.name, "outcome": "stored"})
        self.assertGreater(stored["bytes"], 0)
        refusals = [  # key, token name, words of the reason
            (("POST", "/api/sessions", 403), f"reader-{self.suffix}", "scope upload or admin"),
            (("POST", "/api/sessions", 422), f"ci-{self.suffix}", "expected an object"),
            (("GET", "/api/machines", 401), None, "a token is needed"),
            (("GET", "/machine", 401), None, "the token is not valid"),
        ]
        for key, token, words in refusals:
            with self.subTest(key):
                self.assertIn(words, found[key]["reason"])
                self.assertEqual(found[key].get("token"), token)
        self.assertEqual(found[("POST", "/api/sessions", 403)]["outcome"], "refused")
        self.assertEqual(found[("GET", "/machine", 200)]["token"], f"reader-{self.suffix}")
        self.assertEqual(found[("GET", "/api/machines", 401)]["path"],
                         "/api/machines?limit=1&token=-")
        self.assertIn("/api/machines?limit=2&password=-", [line["path"] for line in requests])
        self.assertNotIn("hunter2", text)
        self.assertIn("/api/machines", [line["path"] for line in after])
        self.assertGreaterEqual(len(before), len(calls))
        for secret in (self.upload_token, self.read_token, wrong):
            self.assertNotIn(secret.split("_", 2)[2], text)  # pbt_ID_SECRET
        self.assertNotIn(basic["Authorization"].split()[1], text)

    def test_the_log_writes_no_token_wherever_a_client_puts_it(self) -> None:
        """A token in the path, in a query value under any name or as a name, in a header
        the log reads, or in the words of a refusal, is written as "-". Behind a proxy
        under /results the path is logged the same whether the proxy strips the prefix
        or not, and a client on the proxy's host is named."""
        token = self.read_token
        secret = token.split("_", 2)[2]
        with tempfile.TemporaryDirectory() as name:
            folder = Path(name)
            log = folder / "service.log"
            process, address = start_service(DB, folder / "stderr", "--log", str(log),
                                             "--root-path", "/results")
            local = {"X-Forwarded-For": "127.0.0.1"}  # a proxy and its client on this host
            sent = [  # path, headers, status, path logged, client logged
                (f"/results/api/sessions/{token}", None, 404, "/results/api/sessions/-",
                 "127.0.0.1"),
                (f"/results/api/machines?pass={token}", None, 422,
                 "/results/api/machines?pass=-", "127.0.0.1"),
                (f"/results/api/machines?sig={secret}", None, 422,
                 "/results/api/machines?sig=-", "127.0.0.1"),
                (f"/results/machine?name={token}", None, 404, "/results/machine?name=-",
                 "127.0.0.1"),
                (f"/results/api/machines?{secret}=1", None, 422, "/results/api/machines?-=1",
                 "127.0.0.1"),
                (f"/results/session/{token}", None, 404, "/results/session/-", "127.0.0.1"),
                ("/results/api/health", {"X-Forwarded-For": token}, 200,
                 "/results/api/health", "-"),
                ("/results/api/health", local, 200, "/results/api/health", "127.0.0.1"),
                ("/api/health", local, 200, "/results/api/health", "127.0.0.1"),
            ]
            try:
                for path, headers, status, _, _ in sent:
                    self.assertEqual(call(address, "GET", path, headers=headers)[0], status,
                                     path)
            finally:
                process.terminate()
                process.wait(timeout=60)
            text = log.read_text()
            lines = log_lines(log)[-len(sent):]  # after the start's and the fixture's own
        self.assertEqual([(line["path"], line["client"]) for line in lines],
                         [(logged, client) for _, _, _, logged, client in sent])
        self.assertNotIn("pbt_", text)
        for start in range(len(secret) - 8):
            self.assertNotIn(secret[start:start + 8], text)

    def test_serve_help_names_every_action(self) -> None:
        done = subprocess.run([str(SCRIPT), "serve", "--help"], capture_output=True, text=True,
                              check=True)
        for action in ("token add NAME --scope read|upload|admin", "token list", "token revoke",
                       "release add SHA256SUMS", "--log FILE", "--root-path PATH",
                       "[--machine M]", "token revoke NAME [--withdraw]", "token restore",
                       "review list|accept ID...|reject ID...", "check [--db URL]"):
            self.assertIn(action, done.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
