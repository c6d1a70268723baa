# The invariant checks on small hand-made books: a fleet of two machines whose
# books balance, and damaged copies of it that must fail the invariant the
# damage breaks (and only those where it says so).
#   python3 -m unittest discover -s scripts/dvm_fleet -t scripts -p '*_test.py'

import argparse
import datetime
import unittest

from .books import Books, release_early

UNITS = "units: start"
SHOWN = "every code shown"
TWICE = "no code collected twice"
PAID = "no payment shown"
RAN = "every machine ran"
FAULTS = "faults scheduled"
T0 = 1_800_000_000  # recorded_at of the held sales, seconds since 1970
HOLD_S = 20


def iso(t):
    return datetime.datetime.fromtimestamp(
        t, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def sale(number, units, prepaid_for=None, code=None, redeemed=0, released=0,
         from_dvm=None, released_at=None):
    s = {"number": number, "item_code": "01", "item_num": units,
         "prepaid_for": prepaid_for, "cert_code": code, "redeemed": redeemed,
         "released": released, "from_dvm": from_dvm, "recorded_at": T0}
    if released_at is not None:
        s["released_at"] = released_at
    return s


def fleet():
    """Machine 1 (5 units) sells 2 here and prepays three purchases at
    machine 2 (10 units): AAAAA (3 units) collected, BBBBB (1) still held,
    CCCCC (2) released after the hold time, its units back on hand."""
    machines = [argparse.Namespace(idx=1, stock={"01": 5}, interrupted=0,
                                   stuck_restarts=0, deaths=[],
                                   final_status=0),
                argparse.Namespace(idx=2, stock={"01": 10}, interrupted=0,
                                   stuck_restarts=0, deaths=[],
                                   final_status=-15)]
    states = {
        1: ({"01": 3}, [sale(1, 2),
                        sale(2, 3, prepaid_for=2, code="AAAAA"),
                        sale(3, 1, prepaid_for=2, code="BBBBB"),
                        sale(4, 2, prepaid_for=2, code="CCCCC")]),
        2: ({"01": 6}, [sale(1, 3, 0, "AAAAA", redeemed=1, from_dvm=1),
                        sale(2, 1, 0, "BBBBB", from_dvm=1),
                        sale(3, 2, 0, "CCCCC", released=1, from_dvm=1,
                             released_at=iso(T0 + HOLD_S + 1))]),
    }

    def prepaid(code, units):
        return {"machine": 1, "action": "buy", "item": "01", "units": units,
                "outcome": "prepaid", "elsewhere": True, "code": code,
                "target": 2, "at": [4, 4]}

    ledger = [{"machine": 1, "action": "buy", "item": "01", "units": 2,
               "outcome": "paid", "elsewhere": False},
              prepaid("AAAAA", 3), prepaid("BBBBB", 1), prepaid("CCCCC", 2),
              {"machine": 2, "action": "wrong_code", "code": "ZZZZZ",
               "refused": True},
              {"machine": 2, "action": "pickup", "code": "AAAAA",
               "handed": True}]
    held = {1: set(), 2: {"BBBBB"}}
    issued = {1: {("AAAAA", 2), ("BBBBB", 2), ("CCCCC", 2)}, 2: set()}
    return {"machines": machines, "states": states, "ledger": ledger,
            "held": held, "issued": issued, "faults": []}


def judge(f):
    books = Books([("01", "콜라", 1500)], f["machines"], f["ledger"],
                  f["faults"])
    res = books.check(f["held"], f["issued"], HOLD_S, states=f["states"])
    return books, {name: (ok, detail) for name, ok, detail in res}


def failed(results):
    return sorted(name for name, (ok, _) in results.items() if not ok)


def held_sale(f, machine, code):
    return next(s for s in f["states"][machine][1] if s["cert_code"] == code)


def bump_stock(f):
    f["states"][1][0]["01"] += 1


def redeem_held(f):
    held_sale(f, 2, "BBBBB")["redeemed"] = 1
    f["held"][2].discard("BBBBB")


def unredeem(f):
    held_sale(f, 2, "AAAAA")["redeemed"] = 0
    f["held"][2].add("AAAAA")


def lose_local_sale(f):
    del f["states"][1][1][0]


def lose_asker_record(f):
    f["states"][1][1].pop(2)
    f["issued"][1].discard(("BBBBB", 2))


def move_to_other_machine(f):
    s = held_sale(f, 2, "BBBBB")
    f["states"][2][1].remove(s)
    f["states"][1][1].append(s)
    f["held"] = {1: {"BBBBB"}, 2: set()}


def release_keeping_units(f):
    held_sale(f, 2, "BBBBB").update(released=1,
                                    released_at=iso(T0 + HOLD_S + 1))
    f["held"][2].discard("BBBBB")


def release_early_with_units(f):
    held_sale(f, 2, "BBBBB").update(released=1, released_at=iso(T0 + 5))
    f["states"][2][0]["01"] += 1
    f["held"][2].discard("BBBBB")


def hand_out_twice(f):
    f["ledger"].append(dict(f["ledger"][-1]))


def accept_wrong_code(f):
    f["ledger"][4]["refused"] = False


def unlisted_held(f):
    f["held"][2] = set()


def listed_not_issued(f):
    f["issued"][1].add(("DDDDD", 2))


def died(f):
    f["machines"][0].deaths = [[12.5, -9]]


def odd_exit(f):
    f["machines"][1].final_status = 3


def fault_failed(f):
    f["faults"].append("partition: nft: status 1")


def refused_held(f):
    f["ledger"].append({"machine": 2, "action": "pickup", "code": "BBBBB",
                        "handed": False})


def local_sale_unseen(f):
    f["states"][1][1].append(sale(9, 1))
    f["states"][1][0]["01"] -= 1


class BooksTest(unittest.TestCase):
    def test_balanced_books_pass_every_invariant(self):
        books, res = judge(fleet())
        self.assertEqual(failed(res), [], res)
        self.assertEqual(len(res), 6)
        self.assertEqual(books.units, {"start": 15, "on_hand": 9, "sold": 2,
                                       "held": 1, "handed_out": 3,
                                       "released": 2})
        self.assertIn("3 shown: 1 collected, 1 held, 1 released",
                      res[next(k for k in res if k.startswith(SHOWN))][1])

    def test_each_damage_fails_its_invariant(self):
        cases = [
            ("a unit too many on hand", bump_stock, [UNITS]),
            ("a held code redeemed with no pickup", redeem_held,
             [SHOWN, TWICE]),
            ("a collected code back to held", unredeem, [SHOWN]),
            ("a paid sale lost", lose_local_sale, [UNITS, PAID]),
            ("the asking machine's record lost", lose_asker_record,
             [SHOWN, PAID]),
            ("a held code at the wrong machine", move_to_other_machine,
             [UNITS, SHOWN]),
            ("released, units not back", release_keeping_units, [UNITS]),
            ("released before the hold time", release_early_with_units,
             [SHOWN]),
            ("handed out twice", hand_out_twice, [SHOWN, TWICE]),
            ("a wrong code accepted", accept_wrong_code, [TWICE]),
            ("a held code the listing misses", unlisted_held,
             [SHOWN, TWICE]),
            ("an issued code never recorded", listed_not_issued, [TWICE]),
            ("a held code refused at pickup", refused_held, [SHOWN]),
            ("a sale recorded that nobody saw paid", local_sale_unseen,
             [PAID]),
            ("a machine that died by itself", died, [RAN]),
            ("an exit status other than 0 or SIGTERM", odd_exit, [RAN]),
            ("a fault that could not be set", fault_failed, [FAULTS]),
        ]
        for name, damage, must_fail in cases:
            with self.subTest(name):
                f = fleet()
                damage(f)
                _, res = judge(f)
                want = sorted(k for k in res
                              if any(k.startswith(x) for x in must_fail))
                self.assertEqual(len(want), len(must_fail), res.keys())
                self.assertEqual(failed(res), want, res)

    def test_a_dialogue_cut_by_a_kill_excuses_an_unseen_sale(self):
        f = fleet()
        local_sale_unseen(f)
        f["machines"][0].interrupted = 1
        _, res = judge(f)
        self.assertEqual(failed(res), [])

    def test_without_control_listings_the_held_codes_are_not_compared(self):
        f = fleet()
        books = Books([("01", "콜라", 1500)], f["machines"], f["ledger"], [])
        res = books.check(None, None, HOLD_S, states=f["states"])
        self.assertTrue(all(ok for _, ok, _ in res), res)


class ReleaseEarlyTest(unittest.TestCase):
    def test_release_times(self):
        cases = [
            # (hold_s, seconds from record to release event, early?)
            (20, 21, False),
            (20, 19, False),  # the node keeps whole seconds: 1 s allowed
            (20, 18, True),
            (None, 100, True),  # nodes without a hold time never release
        ]
        for hold, age, early in cases:
            with self.subTest(hold=hold, age=age):
                s = sale(1, 1, 0, "AAAAA", released=1,
                         released_at=iso(T0 + age))
                self.assertEqual(release_early(s, hold) is not None, early)
        self.assertEqual(release_early(sale(1, 1, 0, "AAAAA", released=1),
                                       HOLD_S), "with no release event")


if __name__ == "__main__":
    unittest.main()
