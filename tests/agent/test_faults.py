"""The agent against a cloud that misbehaves the way real networks and services do: outages,
peers that stall a handshake, and input the agent does not expect."""

import json
import os
import select
import socket
import time
import unittest

from agent.agentproc import UnixHTTPConnection, http_get
from agent.cloudcase import CLIENT_CONNECT, CloudAgentCase

INI = "opt/velmora/agent/bin/agent_config_test.ini"
# The agent's pause after a failed connection attempt, and the most its random part adds.
RETRY = 10
SPREAD = RETRY / 2


class FaultCase(CloudAgentCase):
    def start_with_ini(self, ini, url=None, cloudmanaged="true"):
        self.box.write(INI, ini)
        self.box.write("velm/etc/config.cfg", "agent/cloudmanaged=%s\n" % cloudmanaged)
        return self.box.start(self.box.base_args(url=url or self.sim.url(), cert=self.ca))

    def records(self, since=0):
        return self.sim.command({"cmd": "records", "since": since})["records"]

    def state(self):
        with open(self.box.path("velm/bin/agentInfo.json")) as f:
            return json.load(f)["Connection"]["state"]

    def await_state(self, want, timeout=5):
        deadline = time.monotonic() + timeout
        while self.state() != want and time.monotonic() < deadline:
            time.sleep(0.05)
        return self.state()

    def assert_alive(self, proc):
        self.assertIsNone(proc.poll(), self.box.output())


class OutageTest(FaultCase):
    def test_service_away_and_back_registration_first_stats_resume_once(self):
        # Statistics every second: during the outage their sender waits on the connection.
        proc = self.start_with_ini("[Stats]\nStatsFrequency = 1\n")
        self.wait_registered()
        self.assertIsNotNone(self.wait(type="StatsNotify", timeout=15), self.box.output())

        self.assertTrue(self.sim.command({"cmd": "outage", "seconds": 3})["ok"])
        back = self.wait(event="back", timeout=10)
        self.assertIsNotNone(back)
        # The agent's first attempt after the drop failed; the next comes 10 to 15 s later.
        connect = self.wait(event="connect", timeout=RETRY + SPREAD + 5)
        self.assertIsNotNone(connect, self.box.output())
        time.sleep(3.5)
        mine = [r for r in self.records(connect["n"]) if r["conn"] == connect["conn"]]
        texts = [r["json"] for r in mine if "event" not in r]
        self.assertGreater(len(texts), 1, mine)
        self.assertEqual(texts[0]["@class"], CLIENT_CONNECT, texts[:3])
        self.assertEqual(sum(1 for t in texts if t.get("@class") == CLIENT_CONNECT), 1)
        # Statistics resume, from one loop: about one a second, not two.
        stats = [r["ts"] for r in mine if "event" not in r and r["json"].get("type") == "StatsNotify"]
        self.assertGreaterEqual(len(stats), 2, mine)
        self.assertLessEqual(len(stats), 6, mine)
        self.assertEqual(self.await_state("connected"), "connected")
        # The registration (system information, gathered by programs) is built for links that
        # are up only: the attempts refused during the outage built none.
        self.assertEqual(self.box.output().count("Registering device"),
                         sum(1 for r in self.records(0) if r.get("event") == "connect"),
                         self.box.output()[-3000:])
        self.assert_alive(proc)

    def test_switch_off_while_unreachable_takes_effect_at_once(self):
        proc = self.start_with_ini("[Stats]\nStatsFrequency = 300\n")
        self.wait_registered()
        self.box.wait_for_output("Successfully Connected to Velmora cloud")
        self.assertTrue(self.sim.command({"cmd": "outage", "seconds": 60})["ok"])
        self.assertEqual(self.await_state("failed"), "failed")

        self.box.write("velm/etc/config.cfg", "agent/cloudmanaged=false\n")
        self.box.wait_for_output("No cloud connection, DeactivateAgent not sent", timeout=4)
        self.box.wait_for_output("Cloud connection switched off; no further attempts", timeout=4)
        self.assertEqual(self.await_state("disconnected"), "disconnected")

        # The file watch goes on: a later edit is seen, and switching on connects again.
        self.assertTrue(self.sim.command({"cmd": "back"})["ok"])
        self.assertIsNone(self.wait(event="connect", timeout=1.5))
        self.box.write("velm/etc/config.cfg", "agent/cloudmanaged=true\n")
        self.assertIsNotNone(self.wait(**{"class": CLIENT_CONNECT}, timeout=5), self.box.output())
        self.assertIsNone(self.wait(type="DeactivateAgent", timeout=0.5))
        self.assert_alive(proc)


