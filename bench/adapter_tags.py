"""Tag reads per second of zrm20eip for one client polling 1, 10 and 50 tags (no pass/fail):
one Read Tag per tag (back to back, and all of a poll in flight) against the reads packed in
Multiple Service Packets (as few as the adapter's limits allow), unconnected and over class 3
connections of 1416 bytes (Large Forward_Open) and 500 bytes (Forward_Open). Each figure is the
median of the rounds; each round starts a fresh daemon. Then the longest packets the adapter
takes (by request size, reply size and count) and those it refuses, with the time each holds
the daemon's loop. Runs inside the network namespace that adapter_tags.sh makes."""

import os
import re
import shutil
import statistics
import subprocess
import sys
import time

import adapter_daemon

TRANSPORTS = (
    ("unconnected (SendRRData)", ["rr"]),
    ("class 3, 1416 bytes (Large Forward_Open)", ["class3", "--size", "1416"]),
    ("class 3, 500 bytes (Forward_Open)", ["class3", "--size", "500"]),
)
TAG_COUNTS = (1, 10, 50)

# The longest packets the adapter takes, each against one request alone, and those it refuses.
WORST = (
    ("one Read Tag of ZRM58_Diag.RSSI alone", ["--mix", "rssi", "--tags", "1"]),
    ("58 x ZRM58_Diag.RSSI (the most tag reads a 1414-byte request holds)",
     ["--mix", "rssi", "--tags", "58", "--packed", "--one-packet"]),
    ("8 x ZRM58_Diag whole (the most 149-byte records a 1406-byte reply holds)",
     ["--mix", "diag", "--tags", "8", "--packed", "--one-packet"]),
    ("100 x Get_Attribute_Single (the count limit; not a tag)",
     ["--mix", "identity", "--tags", "100", "--packed", "--one-packet"]),
)
REFUSED = (
    ("59 x ZRM58_Diag.RSSI (1424-byte request)",
     ["--mix", "rssi", "--tags", "59", "--packed", "--one-packet"]),
    ("9 x ZRM58_Diag whole (reply over 1406 bytes)",
     ["--mix", "diag", "--tags", "9", "--packed", "--one-packet"]),
    ("100 x ZRM58_Diag whole (1808-byte request)",
     ["--mix", "diag", "--tags", "100", "--packed", "--one-packet"]),
)

LINE = re.compile(r"poll p50 ([\d.]+) us, p99 ([\d.]+) us, max ([\d.]+) us, ([\d.]+) polls/s, "
                  r"([\d.]+) tag reads/s, (\d+) failed reads")


def start(binary):
    return adapter_daemon.start(binary, "zrm20eip-tags-")


def cpu_seconds(pid):
    # schedstat counts in nanoseconds; /proc/<pid>/stat only in clock ticks.
    with open("/proc/%d/schedstat" % pid) as f:
        return int(f.read().split()[0]) / 1e9


