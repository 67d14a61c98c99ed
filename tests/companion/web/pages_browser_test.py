"""The results pages in a real browser: the service (started by a CTest
fixture, on SQLite or PostgreSQL) is given a release's sums and the sessions
of a local history, which the real bench/compare push uploads; headless
Chromium, driven by Selenium, follows the path from the machines to a
machine, a comparison and a build's timeline, checking every figure against
the uploaded sessions; a build named as a script stays text; every page fits
1280 and 390 px without sideways scrolling; every link and control is
reached by the keyboard, and links, check boxes and buttons work from it alone.
The same store served with --private shows its pages only to a browser signed
in with a token. A screenshot of each page is left in OUTPUT_DIR.

Usage: pages_browser_test.py SERVICE_STATE OUTPUT_DIR"""

from __future__ import annotations

import base64
import json
import shutil
import os
import subprocess
import sys
import tempfile
import unittest
import urllib.error
import urllib.request
from pathlib import Path
from typing import Callable
from urllib.parse import quote_plus, urlsplit

from selenium import webdriver
from selenium.common.exceptions import (NoAlertPresentException, StaleElementReferenceException,
                                        WebDriverException)
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.remote.webelement import WebElement
from selenium.webdriver.support.wait import WebDriverWait

import pages_fixture as fixture


def left(old: WebElement) -> Callable[[object], bool]:
    """A wait's condition: the page that held old is gone. Mid-navigation chromedriver
    may say so with a node that no longer belongs to the document, not a stale one."""
    def gone(_browser: object) -> bool:
        try:
            old.is_enabled()
        except StaleElementReferenceException:
            return True
        except WebDriverException as error:
            if "does not belong to the document" not in str(error):
                raise
            return True
        return False
    return gone
from compare_support import SCRIPT
from primebench_compare.report import render
from primebench_compare.web.pages import views


def figure(value: float | None) -> str:
    return "–" if value is None else f"{value:.3f}"


def interval(build) -> str:
    """As the pages show it: four runs are too few for a 95 % interval of the median."""
    if build.median_low is None:
        return "–"
    return f"[{figure(build.median_low)}, {figure(build.median_high)}]"


def tick_figure(build) -> list[str]:
    """A build's figure below the tick and its interval in ms, as the pages show them."""
    return [render.figure_words(build.figure, build.figure_low, build.figure_high,
                                build.resolved),
            views.figure_interval(build.figure_low, build.figure_high)]


class PagesInBrowserTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        service = json.loads(STATE.read_text())
        cls.base = f"http://{service['address']}"
        cls.private = json.loads(STATE.with_name(STATE.stem + "-private.json").read_text())
        cls.private_base = f"http://{cls.private['address']}"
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
        cls.token = token
        compare("serve", "release", "add", str(fixture.sums_file(cls.folder / "SHA256SUMS")),
                "--db", service["db"])
        compare("push", cls.base, "--all", "--history", str(local), PRIMEBENCH_TOKEN=token)
        # A new service has no judged machine to compare the first with: a person accepts
        # what the review held.
        held = [line.split("\t")[0] for line in
                compare("serve", "review", "list", "--db", service["db"]).splitlines()]
        if held:
            compare("serve", "review", "accept", *held, "--db", service["db"])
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
        WebDriverWait(self.browser, 60).until(left(old))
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
            "compare": "/compare?m=" + quote_plus(fixture.QUIET) + "&m="
                       + quote_plus(fixture.BUSY) + "&m=laptop",
            "timeline": "/timeline?machine=" + quote_plus(fixture.QUIET) + "&build=release",
            "timeline-hostile": "/timeline?machine=" + quote_plus(fixture.BUSY) + "&build="
                                + hostile,
            "session": f"/session/{busy}",
            "compare-too-few": "/compare?m=" + quote_plus(fixture.QUIET),
            "processors": "/processors",
            "processor": "/processor?name=" + quote_plus(fixture.BUSY_CPU),
        }

    def test_from_the_ranking_to_a_machine_a_comparison_and_a_timeline(self):
        quiet = self.made[fixture.QUIET]
        latest = quiet[-1][1].build("release")
        twin = self.made[fixture.TWIN][0][1].build("release")
        self.open("/")
        # Only the quiet box and the twin ran the release program in a clean session.
        self.assertEqual(self.cells("ranking"), [
            ["1", fixture.QUIET, *tick_figure(latest), figure(latest.median),
             "release program linux-x86_64 (release)", "AMD EPYC 7B13", "clean"],
            ["2", fixture.TWIN, *tick_figure(twin), figure(twin.median),
             "release program linux-x86_64 (release)", fixture.BUSY_CPU, "clean"]])
        self.open("/?all=1")
        ranked = [row[1] for row in self.cells("ranking")]
        self.assertEqual(ranked, [fixture.OWN, fixture.QUIET, fixture.TWIN, fixture.BUSY])
        busy_row = self.cells("ranking")[3]
        busy_release = self.made[fixture.BUSY][0][1].build("release")
        self.assertEqual(busy_row[2:5], [*tick_figure(busy_release), figure(busy_release.median)])
        self.assertNotEqual(busy_row[3], "–")
        self.assertEqual(busy_row[5], "release program linux-x86_64 (release)")
        self.assertIn("disturbed runs", busy_row[7])
        self.assertIn("steal 3.5 %", busy_row[7])
        self.assertEqual(self.cells("ranking")[0][5], "own build (release)")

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
        self.assertEqual(table[0][1], tick_figure(latest)[0] + " (1.00)")
        ratio = busy.build("release").figure / latest.figure
        self.assertEqual(table[0][2], f"{tick_figure(busy.build('release'))[0]} ({ratio:.2f})")
        self.assertIn("release: the program differs between machines (commit)",
                      self.browser.page_source)
        # Each machine's standing session, with its flags: the busy VM's complete one, not
        # its later interrupted one.
        stands = self.browser.find_element(By.ID, "stands").text.splitlines()
        self.assertTrue(stands[0].startswith(f"{fixture.QUIET}: session "), stands)
        self.assertIn("; clean", stands[0])
        self.assertIn(" of 2026-12-01 10:00: release ", stands[1])
        self.assertIn("steal 3.5 %", stands[1])
        self.assertNotIn("interrupted", stands[1])
        link = self.browser.find_element(By.ID, "link").get_attribute("href")
        self.browser.get(link)
        self.assertEqual(self.cells("merged"), table)

        self.open("/machine?name=" + quote_plus(fixture.QUIET))
        self.follow(By.LINK_TEXT, "release")
        self.assertEqual(self.column("timeline", "figure (ms)"),
                         [tick_figure(s.build("release"))[0] for _, s, _ in quiet])
        self.assertEqual(self.column("timeline", "median (s)"),
                         [figure(s.build("release").median) for _, s, _ in quiet])
        steps = self.column("timeline", "step")
        self.assertEqual([number for number, step in enumerate(steps) if step], [9])
        self.assertTrue(steps[9].startswith("step -16."), steps[9])  # faster from there

    def test_what_the_uploader_reports_is_marked_where_it_is_shown(self):
        # The machine's facts, load and steal are the uploader's word; the figures are the
        # service's own, from the runs.
        pages = self.pages()
        for name, starts in (("machines", "Every figure, median and interval is worked out"),
                             ("machine", "Reported by the uploader"),
                             ("session", "Every figure of this session is worked out")):
            with self.subTest(name):
                self.open(pages[name])
                said = self.browser.find_element(By.ID, "reported").text
                self.assertTrue(said.startswith(starts), said)
                self.assertIn("eported by the uploader", said)
        # On a machine's page the words come with the facts, before the first of them.
        self.open(pages["machine"])
        self.assertTrue(self.browser.find_element(
            By.XPATH, "//h2[text()='Facts']/following-sibling::*[1]").get_attribute("id")
            == "reported")

    def test_a_build_named_as_a_script_is_shown_as_text(self):
        for name, path in self.pages().items():
            with self.subTest(name):
                self.open(path)
                if name in ("compare", "session", "timeline-hostile"):
                    self.assertIn(fixture.HOSTILE, self.browser.find_element(
                        By.TAG_NAME, "main").text)
                self.assertEqual(self.browser.execute_script(
                    "return document.querySelectorAll('main script').length"), 0)

    def test_every_name_given_as_markup_is_shown_as_the_text_given(self):
        names = fixture.HOSTILE_NAMES
        busy = self.session_id(fixture.BUSY)
        machine, build, cpu, flags = (names[k] for k in ("machine", "build", "processor",
                                                          "flags"))
        # (page, the names it shows, [(an element, the exact text it must read)])
        pages = [
            ("ranking", "/?all=1", ("machine", "processor"),
             [("#ranking tbody tr:nth-child(4) td:nth-child(2)", machine),
              ("#ranking tbody tr:nth-child(4) td:nth-child(7)", cpu)]),
            ("machine", "/machine?name=" + quote_plus(machine),
             ("machine", "build", "processor"),
             [("main h1", machine), ("#sessions tbody a[href*=timeline]:last-child", build)]),
            ("compare", self.pages()["compare"], ("machine", "build"),
             [("#merged thead th:nth-child(3)", machine)]),
            ("timeline", self.pages()["timeline-hostile"], ("machine", "build"),
             [("main h1", f"{build} over time on {machine}"), ("main h1 a", machine)]),
            ("session", f"/session/{busy}", ("machine", "build", "processor", "flags"),
             [("main p a[href*=machine]", machine)]),
            ("processors", "/processors", ("processor",),
             [("#processors tbody tr:nth-child(2) td:nth-child(1)", cpu)]),
            ("processor", "/processor?name=" + quote_plus(cpu), ("processor",),
             [("main h1", cpu)]),
            ("the twin's machine page", "/machine?name=" + quote_plus(fixture.TWIN),
             ("processor",), [("#place a", cpu)]),
        ]
        for page, path, shown, places in pages:
            with self.subTest(page):
                self.open(path)
                # No name became an element, wherever on the page it is shown.
                self.assertEqual(self.browser.execute_script(
                    f"return document.querySelectorAll('{fixture.MARKUP_TAG}, main script')"
                    f".length"), 0)
                text = self.browser.find_element(By.TAG_NAME, "main").text
                for kind in shown:
                    self.assertIn(names[kind], text, kind)
                for selector, wanted in places:
                    self.assertEqual(self.browser.find_element(By.CSS_SELECTOR, selector).text,
                                     wanted, selector)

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

    def test_at_a_phone_s_width_charts_over_time_read_and_a_timeline_shows_median_and_step(
            self):
        """At 390 px: every word of a chart over time at 11 px or more, as drawn;
        a timeline's median and step columns in view without scrolling."""
        pages = self.pages()
        try:
            self.width(390)
            for name in ("machine", "timeline"):
                with self.subTest(name):
                    self.open(pages[name])
                    sizes = self.browser.execute_script(
                        "return [...document.querySelectorAll('svg.chart:not(.bars) text')]"
                        ".map(t => parseFloat(t.getAttribute('font-size'))"
                        " * t.ownerSVGElement.getScreenCTM().a)")
                    self.assertTrue(sizes)
                    self.assertGreaterEqual(min(sizes), 11, name)
                    self.browser.save_screenshot(str(OUTPUT / f"{name}-390.png"))
            edges = self.browser.execute_script(
                "return [...document.querySelectorAll('#timeline thead th')]"
                ".map(th => [th.textContent, th.getBoundingClientRect().right])")
            shown = {text: right for text, right in edges}
            for header in ("session", "figure (ms)", "step"):
                self.assertLessEqual(shown[header], 390, header)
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

    def keys(self, key: str) -> None:
        ActionChains(self.browser).send_keys(key).perform()

    def tab_to(self, condition: str) -> None:
        """Tab until the focused element e meets the condition (JavaScript)."""
        for _ in range(80):
            self.keys(Keys.TAB)
            if self.browser.execute_script(f"const e = document.activeElement; "
                                           f"return e !== null && ({condition});"):
                return
        self.fail(f"Tab never reached an element where {condition}")

    def test_links_boxes_and_buttons_work_from_the_keyboard_alone(self):
        quiet, busy = json.dumps(fixture.QUIET), json.dumps(fixture.BUSY)
        machine = "/machine?name=" + quote_plus(fixture.QUIET)
        timeline = "/timeline?machine=" + quote_plus(fixture.QUIET) + "&build=release"
        session = f"/session/{self.session_id(fixture.QUIET)}"
        # (flow, page it starts on, [(what to tab to, key, the page it leads to or None)])
        flows = [
            ("a machine from the ranking", "/",
             [(f"e.matches('#ranking a') && e.textContent === {quiet}", Keys.ENTER, machine)]),
            ("show all, by the filters' check box and button", "/",
             [("e.matches('input[name=all]')", Keys.SPACE, None),
              ("e.matches('form.filters button')", Keys.ENTER,
               "/?cpu=&os=&compiler=&architecture=&program=&all=1")]),
            ("the comparison form", machine,
             [(f"e.matches('input[name=m]') && e.value === {busy}", Keys.SPACE, None),
              ("e.matches('button') && e.textContent === 'Compare'", Keys.SPACE,
               "/compare?m=" + quote_plus(fixture.QUIET) + "&m=" + quote_plus(fixture.BUSY))]),
            ("a timeline from the machine", machine,
             [("e.matches('#sessions a') && e.textContent === 'release'", Keys.ENTER,
               timeline)]),
            ("a session from the timeline", timeline,
             [("e.matches('#timeline a') && e.closest('tr') === "
               "document.querySelector('#timeline tbody tr:last-child')", Keys.ENTER, session)]),
            ("the machines from the menu", session,
             [("e.matches('nav a')", Keys.ENTER, "/")]),
        ]
        for name, start, steps in flows:
            with self.subTest(name):
                self.open(start)
                for condition, key, lands in steps:
                    self.tab_to(condition)
                    old = self.browser.find_element(By.TAG_NAME, "html")
                    self.keys(key)
                    if lands is None:
                        self.assertTrue(self.browser.execute_script(
                            "return document.activeElement.checked"), condition)
                        continue
                    WebDriverWait(self.browser, 60).until(left(old))
                    where = urlsplit(self.browser.current_url)
                    self.assertEqual(where.path + ("?" + where.query if where.query else ""),
                                     lands)
                    self.assertEqual(self.browser.execute_script(
                        "return document.querySelectorAll('main h1').length"), 1)
        # The comparison made by keyboard is of the two machines, the ranking shows all four.
        self.open("/?cpu=&os=&compiler=&architecture=&all=1")
        self.assertEqual(len(self.cells("ranking")), 4)

    def test_a_private_service_shows_its_pages_only_to_a_signed_in_browser(self):
        host = self.private["address"]
        machine = "/machine?name=" + quote_plus(fixture.QUIET)
        wrong = self.token[:-4] + ("aaaa" if not self.token.endswith("aaaa") else "bbbb")
        asks = "This results service is private"
        # (case, token, the page opened, what it says: the sign-in page, else the page itself)
        cases = [
            ("no token", None, "/", asks),
            ("no token, a machine", None, machine, asks),
            ("a wrong token", wrong, "/", "That token is not valid"),
            ("a token", self.token, "/", "Machines ranked"),
            ("a token, a machine", self.token, machine, "Sessions over time"),
        ]
        for name, token, path, says in cases:
            with self.subTest(name):
                signed_in = token == self.token
                credentials = "" if token is None else f"reader:{token}@"
                self.browser.get(f"http://{credentials}{host}{path}")
                # Nothing of the store before the sign-in (headless Chromium leaves the
                # page empty while its sign-in dialog, which nobody answers, is up).
                self.assertEqual(fixture.QUIET in self.browser.page_source, signed_in)
                if signed_in:
                    self.assertIn(says, self.browser.find_element(By.TAG_NAME, "main").text)
                    continue
                # What a browser shows when its dialog is dismissed: why, and how to sign in.
                request = urllib.request.Request(f"http://{host}{path}")
                if token is not None:
                    basic = base64.b64encode(f"reader:{token}".encode()).decode()
                    request.add_header("Authorization", f"Basic {basic}")
                with self.assertRaises(urllib.error.HTTPError) as answer:
                    urllib.request.urlopen(request, timeout=60)
                self.assertEqual(answer.exception.code, 401)
                self.assertEqual(answer.exception.headers["WWW-Authenticate"],
                                 'Basic realm="primebench results"')
                page = answer.exception.read().decode()
                self.assertIn(says, page)
                self.assertNotIn(fixture.QUIET, page)
        # Signed in, its links lead on without asking again.
        self.follow(By.LINK_TEXT, "release")
        self.assertTrue(self.cells("timeline"))
        self.assertEqual(urlsplit(self.browser.current_url).port, int(host.split(":")[1]))

    def test_the_ranking_and_the_chooser_are_searched_on_the_server(self):
        """A search keeps each machine's rank and sends only what matches; the
        compare chooser lists the machines found and keeps those chosen."""
        self.open("/?all=1")
        ranks = {row[1]: row[0] for row in self.cells("ranking")}
        self.assertEqual(len(ranks), 4)
        cases = [
            # path, the ranking's rows, or the chooser's check boxes (checked ones starred)
            ("/?all=1&q=" + quote_plus("VM"), [[ranks[fixture.BUSY], fixture.BUSY]]),
            ("/?all=1&q=" + quote_plus("BOX"), [[ranks[fixture.QUIET], fixture.QUIET]]),
            ("/?all=1&q=" + quote_plus("%"), []),
            ("/compare?q=" + quote_plus("TOP"), [fixture.OWN]),
            ("/compare?q=" + quote_plus("_"), []),
            ("/compare?m=" + quote_plus(fixture.QUIET) + "&m=" + quote_plus(fixture.BUSY)
             + "&q=" + quote_plus("lap"), [fixture.QUIET + "*", fixture.BUSY + "*", fixture.OWN]),
        ]
        for path, expected in cases:
            with self.subTest(path):
                self.open(path)
                if path.startswith("/?"):
                    self.assertEqual([row[:2] for row in self.cells("ranking")
                                      if len(row) > 2], expected)
                    continue
                self.assertEqual([box.get_attribute("value") + ("*" if box.is_selected() else "")
                                  for box in self.browser.find_elements(
                                      By.CSS_SELECTOR, "input[name=m]")], expected)

    def test_each_processor_has_a_page_and_a_machine_says_where_it_stands(self):
        twin = self.made[fixture.TWIN][0][1].build("release")
        quiet = self.made[fixture.QUIET][-1][1].build("release")
        self.open("/processors")
        self.assertEqual(self.cells("processors"), [
            ["AMD EPYC 7B13", "1", f"{quiet.figure * 1000:.1f}", figure(quiet.median)],
            [fixture.BUSY_CPU, "1", f"{twin.figure * 1000:.1f}", figure(twin.median)]])
        self.open("/processors?sort=median&q=" + quote_plus("xeon"))
        self.assertEqual([row[0] for row in self.cells("processors")], [fixture.BUSY_CPU])
        self.follow(By.LINK_TEXT, fixture.BUSY_CPU)
        self.assertEqual(self.cells("machines"),
                         [["1", fixture.TWIN, "linux-x86_64", *tick_figure(twin),
                           figure(twin.median), "–"]])
        # The chart is the page's own SVG: no script, nothing from elsewhere.
        self.assertEqual(self.browser.execute_script(
            "return document.querySelectorAll('svg.strip circle').length"), 1)
        self.follow(By.LINK_TEXT, fixture.TWIN)
        # Then the group the review judges it in.
        self.assertTrue(self.browser.find_element(By.ID, "place").text.startswith(
            f"No other ranked machine has its processor, {fixture.BUSY_CPU}: "
            f"nothing to place it among, and no peer has confirmed its speed. "))
        self.open("/processor?name=" + quote_plus("amd  epyc 7b13"))
        self.assertEqual(self.browser.find_element(By.TAG_NAME, "h1").text, "AMD EPYC 7B13")

    def test_a_comparison_of_too_few_or_too_many_machines_says_so(self):
        names = [fixture.QUIET] + [f"machine {k}" for k in range(8)]
        for chosen, says in [(names[:1], "1 machine chosen: choose 2 to 8"),
                             (names, "9 machines chosen: choose 2 to 8")]:
            with self.subTest(says):
                self.open("/compare?" + "&".join("m=" + quote_plus(n) for n in chosen))
                self.assertIn(says, self.browser.find_element(By.TAG_NAME, "main").text)
                self.assertEqual(self.cells("merged"), [])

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
