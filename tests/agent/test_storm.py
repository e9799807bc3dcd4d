"""A storm of slow requests in one burst against the running agent: each is answered exactly
once, those beyond the long lane's room at once, the agent's threads stay within bound, and
the connection lives on: the service's pings are answered throughout and nothing re-dials."""

import re
import time
import unittest

from agent.cloudcase import CLIENT_CONNECT, CloudAgentCase

# The long lane (remote commands and the like): requests running at once and waiting.
LONG_RUNNING = 8
LONG_WAITING = 128
# The connected, idle agent's threads, the long lane's, all busy, and one of the quick lane.
MAX_THREADS = 8 + LONG_RUNNING + 1
REQUESTS = 500
COMMAND_SECONDS = 2
BUSY_LINE = re.compile(r"Too busy for request ExecuteRemoteCommand (\S+): \d+ running, "
                       r"\d+ waiting; answered Failed")


def threads_of(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0


def request(kind, rid, data):
    return {"requestId": rid, "deviceId": "SN-TEST-1", "type": kind,
            "@class": "com.velmora.cloud.Request", "state": "None", "partial": False,
            "data": data}


class StormTest(CloudAgentCase):
    def test_burst_of_slow_commands_is_answered_once_each_and_the_link_lives(self):
        # The remote command that every build allows, as a stand-in that takes a while.
        env = self.stub_tools(ping='sleep %d\necho "PING $*"' % COMMAND_SECONDS)
        proc = self.start_cloud_agent(env=env)
        self.wait_registered()
        self.box.wait_for_output("Successfully Connected to Velmora cloud")
        before = threads_of(proc.pid)

        rids = ["storm-%d" % i for i in range(REQUESTS)]
        frames = [request("ExecuteRemoteCommand", rid, {"cmd": ["ping", "-c", "1", "127.0.0.1"]})
                  for rid in rids]
        start_index = len(self.sim.log)
        burst_at = time.time()
        self.assertTrue(self.sim.command({"cmd": "burst", "json": frames})["ok"])

        wanted = set(rids)
        answers = {}
        most = before
        seen = start_index
        pings = 0
        next_ping = time.monotonic()
        quick_sent = None
        deadline = time.monotonic() + 120
        while len(answers) < REQUESTS and time.monotonic() < deadline:
            most = max(most, threads_of(proc.pid))
            log = self.sim.log
            for entry in log[seen:]:
                record = entry.get("json")
                if isinstance(record, dict) and record.get("requestId") in wanted:
                    answers.setdefault(record["requestId"], []).append(entry)
            seen = len(log)
            if time.monotonic() >= next_ping:
                pong = self.sim.command({"cmd": "ping", "data": "storm-%d" % pings, "timeout": 2})
                self.assertTrue(pong.get("pong"), "ping %d of the storm: %s\n%s"
                                % (pings, pong, self.box.output()[-3000:]))
                pings += 1
                next_ping = time.monotonic() + 1
            # A quick request while the long lane is full is answered at once.
            if quick_sent is None and time.time() - burst_at > COMMAND_SECONDS:
                quick_sent = time.time()
                self.sim.command({"cmd": "send", "json": request("GetStats", "storm-quick", {})})
            time.sleep(0.02)
        self.assertIsNone(proc.poll(), self.box.output()[-3000:])
        missing = sorted(set(rids) - set(answers))
        self.assertEqual(missing, [], "%d unanswered" % len(missing))

        refused = set()
        for rid in rids:
            entries = answers[rid]
            self.assertEqual(len(entries), 1, entries)
            record = entries[0]["json"]
            self.assertEqual(record["type"], "ExecuteRemoteCommandResponse", record)
            self.assertIn(record["state"], ("Completed", "Failed"), record)
            if record["state"] == "Failed":
                self.assertEqual(record["data"], {"message": "agent busy"}, record)
                # At once: before the first command admitted could have finished.
                self.assertLess(entries[0]["ts"] - burst_at, COMMAND_SECONDS, record)
                refused.add(rid)
            else:
                self.assertIn("PING -c 1 127.0.0.1", record["data"]["stdout"], record)
        out = self.box.output()
        self.assertEqual(set(BUSY_LINE.findall(out)), refused, out[-3000:])
        self.assertEqual(len(BUSY_LINE.findall(out)), len(refused))
        self.assertEqual(REQUESTS - len(refused), LONG_RUNNING + LONG_WAITING)

        self.assertIsNotNone(quick_sent)
        quick = [e for e in self.sim.log[start_index:]
                 if isinstance(e.get("json"), dict) and e["json"].get("requestId") == "storm-quick"]
        self.assertEqual(len(quick), 1, [e["json"]["type"] for e in quick])
        self.assertLess(quick[0]["ts"] - quick_sent, 1, "quick request answered after %.1f s"
                        % (quick[0]["ts"] - quick_sent))

        # One link all along: registered once, never re-dialled, no read error; the device
        # kept pinging too.
        log = self.sim.log
        self.assertEqual([e["event"] for e in log if e.get("event") in ("connect", "disconnect")],
                         ["connect"], out[-3000:])
        self.assertEqual(sum(1 for e in log if isinstance(e.get("json"), dict)
                             and e["json"].get("@class") == CLIENT_CONNECT), 1)
        self.assertNotIn("Error during read", out)
        self.assertTrue(any(e.get("event") == "ping" for e in log[start_index:]), out[-3000:])
        self.assertTrue(self.sim.command({"cmd": "ping", "timeout": 5})["pong"])
        self.assertLessEqual(most, MAX_THREADS, "threads before the storm: %d" % before)
        print("\nthreads: %d before the storm, %d at most during it; %d pings answered; "
              "%d refused" % (before, most, pings, len(refused)))


if __name__ == "__main__":
    unittest.main()
