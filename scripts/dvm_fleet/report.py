# The figures of a run and its printed report.

import bisect
import json
import os

from .common import ms, pct, quantile


def window_figures(a, events, buys, positions=None, delayed=None):
    """Purchases that ended while some fault was on (first fault set to
    last fault lifted); with `delayed`, also split by the delay fault
    (delayed_split)."""
    on = [e["t"] for e in events if e["event"] in
          ("kill", "partition", "delay", "loss", "idle", "trickle")]
    off = [e["t"] for e in events if e["event"] in
           ("restarted", "heal", "delay over", "loss over")]
    off += [e["t"] + e["seconds"] for e in events
            if e["event"] in ("idle", "trickle")]
    if not on:
        return None
    lo, hi = min(on), max(off + on)
    w = [r for r in buys if lo <= r["t"] <= hi]
    paid = [r for r in w if r.get("outcome") in ("paid", "prepaid")]
    failed = [r for r in w if r.get("outcome") == "failed"]
    ew = [r["latency"] for r in paid if r["elsewhere"] and r["latency"]]
    return {"from_s": lo, "to_s": hi, "purchases": len(w),
            "purchases_per_min": round(len(w) / max(1e-9, hi - lo) * 60, 1),
            "success_rate": round(len(paid) / (len(paid) + len(failed)), 4)
            if paid or failed else None,
            "elsewhere_p50_ms": ms(quantile(ew, 0.5)),
            "elsewhere_p99_ms": ms(quantile(ew, 0.99)),
            "waited_limit": waited_limit(a, w),
            "by_delay": delayed_split(positions, delayed, events, w)
            if delayed else None}


def delayed_split(positions, delayed, events, buys):
    """The purchases prepaid elsewhere among `buys` (the fault window's),
    split by the delay fault: served by a delayed machine; not, but with a
    delayed machine ranked before the supplier (by distance, then place in
    the fleet file), whose answer the search must wait for since it could
    offer; and neither. Count, p50 and p99 (ms) of each; a purchase counts
    as delayed when it overlapped the delay. None without delay."""
    on = [e["t"] for e in events if e["event"] == "delay"]
    off = [e["t"] for e in events if e["event"] == "delay over"]
    if not on or not delayed:
        return None
    lo, hi = min(on), max(off) if off else float("inf")

    def rank(a, b):
        return (abs(positions[a][0] - positions[b][0]) +
                abs(positions[a][1] - positions[b][1]), b)

    groups = {"served_by_delayed": [], "delayed_ranked_before": [],
              "no_delayed": []}
    for r in buys:
        tgt, lat = r.get("target"), r.get("latency")
        if r.get("outcome") != "prepaid" or not r.get("elsewhere") or \
                not tgt or not lat:
            continue
        me = r["machine"]
        during = r["t"] >= lo and r["t"] - lat <= hi
        if during and tgt in delayed:
            key = "served_by_delayed"
        elif during and any(rank(me, x) < rank(me, tgt)
                            for x in delayed if x != me):
            key = "delayed_ranked_before"
        else:
            key = "no_delayed"
        groups[key].append(lat)
    return {k: {"purchases": len(v), "p50_ms": ms(quantile(v, 0.5)),
                "p99_ms": ms(quantile(v, 0.99))} for k, v in groups.items()}


def lossy_nearest(positions, depots, lossy, events, buys):
    """While the loss fault was on: the purchases elsewhere whose asking
    machine's nearest depot (holding plenty of everything, so sure to offer)
    was lossy and that no machine the node ranks before it served, and how
    many of them that depot served. Ranked as the node ranks: by Manhattan
    distance, then by place in the fleet file (which lists the machines by
    index). None without loss."""
    on = [e["t"] for e in events if e["event"] == "loss"]
    off = [e["t"] for e in events if e["event"] == "loss over"]
    if not on or not lossy:
        return None
    lo, hi = min(on), max(off) if off else float("inf")

    def rank(a, b):
        return (abs(positions[a][0] - positions[b][0]) +
                abs(positions[a][1] - positions[b][1]), b)

    asked = chosen = 0
    for r in buys:
        me = r["machine"]
        if not lo <= r["t"] <= hi or me in depots or \
                r.get("outcome") == "paid":
            continue
        nearest = min(depots, key=lambda x: rank(me, x))
        if nearest not in lossy:
            continue
        tgt = r.get("target") if r.get("outcome") == "prepaid" else None
        if tgt and tgt != nearest and rank(me, tgt) < rank(me, nearest):
            continue  # a machine ranked before it offered
        asked += 1
        chosen += tgt == nearest
    return {"purchases": asked, "nearest_chosen": chosen,
            "share": round(chosen / asked, 4) if asked else None}


def waited_limit(a, buys):
    """Purchases whose verdict took the nodes' time limit or longer."""
    limit = a.timeout_ms / 1000
    return sum(1 for r in buys if r.get("latency") and r["latency"] >= limit)


def mean_max(xs):
    return {"mean": round(sum(xs) / len(xs), 1),
            "max": round(max(xs), 1)} if xs else None


