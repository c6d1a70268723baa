# The fleet's books and the invariants judged on them.

import argparse
import collections
import json
import os
import signal
import sqlite3


class Books:
    """The fleet's books at the end of a run: the plan, the driver's ledger and
    the machines' state files; check() judges every invariant. Works on a live
    Fleet or on the files a run kept (--check DIR)."""

    def __init__(self, items, machines, ledger, fault_errors):
        self.items = items
        self.machines = machines  # .idx .stock .state .interrupted .stuck_restarts
        self.ledger = ledger
        self.fault_errors = fault_errors

    @staticmethod
    def load(work):
        plan = json.load(open(os.path.join(work, "plan.json")))
        books = json.load(open(os.path.join(work, "books.json")))
        ms = []
        for e in plan["machines"]:
            m = argparse.Namespace(idx=e["id"], stock=e["stock"],
                                   state=os.path.join(work, "machines",
                                                      f"m{e['id']}.db"))
            st = books["machines"][str(e["id"])]
            m.interrupted, m.stuck_restarts = st["interrupted"], st["stuck"]
            m.deaths, m.final_status = st["deaths"], st["final_status"]
            ms.append(m)
        led = [json.loads(x) for x in open(os.path.join(work, "ledger.jsonl"))]
        held = books["held_codes"]
        if held is not None:
            held = {int(k): set(v) for k, v in held.items()}
        issued = books.get("issued_codes")
        if issued is not None:
            issued = {int(k): {tuple(x) for x in v}
                      for k, v in issued.items()}
        return (Books([tuple(i) for i in plan["items"]], ms, led,
                      books["fault_errors"]), held, issued,
                books.get("hold_s"))

    def read_state(self, m):
        """(stock, sales); each sale also carries released, from_dvm and
        recorded_at (None where the file's schema lacks them) and, when
        released, the time of its release event (`released_at`)."""
        db = sqlite3.connect(f"file:{m.state}?mode=ro", uri=True)
        try:
            stock = dict(db.execute("SELECT item_code, units FROM stock"))
            have = {r[1] for r in db.execute("PRAGMA table_info(sales)")}
            cols = ["number", "item_code", "item_num", "prepaid_for",
                    "cert_code", "redeemed", "released", "from_dvm",
                    "recorded_at"]
            sel = [c if c in have else "NULL" for c in cols]
            sales = [dict(zip(cols, r)) for r in db.execute(
                f"SELECT {', '.join(sel)} FROM sales ORDER BY number")]
            rel = collections.defaultdict(list)
            tables = {r[0] for r in db.execute(
                "SELECT name FROM sqlite_master WHERE type = 'table'")}
            if "events" in tables:
                for code, at in db.execute(
                        "SELECT cert_code, at FROM events WHERE kind = "
                        "'release' ORDER BY number"):
                    rel[code].append(at)
        finally:
            db.close()
        for s in sales:
            s["released"] = s["released"] or 0
            if s["released"] and rel.get(s["cert_code"]):
                s["released_at"] = rel[s["cert_code"]].pop(0)
        return stock, sales

    def check(self, held_codes, issued_codes=None, hold_s=None, states=None):
        """Returns (invariant name, ok, detail) for every invariant.
        held_codes and issued_codes: per machine, what `dvm ctl codes` listed
        (None without a control channel); hold_s: the nodes' hold time;
        states: per machine (stock, sales) as read_state() gives them (default:
        read from the state files)."""
        res = []
        if states is None:
            states = {m.idx: self.read_state(m) for m in self.machines}
        self.states = states
        by_item = {"on_hand": collections.Counter(),
                   "held": collections.Counter()}
        # 1. Units: at start = on hand + sold here + held + handed out. A
        # released code's units are back on hand: its sale is neither.
        bad_machines = []
        tot = collections.Counter()
        for m in self.machines:
            stock, sales = states[m.idx]
            for code, _, _ in self.items:
                on = stock.get(code, 0)
                sold = sum(s["item_num"] for s in sales
                           if s["item_code"] == code and
                           s["prepaid_for"] is None)
                held = sum(s["item_num"] for s in sales
                           if s["item_code"] == code and
                           s["prepaid_for"] == 0 and not s["redeemed"] and
                           not s["released"])
                out = sum(s["item_num"] for s in sales
                          if s["item_code"] == code and
                          s["prepaid_for"] == 0 and s["redeemed"])
                tot["released"] += sum(
                    s["item_num"] for s in sales if s["item_code"] == code
                    and s["prepaid_for"] == 0 and s["released"])
                start = m.stock[code]
                by_item["on_hand"][code] += on
                by_item["held"][code] += held
                tot["start"] += start
                tot["on_hand"] += on
                tot["sold"] += sold
                tot["held"] += held
                tot["handed_out"] += out
                if start != on + sold + held + out or on < 0:
                    bad_machines.append(
                        f"m{m.idx}/{code}: {start} != {on}+{sold}+{held}"
                        f"+{out}")
        self.units = dict(tot)
        self.units_by_item = {k: dict(v) for k, v in by_item.items()}
        res.append(("units: start = on hand + sold + held + handed out",
                    not bad_machines,
                    f"{tot['start']} = {tot['on_hand']} + {tot['sold']} + "
                    f"{tot['held']} + {tot['handed_out']}" +
                    f" ({tot['released']} units of released codes back on"
                    " hand)" +
                    (f"; wrong at {bad_machines[:5]}" if bad_machines
                     else "")))
        # Index the sales holding codes.
        holders = collections.defaultdict(list)  # code -> [(machine, sale)]
        askers = collections.defaultdict(list)
        for idx, (_, sales) in states.items():
            for s in sales:
                if s["cert_code"] is None:
                    continue
                if s["prepaid_for"] == 0:
                    holders[s["cert_code"]].append((idx, s))
                elif s["prepaid_for"]:
                    askers[s["cert_code"]].append((idx, s))
        led = self.ledger
        shown = [r for r in led if r.get("outcome") == "prepaid"]
        handed = collections.Counter(
            (r["machine"], r["code"]) for r in led
            if r["action"] == "pickup" and r.get("handed"))
        cut_codes = {(r["machine"], r["code"]) for r in led
                     if r["action"] == "pickup_cut"}
        refused = {(r["machine"], r["code"]) for r in led
                   if r["action"] == "pickup" and not r.get("handed")}
        # 2. Every code shown was collected once where named, or is held
        # there, or was released there after the hold time.
        bad = []
        collected = still_held = released = 0
        for r in shown:
            c, tgt = r.get("code"), r.get("target")
            if not c or not tgt:
                bad.append(f"shown without code or known position: {r}")
                continue
            # Two machines may hold the same code (codes are drawn at random
            # by each asking machine); one machine must hold it once.
            h = [x for x in holders.get(c, []) if x[0] == tgt]
            if len(h) != 1:
                bad.append(f"{c}: named m{tgt}, held by "
                           f"{[x[0] for x in holders.get(c, [])]}")
                continue
            s = h[0][1]
            if s["item_code"] != r["item"] or s["item_num"] != r["units"]:
                bad.append(f"{c}: shown {r['item']}x{r['units']}, held "
                           f"{s['item_code']}x{s['item_num']}")
            if s["from_dvm"] is not None and s["from_dvm"] != r["machine"]:
                bad.append(f"{c}: asked by m{r['machine']}, held at m{tgt} "
                           f"as from m{s['from_dvm']}")
            ask = [x for x in askers.get(c, []) if x[0] == r["machine"] and
                   x[1]["prepaid_for"] == tgt]
            if len(ask) != 1:
                bad.append(f"{c}: asking machine m{r['machine']} recorded "
                           f"{[(x[0], x[1]['prepaid_for']) for x in ask]}")
            n_handed = handed[(tgt, c)]
            if s["redeemed"] and s["released"]:
                bad.append(f"{c}: both redeemed and released at m{tgt}")
            elif s["released"]:
                early = release_early(s, hold_s)
                if n_handed:
                    bad.append(f"{c}: released at m{tgt} after the customer "
                               "saw it handed out")
                elif (tgt, c) in refused:
                    bad.append(f"{c}: refused at m{tgt} before its hold "
                               "time")
                elif early:
                    bad.append(f"{c}: released at m{tgt} {early}")
                elif held_codes is not None and \
                        c in held_codes.get(tgt, set()):
                    bad.append(f"{c}: released at m{tgt} but listed held by "
                               "dvm ctl codes")
                else:
                    released += 1
            elif s["redeemed"]:
                if n_handed == 1:
                    collected += 1
                elif n_handed == 0 and (tgt, c) in cut_codes:
                    collected += 1  # handed out as the node was killed
                else:
                    bad.append(f"{c}: redeemed at m{tgt}, customer saw it "
                               f"handed out {n_handed} times")
            else:
                if n_handed:
                    bad.append(f"{c}: customer saw it handed out but m{tgt} "
                               "has it unredeemed")
                elif (tgt, c) in refused:
                    bad.append(f"{c}: held at m{tgt}, which refused it")
                elif held_codes is not None and \
                        c not in held_codes.get(tgt, set()):
                    bad.append(f"{c}: unredeemed at m{tgt} but not listed "
                               "by dvm ctl codes")
                else:
                    still_held += 1
        twice = sum(1 for c, h in holders.items()
                    if len({x[0] for x in h}) > 1)
        res.append(("every code shown: collected once where named, or held "
                    "there", not bad,
                    f"{len(shown)} shown: {collected} collected, {still_held}"
                    f" held, {released} released, {twice} codes held at two "
                    "machines" + (" (checked against dvm ctl codes)"
                                  if held_codes is not None else
                                  " (node has no --control)") +
                    (f"; {len(bad)} wrong: {bad[:4]}" if bad else "")))
        # 3. No code collected twice or where it was not held.
        bad = []
        for r in led:
            if r["action"] == "wrong_code" and not r["refused"]:
                bad.append(f"m{r['machine']} handed out {r['code']}, "
                           "which it should have refused")
        for (mi, c), v in handed.items():
            if v > 1:
                bad.append(f"{c} handed out {v} times at m{mi}")
            h = [x for x in holders.get(c, []) if x[0] == mi]
            if not h:
                bad.append(f"{c} handed out at m{mi}, which holds no such "
                           "code")
        redeemed_unseen = []
        for c, h in holders.items():
            for mi, s in h:
                if s["redeemed"] and not handed[(mi, c)] and \
                        (mi, c) not in cut_codes:
                    redeemed_unseen.append(f"{c}@m{mi}")
        if redeemed_unseen:
            bad.append(f"redeemed with no pickup seen: {redeemed_unseen[:5]}")
        if held_codes is not None:
            for mi, codes in held_codes.items():
                db = {c for c, h in holders.items() for x, s in h
                      if x == mi and not s["redeemed"] and
                      not s["released"]}
                if codes != db:
                    bad.append(f"m{mi}: dvm ctl codes lists "
                               f"{sorted(codes - db)[:3]} not held, misses "
                               f"{sorted(db - codes)[:3]}")
        if issued_codes is not None:
            for mi, codes in issued_codes.items():
                db = {(c, s["prepaid_for"]) for c, a in askers.items()
                      for x, s in a if x == mi}
                if codes != db:
                    bad.append(f"m{mi}: dvm ctl codes lists as issued "
                               f"{sorted(codes - db)[:3]} not recorded, "
                               f"misses {sorted(db - codes)[:3]}")
        for c, h in holders.items():
            for mi, s in h:
                if s["redeemed"] and s["released"]:
                    bad.append(f"{c} at m{mi}: redeemed and released")
        wrong_tries = sum(1 for r in led if r["action"] == "wrong_code")
        res.append(("no code collected twice or at a machine not holding it",
                    not bad, f"{sum(handed.values())} pickups, {wrong_tries} "
                    "wrong codes typed and refused" +
                    (f"; {bad[:4]}" if bad else "")))
        # 4. No payment shown for a sale that no machine recorded.
        bad = []
        unseen_local = 0
        for m in self.machines:
            _, sales = states[m.idx]
            rec = collections.Counter((s["item_code"], s["item_num"])
                                      for s in sales
                                      if s["prepaid_for"] is None)
            seen = collections.Counter((r["item"], r["units"]) for r in led
                                       if r.get("outcome") == "paid" and
                                       r["machine"] == m.idx)
            missing = seen - rec
            if missing:
                bad.append(f"m{m.idx}: paid but not recorded "
                           f"{dict(missing)}")
            extra = sum((rec - seen).values())
            unseen_local += extra
            if extra > m.interrupted + m.stuck_restarts:
                bad.append(f"m{m.idx}: {extra} sales recorded that no "
                           f"customer saw paid, {m.interrupted} dialogues "
                           "cut")
        for r in shown:
            if r.get("code") and not askers.get(r["code"]):
                bad.append(f"prepaid {r['code']} at m{r['machine']} not "
                           "recorded there")
        res.append(("no payment shown for a sale no machine recorded",
                    not bad,
                    f"{sum(1 for r in led if r.get('outcome') == 'paid')} "
                    f"paid here, {len(shown)} prepaid; {unseen_local} "
                    "recorded sales cut before the customer saw them" +
                    (f"; {bad[:4]}" if bad else "")))
        # Codes held that no customer ever saw (answer lost, node killed).
        shown_codes = {r.get("code") for r in shown}
        self.orphans = sum(
            s["item_num"] for c, h in holders.items() if c not in shown_codes
            for _, s in h if not s["redeemed"])
        deaths = [f"m{m.idx} at {t} s (status {st})" for m in self.machines
                  for t, st in getattr(m, "deaths", [])]
        odd = [f"m{m.idx}: {m.final_status}" for m in self.machines
               if getattr(m, "final_status", None) not in (None, 0,
                                                           -signal.SIGTERM)]
        res.append(("every machine ran until stopped, and stopped cleanly",
                    not deaths and not odd,
                    f"{len(deaths)} unexpected exits {deaths[:5]}; exit "
                    f"statuses at the end other than 0 or SIGTERM: {odd[:5]}"))
        res.append(("faults scheduled were applied", not self.fault_errors,
                    "; ".join(self.fault_errors) or "all applied"))
        return res


def release_early(sale, hold_s):
    """Why a released held sale was released too early, or None. The node
    keeps whole seconds, so a release may come up to 1 s before hold_s."""
    if hold_s is None:
        return "although the nodes hold codes for ever"
    at, since = sale.get("released_at"), sale.get("recorded_at")
    if since is None:
        return None
    if at is None:
        return "with no release event"
    import datetime
    t = datetime.datetime.fromisoformat(at.replace("Z", "+00:00"))
    age = t.timestamp() - since
    if age < hold_s - 1.0:
        return f"{age:.1f} s after it was recorded; hold time {hold_s:g} s"
    return None
