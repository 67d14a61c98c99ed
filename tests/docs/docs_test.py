"""The README and docs/ stay true to the tree: every relative link resolves
(to a file, and to a heading when it names one), every preset they quote
exists in CMakePresets.json, and every bench/compare command they quote
exists with the options it is quoted with.

    python3 docs_test.py SOURCE_DIR
"""

from __future__ import annotations

import json
import re
import shlex
import subprocess
import sys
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


def readme_packages(text: str) -> list[str]:
    """The packages of the README's apt-get install line."""
    for block in CODE_BLOCK.findall(text):
        joined = block.replace("\\\n", " ")
        for line in joined.splitlines():
            if line.strip().startswith("apt-get install "):
                return line.split()[2:]
    return []


def ci_packages(text: str) -> set[str]:
    """The packages .ci/run installs: every packages=(...) and packages+=(...) array."""
    found: set[str] = set()
    for body in re.findall(r"^packages\+?=\(([^)]*)\)", text, re.MULTILINE | re.DOTALL):
        found.update(body.split())
    return found


class PackagesTest(unittest.TestCase):
    def test_readme_packages_are_installed_by_ci(self) -> None:
        # What the README tells a new machine to install is what CI installs and
        # tests with; the README names those of the quick preset.
        named = readme_packages((SOURCE_DIR / "README.md").read_text(encoding="utf-8"))
        installed = ci_packages((SOURCE_DIR / ".ci" / "run").read_text(encoding="utf-8"))
        self.assertIn("python3-scipy", named)
        self.assertEqual([name for name in named if name not in installed], [])

    def test_the_lists_are_read(self) -> None:
        readme = "```sh\napt-get install a b \\\n    c\n```\n"
        self.assertEqual(readme_packages(readme), ["a", "b", "c"])
        self.assertEqual(ci_packages("packages=(a b)\n# x\npackages+=(c\n  d)\n"),
                         {"a", "b", "c", "d"})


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
