# The fleet's books and the invariants judged on them, one function each.

import argparse
import collections
import json
import os
import signal

from .state_files import read_state


class Books:
    """The fleet's books at the end of a run: the plan's items and machines,
    the driver's ledger, the problems noted on the way, and the machines'
    state files as check() last read them (`states`). Works on a live run
    or on the files a run kept (--check DIR). Holds no verdict: check()
    returns them, and the unit figures are computed from the books."""

    def __init__(self, items, machines, ledger, fault_errors):
        self.items = items
        self.machines = machines  # .idx .stock .state .interrupted .stuck_restarts
        self.ledger = ledger
        self.fault_errors = fault_errors
        self.states = None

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

    def check(self, held_codes, issued_codes=None, hold_s=None, states=None):
        """Returns (invariant name, ok, detail) for every invariant.
        held_codes and issued_codes: per machine, what `dvm ctl codes` listed
        (None without a control channel); hold_s: the nodes' hold time;
        states: per machine (stock, sales) as read_state() gives them (default:
        read from the state files)."""
        if states is None:
            states = {m.idx: read_state(m.state) for m in self.machines}
        self.states = states
        facts = Facts(self, held_codes, issued_codes, hold_s)
        return [judge(facts) for judge in INVARIANTS]

    @property
    def units(self):
        """Units fleet-wide: start, on hand, sold, held, handed out and
        released (back on hand)."""
        return unit_tally(self)[0]

    @property
    def units_by_item(self):
        """Units on hand and held, per item."""
        return unit_tally(self)[1]

    @property
    def orphans(self):
        """Units held under codes that no customer ever saw (an answer
        lost, a node killed)."""
        f = Facts(self, None)
        shown = {r.get("code") for r in f.shown}
        return sum(s["item_num"] for c, h in f.holders.items()
                   if c not in shown for _, s in h if not s["redeemed"])


class Facts:
    """What the invariants read: the books, the control listings, and the
    indexes of the codes held (`holders`: code -> [(machine, sale)]), asked
    for (`askers`), shown, handed out, cut off and refused."""

    def __init__(self, books, held_codes, issued_codes=None, hold_s=None):
        self.books = books
        self.machines = books.machines
        self.states = books.states
        self.ledger = led = books.ledger
        self.held_codes = held_codes
        self.issued_codes = issued_codes
        self.hold_s = hold_s
        self.holders = collections.defaultdict(list)
        self.askers = collections.defaultdict(list)
        for idx, (_, sales) in self.states.items():
            for s in sales:
                if s["cert_code"] is None:
                    continue
                if s["prepaid_for"] == 0:
                    self.holders[s["cert_code"]].append((idx, s))
                elif s["prepaid_for"]:
                    self.askers[s["cert_code"]].append((idx, s))
        self.shown = [r for r in led if r.get("outcome") == "prepaid"]
        self.handed = collections.Counter(
            (r["machine"], r["code"]) for r in led
            if r["action"] == "pickup" and r.get("handed"))
        self.cut_codes = {(r["machine"], r["code"]) for r in led
                          if r["action"] == "pickup_cut"}
        self.refused = {(r["machine"], r["code"]) for r in led
                        if r["action"] == "pickup" and not r.get("handed")}


def unit_tally(books):
    """(fleet-wide totals, per item on hand and held, machines whose books
    do not balance)."""
    by_item = {"on_hand": collections.Counter(),
               "held": collections.Counter()}
    tot = collections.Counter()
    bad = []
    for m in books.machines:
        stock, sales = books.states[m.idx]
        for code, _, _ in books.items:
            of = [s for s in sales if s["item_code"] == code]
            on = stock.get(code, 0)
            sold = sum(s["item_num"] for s in of if s["prepaid_for"] is None)
            here = [s for s in of if s["prepaid_for"] == 0]
            held = sum(s["item_num"] for s in here
                       if not s["redeemed"] and not s["released"])
            out = sum(s["item_num"] for s in here if s["redeemed"])
            tot["released"] += sum(s["item_num"] for s in here
                                   if s["released"])
            start = m.stock[code]
            by_item["on_hand"][code] += on
            by_item["held"][code] += held
            tot.update(start=start, on_hand=on, sold=sold, held=held,
                       handed_out=out)
            if start != on + sold + held + out or on < 0:
                bad.append(f"m{m.idx}/{code}: {start} != {on}+{sold}+{held}"
                           f"+{out}")
    for key in ("start", "on_hand", "sold", "held", "handed_out",
                "released"):
        tot[key] += 0
    return dict(tot), {k: dict(v) for k, v in by_item.items()}, bad


