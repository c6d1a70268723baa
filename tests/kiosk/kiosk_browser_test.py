#!/usr/bin/python3
"""The kiosk page in a real browser: headless Chromium driven by Selenium.

Each test starts its own nodes (the built dvm) with the kiosk page on
127.0.0.1 at a port the node chooses, and a browser with a fresh profile.

    kiosk_browser_test.py --dvm build/debug/dvm [--shots DIR] [TEST ...]

--shots DIR keeps the screenshots there (default: a temporary folder).
The browser is `chromium` on PATH, or DVM_CHROMIUM; the driver is
`chromedriver` on PATH, or DVM_CHROMEDRIVER.
"""

import argparse
import json
import os
import queue
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

from selenium import webdriver
from selenium.common.exceptions import TimeoutException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

DVM = None
SHOTS = None

PAYMENT_DONE = "결제가 완료되었습니다."
BACK_TO_MAIN = "메인 화면으로 돌아갑니다."
WRONG_CODE = "인증코드를 잘못 입력하셨습니다. 다시 입력해주세요."
NOTHING_HERE = "이 자판기에서 선결제한 음료가 없습니다."
HANDED_OUT = "선결제 한 음료가 제공되었습니다."
GREETING = "안녕하세요, Mirel DVM 입니다."


def closed_port():
    """A loopback port that nothing listens on at the moment."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Node:
    """One dvm process with its console on pipes and the kiosk page on."""

    def __init__(self, workdir, dvm_id, at, port, peers, items, idle=60,
                 kiosk_port=0, more=()):
        self.control = os.path.join(workdir, "control-%d.sock" % dvm_id)
        args = [DVM, "--id", str(dvm_id), "--at", at, "--listen", "127.0.0.1",
                "--port", str(port), "--timeout-ms", "1500",
                "--kiosk", "127.0.0.1:%d" % kiosk_port,
                "--kiosk-idle-seconds", str(idle), "--control", self.control]
        for peer in peers:
            args += ["--peer", peer]
        for item in items:
            args += ["--item", item]
        args += list(more)
        self.process = subprocess.Popen(
            args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE)
        self.output = []
        self.errors = queue.Queue()
        self._threads = [
            threading.Thread(target=self._read_out, daemon=True),
            threading.Thread(target=self._read_err, daemon=True)]
        for thread in self._threads:
            thread.start()
        self.url = None
        deadline = time.monotonic() + 15
        while self.url is None and time.monotonic() < deadline:
            try:
                line = self.errors.get(timeout=0.2)
            except queue.Empty:
                if self.process.poll() is not None:
                    break
                continue
            found = re.search(r"kiosk page at (http://\S+)", line)
            if found:
                self.url = found.group(1)
        if self.url is None:
            self.stop()
            raise RuntimeError("the node did not serve its kiosk page")
        self.kiosk_port = int(self.url.rstrip("/").rsplit(":", 1)[1])
        self._wait_for_control()

    def _read_out(self):
        for chunk in iter(lambda: self.process.stdout.read1(4096), b""):
            self.output.append(chunk)

    def _read_err(self):
        for line in self.process.stderr:
            self.errors.put(line.decode("utf-8", "replace"))

    def _wait_for_control(self):
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if os.path.exists(self.control):
                return
            time.sleep(0.05)
        raise RuntimeError("no control socket")

    def transcript(self):
        return b"".join(self.output).decode("utf-8", "replace")

    def type(self, text):
        self.process.stdin.write(text.encode("utf-8"))
        self.process.stdin.flush()

    def ctl(self, *command):
        done = subprocess.run(
            [DVM, "ctl", "--control", self.control, "--json"] + list(command),
            capture_output=True, timeout=20, check=True)
        return json.loads(done.stdout)

    def units(self):
        return {row["code"]: row["units"] for row in self.ctl("stock")}

    def kill(self):
        """Ends the node at once, as a crash or a power cut would."""
        self.process.kill()
        self.process.wait()

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        for stream in (self.process.stdin, self.process.stdout,
                       self.process.stderr):
            try:
                stream.close()
            except OSError:
                pass


class OwnPortService(Service):
    """chromedriver on a port it chooses itself (--port=0), read from the
    line it prints once listening. A free port chosen here and handed to it
    may be taken by another program before chromedriver binds it; with
    --port=0 it binds IPv6 first and then the same port on IPv4, which
    another program may hold. Only that collision, which chromedriver
    names, is met by starting it again on another port (at most 5 times)."""

    def command_line_args(self):
        return ["--port=0"]

    def _start_process(self, path):
        said = []
        for _ in range(5):
            said = self._start_once(path)
            if self.process.poll() is None:
                return
            if not any("port not available" in line for line in said):
                break
        raise RuntimeError("chromedriver did not start: " + "".join(said))

    def _start_once(self, path):
        """Starts chromedriver; the lines it wrote until it said its port
        (then running) or until it ended."""
        self.process = subprocess.Popen(
            [path] + self.command_line_args(), stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, close_fds=True)
        lines = queue.Queue()

        def read():
            for line in self.process.stdout:
                lines.put(line.decode("utf-8", "replace"))
            lines.put(None)

        threading.Thread(target=read, daemon=True).start()
        deadline = time.monotonic() + 20
        said = []
        while time.monotonic() < deadline:
            try:
                line = lines.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                break
            if line is None:
                self.process.wait()
                break
            said.append(line)
            found = re.search(r"started successfully on port (\d+)", line)
            if found:
                self.port = int(found.group(1))
                return said
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        return said


def browser(workdir, width, height):
    """Headless Chromium with a fresh profile and a viewport of the size."""
    options = webdriver.ChromeOptions()
    options.binary_location = (os.environ.get("DVM_CHROMIUM")
                               or shutil.which("chromium"))
    profile = tempfile.mkdtemp(prefix="profile-", dir=workdir)
    for argument in ["--headless=new", "--disable-gpu", "--disable-quic",
                     "--no-first-run", "--disable-background-networking",
                     "--disable-component-update", "--disable-sync",
                     "--user-data-dir=" + profile, "--hide-scrollbars",
                     "--force-device-scale-factor=1", "--lang=ko-KR",
                     "--window-size=%d,%d" % (width, height)]:
        options.add_argument(argument)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    service = OwnPortService(executable_path=(
        os.environ.get("DVM_CHROMEDRIVER") or shutil.which("chromedriver")))
    driver = webdriver.Chrome(service=service, options=options)
    driver.set_page_load_timeout(20)
    driver.set_script_timeout(20)
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
        "width": width, "height": height, "deviceScaleFactor": 1,
        "mobile": False})
    return driver


class KioskCase(unittest.TestCase):
    """Nodes and browsers made by a test are stopped after it."""

    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="dvm-kiosk-")
        self.nodes = []
        self.drivers = []

    def tearDown(self):
        for driver in self.drivers:
            try:
                driver.quit()
            except Exception:  # the browser may be gone already
                pass
        for node in self.nodes:
            node.stop()
        shutil.rmtree(self.workdir, ignore_errors=True)

    def node(self, dvm_id=1, at="1,2", peers=None, items=None, port=None,
             **kwargs):
        if peers is None:
            # A machine that cannot be reached: nothing listens there.
            peers = ["9,3,4,127.0.0.1,%d" % closed_port()]
        node = Node(self.workdir, dvm_id, at, port or closed_port(), peers,
                    items or ["01,콜라,1500,10", "02,사이다,1400,10"], **kwargs)
        self.nodes.append(node)
        return node

    def page(self, node, width=1080, height=1920):
        driver = browser(self.workdir, width, height)
        self.drivers.append(driver)
        driver.get(node.url)
        self.wait_for(driver, lambda d: d.find_element(
            By.ID, "greeting").text == GREETING)
        return driver

    def wait_for(self, driver, condition, seconds=15):
        try:
            return WebDriverWait(driver, seconds, poll_frequency=0.05).until(
                condition)
        except TimeoutException:
            self.fail("timed out on screen %r" % driver.execute_script(
                "return document.body.dataset.screen"))

    def screen(self, driver):
        return driver.execute_script("return document.body.dataset.screen")

    def settled(self, driver):
        """Waits until the page takes taps again after a change of screen."""
        self.wait_for(driver, lambda d: d.execute_script(
            "return document.body.dataset.settled") == "1")

    def tap(self, driver, element_id):
        self.settled(driver)
        driver.find_element(By.ID, element_id).click()

    def buy(self, driver, code, count, taps=1):
        """Chooses `code` and `count` on the drinks screen and taps buy."""
        if self.screen(driver) != "drinks":
            self.tap(driver, "go-buy")
        self.settled(driver)
        driver.find_element(
            By.CSS_SELECTOR, ".drink[data-code='%s']" % code).click()
        for _ in range(count - 1):
            self.tap(driver, "more")
        self.assertEqual(driver.find_element(By.ID, "count").text, str(count))
        buy = driver.find_element(By.ID, "buy")
        if taps == 1:
            buy.click()
        else:
            ActionChains(driver).double_click(buy).perform()
        self.wait_for(driver, lambda d: self.screen(d) == "result")
        return self.result_lines(driver)

    def result_lines(self, driver):
        return [p.text for p in driver.find_elements(
            By.CSS_SELECTOR, "#result-lines p")]

    def enter_code(self, driver, code):
        """Types `code` on the keypad and confirms it; returns the taps on
        the code screen it took."""
        if self.screen(driver) != "code-entry":
            self.tap(driver, "go-pickup")
        self.settled(driver)
        taps = 0
        for char in code:
            driver.find_element(
                By.CSS_SELECTOR, "#keypad [data-key='%s']" % char).click()
            taps += 1
        self.tap(driver, "pickup-go")
        return taps + 1

    def pickup_message(self, driver):
        return self.wait_for(driver, lambda d: d.find_element(
            By.ID, "pickup-message").text or (
                self.screen(d) == "result" and "result"))


class PurchaseTest(KioskCase):
    def test_purchase_here_shows_the_console_words_and_takes_the_units(self):
        node = self.node()
        driver = self.page(node)
        self.assertEqual(driver.find_element(By.ID, "go-buy").text,
                         "음료 구매하기")
        lines = self.buy(driver, "01", 3)
        self.assertEqual(lines, ["음료 가격 총 4500원 (콜라 (01) 3개 1500원 * 3)",
                                 PAYMENT_DONE, BACK_TO_MAIN])
        self.assertEqual(node.units(), {"01": 7, "02": 10})
        sold = node.ctl("audit")["total"]["lifetime"]
        self.assertEqual((sold["sold_units"], sold["sold_value"]), (3, 4500))
        self.tap(driver, "result-back")
        self.assertEqual(self.screen(driver), "start")

    def test_sold_out_drink_is_marked_and_refused_in_the_console_words(self):
        node = self.node(items=["01,콜라,1500,0", "02,사이다,1400,10"])
        driver = self.page(node)
        self.tap(driver, "go-buy")
        cola = driver.find_element(By.CSS_SELECTOR, ".drink[data-code='01']")
        self.assertIn("품절", cola.text)
        cider = driver.find_element(By.CSS_SELECTOR, ".drink[data-code='02']")
        self.assertNotIn("품절", cider.text)
        lines = self.buy(driver, "01", 1)
        self.assertEqual(lines, ["요청하신 음료(01)는 현재 재고가 없습니다.",
                                 BACK_TO_MAIN])
        self.assertEqual(node.units(), {"01": 0, "02": 10})

    def test_waiting_shows_the_time_limit_and_the_page_stays_usable(self):
        # Another machine that takes the connection and never answers: the
        # question waits out its time limit (1.5 s).
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(8)
        self.addCleanup(silent.close)
        node = self.node(peers=["2,3,4,127.0.0.1,%d" % silent.getsockname()[1]],
                         items=["01,콜라,1500,0", "02,사이다,1400,10"])
        driver = self.page(node)
        self.tap(driver, "go-buy")
        self.settled(driver)
        driver.find_element(By.CSS_SELECTOR, ".drink[data-code='01']").click()
        self.tap(driver, "buy")
        self.wait_for(driver, lambda d: d.find_element(
            By.ID, "waiting").is_displayed())
        self.assertEqual(driver.find_element(By.ID, "wait-limit").text,
                         "최대 3초")
        self.wait_for(driver, lambda d: self.screen(d) == "result")
        self.assertFalse(driver.find_element(By.ID, "waiting").is_displayed())
        self.assertEqual(self.result_lines(driver)[0],
                         "요청하신 음료(01)는 현재 재고가 없습니다.")
        self.tap(driver, "result-back")
        self.assertEqual(self.buy(driver, "02", 1)[1], PAYMENT_DONE)

    def test_double_tap_buys_once(self):
        node = self.node()
        driver = self.page(node)
        lines = self.buy(driver, "02", 2, taps=2)
        self.assertEqual(lines[1], PAYMENT_DONE)
        time.sleep(0.5)
        self.assertEqual(node.units(), {"01": 10, "02": 8})
        self.assertEqual(len(node.ctl("codes")), 0)

    def test_wrong_and_unknown_codes_keep_the_keypad(self):
        node = self.node()
        driver = self.page(node)
        self.enter_code(driver, "aB3")
        self.assertEqual(self.pickup_message(driver), WRONG_CODE)
        self.assertEqual(self.screen(driver), "code-entry")
        self.enter_code(driver, "Zz9Q1")
        self.assertEqual(self.pickup_message(driver), NOTHING_HERE)
        self.assertEqual(self.screen(driver), "code-entry")

    def test_idle_page_returns_to_its_start_and_forgets_the_choice(self):
        node = self.node(idle=2)
        driver = self.page(node)
        self.tap(driver, "go-buy")
        self.settled(driver)
        driver.find_element(By.CSS_SELECTOR, ".drink[data-code='02']").click()
        self.tap(driver, "more")
        started = time.monotonic()
        self.wait_for(driver, lambda d: self.screen(d) == "start", seconds=10)
        self.assertGreaterEqual(time.monotonic() - started, 1.5)
        self.tap(driver, "go-buy")
        self.assertFalse(driver.find_element(By.ID, "count-panel")
                         .is_displayed())
        self.assertFalse(driver.find_element(By.ID, "buy").is_enabled())
        self.assertEqual(driver.find_elements(By.CSS_SELECTOR, ".drink.chosen"),
                         [])

    def test_page_left_open_reconnects_after_a_restart(self):
        node = self.node()
        driver = self.page(node)
        boot = lambda d: d.execute_script("return document.body.dataset.boot")
        first = self.wait_for(driver, boot)
        node.stop()
        self.wait_for(driver, lambda d: d.execute_script(
            "return !document.getElementById('offline').hidden"))
        again = self.node(kiosk_port=node.kiosk_port)
        with urllib.request.urlopen(again.url + "api/catalogue") as reply:
            second = json.load(reply)["boot"]
        self.assertNotEqual(first, second)
        # Back on its start screen the page takes the new node's page.
        self.wait_for(driver, lambda d: boot(d) == second and d.execute_script(
            "return document.getElementById('offline').hidden"), seconds=20)
        lines = self.buy(driver, "01", 1)
        self.assertEqual(lines[1], PAYMENT_DONE)
        self.assertEqual(again.units()["01"], 9)


class PrepaidTest(KioskCase):
    def test_prepaid_at_another_machine_is_picked_up_there(self):
        port_one, port_two = closed_port(), closed_port()
        one = self.node(1, "1,2", ["2,3,4,127.0.0.1,%d" % port_two],
                        ["01,콜라,1500,2", "02,사이다,1400,10"], port=port_one)
        two = self.node(2, "3,4", ["1,1,2,127.0.0.1,%d" % port_one],
                        ["01,콜라,1500,10", "02,사이다,1400,10"], port=port_two)
        first = self.page(one)
        lines = self.buy(first, "01", 5)
        code = first.find_element(By.ID, "big-code").text
        self.assertRegex(code, r"^[a-zA-Z0-9]{5}$")
        self.assertEqual(lines, [
            "현재 해당 자판기에서 구매가 불가합니다.",
            "(3, 4) 위치의 자판기에서 구매가 가능합니다.",
            "음료 가격 총 7500원 (콜라 (01) 5개 1500원 * 5)",
            PAYMENT_DONE, "인증코드: " + code,
            "(3, 4) 위치의 자판기에서 인증코드를 입력하면 음료를 받을 수 있습니다.",
            BACK_TO_MAIN])
        self.assertGreater(first.execute_script(
            "const c = document.getElementById('qr');"
            "const d = c.getContext('2d').getImageData(0, 0, c.width,"
            " c.height).data; let dark = 0;"
            "for (let i = 0; i < d.length; i += 4) if (d[i] < 128) ++dark;"
            "return dark;"), 1000)
        self.assertEqual(one.units()["01"], 2)
        self.assertEqual(two.units()["01"], 5)

        second = self.page(two)
        # Any code, capitals and small letters mixed, is five taps and the
        # confirmation.
        self.assertLessEqual(self.enter_code(second, code), 6)
        self.wait_for(second, lambda d: self.screen(d) == "result")
        # The drink and the count handed out are named.
        self.assertEqual(self.result_lines(second),
                         [HANDED_OUT, "콜라 (01) 5개를 받으세요.", BACK_TO_MAIN])
        self.assertEqual(two.ctl("codes"), [])
        self.tap(second, "result-back")
        self.enter_code(second, code)
        self.assertEqual(self.pickup_message(second), NOTHING_HERE)


class CodeScreenTest(KioskCase):
    def test_code_screen_counts_down_its_own_time_then_forgets_the_code(self):
        port_one, port_two = closed_port(), closed_port()
        one = self.node(1, "1,2", ["2,3,4,127.0.0.1,%d" % port_two],
                        ["01,콜라,1500,0", "02,사이다,1400,10"], port=port_one,
                        more=["--kiosk-code-seconds", "3"])
        self.node(2, "3,4", ["1,1,2,127.0.0.1,%d" % port_one],
                  ["01,콜라,1500,10"], port=port_two)
        driver = self.page(one)
        self.buy(driver, "01", 1)
        shown = time.monotonic()
        self.assertTrue(driver.find_element(By.ID, "big-code").is_displayed())
        self.assertRegex(driver.find_element(By.ID, "code-countdown").text,
                         r"^[1-3]초 뒤 처음 화면으로 돌아갑니다")
        self.wait_for(driver, lambda d: self.screen(d) == "start", seconds=10)
        # Its own time, well before the page's idle time of 60 s.
        self.assertGreaterEqual(time.monotonic() - shown, 2)
        self.assertEqual(driver.find_element(By.ID, "big-code").text, "")
        # 처음으로 ends it at once.
        self.buy(driver, "01", 1)
        self.tap(driver, "result-back")
        self.assertEqual(self.screen(driver), "start")
        self.assertEqual(driver.execute_script(
            "return document.getElementById('big-code').textContent"), "")


class NothingPaidTest(KioskCase):
    """Purchases that end without a sale say so in the page's words."""

    def test_refused_prepayment_says_nothing_was_paid(self):
        port_one, port_two = closed_port(), closed_port()
        one = self.node(1, "1,2", ["2,3,4,127.0.0.1,%d" % port_two],
                        ["01,콜라,1500,2", "02,사이다,1400,10"], port=port_one)
        # Machine 2 has the drinks but holds at most one unit for machine 1,
        # so it answers F to the prepayment of five.
        self.node(2, "3,4", ["1,1,2,127.0.0.1,%d" % port_one],
                  ["01,콜라,1500,10", "02,사이다,1400,10"], port=port_two,
                  more=["--max-held-units", "1"])
        driver = self.page(one)
        lines = self.buy(driver, "01", 5)
        self.assertEqual(driver.execute_script(
            "return document.body.dataset.outcome"), "prepayment_refused")
        self.assertEqual(lines, [
            "다른 자판기가 선결제를 받지 않았습니다.", "결제되지 않았습니다.",
            "수량을 줄이거나 다른 음료를 골라 다시 시도해 주세요."])
        self.assertFalse(driver.find_element(By.ID, "prepaid").is_displayed())
        self.assertEqual(one.units()["01"], 2)

    def test_node_stopped_during_a_purchase_tells_how_it_ended(self):
        # Machine 9 takes the connection and never answers, so the purchase
        # waits on it while the node is stopped and started again.
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(16)
        self.addCleanup(silent.close)
        peers = ["9,3,4,127.0.0.1,%d" % silent.getsockname()[1]]
        port = closed_port()
        node = self.node(peers=peers, port=port,
                         items=["01,콜라,1500,1", "02,사이다,1400,10"])
        driver = self.page(node)
        self.tap(driver, "go-buy")
        self.settled(driver)
        driver.find_element(By.CSS_SELECTOR, ".drink[data-code='01']").click()
        self.tap(driver, "more")
        driver.find_element(By.ID, "buy").click()
        self.wait_for(driver, lambda d: d.find_element(
            By.ID, "waiting").is_displayed())
        node.kill()
        self.wait_for(driver, lambda d: d.find_element(
            By.ID, "offline").is_displayed())
        self.assertEqual(driver.find_element(By.ID, "offline-text").text,
                         "자판기와 연결이 끊겼습니다. 다시 연결되면 구매 결과를 "
                         "알려 드립니다.")
        self.node(peers=peers, port=port, kiosk_port=node.kiosk_port,
                  items=["01,콜라,1500,1", "02,사이다,1400,10"])
        self.wait_for(driver, lambda d: self.screen(d) == "result", seconds=20)
        self.assertEqual(self.result_lines(driver), [
            "이 구매는 완료되지 않았습니다.", "결제되지 않았습니다.",
            "잠시 후 다시 시도해 주세요."])


