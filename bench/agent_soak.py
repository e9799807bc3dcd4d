"""Soak of the agent's cloud session (figures, no pass/fail).

The agent runs in a sandbox against the cloud simulator for --duration seconds (10 minutes by
default). Every --period seconds the service goes away for --away seconds (every connection
reset, nothing listening) and comes back; meanwhile a request ("GetStats", then
"GetConfiguration", in turn) goes to the device every --interval seconds while it is
connected. Reported: the agent's RSS, thread count and open descriptors at the start and at
the end, the time from the service's return to the device's registration (p50, max), and how
many requests were sent and answered.

    /usr/bin/python3 bench/agent_soak.py [--duration 600] [--tarnwick build/release/agent/main/Tarnwick]
"""

import argparse
import os
import statistics
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..")
sys.path.insert(0, os.path.join(ROOT, "tests"))
sys.path.insert(0, os.path.join(ROOT, "sim"))

from agent import agentproc  # noqa: E402
from agent.cloudcase import CLIENT_CONNECT, DEVICE_TOOLS  # noqa: E402
from cloudsim.cloudsim import CloudSim, make_ca  # noqa: E402


def footprint(pid):
    status = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            status[key] = value.strip()
    return {"rss_kib": int(status["VmRSS"].split()[0]), "threads": int(status["Threads"]),
            "fds": len(os.listdir("/proc/%d/fd" % pid))}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--duration", type=float, default=600, help="seconds (default 600)")
    ap.add_argument("--period", type=float, default=20, help="seconds between outages")
    ap.add_argument("--away", type=float, default=3, help="seconds the service stays away")
    ap.add_argument("--interval", type=float, default=0.1, help="seconds between requests")
    ap.add_argument("--tarnwick", default=os.environ.get(
        "TARNWICK", os.path.join(ROOT, "build/release/agent/main/Tarnwick")))
    args = ap.parse_args()
    agentproc.TARNWICK = os.path.abspath(args.tarnwick)

    box = agentproc.Sandbox()
    ca, cert, key = make_ca(box.path("cloud"))
    sim = CloudSim(cert, key).start()
    stop = threading.Event()
    counts = {"sent": 0, "skipped": 0}
    try:
        box.copy_device(*DEVICE_TOOLS)
        box.write("velm/etc/config.cfg", "agent/cloudmanaged=true\n")
        # Its log goes to a file in the sandbox, not to the machine's system log.
        proc = box.start(box.base_args(url=sim.url(), cert=ca))
        if sim.command({"cmd": "wait", "class": CLIENT_CONNECT, "timeout": 30}).get("ok") is not True:
            raise SystemExit("the agent did not register")
        time.sleep(1)
        start = footprint(proc.pid)

        def requests():
            n = 0
            while not stop.wait(args.interval):
                n += 1
                kind = "GetStats" if n % 2 else "GetConfiguration"
                answer = sim.command({"cmd": "send", "json": {
                    "requestId": "soak-%d" % n, "deviceId": "SN-TEST-1", "type": kind,
                    "@class": "com.velmora.cloud.Request", "state": "None", "partial": False,
                    "data": None}})
                counts["sent" if answer.get("ok") else "skipped"] += 1

        sender = threading.Thread(target=requests, daemon=True)
        sender.start()
        latencies = []
        began = time.monotonic()
        outages = 0
        while (outages + 1) * args.period <= args.duration:
            outages += 1
            time.sleep(max(0.0, began + outages * args.period - time.monotonic()))
            sim.command({"cmd": "outage", "seconds": args.away})
            back = sim.command({"cmd": "wait", "event": "back", "timeout": args.away + 5})
            registered = sim.command({"cmd": "wait", "class": CLIENT_CONNECT, "timeout": 60})
            if back.get("ok") and registered.get("ok"):
                latencies.append(registered["record"]["ts"] - back["record"]["ts"])
            if proc.poll() is not None:
                raise SystemExit("the agent ended: %s" % proc.returncode)
        time.sleep(max(0.0, began + args.duration - time.monotonic()))
        stop.set()
        sender.join()
        time.sleep(2)  # requests in flight are answered
        end = footprint(proc.pid)
        answered = sum(1 for r in sim.log if "event" not in r and isinstance(r.get("json"), dict)
                       and str(r["json"].get("requestId", "")).startswith("soak-"))
        print("duration %.0f s, outage every %.0f s for %.0f s, a request every %.2f s"
              % (time.monotonic() - began, args.period, args.away, args.interval))
        for key, unit in (("rss_kib", "KiB"), ("threads", ""), ("fds", "")):
            print("  %-8s start %6d  end %6d %s" % (key, start[key], end[key], unit))
        if latencies:
            print("  return of the service to registration: p50 %.2f s, max %.2f s (%d outages)"
                  % (statistics.median(latencies), max(latencies), len(latencies)))
        print("  requests sent %d, answered %d, not sent (no connection) %d"
              % (counts["sent"], answered, counts["skipped"]))
    finally:
        stop.set()
        sim.stop()
        box.close()


if __name__ == "__main__":
    main()
