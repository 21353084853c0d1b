#!/usr/bin/env python3
"""Renders the web console's pages into PNG files for the documentation: the sign-in page, the
kitchen at a glance (the Bar's printer failing, a station named in Arabic), the ticket history
after a reprint, the day's log, and the kitchen and the history on a phone.

Usage: web_console_tour.py PROGRAM OUTPUT_FOLDER

PROGRAM is the built marjola-printing-server. The demo restaurant, its settings, logs and tickets
live in a temporary folder, and the program and the browser (headless chromium through
chromedriver) run in a network namespace of their own with only a loopback device when one can be
made: the user's own settings, printers and logs are never touched, and nothing leaves the
machine.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PASSWORD = "tour-password-1"


def isolate():
    if os.environ.get("MARJOLA_TOUR_ISOLATED"):
        return
    environment = dict(os.environ, MARJOLA_TOUR_ISOLATED="1")
    for prefix in (["unshare", "--net"], ["unshare", "--user", "--map-root-user", "--net"]):
        if shutil.which("unshare") is None or shutil.which("ip") is None:
            break
        if subprocess.run(prefix + ["ip", "link", "set", "lo", "up"], capture_output=True).returncode:
            continue
        command = prefix + ["sh", "-c", 'ip link set lo up && exec "$@"', "sh", sys.executable,
                            *sys.argv]
        os.execvpe(command[0], command, environment)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    program = os.path.abspath(sys.argv[1])
    out = os.path.abspath(sys.argv[2])
    isolate()
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By

    os.makedirs(out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="marjola-web-tour-")
    service = None
    driver = None
    try:
        subprocess.run(["bash", "-c", f'source "{ROOT}/tools/lib/demo-restaurant.sh" && '
                        f'make_demo_restaurant "$0" "DiscoverySubnets=127.0.0.250/32"', work],
                       check=True)
        subprocess.run(["sqlite3", os.path.join(work, "restaurant.db"),
                        "insert into KitchenStations (Station_ID, Station_Name) values "
                        "(4, 'المشاوي'), (5, 'Salads');"], check=True)
        # The Bar's printer fails: a file stands where its folder would be.
        open(os.path.join(work, "tickets", "Bar"), "w").close()
        with open(os.path.join(work, "settings.ini"), "a", encoding="utf-8") as settings:
            settings.write("\n[\\Software\\Kelvane Solutions\\Marjola RMS\\Printing Server\\Web "
                           "Console]\nListen=127.0.0.1:0\n")
        environment = dict(os.environ, MARJOLA_SETTINGS_FILE=os.path.join(work, "settings.ini"),
                           MARJOLA_LOG_DIR=os.path.join(work, "logs"),
                           MARJOLA_STATE_DIR=os.path.join(work, "state"),
                           MARJOLA_CONTROL_SOCKET=os.path.join(work, "control"),
                           QT_QPA_PLATFORM="offscreen")
        subprocess.run([program, "--set-web-password"], input=PASSWORD + "\n", text=True,
                       env=environment, check=True, stdout=subprocess.DEVNULL)
        service = subprocess.Popen([program, "--headless"], env=environment,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        url = None
        for _ in range(600):
            for name in sorted(os.listdir(os.path.join(work, "logs"))):
                with open(os.path.join(work, "logs", name), encoding="utf-8") as log:
                    match = re.search(r"Web console listening on (http://[^ ]+/)", log.read())
                    if match:
                        url = match.group(1).rstrip("/")
            if url or service.poll() is not None:
                break
            time.sleep(0.1)
        if not url:
            sys.exit("The web console did not start")

        options = webdriver.ChromeOptions()
        options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
        profile = os.path.join(work, "browser")
        for switch in ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                       f"--user-data-dir={profile}", "--no-first-run", "--no-proxy-server",
                       "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
                       "--disable-background-networking", "--disable-component-update",
                       "--hide-scrollbars", "--force-device-scale-factor=1"]:
            options.add_argument(switch)
        driver = webdriver.Chrome(
            service=Service(shutil.which("chromedriver") or "/usr/bin/chromedriver",
                            env=dict(os.environ, HOME=profile)),
            options=options)

        def shoot(name, width, height):
            driver.set_window_size(width, height)
            time.sleep(2.5)
            path = os.path.join(out, name)
            driver.save_screenshot(path)
            print("  " + path)

        driver.set_window_size(1280, 900)
        driver.get(url + "/")
        driver.find_element(By.ID, "user").clear()
        driver.find_element(By.ID, "user").send_keys("admin")
        shoot("web-signin.png", 900, 640)
        driver.find_element(By.ID, "password").send_keys(PASSWORD)
        driver.find_element(By.ID, "signin").click()
        for _ in range(600):
            if driver.current_url == url + "/" and driver.find_elements(
                    By.CSS_SELECTOR, '.station[data-state="failing"]'):
                break
            time.sleep(0.1)
        # A test print, so that the page shows a request and its answer.
        for card in driver.find_elements(By.CSS_SELECTOR, ".station"):
            if card.get_attribute("data-station") == "Grill":
                card.find_element(By.CSS_SELECTOR, "button.test-print").click()
        time.sleep(3)
        shoot("web-kitchen.png", 1280, 1000)
        shoot("web-kitchen-phone.png", 390, 844)
        driver.get(url + "/history")
        time.sleep(2)
        driver.find_elements(By.CSS_SELECTOR, "#history tbody tr button.reprint-ticket")[1].click()
        time.sleep(4)
        shoot("web-history.png", 1280, 900)
        shoot("web-history-phone.png", 390, 844)
        driver.get(url + "/log")
        shoot("web-log.png", 1280, 800)
    finally:
        if driver:
            driver.quit()
        if service:
            service.terminate()
            service.wait(timeout=60)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