class BesideConsoleTest(KioskCase):
    def test_console_and_kiosk_sell_at_once_and_the_books_balance(self):
        node = self.node(items=["01,콜라,1500,20", "02,사이다,1400,10"])
        driver = self.page(node)
        rounds = 4
        # The console buys one unit at a time while the page buys two.
        console = threading.Thread(target=lambda: [
            (node.type("1\n01 1\n\n"), time.sleep(0.05))
            for _ in range(rounds)])
        console.start()
        for _ in range(rounds):
            self.assertEqual(self.buy(driver, "01", 2)[1], PAYMENT_DONE)
            self.tap(driver, "result-back")
        console.join()
        deadline = time.monotonic() + 10
        while (node.transcript().count(PAYMENT_DONE) < rounds
               and time.monotonic() < deadline):
            time.sleep(0.05)
        self.assertEqual(node.transcript().count(PAYMENT_DONE), rounds)
        self.assertEqual(node.units(), {"01": 20 - 3 * rounds, "02": 10})
        sold = node.ctl("audit")["total"]["lifetime"]
        self.assertEqual((sold["sold_units"], sold["sold_value"]),
                         (3 * rounds, 3 * rounds * 1500))


class ScreenshotTest(KioskCase):
    """Every screen at a portrait 1080x1920 panel and a small 800x480 one:
    Hangul drawn with real glyphs, nothing outside the viewport."""

    def check_screen(self, driver, name):
        fitting = driver.execute_script("""
            const bad = [];
            const w = window.innerWidth, h = window.innerHeight;
            for (const e of document.querySelectorAll('body *')) {
              if (!e.getClientRects().length) continue;
              const r = e.getBoundingClientRect();
              if (r.width === 0 && r.height === 0) continue;
              if (r.left < -1 || r.top < -1 || r.right > w + 1 ||
                  r.bottom > h + 1) bad.push(e.id || e.className || e.tagName);
              if (e.scrollHeight > e.clientHeight + 1 &&
                  getComputedStyle(e).overflowY !== 'visible')
                bad.push('scrolled ' + (e.id || e.className));
              if (e.tagName === 'BUTTON' && e.scrollWidth > e.clientWidth + 1)
                bad.push('text wider than ' + (e.id || e.textContent));
            }
            return bad;""")
        self.assertEqual(fitting, [], name)
        # Every text a customer reads is at least 24px high.
        small = driver.execute_script("""
            const small = [];
            for (const e of document.querySelectorAll('body *')) {
              if (!e.getClientRects().length) continue;
              const own = [...e.childNodes].some(
                  (n) => n.nodeType === 3 && n.textContent.trim());
              if (!own) continue;
              const size = parseFloat(getComputedStyle(e).fontSize);
              if (size < 24) small.push(
                  (e.id || e.className || e.tagName) + ' ' + size + 'px');
            }
            return small;""")
        self.assertEqual(small, [], name)
        # Each distinct Hangul syllable on the screen drawn in the page's own
        # font must differ from the others and from the box a missing glyph
        # gets; boxes would all look alike.
        glyphs = driver.execute_script("""
            const text = document.body.innerText;
            const syllables = [...new Set(text.match(/[\\uac00-\\ud7a3]/g))];
            const font = '48px ' + getComputedStyle(document.body).fontFamily;
            const canvas = document.createElement('canvas');
            canvas.width = 64; canvas.height = 64;
            const c = canvas.getContext('2d');
            const draw = (s) => {
              c.fillStyle = '#fff'; c.fillRect(0, 0, 64, 64);
              c.fillStyle = '#000'; c.font = font; c.textBaseline = 'top';
              c.fillText(s, 4, 4);
              const d = c.getImageData(0, 0, 64, 64).data;
              let key = '';
              for (let i = 0; i < d.length; i += 4) key += d[i] < 128 ? 1 : 0;
              return key;
            };
            const box = draw('\\u{10FFFD}');
            const seen = new Set();
            let inked = 0;
            for (const s of syllables) {
              const k = draw(s);
              if (k !== box && k.includes('1')) ++inked;
              seen.add(k);
            }
            return [syllables.length, seen.size, inked];""")
        count, distinct, inked = glyphs
        self.assertGreater(count, 5, name)
        self.assertEqual(distinct, count, name)
        self.assertEqual(inked, count, name)

    def shoot(self, driver, label):
        folder = SHOTS or self.workdir
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, "kiosk-%s.png" % label)
        self.assertTrue(driver.save_screenshot(path))
        self.assertGreater(os.path.getsize(path), 5000)

    def test_every_screen_fits_and_shows_hangul(self):
        port_one, port_two = closed_port(), closed_port()
        one = self.node(1, "1,2", ["2,3,4,127.0.0.1,%d,3층 로비" % port_two],
                        ["01,콜라,1500,0", "02,사이다,1400,10",
                         "03,보리차,1200,10", "04,커피,1800,10"],
                        port=port_one)
        self.node(2, "3,4", ["1,1,2,127.0.0.1,%d" % port_one],
                  ["01,콜라,1500,10"], port=port_two)
        for width, height in [(1080, 1920), (800, 480)]:
            size = "%dx%d" % (width, height)
            driver = self.page(one, width, height)
            self.assertEqual(driver.execute_script(
                "return [innerWidth, innerHeight]"), [width, height])
            self.check_screen(driver, "start " + size)
            self.shoot(driver, size + "-start")
            self.tap(driver, "go-buy")
            self.settled(driver)
            driver.find_element(By.CSS_SELECTOR,
                                ".drink[data-code='01']").click()
            self.tap(driver, "more")
            self.check_screen(driver, "drinks " + size)
            self.shoot(driver, size + "-drinks")
            self.tap(driver, "buy")
            self.wait_for(driver, lambda d: self.screen(d) == "result")
            self.assertEqual(
                driver.execute_script("return document.body.dataset.outcome"),
                "prepaid")
            # Where to collect, by position and by the machine's place.
            self.assertEqual(driver.find_element(By.ID, "where").text,
                             "(3, 4) 위치 · 3층 로비")
            self.check_screen(driver, "prepaid " + size)
            self.shoot(driver, size + "-prepaid")
            self.tap(driver, "result-back")
            self.tap(driver, "go-pickup")
            self.settled(driver)
            for key in "aB3":
                driver.find_element(
                    By.CSS_SELECTOR, "#keypad [data-key='%s']" % key).click()
            self.check_screen(driver, "keypad " + size)
            self.shoot(driver, size + "-keypad")
            # No script error and no blocked resource on any screen.
            errors = [entry["message"] for entry in driver.get_log("browser")
                      if entry["level"] == "SEVERE"]
            self.assertEqual(errors, [], size)


def main():
    global DVM, SHOTS
    parser = argparse.ArgumentParser()
    parser.add_argument("--dvm", required=True)
    parser.add_argument("--shots")
    known, rest = parser.parse_known_args()
    DVM = os.path.abspath(known.dvm)
    SHOTS = known.shots and os.path.abspath(known.shots)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
