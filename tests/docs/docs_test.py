"""The README and docs/ stay true to the tree: every relative link resolves
(to a file, and to a heading when it names one), every preset they quote
exists in CMakePresets.json, and every bench/compare command they quote
exists with the options it is quoted with.

    python3 docs_test.py SOURCE_DIR
"""

from __future__ import annotations

import ast
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile
import unittest
from functools import cache
from pathlib import Path

SOURCE_DIR = Path(sys.argv.pop(1)).resolve() if len(sys.argv) > 1 else Path.cwd()
README_MAX_LINES = 120

LINK = re.compile(r"!?\[[^\]]*\]\(([^)\s]+)\)")
CODE_BLOCK = re.compile(r"^```[^\n]*\n(.*?)^```", re.MULTILINE | re.DOTALL)
INLINE_CODE = re.compile(r"`([^`\n]+)`")
PRESET = re.compile(r"--preset[ =]([\w-]+)")
COMPARE = "bench/compare"


def documents() -> list[Path]:
    return [SOURCE_DIR / "README.md", *sorted((SOURCE_DIR / "docs").glob("*.md"))]


def heading_anchors(text: str) -> set[str]:
    """GitHub's anchors: lower case, punctuation dropped, spaces to hyphens."""
    anchors = set()
    for line in text.splitlines():
        if line.startswith("#"):
            title = line.lstrip("#").strip().lower()
            anchors.add(re.sub(r"[^\w\- ]", "", title).replace(" ", "-"))
    return anchors


def broken_links(document: Path, text: str) -> list[str]:
    problems = []
    for target in LINK.findall(CODE_BLOCK.sub("", text)):
        if re.match(r"[a-z]+:", target):
            continue  # http:, https:, mailto:
        path_part, _, anchor = target.partition("#")
        linked = (document.parent / path_part).resolve() if path_part else document
        if not linked.exists():
            problems.append(f"{target}: no such file")
        elif anchor and linked.suffix == ".md" and anchor not in heading_anchors(
                linked.read_text(encoding="utf-8")):
            problems.append(f"{target}: no heading #{anchor} in {linked.name}")
    return problems


def command_lines(text: str) -> list[str]:
    """Each line of the code blocks, and each inline code span, without comments."""
    lines = []
    for block in CODE_BLOCK.findall(text):
        for line in block.splitlines():
            line = line.split(" #", 1)[0].strip()
            if line and not line.startswith("#"):
                lines.append(line)
    lines.extend(span.strip() for span in INLINE_CODE.findall(CODE_BLOCK.sub("", text)))
    return lines


def preset_kind(command: str) -> str:
    if command.startswith("ctest"):
        return "testPresets"
    if "--workflow" in command:
        return "workflowPresets"
    if "--build" in command:
        return "buildPresets"
    return "configurePresets"


def missing_presets(text: str, presets: dict[str, set[str]]) -> list[str]:
    problems = []
    for line in command_lines(text):
        for command in re.split(r"&&|;", line):
            for name in PRESET.findall(command):
                kind = preset_kind(command.strip())
                if name not in presets[kind]:
                    problems.append(f"{command.strip()}: no {kind} entry named {name}")
    return problems


def compare_commands(text: str) -> list[list[str]]:
    commands = []
    for line in command_lines(text):
        if line.startswith(COMPARE + " ") or line == COMPARE:
            commands.append(shlex.split(line)[1:])
    return commands


@cache
def compare_help(subcommand: str | None) -> tuple[int, str]:
    """Exit status and output of bench/compare [SUBCOMMAND] --help."""
    argv = [str(SOURCE_DIR / COMPARE), *([subcommand] if subcommand else []), "--help"]
    done = subprocess.run(argv, capture_output=True, text=True, timeout=60, check=False)
    return done.returncode, done.stdout + done.stderr


