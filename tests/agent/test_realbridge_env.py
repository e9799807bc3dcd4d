"""The real-bridge environment proven by hand: Debian's bridge driven the way the agent drives
it (its start program through the device root, vpncmd with a command file), a cascade to the
server brought online, and traffic through it. Runs as root in namespaces of its own."""

import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

from agent import realbridge
from agent.realbridge import normalise

ADMIN_PORT = 8443  # not one of the bridge's defaults: proves the shipped listener
NAME = "tunnel1"


class RealBridgeEnvironment(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.bridge = realbridge.RealBridge(admin_port=ADMIN_PORT)
        cls.addClassCleanup(cls.bridge.close)
        cls.bridge.start()

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="realbridge-root-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.addCleanup(self.bridge.stop_bridge)
        self.env = dict(os.environ, DEVICE_ROOT=self.root,
                        PATH=self.bridge.install(self.root) + ":/usr/sbin:/usr/bin:/sbin:/bin")

    def start_program(self, command):
        p = subprocess.run([os.path.join(self.root, "sbin/vpnbridge"), command], env=self.env,
                           capture_output=True, text=True, timeout=30)
        return p.returncode, normalise(p.stdout)

    def vpncmd(self, commands):
        """As the agent runs it: through the shell and the PATH, from its working directory."""
        with open(os.path.join(self.root, "configfile.txt"), "w") as f:
            f.write("".join(c + "\n" for c in commands))
        p = subprocess.run(["/bin/sh", "-c", "vpncmd /SERVER 127.0.0.1:%d /in:configfile.txt"
                            % ADMIN_PORT], cwd=self.root, env=self.env, capture_output=True,
                           text=True, timeout=120)
        return p.returncode, p.stdout

    def until(self, commands, accept, tries=20):
        """Repeats a run until accept(output) holds; the engine restarts after ConfigSet and
        the bridge's interface can report Error for a moment."""
        out = ""
        for _ in range(tries):
            rc, out = self.vpncmd(commands)
            if rc == 0 and accept(out):
                return out
            time.sleep(0.5)
        self.fail("never accepted:\n" + out)

    def test_cascade_through_the_real_bridge(self):
        rc, out = self.start_program("start")
        self.assertEqual(rc, 0)
        self.assertIn("the softether vpn bridge service has been started.", out)
        self.assertTrue(self.bridge.bridge_pids())
        self.until(["listenerlist"], lambda out: True)
        # The start-up's listener set-up leaves the administration port only.
        rc, out = self.vpncmd(["listenercreate %d" % ADMIN_PORT, "listenerenable %d" % ADMIN_PORT,
                               "listenerdelete 992", "listenerdelete 1194",
                               "listenerdelete 5555"])
        self.assertEqual(rc, 0, out)

        rc, out = self.vpncmd(["bridgecreate bridge /device:" + self.bridge.interface])
        self.assertEqual(rc, 0, out)
        operating = re.compile(re.escape(self.bridge.interface) + r"\s+\|Operating")
        self.until(["bridgelist"], lambda out: operating.search(" ".join(out.split("\n"))))
        self.assertFalse(self.bridge.ping_lan(within=2), "the LAN is reachable without a tunnel")

        rc, out = self.vpncmd([
            "hub bridge",
            "cascadecreate %s /server:%s:%d /hub:%s /username:%s"
            % (NAME, realbridge.SERVER, realbridge.SERVER_PORT, realbridge.HUB, realbridge.USER),
            "cascadepasswordset %s /password:%s /type:standard" % (NAME, realbridge.PASSWORD),
            "CascadeEncryptEnable " + NAME, "CascadeCompressEnable " + NAME,
            "Cascadepolicyset %s /NAME:DHCPFilter /VALUE:yes" % NAME, "Cascadeonline " + NAME,
            "ConfigGet vpn_bridge.config", "ConfigSet vpn_bridge.config"])
        self.assertEqual(rc, 0, out)
        for sentence in ("cascadecreate command - create new cascade connection the command "
                         "completed successfully",
                         "cascadepasswordset command - set user authentication type of cascade "
                         "connection to password authentication the command completed "
                         "successfully"):
            self.assertIn(sentence, normalise(out))

        listing = self.until(["hub bridge", "cascadelist"],
                             lambda out: "Online (Established)" in out)
        self.assertEqual(realbridge.cascade_names(listing), [NAME])
        self.assertTrue(self.bridge.ping_lan(), "no traffic through the tunnel")

        rc, out = self.vpncmd(["hub bridge", "cascadedelete " + NAME])
        self.assertEqual(rc, 0, out)
        self.assertIn("cascadedelete command - delete cascade connection setting the command "
                      "completed successfully.", normalise(out))
        rc, out = self.vpncmd(["hub bridge", "cascadelist"])
        self.assertEqual(realbridge.cascade_names(out), [])
        self.assertFalse(self.bridge.ping_lan(within=2), "the LAN is reachable after the delete")

        rc, out = self.start_program("stop")
        self.assertEqual(rc, 0)
        self.assertRegex(out, "stopping the softether vpn bridge service ... softether vpn "
                              "bridge service has been stopped.")
        self.assertEqual(self.bridge.bridge_pids(), [])

        # Everything went to the scratch state and the call journals.
        self.assertTrue(os.path.exists(self.bridge.bridge_state("vpn_bridge.config")))
        with open(os.path.join(self.root, "velm/logs/vpnbridge.calls")) as f:
            self.assertEqual(f.read(), "start\nstop\n")
        with open(os.path.join(self.root, "velm/logs/vpncmd.calls")) as f:
            calls = f.read()
        self.assertIn("cascadepasswordset %s /password:*** /type:standard" % NAME, calls)
        self.assertNotIn(realbridge.PASSWORD, calls)


if __name__ == "__main__":
    unittest.main()