def units_balance(f):
    """1. Units: at start = on hand + sold here + held + handed out. A
    released code's units are back on hand: its sale is neither."""
    tot, _, bad = unit_tally(f.books)
    return ("units: start = on hand + sold + held + handed out", not bad,
            f"{tot['start']} = {tot['on_hand']} + {tot['sold']} + "
            f"{tot['held']} + {tot['handed_out']}"
            f" ({tot['released']} units of released codes back on hand)" +
            (f"; wrong at {bad[:5]}" if bad else ""))


def codes_shown(f):
    """2. Every code shown was collected once where named, or is held
    there, or was released there after the hold time."""
    bad = []
    seen = collections.Counter()
    for r in f.shown:
        kind, problems = judge_shown(f, r)
        bad += problems
        if kind:
            seen[kind] += 1
    twice = sum(1 for c, h in f.holders.items()
                if len({x[0] for x in h}) > 1)
    return ("every code shown: collected once where named, or held there",
            not bad,
            f"{len(f.shown)} shown: {seen['collected']} collected, "
            f"{seen['held']} held, {seen['released']} released, {twice} codes "
            "held at two machines" + (" (checked against dvm ctl codes)"
                                      if f.held_codes is not None else
                                      " (node has no --control)") +
            (f"; {len(bad)} wrong: {bad[:4]}" if bad else ""))


def judge_shown(f, r):
    """(collected, held, released or None; problems) of one code shown."""
    c, tgt = r.get("code"), r.get("target")
    if not c or not tgt:
        return None, [f"shown without code or known position: {r}"]
    # Two machines may hold the same code (codes are drawn at random by
    # each asking machine); one machine must hold it once.
    h = [x for x in f.holders.get(c, []) if x[0] == tgt]
    if len(h) != 1:
        return None, [f"{c}: named m{tgt}, held by "
                      f"{[x[0] for x in f.holders.get(c, [])]}"]
    s, bad = h[0][1], []
    if s["item_code"] != r["item"] or s["item_num"] != r["units"]:
        bad.append(f"{c}: shown {r['item']}x{r['units']}, held "
                   f"{s['item_code']}x{s['item_num']}")
    if s["from_dvm"] is not None and s["from_dvm"] != r["machine"]:
        bad.append(f"{c}: asked by m{r['machine']}, held at m{tgt} as from "
                   f"m{s['from_dvm']}")
    ask = [x for x in f.askers.get(c, []) if x[0] == r["machine"] and
           x[1]["prepaid_for"] == tgt]
    if len(ask) != 1:
        bad.append(f"{c}: asking machine m{r['machine']} recorded "
                   f"{[(x[0], x[1]['prepaid_for']) for x in ask]}")
    if s["redeemed"] and s["released"]:
        return None, bad + [f"{c}: both redeemed and released at m{tgt}"]
    judge = judge_released if s["released"] else (
        judge_redeemed if s["redeemed"] else judge_held)
    problem = judge(f, c, tgt, s)
    if problem:
        return None, bad + [problem]
    return ("released" if s["released"] else "collected" if s["redeemed"]
            else "held"), bad


def judge_released(f, c, tgt, s):
    n_handed = f.handed[(tgt, c)]
    early = release_early(s, f.hold_s)
    if n_handed:
        return f"{c}: released at m{tgt} after the customer saw it handed out"
    if (tgt, c) in f.refused:
        return f"{c}: refused at m{tgt} before its hold time"
    if early:
        return f"{c}: released at m{tgt} {early}"
    if f.held_codes is not None and c in f.held_codes.get(tgt, set()):
        return f"{c}: released at m{tgt} but listed held by dvm ctl codes"
    return None


def judge_redeemed(f, c, tgt, s):
    n_handed = f.handed[(tgt, c)]
    # Handed out as the node was killed counts as collected.
    if n_handed == 1 or (n_handed == 0 and (tgt, c) in f.cut_codes):
        return None
    return (f"{c}: redeemed at m{tgt}, customer saw it handed out "
            f"{n_handed} times")


def judge_held(f, c, tgt, s):
    if f.handed[(tgt, c)]:
        return f"{c}: customer saw it handed out but m{tgt} has it unredeemed"
    if (tgt, c) in f.refused:
        return f"{c}: held at m{tgt}, which refused it"
    if f.held_codes is not None and c not in f.held_codes.get(tgt, set()):
        return f"{c}: unredeemed at m{tgt} but not listed by dvm ctl codes"
    return None


