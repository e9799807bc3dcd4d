"""Figures for zrm20eip on loopback (no pass/fail): request latency and rate over one session,
unconnected and over a class 3 connection, the latency of a request after a second of idle,
ListIdentity over UDP, idle memory and idle CPU. Runs inside the network namespace that
adapter_bench.sh makes."""

import os
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from adapter.cip_conn import forward_open, open_reply, unit_data  # noqa: E402
from adapter.enip import LIST_IDENTITY, Tcp, message, rr_data  # noqa: E402

GET_VENDOR = bytes([0x0E, 3, 0x20, 1, 0x24, 1, 0x30, 1])
# What goes over the class 3 connection; Read Tag of ZRM58_Diag once the tags are served.
CONNECTED_REQUEST = GET_VENDOR


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p / 100))]


def us(seconds):
    return "%.0f us" % (seconds * 1e6)


def class3(c, session, n):
    """Requests over one class 3 connection (SendUnitData), back to back."""
    # RPI 1 s x 512: the watchdog never interrupts the run.
    c.send(rr_data(forward_open(0x0B01, rpi=1_000_000, multiplier=7), session))
    reply = c.recv_message()[6]
    connection_id = open_reply(reply[-26:])[0]
    for sequence in range(1000):  # warm up
        c.send(unit_data(session, connection_id, sequence, CONNECTED_REQUEST))
        c.recv_message()
    times = []
    start = time.perf_counter()
    for i in range(n):
        t0 = time.perf_counter()
        c.send(unit_data(session, connection_id, i & 0xFFFF, CONNECTED_REQUEST))
        c.recv_message()
        times.append(time.perf_counter() - t0)
    total = time.perf_counter() - start
    print("Same request over a class 3 connection, %d requests:" % n)
    print("  p50 %s, p99 %s, %.0f requests/s" % (us(percentile(times, 50)),
                                                  us(percentile(times, 99)), n / total))


def main(binary, idle_seconds):
    root = tempfile.mkdtemp(prefix="zrm20eip-bench-")
    os.makedirs(os.path.join(root, "var/run"))
    env = dict(os.environ, DEVICE_ROOT=root, VUVIVI_FOREGROUND="1")
    proc = subprocess.Popen([binary, "lo"], env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", 44818), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)

        c = Tcp()
        session = c.register()
        request = rr_data(GET_VENDOR, session)
        for _ in range(1000):  # warm up
            c.send(request)
            c.recv_message()
        n = 20000
        times = []
        start = time.perf_counter()
        for _ in range(n):
            t0 = time.perf_counter()
            c.send(request)
            c.recv_message()
            times.append(time.perf_counter() - t0)
        total = time.perf_counter() - start
        print("Get_Attribute_Single back to back, one session, %d requests:" % n)
        print("  p50 %s, p99 %s, %.0f requests/s" % (us(percentile(times, 50)),
                                                      us(percentile(times, 99)), n / total))

        class3(c, session, n)

        idle = []
        for _ in range(5):
            time.sleep(1)
            t0 = time.perf_counter()
            c.send(request)
            c.recv_message()
            idle.append(time.perf_counter() - t0)
        print("Request after 1 s idle (5 samples): median %s, max %s" % (
            us(statistics.median(idle)), us(max(idle))))
        c.close()

        udp = []
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(2)
            data = message(LIST_IDENTITY)
            for _ in range(2000):
                t0 = time.perf_counter()
                s.sendto(data, ("127.0.0.1", 44818))
                s.recvfrom(2048)
                udp.append(time.perf_counter() - t0)
        print("ListIdentity over UDP, 2000 requests: p50 %s, p99 %s" % (
            us(percentile(udp, 50)), us(percentile(udp, 99))))

        with open("/proc/%d/status" % proc.pid) as f:
            mem = [line.split(":", 1) for line in f if line.startswith(("VmRSS", "RssAnon"))]
        print("Idle memory: " + ", ".join("%s %s" % (k, v.strip()) for k, v in mem))

        def cpu_seconds():
            # schedstat counts in nanoseconds; /proc/<pid>/stat only in clock ticks.
            with open("/proc/%d/schedstat" % proc.pid) as f:
                return int(f.read().split()[0]) / 1e9

        before = cpu_seconds()
        time.sleep(idle_seconds)
        used = cpu_seconds() - before
        print("CPU while idle for %d s: %.4f s (%.3f %%)" % (idle_seconds, used,
                                                          100 * used / idle_seconds))
    finally:
        proc.terminate()
        proc.wait(timeout=5)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 30)
