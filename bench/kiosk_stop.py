#!/usr/bin/python3
"""Stop times of a node serving the kiosk page, and the page's answer
beside silent connections.

Usage: bench/kiosk_stop.py [--runs N] [DVM_BINARY ...]

For each binary, N times (default 5; the binaries take turns): the time
from SIGTERM to the end of the process with nothing connected, with the
page open in headless Chromium (its connections as the browser keeps
them), and with the page open and a request half sent (its head cut off
before the blank line); and the time a catalogue request takes to be
answered while 50 other connections to the kiosk port are open and send
nothing. Prints each time and the median. Give two binaries (before,
after) to see them side by side in one run. Needs chromium,
chromium-driver and python3-selenium (scripts/setup.sh test).
"""

import argparse
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def browser(workdir):
    options = webdriver.ChromeOptions()
    options.binary_location = (os.environ.get("DVM_CHROMIUM")
                               or shutil.which("chromium"))
    for argument in ["--headless=new", "--disable-gpu", "--disable-quic",
                     "--no-first-run", "--disable-background-networking",
                     "--disable-component-update", "--disable-sync",
                     "--user-data-dir=" + tempfile.mkdtemp(dir=workdir),
                     "--window-size=1080,1920"]:
        options.add_argument(argument)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    service = Service(executable_path=(os.environ.get("DVM_CHROMEDRIVER")
                                       or shutil.which("chromedriver")))
    driver = webdriver.Chrome(service=service, options=options)
    driver.set_page_load_timeout(20)
    return driver


class Node:
    def __init__(self, binary):
        self.process = subprocess.Popen(
            [binary, "--listen", "127.0.0.1", "--port", str(free_port()),
             "--kiosk", "127.0.0.1:0"],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE)
        self.port = None
        deadline = time.monotonic() + 20
        while self.port is None and time.monotonic() < deadline:
            line = self.process.stderr.readline()
            if not line:
                break
            found = re.search(rb"kiosk page at http://[0-9.]+:(\d+)/", line)
            if found:
                self.port = int(found.group(1))
        if self.port is None:
            self.process.kill()
            raise RuntimeError("the node did not serve the kiosk page")
        self.url = "http://127.0.0.1:%d/" % self.port

    def stop_ms(self):
        start = time.monotonic()
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(timeout=60)
        took = (time.monotonic() - start) * 1000
        self.process.stdin.close()
        self.process.stderr.close()
        return took


def page_open(driver, node):
    driver.get(node.url)
    # The page has asked for its catalogue; its connections now idle.
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and not driver.execute_script(
            "return document.querySelectorAll('button').length > 0"):
        time.sleep(0.05)
    time.sleep(0.3)


def half_sent(node):
    s = socket.create_connection(("127.0.0.1", node.port))
    s.sendall(b"POST /api/purchase HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
              % node.port)
    time.sleep(0.1)
    return s


def catalogue_beside_silent(node, silent=50):
    held = [socket.create_connection(("127.0.0.1", node.port))
            for _ in range(silent)]
    time.sleep(0.1)
    start = time.monotonic()
    with socket.create_connection(("127.0.0.1", node.port)) as s:
        s.settimeout(120)
        s.sendall(b"GET /api/catalogue HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                  b"Connection: close\r\n\r\n" % node.port)
        answer = s.recv(64)
    took = (time.monotonic() - start) * 1000
    for s in held:
        s.close()
    if not answer.startswith(b"HTTP/1.1 200"):
        raise RuntimeError("the catalogue was not answered: %r" % answer)
    return took


CASES = ["nothing open", "page open", "page + half-sent request",
         "catalogue beside 50 silent"]


def one_run(binary, driver):
    times = {}
    node = Node(binary)
    # As long as the page takes to load below, so that start-up is over.
    time.sleep(0.5)
    times[CASES[0]] = node.stop_ms()

    node = Node(binary)
    page_open(driver, node)
    times[CASES[1]] = node.stop_ms()

    node = Node(binary)
    page_open(driver, node)
    pending = half_sent(node)
    times[CASES[2]] = node.stop_ms()
    pending.close()

    node = Node(binary)
    times[CASES[3]] = catalogue_beside_silent(node)
    node.stop_ms()
    driver.get("about:blank")
    return times


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("binaries", nargs="*", default=["build/release/dvm"])
    args = parser.parse_args()
    workdir = tempfile.mkdtemp(prefix="dvm-bench-kiosk-")
    driver = browser(workdir)
    results = {binary: {case: [] for case in CASES}
               for binary in args.binaries}
    try:
        for _ in range(args.runs):
            for binary in args.binaries:
                for case, took in one_run(binary, driver).items():
                    results[binary][case].append(took)
    finally:
        driver.quit()
        shutil.rmtree(workdir, ignore_errors=True)
    print("%-26s %-40s %9s  %s" % ("case (ms)", "binary", "median", "runs"))
    for case in CASES:
        for binary in args.binaries:
            times = results[binary][case]
            print("%-26s %-40s %9.1f  %s" % (
                case, binary, statistics.median(times),
                " ".join("%.1f" % t for t in times)))


if __name__ == "__main__":
    main()
