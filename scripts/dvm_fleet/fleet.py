# One run of a fleet, from the plan to the books: the parts are made here
# and handed to the run that uses them.

import json
import os
import random
import shutil
import signal
import tempfile
import threading
import time

from . import host
from .books import Books
from .common import log, run
from .driver import Driver
from .faults import Faults
from .machines import Features, Machine, Nodes, Plan
from .network import Network
from .prom import Prometheus, alert_check, prom_check
from .report import print_report, summary, write_summary
from .runlog import Processes, RunLog
from .state_files import peer_state_changes


def commit_of(path):
    """The commit checked out in the git work tree holding `path` when the
    run starts, with "+changes" when files differ from it; None outside
    one. The binary may have been built from an earlier one."""
    d = os.path.dirname(os.path.abspath(path))
    r = run(["git", "-C", d, "rev-parse", "--short", "HEAD"], check=False)
    if r.returncode != 0:
        return None
    dirty = run(["git", "-C", d, "status", "--porcelain", "-uno"],
                check=False).stdout.strip()
    return r.stdout.strip() + ("+changes" if dirty else "")


class Workspace:
    """The run's folder (configuration, state files, logs, ledger), made
    afresh, and a folder for the control sockets; remove() deletes what
    is not to be kept."""

    def __init__(self, a):
        self.temp_made = None
        if a.out:
            self.work = os.path.abspath(a.out)
            os.makedirs(self.work, exist_ok=True)
        else:
            self.work = self.temp_made = tempfile.mkdtemp(prefix="dvm-fleet-")
        # A folder used before starts afresh: old state files would carry
        # their stock and sales into this run.
        for sub in ("machines", "logs", "vde", "tsdb"):
            shutil.rmtree(os.path.join(self.work, sub), ignore_errors=True)
        for sub in ("machines", "logs", "vde"):
            os.makedirs(os.path.join(self.work, sub))
        self.sockdir = tempfile.mkdtemp(prefix="dvmf-")
        self.keep = a.keep

    def remove(self):
        shutil.rmtree(self.sockdir, ignore_errors=True)
        if self.temp_made and not self.keep:
            shutil.rmtree(self.temp_made, ignore_errors=True)


class Parts:
    """What a run is made of, each handed what it needs: the log and the
    processes, the namespaces, the machines and their plan, the nodes, the
    faults, the customers and Prometheus (None without it)."""

    def __init__(self, a):
        self.a = a
        self.log = RunLog()
        self.procs = Processes()
        self.space = Workspace(a)
        self.network = Network(a.net == "loopback", "idle" in a.faults)
        self.cleaned = False

    def make(self):
        """Checks the host and the node, then draws the plan and the
        faults (one random stream, in that order) and writes the files."""
        a, work = self.a, self.space.work
        host.check_host(a, self.network.loopback)
        self.features = Features(a)
        self.threads = host.check_threads(a, self.features, self.network,
                                          self.procs)
        rng = random.Random(a.seed)
        machines = [Machine(i, self.network, work, self.space.sockdir)
                    for i in range(1, a.machines + 1)]
        self.plan = Plan(a, rng, machines)
        self.nodes = Nodes(a, self.features, self.network, self.procs,
                           self.log, self.plan, work)
        self.faults = Faults(a, rng, self.plan, self.nodes, self.network,
                             self.procs, self.log, work)
        self.hold_s = a.hold_hours * 3600 if a.hold_hours else None
        self.driver = Driver(a, self.plan, self.nodes, self.log, self.hold_s)
        self.prom = Prometheus(a, machines, self.network, self.procs,
                               self.log, work) \
            if self.features.use_prom else None
        self.nodes.write_configs()
        self.plan.write(work)

    def cleanup(self):
        if self.cleaned:
            return
        self.cleaned = True
        self.log.stop_all.set()
        self.procs.end_all()
        self.network.remove()
        self.space.remove()


