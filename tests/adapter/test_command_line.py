"""zrm20eip's command line: help, version, refused options, the foreground switch, and an
interface that does not exist."""

import os
import signal
import subprocess
import tempfile
import unittest

from adapter.enip import ZRM20EIP, Adapter

USAGE = "Usage: zrm20eip [-f|--foreground] [interface]"


def run(*args):
    # A device root of its own: a run that wrongly starts the daemon leaves its pid file there.
    root = tempfile.mkdtemp(prefix="zrm20eip-cl-")
    os.makedirs(os.path.join(root, "var/run"))
    env = dict(os.environ, DEVICE_ROOT=root, VUVIVI_FOREGROUND="1")
    result = subprocess.run([ZRM20EIP, *args], env=env, capture_output=True, text=True,
                            timeout=10)
    started = os.path.exists(os.path.join(root, "var/run/zrm20eip.pid"))
    return result, started


class CommandLineTest(unittest.TestCase):
    def test_help_prints_the_usage_and_exits_0(self):
        for args in (["-h"], ["--help"], ["eth0", "--help"], ["-f", "-h"]):
            with self.subTest(args=args):
                result, started = run(*args)
                self.assertEqual(result.returncode, 0)
                self.assertTrue(result.stdout.startswith(USAGE), result.stdout)
                for text in ("interface", "DEVICE_ROOT", "/var/run/zrm20eip.pid",
                             "/velm/etc/zrm20eip-io.conf"):
                    self.assertIn(text, result.stdout)
                self.assertEqual(result.stderr, "")
                self.assertFalse(started)

    def test_version_prints_the_build_and_the_identity_revision(self):
        result, started = run("--version")
        self.assertEqual(result.returncode, 0)
        self.assertRegex(result.stdout, r"\AVersion: \d+\.\d+\.\d+\nRevision: 2\.10\n\Z")
        self.assertFalse(started)

    def test_unknown_options_are_refused_with_the_usage_on_stderr(self):
        for args, bad in ((["--bogus"], "--bogus"), (["-x", "eth0"], "-x"),
                          (["--interface=eth0"], "--interface=eth0"), (["-help"], "-help"),
                          (["--version=1"], "--version=1"), (["lo", "-v"], "-v")):
            with self.subTest(args=args):
                result, started = run(*args)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stdout, "")
                self.assertIn('unknown option "%s"' % bad, result.stderr)
                self.assertIn(USAGE, result.stderr)
                self.assertFalse(started)


class ForegroundTest(unittest.TestCase):
    def test_foreground_option_stays_attached_and_writes_the_pid_file(self):
        # The platform library's own switch is off: the option alone keeps it attached.
        adapter = Adapter("lo", options=["--foreground"], library_foreground=False)
        try:
            self.assertIsNone(adapter.proc.poll())
            with open(adapter.pid_file()) as f:
                self.assertEqual(f.read(), "%d\n" % adapter.proc.pid)
            adapter.proc.send_signal(signal.SIGTERM)
            self.assertEqual(adapter.proc.wait(timeout=5), 0)
            self.assertFalse(os.path.exists(adapter.pid_file()))
        finally:
            adapter.stop()

    def test_an_interface_that_does_not_exist_starts_unbound(self):
        # Kept as documented: the binding fails with a message and the sockets serve every
        # interface (the gateway may create the interface later).
        adapter = Adapter("nosuch0", options=["-f"], library_foreground=False)
        try:
            self.assertIsNone(adapter.proc.poll())
            self.assertIn("SO_BINDTODEVICE", adapter.output())
            with open(adapter.pid_file()) as f:
                self.assertRegex(f.read(), r"\A\d+\n\Z")
        finally:
            adapter.stop()


if __name__ == "__main__":
    unittest.main()
