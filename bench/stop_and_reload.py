#!/usr/bin/python3
"""Times of a stop and of reloads where they used to wait.

Usage: bench/stop_and_reload.py [DVM_BINARY ...]

For each binary: SIGTERM while the console shows the closing prompt of a
finished sale (five stops); SIGTERM while a background probe waits on a
machine that holds the connection and never answers (five stops, time
limit 3000 ms); and, when run as root, with a name server that
takes queries and never answers (a UDP socket at 127.0.0.77:53, used through
a resolv.conf bind-mounted in a mount namespace of its own): SIGTERM during
a reload that looks up a peer by name, and `dvm ctl status` while four
`dvm ctl reload` run. Give two binaries (before, after) to see them side by
side in one run.
"""

import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def stop_at_prompt(binary, runs=5):
    times = []
    for _ in range(runs):
        node = subprocess.Popen(
            [binary, "--listen", "127.0.0.1", "--port", str(free_port())],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL)
        os.set_blocking(node.stdout.fileno(), False)
        node.stdin.write(b"1\n01 1\n")
        node.stdin.flush()
        seen = b""
        deadline = time.monotonic() + 10
        while "계속하려면".encode() not in seen and time.monotonic() < deadline:
            seen += node.stdout.read() or b""
            time.sleep(0.01)
        start = time.monotonic()
        node.send_signal(signal.SIGTERM)
        node.wait()
        times.append((time.monotonic() - start) * 1000)
    return times


class SilentPeer:
    """Closes the first connection at once (a failed exchange), then reads
    and holds every later one without answering."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.held = []
        self.accepted = 0
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            connection.recv(1024)
            self.accepted += 1
            if self.accepted == 1:
                connection.close()
            else:
                self.held.append(connection)

    def close(self):
        self.listener.close()
        for connection in self.held:
            connection.close()


def stop_during_probe(binary, runs=5):
    times = []
    for _ in range(runs):
        peer = SilentPeer()
        work = tempfile.mkdtemp(prefix="dvm-bench-probe-")
        control = os.path.join(work, "control.sock")
        node = subprocess.Popen(
            [binary, "--listen", "127.0.0.1", "--port", str(free_port()),
             "--peer", "2,3,4,127.0.0.1,%d" % peer.port, "--search",
             "nearest", "--timeout-ms", "3000", "--control", control,
             "--no-console"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        for _ in range(500):
            if os.path.exists(control):
                break
            time.sleep(0.01)
        subprocess.run([binary, "ctl", "--control", control, "peers",
                        "--probe"], capture_output=True, timeout=30)
        deadline = time.monotonic() + 10
        while peer.accepted < 2 and time.monotonic() < deadline:
            time.sleep(0.01)
        time.sleep(0.05)
        start = time.monotonic()
        node.send_signal(signal.SIGTERM)
        node.wait()
        times.append((time.monotonic() - start) * 1000)
        peer.close()
    return times


def silent_dns(binary):
    """Runs in the mount namespace, with the silent name server in place."""
    silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    silent.bind(("127.0.0.77", 53))
    work = tempfile.mkdtemp(prefix="dvm-bench-dns-")
    config = os.path.join(work, "node.toml")
    control = os.path.join(work, "control.sock")

    def write(host):
        with open(config, "w") as f:
            f.write('id = 1\npeer = ["2,3,4,%s,9002"]\n'
                    'item = ["01,콜라,1500,10"]\n' % host)

    def start():
        if os.path.exists(control):
            os.unlink(control)
        write("127.0.0.1")
        node = subprocess.Popen(
            [binary, "--config", config, "--listen", "127.0.0.1", "--port",
             str(free_port()), "--control", control],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        for _ in range(500):
            if os.path.exists(control):
                break
            time.sleep(0.01)
        time.sleep(0.2)
        write("never.example.test")
        return node

    def ctl(*args):
        start = time.monotonic()
        subprocess.run([binary, "ctl", "--control", control] + list(args),
                       capture_output=True, timeout=120)
        return (time.monotonic() - start) * 1000

    node = start()
    node.send_signal(signal.SIGHUP)
    time.sleep(0.2)
    begin = time.monotonic()
    node.send_signal(signal.SIGTERM)
    node.wait()
    sigterm = (time.monotonic() - begin) * 1000

    node = start()
    reloads = []
    threads = [threading.Thread(target=lambda: reloads.append(ctl("reload")))
               for _ in range(4)]
    for thread in threads:
        thread.start()
    time.sleep(0.2)
    status = ctl("status")
    for thread in threads:
        thread.join()
    node.send_signal(signal.SIGTERM)
    node.wait()
    print("%.0f %.0f %s" % (sigterm, status,
                            " ".join("%.0f" % r for r in sorted(reloads))))


def in_namespace(binary):
    work = tempfile.mkdtemp(prefix="dvm-bench-resolv-")
    resolv = os.path.join(work, "resolv.conf")
    with open(resolv, "w") as f:
        f.write("nameserver 127.0.0.77\noptions timeout:5 attempts:2\n")
    script = os.path.abspath(__file__)
    out = subprocess.run(
        ["unshare", "-m", "sh", "-c",
         'mount --bind "$0" /etc/resolv.conf && exec /usr/bin/python3 "$1" '
         '--silent-dns "$2"', resolv, script, binary],
        capture_output=True, text=True, timeout=300)
    return out.stdout.split()


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--silent-dns":
        silent_dns(sys.argv[2])
        return
    binaries = sys.argv[1:] or ["build/release/dvm"]
    print("%-40s %-30s %-30s %s" % (
        "binary", "stop at prompt (ms)", "stop during a probe (ms)",
        "silent DNS: SIGTERM / status / 4 reloads (ms)"))
    for binary in binaries:
        stops = " ".join("%.1f" % t for t in stop_at_prompt(binary))
        probes = " ".join("%.1f" % t for t in stop_during_probe(binary))
        dns = " ".join(in_namespace(binary)) if os.geteuid() == 0 else "(root)"
        print("%-40s %-30s %-30s %s" % (binary, stops, probes, dns))


if __name__ == "__main__":
    main()
