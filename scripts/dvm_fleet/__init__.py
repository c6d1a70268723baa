# The fleet harness behind scripts/fleet: common (settings, helpers), runlog
# (the run's log and processes), network (namespaces and links), machines
# (the plan, the node configurations and processes), host (the host's
# limits), console (one node's console), faults, driver (customers and
# ledger), state_files (the one reader of a node's state file), books (the
# invariants), prom (Prometheus), report, fleet (the parts, handed to one
# run) and cli (the command line).
