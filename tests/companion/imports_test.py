#!/usr/bin/env python3
"""The package's import graph, read from its source with ast (imports inside
functions too): every arrow runs down the layers, or stays inside one package,
and no two modules import each other, directly or round a longer circle. Inside
web/ the same holds for its floors: the modules both faces share, below the
service and the pages, which never import each other, each with its application
on top (and the service's routers between); and no function of web/ grows past
MAX_FUNCTION lines."""

from __future__ import annotations

import ast
import sys
import tempfile
import unittest
from pathlib import Path

PACKAGE = Path(__file__).resolve().parents[2] / "bench" / "primebench_compare"
ROOT = "primebench_compare"

# Bottom to top: a module may import its own package and those below it.
LAYERS = ("checks interpreter kept", "model", "session", "figures", "report", "store", "fleet", "web",
          "commands", "cli")
RANK = {name: rank for rank, names in enumerate(LAYERS) for name in names.split()}


def module_name(path: Path, package: Path = PACKAGE) -> str:
    parts = path.relative_to(package.parent).with_suffix("").parts
    return ".".join(parts[:-1] if parts[-1] == "__init__" else parts)


def imports(package: Path = PACKAGE) -> dict[str, set[str]]:
    """Each module of the package and the modules of the package it imports."""
    modules = {module_name(path, package): path for path in package.rglob("*.py")}
    graph: dict[str, set[str]] = {}
    for name, path in modules.items():
        here = name if path.name == "__init__.py" else name.rpartition(".")[0]
        found: set[str] = set()
        for node in ast.walk(ast.parse(path.read_text(), str(path))):
            if isinstance(node, ast.ImportFrom):
                base = node.module or ""
                if node.level:
                    anchor = here.split(".")[:len(here.split(".")) - node.level + 1]
                    base = ".".join(anchor + ([base] if base else []))
                for alias in node.names:
                    whole = f"{base}.{alias.name}"
                    found.add(whole if whole in modules else base)
            elif isinstance(node, ast.Import):
                found.update(alias.name for alias in node.names)
        graph[name] = {target for target in found if target in modules and target != name}
    return graph


def layer(module: str) -> str:
    parts = module.split(".")
    return parts[1] if len(parts) > 1 else ""


def upward(graph: dict[str, set[str]]) -> list[str]:
    return sorted(f"{source} -> {target}" for source, targets in graph.items()
                  for target in targets
                  if layer(source) and layer(target)
                  and RANK[layer(target)] > RANK[layer(source)])


# web/'s floors, bottom first: the modules the two faces share (web/*.py), each face's
# parts, the service's routers, each face's application.
WEB = f"{ROOT}.web"
MAX_FUNCTION = 80


def web_floor(module: str) -> tuple[int, str | None]:
    """The floor of a module of web/ and its face (service or pages; None when shared)."""
    parts = module.split(".")[2:]
    face = parts[0] if len(parts) > 1 and parts[0] in ("service", "pages") else None
    if face is None:
        return 0, None
    if parts[1:] == ["app"]:
        return 3, face
    return (2 if parts[1] == "routes" else 1), face


def across_web(graph: dict[str, set[str]]) -> list[str]:
    """The arrows inside web/ that run up its floors or from one face to the other."""
    found = []
    for source, targets in graph.items():
        for target in targets:
            if not (source.startswith(WEB + ".") and target.startswith(WEB + ".")):
                continue
            (low, face), (high, other) = web_floor(source), web_floor(target)
            if high > low or (face and other and face != other):
                found.append(f"{source} -> {target}")
    return sorted(found)


def long_functions(package: Path, most: int = MAX_FUNCTION) -> list[str]:
    """The functions of a package (methods and nested ones too) of more than most lines."""
    found = []
    for path in sorted(package.rglob("*.py")):
        for node in ast.walk(ast.parse(path.read_text(), str(path))):
            if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
                lines = (node.end_lineno or node.lineno) - node.lineno + 1
                if lines > most:
                    found.append(f"{path.relative_to(package)}:{node.lineno} {node.name}: "
                                 f"{lines} lines")
    return found


def circles(graph: dict[str, set[str]]) -> list[list[str]]:
    """The strongly connected parts of more than one module (Tarjan's)."""
    index: dict[str, int] = {}
    low: dict[str, int] = {}
    stack: list[str] = []
    found: list[list[str]] = []

    def visit(node: str) -> None:
        index[node] = low[node] = len(index)
        stack.append(node)
        for target in sorted(graph[node]):
            if target not in index:
                visit(target)
                low[node] = min(low[node], low[target])
            elif target in stack:
                low[node] = min(low[node], index[target])
        if low[node] == index[node]:
            part: list[str] = []
            while True:
                member = stack.pop()
                part.append(member)
                if member == node:
                    break
            if len(part) > 1:
                found.append(sorted(part))

    for node in sorted(graph):
        if node not in index:
            visit(node)
    return found


class ImportGraph(unittest.TestCase):
    def test_every_package_has_a_layer(self) -> None:
        self.assertEqual(sorted({layer(name) for name in imports()} - set(RANK) - {""}), [])

    def test_no_arrow_runs_up(self) -> None:
        self.assertEqual(upward(imports()), [])

    def test_no_circle(self) -> None:
        self.assertEqual(circles(imports()), [])

    def test_web_runs_down_its_floors_and_its_faces_stay_apart(self) -> None:
        self.assertEqual(across_web(imports()), [])

    def test_no_function_of_web_is_long(self) -> None:
        self.assertEqual(long_functions(PACKAGE / "web"), [])

    def test_the_checks_find_what_they_look_for(self) -> None:
        graph = {f"{ROOT}.session.a": {f"{ROOT}.store.b"}, f"{ROOT}.store.b": {f"{ROOT}.model.c"},
                 f"{ROOT}.model.c": {f"{ROOT}.model.d"}, f"{ROOT}.model.d": {f"{ROOT}.model.c"}}
        self.assertEqual(upward(graph), [f"{ROOT}.session.a -> {ROOT}.store.b"])
        self.assertEqual(circles(graph), [[f"{ROOT}.model.c", f"{ROOT}.model.d"]])
        web = {f"{WEB}.service.app": {f"{WEB}.pages.views", f"{WEB}.service.routes.a"},
               f"{WEB}.pages.app": {f"{WEB}.ranking", f"{WEB}.pages.views"},
               f"{WEB}.ranking": {f"{WEB}.pages.views"},
               f"{WEB}.service.deps": {f"{WEB}.service.routes.a", f"{WEB}.access"}}
        self.assertEqual(across_web(web), [f"{WEB}.ranking -> {WEB}.pages.views",
                                           f"{WEB}.service.app -> {WEB}.pages.views",
                                           f"{WEB}.service.deps -> {WEB}.service.routes.a"])
        with tempfile.TemporaryDirectory() as folder:
            long = "def f():\n" + "    x = 1\n" * MAX_FUNCTION
            (Path(folder) / "m.py").write_text(f"{long}\ndef g():\n    return 1\n")
            self.assertEqual(long_functions(Path(folder)), [f"m.py:1 f: {MAX_FUNCTION + 1} lines"])


if __name__ == "__main__":
    sys.exit(unittest.main())
