"""Mistakes a user makes with bench/compare, each answered with one line on
stderr that names the fix, exit status 2 and no traceback, before anything is
built or run; and the commands that need no SciPy working without it."""

from __future__ import annotations

import os
import resource
import shutil
import subprocess
import tempfile
import unittest
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

from compare_support import DATA, SCRIPT, fake_program, output
from primebench_compare.fleet import engines
from primebench_compare import store
from primebench_compare.model import Session


class UserErrorTest(unittest.TestCase):
    def setUp(self):
        self.folder = Path(tempfile.mkdtemp())
        self.good = fake_program(self.folder, "good", [output(5761455, "0.100000")])
        self.text = self.folder / "notes.txt"
        self.text.write_text("not a program\n")
        self.text_with_bits = self.folder / "notes.sh"
        self.text_with_bits.write_text("not a program\n")
        self.text_with_bits.chmod(0o755)
        self.empty_bin = self.folder / "bin"
        self.empty_bin.mkdir()
        self.cmake_only = self.folder / "cmake-only"
        self.cmake_only.mkdir()
        (self.cmake_only / "cmake").symlink_to("/usr/bin/cmake")
        # A scipy that fails to import, ahead of the real one on the path.
        (self.folder / "hidden" / "scipy").mkdir(parents=True)
        (self.folder / "hidden" / "scipy" / "__init__.py").write_text(
            "raise ImportError('hidden for a test')\n")
        self.other = self.folder / "other.sqlite"
        db = store.open_store(self.other)
        xeon = Session.read(DATA / "xeon-vm-summary.json")
        store.add_session(db, xeon, [])
        db.close()

    def tearDown(self):
        for path in sorted(self.folder.rglob("*"), reverse=True):
            path.rmdir() if path.is_dir() and not path.is_symlink() else path.unlink()
        self.folder.rmdir()

    def compare(self, *argv: str, env: dict[str, str] | None = None,
                ) -> subprocess.CompletedProcess[str]:
        return subprocess.run([str(SCRIPT), *argv], capture_output=True, text=True, timeout=60,
                              env={**os.environ, **(env or {})})

    def test_each_mistake_is_one_line_exit_2_before_anything_runs(self):
        f = self.folder
        good = ["--program", f"release={self.good}"]
        cases = [
            # name, arguments, environment, words in the line
            ("SciPy missing", good, {"PYTHONPATH": str(f / "hidden")},
             "apt-get install python3-scipy"),
            ("gnuplot missing for the chart asked for", [*good, "--chart", "svg"],
             {"PATH": str(self.empty_bin)},
             "--chart svg: gnuplot not found: install it (Debian: apt-get install gnuplot-nox), "
             "or pass --chart none"),
            ("every missing piece at once",
             ["--builds", "release", "--chart", "png", "--timer", "hyperfine"],
             {"PATH": str(self.cmake_only), "CXX": "", "PYTHONPATH": str(f / "hidden")},
             "the release build's compiler: c++ not found; --timer hyperfine: hyperfine not "
             "found; --chart png: gnuplot not found; SciPy is not installed for "
             "/usr/bin/python3, and the statistics need it: install them (Debian: apt-get "
             "install g++ hyperfine gnuplot-nox python3-scipy), or use --timer builtin, or "
             "pass --chart none"),
            ("cmake missing", ["--builds", "release", "--cmake", "/nonexistent/cmake"], {},
             "--cmake /nonexistent/cmake: /nonexistent/cmake not found"),
            ("a compiler missing", ["--builds", "clang++-O2"], {"PATH": str(self.empty_bin)},
             "cannot make clang++-O2: clang++ not found (Debian: apt-get install clang)"),
            ("the release build's compiler missing", ["--builds", "release"],
             {"PATH": str(self.cmake_only), "CXX": ""},
             "the release build's compiler: c++ not found: install it (Debian: apt-get install g++)"),
            ("hyperfine missing", [*good, "--timer", "hyperfine"], {"PATH": str(self.empty_bin)},
             "apt-get install hyperfine), or use --timer builtin"),
            ("--results names a file", [*good, "--results", str(self.text)], {},
             f"--results {self.text}: a file is there, not a folder"),
            ("--results under a file", [*good, "--results", str(self.text / "r")], {},
             "is a file: name another folder"),
            ("--history in a folder that cannot be made",
             [*good, "--history", str(self.text / "h" / "history.sqlite")], {},
             f"{self.text} is a file: name another file"),
            ("--history names a folder", [*good, "--history", str(f)], {},
             "a folder is there, not a file"),
            ("an unknown build", ["--builds", "release,g++-O9"], {},
             "--builds: unknown build 'g++-O9': choose from release, "),
            ("no known build at all", ["--builds", "nonsense"], {},
             "--builds: unknown build 'nonsense': choose from release, "),
            ("a program that is not executable", ["--program", f"release={self.text}"], {},
             "not an executable file"),
            ("a program that is not there", ["--program", f"release={f / 'gone'}"], {},
             "no such file"),
            ("a text file with execute bits", ["--program", f"release={self.text_with_bits}"],
             {}, "has execute bits but is no program this machine can run"),
            ("--history where no folder can be made",
             [*good, "--history", "/proc/none/h.sqlite"], {},
             "--history /proc/none/h.sqlite: cannot be made in /proc"),
            ("--results where no folder can be made", [*good, "--results", "/proc/none/r"], {},
             "--results /proc/none/r: cannot be made in /proc"),
            ("a word for a number", [*good, "--runs", "abc"], {},
             "argument --runs: 'abc' is not auto or a whole number of runs"),
            ("a word for a share", [*good, "--alpha", "abc"], {},
             "argument --alpha: 'abc' is not a number"),
            ("a baseline of another machine",
             [*good, "--history", str(self.other), "--baseline", "1"], {},
             "that session ran on Intel(R) Xeon(R) Processor, not on this machine"),
            ("a baseline not in the history",
             [*good, "--history", str(self.other), "--baseline", "7"], {},
             "--baseline 7: no such session"),
            ("--fail-if-slower alone", [*good, "--fail-if-slower", "5"], {},
             "--fail-if-slower needs --baseline SESSION"),
            ("a bad option value", [*good, "--runs", "0"], {},
             "argument --runs: must be at least 1"),
            ("a significance level the service would refuse", [*good, "--alpha", "1.5"], {},
             "argument --alpha: must be at most 0.5"),
            ("a target of 0", [*good, "--target", "0"], {}, "argument --target: must be above 0"),
            ("--min-runs above --max-runs", [*good, "--min-runs", "20", "--max-runs", "10"], {},
             "--min-runs is above --max-runs"),
            ("fewer than no warm-up runs", [*good, "--warmup", "-1"], {},
             "argument --warmup: must be at least 0"),
            ("a program given without a name", ["--program", str(self.good)], {},
             "argument --program: expected NAME=PATH"),
            ("a word where NAME=PATH goes", ["--program", "no-equals-sign"], {},
             "argument --program: expected NAME=PATH"),
            ("a word for the number of runs, no program given", ["--runs", "some"], {},
             "argument --runs: 'some' is not auto or a whole number of runs"),
            ("a CPU this process may not use", [*good, "--pin", "4096"], {},
             "--pin 4096: not one of the CPUs this process may use"),
        ]
        session = ["--build-root"]
        # A fleet shares the session's checks of the options both take: the same
        # line, before anything is sent (the inventory is not even read).
        fleet = ["fleet", "--ansible", str(f / "inventory.ini")]
        session_only = {"--chart", "--timer", "--builds", "--baseline", "--fail-if-slower",
                        "--cmake", "--pin"}
        runs = [("session", session, case) for case in cases] + [
            ("fleet", fleet, case) for case in cases if not session_only & set(case[1])]

        def places(index: int) -> tuple[Path, Path, Path, Path]:
            """Where case index would build, write its results and its history, and
            what its good program would leave behind if run."""
            return (f / f"builds-{index}", f / f"results-{index}", f / f"h-{index}.sqlite",
                    f / f"good-{index}.calls")

        def refused(index: int, before_options: list[str], argv: list[str],
                    env: dict[str, str]) -> subprocess.CompletedProcess[str]:
            builds, results, db, _ = places(index)
            options = [*before_options, str(builds)] if before_options == session \
                else before_options
            mine = fake_program(f, f"good-{index}", [output(5761455, "0.100000")])
            argv = [word.replace(str(self.good), str(mine)) for word in argv]
            return self.compare(*options, "--results", str(results), "--history", str(db),
                                *argv, env=env)

        # Each case is a process of its own that waits mostly for a processor on a busy
        # machine: a few at a time, so that the table ends in the time it gets there.
        with ThreadPoolExecutor(max_workers=4) as pool:
            answers = list(pool.map(lambda k: refused(k, runs[k][1], *runs[k][2][1:3]),
                                    range(len(runs))))
        for index, ((command, _, (name, _, _, words)), done) in enumerate(zip(runs, answers)):
            builds, results, db, calls = places(index)
            with self.subTest(name, command=command):
                self.assertEqual(done.returncode, 2, done.stdout + done.stderr)
                self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                self.assertTrue(done.stderr.startswith("bench/compare"), done.stderr)
                self.assertIn(words, done.stderr)
                self.assertNotIn("Traceback", done.stdout + done.stderr)
                self.assertEqual(done.stdout, "")
                # Nothing was built, run or written.
                self.assertFalse(calls.exists())
                self.assertFalse(builds.exists())
                self.assertFalse(results.exists())
                self.assertFalse(db.exists())
        # Refused before any work: little processor time, which a busy machine does not
        # stretch as it does the wall time (alone, so that only its own is counted).
        name, argv, env, _ = next(case for case in cases if case[0] == "--results names a file")
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        self.assertEqual(refused(len(runs), session, argv, env).returncode, 2)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        self.assertLess(after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime, 1.0)

    def test_without_gnuplot_the_default_chart_is_skipped_with_a_note(self):
        tools = self.folder / "tools"  # what the fake program needs, and no gnuplot
        tools.mkdir()
        (tools / "cat").symlink_to("/bin/cat")
        done = self.compare("--program", f"release={self.good}", "--runs", "2", "--no-history",
                            "--results", str(self.folder / "r"), env={"PATH": str(tools)})
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(done.stdout.splitlines()[-1],
                         "note: gnuplot not found (Debian: apt-get install gnuplot-nox), so no "
                         "chart")
        self.assertFalse((self.folder / "r" / "chart.svg").exists())

    def test_merge_of_a_file_that_is_not_there(self):
        done = self.compare("merge", str(self.folder / "gone.json"), "--results",
                            str(self.folder / "m"))
        self.assertEqual(done.returncode, 2)
        self.assertEqual(done.stderr, f"bench/compare: {self.folder / 'gone.json'}: no such file: "
                                      f"give a summary.json, or a session id from bench/compare "
                                      f"history\n")

    def test_release_add_takes_the_programs_lines_and_refuses_archives_alone(self):
        archives = "".join(f"{c * 64}  primebench-1.0.0-{p}\n"
                           for c, p in [("a", "linux-x86_64.tar.gz"), ("b", "windows-x64.zip")])
        programs = (f"{'C' * 64}  primebench-1.0.0-linux-x86_64/primebench\n"
                    f"{'d' * 64} *primebench-1.0.0-windows-x64/primebench.exe\n")
        sums, db = self.folder / "SHA256SUMS", self.folder / "release.sqlite"
        # As a release listed its archives alone: their sums could never match a build.
        sums.write_text(archives)
        done = self.compare("serve", "release", "add", str(sums), "--db", str(db))
        self.assertEqual((done.returncode, done.stdout), (2, ""))
        self.assertRegex(done.stderr, rf"\Abench/compare: serve release add {sums}: no line "
                                      rf"names a program inside its archive's folder .*\n\Z")
        self.assertFalse(db.exists())
        sums.write_text(archives + programs)
        done = self.compare("serve", "release", "add", str(sums), "--db", str(db))
        self.assertEqual((done.returncode, done.stdout),
                         (0, f"2 release program sums stored from {sums}; 0 sessions ranked by "
                             f"them, 0 of them held for review\n"), done.stderr)
        self.assertEqual(store.release_sums_known(store.open_store(db, create=False)),
                         {"c" * 64, "d" * 64})
        # As a release publishes them: the programs' lines in a file of their own beside.
        sums.write_text(archives)
        (self.folder / "PROGRAM-SHA256SUMS").write_text(
            programs + f"{'e' * 64}  primebench-1.0.0-windows-x64/primebench-runner.exe\n")
        db = self.folder / "beside.sqlite"
        done = self.compare("serve", "release", "add", str(sums), "--db", str(db))
        self.assertEqual((done.returncode, done.stdout),
                         (0, f"2 release program sums stored from {sums} and "
                             f"{self.folder / 'PROGRAM-SHA256SUMS'}; 0 sessions ranked by them, "
                             f"0 of them held for review\n"), done.stderr)
        self.assertEqual(store.release_sums_known(store.open_store(db, create=False)),
                         {"c" * 64, "d" * 64})

    def test_a_program_the_system_will_not_start_is_found_by_the_warm_up(self):
        # Looks like a binary, so only starting it tells.
        foreign = self.folder / "foreign"
        foreign.write_bytes(b"\x7fELF" + bytes(60))
        foreign.chmod(0o755)
        db = self.folder / "h.sqlite"
        done = self.compare("--program", f"release={self.good}", "--program", f"b={foreign}",
                            "--chart", "none", "--history", str(db), "--results",
                            str(self.folder / "r"))
        self.assertEqual(done.returncode, 2, done.stdout + done.stderr)
        self.assertEqual(done.stderr.splitlines()[-1],
                         f"bench/compare: --program b={foreign}: cannot be run (Exec format "
                         f"error): give a program built for this machine")
        self.assertNotIn("Traceback", done.stderr)
        self.assertEqual(done.stdout, "")
        self.assertEqual(store.list_sessions(store.open_store(db))[0].status,
                         "interrupted")

    @unittest.skipIf(shutil.which("ansible") is None and os.environ.get("CI") != "true",
                     "ansible not installed (Debian: ansible-core)")
    def test_an_ansible_inventory_may_be_a_folder(self):
        # Only reads the inventory: nothing is started on the hosts. (Ansible skips
        # *.ini files in an inventory folder, so the INI one has no extension.)
        inventory = self.folder / "inventory"
        inventory.mkdir()
        (inventory / "lab").write_text("[lab]\nalpha ansible_host=127.0.0.1\n")
        (inventory / "more.yml").write_text("all:\n  hosts:\n    beta:\n")
        self.assertEqual(sorted(engines.ansible.inventory_hosts(inventory, None)), ["alpha", "beta"])
        with self.assertRaisesRegex(engines.EngineError, "no such inventory file or folder"):
            engines.ansible.inventory_hosts(self.folder / "gone", None)

    def test_help_history_and_merge_work_without_scipy(self):
        hidden = {"PYTHONPATH": str(self.folder / "hidden")}
        listed = self.compare("--help", env=hidden)
        self.assertEqual(listed.returncode, 0, listed.stderr)
        self.assertRegex(listed.stdout, r"session +build, run and compare")
        self.assertRegex(listed.stdout, r"history +list the sessions")
        self.assertRegex(listed.stdout, r"merge +put results from several machines")
        self.assertIn("--runs auto|N", listed.stdout)  # the session's options follow
        for command in ("session", "history", "merge"):
            with self.subTest(command):
                own = self.compare(command, "--help", env=hidden)
                self.assertEqual(own.returncode, 0, own.stderr)
                self.assertTrue(own.stdout.startswith(f"usage: bench/compare {command} "))
        sessions = self.compare("history", "--history", str(self.other), env=hidden)
        self.assertEqual(sessions.returncode, 0, sessions.stderr)
        self.assertIn("| 1 | ", sessions.stdout)
        merged = self.compare("merge", str(DATA / "this-machine-summary.json"),
                              str(DATA / "xeon-vm-summary.json"), "--results",
                              str(self.folder / "m"), env=hidden)
        self.assertEqual(merged.returncode, 0, merged.stderr)
        self.assertIn("| release | 0.164 s (1.00) |", merged.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
