"""A fleet of agents against one cloud simulator that restarts: how fast the fleet is back, and
how its connection attempts are spread in time, with the retry spread off and on.

Run by bench/fleet.sh inside a network namespace of its own (loopback only). For each of the
two runs ("before": [Connection] RetrySpread = 0, every pause exactly 10 s; "after": the
default spread):
  1. the simulator listens on PORT; N agents start, each in a device root of its own;
  2. once all have registered (and their first statistics have gone out), dumpcap starts
     capturing the SYNs sent to PORT, and the service goes away: the simulator's "outage"
     resets every link at once and refuses connections for DOWN seconds, then listens again on
     the same port (a restart whose moments are known to the millisecond: a simulator killed
     and started again comes back only after its Python start-up, which a loaded machine
     stretches by seconds);
  3. the run ends when every agent has registered again, or after a time limit.
The outage lasts 25 s by default: an agent whose link drops dials again at once, without a
pause, and on one shared machine the fleet's first attempts (each runs the clock check and the
programs of its registration) take seconds to go out; a shorter outage lets most of them find
the service back and never measures the pause after a failed attempt at all. 25 s leaves the
first attempts and the first retries failing, so the fleet is back on a later retry.
Attempts are counted as the SYNs of new connections seen on loopback: the simulator logs only
the connections it completes, so the attempts refused while it is down (and any that fail in
its handshake) would be missed; the capture sees every one alike. A SYN that the kernel sends
again (the listener's backlog overflowing under the herd) is the same attempt and counted once.
"""

import argparse
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.dirname(HERE)
SIM_DEVICE = os.path.join(SRC, "sim", "device")
CLOUDSIM = os.path.join(SRC, "sim", "cloudsim", "cloudsim.py")
PYTHON = "/usr/bin/python3"
CLIENT_CONNECT = "com.quorbel.ws.common.ClientConnect"
INI = "opt/velmora/agent/bin/agent_config_test.ini"
# What registration and the statistics run on the device.
DEVICE_TOOLS = ("sbin/ifconfig", "sbin/route", "velm/bin/usageModify", "velm/bin/cfgModify",
                "velm/scripts/reboot.sh", "velm/scripts/cryptoPassword.sh", "etc/os-release",
                "velm/etc/RadioCrashCnt")


def log(*a):
    print(time.strftime("%H:%M:%S"), *a, file=sys.stderr, flush=True)


class Sim:
    """The simulator as a process of its own, driven through its control port."""

    def __init__(self, work, port):
        self.work, self.port = work, port
        self.record = os.path.join(work, "records.jsonl")
        out = open(os.path.join(work, "sim.out"), "w")
        self.proc = subprocess.Popen(
            [PYTHON, CLOUDSIM, "--port", str(port), "--certdir", os.path.join(work, "certs"),
             "--record", self.record, "--control", "0"],
            stdout=subprocess.PIPE, stderr=out, text=True)
        line = json.loads(self.proc.stdout.readline())
        self.ca, self.url = line["ca"], line["url"]
        self.control = socket.create_connection(("127.0.0.1", line["control"]))
        self.replies = self.control.makefile("r")
        self._read = 0
        self._partial = ""
        self.registrations = []  # (serial number, time)
        self.events = {}  # "outage", "back" -> time

    def command(self, cmd):
        self.control.sendall((json.dumps(cmd) + "\n").encode())
        answer = json.loads(self.replies.readline())
        if not answer.get("ok"):
            raise RuntimeError("simulator: %s -> %s" % (cmd, answer))
        return answer

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()

    def poll(self):
        """Reads the record log's new entries."""
        with open(self.record, "rb") as f:
            f.seek(self._read)
            data = f.read()
        self._read += len(data)
        lines = (self._partial + data.decode()).split("\n")
        self._partial = lines.pop()
        for line in lines:
            entry = json.loads(line)
            if entry.get("event") in ("outage", "back"):
                self.events[entry["event"]] = entry["ts"]
            j = entry.get("json")
            if isinstance(j, dict) and j.get("@class") == CLIENT_CONNECT:
                self.registrations.append((j.get("clientId"), entry["ts"]))

    def registered(self, since=0):
        """Serial number -> time of its first registration at or after `since`."""
        self.poll()
        first = {}
        for sn, ts in self.registrations:
            if ts >= since:
                first.setdefault(sn, ts)
        return first

    def wait_registered(self, n, timeout, since=0):
        deadline = time.monotonic() + timeout
        while len(self.registered(since)) < n and time.monotonic() < deadline:
            time.sleep(0.2)
        return len(self.registered(since)) >= n

    def wait_event(self, name, timeout):
        deadline = time.monotonic() + timeout
        while name not in self.events and time.monotonic() < deadline:
            time.sleep(0.05)
            self.poll()
        return self.events[name]


