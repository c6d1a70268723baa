# Settings and helpers shared by the harness's modules.

import math
import os
import subprocess
import sys

REPO = os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))))
FLEET_CMD = os.path.join(REPO, "scripts", "fleet")
PY = sys.executable or "/usr/bin/python3"
FAULTS = ("kill", "partition", "delay", "loss", "idle")
PORT = 9000
METRICS_PORT = 9100
PROM_PORT = 9090
MONITOR_ADDR = "10.77.0.1"
PESTER_ADDR = "10.77.2.1"
ITEMS = [("01", "콜라", 1500), ("02", "사이다", 1400), ("03", "녹차", 1200),
         ("04", "커피", 1800), ("05", "생수", 800), ("06", "에너지드링크", 2000),
         ("07", "보리차", 1100), ("08", "우유", 1300)]


def loopback_addr(net, idx):
    """Machine idx's address in the 127.<net>.0.0/16 of a loopback fleet."""
    return f"127.{net}.{idx // 250}.{idx % 250 + 1}"


def log(msg):
    print(f"fleet: {msg}", file=sys.stderr, flush=True)


LAST_ERROR = []


def die(msg, status=1):
    log(msg)
    LAST_ERROR.append(msg.splitlines()[0][:200])
    raise SystemExit(status)


def run(cmd, inp=None, check=True, timeout=60):
    r = subprocess.run(cmd, input=inp, capture_output=True, text=True,
                       timeout=timeout)
    if check and r.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd[:6])}...: status {r.returncode}: "
                           f"{r.stderr.strip()[:400]}")
    return r


def quantile(xs, q):
    if not xs:
        return None
    xs = sorted(xs)
    k = (len(xs) - 1) * q
    lo, hi = math.floor(k), math.ceil(k)
    return xs[lo] + (xs[hi] - xs[lo]) * (k - lo)


def ms(x):
    return None if x is None else round(x * 1000, 1)


def pct(x):
    return "-" if x is None else f"{x * 100:.1f}%"
