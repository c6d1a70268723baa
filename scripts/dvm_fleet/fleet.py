# The fleet: its machines, their configurations and processes, and one run
# from start to the books.

import collections
import concurrent.futures
import json
import math
import os
import random
import resource
import shutil
import signal
import sqlite3
import subprocess
import tempfile
import threading
import time

from .books import Books
from .common import (ITEMS, METRICS_PORT, MONITOR_ADDR, PESTER_ADDR, PORT,
                     die, log, loopback_addr, run)
from .console import Console, NodeGone, Stalled
from .driver import Driver
from .faults import Faults
from .network import Network
from .prom import Prom
from .report import Report


CODES_LIMIT = 10000


def mem_available_mib():
    for line in open("/proc/meminfo"):
        if line.startswith("MemAvailable:"):
            return int(line.split()[1]) // 1024
    return None


class Machine:
    """One machine of the fleet: its files, addresses and node process."""

    def __init__(self, idx, fleet):
        self.idx = idx
        if fleet.loopback:
            # One namespace; every machine its own address on its loopback.
            self.ns = fleet.br
            self.addr = loopback_addr(1, idx)
        else:
            self.ns = f"{fleet.prefix}m{idx}"
            self.addr = f"10.77.1.{idx}"
        self.port = PORT  # where the node listens (behind a delay proxy in
        # loopback mode, the next port of its address)
        self.mac = "02:77:01:00:%02x:%02x" % (idx >> 8, idx & 255)
        self.pos = None
        self.stock = {}
        d = fleet.work
        self.config = os.path.join(d, "machines", f"m{idx}.toml")
        self.state = os.path.join(d, "machines", f"m{idx}.db")
        self.console_log = os.path.join(d, "logs", f"m{idx}.console")
        self.err_log = os.path.join(d, "logs", f"m{idx}.stderr")
        self.control = os.path.join(fleet.sockdir, f"m{idx}.ctl")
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
        self.pickup_q = collections.deque()  # guarded by fleet.qlock
        self.collected_here = []  # codes collected here; guarded by fleet.qlock
        self.named_here = set()  # codes shown naming this machine; ditto