class StalledPeerTest(FaultCase):
    def test_stalled_tls_and_upgrade_fail_the_attempt_and_retry(self):
        # The usual spread on one stage; none on the other, where the pause is exactly RETRY.
        for stage, spread, ini in (("tls", SPREAD, ""), ("upgrade", 0, "RetrySpread = 0\n")):
            with self.subTest(stage=stage):
                listener = self.sim.command({"cmd": "stall_listener", "stage": stage})
                proc = self.start_with_ini("[Connection]\nHandshakeTimeout = 1\n" + ini,
                                           url=listener["url"])
                first = self.wait(event="stalled", timeout=10)
                self.assertIsNotNone(first, self.box.output())
                self.box.wait_for_output("FAILED to connect to server: ", timeout=5)
                self.assertIn("i/o timeout", self.box.output())
                self.assertEqual(self.await_state("failed"), "failed")
                # The attempt ends after the 1 s limit; the next follows the pause.
                second = self.wait(event="stalled", timeout=RETRY + SPREAD + 5)
                self.assertIsNotNone(second, self.box.output())
                self.assertGreaterEqual(second["ts"] - first["ts"], RETRY + 1)
                self.assertLess(second["ts"] - first["ts"], RETRY + spread + 2.5)
                self.assertNotIn("Invalid Connection RetrySpread", self.box.output())
                self.assert_alive(proc)
                proc.kill()
                proc.wait()


# Requests whose "data" is an object of the wrong shape: every field the handler reads has a
# wrong JSON type. The wire reader takes them; the handlers must answer or log, not fall over.
WRONG_SHAPES = {
    "GetConfiguration": [None, {"unexpected": [None]}],
    "SetConfiguration": [{}, {"net": 7}, {"net": {"mtu": [1]}}, {"web": {"pass": 5}}],
    "GetStats": [{"unexpected": 1.5}],
    "SetActivation": [None, {"activationKey": 5, "activationState": []}],
    "ExecuteRemoteCommand": [None, {"cmd": "ls"}, {"cmd": [1, None]}],
    "GetLogs": [{"unexpected": True}],
    "CloseTunnel": [None, {"ConnectionName": 7}],
}


