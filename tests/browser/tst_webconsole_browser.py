#!/usr/bin/env python3
"""The web console in a real browser: Debian's headless chromium, driven through chromedriver by
Selenium, against the built program on a restaurant of its own (tests/browser/WebConsoleKitchen),
whose network ESC/POS printers let the test read the paper.

A person signs in; the kitchen page turns a station red within seconds of its printer stopping
and green again, without a reload; a reprint from the history prints once, with the REPRINT
banner, and the page shows the result; a test print; names from the database (one written as
markup, one in Arabic) are shown as text, Arabic right to left; the session's cookie is out of the
page's reach; signing out ends the session.

Usage: tst_webconsole_browser.py FIXTURE  (CTest passes the fixture's path)

The test runs in a network namespace of its own that has only a loopback device, so the browser
can reach nothing but the program under test; where none can be made, chromium is kept to
loopback by its own switches. Exit status 77 (skipped) when chromium, chromedriver or Selenium
is missing.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
CHROMEDRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"
# How long the program may show no sign of life before a wait gives up, and how long the page
# may take to show what the service knows (it asks every two seconds).
QUIET_SECONDS = 45
LIVE_SECONDS = 30


def isolate():
    """Runs this script again in a network namespace with only a loopback device, when one can be
    made (as root, or in a user namespace of its own)."""
    if os.environ.get("MARJOLA_BROWSER_ISOLATED"):
        return
    environment = dict(os.environ, MARJOLA_BROWSER_ISOLATED="1")
    for prefix in (["unshare", "--net"], ["unshare", "--user", "--map-root-user", "--net"]):
        if shutil.which("unshare") is None or shutil.which("ip") is None:
            break
        probe = subprocess.run(prefix + ["ip", "link", "set", "lo", "up"], capture_output=True)
        if probe.returncode != 0:
            continue
        command = prefix + ["sh", "-c", 'ip link set lo up && exec "$@"', "sh",
                            sys.executable, *sys.argv]
        os.execvpe(command[0], command, environment)
    print("No network namespace can be made here: chromium's own switches keep it to loopback",
          file=sys.stderr)


class Kitchen:
    """The fixture program: the service, its printers and its database."""

    def __init__(self, fixture):
        self.process = subprocess.Popen([fixture], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True, bufsize=1)
        first = json.loads(self.process.stdout.readline() or '{"error": "no answer"}')
        if "error" in first:
            raise RuntimeError("The kitchen could not start: " + first["error"])
        self.url = first["url"].rstrip("/")
        self.user = first["user"]
        self.password = first["password"]

    def ask(self, command):
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()
        return json.loads(self.process.stdout.readline())

    def paper(self, station):
        return ["\n".join(ticket) for ticket in self.ask("paper " + station)["tickets"]]

    def close(self):
        try:
            self.ask("quit")
        except (BrokenPipeError, ValueError):
            pass
        self.process.wait(timeout=60)


def browser(profile):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for switch in [
        "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
        f"--user-data-dir={profile}", "--window-size=1280,900", "--no-first-run",
        "--no-default-browser-check", "--no-proxy-server",
        # Nothing but loopback, also where no namespace could be made.
        "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
        "--disable-background-networking", "--disable-component-update", "--disable-sync",
        "--disable-domain-reliability", "--disable-client-side-phishing-detection",
        "--disable-features=OptimizationHints,MediaRouter,Translate,AutofillServerCommunication",
    ]:
        options.add_argument(switch)
    environment = dict(os.environ, HOME=profile, XDG_CONFIG_HOME=profile, XDG_CACHE_HOME=profile)
    service = Service(CHROMEDRIVER, env=environment)
    return webdriver.Chrome(service=service, options=options)


class WebConsoleInABrowser(unittest.TestCase):
    """One person's visit, step by step (the steps run in the order of their names)."""

    @classmethod
    def setUpClass(cls):
        cls.profile = tempfile.mkdtemp(prefix="marjola-browser-")
        cls.kitchen = Kitchen(FIXTURE)
        cls.driver = browser(cls.profile)

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.kitchen.close()
        shutil.rmtree(cls.profile, ignore_errors=True)

    def wait_for(self, condition, what, cap=None):
        """Waits until condition() answers something true, for as long as the program shows
        progress (and at most `cap` seconds when given); answers it."""
        from selenium.common.exceptions import NoSuchElementException, StaleElementReferenceException

        began = time.monotonic()
        quiet_since = began
        last = None
        while True:
            try:
                value = condition()
            except (NoSuchElementException, StaleElementReferenceException, AttributeError):
                value = None
            if value:
                return value
            progress = self.kitchen.ask("progress")
            if not progress["running"]:
                self.fail(f"{what}: the program ended")
            if progress["progress"] != last:
                last = progress["progress"]
                quiet_since = time.monotonic()
            now = time.monotonic()
            if now - quiet_since > QUIET_SECONDS:
                self.fail(f"{what}: nothing moved for {QUIET_SECONDS} s")
            if cap is not None and now - began > cap:
                self.fail(f"{what}: not within {cap} s")
            time.sleep(0.2)

    def css(self, selector):
        from selenium.webdriver.common.by import By

        return self.driver.find_elements(By.CSS_SELECTOR, selector)

    def station_card(self, name):
        for card in self.css("#stations .station"):
            if card.get_attribute("data-station") == name:
                return card
        return None

    def action_done(self, what=None, kind=None):
        """The answered request of this session whose text holds `what` (or of that kind)."""
        for item in self.css("#actions li.action"):
            if what is not None and what not in item.text:
                continue
            if kind is not None and item.get_attribute("data-kind") != kind:
                continue
            if item.get_attribute("data-state") != "waiting":
                return item
        return None

    def test_1_signs_in(self):
        from selenium.webdriver.common.by import By

        url = self.kitchen.url
        self.driver.get(url + "/history")
        self.assertTrue(self.driver.current_url.endswith("/signin"), self.driver.current_url)
        self.driver.find_element(By.ID, "user").clear()
        self.driver.find_element(By.ID, "user").send_keys(self.kitchen.user)
        self.driver.find_element(By.ID, "password").send_keys(self.kitchen.password)
        self.driver.find_element(By.ID, "signin").click()
        self.wait_for(lambda: self.driver.current_url == url + "/", "the kitchen page after signing in")
        self.wait_for(lambda: self.station_card("Grill"), "the stations")
        # The session's cookie is out of the page's scripts' reach.
        self.assertEqual(self.driver.execute_script("return document.cookie"), "")

    def test_2_station_turns_red_and_green_again(self):
        self.assertEqual(self.kitchen.ask("printer Grill down"), {"ok": True})
        self.kitchen.ask("order Grill")
        stopped = time.monotonic()
        card = self.wait_for(
            lambda: self.station_card("Grill").get_attribute("data-state") == "failing"
            and self.station_card("Grill"), "Grill turning red", cap=LIVE_SECONDS)
        print(f"Grill turned red {time.monotonic() - stopped:.1f} s after its printer stopped",
              file=sys.stderr)
        self.assertIn("paper", card.find_element("css selector", ".reason").text.lower())
        self.assertEqual(card.value_of_css_property("border-left-color"), "rgba(179, 38, 30, 1)")
        self.assertEqual(card.find_element("css selector", ".waiting").text, "1")
        before = len(self.kitchen.paper("Grill"))
        self.kitchen.ask("printer Grill up")
        back = time.monotonic()
        card = self.wait_for(
            lambda: self.station_card("Grill").get_attribute("data-state") == "printing"
            and self.station_card("Grill"), "Grill turning green", cap=LIVE_SECONDS)
        print(f"Grill turned green {time.monotonic() - back:.1f} s after its printer came back",
              file=sys.stderr)
        self.assertEqual(card.value_of_css_property("border-left-color"), "rgba(27, 110, 52, 1)")
        self.assertEqual(len(self.kitchen.paper("Grill")), before + 1)

    def test_3_reprint_from_the_history_prints_once_with_the_banner(self):
        self.driver.get(self.kitchen.url + "/history")
        row = self.wait_for(
            lambda: next((r for r in self.css("#history tbody tr")
                          if "Order #1001" in r.text and "Grill" in r.text
                          and "(reprint)" not in r.text), None), "Order #1001's Grill ticket")
        before = {station: len(self.kitchen.paper(station)) for station in ("Grill", "Bar", "Pastry")}
        button = row.find_element("css selector", "button.reprint-ticket")
        button.click()
        self.assertFalse(button.is_enabled(), "a second click would reprint again")
        done = self.wait_for(lambda: self.action_done("Reprint of Order #1001 on Grill"),
                             "the reprint's result")
        self.assertEqual(done.get_attribute("data-state"), "printed")
        self.assertIn("Reprinted Order #1001 on Grill", done.text)
        # The history shows the reprint; by then nothing more has printed.
        self.wait_for(lambda: any("Order #1001 (reprint)" in r.text and "Grill" in r.text
                                  for r in self.css("#history tbody tr")), "the reprint's row")
        grill = self.kitchen.paper("Grill")
        self.assertEqual(len(grill), before["Grill"] + 1)
        self.assertIn("REPRINT", grill[-1])
        self.assertEqual(len(self.kitchen.paper("Bar")), before["Bar"])

        # The whole order: each of its stations once more, each with the banner.
        row = next(r for r in self.css("#history tbody tr")
                   if "Order #1001" in r.text and "(reprint)" not in r.text)
        row.find_element("css selector", "button.reprint-order").click()
        done = self.wait_for(lambda: self.action_done(kind="reprint-order"), "the order's reprint")
        self.assertEqual(done.get_attribute("data-state"), "printed", done.text)
        for station in ("Grill", "Bar", "Pastry"):
            paper = self.kitchen.paper(station)
            expected = before[station] + (2 if station == "Grill" else 1)
            self.assertEqual(len(paper), expected, station)
            self.assertIn("REPRINT", paper[-1], station)

    def test_4_test_print(self):
        self.driver.get(self.kitchen.url + "/")
        card = self.wait_for(lambda: self.station_card("Bar"), "the Bar's card")
        before = len(self.kitchen.paper("Bar"))
        card.find_element("css selector", "button.test-print").click()
        done = self.wait_for(lambda: self.action_done("Test print on Bar"), "the test print's result")
        self.assertEqual(done.get_attribute("data-state"), "printed", done.text)
        self.assertEqual(len(self.kitchen.paper("Bar")), before + 1)
        log = self.kitchen.ask("log")["lines"]
        self.assertTrue(any("Web console: test print for station Bar asked by admin from 127.0.0.1"
                            in line for line in log))

    def test_5_names_are_text(self):
        from selenium.common.exceptions import NoAlertPresentException

        markup = "<img src=x onerror=alert(1)>"
        card = self.wait_for(lambda: self.station_card(markup), "the station named like markup")
        self.assertEqual(card.find_element("css selector", "h3").text, markup)
        # Its test print: the result names it, as text too.
        card.find_element("css selector", "button.test-print").click()
        self.wait_for(lambda: self.action_done("Test print on " + markup), "its test print")
        self.assertEqual(self.css("#stations img, #actions img"), [])
        with self.assertRaises(NoAlertPresentException):
            self.driver.switch_to.alert.text
        arabic = self.wait_for(lambda: self.station_card("المشاوي"), "the Arabic station")
        name = arabic.find_element("css selector", "h3")
        self.assertEqual(name.get_attribute("dir"), "auto")
        self.assertEqual(name.value_of_css_property("direction"), "rtl")
        self.assertEqual(self.station_card("Grill").find_element("css selector", "h3")
                         .value_of_css_property("direction"), "ltr")

    def test_6_signs_out(self):
        from selenium.webdriver.common.by import By

        url = self.kitchen.url
        self.driver.get(url + "/log")
        self.wait_for(lambda: self.css("#log li"), "the day's log")
        # The log names the station written as markup (its test print): as text there too.
        self.assertTrue(any("Test print for station <img src=x onerror=alert(1)>" in line.text
                            for line in self.css("#log li")))
        self.assertEqual(self.css("#log img"), [])
        self.driver.find_element(By.ID, "signout").click()
        self.wait_for(lambda: self.driver.current_url.endswith("/signin"), "the sign-in page")
        self.driver.get(url + "/")
        self.assertTrue(self.driver.current_url.endswith("/signin"), self.driver.current_url)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    FIXTURE = os.path.abspath(sys.argv[1])
    try:
        import selenium  # noqa: F401
    except ImportError:
        print("Selenium for Python is missing (python3-selenium): skipped", file=sys.stderr)
        sys.exit(77)
    if not (os.access(CHROMIUM, os.X_OK) and os.access(CHROMEDRIVER, os.X_OK)):
        print("chromium or chromium-driver is missing: skipped", file=sys.stderr)
        sys.exit(77)
    isolate()
    unittest.main(argv=[sys.argv[0], "-v"])
