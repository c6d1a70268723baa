# The machines of a fleet: the plan (positions, stock, depots), the node
# settings and configuration files, and the node processes.

import collections
import concurrent.futures
import json
import math
import os
import resource
import shutil
import signal
import subprocess
import threading
import time

from .common import ITEMS, METRICS_PORT, PORT, die, log, run
from .console import Console, NodeGone, Stalled


class Machine:
    """One machine of the fleet: its files, addresses and node process."""

    def __init__(self, idx, network, work, sockdir):
        self.idx = idx
        self.ns, self.addr, self.mac = network.place(idx)
        self.port = PORT  # where the node listens (behind a delay proxy in
        # loopback mode, the next port of its address)
        self.pos = None
        self.stock = {}
        self.config = os.path.join(work, "machines", f"m{idx}.toml")
        self.state = os.path.join(work, "machines", f"m{idx}.db")
        self.console_log = os.path.join(work, "logs", f"m{idx}.console")
        self.err_log = os.path.join(work, "logs", f"m{idx}.stderr")
        self.control = os.path.join(sockdir, f"m{idx}.ctl")
        self.proc = None
        self.console = None
        self.up = threading.Event()
        self.lock = threading.Lock()  # guards proc and console swaps
        self.starts = 0
        self.kills = 0
        self.interrupted = 0  # dialogues cut short by the node going away
        self.stuck_restarts = 0
        self.stopping = False  # set while the harness ends this process
        self.deaths = []  # exits the harness did not cause: (time, status)
        self.final_status = None
        # The driver's, guarded by Driver.lock: codes waiting for pickup
        # here, codes collected here, codes shown naming this machine.
        self.pickup_q = collections.deque()
        self.collected_here = []
        self.named_here = set()


