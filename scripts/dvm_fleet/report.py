# The figures of a run and its printed report.

import bisect
import json
import os

from .common import ms, pct, quantile


class Report:
    """The figures of a finished run: summary.json and the printed lines
    (part of Fleet)."""

    def window_figures(self, buys):
        """Purchases that ended while some fault was on (first fault set to
        last fault lifted)."""
        on = [e["t"] for e in self.events if e["event"] in
              ("kill", "partition", "delay", "loss", "idle", "trickle")]
        off = [e["t"] for e in self.events if e["event"] in
               ("restarted", "heal", "delay over", "loss over")]
        off += [e["t"] + e["seconds"] for e in self.events
                if e["event"] in ("idle", "trickle")]
        if not on:
            return None
        lo, hi = min(on), max(off + on)
        w = [r for r in buys if lo <= r["t"] <= hi]
        paid = [r for r in w if r.get("outcome") in ("paid", "prepaid")]
        failed = [r for r in w if r.get("outcome") == "failed"]
        ew = [r["latency"] for r in paid if r["elsewhere"] and r["latency"]]
        return {"from_s": lo, "to_s": hi, "purchases": len(w),
                "purchases_per_min": round(len(w) / max(1e-9, hi - lo) * 60,
                                           1),
                "success_rate": round(len(paid) / (len(paid) + len(failed)),
                                      4) if paid or failed else None,
                "elsewhere_p50_ms": ms(quantile(ew, 0.5)),
                "elsewhere_p99_ms": ms(quantile(ew, 0.99)),
                "waited_limit": self.waited_limit(w)}

    def waited_limit(self, buys):
        """Purchases whose verdict took the nodes' time limit or longer."""
        limit = self.a.timeout_ms / 1000
        return sum(1 for r in buys if r.get("latency") and
                   r["latency"] >= limit)

    def report(self, results, prom):
        a = self.a
        led = self.ledger
        buys = [r for r in led if r["action"] == "buy"]
        paid = [r for r in buys if r.get("outcome") in ("paid", "prepaid")]
        failed = [r for r in buys if r.get("outcome") == "failed"]
        none = [r for r in buys if r.get("outcome") == "none"]
        cut = sum(1 for r in led if r["action"] in ("interrupted", "stalled"))
        ew = [r["latency"] for r in paid if r["elsewhere"] and r["latency"]]
        here = [r["latency"] for r in paid if not r["elsewhere"] and
                r["latency"]]
        mins = (self.t_drive_end - self.t_drive) / 60
        tried = len(paid) + len(failed) + cut
        fig = {
            "machines": a.machines, "seconds": a.seconds,
            "faults": ",".join(a.faults) or "none", "seed": a.seed,
            "timeout_ms": a.timeout_ms,
            "purchases": len(buys), "paid": len(paid),
            "paid_elsewhere": sum(1 for r in paid if r["elsewhere"]),
            "failed": len(failed), "not_available": len(none),
            "cut": cut,
            "purchases_per_min": round(len(buys) / mins, 1),
            "paid_per_min": round(len(paid) / mins, 1),
            "success_rate": round(len(paid) / tried, 4) if tried else None,
            "elsewhere_p50_ms": ms(quantile(ew, 0.5)),
            "elsewhere_p99_ms": ms(quantile(ew, 0.99)),
            "waited_limit": self.waited_limit(buys),
            "here_p50_ms": ms(quantile(here, 0.5)),
            "here_p99_ms": ms(quantile(here, 0.99)),
            "pickups": sum(1 for r in led if r["action"] == "pickup" and
                           r.get("handed")),
            "units": self.units, "units_held_unseen": self.orphans,
            "peer_state_changes": getattr(self, "peer_states", None),
            "kills": sum(m.kills for m in self.machines),
            "node_rss_mib": {"mean": round(sum(self.rss) / len(self.rss), 1),
                             "max": round(max(self.rss), 1)}
            if self.rss else None,
            "node_anon_mib": {"mean": round(sum(self.anon) / len(self.anon),
                                            1), "max": round(max(self.anon), 1)}
            if getattr(self, "anon", None) else None,
            "stuck_restarts": sum(m.stuck_restarts for m in self.machines),
            "cpu": self.cpu,
            "net": a.net, "search": a.search or "node default",
            "host_mem_available_low_mib": self.mem_low,
            "threads": getattr(self, "thread_budget", None),
            "too_late": sum(1 for r in led if r["action"] == "too_late"),
            "fault_window": self.window_figures(buys),
            "machines_within_supplier": within_supplier(
                {m.idx: m.pos for m in self.machines}, buys),
            "invariants": [{"name": n, "ok": ok, "detail": d}
                           for n, ok, d in results],
            "prometheus": prom, "events": self.events,
        }
        with open(os.path.join(self.work, "summary.json"), "w") as f:
            json.dump(fig, f, indent=1, ensure_ascii=False)
        if a.json:
            with open(a.json, "w") as f:
                json.dump(fig, f, indent=1, ensure_ascii=False)
        for n, ok, d in results:
            print(f"{'ok  ' if ok else 'FAIL'} {n}: {d}")
        if prom:
            print("prometheus: " + json.dumps(
                {k: v for k, v in prom.items() if k != "metric_names"},
                ensure_ascii=False))
        w = fig["fault_window"]
        if w:
            print(f"while faults were on ({w['from_s']:.0f}-{w['to_s']:.0f} "
                  f"s): {w['purchases']} purchases "
                  f"({w['purchases_per_min']}/min), success "
                  f"{pct(w['success_rate'])}, served elsewhere p50 "
                  f"{w['elsewhere_p50_ms']} ms, p99 {w['elsewhere_p99_ms']} ms")
        print(f"files: {self.work}" + ("" if a.keep or a.out else
                                        " (removed; --keep keeps them)"))
        ok = all(r[1] for r in results)
        nok = sum(1 for r in results if r[1])
        print(f"fleet: {'PASS' if ok else 'FAIL'} machines={a.machines} "
              f"seconds={a.seconds} faults={fig['faults']} "
              f"purchases={len(buys)} ({fig['purchases_per_min']}/min) "
              f"paid={len(paid)} elsewhere={fig['paid_elsewhere']} "
              f"failed={len(failed)} none={len(none)} cut={cut} "
              f"success={pct(fig['success_rate'])} "
              f"elsewhere_p50={fig['elsewhere_p50_ms']}ms "
              f"p99={fig['elsewhere_p99_ms']}ms "
              f"held={self.units.get('held')} "
              f"released={self.units.get('released')} "
              f"invariants={nok}/{len(results)}", flush=True)
        return 0 if ok else 1

    # ------------------------------------------------------------ cleanup


def within_supplier(positions, buys):
    """Mean, over the purchases prepaid elsewhere, of the other machines as
    near to the asking machine as the machine that took the prepayment (it
    included): what asking nearest first cannot do without."""
    by_asker = {}
    counts = []
    for r in buys:
        tgt = r.get("target")
        if r.get("outcome") != "prepaid" or not tgt or tgt == r["machine"]:
            continue
        me = r["machine"]
        if me not in by_asker:
            x, y = positions[me]
            by_asker[me] = sorted((px - x) ** 2 + (py - y) ** 2
                                  for i, (px, py) in positions.items()
                                  if i != me)
        x, y = positions[me]
        tx, ty = positions[tgt]
        counts.append(bisect.bisect_right(by_asker[me],
                                          (tx - x) ** 2 + (ty - y) ** 2))
    return round(sum(counts) / len(counts), 2) if counts else None
