# The namespaces and links a fleet runs in.

import os
import re
import signal
import time

from .common import MONITOR_ADDR, PESTER_ADDR, run


class Network:
    """Builds and removes the namespaces, the bridge and the links (part
    of Fleet)."""

    def ipb(self, ns, lines):
        run(["ip"] + (["-n", ns] if ns else []) + ["-batch", "-"],
            inp="\n".join(lines) + "\n")

    def build_network(self):
        if self.loopback:
            return self.build_loopback()
        t = time.monotonic()
        names = [self.br] + [m.ns for m in self.machines]
        if "idle" in self.a.faults:
            names.append(self.pester_ns)
        for name in names:
            run(["ip", "netns", "add", name])
            self.made_ns.append(name)
        lines = ["link set lo up",
                 "link add br0 type bridge",
                 "link set br0 address 02:77:00:00:00:01",
                 f"addr add {MONITOR_ADDR}/16 dev br0",
                 "link set br0 up"]
        hosts = [(m.ns, m.addr, m.mac) for m in self.machines]
        if "idle" in self.a.faults:
            hosts.append((self.pester_ns, PESTER_ADDR, "02:77:02:00:00:01"))
        for i, (ns, addr, mac) in enumerate(hosts):
            lines += [f"link add v{i} type veth peer name eth0 netns {ns}",
                      f"link set v{i} master br0", f"link set v{i} up"]
        for ns, addr, mac in hosts:
            lines.append(f"neigh replace {addr} lladdr {mac} dev br0 "
                         "nud permanent")
        self.ipb(self.br, lines)
        self.port_of = {ns: f"v{i}" for i, (ns, _, _) in enumerate(hosts)}
        all_hosts = hosts + [(self.br, MONITOR_ADDR, "02:77:00:00:00:01")]
        for ns, addr, mac in hosts:
            lines = ["link set lo up", f"link set eth0 address {mac}",
                     f"addr add {addr}/16 dev eth0", "link set eth0 up"]
            for ons, oaddr, omac in all_hosts:
                if ons != ns:
                    lines.append(f"neigh replace {oaddr} lladdr {omac} "
                                 "dev eth0 nud permanent")
            self.ipb(ns, lines)
        self.note("network", namespaces=len(names),
                  seconds=round(time.monotonic() - t, 1))

    def build_loopback(self):
        """One namespace for the run; every machine binds its own address
        of 127.1.0.0/16 on its loopback, port 9000. A machine to be delayed
        listens on port 9001 behind a proxy at port 9000 of its address."""
        t = time.monotonic()
        run(["ip", "netns", "add", self.br])
        self.made_ns.append(self.br)
        self.ipb(self.br, ["link set lo up"])
        for _, what, group in self.sched:
            if what == "delay":
                for m in group:
                    self.start_proxy(m)
        self.note("network", namespaces=1, loopback=True,
                  seconds=round(time.monotonic() - t, 1))

    def in_ns(self, ns, cmd):
        return ["ip", "netns", "exec", ns] + cmd


def clean_stale():
    r = run(["ip", "netns", "list"], check=False)
    gone = 0
    for line in r.stdout.splitlines():
        name = line.split()[0] if line.split() else ""
        mt = re.match(r"dvmf(\d+)[bmxlt]\d*$", name)
        if not mt or os.path.exists(f"/proc/{mt.group(1)}"):
            continue
        for pid in run(["ip", "netns", "pids", name], check=False).stdout.split():
            try:
                os.kill(int(pid), signal.SIGKILL)
            except (ProcessLookupError, ValueError):
                pass
        run(["ip", "netns", "del", name], check=False)
        gone += 1
    print(f"fleet: removed {gone} stale namespaces")