class Agent:
    def __init__(self, binary, work, i, spread):
        self.sn = "FLEET-%04d" % i
        self.root = os.path.join(work, "agents", self.sn)
        for d in ("velm/bin", "velm/logs", "var/run", "opt/velmora/agent/bin", "etc"):
            os.makedirs(os.path.join(self.root, d), exist_ok=True)
        for rel in DEVICE_TOOLS:
            dst = os.path.join(self.root, rel)
            os.makedirs(os.path.dirname(dst), exist_ok=True)
            shutil.copy(os.path.join(SIM_DEVICE, rel), dst)
        self.write("velm/etc/config.cfg", "agent/cloudmanaged=true\n")
        self.write("velm/etc/private.cfg", "")
        ini = "[Stats]\nStatsFrequency = 300\n"
        if spread is not None:
            ini += "[Connection]\nRetrySpread = %d\n" % spread
        self.write(INI, ini)
        self.binary = binary
        self.proc = None

    def write(self, rel, text):
        with open(os.path.join(self.root, rel), "w") as f:
            f.write(text)

    def start(self, sim):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "DEVICE_ROOT": self.root}
        out = open(os.path.join(self.root, "agent.out"), "w")
        self.proc = subprocess.Popen(
            [self.binary, "--logstdout", "--sn", self.sn, "--db",
             os.path.join(self.root, "velm/etc/config.cfg"), "--url", sim.url, "--cert", sim.ca],
            env=env, stdout=out, stderr=subprocess.STDOUT)
        out.close()

    def status(self):
        """(VmRSS kB, RssAnon kB, threads), or None once the process has gone."""
        try:
            with open("/proc/%d/status" % self.proc.pid) as f:
                fields = dict(line.split(":", 1) for line in f)
        except FileNotFoundError:
            return None
        kb = lambda k: int(fields[k].split()[0])
        return kb("VmRSS"), kb("RssAnon"), int(fields["Threads"])

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
        if self.proc:
            self.proc.wait()


def capture_start(work, port, name):
    path = os.path.join(work, name + ".pcap")
    err = open(os.path.join(work, name + ".dumpcap"), "w+")
    # New connections only: SYN without ACK.
    proc = subprocess.Popen(
        ["dumpcap", "-q", "-i", "lo", "-s", "96", "-w", path, "-f",
         "tcp dst port %d and tcp[tcpflags] & (tcp-syn|tcp-ack) == tcp-syn" % port],
        stdout=subprocess.DEVNULL, stderr=err)
    # dumpcap creates the file once it captures.
    deadline = time.monotonic() + 10
    while not os.path.exists(path) and time.monotonic() < deadline:
        time.sleep(0.05)
    time.sleep(0.5)
    return proc, path


def attempts(pcap):
    """The times of the connection attempts in the capture, a retransmitted SYN counted once."""
    out = subprocess.run(["tshark", "-r", pcap, "-T", "fields", "-e", "frame.time_epoch",
                          "-e", "tcp.srcport"], capture_output=True, text=True, check=True).stdout
    last = {}  # source port -> time of its latest SYN
    times = []
    for line in out.splitlines():
        ts, port = line.split("\t")
        ts = float(ts)
        if port in last and ts - last[port] < 8:  # the kernel's SYN retries: 1, 2, 4 s apart
            last[port] = ts
            continue
        last[port] = ts
        times.append(ts)
    return times


def per_second(times, start, end):
    bins = [0] * max(1, int(end - start) + 1)
    for t in times:
        if start <= t < start + len(bins):
            bins[int(t - start)] += 1
    return bins


