#!/usr/bin/python3
"""The agent's threads and memory while connected (figures, no pass/fail).

Runs Tarnwick (Release by default) in a sandbox against the cloud simulator on loopback, a
fresh agent and simulator for each situation, each starting once the device has registered
and sent its first statistics:

  idle    connected and idle, --settle seconds after the registration;
  storm   a burst of --requests requests in one go (GetStats, GetConfiguration and
          ExecuteRemoteCommand in turn; the remote command is a `ping` stand-in that takes
          --stub-seconds), followed until every request is answered or none has been for 30 s;
  outage  the service goes away for --outage seconds (every connection reset, nothing
          listening); measured --measure-at seconds into it, then the time from the
          service's return to the device's new registration.

For each: the thread count, the threads by name (/proc/PID/task/*/comm) and VmRSS, RssAnon and
VmHWM (the process's peak resident size since it started); the storm is measured 1 s after
the burst. The storm adds the most threads seen (sampled every 20 ms, names and memory at that
moment), the answers by state and type, the registrations and lost connections after the burst
(a re-dial), and the threads 5 s after the last answer; the outage adds the most threads seen
during it.

    /usr/bin/python3 bench/agent_threads.py [--tarnwick PATH] [--only idle,storm,outage]
"""

import argparse
import collections
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..")
sys.path.insert(0, os.path.join(ROOT, "tests"))
sys.path.insert(0, os.path.join(ROOT, "sim"))

from agent import agentproc  # noqa: E402
from agent.cloudcase import CLIENT_CONNECT, DEVICE_TOOLS  # noqa: E402
from cloudsim.cloudsim import CloudSim, make_ca  # noqa: E402

DEVICE_ID = "SN-TEST-1"  # Sandbox.base_args' serial number
REPLY_TYPES = {"GetStats": "StatsNotify", "GetConfiguration": "GetConfigurationResponse",
               "ExecuteRemoteCommand": "ExecuteRemoteCommandResponse"}
QUIET_LIMIT = 30.0  # seconds without a new answer that end the storm's watch
DURING_AT = 1.0  # seconds after the burst of the storm's fixed measurement
STORM_LIMIT = 240.0  # the storm's watch ends after this many seconds in any case


# ---- what /proc shows ------------------------------------------------------------------

def status(pid):
    """Threads and the memory lines (KiB) of /proc/PID/status."""
    values = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("Threads", "VmRSS", "RssAnon", "VmHWM"):
                values[key] = int(value.split()[0])
    return values


def thread_names(pid):
    names = collections.Counter()
    task = "/proc/%d/task" % pid
    for tid in os.listdir(task):
        try:
            with open("%s/%s/comm" % (task, tid)) as f:
                names[f.read().strip()] += 1
        except OSError:
            pass  # the thread ended meanwhile
    return names


def snapshot(pid):
    snap = status(pid)
    snap["names"] = thread_names(pid)
    return snap


def mib(kib):
    return "%d KiB (%.2f MiB)" % (kib, kib / 1024.0)


def names_text(names):
    return ", ".join("%s x%d" % (name, n)
                     for name, n in sorted(names.items(), key=lambda item: (-item[1], item[0])))


def report(label, snap):
    print("  %s: threads %d: %s" % (label, snap["Threads"], names_text(snap["names"])))
    print("  %s: VmRSS %s, RssAnon %s, VmHWM %s"
          % (label, mib(snap["VmRSS"]), mib(snap["RssAnon"]), mib(snap["VmHWM"])))


# ---- one agent against one simulator ---------------------------------------------------

