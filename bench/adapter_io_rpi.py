"""I/O production timing of zrm20eip (no pass/fail): T->O datagrams received in a second network
namespace over a veth pair, timed by the kernel's receive timestamps (SO_TIMESTAMPNS). One
connection at RPI 1, 2, 10 and 100 ms; ten connections at 2 ms, alone and during a burst of
back-to-back Get_Attribute_Single requests over TCP. For each: mean, p50, p99 and maximum
interval as a ratio to the RPI, the adapter's CPU time and its run-queue wait (time it was
ready to run but another task had the CPU) per second of the window. Before the adapter cases,
the machine's own wake-up lateness: a plain timed wait at each RPI (timer slack 1 us, like the
adapter's loop), the floor under any production timing on this machine. The connections are
point-to-point class 1 exclusive owners; no O->T data is sent during a window (the watchdog's
first expiry is 10 s away), so the figures are production alone. With --fifo the adapter runs
at SCHED_FIFO priority 10. Runs inside the network namespace that adapter_io_rpi.sh makes."""

import ctypes
import os
import select
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from adapter import cip_conn, enip  # noqa: E402
from adapter import test_io as tio  # noqa: E402
from adapter.netns import ADAPTER_IF, ScannerNamespace  # noqa: E402

CONFIG = "".join("connection input=4 output=2\n" for _ in range(10))
GET_VENDOR = bytes([0x0E, 3, 0x20, 1, 0x24, 1, 0x30, 1])
WINDOW_S = 5.0
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)  # Linux


PR_SET_TIMERSLACK = 29


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def run_queue_seconds(pid):
    """Time the process has waited on a run queue (ready, not running), summed over its life."""
    with open("/proc/%d/schedstat" % pid) as f:
        return int(f.read().split()[1]) / 1e9


def context_switches(pid):
    """(voluntary, involuntary) context switches of the process so far: a wait that ended, and
    a preemption."""
    counts = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches"):
                counts[key] = int(value)
    return counts["voluntary_ctxt_switches"], counts["nonvoluntary_ctxt_switches"]


def wake_up_baseline(rpi_us):
    """Lateness of a plain timed wait of `rpi_us` on this machine, in us: p50, p99, max."""
    ctypes.CDLL(None).prctl(PR_SET_TIMERSLACK, ctypes.c_ulong(1), 0, 0, 0)
    late = []
    end = time.monotonic() + min(WINDOW_S, 2000 * rpi_us / 1e6)
    while time.monotonic() < end:
        start = time.monotonic()
        select.select([], [], [], rpi_us / 1e6)
        late.append((time.monotonic() - start) * 1e6 - rpi_us)
    return percentile(late, 50), percentile(late, 99), max(late)


def drain(sock):
    """Drops what arrived before a window: the first datagrams of a connection just opened."""
    sock.setblocking(False)
    try:
        while True:
            sock.recv(2048)
    except BlockingIOError:
        pass
    sock.setblocking(True)


def receive(sock, seconds):
    """{T->O connection ID: [kernel receive time in s]} for `seconds`."""
    got = {}
    end = time.monotonic() + seconds
    while True:
        left = end - time.monotonic()
        if left <= 0:
            return got
        sock.settimeout(left)
        try:
            data, ancillary, _, _ = sock.recvmsg(2048, socket.CMSG_SPACE(16))
        except socket.timeout:
            return got
        stamp = None
        for level, kind, value in ancillary:
            if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                sec, nsec = struct.unpack("qq", value[:16])
                stamp = sec + nsec / 1e9
        if stamp is not None and len(data) >= 10:
            got.setdefault(struct.unpack_from("<I", data, 6)[0], []).append(stamp)


def burst(stop, counter):
    client = tio.Explicit()
    n = 0
    while not stop.is_set():
        client.rr(GET_VENDOR)
        n += 1
    counter.append(n)
    client.close()


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p / 100))]


