"""Nothing slow holds what must be quick: requests of the quick lane pass remote commands that
take their time, and the configuration watch (and switching cloud management off with it) goes
on while the connection procedure is stuck on the clock check or on a name lookup.

Run inside a network namespace of its own (tests/CMakeLists.txt): the name-lookup stall needs
a name server on loopback that the test holds."""

import json
import select
import socket
import subprocess
import time
import unittest

from agent.cloudcase import CLIENT_CONNECT, CloudAgentCase

# How long a quick request, or the watch's reaction to an edit, may take.
QUICK = 1.0
# The watch acts on edits once the files have been quiet this long.
WATCH_QUIET = 1.0
# The long lane's requests running at once.
LONG_RUNNING = 8
# Far longer than any test here: what is stuck stays stuck while a test looks.
STUCK = 300
# The name server that never answers; port 53 is the only one the resolver knows.
NAMESERVER = "127.53.0.1"
STALLED_HOST = "cloud.stall.test"
# The name as a query carries it.
STALLED_QNAME = b"".join(bytes([len(l)]) + l.encode() for l in STALLED_HOST.split(".")) + b"\0"


def wait_until(check, timeout):
    deadline = time.monotonic() + timeout
    while True:
        result = check()
        if result or time.monotonic() >= deadline:
            return result
        time.sleep(0.02)


class LaneCase(CloudAgentCase):
    def reply(self, request_id, timeout):
        """The first record the agent sent for `request_id` within `timeout`; None if none."""
        def find():
            return next((e for e in self.sim.log if isinstance(e.get("json"), dict)
                         and e["json"].get("requestId") == request_id), None)
        return wait_until(find, timeout)

    def state(self):
        with open(self.box.path("velm/bin/agentInfo.json")) as f:
            return json.load(f)["Connection"]["state"]


class QuickLaneTest(LaneCase):
    def test_quick_requests_are_answered_while_slow_commands_fill_the_long_lane(self):
        env = self.stub_tools(ping="exec sleep %d" % STUCK)
        self.start_cloud_agent(env=env)
        self.wait_registered()
        self.box.wait_for_output("Successfully Connected to Velmora cloud")
        for i in range(LONG_RUNNING):
            self.send("ExecuteRemoteCommand", "slow-%d" % i, {"cmd": ["ping", "127.0.0.1"]})
        self.assertTrue(wait_until(lambda: len(self.stub_runs("ping")) == LONG_RUNNING, 10),
                        self.box.output()[-3000:])

        for kind, reply_type in (("GetConfiguration", "GetConfigurationResponse"),
                                 ("GetStats", "StatsNotify")):
            with self.subTest(kind=kind):
                sent = time.monotonic()
                self.send(kind, "quick-" + kind)
                reply = self.reply("quick-" + kind, QUICK)
                self.assertIsNotNone(reply, "no answer within %.1f s\n%s"
                                     % (QUICK, self.box.output()[-3000:]))
                self.assertEqual(reply["json"]["type"], reply_type, reply)
                self.assertEqual(reply["json"]["state"], "Completed", reply)
                print("\n%s answered in %.3f s" % (kind, time.monotonic() - sent))
        self.assertIsNone(self.reply("slow-0", 0), "the slow commands should still be running")


