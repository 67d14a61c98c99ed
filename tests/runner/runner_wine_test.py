"""primebench-runner under Wine, as a user runs it on Windows: beside the real
primebench.exe, beside stand-ins (a wrong count, a run that sleeps, a program
that starts another) and alone; it sends its documents itself to a results
service (started by a CTest fixture) and the session's pages are read.

Usage: runner_wine_test.py WINE BUILD_DIR STAND_IN SERVICE_STATE [ARCHITECTURE]
BUILD_DIR holds primebench.exe and primebench-runner.exe; ARCHITECTURE is the
one Windows reports under that Wine (x86_64 or x86)."""

from __future__ import annotations

import hashlib
import html
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import unittest
import uuid
from pathlib import Path
from typing import Any

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "companion" / "support"))

from service_support import DATA, call, make_token, serve_command, state  # noqa: E402
from primebench_compare.report.render import figure_interval_words  # noqa: E402

WINE, BUILD, STAND_IN, SERVICE = (Path(arg) for arg in sys.argv[1:5])
ARCHITECTURE = sys.argv[5] if len(sys.argv) > 5 else "x86_64"
del sys.argv[1:6]
RUNNER = "primebench-runner.exe"
# The release platform of the program built in BUILD_DIR (build/mingw-x64 or -x86).
PLATFORM = "windows-" + BUILD.name.rpartition("-")[2]
WRONG_COUNT = "count line 'Prime Count: 5761454', expected 'Prime Count: 5761455'"
RUN_LINE = re.compile(r"(warm-up|run) \d+/\d+: \d+\.\d{3} s printed, \d+\.\d{3} s whole process")
# Under emulation one run of the program has taken 17 s on a busy machine.
RUN_TIMEOUT = 600
# The keys of a summary's figures, none of which a document of the runs alone states.
FIGURES = {"runs", "good_runs", "median_seconds", "ratio", "verdict", "failures", "rounds"}
# Under qemu-user the 32-bit loader never turns SIGINT into a console Ctrl-C.
TAKES_CTRL_C = WINE.name != "wine"
# A process the runner's stop or end left behind is gone within this (Wine tears it down).
GONE_SECONDS = 30
# Two CPUs this test may use: a session of `all` on them runs two copies.
TWO_CPUS = sorted(os.sched_getaffinity(0))[:2]
RATES_LINE = ("runs a second across the copies, the median over the rounds' windows "
              "[95 % interval]:")


def copies_document(document: dict[str, Any], copies: int, rounds: int, runs: int
                    ) -> dict[str, Any]:
    """A kept document of the runner's, its runs made those of `rounds` rounds of a
    window of one copy and one of `copies`, each copy's `runs` runs of 20 ms."""
    made = []
    for round_number in range(1, rounds + 1):
        for lane in (1, copies):
            for copy in range(1, lane + 1):
                for k in range(1, runs + 1):
                    made.append({"kind": "run", "build": "release", "round": round_number,
                                 "ok": True, "printed_seconds": 0.02, "process_seconds": 0.025,
                                 "involuntary_switches": None, "off_cpu_seconds": 0.001,
                                 "disturbed": False, "reason": "", "copies": lane,
                                 "copy": copy, "ended_seconds": round(0.025 * k, 6)})
    return {**document, "id": str(uuid.uuid4()), "runs": made}


def page_text(body: bytes) -> str:
    """A page's words, tags left out and spaces run together."""
    return " ".join(html.unescape(re.sub(r"<[^>]+>", " ", body.decode())).split())


def programs_in(where: Path) -> list[int]:
    """The processes of the primebench.exe in this folder still there: the program
    and any copy of it it started (Wine names each by its Windows path)."""
    program = ("Z:" + str(where / "primebench.exe").replace("/", "\\")).encode()
    found = []
    for entry in Path("/proc").iterdir():
        try:
            command = (entry / "cmdline").read_bytes().split(b"\0")[0]
        except OSError:
            continue
        if command == program:
            found.append(int(entry.name))
    return found


