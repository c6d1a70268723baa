# The slowest purchases elsewhere of a kept run while its faults were on:
# what each one waited for, from the ledger and the nodes' event logs
# (scripts/fleet --node-log --out DIR, then scripts/fleet --tail DIR).

import collections
import datetime
import glob
import json
import os
import re

from .common import quantile

FIELD = re.compile(r'(\w+)=("(?:[^"\\]|\\.)*"|\S+)')
# A fault's start and its end, as the run's events name them.
SPANS = {"delay": ("delay over", "delayed"), "loss": ("loss over", "lossy"),
         "partition": ("heal", "partitioned"), "kill": ("restarted", "killed")}


def fault_spans(events):
    """Per machine, the faults it was under: (name, from s, to s)."""
    spans = collections.defaultdict(list)
    for i, e in enumerate(events):
        if e["event"] in SPANS:
            end_name, name = SPANS[e["event"]]
            group = e.get("machines") or [e.get("machine")]
            end = next((x["t"] for x in events[i:] if x["event"] == end_name
                        and (x.get("machines") or [x.get("machine")]) ==
                        group), float("inf"))
            for m in group:
                spans[m].append((name, e["t"], end))
        elif e["event"] in ("idle", "trickle"):
            spans[e["machine"]].append((e["event"], e["t"],
                                        e["t"] + e["seconds"]))
    return spans


def under(spans, m, t0, t1):
    """The faults machine m was under at some time from t0 to t1."""
    return sorted({n for n, a, b in spans.get(m, ()) if a <= t1 and t0 <= b})


def rank(positions, me, other):
    """How the node orders the others: Manhattan distance, then place in
    the fleet file (by machine number)."""
    (x, y), (ox, oy) = positions[me], positions[other]
    return (abs(x - ox) + abs(y - oy), other)


def classify(r, positions, spans, failures):
    """What a purchase prepaid elsewhere (a ledger record with `order` and
    `t`, its times in s) waited for: the first that applies of its
    supplier delayed, a delayed machine ranked before the supplier (and
    answering), the asker partitioned, a failed exchange of the asker in
    the meantime (`failures`: (peer, result, seconds)), the asker's own
    fault, the supplier's."""
    me, tgt, t0, t1 = r["machine"], r["target"], r["order"], r["t"]
    if "delayed" in under(spans, tgt, t0, t1):
        return "supplier delayed"
    before = rank(positions, me, tgt)
    failed = {p for p, _, _ in failures}
    if any(m != me and m not in failed and rank(positions, me, m) < before
           and "delayed" in under(spans, m, t0, t1) for m in spans):
        return "a delayed machine ranked before the supplier"
    own = under(spans, me, t0, t1)
    if "partitioned" in own:
        return "the asker partitioned"
    if failures:
        kinds = {"/".join(under(spans, p, t0, t1)) or "no fault"
                 for p, _, _ in failures}
        return "a failed exchange with a machine " + ", ".join(sorted(kinds))
    if own:
        return "the asker " + "/".join(own)
    theirs = under(spans, tgt, t0, t1)
    if theirs:
        return "the supplier " + "/".join(theirs)
    return "none of the faults"


def load(folder):
    """The run's figures, positions, purchases prepaid elsewhere in the
    fault window (with `order`, the time of the order line) and, per
    machine, its event log's lines (times in s of the run)."""
    s = json.load(open(os.path.join(folder, "summary.json")))
    plan = json.load(open(os.path.join(folder, "plan.json")))
    wall0 = next(e["wall"] for e in s["events"] if e["event"] == "clock")
    w = s["fault_window"]
    buys = []
    for line in open(os.path.join(folder, "ledger.jsonl")):
        r = json.loads(line)
        if r["action"] == "buy" and r.get("outcome") == "prepaid" and \
                r.get("elsewhere") and r.get("latency") and r.get("target") \
                and w["from_s"] <= r["t"] <= w["to_s"]:
            r["order"] = r["t"] - r["latency"]
            buys.append(r)
    logs = collections.defaultdict(list)
    for path in glob.glob(os.path.join(folder, "machines", "m*.events")):
        for line in open(path):
            stamp, rest = line.split(" ", 1)
            kv = {k: v.strip('"') for k, v in FIELD.findall(rest)}
            kv["t"] = datetime.datetime.fromisoformat(stamp).timestamp() - \
                wall0
            logs[int(kv["machine"])].append(kv)
    positions = {m["id"]: tuple(m["at"]) for m in plan["machines"]}
    return s, positions, buys, logs


