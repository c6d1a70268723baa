# One node's console seen through its standard input and output.

import os
import selectors
import re
import threading
import time

# Console texts the driver reads.
T_MAIN_OPTIONS = "2. 선결제 한 음료 받아 가기\n".encode()
T_MAIN = T_MAIN_OPTIONS + "\nEnter menu : ".encode()
T_READY = "DVM Controller Server is running on port".encode()
T_BUY_PROMPT = "ex) 02 10".encode()
T_PROMPT = "Enter menu : ".encode()
T_CLOSE = "계속하려면 Enter를 누르세요...".encode()
T_BAD_MENU = "메뉴를 잘못 입력하셨습니다. 다시 입력해주세요.".encode()
T_BAD_COUNT = "수량을 잘못 입력하셨습니다. 다시 입력해주세요.".encode()
T_CODE_PROMPT = "Enter your prepayment code : ".encode()
T_HANDED = "선결제 한 음료가 제공되었습니다.".encode()
T_NOT_HERE = "이 자판기에서 선결제한 음료가 없습니다.".encode()
T_BAD_CODE = "인증코드를 잘못 입력하셨습니다.".encode()
S_ELSEWHERE = "현재 해당 자판기에서 구매가 불가합니다."
S_PAID = "결제가 완료되었습니다."
S_NONE = "재고가 없습니다."
RE_AT = re.compile(r"\((-?\d+), (-?\d+)\) 위치의 자판기에서 구매가 가능합니다")
RE_CODE = re.compile(r"인증코드: (\S+)")


class NodeGone(Exception):
    """The node's console ended (killed, or stopped)."""


class Stalled(Exception):
    """The console did not show what was expected in time."""


class Readers:
    """One thread reads the output of every console (a thousand consoles
    would otherwise take a thousand threads) and hands it to its Console."""

    _one = None
    _one_lock = threading.Lock()

    @classmethod
    def get(cls):
        with cls._one_lock:
            if cls._one is None:
                cls._one = cls()
            return cls._one

    def __init__(self):
        self.sel = selectors.DefaultSelector()
        self.lock = threading.Lock()
        self.pending = []  # guarded by lock
        self.wake_r, self.wake_w = os.pipe()
        self.sel.register(self.wake_r, selectors.EVENT_READ, None)
        threading.Thread(target=self._loop, daemon=True).start()

    def add(self, console):
        with self.lock:
            self.pending.append(console)
        os.write(self.wake_w, b"+")

    def _loop(self):
        while True:
            for key, _ in self.sel.select():
                if key.data is None:
                    os.read(self.wake_r, 4096)
                    with self.lock:
                        new, self.pending = self.pending, []
                    for c in new:
                        self.sel.register(c.fd, selectors.EVENT_READ, c)
                    continue
                c = key.data
                try:
                    data = os.read(c.fd, 65536)
                except OSError:
                    data = b""
                if not data:
                    self.sel.unregister(c.fd)
                c._feed(data)


class Console:
    """Standard input and output of one node process. The shared reader
    drains stdout into a buffer (and a log file); expect() waits for texts
    in it."""

    def __init__(self, proc, logpath):
        self.proc = proc
        self.fd = proc.stdout.fileno()
        self.buf = bytearray()
        self.pos = 0
        self.eof = False
        self.cv = threading.Condition()
        self.logf = open(logpath, "ab")
        Readers.get().add(self)

    def _feed(self, data):
        """Output read from the node; b"" at its end."""
        with self.cv:
            if not data:
                self.eof = True
                self.cv.notify_all()
            else:
                self.buf += data
                self.cv.notify_all()
        if data:
            self.logf.write(data)
            self.logf.flush()
        else:
            self.logf.close()

    def send(self, text):
        try:
            self.proc.stdin.write(text.encode())
            self.proc.stdin.flush()
        except (BrokenPipeError, ValueError, OSError):
            raise NodeGone("stdin closed")

    def expect(self, texts, timeout):
        """Waits until one of texts shows after the read position; returns its
        index and the output up to its end, and moves the position there."""
        deadline = time.monotonic() + timeout
        with self.cv:
            while True:
                best = None
                for i, t in enumerate(texts):
                    k = self.buf.find(t, self.pos)
                    if k >= 0 and (best is None or k < best[1]):
                        best = (i, k, k + len(t))
                if best:
                    chunk = bytes(self.buf[self.pos:best[2]])
                    self.pos = best[2]
                    return best[0], chunk.decode("utf-8", "replace")
                if self.eof:
                    raise NodeGone(bytes(self.buf[self.pos:]).decode(
                        "utf-8", "replace"))
                left = deadline - time.monotonic()
                if left <= 0:
                    raise Stalled(bytes(self.buf[self.pos:]).decode(
                        "utf-8", "replace")[-300:])
                self.cv.wait(min(left, 1.0))

    def wait_ready(self, timeout):
        deadline = time.monotonic() + timeout
        with self.cv:
            # The server's line may come anywhere around the first menu.
            while not (T_READY in self.buf and self.buf.rfind(T_PROMPT) >
                       self.buf.find(T_MAIN_OPTIONS) >= 0):
                if self.eof:
                    raise NodeGone(bytes(self.buf).decode("utf-8", "replace"))
                left = deadline - time.monotonic()
                if left <= 0:
                    raise Stalled(bytes(self.buf).decode("utf-8", "replace"))
                self.cv.wait(min(left, 0.5))
            self.pos = len(self.buf)