class Run:
    """One run, handed its parts: builds the network, starts Prometheus
    and the nodes, drives the customers while the faults run, winds down,
    and judges the books."""

    def __init__(self, parts):
        self.a = parts.a
        self.p = parts
        self.log = parts.log
        self.machines = parts.plan.machines
        self.mem_low = None  # lowest MemAvailable seen in the run, MiB
        self.abort_reason = None

    def go(self):
        p, a = self.p, self.a
        self.log.start()
        threading.Thread(target=self.watch_memory, daemon=True).start()
        p.network.build(self.machines, self.log)
        p.faults.prepare()
        if p.prom:
            p.prom.start()
        p.nodes.start_all()
        measured = self.drive()
        held, issued = self.wind_down()
        prom = {}
        if p.prom:
            # Two scrapes after the last change.
            time.sleep(32 if len(self.machines) > 200 else 5)
            prom = p.prom.figures()
        p.nodes.stop_all()
        self.keep_books(held, issued)
        books = Books(p.plan.items, self.machines, self.log.ledger,
                      self.log.problems)
        results = books.check(held, issued, p.hold_s)
        measured["node"] = {"binary": a.binary,
                            "version": p.features.version,
                            "tree_commit": commit_of(a.binary)}
        measured["depots"] = p.plan.depots
        measured["lossy"] = {m.idx for m in p.faults.group_of("loss")}
        measured["delayed"] = {m.idx for m in p.faults.group_of("delay")}
        measured["peer_states"] = peer_state_changes(
            [m.state for m in self.machines])
        if prom.get("units_held") is not None or \
                prom.get("units_on_hand") is not None:
            results.append(prom_check(self.machines, books, prom))
        if "alerts_fired" in prom:
            results.append(alert_check(a, self.machines, p.plan.items,
                                       p.faults.partition_group, books,
                                       prom))
        fig = summary(a, self.log, self.machines, books, measured, results,
                      prom)
        write_summary(a, fig, p.space.work)
        return print_report(a, fig, results, prom, p.space.work)

    def drive(self):
        """Customers buy for --seconds while the faults run; returns the
        CPU and memory measures of the driving."""
        p, a, log = self.p, self.a, self.log
        log.note("driving", seconds=a.seconds,
                 faults=",".join(a.faults) or "none")
        t_drive = time.monotonic()
        cpu0 = p.nodes.cpu_now()
        self.drivers = [threading.Thread(target=p.driver.run, args=(m,),
                                         daemon=True) for m in self.machines]
        for th in self.drivers:
            th.start()
        faulter = threading.Thread(target=p.faults.run, daemon=True)
        faulter.start()
        time.sleep(a.seconds)
        log.stop_buying.set()
        drive_s = time.monotonic() - t_drive
        faulter.join(120)
        p.faults.lift_all()
        log.note("buying over; collecting", pending=p.driver.pending())
        deadline = time.monotonic() + a.drain_s
        for th in self.drivers:
            th.join(max(0.1, deadline - time.monotonic()))
        log.stop_all.set()
        for th in self.drivers:
            th.join(30)
        p.faults.wait_pesters()
        rss, anon = p.nodes.rss()
        cpu1 = p.nodes.cpu_now()
        return {"drive_s": drive_s, "rss": rss, "anon": anon,
                "mem_low": self.mem_low, "threads": p.threads,
                "cpu": {"seconds": round(time.monotonic() - t_drive, 1),
                        "host_busy_s": round(cpu1[0] - cpu0[0], 1),
                        "nodes_s": round(cpu1[1] - cpu0[1], 1),
                        "harness_s": round(cpu1[2] - cpu0[2], 1)}}

    def wind_down(self):
        """The hold time off, then the codes each control socket lists."""
        if self.p.hold_s is not None:
            self.p.nodes.hold_off()
        return self.p.nodes.codes_listed()

    def keep_books(self, held, issued):
        """books.json and ledger.jsonl, for scripts/fleet --check DIR."""
        work = self.p.space.work
        with open(os.path.join(work, "books.json"), "w") as f:
            json.dump({"held_codes": None if held is None else
                       {k: sorted(v) for k, v in held.items()},
                       "issued_codes": None if issued is None else
                       {k: sorted(v) for k, v in issued.items()},
                       "hold_s": self.p.hold_s,
                       "fault_errors": self.log.problems,
                       "machines": {m.idx: {"interrupted": m.interrupted,
                                            "stuck": m.stuck_restarts,
                                            "deaths": m.deaths,
                                            "final_status": m.final_status}
                                    for m in self.machines}}, f)
        with open(os.path.join(work, "ledger.jsonl"), "w") as f:
            for r in self.log.ledger:
                f.write(json.dumps(r, ensure_ascii=False) + "\n")

    def watch_memory(self):
        """Keeps the lowest MemAvailable of the run; below --min-free-mib
        (the host is shared) it ends the run as SIGTERM would."""
        while not self.p.cleaned:
            avail = host.mem_available_mib()
            if avail is not None:
                self.mem_low = min(self.mem_low or avail, avail)
                if avail < self.a.min_free_mib and not self.abort_reason:
                    self.abort_reason = (
                        f"host memory: {avail} MiB available, below "
                        f"--min-free-mib {self.a.min_free_mib}, "
                        f"{self.log.elapsed():.0f} s into the run")
                    log(self.abort_reason)
                    os.kill(os.getpid(), signal.SIGTERM)
                    return
            time.sleep(1)