def run(args, label, spread, work):
    log("%s: %d agents, RetrySpread %s" % (label, args.n, "default" if spread is None else spread))
    work = os.path.join(work, label)
    os.makedirs(work)
    sim = Sim(work, args.port)
    agents = []
    capture = None
    try:
        for i in range(args.n):
            agents.append(Agent(args.binary, work, i, spread))
        started = time.monotonic()
        for a in agents:
            a.start(sim)
        if not sim.wait_registered(args.n, args.timeout):
            raise SystemExit("%s: only %d of %d agents registered"
                             % (label, len(sim.registered()), args.n))
        log("%s: all registered %.1f s after the first start" % (label, time.monotonic() - started))
        # The first statistics go out 10 s after each connection: not during the restart.
        time.sleep(args.settle)
        capture, pcap = capture_start(work, args.port, "syn")
        before_outage = set(sim.registered())
        load = os.getloadavg()[0]
        # The links are reset as the command is taken, before the simulator logs the outage.
        killed = time.time()
        sim.command({"cmd": "outage", "seconds": args.down})
        back = sim.wait_event("back", args.down + 10)
        log("%s: service away %.2f s" % (label, back - killed))
        ok = sim.wait_registered(args.n, args.timeout, since=back)
        done = time.time()
        again = sim.registered(since=back)
        # The figures once the fleet is back and settled.
        time.sleep(2)
        rss = anon = threads = 0
        gone = []
        for a in agents:
            s = a.status()
            if s is None:
                gone.append(a.sn)
                continue
            rss, anon, threads = rss + s[0], anon + s[1], threads + s[2]
        capture.send_signal(signal.SIGINT)
        capture.wait()
        capture = None
        times = attempts(pcap)
        missing = sorted(before_outage - set(again))
        last = max(again.values()) if again else back
        after = [t for t in times if t >= back]
        # The seconds of the plot (counted from the outage), from the first attempt after the
        # restart to the last registration.
        window = [0]
        if after:
            grid = per_second(after, killed, last)
            window = grid[int(after[0] - killed):]
        result = {
            "label": label, "spread": spread, "n": args.n, "down": args.down,
            "all_back": ok, "missing": missing, "exited": gone,
            "back_after_restart_s": round(last - back, 2),
            "back_after_outage_s": round(last - killed, 2),
            "attempts_total": len([t for t in times if t >= killed]),
            "attempts_after_restart": len(after),
            "peak_per_s_after_restart": max(window),
            "median_per_s_after_restart": statistics.median(window),
            "seconds_with_attempts_after_restart": sum(1 for b in window if b),
            "peak_per_s_at_drop": max(per_second([t for t in times if t < back], killed, back)),
            "rss_total_mib": round(rss / 1024, 1), "rss_anon_total_mib": round(anon / 1024, 1),
            "threads_total": threads, "load_at_outage": round(load, 1),
            "killed": killed, "back": back, "done": done,
            "series": per_second(times, killed, max(done, last)),
        }
        log("%s: back %.1f s after the restart%s" % (
            label, result["back_after_restart_s"], "" if ok else ", NOT ALL: %s" % missing))
        return result
    finally:
        if capture:
            capture.kill()
            capture.wait()
        for a in agents:
            a.stop()
        sim.stop()


def plot(results, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig, ax = plt.subplots(figsize=(10, 4.5))
    names = {0: "fixed 10 s pause (RetrySpread = 0)", None: "10 s + 0-50 % at random (default)"}
    length = max(len(r["series"]) for r in results)
    for r, width in zip(results, (2.5, 1.5)):
        # One value per second, held to the end of its second.
        ys = r["series"] + [0] * (length + 1 - len(r["series"]))
        ax.step(range(length + 1), ys, where="post", linewidth=width,
                label=names.get(r["spread"], r["label"]))
    back = results[0]["back"] - results[0]["killed"]
    ax.axvline(back, color="grey", linestyle="--", linewidth=1)
    ax.text(back, ax.get_ylim()[1] * 0.95, " service back", color="grey", va="top")
    ax.set_xlabel("seconds since the service went away")
    ax.set_ylabel("connection attempts per second")
    ax.set_title("%d agents, service away for %g s" % (results[0]["n"], results[0]["down"]))
    ax.legend()
    ax.grid(alpha=0.3)
    fig.tight_layout()
    fig.savefig(path, dpi=100)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("-n", type=int, default=200)
    ap.add_argument("--down", type=float, default=25, help="seconds the service is away")
    ap.add_argument("--port", type=int, default=18443)
    ap.add_argument("--settle", type=float, default=12)
    ap.add_argument("--timeout", type=float, default=120)
    ap.add_argument("--out", required=True, help="directory for the PNG and the JSON")
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="tarnwick-fleet-")
    try:
        results = [run(args, "before", 0, work), run(args, "after", None, work)]
    finally:
        shutil.rmtree(work, ignore_errors=True)
    png = os.path.join(args.out, "fleet-%d.png" % args.n)
    plot(results, png)
    with open(os.path.join(args.out, "fleet-%d.json" % args.n), "w") as f:
        json.dump(results, f, indent=1)
    keys = ("all_back", "back_after_restart_s", "back_after_outage_s", "peak_per_s_after_restart",
            "median_per_s_after_restart", "seconds_with_attempts_after_restart",
            "attempts_after_restart", "attempts_total", "peak_per_s_at_drop", "rss_total_mib",
            "rss_anon_total_mib", "threads_total", "load_at_outage", "missing", "exited")
    print("%-38s %18s %18s" % ("", "before (spread 0)", "after (default)"))
    for k in keys:
        print("%-38s %18s %18s" % (k, results[0][k], results[1][k]))
    print("plot:", png)


if __name__ == "__main__":
    main()
