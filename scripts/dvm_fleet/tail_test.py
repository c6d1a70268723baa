# What a slow purchase waited for, on a small hand-made grid and schedule.

import unittest

from .tail import classify, fault_spans

# Machine 1 at the origin; 2 and 3 one cell away (2 ranks first), 4 two.
POSITIONS = {1: (0, 0), 2: (1, 0), 3: (0, -1), 4: (-2, 0), 5: (5, 5)}
EVENTS = [
    {"t": 10, "event": "delay", "machines": [3]},
    {"t": 12, "event": "loss", "machines": [5]},
    {"t": 13, "event": "partition", "machines": [2]},
    {"t": 13.5, "event": "heal", "machines": [2]},
    {"t": 14, "event": "kill", "machine": 4},
    {"t": 17, "event": "restarted", "machine": 4},
    {"t": 20, "event": "delay over", "machines": [3]},
    {"t": 22, "event": "loss over", "machines": [5]},
]


def buy(machine, target, order, t):
    return {"machine": machine, "target": target, "order": order, "t": t}


class ClassifyTest(unittest.TestCase):
    def test_the_first_cause_that_applies(self):
        spans = fault_spans(EVENTS)
        cases = [
            # (purchase, failed exchanges meanwhile, what it waited for)
            (buy(1, 3, 15, 15.3), [], "supplier delayed"),
            (buy(1, 4, 15, 15.2), [(4, "refused", 0)],
             "a delayed machine ranked before the supplier"),
            (buy(1, 2, 15, 15.1), [], "none of the faults"),  # 2 ranks first
            (buy(1, 4, 15, 15.2), [(3, "unreachable", 0.15)],
             "a failed exchange with a machine delayed"),  # 3 did not answer
            (buy(1, 2, 21, 21.2), [(4, "unreachable", 0.15)],
             "a failed exchange with a machine no fault"),
            (buy(1, 2, 15.5, 15.6), [(4, "refused", 0)],
             "a failed exchange with a machine killed"),
            (buy(5, 1, 13, 13.2), [], "the asker lossy"),
            (buy(2, 4, 13.1, 13.2),
             [(1, "unreachable", 0.15), (3, "unreachable", 0.15)],
             "the asker partitioned"),
            (buy(2, 5, 21, 21.2), [], "the supplier lossy"),
            (buy(1, 3, 9, 9.5), [], "none of the faults"),  # before the delay
        ]
        for r, fails, want in cases:
            with self.subTest(r=r):
                self.assertEqual(classify(r, POSITIONS, spans, fails), want)

    def test_spans_end_where_their_fault_was_lifted(self):
        spans = fault_spans(EVENTS + [{"t": 30, "event": "idle", "machine": 2,
                                       "seconds": 9}])
        self.assertEqual(spans[3], [("delayed", 10, 20)])
        self.assertEqual(spans[4], [("killed", 14, 17)])
        self.assertEqual(spans[2], [("partitioned", 13, 13.5),
                                    ("idle", 30, 39)])


if __name__ == "__main__":
    unittest.main()
