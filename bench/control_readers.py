#!/usr/bin/python3
"""Memory of a node whose control clients ask for large listings and never
read the replies.

Usage: bench/control_readers.py [--held N] [--clients C] [DVM_BINARY ...]

For each binary: a state file holding N codes held here (100,000 by
default) is made by a first start and filled through sqlite3; the node
starts on it with a control socket. C clients (50) each send one request
for the largest listing (`codes` with `limit` 10000; a binary whose
channel knows no limit gets plain `codes`) and never read. The node's
resident memory (VmRSS) is taken before, at its peak while the clients
hang, and 2 s after the control deadline (5 s) has cut them, together
with the size of one such reply read in full. Give two binaries (before,
after) to see them side by side in one run.
"""

import json
import os
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def wait_for(path, seconds=15):
    deadline = time.monotonic() + seconds
    while not os.path.exists(path) and time.monotonic() < deadline:
        time.sleep(0.02)


def make_state(binary, work, held):
    state = os.path.join(work, "state.db")
    control = os.path.join(work, "first.sock")
    node = subprocess.Popen(
        [binary, "--listen", "127.0.0.1", "--port",
         str(free_port()), "--state", state, "--control", control],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL)
    wait_for(control)
    node.terminate()
    node.wait()
    db = sqlite3.connect(state)
    now = int(time.time())
    db.executemany(
        "INSERT INTO sales(sale_id, sale_time, item_code, item_name, "
        "item_price, item_num, total_price, prepaid_for, cert_code, "
        "from_dvm, recorded_at) VALUES ('S', 'T', '01', 'cola', 1500, 1, "
        "1500, 0, ?, 2, ?)",
        ((f"c{n:06d}", now - held + n) for n in range(held)))
    db.commit()
    db.close()
    return state


def exchange(path, request):
    with socket.socket(socket.AF_UNIX) as client:
        client.connect(path)
        client.sendall(json.dumps(request).encode() + b"\n")
        reply = b""
        while not reply.endswith(b"\n"):
            chunk = client.recv(1 << 16)
            if not chunk:
                break
            reply += chunk
    return reply


def measure(binary, held, clients):
    work = tempfile.mkdtemp(prefix="dvm-bench-readers-")
    state = make_state(binary, work, held)
    control = os.path.join(work, "control.sock")
    node = subprocess.Popen(
        [binary, "--listen", "127.0.0.1", "--port",
         str(free_port()), "--state", state, "--control", control],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL)
    wait_for(control)
    time.sleep(0.5)
    request = {"command": "codes", "limit": 10000}
    reply = exchange(control, request)
    if b'"bad_request"' in reply:
        request = {"command": "codes"}
        reply = exchange(control, request)
    before = rss_kib(node.pid)
    hanging = []
    for _ in range(clients):
        client = socket.socket(socket.AF_UNIX)
        client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        client.connect(control)
        client.sendall(json.dumps(request).encode() + b"\n")
        hanging.append(client)
    peak = before
    deadline = time.monotonic() + 4
    while time.monotonic() < deadline:
        peak = max(peak, rss_kib(node.pid))
        time.sleep(0.05)
    time.sleep(3)
    after = rss_kib(node.pid)
    for client in hanging:
        client.close()
    node.terminate()
    node.wait()
    return len(reply), before, peak, after


def main():
    args = sys.argv[1:]
    held, clients = 100000, 50
    while args and args[0].startswith("--"):
        if args[0] == "--held":
            held = int(args[1])
        elif args[0] == "--clients":
            clients = int(args[1])
        args = args[2:]
    binaries = args or ["build/release/dvm"]
    print(f"{held} held codes, {clients} clients that never read")
    print(f"{'binary':40} {'reply bytes':>12} {'RSS before':>11} "
          f"{'RSS peak':>9} {'RSS after':>10} (MiB)")
    for binary in binaries:
        size, before, peak, after = measure(binary, held, clients)
        print(f"{binary:40} {size:12d} {before / 1024:11.1f} "
              f"{peak / 1024:9.1f} {after / 1024:10.1f}")


if __name__ == "__main__":
    main()
