"""Start-up of the agent: options, version, INI file, required options, serial number, TLS."""

import os
import stat
import subprocess
import unittest

from agent.agentproc import Sandbox

DEFAULT_INI = "[Stats]\nStatsFrequency = 300"


def can_unshare():
    return subprocess.run(["unshare", "--net", "true"], capture_output=True).returncode == 0


class StartupTest(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()
        self.addCleanup(self.box.close)

    def test_version_prints_and_exits_before_touching_files(self):
        r = self.box.run(["--version"])
        self.assertEqual(r.returncode, 0)
        self.assertRegex(r.stdout, r"\AVersion: 1\.4\.110\nBuildId: 554\nVcsId: \S+-\S+\n"
                                   r"BuildTime: \d{8}\.\d\d:\d\d:\d\d\n\n\Z")
        self.assertFalse(os.path.exists(self.box.path("velm/bin/agentInfo.json")))
        self.assertFalse(os.path.exists(self.box.path("opt/velmora/agent/bin/agent_config_test.ini")))

    def test_help_prints_the_usage_and_exits_0_before_touching_files(self):
        for args in (["--help"], ["-h"], ["--sn", "X", "--help"]):
            with self.subTest(args=args):
                r = self.box.run(args)
                self.assertEqual(r.returncode, 0)
                self.assertTrue(r.stdout.startswith("Usage of Tarnwick:\n"), r.stdout)
                self.assertIn("--version\n        Agent Version Information", r.stdout)
                self.assertFalse(os.path.exists(self.box.path("velm/bin/agentInfo.json")))

    def test_command_line_errors_exit_2_with_usage(self):
        for args in (["--no-such-option"], ["--bridge-config-port", "abc"],
                     ["--latitude=north"], ["--insecure=maybe"]):
            with self.subTest(args=args):
                r = self.box.run(args)
                self.assertEqual(r.returncode, 2)
                self.assertIn("Usage of Tarnwick:", r.stderr)
                self.assertIn("--bridge-config-port int", r.stderr)

    def test_environment_errors_are_not_fatal(self):
        # A value that does not parse in the environment gives 0, not an error.
        r = self.box.run(["--version"], env=self.box.env(BRIDGE_CONFIG_PORT="abc", INSECURE="yes"))
        self.assertEqual(r.returncode, 0)

    def test_missing_ini_file_is_created_with_defaults(self):
        rel = "opt/velmora/agent/bin/agent_config_test.ini"
        ini = self.box.path(rel)
        # The settings decide what the agent runs: only the owner may write a file the agent
        # creates, whatever the umask; a file that exists but does not load keeps its mode.
        for name, existing, umask, mode in (("missing", None, "000", 0o644),
                                            ("missing", None, "077", 0o644),
                                            ("does not load", 0o600, "000", 0o600)):
            with self.subTest(name, umask=umask):
                if os.path.exists(ini):
                    os.remove(ini)
                if existing is not None:
                    self.box.write(rel, "[Stats\n")
                    os.chmod(ini, existing)
                r = self.box.run(["--logstdout"],
                                 prefix=["sh", "-c", "umask %s && exec \"$@\"" % umask, "sh"])
                with open(ini, "rb") as f:
                    self.assertEqual(f.read(), DEFAULT_INI.encode())
                self.assertEqual(oct(stat.S_IMODE(os.stat(ini).st_mode)), oct(mode))
                self.assertIn("INI file not found - adding default file: Unable to load the file "
                              + ini, r.stdout)
                self.assertIn("Creating the default Ini File", r.stdout)
                # Start-up goes on to the next check.
                self.assertIn("Missing required parameters [--cert, --db, --url]\n", r.stdout)

    def test_exit_table(self):
        box = self.box
        cases = [
            ("ini cannot be created", ["--logstdout", "--ini", box.path("nodir/x.ini")], {},
             "Failed to read ini file, err: FAILED to add and read INI file err: "
             "Unable to load the file " + box.path("nodir/x.ini")),
            ("required option missing", box.base_args(url=None), {},
             "Missing required parameters [--cert, --db, --url]\nGive them on the command line or "
             "as AGENT_TLS_CERT, AGENT_DB and AGENT_SERVER_URL in the environment (for the "
             "service: /etc/default/tarnwick)\nUsage of Tarnwick:\n"),
            ("required option empty in the environment", box.base_args(db=None),
             {"AGENT_DB": ""}, "Missing required parameters [--cert, --db, --url]\n"),
            ("cert unreadable", box.base_args(cert=box.path("none.pem")), {},
             "Invalid TLS configuration: open " + box.path("none.pem")),
            ("configuration missing", box.base_args(db=box.path("velm/etc/none.cfg")), {},
             "Failed to open config file %s: Failed to read file %s"
             % (box.path("velm/etc/none.cfg"), box.path("velm/etc/none.cfg"))),
        ]
        for name, args, env, expected in cases:
            with self.subTest(name):
                r = box.run(args, env=box.env(**env))
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertIn(expected, r.stdout)

    def test_ini_failure_output_has_no_line_feed(self):
        ini = self.box.path("nodir/x.ini")
        r = self.box.run(["--logstdout", "--ini", ini])
        self.assertTrue(r.stdout.endswith("\nFailed to read ini file, err: FAILED to add and read INI "
                                          "file err: Unable to load the file " + ini), r.stdout)

    @unittest.skipUnless(can_unshare(), "needs unshare --net (root)")
    def test_serial_number_falls_back_to_eth0_address(self):
        box = self.box
        script = ("ip link add eth0 type veth peer name eth1 && "
                  "ip link set eth0 address 00:11:22:33:44:55 "
                  "&& exec \"$@\"")
        proc = box.start(box.base_args(sn=None),
                         prefix=["unshare", "--net", "sh", "-c", script, "sh"])
        box.wait_for_output("SERIAL_NUMBER = 00:11:22:33:44:55")
        self.assertIsNone(proc.poll(), "the agent should keep running")

    @unittest.skipUnless(can_unshare(), "needs unshare --net (root)")
    def test_no_serial_number_and_no_eth0(self):
        r = self.box.run(self.box.base_args(sn=None), prefix=["unshare", "--net"])
        self.assertEqual(r.returncode, 0)
        self.assertIn("Unable to get interface eth0: route ip+net: no such network interface",
                      r.stdout)
        self.assertIn("A serial number is required\nUsage of Tarnwick:\n", r.stdout)

    def test_notices_at_start_and_bad_url_only_logged(self):
        box = self.box
        proc = box.start(box.base_args(url="ht tp://bad url", latitude="48.25") + ["--insecure"])
        box.wait_for_output("Invalid URL ht tp://bad url: ")
        out = box.output()
        for line in ("SERIAL_NUMBER = SN-TEST-1", "AGENT_DB = " + box.db,
                     "AGENT_SERVER_URL = ht tp://bad url", "LATITUDE = 48.250000",
                     "LONGITUDE = 0.000000", "Version = Version: 1.4.110\nBuildId: 554\n"):
            self.assertIn(line, out)
        # The line logger names the agent, then the caller's file and line.
        self.assertRegex(out, r"(?m)^Tarnwickagent\.cpp:\d+: SERIAL_NUMBER = SN-TEST-1$")
        self.assertIsNone(proc.poll())

    def test_ini_file_reload_is_seen_while_running(self):
        box = self.box
        ini = box.write("etc/agent.ini", DEFAULT_INI)
        box.start(box.base_args(ini=ini))
        box.wait_for_output("AGENT_DB = ")
        with open(ini, "w") as f:
            f.write("[Stats]\nStatsFrequency = 60\n")
        box.wait_for_output("Reloaded settings from " + ini)


if __name__ == "__main__":
    unittest.main()