def summary(a, log, machines, books, measured, results, prom):
    """The figures of a finished run, as summary.json keeps them.
    `measured`: the run's own measures (memory, CPU, threads, drive
    times, peer states)."""
    led = log.ledger
    buys = [r for r in led if r["action"] == "buy"]
    paid = [r for r in buys if r.get("outcome") in ("paid", "prepaid")]
    failed = [r for r in buys if r.get("outcome") == "failed"]
    cut = sum(1 for r in led if r["action"] in ("interrupted", "stalled"))
    ew = [r["latency"] for r in paid if r["elsewhere"] and r["latency"]]
    here = [r["latency"] for r in paid if not r["elsewhere"] and
            r["latency"]]
    mins = measured["drive_s"] / 60
    tried = len(paid) + len(failed) + cut
    return {
        "node": measured["node"],
        "machines": a.machines, "seconds": a.seconds,
        "faults": ",".join(a.faults) or "none", "seed": a.seed,
        "timeout_ms": a.timeout_ms,
        "purchases": len(buys), "paid": len(paid),
        "paid_elsewhere": sum(1 for r in paid if r["elsewhere"]),
        "failed": len(failed),
        "not_available": sum(1 for r in buys if r.get("outcome") == "none"),
        "cut": cut,
        "purchases_per_min": round(len(buys) / mins, 1),
        "paid_per_min": round(len(paid) / mins, 1),
        "success_rate": round(len(paid) / tried, 4) if tried else None,
        "elsewhere_p50_ms": ms(quantile(ew, 0.5)),
        "elsewhere_p99_ms": ms(quantile(ew, 0.99)),
        "waited_limit": waited_limit(a, buys),
        "here_p50_ms": ms(quantile(here, 0.5)),
        "here_p99_ms": ms(quantile(here, 0.99)),
        "pickups": sum(1 for r in led if r["action"] == "pickup" and
                       r.get("handed")),
        "units": books.units, "units_held_unseen": books.orphans,
        "peer_state_changes": measured["peer_states"],
        "kills": sum(m.kills for m in machines),
        "node_rss_mib": mean_max(measured["rss"]),
        "node_anon_mib": mean_max(measured["anon"]),
        "stuck_restarts": sum(m.stuck_restarts for m in machines),
        "cpu": measured["cpu"],
        "net": a.net, "search": a.search or "node default",
        "host_mem_available_low_mib": measured["mem_low"],
        "threads": measured["threads"],
        "too_late": sum(1 for r in led if r["action"] == "too_late"),
        "fault_window": window_figures(a, log.events, buys, {
            m.idx: m.pos for m in machines}, measured.get("delayed")),
        "lossy_nearest": lossy_nearest(
            {m.idx: m.pos for m in machines}, measured["depots"],
            measured["lossy"], log.events, buys),
        "machines_within_supplier": within_supplier(
            {m.idx: m.pos for m in machines}, buys),
        "invariants": [{"name": n, "ok": ok, "detail": d}
                       for n, ok, d in results],
        "prometheus": prom, "events": log.events,
    }


def write_summary(a, fig, work):
    for path in [os.path.join(work, "summary.json")] + (
            [a.json] if a.json else []):
        with open(path, "w") as f:
            json.dump(fig, f, indent=1, ensure_ascii=False)


def print_report(a, fig, results, prom, work):
    """The invariants, Prometheus' figures, the fault window and, last, the
    one-line summary; returns the exit status (0: every invariant held)."""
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
        for k, g in (w.get("by_delay") or {}).items():
            print(f"  {k.replace('_', ' ')}: {g['purchases']} purchases "
                  f"elsewhere, p50 {g['p50_ms']} ms, p99 {g['p99_ms']} ms")
    print(f"files: {work}" + ("" if a.keep or a.out else
                              " (removed; --keep keeps them)"))
    ok = all(r[1] for r in results)
    nok = sum(1 for r in results if r[1])
    units = fig["units"]
    print(f"fleet: {'PASS' if ok else 'FAIL'} machines={a.machines} "
          f"seconds={a.seconds} faults={fig['faults']} "
          f"purchases={fig['purchases']} ({fig['purchases_per_min']}/min) "
          f"paid={fig['paid']} elsewhere={fig['paid_elsewhere']} "
          f"failed={fig['failed']} none={fig['not_available']} "
          f"cut={fig['cut']} success={pct(fig['success_rate'])} "
          f"elsewhere_p50={fig['elsewhere_p50_ms']}ms "
          f"p99={fig['elsewhere_p99_ms']}ms "
          f"held={units.get('held')} released={units.get('released')} "
          f"invariants={nok}/{len(results)}", flush=True)
    return 0 if ok else 1


def within_supplier(positions, buys):
    """Mean, over the purchases prepaid elsewhere, of the other machines as
    near to the asking machine (by Manhattan distance, as the node measures)
    as the machine that took the prepayment (it included): what asking
    nearest first cannot do without."""
    by_asker = {}
    counts = []
    for r in buys:
        tgt = r.get("target")
        if r.get("outcome") != "prepaid" or not tgt or tgt == r["machine"]:
            continue
        me = r["machine"]
        if me not in by_asker:
            x, y = positions[me]
            by_asker[me] = sorted(abs(px - x) + abs(py - y)
                                  for i, (px, py) in positions.items()
                                  if i != me)
        x, y = positions[me]
        tx, ty = positions[tgt]
        counts.append(bisect.bisect_right(by_asker[me],
                                          abs(tx - x) + abs(ty - y)))
    return round(sum(counts) / len(counts), 2) if counts else None
