"""The agent started from the command line against the cloud simulator over TLS: the
cloud-connect switch, registration, statistics and requests, end to end."""

import json
import os
import time
import unittest

from agent.cloudcase import CLIENT_CONNECT, CloudAgentCase


class CloudTest(CloudAgentCase):
    def test_switch_absent_never_connects(self):
        self.start_cloud_agent(None)
        self.box.wait_for_output("verifyConnectCondition string is: \n")
        self.assertIsNone(self.wait(timeout=3, event="connect"))

    def test_switch_on_registers_reports_and_answers(self):
        self.start_cloud_agent("true")
        registration = self.wait(**{"class": CLIENT_CONNECT})
        self.assertIsNotNone(registration, self.box.output())
        self.assertEqual(registration["json"]["clientId"], "SN-TEST-1")
        self.assertEqual(registration["json"]["clientAttributes"]["serialNumber"], "SN-TEST-1")

        self.send("GetStats", "gs-1")
        reply = self.wait(type="StatsNotify")
        self.assertIsNotNone(reply, self.box.output())
        self.assertEqual(reply["json"]["requestId"], "gs-1")
        self.assertEqual(reply["json"]["data"]["system"]["serialNumber"], "SN-TEST-1")

        self.send("Reboot", "rb-1")
        deadline = time.monotonic() + 10
        calls = self.box.path("velm/logs/reboot.calls")
        while not os.path.exists(calls) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertTrue(os.path.exists(calls), self.box.output())

        info = json.loads(self.box.read("velm/bin/agentInfo.json"))
        self.assertEqual(info["Connection"]["state"], "connected")

    def test_switch_off_deactivates_and_back_on_reconnects(self):
        self.start_cloud_agent("true")
        self.assertIsNotNone(self.wait(**{"class": CLIENT_CONNECT}), self.box.output())
        self.box.wait_for_output("Successfully Connected to Velmora cloud")

        # Another program edits the configuration, as the device's pages do.
        self.box.write("velm/etc/config.cfg", "agent/cloudmanaged=false\n")
        notice = self.wait(type="DeactivateAgent")
        self.assertIsNotNone(notice, self.box.output())
        self.assertEqual(notice["json"]["deviceId"], "SN-TEST-1")
        self.assertIsNotNone(self.wait(event="disconnect"), self.box.output())
        self.assertIsNone(self.wait(timeout=3, event="connect"))
        info = json.loads(self.box.read("velm/bin/agentInfo.json"))
        self.assertEqual(info["Connection"]["state"], "disconnected")

        self.box.write("velm/etc/config.cfg", "agent/cloudmanaged=true\n")
        self.assertIsNotNone(self.wait(**{"class": CLIENT_CONNECT}), self.box.output())

    def test_configuration_is_served(self):
        self.start_cloud_agent("true")
        self.assertIsNotNone(self.wait(**{"class": CLIENT_CONNECT}), self.box.output())
        self.send("GetConfiguration", "gc-1")
        reply = self.wait(type="GetConfigurationResponse")
        self.assertIsNotNone(reply, self.box.output())
        data = reply["json"]["data"]
        self.assertEqual(data["agent"], {"cloudmanaged": "true"})
        self.assertEqual(set(data["agentVersion"]), {"Version", "BuildId", "VcsId", "BuildTime"})

    def wait_file(self, rel, timeout=10):
        deadline = time.monotonic() + timeout
        while not os.path.exists(self.box.path(rel)) and time.monotonic() < deadline:
            time.sleep(0.1)
        with open(self.box.path(rel)) as f:
            return f.read()

    def test_set_configuration_saves_encrypts_and_restarts(self):
        self.start_cloud_agent("true")
        self.assertIsNotNone(self.wait(**{"class": CLIENT_CONNECT}), self.box.output())
        # Refused requests change nothing and restart nothing.
        self.send("SetConfiguration", "bad-1", {"net": {"mtu": 1400}})
        self.send("SetConfiguration", "bad-2", {"web": {"pass": "not base64!"}})
        replies = [self.wait(type="SetConfigurationResponse") for _ in range(2)]
        messages = {r["json"]["requestId"]: r["json"]["data"]["message"] for r in replies}
        self.assertEqual(messages, {"bad-1": "Invalid data: mtu is not a string",
                                    "bad-2": "Encryption error: failed to encrypt pasword"})
        self.assertFalse(os.path.exists(self.box.path("velm/logs/reboot.calls")))

        self.send("SetConfiguration", "set-1",
                  {"net": {"mtu": "1400"}, "web": {"pass": "c2VjcmV0"}})
        pending = self.wait(type="SetConfigurationResponse")
        reboot = self.wait(type="RebootNotify")
        final = self.wait(type="SetConfigurationResponse")
        self.assertEqual((pending["json"]["state"], pending["json"]["partial"],
                          pending["json"]["data"]), ("Pending", True,
                                                     {"message": "Configuration saved"}))
        self.assertLess(pending["n"], reboot["n"])
        self.assertEqual(final["json"]["state"], "Completed")
        self.assertIn("reboot", self.wait_file("velm/logs/reboot.calls"))
        self.assertIn("net/mtu=1400\n", self.box.read("velm/etc/config.cfg"))
        # The password is stored as the device's script turned it, never in the clear.
        self.assertIn("web/pass=FAKEENC:c2VjcmV0", self.box.read("velm/etc/private.cfg"))
        self.assertNotIn("secret", self.box.output())

    def test_outside_edit_is_reported_once(self):
        self.box.write("velm/etc/config.cfg", "agent/cloudmanaged=true\nnet/mtu=1500\n")
        self.box.start(self.box.base_args(url=self.sim.url(), cert=self.ca))
        self.assertIsNotNone(self.wait(**{"class": CLIENT_CONNECT}), self.box.output())
        self.box.wait_for_output("Successfully Connected to Velmora cloud")
        self.box.write("velm/etc/config.cfg", "agent/cloudmanaged=true\nnet/mtu=1400\n")
        update = self.wait(type="UpdateConfigurationNotify")
        self.assertIsNotNone(update, self.box.output())
        self.assertEqual(update["json"]["data"]["net"], {"mtu": "1400"})
        self.assertNotIn("agent", update["json"]["data"])
        self.assertIn("agentVersion", update["json"]["data"])
        self.assertIsNone(self.wait(timeout=2, type="UpdateConfigurationNotify"))

    def test_activation_and_deactivation(self):
        self.start_cloud_agent("true")
        self.assertIsNotNone(self.wait(**{"class": CLIENT_CONNECT}), self.box.output())
        self.box.wait_for_output("Successfully Connected to Velmora cloud")
        self.send("SetActivation", "act-1",
                  {"activationKey": "K-123", "activationState": "ACTIVATED"})
        self.assertEqual(self.wait(type="SetActivationResponse")["json"]["state"], "Completed")
        # Activation sends statistics at once.
        self.assertIsNotNone(self.wait(type="StatsNotify"), self.box.output())
        info = json.loads(self.box.read("velm/bin/agentInfo.json"))
        self.assertEqual(info["Activation"], {"key": "K-123", "status": "ACTIVATED"})

        self.send("SetActivation", "act-2", {"activationKey": "", "activationState": "NOT_ACTIVATED"})
        self.assertIsNotNone(self.wait(type="DeactivateAgent"), self.box.output())
        self.assertIsNotNone(self.wait(event="disconnect"), self.box.output())
        self.assertIn("agent/cloudmanaged=false", self.box.read("velm/etc/config.cfg"))
        self.assertIn("set agent/cloudmanaged false", self.wait_file("velm/logs/cfgModify.calls"))

    def test_remote_commands_and_logs(self):
        self.start_cloud_agent("true")
        self.assertIsNotNone(self.wait(**{"class": CLIENT_CONNECT}), self.box.output())
        self.send("ExecuteRemoteCommand", "rc-1", {"cmd": ["ping", "-c", "1", "127.0.0.1"]})
        reply = self.wait(type="ExecuteRemoteCommandResponse")
        self.assertEqual(reply["json"]["state"], "Completed", reply)
        self.assertIn("1 packets transmitted", reply["json"]["data"]["stdout"])
        self.send("ExecuteRemoteCommand", "rc-2", {"cmd": ["ls"]})
        reply = self.wait(type="ExecuteRemoteCommandResponse")
        self.assertEqual((reply["json"]["state"], reply["json"]["data"]["stderr"]),
                         ("Failed", "Remote command execution is not allowed: [ls]"))
        self.send("GetLogs", "gl-1")
        reply = self.wait(type="GetLogsResponse")
        self.assertEqual((reply["json"]["state"], reply["json"]["data"]),
                         ("Failed", {"err": "GetLogs operation is not supported in this version"}))


if __name__ == "__main__":
    unittest.main()
