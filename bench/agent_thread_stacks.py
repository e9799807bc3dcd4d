#!/usr/bin/python3
"""How much of its stack each of the agent's threads has used (no pass/fail).

Starts Tarnwick (build/release by default, or the binary given) against the cloud simulator
and drives the deepest paths it has: the TLS handshake and registration, a burst of GetStats,
GetConfiguration and remote commands, a request nested as deep as the wire reader takes it,
a configuration change report and a refused SetConfiguration. Then it reads the agent's
/proc/PID/smaps: the mapping that holds a thread's stack pointer is its stack, and its resident
size is the most that thread ever touched (a page once used stays resident).

Usage: bench/agent_thread_stacks.py [path/to/Tarnwick]
"""

import os
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
sys.path.insert(0, os.path.join(HERE, "..", "sim"))
binary = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build", "release",
                                                          "agent", "main", "Tarnwick")
os.environ["TARNWICK"] = os.path.abspath(binary)
MAX_NESTING = 256  # msg::kMaxNesting

from agent import agentproc  # noqa: E402
from agent.agentproc import Sandbox  # noqa: E402
from cloudsim.cloudsim import CloudSim, make_ca  # noqa: E402

agentproc.TARNWICK = os.environ["TARNWICK"]
TOOLS = ("sbin/ifconfig", "sbin/route", "velm/bin/usageModify", "velm/bin/cfgModify",
         "velm/scripts/reboot.sh", "velm/scripts/cryptoPassword.sh", "etc/os-release",
         "velm/etc/RadioCrashCnt")


def request(kind, rid, data):
    return {"requestId": rid, "deviceId": "BENCH-1", "type": kind,
            "@class": "com.velmora.cloud.Request", "state": "None", "partial": False,
            "data": data}


def stack_use(pid):
    """Resident KiB of the stack mapping of every thread but the first, found by the stack
    pointer each thread shows in /proc/PID/task/TID/syscall while it waits."""
    pointers = set()
    for tid in os.listdir("/proc/%d/task" % pid):
        if int(tid) == pid:
            continue  # the main thread grows its own stack, not one of the fixed size
        try:
            with open("/proc/%d/task/%s/syscall" % (pid, tid)) as f:
                fields = f.read().split()
        except OSError:
            continue
        if len(fields) >= 3 and fields[0] != "running":
            pointers.add(int(fields[-2], 16))
    used = []
    start = end = rss = size = None

    def close():
        if start is not None and any(start <= sp < end for sp in pointers):
            used.append((rss, size))

    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            parts = line.split()
            if "-" in parts[0] and len(parts) >= 5:
                close()
                lo, hi = parts[0].split("-")
                start, end, rss, size = int(lo, 16), int(hi, 16), None, None
            elif parts[0] == "Rss:":
                rss = int(parts[1])
            elif parts[0] == "Size:":
                size = int(parts[1])
    close()
    return sorted(used, reverse=True), len(pointers)


def main():
    box = Sandbox()
    sim = None
    try:
        box.copy_device(*TOOLS)
        box.write("bin/ping", "#!/bin/sh\necho \"PING $*\"\n")
        os.chmod(box.path("bin/ping"), 0o755)
        ca, cert, key = make_ca(box.path("cloud"))
        sim = CloudSim(cert, key).start()
        box.write("velm/etc/config.cfg", "agent/cloudmanaged=true\n")
        env = box.env(PATH=box.path("bin") + ":" + os.environ.get("PATH", "/usr/bin:/bin"))
        proc = box.start(box.base_args(url=sim.url(), cert=ca, sn="BENCH-1"), env=env)
        if not sim.command({"cmd": "wait", "class": "com.quorbel.ws.common.ClientConnect",
                            "timeout": 30}).get("ok"):
            sys.exit("the agent did not register:\n" + box.output())

        frames = []
        for i in range(300):
            kind = ("GetStats", "GetConfiguration", "ExecuteRemoteCommand")[i % 3]
            data = {"cmd": ["ping", "-c", "1", "127.0.0.1"]} if i % 3 == 2 else {}
            frames.append(request(kind, "b%d" % i, data))
        # "data" is level 2 of the record; its value fills the levels up to the deepest.
        deep = 1
        for level in range(MAX_NESTING, 2, -1):
            deep = [deep] if level % 2 == 0 else {"a": deep}
        frames.append(request("GetConfiguration", "deep", {"a": deep}))
        frames.append(request("SetConfiguration", "set", {"net": {"mtu": 1400}}))
        sim.command({"cmd": "burst", "json": frames})
        for rid in ("deep", "set"):
            sim.command({"cmd": "wait", "type": "GetConfigurationResponse" if rid == "deep"
                         else "SetConfigurationResponse", "timeout": 60})
        box.write("velm/etc/config.cfg", "agent/cloudmanaged=true\nnet/mtu=1400\n")
        sim.command({"cmd": "wait", "type": "UpdateConfigurationNotify", "timeout": 15})
        time.sleep(2)

        used, threads = stack_use(proc.pid)
        if not used:
            sys.exit("no thread stack found")
        print("%d threads waiting; stack mappings (KiB resident/size), most used first: %s"
              % (threads, " ".join("%d/%d" % u for u in used)))
        print("deepest: %d KiB resident of a %d KiB stack (%.0f%%)"
              % (used[0][0], used[0][1], 100.0 * used[0][0] / used[0][1]))
    finally:
        if sim:
            sim.stop()
        box.close()


if __name__ == "__main__":
    main()
