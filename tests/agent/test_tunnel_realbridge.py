"""The agent's tunnels through Debian's real VPN bridge: the start-up set-up bridging eth0, an
"OpenTunnel" from the cloud simulator that brings a cascade to a real VPN server online and
carries traffic to the device's LAN, and a "CloseTunnel" that removes it and stops the bridge.
Runs as root in namespaces of its own (tests/agent/realbridge.py)."""

import json
import os
import unittest

from agent import realbridge
from agent.cloudcase import CloudAgentCase
from agent.realbridge import normalise

NAME = "c1"


class RealBridgeTunnel(CloudAgentCase):
    @classmethod
    def setUpClass(cls):
        cls.bridge = realbridge.RealBridge(admin_port=443)
        cls.addClassCleanup(cls.bridge.close)
        cls.bridge.start()

    def setUp(self):
        super().setUp()
        self.addCleanup(self.bridge.stop_bridge)
        path = self.bridge.install(self.box.root) + ":" + os.environ["PATH"]
        self.work = self.box.path("work")
        os.makedirs(self.work)
        # Its own process namespace: the agent's process search sees only the bridge it
        # started, and the agent takes everything it started with it when it ends.
        self.start_cloud_agent(env=self.box.env(PATH=path), cwd=self.work,
                               extra_args=["--tunnel-interface-port", self.bridge.interface],
                               prefix=("unshare", "--pid", "--fork", "--kill-child",
                                       "--mount-proc"))
        self.wait_registered()

    def tunnel_state(self):
        with open(self.box.path("velm/bin/agentInfo.json")) as f:
            return json.load(f)["TunnelState"]

    def reply(self, type_, request_id, data):
        self.send(type_, request_id, data)
        record = self.wait(timeout=120, type=type_ + "Response")
        self.assertIsNotNone(record, self.box.output())
        return record["json"]["data"]["message"]

    def test_open_carry_and_close(self):
        # The set-up ends by stopping the bridge; the bridge list showed eth0 operating.
        self.box.wait_for_output("Stopped VPN Bridge successfully", timeout=120)
        self.assertIn("Bridge ready to be configured", self.box.output())
        self.assertFalse(self.bridge.bridge_pids())
        self.assertFalse(self.bridge.ping_lan(within=2), "the LAN is reachable without a tunnel")

        message = self.reply("OpenTunnel", "o1", {
            "DestinationServer": realbridge.SERVER,
            "DestinationPort": str(realbridge.SERVER_PORT), "ConnectionName": NAME,
            "TunnelName": realbridge.HUB, "Username": realbridge.USER,
            "Password": realbridge.PASSWORD})
        self.assertEqual(message, "Tunnel Connection Created Successfully: " + NAME,
                         self.box.output())
        self.assertEqual(self.tunnel_state()["tunnelOpState"], "up")
        self.assertEqual(self.tunnel_state()["connectionName"], NAME)
        self.assertTrue(self.bridge.ping_lan(within=20), "no traffic through the tunnel")
        rc, out = self.bridge.vpncmd(["hub bridge", "cascadelist"])
        self.assertEqual(rc, 0, out)
        self.assertIn("online (established)", normalise(out))
        self.assertNotIn(realbridge.PASSWORD, self.box.output())

        self.assertEqual(self.reply("CloseTunnel", "c1", {"ConnectionName": NAME}),
                         "Tunnel Deleted Successfully", self.box.output())
        self.assertEqual(self.tunnel_state()["tunnelOpState"], "down")
        self.assertFalse(self.bridge.bridge_pids())
        self.assertFalse(self.bridge.ping_lan(within=2), "the tunnel outlived CloseTunnel")


if __name__ == "__main__":
    unittest.main()
