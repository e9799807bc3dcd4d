"""A process-level test case with the real agent in a sandbox and the cloud simulator."""

import os
import signal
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

    def stub_tools(self, **scripts):
        """Puts each script (shell text after the #! line) in bin/ of the sandbox as the tool of
        that name and gives the agent's environment with bin/ first on PATH. Each run notes its
        pid in bin/<name>.pids; a script that ends in `exec sleep ...` is a single process, so
        whatever of it outlives the agent is ended by pid at clean-up."""
        bin_dir = self.box.path("bin")
        for name, body in scripts.items():
            path = self.box.write("bin/" + name, "#!/bin/sh\necho $$ >> %s/%s.pids\n%s\n"
                                  % (bin_dir, name, body))
            os.chmod(path, 0o755)
        if not hasattr(self, "_stubs"):
            self._stubs = set()
            self.addCleanup(self._reap_stubs)
        self._stubs.update(scripts)
        return self.box.env(PATH=bin_dir + ":" + os.environ.get("PATH", "/usr/bin:/bin"))

    def stub_runs(self, name):
        """The pids of the runs of stub `name` so far."""
        try:
            with open(self.box.path("bin/%s.pids" % name)) as f:
                return [int(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def _reap_stubs(self):
        pids = [pid for name in self._stubs for pid in self.stub_runs(name)]
        self.box.close()  # the agent first, so that it starts no more
        for pid in pids:
            try:
                with open("/proc/%d/comm" % pid) as f:
                    if f.read().strip() != "sleep":
                        continue
                os.kill(pid, signal.SIGKILL)
            except (FileNotFoundError, ProcessLookupError):
                pass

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