class Session:
    """A sandbox, a simulator and the agent, connected and past its first statistics."""

    def __init__(self, args):
        self.box = agentproc.Sandbox()
        self.sim = None
        try:
            ca, cert, key = make_ca(self.box.path("cloud"))
            self.sim = CloudSim(cert, key, record=self.box.path("cloud/records.jsonl")).start()
            self.box.copy_device(*DEVICE_TOOLS)
            self.box.write("velm/etc/config.cfg", "agent/cloudmanaged=true\n")
            # The one remote command every build allows, as a stand-in that takes a while.
            self.box.write("bin/ping", "#!/bin/sh\nsleep %g\necho \"PING $*\"\n"
                           % args.stub_seconds)
            os.chmod(self.box.path("bin/ping"), 0o755)
            env = self.box.env(PATH=self.box.path("bin") + ":"
                               + os.environ.get("PATH", "/usr/bin:/bin"))
            self.proc = self.box.start(self.box.base_args(url=self.sim.url(), cert=ca), env=env)
            registered = self.wait(**{"class": CLIENT_CONNECT})
            if registered is None:
                raise RuntimeError("the agent did not register")
            if self.wait(type="StatsNotify") is None:
                raise RuntimeError("no statistics from the agent")
            time.sleep(max(0.0, registered["ts"] + args.settle - time.time()))
            self.alive()
        except BaseException:
            self.close()
            raise

    @property
    def pid(self):
        return self.proc.pid

    def wait(self, timeout=30, **criteria):
        answer = self.sim.command(dict(cmd="wait", timeout=timeout, **criteria),
                                  timeout=timeout + 10)
        return answer.get("record")

    def alive(self):
        if self.proc.poll() is not None:
            raise RuntimeError("the agent ended (status %s):\n%s"
                               % (self.proc.returncode, self.box.output()[-2000:]))

    def close(self):
        if self.sim is not None:
            self.sim.stop()
        self.box.close()  # kills the agent it started, by its process


def device_records(sim, since):
    for entry in sim.log[since:]:
        record = entry.get("json")
        if "event" not in entry and isinstance(record, dict):
            yield entry, record


def count_events(sim, since):
    registrations = sum(1 for _, r in device_records(sim, since)
                        if r.get("@class") == CLIENT_CONNECT)
    lost = [e["ts"] for e in sim.log[since:] if e.get("event") == "disconnect"]
    return registrations, len(lost), lost[0] if lost else None


# ---- the situations --------------------------------------------------------------------

def idle(args):
    print("== connected, idle (%.0f s after the registration, first statistics sent)"
          % args.settle)
    session = Session(args)
    try:
        report("idle", snapshot(session.pid))
    finally:
        session.close()


def storm(args):
    print("== storm: %d requests in one burst (GetStats, GetConfiguration, ExecuteRemoteCommand "
          "with a %g s stand-in)" % (args.requests, args.stub_seconds))
    session = Session(args)
    try:
        sim, pid = session.sim, session.pid
        before = snapshot(pid)
        print("  before: threads %d, RssAnon %s" % (before["Threads"], mib(before["RssAnon"])))
        kinds = list(REPLY_TYPES)
        kind_of = {}
        frames = []
        for i in range(args.requests):
            kind = kinds[i % len(kinds)]
            rid = "storm-%d" % i
            kind_of[rid] = kind
            data = {"cmd": ["ping", "-c", "1", "127.0.0.1"]} if kind == "ExecuteRemoteCommand" \
                else {}
            frames.append({"requestId": rid, "deviceId": DEVICE_ID, "type": kind,
                           "@class": "com.velmora.cloud.Request", "state": "None",
                           "partial": False, "data": data})
        since = len(sim.log)
        began = time.monotonic()
        sim.command({"cmd": "burst", "json": frames})
        burst_ts = next(e["ts"] for e in sim.log[since:] if e.get("event") == "burst")

        answers = {}
        peak, peak_at = before, None
        during = None
        cursor = since
        last_answer = began
        while len(answers) < len(frames):
            now = time.monotonic()
            if now - last_answer > QUIET_LIMIT or now - began > STORM_LIMIT:
                break
            if session.proc.poll() is not None:
                break
            try:
                if during is None and now - began >= DURING_AT:
                    during = snapshot(pid)
                threads = status(pid)["Threads"]
                if threads > peak["Threads"]:
                    peak, peak_at = snapshot(pid), now - began
            except OSError:
                break
            end = len(sim.log)
            for _, record in device_records(sim, cursor):
                rid = record.get("requestId")
                if rid in kind_of and rid not in answers:
                    answers[rid] = record
                    last_answer = time.monotonic()
            cursor = end
            time.sleep(0.02)
        took = last_answer - began
        session.alive()
        after_storm = snapshot(pid)

        if during is not None:
            report("%.0f s after the burst" % DURING_AT, during)
        if peak_at is None:
            print("  most threads: %d, no more than before the burst" % peak["Threads"])
        else:
            print("  most threads: %d, %.1f s after the burst" % (peak["Threads"], peak_at))
            report("at the most threads", peak)
        print("  VmHWM at the end of the storm: %s" % mib(after_storm["VmHWM"]))
        states = collections.Counter(r.get("state") for r in answers.values())
        busy = sum(1 for r in answers.values() if r.get("state") == "Failed"
                   and isinstance(r.get("data"), dict)
                   and r["data"].get("message") == "agent busy")
        others = ", ".join("%s %d" % (s, n) for s, n in sorted(states.items(), key=str)
                           if s not in ("Completed", "Failed"))
        print("  answered %d of %d, the last %.1f s after the burst: Completed %d, Failed %d "
              "(\"agent busy\" %d)%s; unanswered %d"
              % (len(answers), len(frames), took, states["Completed"], states["Failed"], busy,
                 ", " + others if others else "", len(frames) - len(answers)))
        for kind in kinds:
            mine = [answers.get(rid) for rid, k in kind_of.items() if k == kind]
            got = collections.Counter(r.get("state") if r else "unanswered" for r in mine)
            wrong = sum(1 for r in mine if r and r.get("type") != REPLY_TYPES[kind])
            print("    %-21s %3d: Completed %d, Failed %d, unanswered %d%s"
                  % (kind, len(mine), got["Completed"], got["Failed"], got["unanswered"],
                     ", wrong reply type %d" % wrong if wrong else ""))
        registrations, lost, first_lost = count_events(sim, since)
        print("  re-dialled: %s (ClientConnect records after the burst %d, connections lost %d%s)"
              % ("yes" if registrations or lost else "no", registrations, lost,
                 ", the first %.1f s after the burst" % (first_lost - burst_ts)
                 if first_lost is not None else ""))
        time.sleep(5)
        session.alive()
        settled = snapshot(pid)
        print("  5 s after the last answer: threads %d (%s), RssAnon %s"
              % (settled["Threads"], names_text(settled["names"]), mib(settled["RssAnon"])))
    finally:
        session.close()


