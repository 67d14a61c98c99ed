"""The shared page of a session, read by a real browser: headless Chromium
loads it with every network request bound to fail, and must log no console
message, show the table rows and draw the chart; at 1280 px, driven by
Selenium, the page does not scroll sideways and shows what the text table
shows. A screenshot is left in the output folder.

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

from dataclasses import replace

from compare_support import DATA
from primebench_compare.report import html_page, render
from primebench_compare.model import Session

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
except ImportError:  # skipped below, unless in CI
    webdriver = None

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
CHROMEDRIVER = shutil.which("chromedriver")
FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         # Nothing listens there, so any request the page made would fail and be logged.
         "--proxy-server=127.0.0.1:9", "--enable-logging=stderr", "--v=0",
         "--window-size=1280,1500"]
WIDTH = 1280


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
                self.assertRegex(dom, rf'<tr><td class="words">{re.escape(build.name)}</td>'
                                      rf"<td>{build.runs}</td>")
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



def made_up_session() -> Session:
    """The recorded session with the widest cells a table can have: a long
    build name, an unreliable verdict, an interrupted status."""
    session = Session.read(DATA / "this-machine-summary.json")
    wide = replace(session.builds[1], name="clang++-O3-native-with-a-long-name")
    assert wide.comparison is not None
    wide.comparison = replace(wide.comparison, verdict="slower", low=1.012, reliable=False)
    session.builds.append(wide)
    session.status, session.stopped_by, session.rounds = "interrupted", "SIGINT", 7
    return session


@unittest.skipIf((CHROMIUM is None or CHROMEDRIVER is None or webdriver is None)
                 and os.environ.get("CI") != "true",
                 "chromium, its driver or Selenium not installed (Debian: chromium "
                 "chromium-driver python3-selenium)")
class AtWidthTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        options = webdriver.ChromeOptions()
        options.binary_location = str(CHROMIUM)
        for flag in FLAGS[:-1]:
            options.add_argument(flag)
        options.add_argument(f"--user-data-dir={OUTPUT / 'profile-width'}")
        cls.driver = webdriver.Chrome(service=Service(str(CHROMEDRIVER)), options=options)
        cls.driver.set_window_size(WIDTH, 900)

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()

    def test_fits_and_shows_the_table_columns_warnings_and_labels(self):
        cases = [("recorded, no median met its target",
                  Session.read(DATA / "this-machine-summary.json")),
                 ("made up, with the widest cells", made_up_session())]
        for name, session in cases:
            with self.subTest(name):
                path = OUTPUT / f"width-{len(name)}.html"
                path.write_text(html_page.page(session, (DATA / "this-machine-chart.svg")
                                               .read_text()))
                self.driver.get(path.as_uri())
                page_width, view_width = self.driver.execute_script(
                    "return [document.documentElement.scrollWidth, window.innerWidth]")
                self.assertLessEqual(page_width, view_width)
                headers = [cell.text.replace("\n", " ") for cell in
                           self.driver.find_elements(By.CSS_SELECTOR, "#builds th")]
                self.assertEqual(headers, render.table_header(session))
                first = [cell.text for cell in
                         self.driver.find_elements(By.CSS_SELECTOR, "#builds tbody tr td")][:13]
                self.assertEqual(first, render.table_rows(session)[0])
                warnings = self.driver.find_element(By.CSS_SELECTOR, "ul.warnings").text
                self.assertIn(f"{len(session.short_of_target)} figures are short of the ±1 % "
                              f"target (release ±11.6 %, g++-O2 ±18.4 %, ", warnings)
                labels = [e.text for e in self.driver.find_elements(By.TAG_NAME, "dt")]
                self.assertIn("Load average (1, 5, 15 min)", labels)
                self.assertNotIn("cpu_model", labels)
                self.driver.save_screenshot(str(OUTPUT / f"width-{len(name)}.png"))


if __name__ == "__main__":
    OUTPUT = Path(sys.argv[1])
    OUTPUT.mkdir(parents=True, exist_ok=True)
    unittest.main(argv=sys.argv[:1], verbosity=2)