def codes_collected_once(f):
    """3. No code collected twice or where it was not held; the control
    listings agree with the state files."""
    bad = [f"m{r['machine']} handed out {r['code']}, which it should have "
           "refused" for r in f.ledger
           if r["action"] == "wrong_code" and not r["refused"]]
    for (mi, c), v in f.handed.items():
        if v > 1:
            bad.append(f"{c} handed out {v} times at m{mi}")
        if not [x for x in f.holders.get(c, []) if x[0] == mi]:
            bad.append(f"{c} handed out at m{mi}, which holds no such code")
    unseen = [f"{c}@m{mi}" for c, h in f.holders.items() for mi, s in h
              if s["redeemed"] and not f.handed[(mi, c)] and
              (mi, c) not in f.cut_codes]
    if unseen:
        bad.append(f"redeemed with no pickup seen: {unseen[:5]}")
    bad += listing_problems(f)
    bad += [f"{c} at m{mi}: redeemed and released"
            for c, h in f.holders.items() for mi, s in h
            if s["redeemed"] and s["released"]]
    wrong_tries = sum(1 for r in f.ledger if r["action"] == "wrong_code")
    return ("no code collected twice or at a machine not holding it",
            not bad, f"{sum(f.handed.values())} pickups, {wrong_tries} "
            "wrong codes typed and refused" + (f"; {bad[:4]}" if bad else ""))


def listing_problems(f):
    """Where `dvm ctl codes` lists other codes than the state files hold
    or issued."""
    bad = []
    for mi, codes in (f.held_codes or {}).items():
        db = {c for c, h in f.holders.items() for x, s in h
              if x == mi and not s["redeemed"] and not s["released"]}
        if codes != db:
            bad.append(f"m{mi}: dvm ctl codes lists {sorted(codes - db)[:3]}"
                       f" not held, misses {sorted(db - codes)[:3]}")
    for mi, codes in (f.issued_codes or {}).items():
        db = {(c, s["prepaid_for"]) for c, a in f.askers.items()
              for x, s in a if x == mi}
        if codes != db:
            bad.append(f"m{mi}: dvm ctl codes lists as issued "
                       f"{sorted(codes - db)[:3]} not recorded, misses "
                       f"{sorted(db - codes)[:3]}")
    return bad


def payments_recorded(f):
    """4. No payment shown for a sale that no machine recorded; recorded
    sales that nobody saw paid only up to the dialogues cut off."""
    bad = []
    unseen_local = 0
    for m in f.machines:
        _, sales = f.states[m.idx]
        rec = collections.Counter((s["item_code"], s["item_num"])
                                  for s in sales if s["prepaid_for"] is None)
        seen = collections.Counter((r["item"], r["units"]) for r in f.ledger
                                   if r.get("outcome") == "paid" and
                                   r["machine"] == m.idx)
        missing = seen - rec
        if missing:
            bad.append(f"m{m.idx}: paid but not recorded {dict(missing)}")
        extra = sum((rec - seen).values())
        unseen_local += extra
        if extra > m.interrupted + m.stuck_restarts:
            bad.append(f"m{m.idx}: {extra} sales recorded that no customer "
                       f"saw paid, {m.interrupted} dialogues cut")
    bad += [f"prepaid {r['code']} at m{r['machine']} not recorded there"
            for r in f.shown if r.get("code") and not f.askers.get(r["code"])]
    paid = sum(1 for r in f.ledger if r.get("outcome") == "paid")
    return ("no payment shown for a sale no machine recorded", not bad,
            f"{paid} paid here, {len(f.shown)} prepaid; {unseen_local} "
            "recorded sales cut before the customer saw them" +
            (f"; {bad[:4]}" if bad else ""))


def machines_ran(f):
    """5. No node exited without the harness asking, and each ended with
    status 0 or SIGTERM."""
    deaths = [f"m{m.idx} at {t} s (status {st})" for m in f.machines
              for t, st in getattr(m, "deaths", [])]
    odd = [f"m{m.idx}: {m.final_status}" for m in f.machines
           if getattr(m, "final_status", None) not in (None, 0,
                                                       -signal.SIGTERM)]
    return ("every machine ran until stopped, and stopped cleanly",
            not deaths and not odd,
            f"{len(deaths)} unexpected exits {deaths[:5]}; exit statuses at "
            f"the end other than 0 or SIGTERM: {odd[:5]}")


def faults_applied(f):
    """6. Every scheduled fault was applied (and nothing else failed)."""
    errors = f.books.fault_errors
    return ("faults scheduled were applied", not errors,
            "; ".join(errors) or "all applied")


INVARIANTS = (units_balance, codes_shown, codes_collected_once,
              payments_recorded, machines_ran, faults_applied)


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
