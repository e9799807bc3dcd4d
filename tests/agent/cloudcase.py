"""A process-level test case with the real agent in a sandbox and the cloud simulator."""

import os
import sys
import unittest

from agent.agentproc import Sandbox

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "sim"))
from cloudsim.cloudsim import CloudSim, make_ca  # noqa: E402

CLIENT_CONNECT = "com.quorbel.ws.common.ClientConnect"

# The device's own tools, as the simulated device has them.
DEVICE_TOOLS = ("sbin/ifconfig", "sbin/route", "velm/bin/usageModify", "velm/bin/cfgModify",
                "velm/scripts/reboot.sh", "velm/scripts/cryptoPassword.sh", "etc/os-release",
                "velm/etc/RadioCrashCnt")


class CloudAgentCase(unittest.TestCase):
    """setUp gives `box` (the sandbox with the device tools), `sim` (started) and `ca`."""

    def setUp(self):
        self.box = Sandbox()
        self.addCleanup(self.box.close)
        self.ca, cert, key = make_ca(self.box.path("cloud"))
        self.sim = CloudSim(cert, key, record=self.box.path("cloud/records.jsonl"))
        self.sim.start()
        self.addCleanup(self.sim.stop)
        self.box.copy_device(*DEVICE_TOOLS)

    def start_cloud_agent(self, cloudmanaged="true", extra_args=(), env=None, cwd=None,
                          prefix=()):
        """Starts the agent with "agent/cloudmanaged" as given (None: no such key), behind
        the command `prefix` if one is given."""
        if cloudmanaged is None:
            self.box.write("velm/etc/config.cfg", "net/mtu=1500\n")
        else:
            self.box.write("velm/etc/config.cfg", "agent/cloudmanaged=%s\n" % cloudmanaged)
        return self.box.start(self.box.base_args(url=self.sim.url(), cert=self.ca)
                              + list(extra_args), env=env, cwd=cwd, prefix=prefix)

    def wait(self, timeout=30, **criteria):
        """The next record the agent sent that matches (event, type, class); None on timeout."""
        answer = self.sim.command(dict(cmd="wait", timeout=timeout, **criteria))
        return answer.get("record")

    def wait_registered(self):
        self.assertIsNotNone(self.wait(**{"class": CLIENT_CONNECT}), self.box.output())

    def send(self, type_, request_id, data=None):
        self.sim.command({"cmd": "send", "json": {
            "requestId": request_id, "deviceId": "SN-TEST-1", "type": type_,
            "@class": "com.velmora.cloud.Request", "state": "None", "partial": False,
            "data": data}})
