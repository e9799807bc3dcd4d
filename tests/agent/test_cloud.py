"""The agent started from the command line against the cloud simulator over TLS: the
cloud-connect switch, registration, statistics and requests, end to end."""

import json
import os
import sys
import time
import unittest

from agent.agentproc import Sandbox

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "sim"))
from cloudsim.cloudsim import CloudSim, make_ca  # noqa: E402

CLIENT_CONNECT = "com.quorbel.ws.common.ClientConnect"


class CloudTest(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()
        self.addCleanup(self.box.close)
        ca, cert, key = make_ca(self.box.path("cloud"))
        self.sim = CloudSim(cert, key, record=self.box.path("cloud/records.jsonl"))
        self.sim.start()
        self.addCleanup(self.sim.stop)
        self.ca = ca
        # The device's own tools, as the simulated device has them.
        sim_device = os.path.join(os.path.dirname(__file__), "..", "..", "sim", "device")
        for rel in ("sbin/ifconfig", "sbin/route", "velm/bin/usageModify",
                    "velm/scripts/reboot.sh", "etc/os-release", "velm/etc/RadioCrashCnt"):
            with open(os.path.join(sim_device, rel)) as f:
                path = self.box.write(rel, f.read())
            os.chmod(path, 0o755)

    def start_agent(self, cloudmanaged):
        if cloudmanaged is None:
            self.box.write("velm/etc/config.cfg", "net/mtu=1500\n")
        else:
            self.box.write("velm/etc/config.cfg", "agent/cloudmanaged=%s\n" % cloudmanaged)
        return self.box.start(self.box.base_args(url=self.sim.url(), cert=self.ca))

    def wait(self, timeout=30, **criteria):
        answer = self.sim.command(dict(cmd="wait", timeout=timeout, **criteria))
        return answer.get("record")

    def send(self, type_, request_id, data=None):
        self.sim.command({"cmd": "send", "json": {
            "requestId": request_id, "deviceId": "SN-TEST-1", "type": type_,
            "@class": "com.velmora.cloud.Request", "state": "None", "partial": False,
            "data": data}})

    def test_switch_absent_never_connects(self):
        self.start_agent(None)
        self.box.wait_for_output("verifyConnectCondition string is: \n")
        self.assertIsNone(self.wait(timeout=3, event="connect"))

    def test_switch_on_registers_reports_and_answers(self):
        self.start_agent("true")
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
        self.start_agent("true")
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
        self.start_agent("true")
        self.assertIsNotNone(self.wait(**{"class": CLIENT_CONNECT}), self.box.output())
        self.send("GetConfiguration", "gc-1")
        reply = self.wait(type="GetConfigurationResponse")
        self.assertIsNotNone(reply, self.box.output())
        data = reply["json"]["data"]
        self.assertEqual(data["agent"], {"cloudmanaged": "true"})
        self.assertEqual(set(data["agentVersion"]), {"Version", "BuildId", "VcsId", "BuildTime"})


if __name__ == "__main__":
    unittest.main()
