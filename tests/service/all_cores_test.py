"""The all-cores ranking on the running service: sessions of copies uploaded as a
session sends them, ranked by runs a second, highest first, beside the single-core
ranking's sessions (which are not in it), with what the list is and which way is
better, as the published OpenAPI document says.

    all_cores_test.py SERVICE_STATE.json"""

from __future__ import annotations

import json
import unittest
import uuid
from dataclasses import replace

import jsonschema

# The published document's schemas read as JSON Schema; and the service's state, which
# that module reads from the command line on import.
from openapi_test import ADDRESS, DB, as_json_schema
from service_support import DATA, call, make_token, upload_document
from compare_support import recorded
from primebench_compare.figures import rates, stats
from primebench_compare.model import Options, Session
from primebench_compare.model.upload import Upload


def copies_upload(machine: str, slower: float = 1.0) -> Upload:
    """The recorded session of 1 and 2 copies, each run taking `slower` times as long."""
    runs = [replace(run, process_seconds=run.process_seconds * slower,
                    ended_seconds=run.ended_seconds * slower)
            for run in recorded("copies/release-1-and-2")]
    options = Options(6, warmup=0, copies=[1, 2], window_seconds=0.2)
    marked, builds, shift = stats.session_figures(runs, ["release"], {}, "release", options)
    here = Session.read(DATA / "this-machine-summary.json")
    builds[0].facts = here.builds[0].facts
    session = Session("2027-01-05T01:30:00+00:00", here.machine, builds, options, 6,
                      shift=shift, rates=rates.rate_summaries(marked, options.target_percent))
    return Upload(str(uuid.uuid4()), machine, session, marked)


class AllCoresTest(unittest.TestCase):
    def test_sessions_of_copies_ranked_by_rate_higher_first(self) -> None:
        token = make_token(DB, f"all-cores-{uuid.uuid4().hex[:8]}", "upload")
        tag = uuid.uuid4().hex[:8]
        fast, slow, single = (f"all-cores-fast-{tag}", f"all-cores-slow-{tag}",
                              f"all-cores-single-{tag}")
        for document in (copies_upload(slow, 2.0), copies_upload(fast),
                         upload_document(machine=single)):
            status, _, body = call(ADDRESS, "POST", "/api/sessions", document.to_bytes(), token)
            self.assertEqual(status, 201, body)
        status, _, body = call(ADDRESS, "GET", "/api/all-cores?all=1&limit=500")
        self.assertEqual(status, 200, body)
        answer = json.loads(body)
        self.assertEqual(answer["kind"], "all-cores")
        self.assertTrue(answer["order"].startswith("higher is better"))
        mine = [row for row in answer["items"] if row["machine"].endswith(tag)]
        self.assertEqual([row["machine"] for row in mine], [fast, slow])
        self.assertEqual([row["copies"] for row in mine], [2, 2])
        self.assertAlmostEqual(mine[0]["rate"], 120.3, places=1)
        self.assertAlmostEqual(mine[1]["rate"], 120.3 / 2, places=1)
        self.assertAlmostEqual(mine[0]["scaling"], 0.985, places=3)
        rates_in_order = [row["rate"] for row in answer["items"]]
        self.assertEqual(rates_in_order, sorted(rates_in_order, reverse=True))
        # Own builds count only when every machine is asked for, as in the single-core one.
        default = json.loads(call(ADDRESS, "GET", "/api/all-cores?limit=500")[2])
        self.assertFalse([row for row in default["items"] if row["machine"].endswith(tag)])
        # The page says the same, in the same order, each rate with its interval.
        status, _, page = call(ADDRESS, "GET", "/all-cores?all=1")
        text = page.decode()
        self.assertEqual(status, 200)
        self.assertIn('<p id="order">Higher is better.', text)
        self.assertLess(text.index(f">{fast}</a>"), text.index(f">{slow}</a>"))
        self.assertIn(f">{fast}</a></td><td class=\"words\">AMD EPYC</td><td>2</td>"
                      f"<td>120.3 [108.4, 125.7]</td><td>0.985 [0.955, 1.101]</td>", text)
        self.assertNotIn(f">{fast}</a>", call(ADDRESS, "GET", "/all-cores")[2].decode())
        # As published.
        document = as_json_schema(json.loads(call(ADDRESS, "GET", "/api/openapi.json")[2]))
        schema = document["paths"]["/api/all-cores"]["get"]["responses"]["200"]["content"][
            "application/json"]["schema"]
        resolver = jsonschema.RefResolver.from_schema(document)
        jsonschema.Draft4Validator(schema, resolver=resolver).validate(answer)
        with self.assertRaises(jsonschema.ValidationError):
            jsonschema.Draft4Validator(schema, resolver=resolver).validate(
                {**answer, "items": [{**mine[0], "rate": "fast"}]})


if __name__ == "__main__":
    unittest.main()