def unknown_compare_parts(arguments: list[str]) -> list[str]:
    """What of `bench/compare ARGUMENTS` its help does not know."""
    subcommand = arguments[0] if arguments and re.fullmatch(r"[a-z][a-z-]*", arguments[0]) \
        else None
    status, help_text = compare_help(subcommand)
    quoted = " ".join([COMPARE, *arguments])
    if status != 0:
        return [f"{quoted}: `{COMPARE} {subcommand or ''} --help` exits {status}"]
    # A word that is no command is taken as the session's argument, whose
    # help names no command.
    if subcommand and f"usage: {COMPARE} {subcommand}" not in help_text:
        return [f"{quoted}: {subcommand} is not a command of {COMPARE}"]
    options = [word.split("=", 1)[0] for word in arguments if word.startswith("--")]
    return [f"{quoted}: {option} is not in its --help" for option in options
            if not re.search(re.escape(option) + r"\b", help_text)]


class DocsTest(unittest.TestCase):
    def test_readme_is_short(self) -> None:
        lines = (SOURCE_DIR / "README.md").read_text(encoding="utf-8").count("\n")
        self.assertLessEqual(lines, README_MAX_LINES,
                             "README.md is for those who run the benchmark: move the rest to docs/")

    def test_relative_links_resolve(self) -> None:
        for document in documents():
            with self.subTest(document=document.name):
                self.assertEqual(broken_links(document, document.read_text(encoding="utf-8")), [])

    def test_quoted_presets_exist(self) -> None:
        loaded = json.loads((SOURCE_DIR / "CMakePresets.json").read_text(encoding="utf-8"))
        presets = {kind: {preset["name"] for preset in loaded.get(kind, [])}
                   for kind in ("configurePresets", "buildPresets", "testPresets",
                                "workflowPresets")}
        for document in documents():
            with self.subTest(document=document.name):
                self.assertEqual(
                    missing_presets(document.read_text(encoding="utf-8"), presets), [])

    def test_quoted_compare_commands_exist(self) -> None:
        quoted = 0
        for document in documents():
            for arguments in compare_commands(document.read_text(encoding="utf-8")):
                quoted += 1
                with self.subTest(command=" ".join([COMPARE, *arguments])):
                    self.assertEqual(unknown_compare_parts(arguments), [])
        self.assertGreater(quoted, 0, "no bench/compare command found: is the parsing right?")


def listed_packages(text: str) -> list[str]:
    """The packages of .ci/packages: names split by blanks, `#` to the line's end a comment."""
    return [name for line in text.splitlines() for name in line.partition("#")[0].split()]


def imported_libraries(sources: list[Path]) -> set[str]:
    """The top modules these files import that are neither the standard library's nor one of
    the tree's own (a file or folder beside an importing file, or the package)."""
    own = {"primebench_compare"}
    imported: set[str] = set()
    for source in sources:
        own.update(path.stem for path in source.parent.iterdir())
        for node in ast.walk(ast.parse(source.read_text(encoding="utf-8"))):
            if isinstance(node, ast.Import):
                imported.update(alias.name.partition(".")[0] for alias in node.names)
            elif isinstance(node, ast.ImportFrom) and node.level == 0 and node.module:
                imported.add(node.module.partition(".")[0])
    return {name for name in imported - own if name not in sys.stdlib_module_names}


def stand_in_tools(folder: Path, installed: list[str]) -> dict[str, str]:
    """Debian's tools as .ci/run calls them, on a list of installed packages; apt-get and
    cmake write what they were asked into folder/log. The environment that finds them."""
    (folder / "installed").write_text("".join(f"{name}\n" for name in installed),
                                      encoding="utf-8")
    bodies = {"dpkg-query": f'grep -qxF -- "${{@: -1}}" {folder}/installed && '
                            'echo "install ok installed"',
              "dpkg": "echo i386",
              "apt-get": f'echo "apt-get $*" >> {folder}/log',
              "cmake": f'echo "cmake $*" >> {folder}/log'}
    for name, body in bodies.items():
        (folder / name).write_text(f"#!/bin/bash\n{body}\n", encoding="utf-8")
        (folder / name).chmod(0o755)
    return {**os.environ, "PATH": f"{folder}:{os.environ['PATH']}"}


