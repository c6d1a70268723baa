# The namespaces and links a fleet runs in.

import os
import re
import signal
import time

from .common import MONITOR_ADDR, PESTER_ADDR, loopback_addr, run


class Network:
    """The run's namespaces: in namespace mode one per machine on a bridge
    that lives in a namespace of its own, on loopback one for the whole
    fleet. Names carry the harness's process id; remove() deletes every
    namespace made, with whatever still runs in it."""

    def __init__(self, loopback, idle):
        self.loopback = loopback
        self.idle = idle  # a namespace for the idle fault's connections
        self.prefix = f"dvmf{os.getpid()}"
        if loopback:
            self.br = self.pester_ns = self.prefix + "l"
            self.monitor_addr, self.pester_addr = "127.0.0.1", "127.2.0.1"
        else:
            self.br = self.prefix + "b"
            self.pester_ns = self.prefix + "x"
            self.monitor_addr, self.pester_addr = MONITOR_ADDR, PESTER_ADDR
        self.made_ns = []
        self.port_of = {}  # machine namespace -> its veth on br0

    def place(self, idx):
        """Machine idx's namespace, address and MAC address."""
        mac = "02:77:01:00:%02x:%02x" % (idx >> 8, idx & 255)
        if self.loopback:
            return self.br, loopback_addr(1, idx), mac
        return f"{self.prefix}m{idx}", f"10.77.1.{idx}", mac

    def in_ns(self, ns, cmd):
        return ["ip", "netns", "exec", ns] + cmd

    def ipb(self, ns, lines):
        run(["ip"] + (["-n", ns] if ns else []) + ["-batch", "-"],
            inp="\n".join(lines) + "\n")

    def add_ns(self, name):
        run(["ip", "netns", "add", name])
        self.made_ns.append(name)

    def del_ns(self, name):
        run(["ip", "netns", "del", name], check=False)
        self.made_ns.remove(name)

    def build(self, machines, log):
        t = time.monotonic()
        if self.loopback:
            self.add_ns(self.br)
            self.ipb(self.br, ["link set lo up"])
            log.note("network", namespaces=1, loopback=True,
                     seconds=round(time.monotonic() - t, 1))
            return
        names = [self.br] + [m.ns for m in machines]
        if self.idle:
            names.append(self.pester_ns)
        for name in names:
            self.add_ns(name)
        hosts = [(m.ns, m.addr, m.mac) for m in machines]
        if self.idle:
            hosts.append((self.pester_ns, PESTER_ADDR, "02:77:02:00:00:01"))
        self.build_bridge(hosts)
        all_hosts = hosts + [(self.br, MONITOR_ADDR, "02:77:00:00:00:01")]
        for ns, addr, mac in hosts:
            lines = ["link set lo up", f"link set eth0 address {mac}",
                     f"addr add {addr}/16 dev eth0", "link set eth0 up"]
            # Static neighbour entries: no ARP floods the bridge.
            for ons, oaddr, omac in all_hosts:
                if ons != ns:
                    lines.append(f"neigh replace {oaddr} lladdr {omac} "
                                 "dev eth0 nud permanent")
            self.ipb(ns, lines)
        log.note("network", namespaces=len(names),
                 seconds=round(time.monotonic() - t, 1))

    def build_bridge(self, hosts):
        lines = ["link set lo up",
                 "link add br0 type bridge",
                 "link set br0 address 02:77:00:00:00:01",
                 f"addr add {MONITOR_ADDR}/16 dev br0",
                 "link set br0 up"]
        for i, (ns, addr, mac) in enumerate(hosts):
            lines += [f"link add v{i} type veth peer name eth0 netns {ns}",
                      f"link set v{i} master br0", f"link set v{i} up"]
        for ns, addr, mac in hosts:
            lines.append(f"neigh replace {addr} lladdr {mac} dev br0 "
                         "nud permanent")
        self.ipb(self.br, lines)
        self.port_of = {ns: f"v{i}" for i, (ns, _, _) in enumerate(hosts)}

    def remove(self):
        # Whatever still runs inside our namespaces was started by us
        # (a daemonised vde_switch): end it by its id.
        for ns in self.made_ns:
            r = run(["ip", "netns", "pids", ns], check=False)
            for pid in r.stdout.split():
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except (ProcessLookupError, ValueError):
                    pass
        for ns in reversed(self.made_ns):
            run(["ip", "netns", "del", ns], check=False)
        self.made_ns = []


def clean_stale():
    r = run(["ip", "netns", "list"], check=False)
    gone = 0
    for line in r.stdout.splitlines():
        name = line.split()[0] if line.split() else ""
        mt = re.match(r"dvmf(\d+)[bmxlt]\d*$", name)
        if not mt or os.path.exists(f"/proc/{mt.group(1)}"):
            continue
        for pid in run(["ip", "netns", "pids", name],
                       check=False).stdout.split():
            try:
                os.kill(int(pid), signal.SIGKILL)
            except (ProcessLookupError, ValueError):
                pass
        run(["ip", "netns", "del", name], check=False)
        gone += 1
    print(f"fleet: removed {gone} stale namespaces")