class RunnerUnderWine(unittest.TestCase):
    address: str
    token: str
    folder: Path

    @classmethod
    def setUpClass(cls) -> None:
        service = state(str(SERVICE))
        cls.address, cls.db = service["address"], service["db"]
        cls.token_name = f"runner-{uuid.uuid4().hex[:8]}"
        cls.token = make_token(cls.db, cls.token_name, "upload")
        cls.folder = Path(tempfile.mkdtemp(prefix="runner-wine-"))
        cls.addClassCleanup(shutil.rmtree, cls.folder, ignore_errors=True)
        cls.sha256 = hashlib.sha256((BUILD / "primebench.exe").read_bytes()).hexdigest()
        # As the archive unpacks: the runner beside the program; beside a stand-in; alone.
        for name, program in (("release", BUILD / "primebench.exe"),
                              ("stand-in", STAND_IN), ("alone", None)):
            (cls.folder / name).mkdir()
            shutil.copy(BUILD / RUNNER, cls.folder / name / RUNNER)
            if program is not None:
                shutil.copy(program, cls.folder / name / "primebench.exe")
        (cls.folder / "release" / "ci.token").write_text(cls.token + "\n")

    def folder_of(self, program: Path) -> Path:
        """A folder of the test's own with the runner beside `program`."""
        where = Path(tempfile.mkdtemp(dir=self.folder))
        shutil.copy(BUILD / RUNNER, where / RUNNER)
        shutil.copy(program, where / "primebench.exe")
        return where

    def start(self, where: Path, *args: str, cpus: list[int] | None = None,
              **environment: str) -> subprocess.Popen[str]:
        # On the CPUs given, the runner's process may use those alone: its `all`.
        pinned = ["taskset", "-c", ",".join(map(str, cpus))] if cpus else []
        return subprocess.Popen([*pinned, str(WINE), str(where / RUNNER), *args], cwd=where,
                                env={**os.environ, "PRIMEBENCH_TOKEN": self.token, **environment},
                                text=True, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)

    def run_runner(self, where: Path | str, *args: str, cpus: list[int] | None = None,
                   **environment: str) -> tuple[int, str, str]:
        process = self.start(self.folder / where, *args, cpus=cpus, **environment)
        out, err = process.communicate(timeout=RUN_TIMEOUT)
        self.assertNotIn(self.token, out + err)
        return process.returncode, out, err

    def written(self, out: str, where: Path | str) -> tuple[Path, dict[str, Any]]:
        found = re.search(r"written to (primebench-upload-\d{8}-\d{6}(-\d+)?\.json)\n", out)
        self.assertIsNotNone(found, out)
        assert found is not None
        path = self.folder / where / found.group(1)
        return path, json.loads(path.read_text())

    def stored(self, key: str) -> dict[str, Any]:
        status, _, body = call(self.address, "GET", f"/api/sessions/{key}")
        self.assertEqual(status, 200, body)
        return dict(json.loads(body))

    def service_figure(self, key: str) -> str:
        """The figure the service worked out for a stored session, in the runner's words."""
        build = self.stored(key)["summary"]["builds"][0]
        words = figure_interval_words(build["figure_seconds"], build["figure_low_seconds"],
                                      build["figure_high_seconds"], build["figure_resolved"])
        figure, _, interval = words.partition(" ")
        return (f"{figure} ms, 95 % interval {interval} ms" if build["figure_resolved"]
                else f"{words} ms, every run within one tick")

    def kept_document(self, machine: str, cpu: str | None = None, sha256: str | None = None
                      ) -> Path:
        """A document of runs the runner recorded under wine64 (clean), as this
        machine's, with an id of its own: of the program in BUILD_DIR on a processor
        of its own when `cpu` is given, else of a program that is no release's."""
        document = json.loads((DATA / "wine64-runner-upload.json").read_text())
        document["id"] = str(uuid.uuid4())
        document["machine_name"] = document["summary"]["name"] = machine
        document["summary"]["builds"][0]["sha256"] = \
            sha256 or (self.sha256 if cpu else hashlib.sha256(b"own build").hexdigest())
        if cpu is not None:
            document["summary"]["machine"]["cpu_model"] = cpu
        where = Path(tempfile.mkdtemp(dir=self.folder))
        shutil.copy(BUILD / RUNNER, where / RUNNER)
        (where / "kept.json").write_text(json.dumps(document))
        return where / "kept.json"

    def test_real_program_runs_and_the_runner_uploads_the_session(self) -> None:
        machine = f"wine-{WINE.name}-{uuid.uuid4().hex[:8]}"
        code, out, err = self.run_runner("release", "--runs", "2", "--machine", machine,
                                         "--upload", f"http://{self.address}/",
                                         "--token-file", "ci.token")
        self.assertEqual((code, err), (0, ""), out)
        lines = out.splitlines()
        self.assertTrue(lines[0].startswith(
            f"primebench-runner: 1 warm-up and 2 timed runs of primebench.exe on {machine} ("),
            lines[0])
        for line, head in zip(lines[1:4], ("warm-up 1/1: ", "run 1/2: ", "run 2/2: ")):
            self.assertTrue(line.startswith(head) and RUN_LINE.fullmatch(line), line)
        path, document = self.written(out, "release")
        # The figure the service works out from the runs, in the runner's words, the same.
        figure = self.service_figure(document["id"])
        self.assertEqual(lines[4:6], [f"3 runs, 0 failed, written to {path.name}",
                                      f"figure {figure} (2 good of 2 timed runs)"])
        # Held when its program is a release program, as another test here may make it.
        answer = re.fullmatch(r"upload: stored as session (\d+)(, held for review: .+)?\n"
                              r"  (\S+)\n  the service's figure: (.+)\n",
                              "\n".join(lines[6:]) + "\n")
        self.assertIsNotNone(answer, lines[6:])
        assert answer is not None
        self.assertEqual((answer.group(3), answer.group(4)),
                         (f"http://{self.address}/session/{answer.group(1)}", figure))

        summary = document["summary"]
        self.assertEqual((summary["status"], summary["stopped_by"]), ("complete", None))
        self.assertFalse(FIGURES & (set(summary) | set(summary["builds"][0])))
        self.assertEqual(summary["builds"][0]["sha256"], self.sha256)
        # Wine reads another process's CPU time in the kernel's 10 ms ticks.
        self.assertEqual(summary["cpu_time_resolution_seconds"], 0.01)
        facts = summary["machine"]
        self.assertEqual(facts["architecture"], ARCHITECTURE)
        self.assertRegex(facts["kernel"], r"^Windows NT \d+\.\d+\.\d+")
        self.assertEqual(facts["logical_cpus"], os.cpu_count())
        self.assertTrue(facts["cpu_model"] and facts["os"], facts)
        self.assertEqual([(run["round"], run["ok"]) for run in document["runs"]],
                         [(0, True), (1, True), (2, True)])

        stored = self.stored(document["id"])
        build = stored["summary"]["builds"][0]
        self.assertEqual((build["runs"], build["good_runs"], stored["summary"]["rounds"]),
                         (2, 2, 2))
        self.assertEqual(build["median_seconds"],
                         statistics.median(run["printed_seconds"] for run in document["runs"][1:]))
        status, _, body = call(self.address, "GET", f"/session/{answer.group(1)}")
        self.assertEqual(status, 200)
        self.assertIn(machine, page_text(body))
        status, _, body = call(self.address, "GET", f"/machine?name={machine}")
        self.assertEqual(status, 200)
        text = page_text(body)
        for fact in (facts["cpu_model"], facts["kernel"], facts["os"],
                     f"Architecture {ARCHITECTURE}", self.token_name):
            self.assertIn(fact, text)

    def test_the_upload_says_each_answer_of_the_service_in_one_line(self) -> None:
        kept = self.kept_document(f"answers-{uuid.uuid4().hex[:8]}")
        where = str(kept.parent)
        service = f"http://{self.address}"
        send = ("--upload", service, "--send", "kept.json")
        code, out, err = self.run_runner(where, *send)
        self.assertEqual((code, err), (0, ""), out)
        document = json.loads(kept.read_text())
        figure = f"  the service's figure: {self.service_figure(document['id'])}\n"
        found = re.fullmatch(rf"upload: stored as session (\d+)\n  {service}/session/(\d+)\n"
                             f"{re.escape(figure)}", out)
        self.assertTrue(found and found.group(1) == found.group(2), out)
        assert found is not None
        number = found.group(1)
        changed = json.loads(kept.read_text())
        changed["runs"][3]["printed_seconds"] += 0.001
        (kept.parent / "changed.json").write_text(json.dumps(changed))
        broken = json.loads(kept.read_text())
        broken["id"] = str(uuid.uuid4())
        broken["summary"]["date"] = "yesterday"
        (kept.parent / "broken.json").write_text(json.dumps(broken))
        again = (f"the document is kept; send it again with:\n"
                 f"primebench-runner.exe --upload \"{service}\" --send ")
        cases = [
            ("sent again", send, {}, 0,
             f"upload: there already as session {number}\n  {service}/session/{number}\n"
             f"{figure}"),
            ("the same service by its sessions' address",
             ("--upload", f"{service}/api/sessions/", "--send", "kept.json"), {}, 0,
             f"upload: there already as session {number}\n  {service}/session/{number}\n"
             f"{figure}"),
            ("other content under its id", ("--upload", service, "--send", "changed.json"), {},
             3, f"upload: refused (HTTP 409): session {document['id']} is stored already with "
                f"other content (its runs[3].printed_seconds): a changed session needs a new "
                f"id\n{again}"),
            ("not a session", ("--upload", service, "--send", "broken.json"), {}, 3,
             "upload: refused (HTTP 422): summary: date: 'yesterday' is not an ISO 8601 date "
             f"and time\n{again}"),
            ("a token the service does not know", send, {"PRIMEBENCH_TOKEN": "pbt_not_known"},
             3, f"upload: refused (HTTP 401): the token is not valid (unknown, wrong or revoked)\n"
             f"{again}"),
        ]
        for name, args, environment, status, said in cases:
            with self.subTest(name):
                code, out, err = self.run_runner(where, *args, **environment)
                self.assertEqual((code, err), (status, ""), out)
                if status == 3:
                    file = re.escape(args[-1])
                    self.assertRegex(out, rf"--send \"[A-Z]:\\.*\\{file}\"\n$")
                    out = out[:out.rindex("--send ") + len("--send ")]
                self.assertEqual(out, said)

    def test_a_release_session_is_held_until_a_person_accepts_it_then_ranked(self) -> None:
        sums = self.folder / "SHA256SUMS"
        # The release's other Windows program, which this machine runs too (its sum only).
        other = "windows-x86" if PLATFORM == "windows-x64" else "windows-x64"
        other_sha = hashlib.sha256(other.encode()).hexdigest()
        sums.write_text(f"{self.sha256}  primebench-1.0.0-{PLATFORM}/primebench.exe\n"
                        f"{other_sha}  primebench-1.0.0-{other}/primebench.exe\n")
        self.assertEqual(serve_command(self.db, "release", "add", str(sums)).returncode, 0)
        # A processor of its own: the first of it has no ranked peer to be judged against.
        cpu = f"Wine Test CPU {uuid.uuid4().hex[:8]}"
        machine = f"held-{uuid.uuid4().hex[:8]}"
        kept = self.kept_document(machine, cpu)
        code, out, err = self.run_runner(str(kept.parent), "--upload", f"http://{self.address}",
                                         "--send", "kept.json")
        self.assertEqual((code, err), (0, ""), out)
        found = re.fullmatch(r"upload: stored as session (\d+), held for review: (.+)\n  \S+\n"
                             r"  the service's figure: .+\n", out)
        self.assertIsNotNone(found, out)
        assert found is not None
        self.assertIn(cpu, found.group(2))
        accepted = serve_command(self.db, "review", "accept", found.group(1))
        self.assertEqual(accepted.returncode, 0, accepted.stderr)
        status, _, body = call(self.address, "GET", "/")
        self.assertEqual(status, 200)
        rows = [row for row in re.findall(r"<tr>.*?</tr>", body.decode(), re.S) if machine in row]
        self.assertEqual(len(rows), 1, page_text(body))
        self.assertIn(PLATFORM, page_text(rows[0].encode()))
        # Its session's page and its machine's name the platform too.
        status, _, body = call(self.address, "GET", f"/session/{found.group(1)}")
        self.assertRegex(page_text(body), rf"; platform: {PLATFORM} ?\.")
        status, _, body = call(self.address, "GET", f"/machine?name={machine}")
        self.assertRegex(page_text(body), rf"{found.group(1)} \S.* {PLATFORM} release ")
        # Its session of the other platform, held in a group of its own, then accepted too:
        # each platform stands for the machine, with the facts of its session.
        kept = self.kept_document(machine, cpu, other_sha)
        code, out, err = self.run_runner(str(kept.parent), "--upload", f"http://{self.address}",
                                         "--send", "kept.json")
        second = re.match(r"upload: stored as session (\d+), held for review: ", out)
        self.assertIsNotNone(second, out)
        assert second is not None
        self.assertEqual(serve_command(self.db, "review", "accept", second.group(1)).returncode,
                         0)
        status, _, body = call(self.address, "GET", f"/machine?name={machine}")
        platforms = re.search(r'<ul id="platforms">(.*?)</ul>', body.decode(), re.S)
        self.assertIsNotNone(platforms, page_text(body))
        assert platforms is not None
        lines = [page_text(item.encode()) for item in
                 re.findall(r"<li>(.*?)</li>", platforms.group(1), re.S)]
        self.assertEqual([line.split(": session ")[0] for line in lines],
                         sorted([PLATFORM, other]))
        for line, session_id in zip(lines, sorted([(PLATFORM, found.group(1)),
                                                   (other, second.group(1))])):
            self.assertIn(f": session {session_id[1]} of ", line)
            self.assertIn(f"its facts: CPU {cpu}, Architecture ", line)

    def test_token_files_and_addresses_in_their_forms(self) -> None:
        kept = self.kept_document(f"forms-{uuid.uuid4().hex[:8]}")
        where = kept.parent
        utf16 = "\ufeff" + self.token + "\r\n"
        for name, data in (("plain.token", self.token.encode()),
                           ("newline.token", (self.token + "\n").encode()),
                           ("notepad.token", ("\ufeff" + self.token + "\r\n").encode()),
                           ("unicode.token", utf16.encode("utf-16-le")),
                           ("empty.token", b""), ("blank.token", b"\xef\xbb\xbf\r\n"),
                           ("two.token", f"{self.token}\n{self.token}\n".encode())):
            (where / name).write_bytes(data)
        service = f"http://{self.address}"
        stored = (f"upload: stored as session \\d+\n  {re.escape(service)}/session/\\d+\n"
                  f"  the service's figure: [^\n]+\n")
        there = stored.replace("stored", "there already")
        cases = [
            ("token file", ["--token-file", "plain.token"], 0, stored),
            ("final newline", ["--token-file", "newline.token"], 0, there),
            ("byte-order mark and CRLF", ["--token-file", "notepad.token"], 0, there),
            ("UTF-16", ["--token-file", "unicode.token"], 0, there),
            ("empty", ["--token-file", "empty.token"], 2,
             "primebench-runner: --token-file empty.token: is empty\n"),
            ("a mark and a line end alone", ["--token-file", "blank.token"], 2,
             "primebench-runner: --token-file blank.token: is empty\n"),
            ("two lines", ["--token-file", "two.token"], 2,
             "primebench-runner: --token-file two.token: holds more than one line: the token "
             "is one\n"),
            ("no host", ["--upload", "http://"], 2,
             "primebench-runner: --upload: no host in 'http://': give the service's address, "
             "such as https://results.example.org\n"),
        ]
        for name, args, status, said in cases:
            with self.subTest(name):
                upload = [] if "--upload" in args else ["--upload", service]
                code, out, err = self.run_runner(where, *upload, *args, "--send", "kept.json")
                self.assertEqual(code, status, out + err)
                if status == 0:
                    self.assertEqual(err, "")
                    self.assertRegex(out, f"^{said}$")
                else:
                    self.assertEqual((out, err), ("", said))
        code, out, err = self.run_runner(where, "--upload", service, "--send", "kept.json",
                                         PRIMEBENCH_TOKEN="")
        self.assertEqual((code, out, err), (2, "", "primebench-runner: no token: give "
                                                   "--token-file FILE, or set PRIMEBENCH_TOKEN\n"))

    def test_wrong_count_is_a_failed_run_with_its_reason_and_its_upload_lines(self) -> None:
        # Each machine is its first token's: a name of this test's own.
        code, out, err = self.run_runner("stand-in", "--runs", "2", "--warmup", "0",
                                         "--machine", f"wrong-{uuid.uuid4().hex[:8]}")
        self.assertEqual((code, err), (1, ""), out)
        path, document = self.written(out, "stand-in")
        whole = "Z:" + str(path).replace("/", "\\")
        self.assertEqual(out.splitlines()[1:], [
            f"run 1/2: failed: {WRONG_COUNT}", f"run 2/2: failed: {WRONG_COUNT}",
            f"2 runs, 2 failed, written to {path.name}", "no good run, so no figure",
            f'upload it with primebench-runner.exe --upload URL --send "{whole}", or in cmd:',
            'curl.exe -H "Content-Type: application/json" -H "Authorization: Bearer '
            f'%PRIMEBENCH_TOKEN%" --data-binary "@{whole}" "URL/api/sessions"',
            "or in PowerShell:",
            "Invoke-RestMethod -Method Post -ContentType 'application/json' -InFile "
            f"'{whole}' -Uri 'URL/api/sessions' -Headers @{{Authorization = 'Bearer ' + "
            "$env:PRIMEBENCH_TOKEN}",
            "(URL: the results service's address)"])
        self.assertEqual([(run["ok"], run["reason"], run["printed_seconds"])
                          for run in document["runs"]], [(False, WRONG_COUNT, 0.05)] * 2)
        status, _, body = call(self.address, "POST", "/api/sessions", path.read_bytes(),
                               token=self.token)
        self.assertEqual(status, 201, body)
        build = self.stored(document["id"])["summary"]["builds"][0]
        self.assertEqual((build["good_runs"], build["median_seconds"]), (0, None))
        self.assertTrue(any(WRONG_COUNT in failure for failure in build["failures"]),
                        build["failures"])

    def test_with_a_token_file_the_lines_read_it_and_a_byte_order_mark_is_told(self) -> None:
        where = self.folder_of(STAND_IN)
        (where / "ci.token").write_bytes(("\ufeff" + self.token + "\r\n").encode())
        code, out, err = self.run_runner(where, "--runs", "1", "--warmup", "0",
                                         "--token-file", "ci.token", "--machine",
                                         f"marked-{uuid.uuid4().hex[:8]}")
        self.assertEqual((code, err), (1, ""), out)
        path, _ = self.written(out, where)
        whole, token = ("Z:" + str(p).replace("/", "\\") for p in (path, where / "ci.token"))
        self.assertEqual(out.splitlines()[4:], [
            f'upload it with primebench-runner.exe --upload URL --token-file "{token}" --send '
            f'"{whole}", or in cmd:',
            f'for /f "usebackq delims=" %t in ("{token}") do @curl.exe -H "Content-Type: '
            f'application/json" -H "Authorization: Bearer %t" --data-binary "@{whole}" '
            '"URL/api/sessions"',
            "or in PowerShell:",
            "Invoke-RestMethod -Method Post -ContentType 'application/json' -InFile "
            f"'{whole}' -Uri 'URL/api/sessions' -Headers @{{Authorization = 'Bearer ' + "
            f"(Get-Content -Raw '{token}').Trim()}}",
            "(URL: the results service's address)",
            "(the token file begins with a byte-order mark, which the cmd line would send as "
            "part of the token: the runner's own line and PowerShell's leave it out)"])
        # The runner's own line, as printed, sends it.
        code, out, err = self.run_runner(where, "--upload", f"http://{self.address}",
                                         "--token-file", "ci.token", "--send", whole)
        self.assertEqual((code, err), (0, ""), out)
        self.assertTrue(out.startswith("upload: stored as session "), out)

    def test_a_pause_in_a_run_is_marked_disturbed_and_the_clock_s_steps_are_not(self) -> None:
        if not TAKES_CTRL_C:
            # Under qemu-user a process's start alone varies by more than the pause.
            self.skipTest("32-bit Wine under qemu-user: emulated times say nothing")
        where = self.folder_of(STAND_IN)
        code, out, err = self.run_runner(where, "--runs", "7", "--warmup", "0", "--upload",
                                         f"http://{self.address}", "--machine",
                                         f"sleepy-{uuid.uuid4().hex[:8]}", STAND_IN_MODE="sleepy")
        self.assertEqual((code, err), (0, ""), out)
        _, document = self.written(out, where)
        runs = self.stored(document["id"])["runs"]
        # Its third run slept 50 ms besides its 30 ms of work.
        self.assertTrue(runs[2]["disturbed"], runs)
        self.assertGreater(runs[2]["off_cpu_seconds"], 0.04, runs)

    def run_to_files(self, where: Path, *args: str, cpus: list[int] | None = None,
                     **environment: str) -> subprocess.Popen[bytes]:
        """The runner started with its output in files, so that a process it leaves
        behind holds no pipe of the test's open."""
        pinned = ["taskset", "-c", ",".join(map(str, cpus))] if cpus else []
        with (where / "out.txt").open("wb") as out, (where / "err.txt").open("wb") as err:
            return subprocess.Popen([*pinned, str(WINE), str(where / RUNNER), *args], cwd=where,
                                    env={**os.environ, "PRIMEBENCH_TOKEN": self.token,
                                         **environment},
                                    stdin=subprocess.DEVNULL, stdout=out, stderr=err)

    def assert_none_left(self, where: Path) -> None:
        deadline = time.monotonic() + GONE_SECONDS
        while programs_in(where) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(programs_in(where), [])

    def test_a_stop_in_the_warm_up_keeps_nothing_and_ends_what_the_program_started(self
                                                                                   ) -> None:
        if not TAKES_CTRL_C:
            self.skipTest("32-bit Wine under qemu-user takes no Ctrl-C")
        where = self.folder_of(STAND_IN)
        # The stand-in starts a lingering copy of itself and never ends: the warm-up lasts.
        process = self.run_to_files(where, "--runs", "5", STAND_IN_MODE="spawn-and-hang")
        deadline = time.monotonic() + RUN_TIMEOUT
        while len(programs_in(where)) < 2 and time.monotonic() < deadline:
            time.sleep(0.1)  # the program and the copy it starts, up
        self.assertEqual(len(programs_in(where)), 2)
        process.send_signal(signal.SIGINT)
        self.assertEqual(process.wait(timeout=RUN_TIMEOUT), 130)
        out = (where / "out.txt").read_text()
        self.assertEqual(((where / "err.txt").read_text(), out.splitlines()[1:]),
                         ("", ["stopped by Ctrl-C before the first timed run: nothing is kept"]))
        self.assertEqual(sorted(path.name for path in where.iterdir()),
                         ["err.txt", "out.txt", "primebench-runner.exe", "primebench.exe"])
        self.assert_none_left(where)

    def test_what_the_program_started_ends_with_its_run(self) -> None:
        where = self.folder_of(STAND_IN)
        process = self.run_to_files(where, "--runs", "1", "--warmup", "0",
                                    STAND_IN_MODE="spawn-and-exit")
        self.assertEqual(process.wait(timeout=RUN_TIMEOUT), 0, (where / "out.txt").read_text())
        self.assert_none_left(where)

    def test_ctrl_c_keeps_the_timed_runs_done_marked_interrupted(self) -> None:
        if not TAKES_CTRL_C:
            self.skipTest("32-bit Wine under qemu-user takes no Ctrl-C")
        process = self.start(self.folder / "release", "--runs", "500", "--machine",
                             f"stopped-{uuid.uuid4().hex[:8]}")
        assert process.stdout is not None
        seen = [process.stdout.readline() for _ in range(3)]  # the first line and two runs
        process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=RUN_TIMEOUT)
        self.assertEqual((process.returncode, err), (130, ""), "".join(seen) + out)
        self.assertIn("\nstopped by Ctrl-C; the runs done are kept, marked interrupted\n",
                      "".join(seen) + out)
        path, document = self.written(out, "release")
        self.assertEqual((document["summary"]["status"], document["summary"]["stopped_by"]),
                         ("interrupted", "Ctrl-C"))
        self.assertGreaterEqual(len(document["runs"]), 2)
        status, _, body = call(self.address, "POST", "/api/sessions", path.read_bytes(),
                               token=self.token)
        self.assertEqual(status, 201, body)

    def copies_of(self, document: dict[str, Any]) -> set[int]:
        return {run["copies"] for run in document["runs"]}

    def test_a_session_of_all_copies_is_stored_with_the_rate_the_runner_printed(self) -> None:
        where = self.folder_of(STAND_IN)
        machine = f"copies-{uuid.uuid4().hex[:8]}"
        code, out, err = self.run_runner(where, "--copies", "all", "--window", "0.3", "--runs",
                                         "2", "--warmup", "0", "--machine", machine,
                                         "--upload", f"http://{self.address}",
                                         cpus=TWO_CPUS, STAND_IN_MODE="quick")
        self.assertEqual((code, err), (0, ""), out)
        lines = out.splitlines()
        self.assertTrue(lines[0].endswith("), each a window of 0.300 s of one copy alone and "
                                          "one of 2 copies at once (all: one per CPU this "
                                          "process may use)"), lines[0])
        # Each round runs both windows; the second round starts with the other.
        self.assertEqual([line.split(": ")[:2] for line in lines[1:5]],
                         [["round 1/2", "1 copy"], ["round 1/2", "2 copies"],
                          ["round 2/2", "2 copies"], ["round 2/2", "1 copy"]])
        _, document = self.written(out, where)
        self.assertEqual(self.copies_of(document), {1, 2})
        self.assertEqual(document["summary"]["options"],
                         {"runs": 2, "warmup": 0, "copies": "all", "window_seconds": 0.3})
        for run in document["runs"]:
            self.assertTrue(run["ok"] and 1 <= run["copy"] <= run["copies"], run)
        self.assertEqual(lines[5], f"{len(document['runs'])} runs in 2 rounds, 0 failed, "
                                   f"written to {self.written(out, where)[0].name}")
        self.assertEqual(lines[6], RATES_LINE)
        # The rates and scaling the service works out from the runs, in the runner's words.
        rates = {rate["copies"]: rate for rate in self.stored(document["id"])["summary"]["rates"]}
        alone, two = rates[1], rates[2]
        self.assertEqual(lines[7], f"  1 copy: {alone['runs_per_second']:.1f} (no interval) "
                                   f"runs/s, 2 windows, {alone['good_runs']} good of "
                                   f"{alone['runs']} runs")
        self.assertEqual(lines[8], f"  2 copies: {two['runs_per_second']:.1f} (no interval) "
                                   f"runs/s ({two['runs_per_second'] / 2:.1f} per copy), "
                                   f"scaling {two['scaling']:.3f} (no interval), 2 windows, "
                                   f"{two['good_runs']} good of {two['runs']} runs")
        self.assertTrue(lines[9].startswith("upload: stored as session "), lines[9:])
        status, _, body = call(self.address, "GET", "/api/all-cores?all=1&limit=500")
        self.assertEqual(status, 200, body)
        ranked = [row for row in json.loads(body)["items"] if row["machine"] == machine]
        self.assertEqual([(row["copies"], row["rate"], row["scaling"]) for row in ranked],
                         [(2, two["runs_per_second"], two["scaling"])])

    def test_documents_of_copies_go_with_their_copies_or_are_said_too_large(self) -> None:
        kept = json.loads((DATA / "wine64-runner-upload.json").read_text())
        where = Path(tempfile.mkdtemp(dir=self.folder))
        shutil.copy(BUILD / RUNNER, where / RUNNER)
        machine = f"kept-copies-{uuid.uuid4().hex[:8]}"
        kept["machine_name"] = kept["summary"]["name"] = machine
        # Over 1 MiB: taken only as the session of 2 copies it says it is, sent in pieces.
        large = copies_document(kept, 2, 10, 160)
        (where / "large.json").write_text(json.dumps(large))
        self.assertGreater((where / "large.json").stat().st_size, 1 << 20)
        (where / "wide.json").write_text(json.dumps(copies_document(kept, 33, 1, 1)))
        code, out, err = self.run_runner(where, "--upload", f"http://{self.address}",
                                         "--send", "large.json")
        self.assertEqual((code, err), (0, ""), out)
        self.assertTrue(out.startswith("upload: stored as session "), out)
        self.assertEqual(len(self.stored(large["id"])["runs"]), len(large["runs"]))
        code, out, err = self.run_runner(where, "--upload", f"http://{self.address}",
                                         "--send", "wide.json")
        whole = "Z:" + str(where / "wide.json").replace("/", "\\")
        self.assertEqual((code, err, out), (3, "", (
            "upload: not sent: its windows of 33 copies are more than the 32 copies at once "
            f"that a service takes in the objects form\nthe document is kept: {whole}\n")))

    def test_a_wrong_count_in_one_copy_fails_that_run_and_the_session_naming_it(self) -> None:
        where = self.folder_of(STAND_IN)
        code, out, err = self.run_runner(where, "--copies", "2", "--window", "0.3", "--runs",
                                         "2", "--warmup", "0", STAND_IN_MODE="third-wrong")
        self.assertEqual((code, err), (1, ""), out)
        _, document = self.written(out, where)
        wrong = [run for run in document["runs"] if not run["ok"]]
        self.assertEqual([run["reason"] for run in wrong], [WRONG_COUNT])
        failed = [line for line in out.splitlines() if "failed: " in line]
        self.assertEqual(failed, [f"round {wrong[0]['round']}/2, copy {wrong[0]['copy']} of "
                                  f"{wrong[0]['copies']}: failed: {WRONG_COUNT}"])
        self.assertIn(f"{len(document['runs'])} runs in 2 rounds, 1 failed, written to ", out)

    def test_a_stop_ends_every_copy_and_keeps_the_finished_rounds(self) -> None:
        if not TAKES_CTRL_C:
            self.skipTest("32-bit Wine under qemu-user takes no Ctrl-C")
        where = self.folder_of(STAND_IN)
        process = self.run_to_files(where, "--copies", "2", "--window", "0.2", "--runs", "500",
                                    "--warmup", "0", "--machine",
                                    f"stopped-copies-{uuid.uuid4().hex[:8]}",
                                    STAND_IN_MODE="long-later")
        out = where / "out.txt"
        deadline = time.monotonic() + RUN_TIMEOUT
        while "round 1/500: 2 copies: " not in out.read_text() and time.monotonic() < deadline:
            time.sleep(0.1)  # round 1 done: both of its windows
        # From now on each run the copies start sleeps two minutes: a window that never ends.
        (where / "long.txt").write_text("")
        while not list(where.glob("sleeping-*.txt")) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertTrue(programs_in(where))
        process.send_signal(signal.SIGINT)
        self.assertEqual(process.wait(timeout=RUN_TIMEOUT), 130, out.read_text())
        self.assertEqual((where / "err.txt").read_text(), "")
        self.assertIn("\nstopped by Ctrl-C; the finished rounds are kept, marked interrupted\n",
                      out.read_text())
        _, document = self.written(out.read_text(), where)
        self.assertEqual((document["summary"]["status"], document["summary"]["stopped_by"]),
                         ("interrupted", "Ctrl-C"))
        rounds = sorted({run["round"] for run in document["runs"]})
        self.assertEqual(rounds, list(range(1, len(rounds) + 1)))
        for number in rounds:  # each kept round whole: both of its windows
            self.assertEqual({run["copies"] for run in document["runs"]
                              if run["round"] == number}, {1, 2}, number)
        self.assert_none_left(where)
        status, _, body = call(self.address, "POST", "/api/sessions?copies=2",
                               json.dumps(document).encode(), token=self.token)
        self.assertEqual(status, 201, body)

    def test_user_errors_are_one_line_and_exit_2_before_any_run(self) -> None:
        cases = [
            ("alone", [], r"no program [A-Z]:\\.*\\alone\\primebench\.exe: run "
                          r"primebench-runner\.exe from the folder its archive unpacks to"),
            ("release", ["--runs", "0"], r"--runs: expected a whole number from 1 to 500, "
                                         r"got '0'"),
            ("release", ["--fast"], r"unknown option '--fast' \(see --help\)"),
            ("release", ["--token-file", "none.token"], r"--token-file none\.token: cannot be "
                                                         r"opened"),
            ("release", ["--upload", "http://h/api/sessions?x"],
             r"--upload: expected the service's address alone \(no user, query or part\), "
             r"got 'http://h/api/sessions\?x'"),
        ]
        for where, args, message in cases:
            with self.subTest(where=where, args=args):
                before = set((self.folder / where).iterdir())
                code, out, err = self.run_runner(where, *args)
                self.assertEqual((code, out), (2, ""))
                self.assertRegex(err, f"^primebench-runner: {message}\n$")
                self.assertEqual(set((self.folder / where).iterdir()), before)


if __name__ == "__main__":
    unittest.main()
