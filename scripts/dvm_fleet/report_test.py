# The count of machines as near as the supplier, on a small hand-made grid.

import unittest

from .report import within_supplier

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

    def test_only_purchases_prepaid_at_another_machine_count(self):
        buys = [{"machine": 1, "action": "buy", "outcome": "paid"},
                {"machine": 1, "action": "buy", "outcome": "failed"},
                {"machine": 1, "action": "buy", "outcome": "prepaid",
                 "target": None}]
        self.assertIsNone(within_supplier(POSITIONS, buys))


if __name__ == "__main__":
    unittest.main()