class Plan:
    """Where each machine stands and what it holds at the start: distinct
    cells of a square of side 3√N, about one machine in ten a depot holding
    plenty of everything, the others 0 to 3 units of each item."""

    def __init__(self, a, rng, machines):
        n = len(machines)
        self.machines = machines
        side = max(4, int(math.ceil(math.sqrt(n) * 3)))
        for m, c in zip(machines, rng.sample(range(side * side), n)):
            m.pos = (c % side, c // side)
        self.items = ITEMS[:a.items]
        ndepots = a.depots or max(2, n // 10)
        self.depots = set(rng.sample(range(1, n + 1), min(ndepots, n)))
        # Enough at the depots for the purchases the driver can make.
        rate = n * a.seconds / max(0.05, a.think_ms / 1000 + 0.05)
        auto = int(rate * 4.5 / max(1, len(self.depots) *
                                    len(self.items))) + 60
        depot_units = a.depot_units or auto
        for m in machines:
            for code, _, price in self.items:
                u = depot_units if m.idx in self.depots else rng.choice(
                    (0, 0, 1, 1, 2, 2, 2, 3))
                m.stock[code] = min(u, (2**31 - 1) // price)
        self.by_pos = {m.pos: m for m in machines}

    def write(self, work):
        with open(os.path.join(work, "plan.json"), "w") as f:
            json.dump({"machines": [{"id": m.idx, "at": m.pos, "addr": m.addr,
                                     "stock": m.stock}
                                    for m in self.machines],
                       "items": self.items,
                       "depots": sorted(self.depots)}, f, indent=1,
                      ensure_ascii=False)


class Features:
    """What the node program offers (the options `dvm --help` lists), and
    whether the run uses Prometheus."""

    def __init__(self, a):
        h = run([a.binary, "--help"], check=False).stdout
        self.version = run([a.binary, "--version"],
                           check=False).stdout.strip()
        self.have = {o.strip("-") for o in (
            "--control", "--metrics", "--state", "--config", "--hold-hours",
            "--fleet", "--search", "--io-threads") if o in h}
        if "control" in self.have and "--limit" in run(
                [a.binary, "ctl", "codes", "--help"], check=False).stdout:
            self.have.add("codes-limit")
        if "state" not in self.have or "config" not in self.have:
            die("the node lacks --state or --config", 2)
        if a.hold_hours and "hold-hours" not in self.have:
            die("--hold-hours: the node has no --hold-hours option", 2)
        if a.prometheus == "on" and "metrics" not in self.have:
            die("--prometheus on: the node has no --metrics option", 2)
        self.use_prom = (a.prometheus != "off" and "metrics" in self.have and
                         shutil.which(a.prometheus_bin) is not None)
        if a.prometheus == "on" and not self.use_prom:
            die(f"--prometheus on: {a.prometheus_bin} not found", 2)
        if a.search and "search" not in self.have:
            die(f"--search {a.search}: the node has no --search option", 2)
        log(f"node features: {', '.join(sorted(self.have))}; "
            f"prometheus {'on' if self.use_prom else 'off'}")

    def __contains__(self, name):
        return name in self.have


def node_settings(a, features, loopback, idx, listen, state, control,
                  hold=True, port=PORT):
    """The settings every node of this fleet runs with."""
    lines = [f"id = {idx}", f'listen = "{listen}"', f"port = {port}",
             f"timeout-ms = {a.timeout_ms}", f'state = "{state}"']
    if "control" in features:
        lines.append(f'control = "{control}"')
    if "metrics" in features and features.use_prom:
        lines.append(f'metrics = "{listen}:{METRICS_PORT}"')
    if a.hold_hours and hold:
        lines.append(f"hold-hours = {a.hold_hours!r}")
    if getattr(a, "node_log", False):
        lines.append(f'log = "{os.path.splitext(state)[0]}.events"')
    if a.search:
        lines.append(f'search = "{a.search}"')
    io = a.io_threads if a.io_threads is not None else (
        1 if loopback else None)
    if io is not None and "io-threads" in features:
        lines.append(f"io-threads = {io}")
    if loopback:
        # A node that did not bind its questions to its own address would
        # ask from 127.0.0.1: one source for the whole fleet.
        lines.append("max-per-address = 2048")
    return lines


class Nodes:
    """The node processes of the fleet's machines: their configuration
    files, starting, killing and stopping them, the control channel, and
    what /proc says of them. Any thread."""

    def __init__(self, a, features, network, procs, log, plan, work):
        self.a = a
        self.features = features
        self.network = network
        self.procs = procs
        self.log = log
        self.plan = plan
        self.machines = plan.machines
        self.work = work
        self.fleet_file = os.path.join(work, "machines", "fleet.toml")

    # -------------------------------------------------------- configuration
    def write_configs(self, hold=True):
        """One fleet file naming every machine, and each machine's own."""
        lines = ["# ID,X,Y,HOST,PORT of every machine of the fleet",
                 "machine = ["]
        lines += [f'  "{m.idx},{m.pos[0]},{m.pos[1]},{m.addr},{PORT}",'
                  for m in self.machines]
        with open(self.fleet_file, "w") as f:
            f.write("\n".join(lines + ["]"]) + "\n")
        for m in self.machines:
            with open(m.config, "w") as f:
                f.write("\n".join(self.config_of(m, hold)) + "\n")

    def config_of(self, m, hold):
        lines = [f"# machine {m.idx} of a fleet of {len(self.machines)}"]
        lines += node_settings(self.a, self.features, self.network.loopback,
                               m.idx, m.addr, m.state, m.control, hold=hold,
                               port=m.port)
        lines.append(f'at = "{m.pos[0]},{m.pos[1]}"')
        if "fleet" in self.features:
            lines.append(f'fleet = "{self.fleet_file}"')
        else:
            lines.append("peer = [")
            lines += [f'  "{o.idx},{o.pos[0]},{o.pos[1]},{o.addr},{PORT}",'
                      for o in self.machines if o is not m]
            lines.append("]")
        lines.append("item = [")
        lines += [f'  "{code},{name},{price},{m.stock[code]}",'
                  for code, name, price in self.plan.items]
        return lines + ["]"]

    # ------------------------------------------------------------ processes
    def start(self, m):
        with m.lock:
            errf = open(m.err_log, "ab")
            p = self.procs.spawn(
                self.network.in_ns(m.ns, [self.a.binary, "--config",
                                          m.config]),
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=errf)
            errf.close()
            m.proc = p
            m.stopping = False
            m.console = Console(p, m.console_log)
            m.starts += 1
        m.console.wait_ready(30)
        m.up.set()

    def start_all(self):
        t = time.monotonic()
        errs = []

        def one(m):
            try:
                self.start(m)
            except (NodeGone, Stalled) as e:
                errs.append(f"machine {m.idx}: {type(e).__name__}, last "
                            f"output {str(e)[-120:]!r}")

        self.at_once(one)
        if errs:
            die("a node did not start: " + "; ".join(errs[:3]))
        self.log.note("nodes started", machines=len(self.machines),
                      seconds=round(time.monotonic() - t, 1))

    def kill(self, m, sig=signal.SIGKILL):
        m.up.clear()
        m.stopping = True
        with m.lock:
            p = m.proc
        if p and p.poll() is None:
            try:
                os.kill(p.pid, sig)
            except ProcessLookupError:
                pass
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                os.kill(p.pid, signal.SIGKILL)
                p.wait(10)

    def stop(self, m):
        """Ends input (the menu stops), then SIGTERM; SIGKILL after 10 s."""
        m.up.clear()
        with m.lock:
            p = m.proc
        if not p:
            return
        if p.poll() is not None:
            if not m.stopping:
                self.died(m, p)
            return
        m.stopping = True
        try:
            p.stdin.close()
        except OSError:
            pass
        p.send_signal(signal.SIGTERM)
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            log(f"machine {m.idx} ignored SIGTERM; killing it")
            p.kill()
            p.wait(10)
        m.final_status = p.returncode

    def stop_all(self):
        """All at once: a node takes 1.5 to 2 s to stop."""
        self.at_once(self.stop)
        self.log.note("machines stopped")

    def died(self, m, p):
        """A node ended without the harness asking it to."""
        tail = ""
        try:
            with open(m.err_log, "rb") as f:
                f.seek(max(0, os.path.getsize(m.err_log) - 300))
                tail = f.read().decode("utf-8", "replace")
        except OSError:
            pass
        m.deaths.append((round(self.log.elapsed(), 1), p.returncode))
        self.log.note("died", machine=m.idx, status=p.returncode,
                      stderr=tail.strip().splitlines()[-1:] if tail else [])

    def restart_stuck(self, m):
        m.stuck_restarts += 1
        self.stop(m)
        if not self.log.stop_all.is_set():
            self.start(m)

    def at_once(self, fn):
        ths = [threading.Thread(target=fn, args=(m,)) for m in self.machines]
        for th in ths:
            th.start()
        for th in ths:
            th.join()

    def each(self, fn):
        """fn(m) for every machine, 16 at a time (dvm ctl calls)."""
        with concurrent.futures.ThreadPoolExecutor(16) as pool:
            list(pool.map(fn, self.machines))

    # ------------------------------------------------------ control channel
    def hold_off(self):
        """Turns the nodes' hold time off (configuration without it, then
        reload) so that no code is released while the books are read."""
        self.write_configs(hold=False)

        def one(m):
            try:
                if "control" in self.features:
                    r = run([self.a.binary, "ctl", "--control", m.control,
                             "reload", "--json"], check=False, timeout=20)
                    if r.returncode != 0 or "hold-hours" not in r.stdout:
                        raise RuntimeError(f"status {r.returncode}: "
                                           f"{(r.stdout + r.stderr)[:200]}")
                else:
                    m.proc.send_signal(signal.SIGHUP)
            except Exception as e:
                self.log.problem(f"machine {m.idx}: hold time not turned "
                                 f"off: {e}")

        self.each(one)
        time.sleep(2.5)  # a release already under way ends
        self.log.note("hold time off")

    def codes_listed(self):
        """Per machine, the codes `dvm ctl codes` lists as held and as
        issued; (None, None) without a control channel."""
        if "control" not in self.features:
            return None, None
        held, issued = {}, {}

        def listing(m):
            try:
                held[m.idx], issued[m.idx] = ctl_codes(
                    self.a.binary, m, "codes-limit" in self.features)
            except Exception as e:
                self.log.problem(str(e))

        self.each(listing)
        return held, issued

    # ------------------------------------------------------------- /proc
    def rss(self):
        """Resident memory of every node, in MiB: all of it (VmRSS, which
        counts the program's shared pages in every node) and its own
        (RssAnon)."""
        out, anon = [], []
        for m in self.machines:
            try:
                for line in open(f"/proc/{m.proc.pid}/status"):
                    if line.startswith("VmRSS:"):
                        out.append(int(line.split()[1]) / 1024)
                    elif line.startswith("RssAnon:"):
                        anon.append(int(line.split()[1]) / 1024)
            except (OSError, AttributeError):
                pass
        return out, anon

    def cpu_now(self):
        """(host busy seconds over all cores, seconds of the nodes running
        now, seconds of this harness)."""
        tick = os.sysconf("SC_CLK_TCK")
        f = [int(x) for x in open("/proc/stat").readline().split()[1:]]
        host = (sum(f[:8]) - f[3] - f[4]) / tick  # all but idle and iowait
        nodes = 0.0
        for m in self.machines:
            try:
                st = open(f"/proc/{m.proc.pid}/stat").read()
                nodes += sum(int(x) for x in
                             st.rsplit(")", 1)[1].split()[11:13]) / tick
            except (OSError, AttributeError):
                pass
        ru = resource.getrusage(resource.RUSAGE_SELF)
        return host, nodes, ru.ru_utime + ru.ru_stime


CODES_LIMIT = 10000


def ctl_codes(binary, m, has_limit):
    """(held, issued) as `dvm ctl codes --json` lists them at machine m."""
    # A listing shows at most --limit rows of each kind (100 unless given,
    # 10,000 at most).
    limit = ["--limit", str(CODES_LIMIT)] if has_limit else []
    r = run([binary, "ctl", "--control", m.control, "codes", "--json"] +
            limit, check=False, timeout=20)
    if r.returncode != 0:
        raise RuntimeError(f"machine {m.idx}: dvm ctl codes: status "
                           f"{r.returncode}: {r.stderr.strip()[:200]}")
    # The list holds the codes held here and those issued here for
    # collection elsewhere.
    held, issued = set(), set()
    for c in json.loads(r.stdout):
        if c.get("kind") == "held":
            held.add(c["code"])
        elif c.get("kind") == "issued":
            issued.add((c["code"], c["collect_at"]))
        else:
            raise RuntimeError(f"machine {m.idx}: dvm ctl codes: entry of "
                               f"unknown kind {c}")
    if limit and max(len(held), len(issued)) >= CODES_LIMIT:
        raise RuntimeError(f"machine {m.idx}: dvm ctl codes: {CODES_LIMIT} "
                           "rows or more, more than one listing shows")
    return held, issued
