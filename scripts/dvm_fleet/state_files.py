# The one reader of a node's state file (read-only SQLite): its stock, its
# sales with their releases, and how often it marked others down and up.

import collections
import sqlite3


def read_state(path):
    """(stock, sales) of the state file at `path`; each sale also carries
    released, from_dvm and recorded_at (None where the file's schema lacks
    them) and, when released, the time of its release event
    (`released_at`)."""
    db = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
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
        if has_events(db):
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


def peer_state_changes(paths):
    """How often the nodes of the state files at `paths` marked another
    machine down and up again (nodes that record peer states), by result."""
    out = collections.Counter()
    for path in paths:
        try:
            db = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
            try:
                if has_events(db):
                    out.update(dict(db.execute(
                        "SELECT result, count(*) FROM events WHERE kind = "
                        "'peer_state' GROUP BY result")))
            finally:
                db.close()
        except sqlite3.Error:
            pass
    return dict(out)


def has_events(db):
    return "events" in {r[0] for r in db.execute(
        "SELECT name FROM sqlite_master WHERE type = 'table'")}
