# One Prometheus scraping the fleet, and what the report reads from it.

import collections
import json
import os
import re
import shutil
import subprocess
import time
import urllib.parse

from .common import METRICS_PORT, PROM_PORT, PY, die, run


class Prometheus:
    """One Prometheus in the bridge's namespace (the loopback fleet's
    namespace) scraping every machine, and the figures read from it at the
    end. Handed the machines, the network and the run's processes."""

    def __init__(self, a, machines, network, procs, log, work):
        self.a = a
        self.machines = machines
        self.network = network
        self.procs = procs
        self.log = log
        self.work = work
        self.rules = None

    def peer_series(self):
        """Which series naming another machine are kept: all, up
        (dvm_peer_up only) or none."""
        if self.a.prom_peers != "auto":
            return self.a.prom_peers
        return "all" if len(self.machines) <= 200 else "up"

    def alert_rules(self):
        """A copy of the alert rules with every `for:` shortened to
        --alert-for, so that a run of minutes sees them fire; None without
        rules."""
        src = self.a.alert_rules
        if not src or not os.path.exists(src):
            return None
        dst = os.path.join(self.work, "dvm-alerts.yml")
        with open(src) as f, open(dst, "w") as g:
            for line in f:
                g.write(re.sub(r"^(\s+for:\s*)\S+\s*$",
                               rf"\g<1>{self.a.alert_for}\n", line))
        if shutil.which("promtool"):
            r = run(["promtool", "check", "rules", dst], check=False)
            if r.returncode != 0:
                die(f"--alert-rules {src}: promtool check rules failed: "
                    f"{(r.stdout + r.stderr).strip()[:300]}")
        return dst

    def start(self):
        cfg = os.path.join(self.work, "prometheus.yml")
        self.rules = self.alert_rules()
        # Beyond 200 machines the fleet's Prometheus scrapes every 15 s and
        # keeps of the series naming another machine what --prom-peers says
        # (auto: dvm_peer_up only).
        big = len(self.machines) > 200
        keep = self.peer_series()
        with open(cfg, "w") as f:
            f.write("global:\n" + (
                "  scrape_interval: 15s\n  scrape_timeout: 10s\n" if big else
                "  scrape_interval: 2s\n  scrape_timeout: 1s\n") +
                "  evaluation_interval: 2s\n")
            if self.rules:
                f.write(f"rule_files:\n  - {self.rules}\n")
            f.write("scrape_configs:\n  - job_name: dvm\n")
            if keep != "all":
                regex = "[^;]*;" + ("|dvm_peer_up;.*" if keep == "up" else "")
                f.write("    metric_relabel_configs:\n"
                        "      - source_labels: [__name__, peer]\n"
                        f"        regex: '{regex}'\n"
                        "        action: keep\n")
            f.write("    static_configs:\n")
            for m in self.machines:
                f.write(f"      - targets: ['{m.addr}:{METRICS_PORT}']\n"
                        f"        labels: {{machine: '{m.idx}'}}\n")
        logf = open(os.path.join(self.work, "logs", "prometheus.log"), "ab")
        net = self.network
        self.proc = self.procs.spawn(net.in_ns(net.br, [
            self.a.prometheus_bin, f"--config.file={cfg}",
            f"--storage.tsdb.path={os.path.join(self.work, 'tsdb')}",
            f"--web.listen-address={net.monitor_addr}:{PROM_PORT}",
            "--log.level=warn"]), stdin=subprocess.DEVNULL, stdout=logf,
            stderr=logf)
        logf.close()
        for _ in range(100):
            if self.get("/-/ready", raw=True) is not None:
                self.log.note("prometheus ready")
                return
            time.sleep(0.3)
        die("Prometheus did not become ready (logs/prometheus.log)")

    def get(self, path, raw=False):
        code = ("import sys,urllib.request\n"
                "try:\n sys.stdout.write(urllib.request.urlopen(sys.argv[1],"
                "timeout=10).read().decode())\n"
                "except Exception as e:\n sys.exit(1)\n")
        net = self.network
        url = f"http://{net.monitor_addr}:{PROM_PORT}{path}"
        r = run(net.in_ns(net.br, [PY, "-c", code, url]), check=False)
        if r.returncode != 0:
            return None
        return r.stdout if raw else json.loads(r.stdout)

    def query(self, q):
        r = self.get("/api/v1/query?query=" + urllib.parse.quote(q))
        if not r or r.get("status") != "success":
            return None
        return r["data"]["result"]

    def figures(self):
        names = (self.get("/api/v1/label/__name__/values") or
                 {}).get("data", [])
        names = [x for x in names if x.startswith("dvm_")]
        fig = {"metric_names": names, "peer_series": self.peer_series()}
        span = f"{int(self.a.seconds) + 30}s"

        def scalar(q):
            r = self.query(q)
            if r:
                return float(r[0]["value"][1])
            return None

        def by(q, *labels):
            out = {}
            for e in self.query(q) or []:
                key = "/".join(e["metric"].get(x, "?") for x in labels)
                out[key] = round(float(e["value"][1]), 1)
            return out

        # Gauges, per item, for the cross-check with the state files.
        for g in ("dvm_units_on_hand", "dvm_units_held"):
            if g in names:
                fig[g[4:]] = scalar(f"sum({g})")
                fig[g[4:] + "_by_item"] = by(f"sum by (item) ({g})", "item")
        # Counters as each machine shows them now (they start from zero
        # when a node starts), for the machines that ran once.
        for c in ("dvm_sales_total", "dvm_redemptions_total"):
            if c in names:
                fig[c[4:] + "_by_machine"] = by(f"sum by (machine) ({c})",
                                                "machine")
        for c in ("dvm_prepayments_asked_total",
                  "dvm_prepayments_received_total"):
            if c in names:
                fig[c[4:] + "_accepted_by_machine"] = by(
                    f'sum by (machine) ({c}{{result="accepted"}})', "machine")
        # Over the run (increase() adds across restarts; Prometheus
        # extrapolates at the ends, so these are close, not exact).
        inc = f"[{span}]"
        if "dvm_prepayments_asked_total" in names:
            fig["prepayments_by_result"] = by(
                f"sum by (result) (increase(dvm_prepayments_asked_total{inc}))",
                "result")
        if "dvm_requests_total" in names:
            # Exact where no node restarted (a new series' first count is
            # lost to increase()); a restarted node's earlier counts are not.
            fig["requests_now_by_type_result"] = by(
                "sum by (type, result) (dvm_requests_total) > 0", "type",
                "result")
            fig["requests_by_type_result"] = by(
                f"sum by (type, result) (increase(dvm_requests_total{inc}))"
                " > 0", "type", "result")
        h = "dvm_peer_exchange_duration_seconds"
        if h + "_count" in names:
            fig["exchanges_by_result"] = by(
                f"sum by (result) (increase({h}_count{inc}))", "result")
        if "dvm_peer_failures_total" in names:
            fig["exchanges_failed_by_peer"] = by(
                "sum by (peer, result) (increase(dvm_peer_failures_total"
                f"{inc})) > 0", "peer", "result")
        if "dvm_connections_refused_total" in names:
            fig["connections_refused_by_machine"] = by(
                "sum by (machine, reason) (increase("
                f"dvm_connections_refused_total{inc})) > 0", "machine",
                "reason")
        fig.update(self.quantiles(names, span))
        fails = [x for x in names if "fail" in x or "error" in x]
        for x in fails:
            r = self.query(f"sum by (machine) ({x})") or []
            fig[x + "_by_machine"] = {
                e["metric"].get("machine", "?"): float(e["value"][1])
                for e in r if float(e["value"][1]) > 0}
        up = self.query("sum(up)")
        fig["targets_up"] = float(up[0]["value"][1]) if up else None
        tsdb = (self.get("/api/v1/status/tsdb") or {}).get("data") or {}
        fig["head_series"] = (tsdb.get("headStats") or {}).get("numSeries")
        fig["memory_mib"] = self.memory_mib()
        if self.rules:
            fig["alerts_fired"] = self.alerts_fired(span)
        return fig

    def memory_mib(self):
        """Prometheus' resident memory now and at its peak, in MiB."""
        out = {}
        try:
            for line in open(f"/proc/{self.proc.pid}/status"):
                key = {"VmRSS:": "now", "VmHWM:": "peak"}.get(line.split()[0])
                if key:
                    out[key] = round(int(line.split()[1]) / 1024)
        except (OSError, IndexError):
            pass
        return out

    def quantiles(self, names, span):
        """p50 and p99 of every histogram the nodes export, over the run
        (of the exchanges: all, and answered only)."""
        h = "dvm_peer_exchange_duration_seconds"
        fig = {}
        for hname in names:
            if not hname.endswith("_bucket"):
                continue
            base = hname[:-7]
            for s in (['', '{result="answered"}'] if base == h else ['']):
                for q in (0.5, 0.99):
                    r = self.query(f"histogram_quantile({q}, sum by (le) "
                                   f"(increase({hname}{s}[{span}])))")
                    tag = "_answered" if s else ""
                    fig[f"{base}{tag}_p{int(q * 100)}"] = \
                        float(r[0]["value"][1]) if r else None
        return fig

    def alerts_fired(self, span):
        """Every alert that fired at some time in the run, by name: the
        machine it fired at, and the peer or item it names."""
        fired = collections.defaultdict(set)
        for e in self.query("max_over_time(ALERTS{alertstate=\"firing\"}"
                            f"[{span}])") or []:
            lab = e["metric"]
            fired[lab.get("alertname", "?")].add("/".join(
                lab.get(k, "") for k in ("machine", "peer", "item")))
        return {k: sorted(v) for k, v in fired.items()}


