"""Two builds of zrm20eip side by side on the explicit request path (no pass/fail): for each
round, each binary in turn is started on loopback and measured with enip_load (Get_Attribute_Single
back to back over 1 and over 8 sessions); the median of the rounds is printed per binary, so
that a load that comes and goes on the machine falls on both alike. Runs inside the network
namespace that adapter_compare.sh makes."""

import os
import re
import shutil
import statistics
import subprocess
import sys
import time

import adapter_daemon

CASES = (("1 session", ["rr"]), ("8 sessions", ["rr", "--sessions", "8"]))


def start(binary):
    return adapter_daemon.start(binary, "zrm20eip-compare-")


def measure(load, args):
    """(p50 in us, requests/s) of one enip_load run."""
    out = subprocess.run([load] + args, capture_output=True, text=True, timeout=600).stdout
    p50 = re.search(r"p50 ([\d.]+) us", out)
    rate = re.search(r"([\d.]+) requests/s", out)
    if not (p50 and rate):
        raise SystemExit("enip_load %s: %s" % (" ".join(args), out))
    return float(p50.group(1)), float(rate.group(1))


def main(load, rounds, binaries):
    results = {(b, label): [] for b in binaries for label, _ in CASES}
    print("Load average at the start: %.2f %.2f %.2f" % os.getloadavg())
    for r in range(rounds):
        for binary in binaries:
            proc, root = start(binary)
            try:
                for label, args in CASES:
                    results[(binary, label)].append(measure(load, args))
            finally:
                proc.terminate()
                proc.wait(timeout=5)
                shutil.rmtree(root, ignore_errors=True)
        print("round %d of %d done" % (r + 1, rounds), file=sys.stderr)
    for label, _ in CASES:
        print("Get_Attribute_Single back to back, %s (median of %d rounds):" % (label, rounds))
        for binary in binaries:
            runs = results[(binary, label)]
            print("  %-60s p50 %.1f us, %.0f requests/s" % (
                binary, statistics.median(p for p, _ in runs),
                statistics.median(q for _, q in runs)))
    print("Load average at the end: %.2f %.2f %.2f" % os.getloadavg())


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]), sys.argv[3:])
