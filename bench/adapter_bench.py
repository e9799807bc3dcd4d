"""Figures for zrm20eip on loopback (no pass/fail). With the Python client: request latency and
rate over one session (Get_Attribute_Single and Read Tag of ZRM58_Diag unconnected, Read Tag of
ZRM58_Diag over a class 3 connection). With the C++ load client (enip_load), which is not the
limit: Get_Attribute_Single back to back over 1 and 8 sessions, pipelined, over a class 3
connection, ListIdentity over UDP and a request after a second of idle. Then, with no client,
idle memory (VmRSS, RssAnon, private memory) and idle CPU and wakeups. Runs inside the network
namespace that adapter_bench.sh makes."""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from adapter.cip_conn import forward_open, open_reply, unit_data, unit_reply  # noqa: E402
from adapter.enip import Tcp, cip_reply, rr_data  # noqa: E402

GET_VENDOR = bytes([0x0E, 3, 0x20, 1, 0x24, 1, 0x30, 1])
# Read Tag of the whole diagnostics record (one element): what a PLC polls.
READ_DIAG = bytes([0x4C, 6, 0x91, 10]) + b"ZRM58_Diag" + bytes([1, 0])
# What goes over the class 3 connection.
CONNECTED_REQUEST = READ_DIAG


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p / 100))]


def us(seconds):
    return "%.0f us" % (seconds * 1e6)


def timed(c, messages, n):
    """(p50, p99, requests/s) of n requests sent back to back, after 1000 to warm up;
    `messages(i)` is the i-th request."""
    for i in range(1000):
        c.send(messages(i))
        c.recv_message()
    times = []
    start = time.perf_counter()
    for i in range(n):
        t0 = time.perf_counter()
        c.send(messages(i))
        c.recv_message()
        times.append(time.perf_counter() - t0)
    total = time.perf_counter() - start
    return "p50 %s, p99 %s, %.0f requests/s" % (us(percentile(times, 50)),
                                                us(percentile(times, 99)), n / total)


def unconnected(c, request, n, name):
    """One request over SendRRData, back to back."""
    c.send(request)
    status = cip_reply(c.recv_message()[6])[0]
    assert status == 0, "%s answers 0x%02X" % (name, status)
    print("%s unconnected, one session, %d requests:" % (name, n))
    print("  " + timed(c, lambda i: request, n))


def class3(c, session, n):
    """Requests over one class 3 connection (SendUnitData), back to back."""
    # RPI 1 s x 512: the watchdog never interrupts the run.
    c.send(rr_data(forward_open(0x0B01, rpi=1_000_000, multiplier=7), session))
    reply = c.recv_message()[6]
    connection_id = open_reply(reply[-26:])[0]
    c.send(unit_data(session, connection_id, 0, CONNECTED_REQUEST))
    status, data = unit_reply(c.recv_message()[6])[3::2]
    assert (status, len(data)) == (0, 4 + 149), "Read Tag over the connection: 0x%02X" % status
    print("Read Tag of ZRM58_Diag over a class 3 connection, %d requests:" % n)
    print("  " + timed(c, lambda i: unit_data(session, connection_id, i & 0xFFFF,
                                              CONNECTED_REQUEST), n))


def option(args, name, default):
    return args[args.index(name) + 1] if name in args else default


def status(pid, field):
    """A numeric field of /proc/PID/status (kB for the memory fields)."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            name, value = line.split(":", 1)
            if name == field:
                return int(value.split()[0])
    raise KeyError(field)


def private_kb(pid):
    """(Private_Clean, Private_Dirty) in kB: pages mapped by this process alone. Clean ones are
    file pages no other process maps at the moment (the binary, and libraries that nothing
    else running uses), so they vary with what else runs; dirty ones are its own data."""
    with open("/proc/%d/smaps_rollup" % pid) as f:
        fields = dict(line.split(":", 1) for line in f if line.startswith("Private_"))
    return tuple(int(fields[name].split()[0]) for name in ("Private_Clean", "Private_Dirty"))


def main(binary, load, idle_seconds):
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

        def cpu_seconds():
            # schedstat counts in nanoseconds; /proc/<pid>/stat only in clock ticks.
            with open("/proc/%d/schedstat" % proc.pid) as f:
                return int(f.read().split()[0]) / 1e9

        print("Load average of the machine at the start: %.2f %.2f %.2f" % os.getloadavg())
        print("With the Python client (itself the limit):")
        c = Tcp()
        session = c.register()
        n = 20000
        request = rr_data(GET_VENDOR, session)
        unconnected(c, request, n, "Get_Attribute_Single")
        unconnected(c, rr_data(READ_DIAG, session), n, "Read Tag of ZRM58_Diag")

        class3(c, session, n)

        c.close()

        print("With the load client (targets on a 2-core machine: p50 under 40 us back to "
              "back, at least 25000 requests/s over one session):")
        for label, args in (
                ("back to back, one session", ["rr"]),
                ("back to back, 8 sessions at once", ["rr", "--sessions", "8"]),
                ("pipelined, 16 requests in flight", ["rr", "--depth", "16"]),
                ("over a class 3 connection, back to back", ["class3"]),
                ("discovery over UDP, back to back", ["udp", "--requests", "5000"]),
                ("one request after each second of idle",
                 ["rr", "--gap-ms", "1000", "--requests", "5", "--warmup", "0"])):
            before = cpu_seconds()
            out = subprocess.run([load] + args, capture_output=True, text=True, timeout=600)
            print("  %s:\n    %s" % (label, out.stdout.strip() or "enip_load %s failed: %s" % (
                " ".join(args), out.stderr.strip())))
            if "--gap-ms" not in args:
                # What the adapter itself spends, whatever else the machine runs meanwhile.
                sent = (1000 + int(option(args, "--requests", 20000))) * int(
                    option(args, "--sessions", 1))
                print("    adapter CPU per request: %.1f us" % (
                    (cpu_seconds() - before) * 1e6 / sent))

        clean, dirty = private_kb(proc.pid)
        print("Idle memory: VmRSS %d kB, RssAnon %d kB, private %d kB (Private_Clean %d kB + "
              "Private_Dirty %d kB)" % (status(proc.pid, "VmRSS"), status(proc.pid, "RssAnon"),
                                        clean + dirty, clean, dirty))

        before = cpu_seconds()
        switches = status(proc.pid, "voluntary_ctxt_switches")
        time.sleep(idle_seconds)
        used = cpu_seconds() - before
        wakeups = (status(proc.pid, "voluntary_ctxt_switches") - switches) / idle_seconds
        print("CPU while idle for %d s: %.4f s (%.3f %%)" % (idle_seconds, used,
                                                          100 * used / idle_seconds))
        print("Idle wakeups (voluntary context switches): %.1f per second (target: at most 5)"
              % wakeups)
    finally:
        proc.terminate()
        proc.wait(timeout=5)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], int(sys.argv[3]) if len(sys.argv) > 3 else 30)
