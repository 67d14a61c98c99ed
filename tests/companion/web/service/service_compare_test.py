"""The results service as a real process on its store (SQLite or PostgreSQL, as the fixture
started it): machines compared, on the page and in the API.

    service_compare_test.py SERVICE_STATE.json"""

from __future__ import annotations

import re
import unittest
import uuid

from compare_support import recorded_copies
from service_case import ADDRESS, ServiceCase, TAG, page, ranked, session_ids, upload
from service_support import get_json, timed_document
from primebench_compare.model.upload import Upload
from primebench_compare.report import render


class CompareTest(ServiceCase):
    def test_the_compare_page_and_api_stand_on_the_same_session(self) -> None:
        run = uuid.uuid4().hex[:8]
        sha = self.release(f"stand-{run}")
        machine, own = f"stand-{TAG}-{run}", f"own-{TAG}-{run}"
        cpu = f"Stand CPU {run}"
        ranked_one = timed_document(machine, cpu, 0.1, sha)
        # After it: a complete session flagged (steal reported above 1 %), and an interrupted one.
        flagged = timed_document(machine, cpu, 0.09, sha, steal=3.5)
        interrupted = timed_document(machine, cpu, 0.05, sha, rounds=3, status="interrupted")
        own_build = timed_document(own, cpu, 0.12, steal=2.0)
        for document in (ranked_one, flagged, interrupted, own_build):
            self.sent(document, self.upload_token)
        api = get_json(ADDRESS, f"/api/compare?machine={machine}&machine={own}")
        self.assertEqual(api["sessions"], [ranked_one.uuid, own_build.uuid])
        self.assertEqual(api["ranked"], [True, False])
        self.assertEqual(api["flags"], [[], ["steal 2.0 %"]])
        ids = {**session_ids(machine), **session_ids(own)}
        compared = page(f"/compare?m={machine}&m={own}")
        stands = compared.split('<ul id="stands">')[1].split("</ul>")[0]
        self.assertEqual(re.findall(r'href="/session/(\d+)"', stands),
                         [str(ids[ranked_one.uuid]), str(ids[own_build.uuid])])
        self.assertIn("steal 2.0 %", stands)
        build = ranked_one.session.builds[0]
        shown = render.figure_words(build.figure, build.figure_low, build.figure_high,
                                    build.resolved)
        self.assertIn(f"<td>{shown} (1.00)</td>", compared)
        self.assertNotIn('id="merged-rates"', compared)  # neither ran copies
        headline = page(f"/machine?name={machine}").split('<p id="standing">')[1]
        self.assertTrue(headline.startswith(
            f"Ranked by its latest clean session of a release program, session "
            f'<a href="/session/{ids[ranked_one.uuid]}">{ids[ranked_one.uuid]}</a>'), headline)
        self.assertIn(machine, ranked())

    def test_the_compare_page_shows_the_rates_of_machines_that_ran_copies(self) -> None:
        run = uuid.uuid4().hex[:8]
        copies, alone = f"copies-{TAG}-{run}", f"alone-{TAG}-{run}"
        session, runs = recorded_copies()
        self.sent(Upload(str(uuid.uuid4()), copies, session, runs), self.upload_token)
        self.sent(timed_document(alone, "CPU", 0.1), self.upload_token)
        compared = page(f"/compare?m={copies}&m={alone}")
        rates = compared.split('<table id="merged-rates">')[1].split("</table>")[0]
        self.assertEqual(re.findall(r"<tr><td>.*?</tr>", rates), [
            "<tr><td>release</td><td>1</td><td>61.3 [49.2, 63.8] (1.00)</td><td>–</td></tr>",
            "<tr><td>release</td><td>2</td><td>120.3 [108.4, 125.7] (1.00)</td><td>–</td></tr>"])
        chart = compared[compared.index('aria-label="runs a second per build, copies asked'):]
        self.assertEqual(re.findall(r">([^<]*(?:runs/s|· 1 ·|· 2 ·)[^<]*)</text>", chart),
                         [f"release · 1 · {copies}", "61.3 runs/s 1.00×",
                          f"release · 2 · {copies}", "120.3 runs/s 1.00×"])

    def test_the_compare_chooser_offers_only_machines_a_comparison_can_show(self) -> None:
        prefix = f"chooser-{TAG}-{uuid.uuid4().hex[:6]}"
        for suffix, status in (("interrupted", "interrupted"), ("shown", "complete")):
            document = timed_document(f"{prefix}-{suffix}", "CPU", 0.1, status=status)
            self.assertEqual(upload(document.to_bytes(), self.upload_token)[0], 201)
        chooser = page(f"/compare?q={prefix}")
        self.assertIn(f"{prefix}-shown", chooser)
        self.assertNotIn(f"{prefix}-interrupted", chooser)


if __name__ == "__main__":
    unittest.main(verbosity=2)
