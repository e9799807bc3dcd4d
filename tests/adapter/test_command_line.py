"""zrm20eip's command line: help, version, refused options, the foreground switch, and an
interface that does not exist."""

import os
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from adapter.enip import ZRM20EIP, Adapter

USAGE = "Usage: zrm20eip [-f|--foreground] [-d|--debug] [interface]"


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

    def test_an_interface_that_does_not_exist_ends_the_adapter(self):
        # Never served unbound (on the gateway that would include the cellular side): one line
        # naming the interface and its setting, a non-zero exit within a second, nothing
        # listening and no pid file. The unit's restart brings it up once the interface exists.
        start = time.monotonic()
        result, started = run("-f", "nosuch0")
        self.assertLess(time.monotonic() - start, 1.0)
        self.assertEqual(result.returncode, 1)
        self.assertFalse(started)
        lines = result.stderr.splitlines()
        self.assertEqual(len(lines), 1, result.stderr)
        self.assertIn('"nosuch0"', lines[0])
        self.assertIn("ZRM20EIP_INTERFACE", lines[0])
        for kind, port in ((socket.SOCK_STREAM, 44818), (socket.SOCK_DGRAM, 44818),
                           (socket.SOCK_DGRAM, 2222)):
            with socket.socket(socket.AF_INET, kind) as s:
                # Free to bind: nobody holds the adapter's ports.
                s.bind(("0.0.0.0", port))


if __name__ == "__main__":
    unittest.main()