def measure(load, pid, args, polls):
    """The figures of one enip_load run and the adapter's CPU time per poll (warm-up included),
    or None when the run failed."""
    warmup = max(1, polls // 10)
    before = cpu_seconds(pid)
    out = subprocess.run([load] + args + ["--requests", str(polls), "--warmup", str(warmup)],
                         capture_output=True, text=True, timeout=600)
    cpu = (cpu_seconds(pid) - before) / (polls + warmup)
    m = LINE.search(out.stdout)
    if out.returncode != 0 or not m:
        print("enip_load %s: %s%s" % (" ".join(args), out.stdout, out.stderr), file=sys.stderr)
        return None
    packets = re.search(r"(\d+) packets? per poll( \(split by the ([\w ]+) limit\))?", out.stdout)
    return {"p50": float(m.group(1)), "p99": float(m.group(2)), "max": float(m.group(3)),
            "polls": float(m.group(4)), "reads": float(m.group(5)),
            "failed": int(m.group(6)), "cpu": cpu * 1e6,
            "packets": int(packets.group(1)) if packets else None,
            "split": packets.group(3) if packets and packets.group(3) else None,
            "refusal": re.search(r"refused with ([^)]*)", out.stdout)}


def ways(n):
    """(label, key, arguments) of the ways to poll n tags."""
    yield "one Read Tag per tag, back to back", "single", ["--tags", str(n)]
    if n > 1:
        yield ("one Read Tag per tag, %d in flight" % n, "pipelined",
               ["--tags", str(n), "--depth", str(n)])
    yield "packed", "packed", ["--tags", str(n), "--packed"]


def median(runs, field):
    return statistics.median(r[field] for r in runs)


def main(binary, load, rounds):
    print("Load average at the start: %.2f %.2f %.2f" % os.getloadavg())
    cases = [(t, targs, n, label, key, args) for t, targs in TRANSPORTS for n in TAG_COUNTS
             for label, key, args in ways(n)]
    results = {i: [] for i in range(len(cases))}
    worst = {i: [] for i in range(len(WORST))}
    for r in range(rounds):
        proc, root = start(binary)
        try:
            for i, (_, targs, n, _, _, args) in enumerate(cases):
                run = measure(load, proc.pid, targs + args, max(200, 10000 // n))
                if run is not None:
                    results[i].append(run)
            for i, (_, args) in enumerate(WORST):
                run = measure(load, proc.pid, ["rr"] + args, 2000)
                if run is not None:
                    worst[i].append(run)
        finally:
            proc.terminate()
            proc.wait(timeout=5)
            shutil.rmtree(root, ignore_errors=True)
        print("round %d of %d done" % (r + 1, rounds), file=sys.stderr)

    print("One client polling N tags (hmi mix: ZRM58_Diag and ZRM58_RX_SMS_TEXT members), "
          "median of %d rounds:" % rounds)
    header = "  %-4s %-44s %8s %11s %10s %10s %12s" % (
        "N", "", "polls/s", "tag reads/s", "poll p50", "poll p99", "adapter CPU")
    ratios = []
    for t, _ in TRANSPORTS:
        print(t + ":")
        print(header)
        for n in TAG_COUNTS:
            got = {}
            for i, (ct, _, cn, label, key, _) in enumerate(cases):
                if ct != t or cn != n:
                    continue
                runs = results[i]
                if not runs:
                    print("  %-4s %-44s failed" % (n, label))
                    continue
                got[key] = median(runs, "reads")
                if key == "packed":
                    label = "packed, %d %s per poll" % (runs[0]["packets"],
                                                        "packet" if runs[0]["packets"] == 1
                                                        else "packets")
                    if runs[0]["split"]:
                        label += " (%s)" % runs[0]["split"]
                failed = sum(r["failed"] for r in runs)
                print("  %-4s %-44s %8.0f %11.0f %7.0f us %7.0f us %6.1f us/poll%s" % (
                    n, label, median(runs, "polls"), got[key], median(runs, "p50"),
                    median(runs, "p99"), median(runs, "cpu"),
                    ", %d failed reads" % failed if failed else ""))
            if "single" in got and "packed" in got:
                line = "packed / one per tag, back to back: %.1f" % (got["packed"] / got["single"])
                if "pipelined" in got:
                    line += "; packed / one per tag, in flight: %.1f" % (
                        got["packed"] / got["pipelined"])
                print("  %-4s %s" % ("", line))
                ratios.append((t, n, got["packed"] / got["single"]))

    print("The longest packets the adapter takes, unconnected, one packet per poll, median of "
          "%d rounds (adapter CPU per packet: the time the packet holds its loop):" % rounds)
    for i, (label, _) in enumerate(WORST):
        runs = worst[i]
        if not runs:
            print("  %s: failed" % label)
            continue
        print("  %-74s p50 %5.0f us, p99 %5.0f us, adapter CPU %5.1f us" % (
            label, median(runs, "p50"), median(runs, "p99"), median(runs, "cpu")))
    print("Refused (one try each):")
    proc, root = start(binary)
    try:
        for label, args in REFUSED:
            out = subprocess.run([load, "rr"] + args + ["--requests", "1", "--warmup", "0"],
                                 capture_output=True, text=True, timeout=60).stdout
            m = re.search(r"refused with [^)]*|the adapter closed the connection", out)
            print("  %-74s %s" % (label, m.group(0) if m else "not refused: " + out.strip()))
    finally:
        proc.terminate()
        proc.wait(timeout=5)
        shutil.rmtree(root, ignore_errors=True)
    print("Load average at the end: %.2f %.2f %.2f" % os.getloadavg())


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], int(sys.argv[3]))
