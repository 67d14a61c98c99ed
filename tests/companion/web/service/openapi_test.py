"""The service's published OpenAPI document against real traffic: an upload
body as bench/compare push sends it (read back from a history), and the
service's real answers to it and to the reads, each validated with
jsonschema against the document fetched from the running service, its $refs
resolved within the whole document. OpenAPI 3.0's "nullable" is read as
JSON Schema's type null.

    openapi_test.py SERVICE_STATE.json"""

from __future__ import annotations

import copy
import json
import sys
import tempfile
import unittest
import uuid
from dataclasses import fields
from pathlib import Path
from typing import Any
from urllib.parse import quote

import jsonschema

from service_support import (call, make_token, serve_command, state, timed_document,
                             upload_document)
from primebench_compare.model import (RUN_COLUMNS, SESSION_KEYS, SUMMARY_KEYS, Machine,
                                      Options, Shift)
from primebench_compare.model.upload_form import (BUILD_FORMS, MACHINE_FORMS, OPTIONS_FORMS,
                                                  RUN_FORMS, SESSION_FORMS, SHIFT_FORMS)
from primebench_compare import store
from primebench_compare.model.names import NAME_BYTES, PROCESSOR_BYTES

SERVICE = state(sys.argv.pop(1))
ADDRESS, DB = SERVICE["address"], SERVICE["db"]
DOCS = Path(__file__).resolve().parents[4] / "docs" / "server.md"
TAG = "sqlite" if not DB.startswith("postgresql") else "postgresql"


def as_json_schema(node: Any) -> Any:
    """An OpenAPI 3.0 schema as JSON Schema: a nullable node also takes null."""
    if isinstance(node, list):
        return [as_json_schema(item) for item in node]
    if not isinstance(node, dict):
        return node
    found = {key: as_json_schema(value) for key, value in node.items() if key != "nullable"}
    return {"anyOf": [found, {"type": "null"}]} if node.get("nullable") else found


