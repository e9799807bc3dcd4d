"""The sandbox's VPN bridge stand-ins (sim/device/sbin/vpnbridge, sim/bin/vpncmd) against what
the real tools print. Runs in a network namespace of its own (see tests/CMakeLists.txt), so
the default listener ports are free."""

import os
import re
import shutil
import socket
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SIM = os.path.join(HERE, "..", "..", "sim")
VPNBRIDGE = os.path.join(SIM, "device", "sbin", "vpnbridge")
DATA = os.path.join(HERE, "data")

NINE = ["hub bridge",
        "cascadecreate c1 /server:198.51.100.2:443 /hub:tunnelhub /username:dev",
        "cascadepasswordset c1 /password:devpw /type:standard",
        "CascadeEncryptEnable c1", "CascadeCompressEnable c1",
        "Cascadepolicyset c1 /NAME:DHCPFilter /VALUE:yes", "Cascadeonline c1",
        "ConfigGet vpn_bridge.config", "ConfigSet vpn_bridge.config"]


def normalise(text):
    """What the agent searches: lines joined with spaces, lower case."""
    return " ".join(text.split("\n")).lower()


def port_open(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def state_of(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            fields = dict(line.split(":", 1) for line in f if ":" in line)
        return fields["Name"].strip(), fields["State"].split()[0]
    except FileNotFoundError:
        return None, None


class StandIns(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="vpn-standins-")
        self.env = dict(os.environ, DEVICE_ROOT=self.root,
                        PATH=os.path.join(SIM, "bin") + ":" + os.environ.get("PATH", ""))
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.addCleanup(self.kill_daemon)

    def state(self, name):
        return os.path.join(self.root, "var/lib/vpnbridge-sim", name)

    def knob(self, name, text=""):
        os.makedirs(os.path.dirname(self.state(name)), exist_ok=True)
        with open(self.state(name), "w") as f:
            f.write(text)

    def daemon(self):
        try:
            with open(self.state("daemon.pid")) as f:
                return int(f.read())
        except FileNotFoundError:
            return None

    def kill_daemon(self):
        pid = self.daemon()
        if pid is not None:
            try:
                os.kill(pid, 9)
            except ProcessLookupError:
                pass

    def bridge(self, command):
        p = subprocess.run([VPNBRIDGE, command], env=self.env, capture_output=True, text=True,
                           timeout=20)
        return p.returncode, p.stdout

    def vpncmd(self, commands, port=443):
        with open(os.path.join(self.root, "configfile.txt"), "w") as f:
            f.write("".join(c + "\n" for c in commands))
        p = subprocess.run(["/bin/sh", "-c",
                            "vpncmd /SERVER 127.0.0.1:%d /in:configfile.txt" % port],
                           cwd=self.root, env=self.env, capture_output=True, text=True, timeout=20)
        return p.returncode, p.stdout

    def test_start_stop_and_the_lost_lock(self):
        self.assertEqual(self.bridge("start"),
                         (0, "The SoftEther VPN Bridge service has been started.\n"))
        pid = self.daemon()
        self.assertEqual(state_of(pid), ("vpnbridge", "S"))
        self.assertTrue(all(port_open(p) for p in (443, 992, 1194, 5555)))
        self.assertEqual(self.bridge("stop"),
                         (0, "Stopping the SoftEther VPN Bridge service ...\n"
                             "SoftEther VPN Bridge service has been stopped.\n"))
        self.assertNotEqual(state_of(pid)[1], "S")
        self.assertFalse(port_open(443))
        rc, out = self.vpncmd(["hub bridge"])
        self.assertEqual(rc, 1)
        self.assertIn("(error code: 1) connection to the server failed", normalise(out))

        # A second start while running answers the already-started sentence and, like the real
        # program, leaves a service that "stop" no longer finds.
        self.bridge("start")
        rc, out = self.bridge("start")
        self.assertEqual(rc, 0)
        self.assertIn('softether vpn bridge service has been already started. run the '
                      '"vpnbridge stop" command to stop this service.', normalise(out))
        self.assertEqual(self.bridge("stop"),
                         (0, "SoftEther VPN Bridge service has not yet been started.\n"
                             'Run the "vpnbridge start" to start this service.\n'))
        self.assertTrue(port_open(443))
        with open(os.path.join(self.root, "velm/logs/vpnbridge.calls")) as f:
            self.assertEqual(f.read(), "start\nstop\nstart\nstart\nstop\n")

    def test_listener_commands_open_and_close_ports(self):
        self.bridge("start")
        rc, out = self.vpncmd(["listenercreate 8443", "listenerenable 8443", "listenerdelete 992",
                               "listenerdelete 5555"])
        self.assertEqual(rc, 0)
        self.assertEqual([port_open(p) for p in (443, 992, 1194, 5555, 8443)],
                         [True, False, True, False, True])
        # The run's status is that of its last command.
        rc, out = self.vpncmd(["listenercreate 443", "listenerdelete 992"], port=8443)
        self.assertEqual(rc, 53)
        self.assertIn("(error code: 54) the listener of the specified port number already exists",
                      normalise(out))
        # A port the bridge does not serve answers like a foreign service.
        with socket.socket() as other:
            other.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            other.bind(("127.0.0.1", 992))
            other.listen()
            rc, out = self.vpncmd(["hub bridge"], port=992)
        self.assertEqual(rc, 2)
        self.assertRegex(normalise(out), r"\(error code: 2\) protocol error occurred. error was "
                                         r"returned from the destination server.")

    def test_cascade_outputs_match_the_real_tool(self):
        self.bridge("start")
        rc, out = self.vpncmd(NINE)
        self.assertEqual(rc, 0)
        with open(os.path.join(DATA, "vpncmd_nine.real.txt")) as f:
            self.assertEqual(out.split("\n", 10)[10], f.read())
        self.vpncmd(["hub bridge",
                     "cascadecreate c2 /server:198.51.100.2:443 /hub:tunnelhub /username:dev",
                     "cascadepasswordset c2 /password:devpw /type:standard"])
        rc, out = self.vpncmd(["hub bridge", "cascadelist"])
        stamp = re.compile(r"\d{4}-\d\d-\d\d \(\w{3}\) \d\d:\d\d:\d\d")
        with open(os.path.join(DATA, "vpncmd_cascadelist2.real.txt")) as f:
            self.assertEqual(stamp.sub("T", out.split("\n", 10)[10]), stamp.sub("T", f.read()))
        self.assertEqual(re.findall(r"name\s*\|(\S+)\s*status", normalise(out)), ["c1", "c2"])

        rc, out = self.vpncmd(["hub bridge", "cascadedelete c1", "cascadedelete nosuch"])
        self.assertEqual(rc, 29)
        self.assertIn("cascadedelete command - delete cascade connection setting the command "
                      "completed successfully.", normalise(out))
        self.assertIn("(error code: 29) object not found.", normalise(out))
        with open(os.path.join(self.root, "velm/logs/vpncmd.calls")) as f:
            calls = f.read()
        self.assertIn("cascadepasswordset c1 /password:*** /type:standard\n", calls)
        self.assertNotIn("devpw", calls)
        self.assertEqual(calls.count("-- vpncmd /SERVER 127.0.0.1:443\n"), 4)

    def test_knobs(self):
        self.knob("start-fail")
        rc, out = self.bridge("start")
        self.assertEqual(rc, 1)
        self.assertNotIn("has been started", out)
        self.assertFalse(port_open(443))
        os.unlink(self.state("start-fail"))
        self.bridge("start")

        self.knob("bridge-operating-from", "2")
        self.vpncmd(["bridgecreate bridge /device:eth0"])
        looks = [" ".join(self.vpncmd(["bridgelist"])[1].split("\n")) for _ in range(2)]
        self.assertIsNone(re.search(r"eth0\s+\|Operating", looks[0]))
        self.assertRegex(looks[0], r"eth0\s+\|Error")
        self.assertRegex(looks[1], r"eth0\s+\|Operating")

        self.knob("cascade-create-fail")
        rc, out = self.vpncmd(NINE[:3])
        self.assertEqual(rc, 29)
        self.assertNotIn("create new cascade connection the command completed successfully",
                         normalise(out))

        self.knob("other-service", "443")
        rc, out = self.vpncmd(["hub bridge"])
        self.assertEqual(rc, 2)
        self.assertIn("(error code: 2) protocol error occurred.", normalise(out))


if __name__ == "__main__":
    unittest.main()
