# The command line of scripts/fleet.

import argparse
import os
import signal
import sys

from .books import Books
from .common import FAULTS, ITEMS, LAST_ERROR, REPO, log
from .faults import delay_proxy, pester
from .fleet import Parts, Run
from .network import clean_stale

# Addresses 127.1.0.1 to 127.1.255.250; memory and threads bind far below.
MAX_LOOPBACK = 5000


def parse_args(argv):
    p = argparse.ArgumentParser(
        prog="scripts/fleet",
        formatter_class=argparse.RawDescriptionHelpFormatter,
        description="Builds a fleet of dvm machines on this host, each in "
        "a network namespace of its own on one bridge (in a namespace of its "
        "own), or beyond 200 machines all on loopback addresses of one "
        "namespace (--net), drives their consoles with buying customers, injects faults, "
        "then stops the machines and checks the fleet's books from their "
        "state files. Needs root. Exits 0 only when every invariant holds; "
        "the last line printed is a one-line summary.",
        epilog="Faults (comma-separated, or 'all' / 'none'):\n"
        "  kill       two machines killed with SIGKILL and started again from "
        "their state files\n"
        "  partition  --fault-machines machines cut off from the rest "
        "(nftables in their namespaces)\n"
        "  delay      --fault-machines machines behind a wirefilter adding "
        "--delay-ms +/- --jitter-ms\n"
        "             (on loopback: behind a proxy delaying their answers)\n"
        "  loss       --fault-machines machines drop --loss-pct % of their "
        "packets each way (nftables)\n"
        "  idle       --idle-sockets connections held idle, then trickling "
        "one byte a second, at one machine\n"
        "Schedule, in shares of --seconds: delay 0.10-0.85, loss 0.15-0.75, "
        "kill at 0.20 and 0.55\n(down for --down-s), idle 0.30-0.45, trickle "
        "0.50-0.65, partition 0.35-0.60; all lifted when buying ends.\n"
        "Files (under --out, or a temporary folder): plan.json, "
        "machines/m*.toml, m*.db (and m*.events with --node-log), logs/, "
        "ledger.jsonl, books.json, "
        "summary.json.\n"
        "scripts/fleet --check DIR judges the invariants again on the files "
        "of a kept run.\n"
        "scripts/fleet --tail DIR [PERCENT] tells what the slowest PERCENT "
        "(default 1) of the purchases\nelsewhere waited for while faults "
        "were on, in a run kept with --node-log.")
    p.add_argument("--machines", type=int, default=50, metavar="N",
                   help="number of machines, 2 to 200 in namespaces, 2 to "
                   f"{MAX_LOOPBACK} on loopback (default 50)")
    p.add_argument("--net", choices=("auto", "ns", "loopback"),
                   default="auto",
                   help="ns: every machine in a namespace of its own on one "
                   "bridge; loopback: all machines in one namespace, each "
                   "on its own 127.1.x.y; auto: ns up to 200 machines, "
                   "loopback above (default auto)")
    p.add_argument("--search", choices=("nearest", "all"), default=None,
                   help="the nodes' --search (default: the node's own)")
    p.add_argument("--io-threads", type=int, default=None, metavar="N",
                   help="the nodes' --io-threads (default: the node's own in "
                   "namespaces, 1 on loopback)")
    p.add_argument("--seconds", type=float, default=60, metavar="S",
                   help="how long customers buy (default 60); pickups go on "
                   "for up to --drain-s after")
    p.add_argument("--faults", default="none", metavar="LIST",
                   help="faults to inject: " + ",".join(FAULTS) +
                   ", all or none (default none)")
    p.add_argument("--seed", type=int, default=1,
                   help="seed of the plan, the customers and the faults "
                   "(default 1)")
    p.add_argument("--binary", default=os.path.join(REPO, "build", "release",
                                                    "dvm"), metavar="PATH",
                   help="the node program (default build/release/dvm)")
    p.add_argument("--out", metavar="DIR",
                   help="keep the run's files in DIR (default: a temporary "
                   "folder, removed at the end unless --keep)")
    p.add_argument("--keep", action="store_true",
                   help="keep the temporary folder of the run")
    p.add_argument("--node-log", action="store_true",
                   help="each node writes its event log to machines/m<i>."
                   "events beside its state file (wall-clock times; the "
                   "run's start is the 'clock' event of summary.json)")
    p.add_argument("--json", metavar="FILE",
                   help="also write the figures and invariant results to FILE")
    p.add_argument("--prometheus", choices=("auto", "on", "off"),
                   default="auto",
                   help="run one Prometheus scraping every machine and read "
                   "fleet-wide figures from it; auto: when the node has "
                   "--metrics (default auto)")
    p.add_argument("--prom-peers", choices=("auto", "all", "up", "none"),
                   default="auto",
                   help="which series naming another machine the fleet's "
                   "Prometheus keeps: all, up (dvm_peer_up only) or none; "
                   "auto: all up to 200 machines, up beyond (default auto)")
    p.add_argument("--prometheus-bin", default="/usr/bin/prometheus",
                   metavar="PATH", help="Prometheus server program")
    add_customer_options(p)
    add_fault_options(p)
    a = p.parse_args(argv)
    check_args(p, a)
    a.binary = os.path.abspath(a.binary)
    return a