def outage(args):
    print("== outage: the service away for %.0f s, measured %.0f s into it"
          % (args.outage, args.measure_at))
    session = Session(args)
    try:
        sim, pid = session.sim, session.pid
        since = len(sim.log)
        began = time.monotonic()
        sim.command({"cmd": "outage", "seconds": args.outage})
        most = 0
        measured = None
        while time.monotonic() - began < args.outage:
            if session.proc.poll() is not None:
                break
            most = max(most, status(pid)["Threads"])
            if measured is None and time.monotonic() - began >= args.measure_at:
                measured = snapshot(pid)
            time.sleep(0.05)
        session.alive()
        if measured is not None:
            report("%.0f s into the outage" % args.measure_at, measured)
        print("  most threads during the outage: %d" % most)
        back = sim.command({"cmd": "wait", "event": "back", "since": since, "timeout": 15},
                           timeout=25).get("record")
        again = sim.command({"cmd": "wait", "class": CLIENT_CONNECT, "since": since,
                             "timeout": 60}, timeout=70).get("record")
        if back and again:
            print("  registered again %.1f s after the service's return"
                  % (again["ts"] - back["ts"]))
        else:
            print("  not registered again within 60 s of the service's return")
    finally:
        session.close()


SITUATIONS = {"idle": idle, "storm": storm, "outage": outage}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--tarnwick", default=os.environ.get(
        "TARNWICK", os.path.join(ROOT, "build/release/agent/main/Tarnwick")))
    ap.add_argument("--only", default="idle,storm,outage",
                    help="situations to run, comma-separated (default all)")
    ap.add_argument("--settle", type=float, default=15,
                    help="seconds from the registration to the measurement (default 15)")
    ap.add_argument("--requests", type=int, default=500, help="requests in the storm")
    ap.add_argument("--stub-seconds", type=float, default=2,
                    help="how long the remote command takes (default 2)")
    ap.add_argument("--outage", type=float, default=30, help="seconds the service is away")
    ap.add_argument("--measure-at", type=float, default=20,
                    help="seconds into the outage to measure (default 20)")
    args = ap.parse_args()
    chosen = [s.strip() for s in args.only.split(",") if s.strip()]
    unknown = [s for s in chosen if s not in SITUATIONS]
    if unknown:
        ap.error("unknown situation: %s" % ", ".join(unknown))
    agentproc.TARNWICK = os.path.abspath(args.tarnwick)
    if not os.access(agentproc.TARNWICK, os.X_OK):
        ap.error("no agent at %s (cmake --preset release && cmake --build --preset release "
                 "--target Tarnwick)" % agentproc.TARNWICK)
    print("Tarnwick %s; a fresh agent and simulator for each situation" % agentproc.TARNWICK)
    for name in chosen:
        try:
            SITUATIONS[name](args)
        except RuntimeError as e:
            print("  %s: %s" % (name, e))


if __name__ == "__main__":
    main()
