"""primebench-runner under Wine, as a user runs it on Windows: beside the real
primebench.exe, beside a stand-in that prints a wrong count, and alone; its
documents are sent to a results service (started by a CTest fixture) as its
printed curl.exe command would send them, and the session's pages are read.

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
import subprocess
import sys
import tempfile
import unittest
import uuid
from pathlib import Path
from typing import Any

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "companion" / "support"))

from service_support import call, make_token, state  # noqa: E402

WINE, BUILD, STAND_IN, SERVICE = (Path(arg) for arg in sys.argv[1:5])
ARCHITECTURE = sys.argv[5] if len(sys.argv) > 5 else "x86_64"
del sys.argv[1:6]
RUNNER = "primebench-runner.exe"
WRONG_COUNT = "count line 'Prime Count: 5761454', expected 'Prime Count: 5761455'"
RUN_LINE = re.compile(r"(warm-up|run) \d+/\d+: \d+\.\d{3} s printed, \d+\.\d{3} s whole process")
# Under emulation one run of the program has taken 17 s on a busy machine.
RUN_TIMEOUT = 600
# The keys of a summary's figures, none of which a document of the runs alone states.
FIGURES = {"runs", "good_runs", "median_seconds", "ratio", "verdict", "failures", "rounds"}


def page_text(body: bytes) -> str:
    """A page's words, tags left out and spaces run together."""
    return " ".join(html.unescape(re.sub(r"<[^>]+>", " ", body.decode())).split())


