"""The results pages in a real browser: the service (started by a CTest
fixture, on SQLite or PostgreSQL) is given a release's sums and the sessions
of a local history, which the real bench/compare push uploads; headless
Chromium, driven by Selenium, follows the path from the machines to a
machine, a comparison and a build's timeline, checking every figure against
the uploaded sessions; a build named as a script stays text; every page fits
1280 and 390 px without sideways scrolling and every link and control is
reached by the keyboard. A screenshot of each page is left in OUTPUT_DIR.

Usage: pages_browser_test.py SERVICE_STATE OUTPUT_DIR"""

from __future__ import annotations

import shutil
import json
import os
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path
from urllib.parse import quote_plus

from selenium import webdriver
from selenium.common.exceptions import NoAlertPresentException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support import expected_conditions
from selenium.webdriver.support.wait import WebDriverWait

import pages_fixture as fixture
from compare_support import SCRIPT


def figure(value: float | None) -> str:
    return "–" if value is None else f"{value:.3f}"


def interval(build) -> str:
    """As the pages show it: four runs are too few for a 95 % interval of the median."""
    if build.median_low is None:
        return "–"
    return f"[{figure(build.median_low)}, {figure(build.median_high)}]"


class PagesInBrowserTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        service = json.loads(STATE.read_text())
        cls.base = f"http://{service['address']}"
        cls.folder = Path(tempfile.mkdtemp())
        cls.addClassCleanup(shutil.rmtree, cls.folder, ignore_errors=True)
        local = cls.folder / "history.sqlite"
        cls.made = fixture.fill(local)

        def compare(*argv: str, **env: str) -> str:
            done = subprocess.run([str(SCRIPT), *argv], capture_output=True, text=True,
                                  env={**os.environ, **env}, timeout=300)
            assert done.returncode == 0, done.stderr
            return done.stdout

        token = compare("serve", "token", "add", f"pages-{os.getpid()}", "--scope", "upload",
                        "--db", service["db"]).split()[0]
        compare("serve", "release", "add", str(fixture.sums_file(cls.folder / "SHA256SUMS")),
                "--db", service["db"])
        compare("push", cls.base, "--all", "--history", str(local), PRIMEBENCH_TOKEN=token)
        options = webdriver.ChromeOptions()
        options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
        for flag in ("--headless=new", "--no-sandbox", "--disable-gpu",
                     "--disable-dev-shm-usage", "--proxy-server=127.0.0.1:9",
                     "--proxy-bypass-list=127.0.0.1", f"--user-data-dir={cls.folder / 'profile'}"):
            options.add_argument(flag)
        cls.browser = webdriver.Chrome(
            service=Service(shutil.which("chromedriver") or
                                            "/usr/bin/chromedriver"),
            options=options)
        cls.width(1280)

        cls.addClassCleanup(cls.browser.quit)

    @classmethod
    def width(cls, pixels: int) -> None:
        cls.browser.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": pixels, "height": 1600, "deviceScaleFactor": 1, "mobile": pixels < 500})

    def open(self, path: str) -> None:
        self.browser.get(self.base + path)
        self.no_alert()

    def no_alert(self) -> None:
        with self.assertRaises(NoAlertPresentException):
            self.browser.switch_to.alert.text

    def column(self, table: str, header: str) -> list[str]:
        """The cells under the column headed so, found by its header's text."""
        headers = [cell.text for cell in self.browser.find_elements(
            By.CSS_SELECTOR, f"#{table} thead th")]
        self.assertIn(header, headers)
        return [row[headers.index(header)] for row in self.cells(table)]

    def follow(self, by: str, what: str) -> None:
        """Click a link or button and wait for the page it leads to: a click
        returns before the next page has loaded."""
        old = self.browser.find_element(By.TAG_NAME, "html")
        self.browser.find_elements(by, what)[0].click()
        WebDriverWait(self.browser, 60).until(expected_conditions.staleness_of(old))
        self.no_alert()

    def cells(self, table: str) -> list[list[str]]:
        return [[cell.text for cell in row.find_elements(By.TAG_NAME, "td")]
                for row in self.browser.find_elements(By.CSS_SELECTOR, f"#{table} tbody tr")]

    def session_id(self, machine: str) -> str:
        """The service's id of the machine's latest session, from the machine's page."""
        self.open("/machine?name=" + quote_plus(machine))
        return self.cells("sessions")[-1][0]

    def pages(self) -> dict[str, str]:
        hostile = quote_plus(fixture.HOSTILE)
        busy = self.session_id(fixture.BUSY)
        return {
            "machines": "/", "machines-all": "/?all=1",
            "machine": "/machine?name=" + quote_plus(fixture.QUIET),
            "compare": "/compare?m=" + quote_plus(fixture.QUIET) + "&m=busy+VM&m=laptop",
            "timeline": "/timeline?machine=" + quote_plus(fixture.QUIET) + "&build=release",
            "timeline-hostile": "/timeline?machine=busy+VM&build=" + hostile,
            "session": f"/session/{busy}",
        }

    def test_from_the_ranking_to_a_machine_a_comparison_and_a_timeline(self):
        quiet = self.made[fixture.QUIET]
        latest = quiet[-1][1].build("release")
        self.open("/")
        # Only the quiet box ran the release program in a clean session.
        self.assertEqual(self.cells("ranking"), [
            ["1", fixture.QUIET, figure(latest.median), interval(latest),
             "release program (release)", "AMD EPYC 7B13", "clean"]])
        self.open("/?all=1")
        ranked = [row[1] for row in self.cells("ranking")]
        self.assertEqual(ranked, [fixture.OWN, fixture.QUIET, fixture.BUSY])
        busy_row = self.cells("ranking")[2]
        busy_release = self.made[fixture.BUSY][0][1].build("release")
        self.assertEqual(busy_row[2:4], [figure(busy_release.median), interval(busy_release)])
        self.assertNotEqual(busy_row[3], "–")
        self.assertEqual(busy_row[4], "release program (release)")
        self.assertIn("disturbed runs", busy_row[6])
        self.assertIn("steal 3.5 %", busy_row[6])
        self.assertEqual(self.cells("ranking")[0][4], "own build (release)")

        self.open("/")
        self.follow(By.LINK_TEXT, fixture.QUIET)
        facts = dict(zip([e.text for e in self.browser.find_elements(By.TAG_NAME, "dt")],
                         [e.text for e in self.browser.find_elements(By.TAG_NAME, "dd")]))
        self.assertEqual(facts["CPU"], "AMD EPYC 7B13")
        self.assertEqual(facts["CPU time taken by the hypervisor (steal)"], "0.2 %")
        self.assertNotIn("cpu_model", self.browser.page_source)
        self.assertEqual(len(self.cells("sessions")), len(quiet))

        self.browser.find_element(By.CSS_SELECTOR, f"input[name=m][value='{fixture.BUSY}']").click()
        self.follow(By.XPATH, "//button[text()='Compare']")
        busy = self.made[fixture.BUSY][0][1]
        table = self.cells("merged")
        self.assertEqual(table[0][0], "release ≠")  # made at other commits
        self.assertEqual(table[0][1], figure(latest.median) + " (1.00)")
        ratio = busy.build("release").median / latest.median
        self.assertEqual(table[0][2], f"{figure(busy.build('release').median)} ({ratio:.2f})")
        self.assertIn("release: the program differs between machines (commit)",
                      self.browser.page_source)
        link = self.browser.find_element(By.ID, "link").get_attribute("href")
        self.browser.get(link)
        self.assertEqual(self.cells("merged"), table)

        self.open("/machine?name=" + quote_plus(fixture.QUIET))
        self.follow(By.LINK_TEXT, "release")
        rows = self.cells("timeline")
        self.assertEqual([row[3] for row in rows],
                         [figure(s.build("release").median) for _, s, _ in quiet])
        steps = [number for number, row in enumerate(rows) if row[6]]
        self.assertEqual(steps, [9])  # the machine ran faster from there
        self.assertTrue(rows[9][6].startswith("step -16."), rows[9][6])

    def test_a_build_named_as_a_script_is_shown_as_text(self):
        for name, path in self.pages().items():
            with self.subTest(name):
                self.open(path)
                if name in ("compare", "session", "timeline-hostile"):
                    self.assertIn(fixture.HOSTILE, self.browser.find_element(
                        By.TAG_NAME, "main").text)
                self.assertEqual(self.browser.execute_script(
                    "return document.querySelectorAll('main script').length"), 0)

    def test_every_page_fits_a_desktop_and_a_phone(self):
        try:
            for pixels in (1280, 390):
                self.width(pixels)
                for name, path in self.pages().items():
                    with self.subTest(f"{name} at {pixels} px"):
                        self.open(path)
                        wide, seen = self.browser.execute_script(
                            "return [document.documentElement.scrollWidth, window.innerWidth]")
                        self.assertEqual(seen, pixels)
                        self.assertLessEqual(wide, pixels)
                        if pixels == 1280:
                            height = self.browser.execute_script(
                                "return document.documentElement.scrollHeight")
                            self.browser.set_window_size(1280, min(height + 150, 4000))
                            self.browser.save_screenshot(str(OUTPUT / f"{name}.png"))
        finally:
            self.width(1280)

    def test_the_keyboard_reaches_every_link_and_control(self):
        for name, path in self.pages().items():
            with self.subTest(name):
                self.open(path)
                wanted = self.browser.execute_script(
                    "return document.querySelectorAll('a[href], button, input:not([type=hidden]), select, "
                    "[tabindex=\"0\"]').length")
                reached = set()
                body = self.browser.find_element(By.TAG_NAME, "body")
                body.click()
                for _ in range(wanted + 5):
                    body.send_keys(Keys.TAB) if not reached else \
                        self.browser.switch_to.active_element.send_keys(Keys.TAB)
                    reached.add(self.browser.execute_script(
                        "const e = document.activeElement; return e === document.body ? '' "
                        ": [...document.querySelectorAll('*')].indexOf(e)"))
                reached.discard("")
                self.assertEqual(len(reached), wanted)

    def test_a_verdict_and_a_flag_are_told_in_words(self):
        self.open(self.pages()["session"])
        verdicts = self.column("builds", "verdict")
        self.assertTrue(verdicts)
        for build, verdict in zip(self.column("builds", "build"), verdicts):
            with self.subTest(build):
                self.assertIn(verdict.split(" (")[0],
                              ("baseline", "faster", "slower", "no significant difference"))
        self.assertIn("disturbed runs", self.browser.find_element(By.TAG_NAME, "main").text)


if __name__ == "__main__":
    STATE, OUTPUT = Path(sys.argv[1]), Path(sys.argv[2])
    OUTPUT.mkdir(parents=True, exist_ok=True)
    unittest.main(argv=sys.argv[:1], verbosity=2)
