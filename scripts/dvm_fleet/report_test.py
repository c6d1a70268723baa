# The count of machines as near as the supplier, the lossy nearest depots
# and the split by the delay fault, on a small hand-made grid.

import unittest

from .report import delayed_split, lossy_nearest, within_supplier

# Machine 1 at the origin; 2 and 3 one cell away, 4 two cells, 5 far off.
POSITIONS = {1: (0, 0), 2: (1, 0), 3: (0, -1), 4: (-2, 0), 5: (5, 5)}


def prepaid(machine, target):
    return {"machine": machine, "action": "buy", "outcome": "prepaid",
            "target": target}


class WithinSupplierTest(unittest.TestCase):
    def test_counts_every_machine_no_farther_than_the_supplier(self):
        cases = [
            # (purchases, mean machines as near as the supplier)
            ([prepaid(1, 2)], 2),  # 2 and 3 at the same distance
            ([prepaid(1, 4)], 3),
            ([prepaid(1, 5)], 4),
            ([prepaid(1, 2), prepaid(1, 4)], 2.5),
            ([prepaid(5, 1)], 2),  # from 5, machine 2 is nearer than 1
        ]
        for buys, want in cases:
            with self.subTest(buys=buys):
                self.assertEqual(within_supplier(POSITIONS, buys), want)

    def test_distance_is_the_nodes_manhattan_distance(self):
        # From 1, the supplier 6 at (1, 1) is as near as 4 at (-2, 0).
        grid = {**POSITIONS, 6: (1, 1)}
        self.assertEqual(within_supplier(grid, [prepaid(1, 6)]), 4)

    def test_only_purchases_prepaid_at_another_machine_count(self):
        buys = [{"machine": 1, "action": "buy", "outcome": "paid"},
                {"machine": 1, "action": "buy", "outcome": "failed"},
                {"machine": 1, "action": "buy", "outcome": "prepaid",
                 "target": None}]
        self.assertIsNone(within_supplier(POSITIONS, buys))


class LossyNearestTest(unittest.TestCase):
    # Depots 2, 4, 8 and 9, of which 2 and 9 lossy. Machine 1's nearest
    # depot is 2 (3 is as near, later in the list), machine 6's is 4.
    # Machine 7's is 9, five cells away by the grid's (Manhattan) distance,
    # though 8 is nearer as the crow flies; 5 is as near as 9 and earlier in
    # the list. The loss fault is on from 10 to 20 s.
    EVENTS = [{"t": 10, "event": "loss"}, {"t": 20, "event": "loss over"}]
    GRID = {1: (0, 0), 2: (1, 0), 3: (0, -1), 4: (-2, 0), 5: (10, 5),
            6: (-3, 0), 7: (10, 10), 8: (13, 13), 9: (15, 10)}

    def judge(self, *buys):
        return lossy_nearest(self.GRID, {2, 4, 8, 9}, {2, 9}, self.EVENTS,
                             [dict(b, t=b.get("t", 15)) for b in buys])

    def test_counts_purchases_whose_nearest_depot_is_lossy(self):
        cases = [
            # (purchases, (asked, nearest chosen))
            ([prepaid(1, 2)], (1, 1)),
            ([prepaid(1, 4)], (1, 0)),  # sent farther
            ([{"machine": 1, "action": "buy", "outcome": "failed"}], (1, 0)),
            ([prepaid(1, 3)], (1, 0)),  # as near as 2, after it: 2 failed
            ([prepaid(3, 1)], (0, 0)),  # 1, nearer than depot 2, offered
            ([prepaid(6, 4)], (0, 0)),  # 6's nearest depot is not lossy
            ([prepaid(7, 9)], (1, 1)),
            ([prepaid(7, 8)], (1, 0)),  # nearer as the crow flies only
            ([prepaid(7, 5)], (0, 0)),  # as near as 9, earlier in the list
            ([dict(prepaid(1, 4), t=25)], (0, 0)),  # after the loss
            ([{"machine": 1, "action": "buy", "outcome": "paid"}], (0, 0)),
        ]
        for buys, (asked, chosen) in cases:
            with self.subTest(buys=buys):
                got = self.judge(*buys)
                self.assertEqual((got["purchases"], got["nearest_chosen"]),
                                 (asked, chosen))

    def test_none_without_the_loss_fault(self):
        self.assertIsNone(lossy_nearest(POSITIONS, {2, 4}, set(), [],
                                        [prepaid(1, 2)]))


class DelayedSplitTest(unittest.TestCase):
    # Machine 3 is delayed from 10 to 20 s. From 1, machine 2 (1, 0) ranks
    # before 3 (0, -1), at the same distance but earlier in the file.
    EVENTS = [{"t": 10, "event": "delay"}, {"t": 20, "event": "delay over"}]

    def split(self, *buys):
        got = delayed_split(POSITIONS, {3}, self.EVENTS, [
            dict(prepaid(m, tgt), elsewhere=True, latency=lat, t=t)
            for m, tgt, lat, t in buys])
        return {k: g["purchases"] for k, g in got.items() if g["purchases"]}

    def test_each_purchase_in_one_group(self):
        cases = [
            # ((asker, supplier, latency s, verdict at s), group)
            ((1, 3, 0.3, 15), "served_by_delayed"),
            ((1, 4, 0.2, 15), "delayed_ranked_before"),  # 3 nearer than 4
            ((1, 2, 0.1, 15), "no_delayed"),  # 2 ranks before 3
            ((5, 2, 0.1, 15), "no_delayed"),  # from 5, 2 is nearer than 3
            ((1, 3, 0.3, 9), "no_delayed"),  # before the delay
            ((1, 3, 0.3, 20.2), "served_by_delayed"),  # asked before its end
            ((3, 2, 0.2, 15), "no_delayed"),  # the delayed machine asking
        ]
        for buy, group in cases:
            with self.subTest(buy=buy):
                self.assertEqual(self.split(buy), {group: 1})

    def test_figures_and_none_without_delay(self):
        got = delayed_split(POSITIONS, {3}, self.EVENTS, [
            dict(prepaid(1, 3), elsewhere=True, latency=x, t=15)
            for x in (0.3, 0.4)])
        self.assertEqual(got["served_by_delayed"]["p50_ms"], 350.0)
        self.assertIsNone(got["no_delayed"]["p99_ms"])
        self.assertIsNone(delayed_split(POSITIONS, set(), [], []))


if __name__ == "__main__":
    unittest.main()