class RunnerUnderWine(unittest.TestCase):
    address: str
    token: str
    folder: Path

    @classmethod
    def setUpClass(cls) -> None:
        service = state(str(SERVICE))
        cls.address = service["address"]
        cls.token_name = f"runner-{uuid.uuid4().hex[:8]}"
        cls.token = make_token(service["db"], cls.token_name, "upload")
        cls.folder = Path(tempfile.mkdtemp(prefix="runner-wine-"))
        # As the archive unpacks: the runner beside the program; beside a stand-in; alone.
        for name, program in (("release", BUILD / "primebench.exe"),
                              ("stand-in", STAND_IN), ("alone", None)):
            (cls.folder / name).mkdir()
            shutil.copy(BUILD / RUNNER, cls.folder / name / RUNNER)
            if program is not None:
                shutil.copy(program, cls.folder / name / "primebench.exe")
        (cls.folder / "release" / "ci.token").write_text(cls.token + "\n")

    @classmethod
    def tearDownClass(cls) -> None:
        shutil.rmtree(cls.folder)

    def start(self, where: str, *args: str) -> subprocess.Popen[str]:
        environment = {**os.environ, "PRIMEBENCH_TOKEN": self.token}
        return subprocess.Popen([str(WINE), str(self.folder / where / RUNNER), *args],
                                cwd=self.folder / where, env=environment, text=True,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def run_runner(self, where: str, *args: str) -> tuple[int, str, str]:
        process = self.start(where, *args)
        out, err = process.communicate(timeout=RUN_TIMEOUT)
        self.assertNotIn(self.token, out + err)
        return process.returncode, out, err

    def upload(self, document: Path) -> tuple[int, dict[str, Any]]:
        """The document sent as the printed command sends it."""
        status, _, body = call(self.address, "POST", "/api/sessions", document.read_bytes(),
                               token=self.token)
        try:
            return status, json.loads(body)
        except ValueError:
            return status, {"error": body.decode(errors="replace")}

    def written(self, out: str, where: str) -> tuple[Path, dict[str, Any]]:
        found = re.search(r"written to (primebench-upload-\d{8}-\d{6}(-\d+)?\.json)\n", out)
        self.assertIsNotNone(found, out)
        assert found is not None
        path = self.folder / where / found.group(1)
        return path, json.loads(path.read_text())

    def test_real_program_runs_and_its_session_is_filed_with_the_windows_facts(self) -> None:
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
        self.assertEqual(lines[5:], [
            "upload them with (in cmd):",
            f'for /f "usebackq delims=" %t in ("ci.token") do @curl.exe -sS -H "Content-Type: '
            f'application/json" -H "Authorization: Bearer %t" --data-binary "@{path.name}" '
            f"http://{self.address}/api/sessions"])

        summary = document["summary"]
        self.assertEqual((summary["status"], summary["stopped_by"]), ("complete", None))
        self.assertFalse(FIGURES & (set(summary) | set(summary["builds"][0])))
        self.assertEqual(summary["builds"][0]["sha256"],
                         hashlib.sha256((BUILD / "primebench.exe").read_bytes()).hexdigest())
        facts = summary["machine"]
        self.assertEqual(facts["architecture"], ARCHITECTURE)
        self.assertRegex(facts["kernel"], r"^Windows NT \d+\.\d+\.\d+")
        self.assertEqual(facts["logical_cpus"], os.cpu_count())
        self.assertTrue(facts["cpu_model"] and facts["os"], facts)
        self.assertEqual([(run["round"], run["ok"]) for run in document["runs"]],
                         [(0, True), (1, True), (2, True)])

        status, answer = self.upload(path)
        self.assertEqual(status, 201, answer)
        stored = json.loads(call(self.address, "GET", f"/api/sessions/{answer['id']}")[2])
        build = stored["summary"]["builds"][0]
        self.assertEqual((build["runs"], build["good_runs"], stored["summary"]["rounds"]),
                         (2, 2, 2))
        self.assertEqual(build["median_seconds"],
                         sum(run["printed_seconds"] for run in document["runs"][1:]) / 2)
        status, _, body = call(self.address, "GET", f"/machine?name={machine}")
        self.assertEqual(status, 200)
        text = page_text(body)
        for fact in (facts["cpu_model"], facts["kernel"], facts["os"],
                     f"Architecture {ARCHITECTURE}", self.token_name):
            self.assertIn(fact, text)
        self.assertEqual(self.upload(path)[0], 200)  # the same document again: there already

    def test_wrong_count_is_a_failed_run_with_its_reason_and_still_uploads(self) -> None:
        # A machine of its own: the other Wine's run files its computer's name first.
        machine = f"wine-{WINE.name}-{uuid.uuid4().hex[:8]}"
        code, out, err = self.run_runner("stand-in", "--runs", "2", "--warmup", "0",
                                         "--machine", machine)
        self.assertEqual((code, err), (1, ""), out)
        self.assertIn(f"run 1/2: failed: {WRONG_COUNT}\nrun 2/2: failed: {WRONG_COUNT}\n"
                      "2 runs, 2 failed, written to ", out)
        self.assertIn('-H "Authorization: Bearer %PRIMEBENCH_TOKEN%" --data-binary', out)
        path, document = self.written(out, "stand-in")
        self.assertEqual([(run["ok"], run["reason"], run["printed_seconds"])
                          for run in document["runs"]], [(False, WRONG_COUNT, 0.05)] * 2)
        status, answer = self.upload(path)
        self.assertEqual(status, 201, answer)
        stored = json.loads(call(self.address, "GET", f"/api/sessions/{answer['id']}")[2])
        build = stored["summary"]["builds"][0]
        self.assertEqual((build["good_runs"], build["median_seconds"]), (0, None))
        self.assertTrue(any(WRONG_COUNT in failure for failure in build["failures"]),
                        build["failures"])

    def test_ctrl_c_keeps_the_runs_done_marked_interrupted(self) -> None:
        if WINE.name == "wine":
            # Under qemu-user, the 32-bit loader never turns SIGINT into a console Ctrl-C.
            self.skipTest("32-bit Wine under qemu-user takes no Ctrl-C")
        process = self.start("release", "--runs", "500", "--machine",
                             f"wine-{WINE.name}-{uuid.uuid4().hex[:8]}")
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
        self.assertEqual(self.upload(path), (201, {"id": document["id"], "stored": True}))

    def test_user_errors_are_one_line_and_exit_2_before_any_run(self) -> None:
        cases = [
            ("alone", [], r"no program [A-Z]:\\.*\\alone\\primebench\.exe: run "
                          r"primebench-runner\.exe from the folder its archive unpacks to"),
            ("release", ["--runs", "0"], r"--runs: expected a whole number from 1 to 500, "
                                         r"got '0'"),
            ("release", ["--fast"], r"unknown option '--fast' \(see --help\)"),
            ("release", ["--token-file", "none.token"], r"--token-file none\.token: cannot be "
                                                         r"opened"),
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