class StallCases:
    """The configuration watch against a connection procedure that is stuck. enter_stall
    starts the agent with cloud management on and returns once it is stuck; attempts() counts
    the starts of the stuck step so far."""

    def edits_seen(self):
        return self.box.output().count("Modified file: " + self.box.db)

    def edit(self, text, what):
        """Writes the configuration and fails unless the watch acts on it in time."""
        before = self.edits_seen()
        written = time.monotonic()
        self.box.write("velm/etc/config.cfg", text)
        seen = wait_until(lambda: self.edits_seen() > before, WATCH_QUIET + QUICK)
        self.assertTrue(seen, "the watch did not see the edit (%s) within %.1f s\n%s"
                        % (what, WATCH_QUIET + QUICK, self.box.output()[-3000:]))
        return time.monotonic() - written

    def test_the_watch_sees_every_edit(self):
        proc = self.enter_stall()
        # However often the switch flips, the next edit is seen.
        for value in ("false", "true", "false", "true"):
            self.edit("agent/cloudmanaged=%s\n" % value, "cloudmanaged=" + value)
        took = self.edit("agent/cloudmanaged=true\nnet/mtu=1500\n", "an unrelated edit")
        print("\nunrelated edit seen after %.3f s" % took)
        self.assertIsNone(proc.poll(), self.box.output()[-3000:])

    def test_switching_off_takes_effect_at_once(self):
        proc = self.enter_stall()
        self.edit("agent/cloudmanaged=false\n", "cloudmanaged=false")
        self.assertTrue(wait_until(lambda: "Cloud connection switched off; no further attempts"
                                   in self.box.output(), QUICK),
                        "not switched off within %.1f s\n%s" % (QUICK, self.box.output()[-3000:]))
        wait_until(lambda: self.state() == "disconnected", QUICK)
        self.assertEqual(self.state(), "disconnected")

        # Switched on again, a new attempt starts at once: the abandoned step holds nothing.
        before = self.attempts()
        self.edit("agent/cloudmanaged=true\n", "cloudmanaged=true")
        self.assertTrue(wait_until(lambda: self.attempts() > before, QUICK),
                        "no new attempt within %.1f s\n%s" % (QUICK, self.box.output()[-3000:]))
        self.assertFalse(any(isinstance(e.get("json"), dict)
                             and e["json"].get("@class") == CLIENT_CONNECT for e in self.sim.log))
        self.assertIsNone(proc.poll(), self.box.output()[-3000:])


class ClockStallTest(StallCases, LaneCase):
    """The clock reads 1970 and setting it never finishes (the agent gives up after 30 s)."""

    def enter_stall(self):
        env = self.stub_tools(date="echo 1970", ntpdate="exec sleep %d" % STUCK)
        proc = self.start_cloud_agent(env=env)
        self.assertTrue(wait_until(lambda: self.stub_runs("ntpdate"), 10),
                        self.box.output()[-3000:])
        return proc

    def attempts(self):
        return len(self.stub_runs("date"))


class NameLookupStallTest(StallCases, LaneCase):
    """The service's host name goes to a name server that never answers."""

    def enter_stall(self):
        if subprocess.run(["unshare", "--mount", "true"], capture_output=True).returncode != 0:
            self.skipTest("cannot create a mount namespace (needs root)")
        server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(server.close)
        try:
            server.bind((NAMESERVER, 53))
        except OSError as e:
            self.skipTest("cannot hold a name server on %s:53: %s" % (NAMESERVER, e))
        # The resolver's longest wait per try, and its most tries: minutes per lookup.
        files = {"resolv.conf": "nameserver %s\noptions timeout:30 attempts:5\n" % NAMESERVER,
                 "hosts": "127.0.0.1 localhost\n::1 localhost\n",
                 "nsswitch.conf": "hosts: files dns\n"}
        mounts = " && ".join("mount --bind %s /etc/%s" % (self.box.write("lanes/" + name, text),
                                                         name)
                             for name, text in files.items())
        # The agent alone sees these files, in a mount namespace of its own.
        prefix = ("unshare", "--mount", "--", "/bin/sh", "-c", mounts + ' && exec "$@"', "sh")
        self.box.write("velm/etc/config.cfg", "agent/cloudmanaged=true\n")
        url = "wss://%s:%d/ws" % (STALLED_HOST, self.sim.port)
        proc = self.box.start(self.box.base_args(url=url, cert=self.ca), prefix=prefix)
        self.server = server
        self.queries = 0
        self.assertTrue(wait_until(self.attempts, 10),
                        "no lookup reached the name server\n" + self.box.output())
        return proc

    def attempts(self):
        """Queries for the service's name so far (each lookup asks for both address kinds)."""
        while select.select([self.server], [], [], 0)[0]:
            query, _ = self.server.recvfrom(512)
            if STALLED_QNAME in query:
                self.queries += 1
        return self.queries


if __name__ == "__main__":
    unittest.main()
