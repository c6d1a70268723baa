# The fleet harness behind scripts/fleet: common (settings, helpers), console
# (one node's console), network (namespaces and links), faults, driver
# (customers and ledger), books (the invariants), prom (Prometheus), report,
# fleet (one run) and cli (the command line).
