# Faults on a schedule: kills, partitions, delay, loss and idle connections.

import collections
import os
import random
import signal
import subprocess
import time

from .common import FLEET_CMD, PORT, PY, run


class Faults:
    """The fault schedule, drawn with the plan, and the actions that set
    and lift each fault, run by run() on a thread of its own. Handed the
    machines and their nodes, the network they run in and the run's log;
    a fault that cannot be set is a problem of the run."""

    def __init__(self, a, rng, plan, nodes, network, procs, log, work):
        self.a = a
        self.machines = plan.machines
        self.nodes = nodes
        self.network = network
        self.procs = procs
        self.log = log
        self.work = work
        self.partitioned = set()
        self.partition_group = []
        self.delayed = {}
        self.proxies = {}  # machine number -> its delay proxy (loopback)
        self.pesters = []
        self.sched = self.schedule(rng, plan)
        if network.loopback:
            # A machine to be delayed listens behind a proxy from the start.
            for m in self.group_of("delay"):
                m.port = PORT + 1

    def schedule(self, rng, plan):
        """(time in s, action, argument) for the faults asked for."""
        S, n, ev = self.a.seconds, len(self.machines), []
        f = self.a.faults
        if "kill" in f:
            for frac in (0.2, 0.55):
                ev.append((S * frac, "kill", rng.choice(self.machines)))
        # The same number of troubled machines at every fleet size.
        k = max(1, min(self.a.fault_machines, n // 5))
        if "partition" in f:
            group = rng.sample(self.machines, k)
            self.partition_group = [m.idx for m in group]
            ev += [(S * 0.35, "partition", group), (S * 0.6, "heal", group)]
        if "delay" in f:
            group = rng.sample(self.machines, k)
            ev += [(S * 0.1, "delay", group), (S * 0.85, "undelay", group)]
        if "loss" in f:
            pool = self.machines if self.a.lossy == "any" else [
                m for m in self.machines if m.idx in plan.depots]
            group = rng.sample(pool, min(k, len(pool)))
            ev += [(S * 0.15, "loss", group), (S * 0.75, "unloss", group)]
        if "idle" in f:
            target = self.machines[min(plan.depots) - 1]
            ev.append((S * 0.3, "idle", (target, "idle", S * 0.15)))
            ev.append((S * 0.5, "idle", (target, "trickle", S * 0.15)))
        return sorted(ev, key=lambda e: e[0])

    def group_of(self, what):
        return [m for _, w, group in self.sched if w == what for m in group]

    def prepare(self):
        """What must stand before the nodes start: the delay proxies of a
        loopback fleet."""
        if self.network.loopback:
            for m in self.group_of("delay"):
                self.start_proxy(m)

    def run(self):
        for at, what, arg in self.sched:
            while self.log.elapsed() < at:
                if self.log.stop_buying.wait(0.2):
                    return
            try:
                getattr(self, "f_" + what)(arg)
            except Exception as e:  # a fault that cannot be set is a failure
                self.log.note("fault failed", fault=what, error=str(e)[:300])
                self.log.problem(f"{what}: {e}")

    def lift_all(self):
        """Undoes what faults are still on, so the pickups can finish."""
        if self.partitioned:
            self.f_heal([m for m in self.machines
                         if m.idx in self.partitioned])
        if self.delayed:
            self.f_undelay([m for m in self.machines if m.idx in self.delayed])

    def wait_pesters(self):
        for p in self.pesters:
            p.wait(60)

    def f_kill(self, m):
        self.log.note("kill", machine=m.idx)
        m.kills += 1
        self.nodes.kill(m)
        time.sleep(self.a.down_s)
        if not self.log.stop_all.is_set():
            self.nodes.start(m)
            self.log.note("restarted", machine=m.idx)

    def nft(self, ns, text):
        run(self.network.in_ns(ns, ["nft", "-f", "-"]), inp=text)

    def lo_table(self, name, group, rule, hook="output"):
        """A table in the loopback fleet's namespace: `rule` (which may use
        @group, the group's addresses) on every packet to or from port 9000
        of a machine, in `hook` (every loopback packet passes the output
        and the input hook once each)."""
        addrs = ", ".join(m.addr for m in group)
        self.nft(self.network.br, f"""table inet {name} {{
  set group {{ type ipv4_addr; elements = {{ {addrs} }} }}
  chain {hook} {{ type filter hook {hook} priority 0; policy accept;
    {rule}
  }}
}}
""")

    def drop_table(self, ns, name):
        run(self.network.in_ns(ns, ["nft", "delete", "table", "inet", name]))

    def f_partition(self, group):
        if self.network.loopback:
            # Questions and prepayments to the group from outside it, and
            # the group's own to outside it (a node asks from its own
            # address; one that asked from 127.0.0.1 would still reach the
            # others).
            self.lo_table("fleetpart", group, """\
tcp dport 9000 ip daddr @group ip saddr != @group drop
    tcp dport 9000 ip saddr @group ip daddr != @group drop""")
        else:
            addrs = ", ".join(m.addr for m in group)
            for m in group:
                self.nft(m.ns, f"""table inet fleetpart {{
  chain in {{ type filter hook input priority 0; policy accept;
    ip saddr 10.77.1.0/24 ip saddr != {{ {addrs} }} drop
  }}
  chain out {{ type filter hook output priority 0; policy accept;
    ip daddr 10.77.1.0/24 ip daddr != {{ {addrs} }} drop
  }}
}}
""")
        self.partitioned.update(m.idx for m in group)
        self.log.note("partition", machines=[m.idx for m in group])

    def f_heal(self, group):
        if self.network.loopback:
            self.drop_table(self.network.br, "fleetpart")
        else:
            for m in group:
                self.drop_table(m.ns, "fleetpart")
        self.partitioned.difference_update(m.idx for m in group)
        self.log.note("heal", machines=[m.idx for m in group])

    def f_loss(self, group):
        p = self.a.loss_pct
        if self.network.loopback:
            # Every packet of the group's exchanges, both ways, dropped as
            # it arrives, as a network loses it: one dropped as it leaves is
            # known to its sender's TCP, which sends it again by other rules
            # (at its next send, or after 200 ms whatever its settings).
            self.lo_table("fleetloss", group, f"""\
tcp dport 9000 ip daddr @group numgen random mod 100 < {p} drop
    tcp sport 9000 ip saddr @group numgen random mod 100 < {p} drop
    tcp dport 9000 ip saddr @group numgen random mod 100 < {p} drop
    tcp sport 9000 ip daddr @group numgen random mod 100 < {p} drop""",
                          hook="input")
        else:
            for m in group:
                self.nft(m.ns, f"""table inet fleetloss {{
  chain in {{ type filter hook input priority 0; policy accept;
    ip saddr 10.77.1.0/24 numgen random mod 100 < {p} drop
  }}
  chain out {{ type filter hook output priority 0; policy accept;
    ip daddr 10.77.1.0/24 numgen random mod 100 < {p} drop
  }}
}}
""")
        self.log.note("loss", percent=p, machines=[m.idx for m in group])

    def f_unloss(self, group):
        if self.network.loopback:
            self.drop_table(self.network.br, "fleetloss")
        else:
            for m in group:
                self.drop_table(m.ns, "fleetloss")
        self.log.note("loss over", machines=[m.idx for m in group])

    def f_delay(self, group):
        d = f"{self.a.delay_ms}+{self.a.jitter_ms}"
        for m in group:
            if self.network.loopback:
                self.proxies[m.idx].send_signal(signal.SIGUSR1)
                self.delayed[m.idx] = None
            else:
                self.delayed[m.idx] = self.wirefilter(m, d)
        plain = [m for m in self.machines if m.idx not in self.delayed]
        rtt = {"delayed": self.rtt_ms(group[0].addr)}
        if plain:
            rtt["plain"] = self.rtt_ms(plain[0].addr)
        self.log.note("delay", ms=d, machines=[m.idx for m in group],
                      connect_ms=rtt)

    def wirefilter(self, m, d):
        """Machine m's link through a hub and a wirefilter:
        v_i - brd_i - tap A_i = hub = wirefilter = tap B_i - br0. Returns
        (the hub's process id, the wirefilter)."""
        net, i = self.network, m.idx
        v = net.port_of[m.ns]
        net.ipb(net.br, [f"link add brd{i} type bridge",
                         f"link set brd{i} up",
                         f"link set {v} nomaster",
                         f"link set {v} master brd{i}",
                         f"tuntap add dev ta{i} mode tap",
                         f"tuntap add dev tb{i} mode tap",
                         f"link set ta{i} master brd{i}",
                         f"link set tb{i} master br0",
                         f"link set ta{i} up", f"link set tb{i} up"])
        sock = os.path.join(self.work, "vde", f"m{i}")
        pidf = os.path.join(self.work, "vde", f"m{i}.pid")
        logf = open(os.path.join(self.work, "logs", f"vde{i}.log"), "ab")
        run(net.in_ns(net.br, ["vde_switch", "--daemon", "--hub", "--tap",
                               f"ta{i}", "--sock", sock, "--pidfile", pidf]))
        for _ in range(50):
            if os.path.exists(pidf) and open(pidf).read().strip():
                break
            time.sleep(0.1)
        vpid = int(open(pidf).read().strip())
        wf = self.procs.spawn(net.in_ns(net.br, [
            "wirefilter", "-v", f"{sock}:tap://tb{i}", "-d", d]),
            stdin=subprocess.PIPE, stdout=logf, stderr=logf)
        logf.close()
        return vpid, wf

    def rtt_ms(self, addr):
        """Median of five TCP handshakes from the bridge's namespace; in a
        loopback fleet, where a proxy accepts at once, of five whole
        exchanges (an unknown request, half-closed, and its answer)."""
        code = ("import socket,sys,time,statistics\nts=[]\n"
                "for _ in range(5):\n t=time.monotonic()\n"
                " s=socket.create_connection((sys.argv[1],%d),timeout=5)\n"
                " if len(sys.argv) > 2:\n"
                "  s.sendall(b'msg_type:hello;')\n"
                "  s.shutdown(socket.SHUT_WR)\n"
                "  while s.recv(4096):\n   pass\n"
                " ts.append(time.monotonic()-t)\n s.close()\n"
                "print(round(statistics.median(ts)*1000,1))\n" % PORT)
        cmd = [PY, "-c", code, addr] + (["exchange"] if self.network.loopback
                                        else [])
        r = run(self.network.in_ns(self.network.br, cmd), check=False)
        return float(r.stdout) if r.returncode == 0 else None

    def f_undelay(self, group):
        net = self.network
        for m in group:
            if net.loopback:
                self.proxies[m.idx].send_signal(signal.SIGUSR2)
                self.delayed.pop(m.idx)
                continue
            i = m.idx
            vpid, wf = self.delayed.pop(i)
            v = net.port_of[m.ns]
            net.ipb(net.br, [f"link set {v} nomaster",
                             f"link set {v} master br0"])
            wf.terminate()
            wf.wait(10)
            try:
                os.kill(vpid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            net.ipb(net.br, [f"link del ta{i}", f"link del tb{i}",
                             f"link del brd{i}"])
        self.log.note("delay over", machines=[m.idx for m in group])

    def start_proxy(self, m):
        """The delay proxy of a machine of a loopback fleet: it listens at
        the machine's address and passes every connection on to the node,
        delayed while the fault is on."""
        logf = open(os.path.join(self.work, "logs", f"proxy{m.idx}.log"),
                    "ab")
        self.proxies[m.idx] = self.procs.spawn(self.network.in_ns(
            self.network.br, [PY, FLEET_CMD, "--delay-proxy", m.addr,
                              str(PORT), str(m.port), str(self.a.delay_ms),
                              str(self.a.jitter_ms)]),
            stdin=subprocess.DEVNULL, stdout=logf, stderr=logf)
        logf.close()

    def f_idle(self, arg):
        target, mode, secs = arg
        net = self.network
        out = open(os.path.join(self.work, "logs", f"pester-{mode}.log"), "ab")
        p = self.procs.spawn(net.in_ns(net.pester_ns, [
            PY, FLEET_CMD, "--pester", target.addr, str(PORT), mode,
            str(self.a.idle_sockets), str(int(secs)), net.pester_addr]),
            stdout=out, stderr=subprocess.STDOUT)
        out.close()
        self.pesters.append(p)
        self.log.note(mode, machine=target.idx, sockets=self.a.idle_sockets,
                      seconds=int(secs))


def pester(addr, port, mode, count, seconds, source=None):
    """Runs inside its own namespace: holds `count` connections to one
    machine, idle or sending one byte a second, for `seconds`, and opens a
    fresh one whenever the machine closes one."""
    import socket
    import selectors
    sel = selectors.DefaultSelector()
    end = time.monotonic() + seconds
    socks = set()
    opened = closed = sent = 0
    payload = b"msg_type:stock_request;src_id:M9;dst_id:M1;item_code:01;"

    def open_one():
        nonlocal opened
        s = socket.socket()
        if source:
            s.bind((source, 0))
        s.setblocking(False)
        s.connect_ex((addr, port))
        sel.register(s, selectors.EVENT_READ, 0)
        socks.add(s)
        opened += 1

    for _ in range(count):
        open_one()
    last = time.monotonic()
    while time.monotonic() < end:
        for key, _ in sel.select(timeout=0.2):
            s = key.fileobj
            try:
                data = s.recv(4096)
            except OSError:
                data = b""
            if not data:
                sel.unregister(s)
                s.close()
                socks.discard(s)
                closed += 1
                if time.monotonic() < end:
                    open_one()
        if mode == "trickle" and time.monotonic() - last >= 1.0:
            last = time.monotonic()
            for s in list(socks):
                k = sel.get_key(s).data
                try:
                    s.send(payload[k % len(payload):k % len(payload) + 1])
                    sel.modify(s, selectors.EVENT_READ, k + 1)
                    sent += 1
                except OSError:
                    pass
    for s in socks:
        s.close()
    print(f"pester {mode} {addr}:{port}: opened {opened}, closed by the "
          f"machine {closed}, bytes sent {sent}", flush=True)


def delay_proxy(addr, port, target_port, delay_ms, jitter_ms):
    """Listens at addr:port and passes every connection on to
    addr:target_port from the asker's address. After SIGUSR1, until SIGUSR2, each connection waits two
    one-way delays before it is passed on (the handshake) and each piece of
    data one, in each direction; a one-way delay is delay_ms +/- jitter_ms."""
    import asyncio
    on = [False]
    counts = collections.Counter()

    def one_way():
        if not on[0]:
            return 0.0
        return max(0.0, random.uniform(delay_ms - jitter_ms,
                                       delay_ms + jitter_ms)) / 1000

    async def pipe(reader, writer):
        try:
            while True:
                data = await reader.read(65536)
                if not data:
                    break
                wait = one_way()
                if wait:
                    await asyncio.sleep(wait)
                writer.write(data)
                await writer.drain()
            if writer.can_write_eof():
                writer.write_eof()
        except (ConnectionError, OSError):
            writer.close()

    async def serve(creader, cwriter):
        counts["connections"] += 1
        wait = one_way() + one_way()
        if wait:
            counts["delayed"] += 1
            await asyncio.sleep(wait)
        # From the asker's own address, which the node may check.
        asker = cwriter.get_extra_info("peername")[0]
        try:
            nreader, nwriter = await asyncio.open_connection(
                addr, target_port, local_addr=(asker, 0))
        except OSError:
            counts["refused"] += 1
            cwriter.close()
            return
        await asyncio.gather(pipe(creader, nwriter), pipe(nreader, cwriter))
        cwriter.close()
        nwriter.close()

    async def main():
        loop = asyncio.get_running_loop()
        stop = loop.create_future()

        def turn(value):
            on[0] = value
            print(f"delay proxy {addr}: delay {'on' if value else 'off'}",
                  flush=True)

        loop.add_signal_handler(signal.SIGUSR1, turn, True)
        loop.add_signal_handler(signal.SIGUSR2, turn, False)
        loop.add_signal_handler(signal.SIGTERM, stop.set_result, None)
        server = await asyncio.start_server(serve, addr, port,
                                            backlog=4096)
        async with server:
            await stop
        print(f"delay proxy {addr}:{port} -> {target_port}: {dict(counts)}",
              flush=True)

    asyncio.run(main())