def alert_check(a, machines, items, partition_group, books, prom):
    """The alerts that the run's faults must raise, seen firing: a
    partitioned machine reported failing by another (when the nodes mark
    machines down, as in nearest mode), and an item sold out during the
    run at a machine that had it at the start."""
    fired = prom.get("alerts_fired") or {}
    want, bad = [], []
    seen = {k: len(v) for k, v in fired.items()}
    # The alert needs the series naming the other machine.
    if "partition" in a.faults and a.search == "nearest" and \
            prom.get("peer_series") != "none":
        group = {str(i) for i in partition_group}
        hits = [x for x in fired.get("DvmPeerFailing", [])
                if x.split("/")[1] in group]
        want.append(f"DvmPeerFailing for a partitioned machine: "
                    f"{len(hits)}")
        if not hits:
            bad.append("no DvmPeerFailing named a partitioned machine "
                       f"{sorted(group)}")
    sold = {f"{m.idx}//{code}" for m in machines
            for code, _, _ in items
            if m.stock[code] > 0 and
            books.states[m.idx][0].get(code, 0) == 0}
    if sold:
        hits = sold & set(fired.get("DvmItemSoldOut", []))
        want.append(f"DvmItemSoldOut for an item sold out in the run: "
                    f"{len(hits)} of {len(sold)}")
        if not hits:
            bad.append(f"no DvmItemSoldOut for the {len(sold)} items "
                       "sold out in the run")
    return ("the alerts the faults should raise fired", not bad,
            "; ".join(want) + f"; fired: {seen}" +
            (f"; {bad}" if bad else ""))

