"""The systemd units pass systemd-analyze verify, and what they rely on holds."""

import os
import subprocess
import unittest

from deb.units import UNITS, exec_start, verify

BINARIES = {"/usr/sbin/Tarnwick": os.environ.get("TARNWICK", ""),
            "/usr/sbin/zrm20eip": os.environ.get("ZRM20EIP", "")}


def read(name):
    with open(os.path.join(UNITS, name)) as f:
        return f.read()


class UnitTest(unittest.TestCase):
    def test_units_verify_cleanly(self):
        for name in ("tarnwick.service", "zrm20eip.service"):
            with self.subTest(unit=name):
                self.assertEqual(verify(read(name), name, BINARIES), "")

    def test_verify_reports_a_broken_unit(self):
        # The check above would pass vacuously if verify printed nothing for faults.
        broken = read("zrm20eip.service").replace("Restart=on-failure", "Restart=sometimes")
        self.assertIn("restart specifier", verify(broken, "zrm20eip.service", BINARIES))

    def test_adapter_command_line_is_accepted(self):
        # The unit's words followed by --help: the adapter refuses an unknown option with status
        # 2 before it reaches --help, so status 0 shows that every word of the unit is accepted.
        words = exec_start(read("zrm20eip.service"))
        self.assertIn("--foreground", words)
        r = subprocess.run([BINARIES[words[0]], *words[1:], "--help"], capture_output=True,
                           timeout=10)
        self.assertEqual(r.returncode, 0, r.stderr)


if __name__ == "__main__":
    unittest.main()
