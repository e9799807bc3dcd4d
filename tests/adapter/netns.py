"""A second network namespace for a scanner, joined to the test's own namespace (where the
adapter runs) by a veth pair. Everything it creates goes when it is closed: the namespace is
held by one child process (`unshare --net sleep`), ended by its pid, and its end of the pair
goes with it."""

import ctypes
import os
import socket
import subprocess
import threading
import time

CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)

ADAPTER_IF, SCANNER_IF = "ioa0", "iob0"
ADAPTER_ADDR, SCANNER_ADDR = "10.77.0.10", "10.77.0.20"


def _run(argv):
    subprocess.run(argv, check=True, capture_output=True)


class ScannerNamespace:
    def __init__(self, adapter_if=ADAPTER_IF):
        """`adapter_if`: the name of the test namespace's end of the pair."""
        self.adapter_if = adapter_if
        own = os.readlink("/proc/self/ns/net")
        self.holder = subprocess.Popen(["unshare", "--net", "sleep", "600"])
        self.ns_path = "/proc/%d/ns/net" % self.holder.pid
        deadline = time.monotonic() + 5
        while os.readlink(self.ns_path) == own:
            if time.monotonic() > deadline:
                raise AssertionError("the scanner namespace did not appear")
            time.sleep(0.01)
        self.ns_fd = os.open(self.ns_path, os.O_RDONLY)
        _run(["ip", "link", "add", adapter_if, "type", "veth", "peer", "name", SCANNER_IF])
        _run(["ip", "link", "set", SCANNER_IF, "netns", str(self.holder.pid)])
        _run(["ip", "addr", "add", ADAPTER_ADDR + "/24", "dev", adapter_if])
        _run(["ip", "link", "set", adapter_if, "up"])
        for argv in (["ip", "link", "set", "lo", "up"],
                     ["ip", "addr", "add", SCANNER_ADDR + "/24", "dev", SCANNER_IF],
                     ["ip", "link", "set", SCANNER_IF, "up"]):
            _run(self.command(argv))

    def command(self, argv):
        """`argv` run inside the scanner's namespace."""
        return ["nsenter", "--net=" + self.ns_path] + argv

    def socket(self, kind=socket.SOCK_STREAM):
        """A socket of the scanner's namespace: made on a thread that has joined it (a socket
        stays in the namespace it was made in)."""
        made = {}

        def make():
            if _libc.setns(self.ns_fd, CLONE_NEWNET) != 0:
                made["error"] = OSError(ctypes.get_errno(), "setns")
                return
            made["socket"] = socket.socket(socket.AF_INET, kind)

        t = threading.Thread(target=make)
        t.start()
        t.join()
        if "error" in made:
            raise made["error"]
        return made["socket"]

    def probe(self, port=44818):
        """Raises OSError until the adapter accepts a TCP connection from this namespace."""
        s = self.socket()
        try:
            s.settimeout(1)
            s.connect((ADAPTER_ADDR, port))
        finally:
            s.close()

    def close(self):
        subprocess.run(["ip", "link", "del", self.adapter_if], capture_output=True)
        self.holder.terminate()
        self.holder.wait(timeout=5)
        os.close(self.ns_fd)