def prom_check(machines, books, prom):
    """Prometheus against the state files: units on hand and held, fleet
    wide and per item; per machine that ran from start to end in one
    process, its sales, redemptions and prepayments asked and accepted."""
    bad = []
    got = (prom.get("units_on_hand"), prom.get("units_held"))
    want = (books.units["on_hand"], books.units["held"])
    if got != tuple(float(x) for x in want):
        bad.append(f"fleet-wide on hand, held: Prometheus {got}, state "
                   f"files {want}")
    for key in ("on_hand", "held"):
        p = {k: int(v) for k, v in
             prom.get(f"units_{key}_by_item", {}).items()}
        f = {k: v for k, v in books.units_by_item[key].items()}
        if p != f:
            bad.append(f"units {key} by item: Prometheus {p}, state "
                       f"files {f}")
    once = [m for m in machines if m.starts == 1]
    counted = 0
    for m in once:
        _, sales = books.states[m.idx]
        want = {"sales_total": sum(1 for x in sales
                                   if x["prepaid_for"] is None),
                "redemptions_total": sum(1 for x in sales
                                         if x["redeemed"]),
                "prepayments_asked_total_accepted": sum(
                    1 for x in sales if x["prepaid_for"]),
                "prepayments_received_total_accepted": sum(
                    1 for x in sales if x["prepaid_for"] == 0)}
        for k, v in want.items():
            series = prom.get(k + "_by_machine")
            if series is None:
                continue
            counted += 1
            have = series.get(str(m.idx), 0)
            if have != v:
                bad.append(f"m{m.idx} {k}: Prometheus {have}, state "
                           f"file {v}")
    return ("Prometheus agrees with the state files", not bad,
            f"units on hand {got[0]:g}, held {got[1]:g}, per item too; "
            f"{counted} counters of the {len(once)} machines that ran "
            f"in one process; {prom.get('targets_up')} of "
            f"{len(machines)} targets up" +
            (f"; {len(bad)} wrong: {bad[:4]}" if bad else ""))
