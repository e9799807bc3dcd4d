#!/usr/bin/python3
"""How much of its stack each of the agent's threads has used (no pass/fail).

Starts Tarnwick (build/release by default, or the binary given) against the cloud simulator
and drives the deepest paths it has: the TLS handshake and registration, a burst of GetStats,
GetConfiguration and remote commands, a request nested as deep as the wire reader takes it,
a configuration change report and a refused SetConfiguration. Then it reads the agent's
/proc/PID/smaps: a thread stack is an anonymous mapping of the stack size, and its
resident size is the most that thread ever touched (a page once used stays resident).

Usage: bench/agent_thread_stacks.py [path/to/Tarnwick] [stack size in KiB, default 256]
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
STACK_KIB = int(sys.argv[2]) if len(sys.argv) > 2 else 256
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
    """Resident KiB of every anonymous read-write mapping of the stack size (less the guard
    page that the C library takes from it)."""
    sizes = (STACK_KIB, STACK_KIB - os.sysconf("SC_PAGE_SIZE") // 1024)
    used, size, rss, anon = [], None, None, False
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            parts = line.split()
            if "-" in parts[0] and len(parts) >= 5:
                if size in sizes and anon:
                    used.append(rss)
                anon = parts[1].startswith("rw") and len(parts) == 5
                size = rss = None
            elif parts[0] == "Size:":
                size = int(parts[1])
            elif parts[0] == "Rss:":
                rss = int(parts[1])
    if size in sizes and anon:
        used.append(rss)
    return sorted(used, reverse=True)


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

        used = stack_use(proc.pid)
        if not used:
            sys.exit("no thread stack of %d KiB found (another stack size?)" % STACK_KIB)
        print("thread stacks of %d KiB: %d threads; resident KiB, most first: %s"
              % (STACK_KIB, len(used), " ".join(map(str, used))))
        print("deepest: %d KiB of %d KiB (%.0f%%)" % (used[0], STACK_KIB,
                                                      100.0 * used[0] / STACK_KIB))
    finally:
        if sim:
            sim.stop()
        box.close()


if __name__ == "__main__":
    main()
