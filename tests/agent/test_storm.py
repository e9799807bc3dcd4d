"""A storm of requests in one burst against the running agent: every request is answered
or refused, the agent's threads stay within the dispatcher's bound, and the connection
stays alive."""

import os
import time
import unittest

from agent.cloudcase import CloudAgentCase

# The agent's own tasks (connection, pumps, watches, status API, statistics, tunnel handler,
# bridge set-up, interface monitor) and the dispatcher's fixed set of request tasks. A burst
# of requests must not add to them: it waits in the incoming queue.
MAX_THREADS = 32
REQUESTS = 500
REPLY_TYPES = {"GetStats": "StatsNotify", "ExecuteRemoteCommand": "ExecuteRemoteCommandResponse",
               "GetConfiguration": "GetConfigurationResponse"}


def threads_of(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0


class StormTest(CloudAgentCase):
    def test_burst_of_requests_is_answered_within_the_thread_bound(self):
        # The remote command that every build allows, as a stand-in that takes a while.
        bin_dir = self.box.path("bin")
        os.makedirs(bin_dir)
        self.box.write("bin/ping", "#!/bin/sh\nsleep 0.1\necho \"PING $*\"\n")
        os.chmod(self.box.path("bin/ping"), 0o755)
        env = self.box.env(PATH=bin_dir + ":" + os.environ.get("PATH", "/usr/bin:/bin"))
        proc = self.start_cloud_agent(env=env)
        self.wait_registered()
        self.box.wait_for_output("Successfully Connected to Velmora cloud")
        before = threads_of(proc.pid)

        kinds = list(REPLY_TYPES)
        requests = {}
        frames = []
        for i in range(REQUESTS):
            kind = kinds[i % len(kinds)]
            rid = "storm-%d" % i
            requests[rid] = REPLY_TYPES[kind]
            data = {"cmd": ["ping", "-c", "1", "127.0.0.1"]} if kind == "ExecuteRemoteCommand" \
                else {}
            frames.append({"requestId": rid, "deviceId": "SN-TEST-1", "type": kind,
                           "@class": "com.velmora.cloud.Request", "state": "None",
                           "partial": False, "data": data})
        start_index = len(self.sim.log)
        self.assertTrue(self.sim.command({"cmd": "burst", "json": frames})["ok"])

        answered = {}
        most = before
        deadline = time.monotonic() + 120
        while len(answered) < REQUESTS and time.monotonic() < deadline:
            most = max(most, threads_of(proc.pid))
            for entry in self.sim.log[start_index:]:
                record = entry.get("json")
                if isinstance(record, dict) and record.get("requestId") in requests:
                    answered.setdefault(record["requestId"], record)
            time.sleep(0.02)
        self.assertIsNone(proc.poll(), self.box.output()[-3000:])
        missing = sorted(set(requests) - set(answered))
        self.assertEqual(missing, [], "%d unanswered" % len(missing))
        for rid, record in answered.items():
            self.assertEqual(record["type"], requests[rid], record)
            self.assertIn(record["state"], ("Completed", "Failed"), record)
        self.assertLessEqual(most, MAX_THREADS, "threads before the storm: %d" % before)

        # The connection lives on: the device still pings, and answers the service's ping.
        ping = self.sim.command({"cmd": "wait", "event": "ping", "since": start_index,
                                 "timeout": 12})
        self.assertTrue(ping["ok"], self.box.output()[-3000:])
        self.assertTrue(self.sim.command({"cmd": "ping", "timeout": 5})["pong"])
        print("\nthreads: %d before the storm, %d at most during it" % (before, most))


if __name__ == "__main__":
    unittest.main()