def report(folder, share=0.01, shown=20):
    """Prints the slowest `share` of the fault window's purchases elsewhere
    by what they waited for, the `shown` slowest of them, and the steps of
    the purchases a delayed machine served."""
    s, positions, buys, logs = load(folder)
    if not logs:
        print(f"fleet: no event logs in {folder}/machines (run with "
              "--node-log)")
        return 1
    spans = fault_spans(s["events"])
    received, asked = {}, {}
    for m, lines in logs.items():
        for kv in lines:
            if kv.get("event") == "prepayment_received":
                received[kv.get("code")] = kv["t"]
            elif kv.get("event") == "prepayment_asked":
                asked[kv.get("code")] = kv["t"]
    def failures(r):
        return [(int(kv["peer"]), kv["result"], kv.get("seconds"))
                for kv in logs[r["machine"]]
                if kv.get("event") == "peer_exchange" and
                kv.get("detail") != "probe" and
                r["order"] <= kv["t"] <= r["t"]]

    groups = collections.defaultdict(list)
    for r in buys:
        r["kind"] = classify(r, positions, spans, failures(r))
        groups[r["kind"]].append(r["latency"] * 1000)
    print("every purchase prepaid elsewhere while faults were on, by what "
          "it waited for (count, share, p50 / p99 / max ms):")
    for kind, v in sorted(groups.items(), key=lambda g: -len(g[1])):
        print(f"  {len(v):6d} ({len(v) / len(buys) * 100:5.2f} %) "
              f"{quantile(v, 0.5):7.1f} / {quantile(v, 0.99):7.1f} / "
              f"{max(v):7.1f}  {kind}")
    buys.sort(key=lambda r: -r["latency"])
    slow = buys[:max(1, int(len(buys) * share))]
    print(f"{len(buys)} purchases prepaid elsewhere while faults were on; "
          f"the slowest {len(slow)} ({share * 100:g} %) took "
          f"{slow[-1]['latency'] * 1000:.1f} to "
          f"{slow[0]['latency'] * 1000:.1f} ms:")
    kinds = collections.Counter()
    lines = []
    for r in slow:
        fails, kind = failures(r), r["kind"]
        kinds[kind] += 1
        rec = received.get(r["code"])
        rec = "?" if rec is None else f"{(rec - r['order']) * 1000:.1f}"
        failed = ", ".join(f"m{p} {res} {sec} s" for p, res, sec in fails)
        lines.append(
            f"  {r['latency'] * 1000:7.1f} ms  m{r['machine']} -> "
            f"m{r['target']}  {kind}; supplier recorded it after {rec} ms; "
            f"failed meanwhile: {failed or 'none'}")
    for kind, n in kinds.most_common():
        print(f"  {n:6d}  {kind}")
    print("\n".join(lines[:shown]))
    steps = [((received[r["code"]] - r["order"]) * 1000,
              (asked[r["code"]] - r["order"]) * 1000, r["latency"] * 1000)
             for r in buys if r["code"] in received and r["code"] in asked
             and "delayed" in under(spans, r["target"], r["order"], r["t"])]
    if steps:
        print(f"the {len(steps)} purchases a delayed machine served, ms "
              "after the order line (p50 / p99):")
        for name, i in (("the supplier recorded the prepayment", 0),
                        ("the asker recorded its answer", 1),
                        ("the customer saw the verdict", 2)):
            v = [x[i] for x in steps]
            print(f"  {name}: {quantile(v, 0.5):.1f} / "
                  f"{quantile(v, 0.99):.1f}")
    return 0