class BadInputTest(FaultCase):
    def answered(self, request_id, timeout=10):
        """Whether the agent has sent a record with this request id (searched from the start)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if any("event" not in r and isinstance(r["json"], dict)
                   and r["json"].get("requestId") == request_id for r in self.records()):
                return True
            time.sleep(0.1)
        return False

    def test_unknown_types_and_wrong_shapes_are_logged_or_answered_on_the_same_connection(self):
        proc = self.start_with_ini("[Stats]\nStatsFrequency = 300\n")
        self.wait_registered()
        self.box.wait_for_output("Successfully Connected to Velmora cloud")
        self.sim.command({"cmd": "unknown"})
        for type_, shapes in WRONG_SHAPES.items():
            for i, data in enumerate(shapes):
                self.send(type_, "%s-shape-%d" % (type_, i), data)
        self.send("GetStats", "after-1")
        self.assertTrue(self.answered("after-1"), self.box.output())
        self.assertTrue(self.answered("SetConfiguration-shape-1"), self.box.output())
        self.assertTrue(self.answered("ExecuteRemoteCommand-shape-2"), self.box.output())
        self.assertIsNone(self.wait(event="disconnect", timeout=0.5))
        out = self.box.output()
        # Names the agent does not know read as the type without a name.
        self.assertGreaterEqual(out.count("Received unknown message type: \n"), 2, out)
        self.assertIn("Received unknown message type: StatsNotify", out)
        self.assertIn("Received unknown message type: DeactivateAgent", out)
        self.assert_alive(proc)

    def test_bad_frames_end_the_connection_and_the_device_registers_again(self):
        proc = self.start_with_ini("[Stats]\nStatsFrequency = 300\n")
        self.wait_registered()
        # Over 4096 bytes, malformed JSON, and "data" of every JSON type but an object or
        # null: each ends the connection; the device is back at once and registers first.
        bad = [({"cmd": "oversize", "bytes": 5000}, "read limit"),
               ({"cmd": "send", "text": '{"type": "GetStats", '}, "")]
        for i, data in enumerate([True, 7, 7.5, "text", [1, "two"]]):
            bad.append(({"cmd": "send", "json": {
                "requestId": "wire-%d" % i, "deviceId": "SN-TEST-1", "type": "GetStats",
                "@class": "com.velmora.cloud.Request", "state": "None", "partial": False,
                "data": data}}, 'into "data"'))
        for command, logged in bad:
            with self.subTest(command=command):
                self.assertTrue(self.sim.command(command)["ok"])
                gone = self.wait(event="disconnect", timeout=5)
                self.assertIsNotNone(gone, self.box.output())
                connect = self.wait(event="connect", timeout=5)
                self.assertIsNotNone(connect, self.box.output())
                self.wait_registered()
                first = next(r for r in self.records(connect["n"])
                             if r["conn"] == connect["conn"] and "event" not in r)
                self.assertEqual(first["json"]["@class"], CLIENT_CONNECT)
        out = self.box.output()
        self.assertEqual(out.count("Error during read: "), len(bad), out)
        self.assertIn('Error during read: cannot read boolean into "data"', out)
        self.assertFalse(self.answered("wire-0", timeout=0.2))
        self.assert_alive(proc)


# Connections the local API serves at once.
API_CAP = 64


def open_files(pid):
    """(descriptors open, soft limit, hard limit) of process `pid`."""
    with open("/proc/%d/limits" % pid) as f:
        line = next(l for l in f if l.startswith("Max open files"))
    soft, hard = (int(v) for v in line.split()[3:5])
    return len(os.listdir("/proc/%d/fd" % pid)), soft, hard


class ApiCrowdTest(FaultCase):
    def reply(self, type_, request_id):
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            record = self.wait(type=type_, timeout=max(0.1, deadline - time.monotonic()))
            if record is None or record["json"]["requestId"] == request_id:
                return record
        return None

    def test_idle_api_clients_leave_the_cloud_side_its_descriptors(self):
        # A soft limit of 128 that the agent raises to its hard limit of 256; 300 idle clients
        # would use up even that without the API's cap.
        proc = self.start_cloud_agent(prefix=("prlimit", "--nofile=128:256", "--"))
        self.wait_registered()
        sock_path = self.box.path("var/run/agent.sock")
        unix = lambda: UnixHTTPConnection(sock_path)
        self.assertEqual(http_get(unix, "/status")[0], 200)
        before, soft, hard = open_files(proc.pid)
        self.assertEqual((soft, hard), (256, 256))
        self.assertIn("Open-file limit raised from 128 to 256", self.box.output())

        clients = []
        self.addCleanup(lambda: [c.close() for c in clients])
        for _ in range(300):
            c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            c.connect(sock_path)
            c.setblocking(False)
            clients.append(c)
        # Clients beyond the cap are closed at once: wait until the agent has been through them.
        refused = set()
        deadline = time.monotonic() + 20
        while len(refused) < len(clients) - API_CAP and time.monotonic() < deadline:
            ready, _, _ = select.select([c for c in clients if c not in refused], [], [], 0.5)
            for c in ready:
                try:
                    if c.recv(1) == b"":
                        refused.add(c)
                except ConnectionError:
                    refused.add(c)
        self.assertEqual(len(refused), len(clients) - API_CAP, self.box.output())
        crowded = open_files(proc.pid)[0]
        self.assertLessEqual(crowded, before + API_CAP + 4, (before, crowded))

        # The cloud side still has descriptors for a command's pipes and for ifconfig.
        self.send("ExecuteRemoteCommand", "rc-crowd", {"cmd": ["ping", "-c", "1", "127.0.0.1"]})
        reply = self.reply("ExecuteRemoteCommandResponse", "rc-crowd")
        self.assertIsNotNone(reply, self.box.output())
        self.assertEqual(reply["json"]["state"], "Completed", reply)
        self.assertIn("1 packets transmitted", reply["json"]["data"]["stdout"])
        self.send("GetStats", "gs-crowd")
        stats = self.reply("StatsNotify", "gs-crowd")
        self.assertIsNotNone(stats, self.box.output())
        self.assertEqual(stats["json"]["data"]["lan"]["name"], "eth0", stats)
        self.assertEqual(stats["json"]["data"]["wan"]["name"], "wwan0", stats)

        # While the crowd stays, a newcomer is turned away at once rather than left waiting.
        with self.assertRaises(ConnectionError):
            http_get(unix, "/status")
        self.assertEqual(
            self.box.output().count("Local status API: 64 connections open, refusing new ones"),
            1, self.box.output())

        # Once the crowd has gone, clients are served again; the first one served after the
        # agent has seen at least half of the closes says so in the log.
        for c in clients:
            c.close()
        again = "Local status API: accepting connections again after refusing "
        deadline = time.monotonic() + 10
        while True:
            try:
                self.assertEqual(http_get(unix, "/status")[0], 200)
                if again in self.box.output():
                    break
            except ConnectionError:
                pass
            if time.monotonic() > deadline:
                self.fail("not served again:\n" + self.box.output())
            time.sleep(0.05)
        self.assert_alive(proc)


if __name__ == "__main__":
    unittest.main()