class PackagesTest(unittest.TestCase):
    def test_every_imported_library_is_listed(self) -> None:
        # A test or the package importing a library that .ci/packages does not install works
        # on a developer's machine and fails on a new one.
        listed = set(listed_packages((SOURCE_DIR / ".ci/packages").read_text(encoding="utf-8")))
        sources = [path for folder in ("bench", "tests")
                   for path in (SOURCE_DIR / folder).rglob("*.py")]
        libraries = imported_libraries(sources)
        self.assertIn("scipy", libraries)
        self.assertEqual(sorted(name for name in libraries if f"python3-{name}" not in listed),
                         [])

    def test_ci_run_installs_the_missing_packages_of_the_list(self) -> None:
        # It asks apt-get for exactly the missing packages of .ci/packages, then runs the test
        # workflow, or with --install-only (what the README tells a newcomer) no build.
        listed = listed_packages((SOURCE_DIR / ".ci/packages").read_text(encoding="utf-8"))
        missing = [name for name in listed if name in ("wine32:i386", "python3-jsonschema")]
        self.assertEqual(len(missing), 2)
        install = ["apt-get update",
                   f"apt-get install -y --no-install-recommends {' '.join(missing)}"]
        with tempfile.TemporaryDirectory() as folder:
            tools = Path(folder)
            environment = stand_in_tools(tools, [name for name in listed if name not in missing])
            for arguments, build in ((["--install-only"], []),
                                     ([], ["cmake --workflow --preset test"])):
                with self.subTest(arguments=arguments):
                    (tools / "log").write_text("", encoding="utf-8")
                    run = subprocess.run(["bash", str(SOURCE_DIR / ".ci/run"), *arguments],
                                         env=environment, capture_output=True, text=True,
                                         check=False)
                    self.assertEqual(run.returncode, 0, run.stderr)
                    self.assertEqual((tools / "log").read_text(encoding="utf-8").splitlines(),
                                     install + build)
        readme = (SOURCE_DIR / "README.md").read_text(encoding="utf-8")
        self.assertIn("bash .ci/run --install-only", command_lines(readme))

    def test_the_list_and_the_imports_are_read(self) -> None:
        self.assertEqual(listed_packages("# a b\nc d  # e\n\n  f\n"), ["c", "d", "f"])
        with tempfile.TemporaryDirectory() as folder:
            source = Path(folder) / "a_test.py"
            (Path(folder) / "helper.py").write_text("", encoding="utf-8")
            source.write_text("import os, scipy.stats\nfrom helper import x\nfrom . import y\n"
                              "from jinja2 import Template\n'''\nimport nothing\n'''\n",
                              encoding="utf-8")
            self.assertEqual(imported_libraries([source]), {"scipy", "jinja2"})


class CheckerTest(unittest.TestCase):
    """The checks themselves, on small documents with one fault each."""

    def test_finds_a_broken_link_and_a_missing_heading(self) -> None:
        text = ("[ok](README.md) [gone](docs/nowhere.md) [web](https://example.org/x)\n"
                "[heading](README.md#no-such-heading) ![image](docs/compare-chart.svg)\n"
                "```\n[in code](not/a/link.md)\n```\n")
        self.assertEqual(broken_links(SOURCE_DIR / "README.md", text), [
            "docs/nowhere.md: no such file",
            "README.md#no-such-heading: no heading #no-such-heading in README.md"])

    def test_finds_a_missing_preset_of_each_kind(self) -> None:
        presets = {"configurePresets": {"a"}, "buildPresets": {"a"}, "testPresets": {"a"},
                   "workflowPresets": {"a"}}
        text = ("```sh\ncmake --workflow --preset a && cmake --workflow --preset b  # x\n"
                "ctest --preset c\n```\nand `cmake --build --preset d`, `cmake --preset a`\n")
        self.assertEqual(missing_presets(text, presets), [
            "cmake --workflow --preset b: no workflowPresets entry named b",
            "ctest --preset c: no testPresets entry named c",
            "cmake --build --preset d: no buildPresets entry named d"])

    def test_finds_an_unknown_compare_command_and_option(self) -> None:
        self.assertEqual(unknown_compare_parts(["history", "--build", "g++-O3"]), [])
        self.assertEqual(unknown_compare_parts(["--no-such-option"]),
                         [f"{COMPARE} --no-such-option: --no-such-option is not in its --help"])
        self.assertEqual(unknown_compare_parts(["no-such-command"]),
                         [f"{COMPARE} no-such-command: no-such-command is not a command of "
                          f"{COMPARE}"])


if __name__ == "__main__":
    unittest.main()
