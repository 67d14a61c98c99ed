"""The shared page of a session, read by a real browser: headless Chromium
loads it with every network request bound to fail, and must log no console
message, show the table rows and draw the chart. A screenshot is left in the
output folder.

Usage: html_page_test.py OUTPUT_DIR
"""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import sys
import unittest
from pathlib import Path

from compare_support import DATA
from primebench_compare import html_page
from primebench_compare.model import Session

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         # Nothing listens there, so any request the page made would fail and be logged.
         "--proxy-server=127.0.0.1:9", "--enable-logging=stderr", "--v=0",
         "--window-size=1400,1500"]


@unittest.skipIf(CHROMIUM is None and os.environ.get("CI") != "true",
                 "chromium not installed (Debian: chromium)")
class BrowserTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.document = Session.read(DATA / "this-machine-summary.json")
        cls.page = html_page.page(cls.document, (DATA / "this-machine-chart.svg").read_text())
        cls.path = OUTPUT / "report.html"
        cls.path.write_text(cls.page)
        shutil.rmtree(OUTPUT / "profile", ignore_errors=True)
        cls.browser = subprocess.run(
            [str(CHROMIUM), *FLAGS, f"--user-data-dir={OUTPUT / 'profile'}",
             f"--screenshot={OUTPUT / 'report.png'}", "--dump-dom", cls.path.as_uri()],
            capture_output=True, text=True, timeout=240)

    def test_no_console_messages_and_a_screenshot(self):
        self.assertEqual(self.browser.returncode, 0, self.browser.stderr[-2000:])
        console = [line for line in self.browser.stderr.splitlines() if "CONSOLE" in line]
        self.assertEqual(console, [])
        self.assertGreater((OUTPUT / "report.png").stat().st_size, 10_000)

    def test_rendered_table_and_chart(self):
        dom = self.browser.stdout
        for build in self.document.builds:
            with self.subTest(build.name):
                self.assertRegex(dom, rf"<tr><td>{re.escape(build.name)}</td><td>{build.runs}</td>")
        self.assertEqual(dom.count("<tr>"), len(self.document.builds) + 1)
        self.assertRegex(dom, r"<svg[^>]*>")
        self.assertIn(">release</tspan>", dom)  # gnuplot's label under the first bar

    def test_self_contained(self):
        # The chart's points refer to shapes in the page itself (href='#gpPt5'); nothing else.
        self.assertRegex(self.page, r"href='#")
        for outside in (r"""(?:src|href)\s*=\s*['"](?!#)""", r"""url\(\s*['"]?(?!#)""",
                        "@import", "<script", "<link"):
            with self.subTest(outside):
                self.assertNotRegex(self.page, outside)


if __name__ == "__main__":
    OUTPUT = Path(sys.argv[1])
    OUTPUT.mkdir(parents=True, exist_ok=True)
    unittest.main(argv=sys.argv[:1], verbosity=2)