def add_customer_options(p):
    """The nodes' time limit, the catalogue and stock, and the customers."""
    p.add_argument("--timeout-ms", type=int, default=1000, metavar="MS",
                   help="the nodes' time limit of an exchange (default 1000)")
    p.add_argument("--items", type=int, default=6, metavar="K",
                   help=f"items in the catalogue, 1 to {len(ITEMS)} "
                   "(default 6)")
    p.add_argument("--depots", type=int, default=0, metavar="D",
                   help="machines that hold plenty of everything (default "
                   "N/10, at least 2); the others hold 0 to 3 units of each")
    p.add_argument("--depot-units", type=int, default=0, metavar="U",
                   help="units of each item at a depot (default: enough for "
                   "the purchases the run can make)")
    p.add_argument("--think-ms", type=int, default=1000, metavar="MS",
                   help="mean pause of a customer between two dialogues at "
                   "one machine (default 1000)")
    p.add_argument("--forget", type=float, default=0.1, metavar="F",
                   help="share of codes that no customer comes to collect "
                   "(default 0.1)")
    p.add_argument("--wrong-codes", type=float, default=0.2, metavar="F",
                   help="share of pickups that first type a code the machine "
                   "must refuse (default 0.2)")
    p.add_argument("--drain-s", type=float, default=30, metavar="S",
                   help="time to collect pending codes after buying ends "
                   "(default 30)")


def add_fault_options(p):
    """The faults, the hold time, the alerts and the host's memory floor."""
    p.add_argument("--down-s", type=float, default=3, metavar="S",
                   help="time a killed machine stays down (default 3)")
    p.add_argument("--fault-machines", type=int, default=5, metavar="K",
                   help="machines partitioned, delayed and lossy, each "
                   "(default 5, at most a fifth of the fleet)")
    p.add_argument("--delay-ms", type=int, default=40, metavar="MS",
                   help="delay fault: added one-way delay (default 40)")
    p.add_argument("--jitter-ms", type=int, default=20, metavar="MS",
                   help="delay fault: +/- jitter (default 20)")
    p.add_argument("--lossy", choices=("any", "depots"), default="any",
                   help="loss fault: the lossy machines are drawn from every "
                   "machine, or from the depots only, so that a lossy "
                   "machine is often the nearest to offer (default any)")
    p.add_argument("--loss-pct", type=int, default=5, metavar="P",
                   help="loss fault: percent of packets dropped (default 5)")
    p.add_argument("--idle-sockets", type=int, default=50, metavar="K",
                   help="idle fault: connections held at once (default 50)")
    p.add_argument("--hold-hours", type=float, default=0, metavar="H",
                   help="the nodes release a code held longer than H hours "
                   "(their --hold-hours; default 0: never); customers do not "
                   "come for a code older than that less 3 s")
    p.add_argument("--alert-rules", metavar="FILE", default=os.path.join(
        REPO, "packaging", "prometheus", "dvm-alerts.yml"),
                   help="alert rules for the fleet's Prometheus; the run "
                   "checks that the faults' alerts fire (default the "
                   "shipped packaging/prometheus/dvm-alerts.yml; '' for "
                   "none)")
    p.add_argument("--alert-for", default="4s", metavar="DURATION",
                   help="every rule's `for:` in the fleet's copy of the "
                   "rules, so that minutes of driving see them fire "
                   "(default 4s)")
    p.add_argument("--min-free-mib", type=int, default=3072, metavar="M",
                   help="end the run when the host's available memory falls "
                   "below M MiB (default 3072; the host may be shared)")
    p.add_argument("--clean-stale", action="store_true",
                   help="only remove namespaces left by fleet runs whose "
                   "process is gone, then exit")