class PublishedDocument(unittest.TestCase):
    document: dict[str, Any]

    @classmethod
    def setUpClass(cls) -> None:
        status, _, body = call(ADDRESS, "GET", "/api/openapi.json")
        assert status == 200, body
        cls.document = as_json_schema(json.loads(body))

    def check(self, schema: dict[str, Any], instance: object) -> None:
        """Raises jsonschema's ValidationError when instance is not of schema."""
        resolver = jsonschema.RefResolver.from_schema(self.document)
        jsonschema.Draft4Validator(schema, resolver=resolver).validate(instance)

    def answer(self, path: str, method: str, status: int) -> dict[str, Any]:
        content = self.document["paths"][path][method]["responses"][str(status)]["content"]
        return dict(content["application/json"]["schema"])

    def test_an_upload_and_the_answers_are_as_published(self) -> None:
        machine = f"openapi-{TAG}-{uuid.uuid4().hex[:8]}"
        made = upload_document(machine=machine)
        with tempfile.TemporaryDirectory() as folder:  # push reads the session from a history
            db = store.open_store(store.location(str(Path(folder, "h.sqlite"))),
                                  create=True)
            try:
                store.store_upload(db, made.uuid, made.session, made.runs, machine, None)
                body = store.load_upload(db, made.uuid).to_bytes()
            finally:
                db.close()
        upload = self.document["paths"]["/api/sessions"]["post"]
        self.check(upload["requestBody"]["content"]["application/json"]["schema"],
                   json.loads(body))
        token = make_token(DB, f"openapi-{uuid.uuid4().hex[:8]}", "upload")
        status, _, answer = call(ADDRESS, "POST", "/api/sessions", body, token)
        self.assertEqual(status, 201, answer)
        # A ranked machine of a processor of its own (accepted, if the review held it).
        sha, cpu = uuid.uuid4().hex * 2, f"OpenAPI CPU {uuid.uuid4().hex[:8]}"
        with tempfile.TemporaryDirectory() as folder:
            Path(folder, "SHA256SUMS").write_text(f"{sha}  openapi/primebench\n")
            serve_command(DB, "release", "add", str(Path(folder, "SHA256SUMS")))
        ranked = timed_document(machine + "-ranked", cpu, 0.1, sha)
        self.assertEqual(call(ADDRESS, "POST", "/api/sessions", ranked.to_bytes(), token)[0], 201)
        serve_command(DB, "review", "accept", ranked.uuid)
        reads = [("/api/sessions", "post", 201, answer),
                 ("/api/processors", "get", 200,
                  call(ADDRESS, "GET", f"/api/processors?q={quote(cpu)}")[2]),
                 ("/api/processors/{name}", "get", 200,
                  call(ADDRESS, "GET", f"/api/processors/{quote(cpu)}")[2]),
                 ("/api/processors/{name}", "get", 404,
                  call(ADDRESS, "GET", "/api/processors/no%20such%20processor")[2]),
                 ("/api/sessions", "get", 200,
                  call(ADDRESS, "GET", f"/api/sessions?machine={quote(machine)}")[2]),
                 ("/api/sessions/{key}", "get", 200,
                  call(ADDRESS, "GET", f"/api/sessions/{made.uuid}")[2]),
                 ("/api/compare", "get", 200,
                  call(ADDRESS, "GET", f"/api/compare?machine={quote(machine)}")[2]),
                 ("/api/sessions/{key}", "get", 404,
                  call(ADDRESS, "GET", f"/api/sessions/{uuid.uuid4()}")[2]),
                 ("/api/sessions", "post", 422,
                  call(ADDRESS, "POST", "/api/sessions", b"[]", token)[2])]
        for path, method, status, text in reads:
            with self.subTest(path=path, method=method, status=status):
                self.check(self.answer(path, method, status), json.loads(text))
        # The schemas are strict enough to catch an answer that changed its keys.
        self.assertEqual(json.loads(reads[1][3])["items"][0]["name"], cpu)
        served = json.loads(reads[5][3])
        self.assertEqual(served["summary"]["builds"][0]["name"], "release")
        for edit in (lambda d: d["summary"]["builds"][0].pop("median_seconds"),
                     lambda d: d["summary"]["machine"].__setitem__("cores", 2),
                     lambda d: d["runs"][0].__setitem__("printed_seconds", "0.1")):
            changed = copy.deepcopy(served)
            edit(changed)
            with self.assertRaises(jsonschema.ValidationError):
                self.check(self.answer("/api/sessions/{key}", "get", 200), changed)

    def test_an_upload_of_runs_alone_is_as_published(self) -> None:
        # The hand-written document of docs/server.md, and the runner's form of it.
        written = DOCS.read_text().split("### Runs alone, written by hand", 1)[1]
        by_hand = json.loads(written.split("```json\n", 1)[1].split("```", 1)[0])
        upload = self.document["paths"]["/api/sessions"]["post"]["requestBody"]
        self.assertIn("or none: an upload of runs alone", upload["description"])
        schema = upload["content"]["application/json"]["schema"]
        self.check(schema, by_hand)
        for edit in (lambda d: d["runs"][0].pop("printed_seconds"),
                     lambda d: d["runs"][0].__setitem__("cores", 2)):
            changed = copy.deepcopy(by_hand)
            edit(changed)
            with self.assertRaises(jsonschema.ValidationError):
                self.check(schema, changed)

    def test_the_published_bounds_of_names_are_the_enforced_ones(self) -> None:
        self.maxDiff = None
        published = {}
        for path, methods in self.document["paths"].items():
            for method, operation in methods.items():
                for parameter in operation.get("parameters", []):
                    if parameter["name"] in ("machine", "build", "q"):
                        published[f"{method} {path} {parameter['name']}"] = \
                            parameter["schema"].get("maxLength")
        for name, schema in self.document["components"]["schemas"].items():
            for key in ("machine_name", "name", "build", "cpu_model"):
                found = schema.get("properties", {}).get(key)
                if found is not None and "maxLength" in str(found):
                    found = found["anyOf"][0] if "anyOf" in found else found  # nullable
                    published[f"{name}.{key}"] = found.get("maxLength")
        self.assertEqual(
            {where: most for where, most in published.items()},
            {where: PROCESSOR_BYTES if where.endswith((" q", ".cpu_model")) else NAME_BYTES
             for where in published})
        self.assertGreaterEqual(len(published), 8)
        # The bound holds where it is published: one byte more is refused, with why.
        token = make_token(DB, f"bounds-{uuid.uuid4().hex[:8]}", "upload")
        longest = f"n{uuid.uuid4().hex}".ljust(NAME_BYTES, "n")
        for name, status in ((longest, 201), (longest + "n", 422)):
            with self.subTest(length=len(name)):
                sent = call(ADDRESS, "POST", "/api/sessions",
                            upload_document(machine=name).to_bytes(), token)
                self.assertEqual(sent[0], status, sent[2])
                listed = call(ADDRESS, "GET", f"/api/sessions?machine={name}")
                self.assertEqual(listed[0], 200 if status == 201 else 422, listed[2])
        self.assertIn("65 bytes in UTF-8, more than the 64 a name may have",
                      json.loads(sent[2])["error"])
        self.assertIn("at most 64 characters", json.loads(listed[2])["error"])

    def test_the_forms_hold_the_models_keys(self) -> None:
        def keys(forms: Any, served: bool) -> list[str]:
            return [field.alias for field in forms[served].__fields__.values()]
        for forms, declared in ((BUILD_FORMS, [k.key for k in SUMMARY_KEYS]),
                                (SESSION_FORMS, [k.key for k in SESSION_KEYS]),
                                (MACHINE_FORMS, [f.name for f in fields(Machine)]),
                                (OPTIONS_FORMS, [f.name for f in fields(Options)]),
                                (SHIFT_FORMS, [f.name for f in fields(Shift)]),
                                (RUN_FORMS, ["kind", *RUN_COLUMNS])):
            for served in (False, True):
                self.assertEqual(keys(forms, served), declared)


if __name__ == "__main__":
    unittest.main(verbosity=2)
