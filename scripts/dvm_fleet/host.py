# What the host must offer a fleet of N machines, checked before anything
# is made: the script changes no host setting, it says which limit is too
# low and stops.

import os
import resource
import shutil
import subprocess
import tempfile
import time

from .common import die, log, run
from .console import Console
from .machines import node_settings


def mem_available_mib():
    for line in open("/proc/meminfo"):
        if line.startswith("MemAvailable:"):
            return int(line.split()[1]) // 1024
    return None


def check_host(a, loopback):
    if os.geteuid() != 0:
        die("needs root (network namespaces, nftables)", 2)
    for tool in ("ip", "nft"):
        if not shutil.which(tool):
            die(f"{tool} is missing: run scripts/setup.sh test", 2)
    if "delay" in a.faults and not loopback and not (
            shutil.which("vde_switch") and shutil.which("wirefilter")):
        die("--faults delay needs vde_switch and wirefilter (vde2)", 2)
    if not os.access(a.binary, os.X_OK):
        die(f"--binary: {a.binary!r} is not an executable; build it with "
            "`make build`", 2)
    n = a.machines
    # Every namespace holds a neighbour entry for every other one.
    need = {} if loopback else {
        "net.ipv4.neigh.default.gc_thresh3": n * (n + 3) + 64,
        "net.ipv4.neigh.default.gc_thresh2": n * (n + 3) // 2}
    for key, want in need.items():
        try:
            have = int(open("/proc/sys/" + key.replace(".", "/")).read()
                       .split()[0])
        except OSError:
            continue
        if have < want:
            die(f"host limit {key} is {have}; {n} machines need at least "
                f"{want} (see docs/fleet.md); not changing it", 2)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = 12 * n + 256
    if soft < want:
        if hard >= want or hard == resource.RLIM_INFINITY:
            resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
        else:
            die(f"open files limit is {soft} (hard {hard}); {n} machines "
                f"need {want}", 2)
    avail = mem_available_mib() or 0
    # A namespace with its veth costs more than the node itself.
    per = 16 if loopback else 40
    if avail and avail < per * n + 512:
        die(f"only {avail} MiB of memory available; {n} machines need "
            f"about {per * n + 512} MiB", 2)


def check_threads(a, features, network, procs):
    """Every node's threads, and the harness's, count against
    kernel.pid_max (and threads-max): at a thousand machines that is the
    limit that binds. The node's thread count is measured on one node.
    Returns the budget, for the summary."""
    n = a.machines
    per = threads_of_one_node(a, features, network, procs)
    tasks = sum(len(os.listdir(f"/proc/{p}/task")) for p in os.listdir(
        "/proc") if p.isdigit() and os.path.isdir(f"/proc/{p}/task"))
    limits = {}
    for key in ("kernel/pid_max", "kernel/threads-max"):
        try:
            limits[key] = int(open("/proc/sys/" + key).read())
        except OSError:
            pass
    # A driver thread each; Prometheus, the console reader, tools.
    need = n * (per + 1) + 200
    for key, have in limits.items():
        if tasks + need > have - 256:
            die(f"host limit {key.replace('/', '.')} is {have}: {n} "
                f"machines of {per} threads each need about {need} more "
                f"tasks beside the {tasks} running (see docs/fleet.md); "
                "not changing it", 2)
    log(f"threads: {per} per node, about {need} for the fleet, {tasks} "
        f"running, limits {limits}")
    return {"per_node": per, "machines": n, "need": need,
            "tasks_before": tasks, **limits}


def threads_of_one_node(a, features, network, procs):
    """Starts one node with the fleet's settings on a loopback address of
    a namespace of its own and counts its threads."""
    ns = network.prefix + "t"
    network.add_ns(ns)
    run(network.in_ns(ns, ["ip", "link", "set", "lo", "up"]))
    d = tempfile.mkdtemp(prefix="dvmf-threads-")
    try:
        cfg = os.path.join(d, "m.toml")
        lines = node_settings(a, features, network.loopback, 1, "127.0.0.9",
                              os.path.join(d, "m.db"),
                              os.path.join(d, "m.ctl"))
        with open(cfg, "w") as f:
            f.write("\n".join(lines) + "\n")
        p = procs.spawn(network.in_ns(ns, [a.binary, "--config", cfg]),
                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                        stderr=subprocess.DEVNULL)
        con = Console(p, os.path.join(d, "console"))
        con.wait_ready(30)
        time.sleep(0.3)
        count = len(os.listdir(f"/proc/{p.pid}/task"))
        p.stdin.close()
        p.terminate()
        p.wait(10)
        return count
    finally:
        shutil.rmtree(d, ignore_errors=True)
        network.del_ns(ns)
