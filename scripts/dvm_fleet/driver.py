# Customers at the consoles, and the ledger of what they saw.

import random
import subprocess
import threading
import time

from .console import (NodeGone, RE_AT, RE_CODE, S_ELSEWHERE, S_NONE, S_PAID,
                      Stalled, T_BAD_CODE, T_BAD_COUNT, T_BAD_MENU,
                      T_BUY_PROMPT, T_CLOSE, T_CODE_PROMPT, T_HANDED, T_MAIN,
                      T_NOT_HERE, T_PROMPT)


class Driver:
    """The customers: one thread per machine at its console (run(m)),
    buying until the log's stop_buying, collecting until its stop_all or
    until nothing waits. Handed the plan (the machines and who stands
    where), the nodes (to start one again) and the run's log, where the
    ledger goes. `lock` guards every machine's pickup queue, its codes
    collected and its codes named."""

    def __init__(self, a, plan, nodes, log, hold_s):
        self.a = a
        self.items = plan.items
        self.machines = plan.machines
        self.by_pos = plan.by_pos
        self.nodes = nodes
        self.log = log
        self.hold_s = hold_s
        self.lock = threading.Lock()

    def pending(self):
        with self.lock:
            return sum(len(m.pickup_q) for m in self.machines)

    def run(self, m):
        rng = random.Random(self.a.seed * 1000 + m.idx)
        verdict_t = (self.a.machines + 2) * self.a.timeout_ms * 2 / 1000 + 30
        log = self.log
        while not log.stop_all.is_set():
            buying = not log.stop_buying.is_set()
            with self.lock:
                now = time.monotonic()
                ready = [c for c in m.pickup_q if c["ready"] <= now]
            if not buying and not ready:
                if not m.pickup_q:
                    return
                time.sleep(0.2)
                continue
            if not m.up.wait(1.0):
                continue
            con = m.console
            pause = self.a.think_ms
            try:
                if ready and (not buying or len(ready) > 3 or
                              rng.random() < 0.8):
                    self.pickup(m, con, ready[0], rng)
                    pause = 20  # the next customer in line steps up
                else:
                    self.purchase(m, con, rng, verdict_t)
            except NodeGone as e:
                m.interrupted += 1
                log.record(machine=m.idx, action="interrupted",
                           tail=str(e)[-200:])
                self.gone(m, con.proc)
                continue
            except Stalled as e:
                log.record(machine=m.idx, action="stalled",
                           tail=str(e)[-300:])
                log.note("console stalled", machine=m.idx)
                self.nodes.restart_stuck(m)
                continue
            time.sleep(rng.expovariate(1000.0 / max(1, pause)))

    def gone(self, m, p):
        """The console ended mid-dialogue: a node that exited by itself is
        started again, so that the run goes on."""
        m.up.clear()
        try:
            p.wait(5)
        except subprocess.TimeoutExpired:
            pass
        if not m.stopping and p.poll() is not None and p is m.proc:
            self.nodes.died(m, p)
            if not self.log.stop_all.is_set():
                self.nodes.start(m)
                self.log.note("restarted", machine=m.idx)

    def purchase(self, m, con, rng, verdict_t):
        # Most customers want more than most machines hold.
        code = rng.choice(self.items)[0]
        units = 1 if rng.random() < 0.3 else rng.randint(3, 5)
        con.send("1\n")
        con.expect([T_BUY_PROMPT], 20)
        con.expect([T_PROMPT], 20)
        t = time.monotonic()
        con.send(f"{code} {units}\n")
        try:
            k, out = con.expect([T_CLOSE, T_BAD_MENU, T_BAD_COUNT], verdict_t)
        except NodeGone as e:
            out = str(e)
            if S_PAID in out:
                self.note_paid(m, code, units, out, rng, t)
            raise
        lat = time.monotonic() - t
        if k == 0:
            con.send("\n")
        rec = {"machine": m.idx, "action": "buy", "item": code,
               "units": units, "latency": round(lat, 4),
               "elsewhere": S_ELSEWHERE in out}
        if S_PAID in out:
            rec.update(self.parse_paid(m, out, rng, t))
        elif S_NONE in out:
            rec["outcome"] = "none"
        else:
            rec["outcome"] = "failed"
        self.log.record(**rec)
        con.expect([T_MAIN], 20)

    def parse_paid(self, m, out, rng, ordered):
        r = {"outcome": "paid"}
        mc = RE_CODE.search(out)
        if S_ELSEWHERE in out or mc:
            r["outcome"] = "prepaid"
            ma = RE_AT.search(out)
            r["at"] = [int(ma.group(1)), int(ma.group(2))] if ma else None
            r["code"] = mc.group(1) if mc else None
            tgt = self.by_pos.get(tuple(r["at"])) if ma else None
            r["target"] = tgt.idx if tgt else None
            if r["code"] and tgt:
                with self.lock:
                    tgt.named_here.add(r["code"])
            if r["code"] and tgt and tgt is not m:
                entry = {"code": r["code"], "from": m.idx,
                         "ordered": ordered,
                         "ready": time.monotonic() + rng.uniform(0.5, 3.0)}
                if rng.random() >= self.a.forget:
                    with self.lock:
                        tgt.pickup_q.append(entry)
                else:
                    r["forgotten"] = True
        return r

    def note_paid(self, m, code, units, out, rng, ordered):
        rec = {"machine": m.idx, "action": "buy", "item": code,
               "units": units, "latency": None, "elsewhere":
               S_ELSEWHERE in out, "cut": True}
        rec.update(self.parse_paid(m, out, rng, ordered))
        self.log.record(**rec)

    def pickup(self, m, con, entry, rng):
        code = entry["code"]
        # With a hold time, a customer who comes too late does not try: the
        # code may be released already (the node keeps whole seconds).
        if self.hold_s is not None and \
                time.monotonic() - entry["ordered"] > self.hold_s - 3:
            with self.lock:
                try:
                    m.pickup_q.remove(entry)
                except ValueError:
                    pass
            self.log.record(machine=m.idx, action="too_late", code=code)
            return
        # Now and then a customer first types a code that must be refused
        # here: one already collected here, or one held at another machine.
        wrong = None
        if rng.random() < self.a.wrong_codes:
            with self.lock:
                waiting = {e["code"] for e in m.pickup_q}
                pool = [c for c in m.collected_here[-20:]
                        if c not in waiting]
                for o in rng.sample(self.machines, min(5, len(self.machines))):
                    if o is not m:
                        pool += [e["code"] for e in list(o.pickup_q)[:2]
                                 if e["code"] not in m.named_here]
            if pool:
                wrong = rng.choice(pool)
        con.send("2\n")
        con.expect([T_CODE_PROMPT], 20)
        if wrong:
            con.send(wrong + "\n")
            k, out = con.expect([T_NOT_HERE, T_HANDED, T_BAD_CODE], 20)
            self.log.record(machine=m.idx, action="wrong_code", code=wrong,
                        refused=(k == 0))
            if k == 1:
                con.expect([T_CLOSE], 20)
                con.send("\n")
                con.expect([T_MAIN], 20)
                with self.lock:
                    m.collected_here.append(wrong)
                return
            con.expect([T_CODE_PROMPT], 20)
        t = time.monotonic()
        con.send(code + "\n")
        try:
            k, out = con.expect([T_HANDED, T_NOT_HERE, T_BAD_CODE], 20)
        except NodeGone:
            self.log.record(machine=m.idx, action="pickup_cut", code=code)
            raise
        with self.lock:
            try:
                m.pickup_q.remove(entry)
            except ValueError:
                pass
        if k == 0:
            with self.lock:
                m.collected_here.append(code)
            self.log.record(machine=m.idx, action="pickup", code=code,
                        handed=True, latency=round(time.monotonic() - t, 4))
            con.expect([T_CLOSE], 20)
            con.send("\n")
            con.expect([T_MAIN], 20)
            return
        # A code this machine should hold was refused: the dialogue keeps
        # asking; end its input and start the node again from its state.
        self.log.record(machine=m.idx, action="pickup", code=code, handed=False,
                    reply=out[-80:])
        self.log.note("pickup refused", machine=m.idx, code=code)
        self.nodes.restart_stuck(m)