class Fleet(Network, Driver, Faults, Prom, Report):
    """One run: the plan, the nodes, the driving, the books. The network,
    the driver, the faults, Prometheus and the report are its parts, each in
    its own module; they share this object's state."""

    def __init__(self, a):
        self.a = a
        self.rng = random.Random(a.seed)
        self.prefix = f"dvmf{os.getpid()}"
        self.loopback = a.net == "loopback"
        if self.loopback:
            self.br = self.pester_ns = self.prefix + "l"
            self.monitor_addr, self.pester_addr = "127.0.0.1", "127.2.0.1"
        else:
            self.br = self.prefix + "b"
            self.pester_ns = self.prefix + "x"
            self.monitor_addr, self.pester_addr = MONITOR_ADDR, PESTER_ADDR
        self.proxies = {}  # machine number -> its delay proxy (loopback)
        self.made_ns = []
        self.procs = []  # every process started, for cleanup by id
        self.plock = threading.Lock()
        self.qlock = threading.Lock()
        self.ledger = []
        self.llock = threading.Lock()
        self.events = []
        self.stop_buying = threading.Event()
        self.stop_all = threading.Event()
        self.t0 = None
        self.partitioned = set()
        self.delayed = {}
        self.features = set()
        self.mem_low = None  # lowest MemAvailable seen in the run, MiB
        self.abort_reason = None
        self.temp_made = None
        self.cleaned = False
        if a.out:
            self.work = os.path.abspath(a.out)
            os.makedirs(self.work, exist_ok=True)
        else:
            self.work = tempfile.mkdtemp(prefix="dvm-fleet-")
            self.temp_made = self.work
        # A folder used before starts afresh: old state files would carry
        # their stock and sales into this run.
        for sub in ("machines", "logs", "vde", "tsdb"):
            shutil.rmtree(os.path.join(self.work, sub), ignore_errors=True)
        for sub in ("machines", "logs", "vde"):
            os.makedirs(os.path.join(self.work, sub))
        self.sockdir = tempfile.mkdtemp(prefix="dvmf-")
        self.hold_s = a.hold_hours * 3600 if a.hold_hours else None
        self.machines = [Machine(i, self) for i in range(1, a.machines + 1)]

    # ---------------------------------------------------------------- events
    def note(self, kind, **kw):
        e = {"t": round(time.monotonic() - (self.t0 or time.monotonic()), 3),
             "event": kind, **kw}
        with self.llock:
            self.events.append(e)
        log(f"{e['t']:7.1f}s {kind} " +
            " ".join(f"{k}={v}" for k, v in kw.items()))

    def record(self, **kw):
        kw["t"] = round(time.monotonic() - self.t0, 3)
        with self.llock:
            self.ledger.append(kw)

    def spawn(self, cmd, **kw):
        p = subprocess.Popen(cmd, start_new_session=True, **kw)
        with self.plock:
            self.procs.append(p)
        return p

    # ------------------------------------------------------- host and binary
    def check_host(self):
        a = self.a
        if os.geteuid() != 0:
            die("needs root (network namespaces, nftables)", 2)
        for tool in ("ip", "nft"):
            if not shutil.which(tool):
                die(f"{tool} is missing: run scripts/setup.sh test", 2)
        if "delay" in a.faults and not self.loopback and not (
                shutil.which("vde_switch") and shutil.which("wirefilter")):
            die("--faults delay needs vde_switch and wirefilter (vde2)", 2)
        if not os.access(a.binary, os.X_OK):
            die(f"--binary: {a.binary!r} is not an executable; build it with "
                "`make build`", 2)
        n = a.machines
        # Every namespace holds a neighbour entry for every other one.
        need = {"net.ipv4.neigh.default.gc_thresh3": n * (n + 3) + 64,
                "net.ipv4.neigh.default.gc_thresh2": n * (n + 3) // 2}
        if self.loopback:
            need = {}
        for key, want in need.items():
            path = "/proc/sys/" + key.replace(".", "/")
            try:
                have = int(open(path).read().split()[0])
            except OSError:
                continue
            if have < want:
                die(f"host limit {key} is {have}; {n} machines need at least "
                    f"{want} (see docs/fleet.md); not changing it", 2)
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        want = 12 * n + 256
        if soft < want:
            if hard >= want or hard == resource.RLIM_INFINITY:
                resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
            else:
                die(f"open files limit is {soft} (hard {hard}); {n} machines "
                    f"need {want}", 2)
        avail = mem_available_mib() or 0
        # A namespace with its veth costs more than the node itself.
        per = 16 if self.loopback else 40
        if avail and avail < per * n + 512:
            die(f"only {avail} MiB of memory available; {n} machines need "
                f"about {per * n + 512} MiB", 2)

    def detect_features(self):
        h = run([self.a.binary, "--help"], check=False).stdout
        for opt in ("--control", "--metrics", "--state", "--config",
                    "--hold-hours", "--fleet", "--search", "--io-threads"):
            if opt in h:
                self.features.add(opt.strip("-"))
        if "control" in self.features and "--limit" in run(
                [self.a.binary, "ctl", "codes", "--help"],
                check=False).stdout:
            self.features.add("codes-limit")
        if "state" not in self.features or "config" not in self.features:
            die("the node lacks --state or --config", 2)
        if self.a.hold_hours and "hold-hours" not in self.features:
            die("--hold-hours: the node has no --hold-hours option", 2)
        if self.a.prometheus == "on" and "metrics" not in self.features:
            die("--prometheus on: the node has no --metrics option", 2)
        self.use_prom = (self.a.prometheus != "off" and
                         "metrics" in self.features and
                         shutil.which(self.a.prometheus_bin) is not None)
        if self.a.prometheus == "on" and not self.use_prom:
            die(f"--prometheus on: {self.a.prometheus_bin} not found", 2)
        if self.a.search and "search" not in self.features:
            die(f"--search {self.a.search}: the node has no --search option",
                2)
        log(f"node features: {', '.join(sorted(self.features))}; "
            f"prometheus {'on' if self.use_prom else 'off'}")
        self.check_threads()

    def check_threads(self):
        """Every node's threads, and the harness's, count against
        kernel.pid_max (and threads-max): at a thousand machines that is the
        limit that binds. The node's thread count is measured on one node."""
        n = self.a.machines
        per = self.threads_of_one_node()
        tasks = sum(len(os.listdir(f"/proc/{p}/task")) for p in os.listdir(
            "/proc") if p.isdigit() and os.path.isdir(f"/proc/{p}/task"))
        limits = {}
        for key in ("kernel/pid_max", "kernel/threads-max"):
            try:
                limits[key] = int(open("/proc/sys/" + key).read())
            except OSError:
                pass
        # A driver thread each; Prometheus, the console reader, tools.
        need = n * (per + 1) + 200
        self.thread_budget = {"per_node": per, "machines": n, "need": need,
                              "tasks_before": tasks, **limits}
        for key, have in limits.items():
            if tasks + need > have - 256:
                die(f"host limit {key.replace('/', '.')} is {have}: {n} "
                    f"machines of {per} threads each need about {need} more "
                    f"tasks beside the {tasks} running (see docs/fleet.md); "
                    "not changing it", 2)
        log(f"threads: {per} per node, about {need} for the fleet, {tasks} "
            f"running, limits {limits}")

    def threads_of_one_node(self):
        """Starts one node with the fleet's settings on a loopback address of
        a namespace of its own and counts its threads."""
        ns = self.prefix + "t"
        run(["ip", "netns", "add", ns])
        self.made_ns.append(ns)
        run(self.in_ns(ns, ["ip", "link", "set", "lo", "up"]))
        d = tempfile.mkdtemp(prefix="dvmf-threads-")
        try:
            cfg = os.path.join(d, "m.toml")
            lines = self.node_settings(1, "127.0.0.9", os.path.join(d, "m.db"),
                                       os.path.join(d, "m.ctl"))
            with open(cfg, "w") as f:
                f.write("\n".join(lines) + "\n")
            p = self.spawn(self.in_ns(ns, [self.a.binary, "--config", cfg]),
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL)
            con = Console(p, os.path.join(d, "console"))
            con.wait_ready(30)
            time.sleep(0.3)
            count = len(os.listdir(f"/proc/{p.pid}/task"))
            p.stdin.close()
            p.terminate()
            p.wait(10)
            return count
        finally:
            shutil.rmtree(d, ignore_errors=True)
            run(["ip", "netns", "del", ns], check=False)
            self.made_ns.remove(ns)

    # ------------------------------------------------------------ the plan
    def plan(self):
        a, rng, n = self.a, self.rng, self.a.machines
        side = max(4, int(math.ceil(math.sqrt(n) * 3)))
        cells = rng.sample(range(side * side), n)
        for m, c in zip(self.machines, cells):
            m.pos = (c % side, c // side)
        self.items = ITEMS[:a.items]
        ndepots = a.depots or max(2, n // 10)
        self.depots = set(rng.sample(range(1, n + 1), min(ndepots, n)))
        # Enough at the depots for the purchases the driver can make.
        rate = n * a.seconds / max(0.05, a.think_ms / 1000 + 0.05)
        auto = int(rate * 4.5 / max(1, len(self.depots) * len(self.items))) + 60
        depot_units = a.depot_units or auto
        for m in self.machines:
            for code, _, price in self.items:
                if m.idx in self.depots:
                    u = depot_units
                else:
                    u = rng.choice((0, 0, 1, 1, 2, 2, 2, 3))
                m.stock[code] = min(u, (2**31 - 1) // price)
        self.by_pos = {m.pos: m for m in self.machines}
        # The faults are drawn with the plan: in loopback mode a machine that
        # will be delayed listens behind a proxy from the start.
        self.sched = self.schedule()
        if self.loopback:
            for _, what, group in self.sched:
                if what == "delay":
                    for m in group:
                        m.port = PORT + 1

    def node_settings(self, idx, listen, state, control, hold=True,
                      port=PORT):
        """The settings every node of this fleet runs with."""
        a = self.a
        lines = [f"id = {idx}", f'listen = "{listen}"', f"port = {port}",
                 f"timeout-ms = {a.timeout_ms}", f'state = "{state}"']
        if "control" in self.features:
            lines.append(f'control = "{control}"')
        if "metrics" in self.features and self.use_prom:
            lines.append(f'metrics = "{listen}:{METRICS_PORT}"')
        if a.hold_hours and hold:
            lines.append(f"hold-hours = {a.hold_hours!r}")
        if a.search:
            lines.append(f'search = "{a.search}"')
        io = a.io_threads if a.io_threads is not None else (
            1 if self.loopback else None)
        if io is not None and "io-threads" in self.features:
            lines.append(f"io-threads = {io}")
        if self.loopback:
            # A node that did not bind its questions to its own address
            # would ask from 127.0.0.1: one source for the whole fleet.
            lines.append("max-per-address = 2048")
        return lines

    def write_fleet_file(self):
        """One file naming every machine, the same for all of them."""
        self.fleet_file = os.path.join(self.work, "machines", "fleet.toml")
        lines = ["# ID,X,Y,HOST,PORT of every machine of the fleet",
                 "machine = ["]
        lines += [f'  "{m.idx},{m.pos[0]},{m.pos[1]},{m.addr},{PORT}",'
                  for m in self.machines]
        lines.append("]")
        with open(self.fleet_file, "w") as f:
            f.write("\n".join(lines) + "\n")

    def write_configs(self, hold=True):
        self.write_fleet_file()
        for m in self.machines:
            lines = [f"# machine {m.idx} of a fleet of {self.a.machines}"]
            lines += self.node_settings(m.idx, m.addr, m.state, m.control,
                                        hold=hold, port=m.port)
            lines.append(f'at = "{m.pos[0]},{m.pos[1]}"')
            if "fleet" in self.features:
                lines.append(f'fleet = "{self.fleet_file}"')
            else:
                lines.append("peer = [")
                for o in self.machines:
                    if o is not m:
                        lines.append(f'  "{o.idx},{o.pos[0]},{o.pos[1]},'
                                     f'{o.addr},{PORT}",')
                lines.append("]")
            lines.append("item = [")
            for code, name, price in self.items:
                lines.append(f'  "{code},{name},{price},{m.stock[code]}",')
            lines.append("]")
            with open(m.config, "w") as f:
                f.write("\n".join(lines) + "\n")
        with open(os.path.join(self.work, "plan.json"), "w") as f:
            json.dump({"machines": [{"id": m.idx, "at": m.pos, "addr": m.addr,
                                     "stock": m.stock}
                                    for m in self.machines],
                       "items": self.items,
                       "depots": sorted(self.depots)}, f, indent=1,
                      ensure_ascii=False)

    # --------------------------------------------------------------- nodes
    def start_node(self, m):
        with m.lock:
            errf = open(m.err_log, "ab")
            p = self.spawn(self.in_ns(m.ns, [self.a.binary, "--config",
                                             m.config]),
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                           stderr=errf)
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
                self.start_node(m)
            except (NodeGone, Stalled) as e:
                errs.append(f"machine {m.idx}: {type(e).__name__}, last "
                            f"output {str(e)[-120:]!r}")

        ths = [threading.Thread(target=one, args=(m,)) for m in self.machines]
        for th in ths:
            th.start()
        for th in ths:
            th.join()
        if errs:
            die("a node did not start: " + "; ".join(errs[:3]))
        self.note("nodes started", machines=len(self.machines),
                  seconds=round(time.monotonic() - t, 1))

    def kill_node(self, m, sig=signal.SIGKILL):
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

    def stop_node(self, m):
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

    def died(self, m, p):
        """A node ended without the harness asking it to."""
        tail = ""
        try:
            with open(m.err_log, "rb") as f:
                f.seek(max(0, os.path.getsize(m.err_log) - 300))
                tail = f.read().decode("utf-8", "replace")
        except OSError:
            pass
        m.deaths.append((round(time.monotonic() - self.t0, 1), p.returncode))
        self.note("died", machine=m.idx, status=p.returncode,
                  stderr=tail.strip().splitlines()[-1:] if tail else [])

    def node_rss(self):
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
        self.anon = anon
        return out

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
                self.fault_errors.append(f"machine {m.idx}: hold time not "
                                         f"turned off: {e}")

        self.each_machine(one)
        time.sleep(2.5)  # a release already under way ends
        self.note("hold time off")

    def watch_memory(self):
        """Keeps the lowest MemAvailable of the run; below --min-free-mib
        (the host is shared) it ends the run as SIGTERM would."""
        while not self.cleaned:
            avail = mem_available_mib()
            if avail is not None:
                self.mem_low = min(self.mem_low or avail, avail)
                if avail < self.a.min_free_mib and not self.abort_reason:
                    self.abort_reason = (
                        f"host memory: {avail} MiB available, below "
                        f"--min-free-mib {self.a.min_free_mib}, "
                        f"{time.monotonic() - self.t0:.0f} s into the run")
                    log(self.abort_reason)
                    os.kill(os.getpid(), signal.SIGTERM)
                    return
            time.sleep(1)

    def peer_state_changes(self):
        """How often the nodes marked another machine down and up again,
        from their events tables (nodes that record peer states)."""
        out = collections.Counter()
        for m in self.machines:
            try:
                db = sqlite3.connect(f"file:{m.state}?mode=ro", uri=True)
                try:
                    out.update(dict(db.execute(
                        "SELECT result, count(*) FROM events WHERE kind = "
                        "'peer_state' GROUP BY result")))
                finally:
                    db.close()
            except sqlite3.Error:
                pass
        return dict(out)

    def each_machine(self, fn):
        """fn(m) for every machine, 16 at a time (dvm ctl calls)."""
        with concurrent.futures.ThreadPoolExecutor(16) as pool:
            list(pool.map(fn, self.machines))

    # ---------------------------------------------------------------- ctl
    def ctl_codes(self, m):
        # A listing shows at most --limit rows of each kind (100 unless
        # given, 10,000 at most).
        limit = ["--limit", str(CODES_LIMIT)] if "codes-limit" in \
            self.features else []
        r = run([self.a.binary, "ctl", "--control", m.control, "codes",
                 "--json"] + limit, check=False, timeout=20)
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
                raise RuntimeError(f"machine {m.idx}: dvm ctl codes: entry "
                                   f"of unknown kind {c}")
        if limit and max(len(held), len(issued)) >= CODES_LIMIT:
            raise RuntimeError(f"machine {m.idx}: dvm ctl codes: "
                               f"{CODES_LIMIT} rows or more, more than one "
                               "listing shows")
        return held, issued

    # ---------------------------------------------------------------- run
    def go(self):
        a = self.a
        self.fault_errors = []
        self.pesters = []
        self.check_host()
        self.detect_features()
        self.plan()
        self.write_configs()
        self.t0 = time.monotonic()
        threading.Thread(target=self.watch_memory, daemon=True).start()
        self.build_network()
        if self.use_prom:
            self.start_prometheus()
        self.start_all()
        self.note("driving", seconds=a.seconds,
                  faults=",".join(a.faults) or "none")
        self.t_drive = time.monotonic()
        cpu0 = self.cpu_now()
        drivers = [threading.Thread(target=self.driver, args=(m,),
                                    daemon=True) for m in self.machines]
        for th in drivers:
            th.start()
        faulter = threading.Thread(target=self.faulter, daemon=True)
        faulter.start()
        time.sleep(a.seconds)
        self.stop_buying.set()
        self.t_drive_end = time.monotonic()
        faulter.join(120)
        # Undo what faults are still on, so the pickups can finish.
        if self.partitioned:
            self.f_heal([m for m in self.machines
                         if m.idx in self.partitioned])
        if self.delayed:
            self.f_undelay([m for m in self.machines if m.idx in self.delayed])
        self.note("buying over; collecting", pending=sum(
            len(m.pickup_q) for m in self.machines))
        deadline = time.monotonic() + a.drain_s
        for th in drivers:
            th.join(max(0.1, deadline - time.monotonic()))
        self.stop_all.set()
        for th in drivers:
            th.join(30)
        for p in self.pesters:
            p.wait(60)
        if self.hold_s is not None:
            self.hold_off()
        held_codes = issued_codes = None
        if "control" in self.features:
            held_codes, issued_codes = {}, {}

            def listing(m):
                try:
                    held_codes[m.idx], issued_codes[m.idx] = \
                        self.ctl_codes(m)
                except Exception as e:
                    self.fault_errors.append(str(e))

            self.each_machine(listing)
        self.rss = self.node_rss()
        cpu1 = self.cpu_now()
        self.cpu = {"seconds": round(time.monotonic() - self.t_drive, 1),
                    "host_busy_s": round(cpu1[0] - cpu0[0], 1),
                    "nodes_s": round(cpu1[1] - cpu0[1], 1),
                    "harness_s": round(cpu1[2] - cpu0[2], 1)}
        prom = {}
        if self.use_prom:
            # Two scrapes after the last change.
            time.sleep(32 if len(self.machines) > 200 else 5)
            prom = self.prom_figures()
        # A node takes 1.5 to 2 s to stop: all of them at once.
        stoppers = [threading.Thread(target=self.stop_node, args=(m,))
                    for m in self.machines]
        for th in stoppers:
            th.start()
        for th in stoppers:
            th.join()
        self.note("machines stopped")
        with open(os.path.join(self.work, "books.json"), "w") as f:
            json.dump({"held_codes": None if held_codes is None else
                       {k: sorted(v) for k, v in held_codes.items()},
                       "issued_codes": None if issued_codes is None else
                       {k: sorted(v) for k, v in issued_codes.items()},
                       "hold_s": self.hold_s,
                       "fault_errors": self.fault_errors,
                       "machines": {m.idx: {"interrupted": m.interrupted,
                                            "stuck": m.stuck_restarts,
                                            "deaths": m.deaths,
                                            "final_status": m.final_status}
                                    for m in self.machines}}, f)
        with open(os.path.join(self.work, "ledger.jsonl"), "w") as f:
            for r in self.ledger:
                f.write(json.dumps(r, ensure_ascii=False) + "\n")
        books = Books(self.items, self.machines, self.ledger,
                      self.fault_errors)
        results = books.check(held_codes, issued_codes, self.hold_s)
        self.units, self.orphans = books.units, books.orphans
        self.peer_states = self.peer_state_changes()
        if prom.get("units_held") is not None or \
                prom.get("units_on_hand") is not None:
            results.append(self.prom_check(books, prom))
        if "alerts_fired" in prom:
            results.append(self.alert_check(books, prom))
        return self.report(results, prom)

    def cleanup(self):
        if self.cleaned:
            return
        self.cleaned = True
        self.stop_all.set()
        with self.plock:
            procs = list(self.procs)
        for p in procs:
            if p.poll() is None:
                try:
                    p.kill()
                except OSError:
                    pass
        for p in procs:
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                pass
        # Whatever still runs inside our namespaces was started by us
        # (daemonised vde_switch): end it by its id.
        for ns in self.made_ns:
            r = run(["ip", "netns", "pids", ns], check=False)
            for pid in r.stdout.split():
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except (ProcessLookupError, ValueError):
                    pass
        for ns in reversed(self.made_ns):
            run(["ip", "netns", "del", ns], check=False)
        self.made_ns = []
        shutil.rmtree(self.sockdir, ignore_errors=True)
        if self.temp_made and not self.a.keep:
            shutil.rmtree(self.temp_made, ignore_errors=True)
