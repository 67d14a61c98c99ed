#!/usr/bin/env python3
"""The package's import graph, read from its source with ast (imports inside
functions too): every arrow runs down the layers, or stays inside one package,
and no two modules import each other, directly or round a longer circle."""

from __future__ import annotations

import ast
import sys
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

    def test_the_checks_find_what_they_look_for(self) -> None:
        graph = {f"{ROOT}.session.a": {f"{ROOT}.store.b"}, f"{ROOT}.store.b": {f"{ROOT}.model.c"},
                 f"{ROOT}.model.c": {f"{ROOT}.model.d"}, f"{ROOT}.model.d": {f"{ROOT}.model.c"}}
        self.assertEqual(upward(graph), [f"{ROOT}.session.a -> {ROOT}.store.b"])
        self.assertEqual(circles(graph), [[f"{ROOT}.model.c", f"{ROOT}.model.d"]])


if __name__ == "__main__":
    sys.exit(unittest.main())
