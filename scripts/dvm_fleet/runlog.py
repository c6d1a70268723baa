# What a run keeps as it goes: its clock, its events, the driver's ledger,
# the problems that fail it, and the two moments that end the driving.

import subprocess
import threading
import time

from .common import log


class RunLog:
    """The run's clock (started by start()), its events (faults, restarts,
    as summary.json keeps them), the ledger of every dialogue, and the
    problems found on the way (a fault not set, a listing that failed),
    which fail the run. Thread-safe."""

    def __init__(self):
        self.t0 = None
        self.events = []
        self.ledger = []
        self.problems = []
        self.stop_buying = threading.Event()  # customers buy no more
        self.stop_all = threading.Event()  # pickups end too
        self._lock = threading.Lock()

    def start(self):
        self.t0 = time.monotonic()
        # Ties the ledger's times to the nodes' wall-clock event logs.
        self.note("clock", wall=round(time.time(), 3))

    def elapsed(self):
        return time.monotonic() - (self.t0 or time.monotonic())

    def note(self, kind, **kw):
        e = {"t": round(self.elapsed(), 3), "event": kind, **kw}
        with self._lock:
            self.events.append(e)
        log(f"{e['t']:7.1f}s {kind} " +
            " ".join(f"{k}={v}" for k, v in kw.items()))

    def record(self, **kw):
        kw["t"] = round(self.elapsed(), 3)
        with self._lock:
            self.ledger.append(kw)

    def problem(self, text):
        with self._lock:
            self.problems.append(text)


class Processes:
    """Every process the run starts, so that the end of the run can end
    each one by its id. Thread-safe."""

    def __init__(self):
        self._procs = []
        self._lock = threading.Lock()

    def spawn(self, cmd, **kw):
        p = subprocess.Popen(cmd, start_new_session=True, **kw)
        with self._lock:
            self._procs.append(p)
        return p

    def end_all(self):
        with self._lock:
            procs = list(self._procs)
        for p in procs:
            if p.poll() is None:
                try:
                    p.kill()
                except OSError:
                    pass
        for p in procs:
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                pass
