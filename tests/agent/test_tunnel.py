"""Remote-access tunnels end to end with the VPN bridge stand-ins: the agent's bridge set-up at
start, "OpenTunnel" and "CloseTunnel" from the cloud simulator, the recorded tunnel state,
and the cloud-connect switch closing an open tunnel. Runs in a network namespace of its own
(the bridge's default listener ports are the namespace's)."""

import json
import os
import time
import unittest

from agent.cloudcase import CloudAgentCase

SIM_BIN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "sim", "bin")
PASSWORD = "s3cret-pw"


def open_data(name, **over):
    data = {"DestinationServer": "vpn.example.net", "DestinationPort": "443",
            "ConnectionName": name, "TunnelName": "hub1", "Username": "device",
            "Password": PASSWORD}
    data.update(over)
    return data


class TunnelTest(CloudAgentCase):
    def setUp(self):
        super().setUp()
        self.box.copy_device("sbin/vpnbridge")
        self.state = self.box.path("var/lib/vpnbridge-sim")
        os.makedirs(self.state)
        self.addCleanup(self.kill_daemon)
        self.work = self.box.path("work")
        os.makedirs(self.work)

    def kill_daemon(self):
        try:
            with open(os.path.join(self.state, "daemon.pid")) as f:
                os.kill(int(f.read()), 9)
        except (FileNotFoundError, ValueError, ProcessLookupError):
            pass

    def knob(self, name, text=""):
        with open(os.path.join(self.state, name), "w") as f:
            f.write(text)

    def start_agent(self, wait_setup=True):
        env = self.box.env(PATH=SIM_BIN + ":" + os.environ["PATH"])
        self.start_cloud_agent(env=env, cwd=self.work)
        self.wait_registered()
        if wait_setup:
            # The set-up ends by stopping the bridge.
            self.box.wait_for_output("Stopped VPN Bridge successfully", timeout=30)

    def vpncmd_runs(self):
        """The command lists of every vpncmd run so far, in order."""
        runs = []
        with open(self.box.path("velm/logs/vpncmd.calls")) as f:
            for line in f.read().splitlines():
                if line.startswith("-- vpncmd"):
                    runs.append([])
                else:
                    runs[-1].append(line)
        return runs

    def bridge_calls(self):
        with open(self.box.path("velm/logs/vpnbridge.calls")) as f:
            return [line.split()[0] for line in f.read().splitlines()]

    def reply(self, type_, request_id, data):
        self.send(type_, request_id, data)
        record = self.wait(timeout=60, type=type_ + "Response")
        self.assertIsNotNone(record, self.box.output())
        m = record["json"]
        self.assertEqual((m["requestId"], m["state"]), (request_id, "Failed"))
        return m["data"]["message"]

    def tunnel_state(self):
        with open(self.box.path("velm/bin/agentInfo.json")) as f:
            return json.load(f)["TunnelState"]

    def test_setup_open_and_close(self):
        # 1194 is closed at start: only the open default listeners are deleted.
        with open(os.path.join(self.state, "config.json"), "w") as f:
            json.dump({"listeners": {"443": True, "992": True, "1194": False, "5555": True},
                       "bridges": [], "cascades": {}}, f)
        self.start_agent()
        self.assertEqual(self.vpncmd_runs(), [
            ["listenercreate 443", "listenerenable 443", "listenerdelete 992",
             "listenerdelete 5555"],
            ["bridgecreate bridge /device:eth0"],
            ["bridgelist"],
            ["hub bridge", "cascadelist"],
        ])
        self.assertEqual(self.bridge_calls(), ["start", "stop"])
        self.send("GetStats", "s1")
        stats = self.wait(type="StatsNotify")
        while stats is not None and stats["json"].get("requestId") != "s1":
            stats = self.wait(type="StatsNotify")
        self.assertIsNotNone(stats, self.box.output())
        self.assertIs(stats["json"]["data"]["allowTunnel"], True)

        self.assertEqual(self.reply("OpenTunnel", "o1", open_data("c1")),
                         "Tunnel Connection Created Successfully: c1")
        self.assertEqual(self.tunnel_state()["tunnelOpState"], "up")
        self.assertEqual(self.tunnel_state()["connectionName"], "c1")
        self.assertEqual(self.vpncmd_runs()[-1], [
            "hub bridge",
            "cascadecreate c1 /server:vpn.example.net:443 /hub:hub1 /username:device",
            "cascadepasswordset c1 /password:*** /type:standard",
            "CascadeEncryptEnable c1", "CascadeCompressEnable c1",
            "Cascadepolicyset c1 /NAME:DHCPFilter /VALUE:yes", "Cascadeonline c1",
            "ConfigGet vpn_bridge.config", "ConfigSet vpn_bridge.config"])
        # The command file held the password: gone after the run, and never in the log.
        self.assertFalse(os.path.exists(os.path.join(self.work, "configfile.txt")))
        self.assertNotIn(PASSWORD, self.box.output())

        self.assertEqual(self.reply("CloseTunnel", "c1", {"ConnectionName": "c1"}),
                         "Tunnel Deleted Successfully")
        self.assertEqual(self.tunnel_state()["tunnelOpState"], "down")
        self.assertIn(["hub bridge", "cascadedelete c1"], self.vpncmd_runs())
        self.assertEqual(self.bridge_calls(), ["start", "stop", "start", "stop"])

    def test_failures_are_answered(self):
        self.start_agent()
        cases = [
            ("OpenTunnel", open_data("c1", DestinationPort=443),
             "Invalid data from tunnel service: "),
            # A line break would add an administration command of the sender's choosing.
            ("OpenTunnel", open_data("c1", TunnelName="hub1\nlistenerdelete 443"),
             "Invalid data from tunnel service: "),
            ("CloseTunnel", {}, "Unable to retreive ConnectionName <nil>"),
            ("CloseTunnel", {"ConnectionName": ""},
             "FAILED: Unable to Delete the Tunnel - missing connectionName"),
            # The bridge runs only while a tunnel is open: nothing answers the tool.
            ("CloseTunnel", {"ConnectionName": "nosuch"},
             "FAILED: failed to delete: exit status 1"),
        ]
        for i, (type_, data, message) in enumerate(cases):
            self.assertEqual(self.reply(type_, "f%d" % i, data), message)
        self.assertFalse(any("listenerdelete 443" in run for run in self.vpncmd_runs()))

        self.knob("cascade-create-fail")
        self.assertEqual(self.reply("OpenTunnel", "f9", open_data("c2")),
                         "FAILED: Cascade Connection creation failed c2")
        self.assertEqual(self.tunnel_state()["tunnelOpState"], "failed")
        # The half-made connection is removed and the bridge stopped again.
        self.assertIn(["hub bridge", "cascadedelete c2"], self.vpncmd_runs())
        self.assertEqual(self.bridge_calls()[-1], "stop")

    def test_requests_wait_for_the_bridge_set_up(self):
        self.knob("start-fail")
        self.start_agent(wait_setup=False)
        self.assertEqual(self.reply("OpenTunnel", "o1", open_data("c1")),
                         "FAILED: Tunnel bridge is not ready")
        self.assertEqual(self.tunnel_state()["tunnelOpState"], "failed")

    def test_eleven_requests_are_answered_in_order(self):
        self.start_agent()
        ids = ["q%02d" % i for i in range(11)]
        self.send("OpenTunnel", ids[0], open_data("c1"))
        for request_id in ids[1:]:
            # Apart, so that each reaches the queue in the order it was sent.
            time.sleep(0.05)
            self.send("CloseTunnel", request_id, {"ConnectionName": ""})
        answered = []
        while len(answered) < len(ids):
            record = self.wait(timeout=60)
            self.assertIsNotNone(record, self.box.output())
            m = record.get("json") or {}
            if str(m.get("type", "")).endswith("TunnelResponse"):
                answered.append(m["requestId"])
        self.assertEqual(answered, ids)

    def test_switching_cloud_management_off_closes_the_tunnel(self):
        self.start_agent()
        self.assertEqual(self.reply("OpenTunnel", "o1", open_data("c1")),
                         "Tunnel Connection Created Successfully: c1")
        self.box.write("velm/etc/config.cfg", "agent/cloudmanaged=false\n")
        self.assertIsNotNone(self.wait(type="DeactivateAgent"), self.box.output())
        self.assertEqual(self.tunnel_state()["tunnelOpState"], "down")
        self.assertIn(["hub bridge", "cascadedelete c1"], self.vpncmd_runs())


if __name__ == "__main__":
    unittest.main()