def case(adapter, io_sock, name, rpi_us, count, with_burst=False):
    client = tio.Explicit()
    conns = [tio.open_io(client, 100 + i, 0x01, 2 + 4 + 4, 2 + 8,
                         tio.io_path(2 + 4 * i, 1 + 4 * i), rpi=rpi_us, multiplier=7)
             for i in range(count)]
    time.sleep(0.2)
    stop = threading.Event()
    requests = []
    worker = threading.Thread(target=burst, args=(stop, requests)) if with_burst else None
    if worker:
        worker.start()
    drain(io_sock.sock)
    cpu0 = cpu_seconds(adapter.proc.pid)
    wait0 = run_queue_seconds(adapter.proc.pid)
    switches0 = context_switches(adapter.proc.pid)
    got = receive(io_sock.sock, WINDOW_S)
    cpu = (cpu_seconds(adapter.proc.pid) - cpu0) / WINDOW_S
    wait = (run_queue_seconds(adapter.proc.pid) - wait0) / WINDOW_S
    woken, preempted = (int((b - a) / WINDOW_S) for a, b in
                        zip(switches0, context_switches(adapter.proc.pid)))
    if worker:
        stop.set()
        worker.join()
    for c in conns:
        client.rr(cip_conn.forward_close(c.serial))
    client.close()
    ids = {c.t2o_id for c in conns}
    gaps = []
    for conn_id, stamps in got.items():
        if conn_id in ids:
            gaps += [(b - a) * 1e6 / rpi_us for a, b in zip(stamps, stamps[1:])]
    if not gaps:
        print("%-34s no data" % name)
        return
    mean = sum(gaps) / len(gaps)
    extra = " requests/s %d" % (requests[0] / WINDOW_S) if requests else ""
    print("%-34s n %6d  mean %.4f  p50 %.4f  p99 %.4f  max %.3f  (p99 %+.3f ms)  CPU %.1f %%  "
          "run-queue wait %.1f ms/s  wake-ups %d/s  preempted %d/s%s" % (
              name, len(gaps), mean, percentile(gaps, 50), percentile(gaps, 99), max(gaps),
              (percentile(gaps, 99) - 1) * rpi_us / 1000, cpu * 100, wait * 1000, woken,
              preempted, extra))


def main():
    enip.ZRM20EIP = sys.argv[1]
    tio.ns = ScannerNamespace()
    adapter = io_sock = None
    try:
        adapter = enip.Adapter(interface=ADAPTER_IF,
                               files={"velm/etc/zrm20eip-io.conf": CONFIG}, probe=tio.ns.probe)
        if "--fifo" in sys.argv[2:]:
            os.sched_setscheduler(adapter.proc.pid, os.SCHED_FIFO, os.sched_param(10))
        io_sock = tio.IoSocket()
        io_sock.sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        # Room for a second of ten 2 ms connections: a slow read must not drop datagrams.
        io_sock.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        for rpi_ms in (1, 2, 10, 100):
            p50, p99, top = wake_up_baseline(rpi_ms * 1000)
            print("machine: timed wait of %3d ms, late by p50 %4.0f us  p99 %5.0f us  max %5.0f us" %
                  (rpi_ms, p50, p99, top))
        print("intervals as a ratio to the RPI, from kernel receive timestamps; %.0f s each" %
              WINDOW_S)
        for rpi_ms in (1, 2, 10, 100):
            case(adapter, io_sock, "1 connection, RPI %d ms" % rpi_ms, rpi_ms * 1000, 1)
        case(adapter, io_sock, "10 connections, RPI 2 ms", 2000, 10)
        case(adapter, io_sock, "10 connections, RPI 2 ms, burst", 2000, 10, with_burst=True)
    finally:
        # Whatever failed, nothing this run made is left behind (the namespace's holder above all).
        if io_sock:
            io_sock.close()
        if adapter:
            adapter.stop()
        tio.ns.close()

if __name__ == "__main__":
    main()