def check_args(p, a):
    """Reads --faults and --net, and stops on a value out of range."""
    if a.faults in ("none", ""):
        a.faults = []
    elif a.faults == "all":
        a.faults = list(FAULTS)
    else:
        a.faults = a.faults.split(",")
        for f in a.faults:
            if f not in FAULTS:
                p.error(f"--faults: {f!r} is not one of {', '.join(FAULTS)}")
    if a.net == "auto":
        a.net = "ns" if a.machines <= 200 else "loopback"
    top = 200 if a.net == "ns" else MAX_LOOPBACK
    if not 2 <= a.machines <= top:
        p.error(f"--machines: {a.machines} is not from 2 to {top} "
                f"(--net {a.net})")
    if a.seconds <= 0:
        p.error(f"--seconds: {a.seconds} is not positive")
    if not 1 <= a.items <= len(ITEMS):
        p.error(f"--items: {a.items} is not from 1 to {len(ITEMS)}")
    if a.timeout_ms < 1:
        p.error(f"--timeout-ms: {a.timeout_ms} is not 1 or more")
    if not 0 <= a.loss_pct <= 100:
        p.error(f"--loss-pct: {a.loss_pct} is not from 0 to 100")
    if a.hold_hours < 0 or (a.hold_hours and a.hold_hours * 3600 < 5):
        p.error(f"--hold-hours: {a.hold_hours} is neither 0 nor at least "
                "5 s")
    if a.depots < 0 or a.depots > a.machines:
        p.error(f"--depots: {a.depots} is not from 0 to --machines")


def main(argv):
    if argv[:1] == ["--pester"]:
        addr, port, mode, count, secs = argv[1:6]
        pester(addr, int(port), mode, int(count), float(secs),
               *argv[6:7])
        return 0
    if argv[:1] == ["--delay-proxy"]:
        addr, port, target_port, delay, jitter = argv[1:6]
        delay_proxy(addr, int(port), int(target_port), int(delay),
                    int(jitter))
        return 0
    if argv[:1] == ["--tail"] and len(argv) in (2, 3):
        from .tail import report
        return report(argv[1], float(argv[2]) / 100 if len(argv) == 3
                      else 0.01)
    if argv[:1] == ["--check"] and len(argv) == 2:
        books, held, issued, hold_s = Books.load(argv[1])
        results = books.check(held, issued, hold_s)
        for n, ok, d in results:
            print(f"{'ok  ' if ok else 'FAIL'} {n}: {d}")
        ok = all(r[1] for r in results)
        print(f"fleet: {'PASS' if ok else 'FAIL'} check of {argv[1]}: "
              f"invariants={sum(1 for r in results if r[1])}/{len(results)}")
        return 0 if ok else 1
    a = parse_args(argv)
    if a.clean_stale:
        clean_stale()
        return 0
    parts = Parts(a)
    run = None

    def on_signal(sig, _frame):
        raise KeyboardInterrupt(f"signal {sig}")

    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGHUP, on_signal)
    try:
        parts.make()
        run = Run(parts)
        return run.go()
    except KeyboardInterrupt as e:
        log(f"interrupted ({e}); removing what the run made")
        why = run.abort_reason if run else None
        print(f"fleet: FAIL {why or 'interrupted'}", flush=True)
        return 130
    except SystemExit as e:
        print(f"fleet: FAIL {LAST_ERROR[-1] if LAST_ERROR else 'stopped'}",
              flush=True)
        return e.code if isinstance(e.code, int) else 1
    finally:
        parts.cleanup()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
