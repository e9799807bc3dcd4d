"""zrm20eip's QoS object on the running daemon: every class 1 datagram carries in its IP header
the DSCP of its connection's T->O priority, every explicit reply (TCP and UDP) the explicit
value; values written through the object are kept and used from the next start, never under a
running connection. tshark reads the marks from a capture."""

import os
import shutil
import struct
import subprocess
import tempfile
import time
import unittest

from adapter import cip_conn, enip
from adapter.enip import Adapter

IO_CONFIG = "connection input=2 output=2\n" * 4
QOS = 0x48
DEFAULTS = {"urgent": 55, "scheduled": 47, "high": 43, "low": 31, "explicit": 27}
PRIORITIES = ("low", "high", "scheduled", "urgent")  # bits 10-11 of the connection parameters


def attribute_path(attribute):
    return bytes([0x20, QOS, 0x24, 1, 0x30, attribute])


def dscp_of(capture, display_filter):
    """The DSCP values of the captured packets that `display_filter` shows, as a set."""
    out = subprocess.run(["tshark", "-r", capture.path, "-Y", display_filter, "-T", "fields",
                          "-e", "ip.dsfield.dscp"], capture_output=True, text=True, check=True)
    return {int(v) for v in out.stdout.split()}


class QosTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="zrm20eip-qos-")
        os.makedirs(os.path.join(self.root, "velm/etc"))
        with open(os.path.join(self.root, "velm/etc/zrm20eip-io.conf"), "w") as f:
            f.write(IO_CONFIG)

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def session(self, serial_base, during=None):
        capture = enip.Capture.start("qos")
        adapter = Adapter(root=self.root)
        ids = {}
        try:
            client = cip_conn.Client()
            try:
                for i, priority in enumerate(PRIORITIES):
                    serial = serial_base + i
                    ids[priority] = 0x5000_0000 + serial
                    path = bytes([0x20, 0x04, 0x24, 0x64, 0x2C, 2 + 4 * i, 0x2C, 1 + 4 * i])
                    # The reply has Sockaddr Info items after the data item.
                    status, words, _ = enip.cip_reply(client.ask(cip_conn.forward_open(
                        serial, t2o_id=ids[priority], rpi=50_000, multiplier=4, transport=0x01,
                        o2t_params=0x4000 | ((3 - i) << 10) | (2 + 4 + 4),
                        t2o_params=0x4000 | (i << 10) | (2 + 4), path=path))[6])
                    self.assertEqual(status, 0, [hex(w) for w in words])
                enip.udp_exchange(enip.message(0x0063))
                time.sleep(0.5)  # each connection produces several times
                if during:
                    during(client)
            finally:
                client.close()
        finally:
            adapter.stop()
            capture.stop()
        return capture, ids

    def check_marks(self, capture, ids, marks):
        try:
            for priority, t2o_id in ids.items():
                with self.subTest(priority=priority):
                    self.assertEqual(
                        dscp_of(capture, "udp.srcport == 2222 && enip.cpf.sai.connid == 0x%08x" %
                                t2o_id), {marks[priority]})
            self.assertEqual(dscp_of(capture, "tcp.srcport == 44818 && tcp.len > 0"),
                             {marks["explicit"]})
            self.assertEqual(dscp_of(capture, "udp.srcport == 44818"), {marks["explicit"]})
        finally:
            shutil.rmtree(os.path.dirname(capture.path), ignore_errors=True)

    def test_marks_follow_the_object_from_the_next_start(self):
        written = {"urgent": 12, "scheduled": 13, "high": 14, "low": 15, "explicit": 16}
        attributes = {"urgent": 4, "scheduled": 5, "high": 6, "low": 7, "explicit": 8}

        def write(client):
            for name, value in written.items():
                _, status, _, _ = client.rr(cip_conn.request(0x10, attribute_path(attributes[name]),
                                                             bytes([value])))
                self.assertEqual(status, 0, name)
                _, status, _, data = client.rr(cip_conn.request(0x0E,
                                                                attribute_path(attributes[name])))
                self.assertEqual((status, data), (0, bytes([value])), name)
            # Refused writes change nothing.
            for data, expected in ((b"\x40", 0x09), (b"", 0x13), (b"\x01\x02", 0x15)):
                _, status, _, _ = client.rr(cip_conn.request(0x10, attribute_path(4), data))
                self.assertEqual(status, expected, data)
            time.sleep(0.3)  # datagrams produced after the writes keep the values in use

        capture, ids = self.session(0x100, during=write)
        self.check_marks(capture, ids, DEFAULTS)
        with open(os.path.join(self.root, "velm/etc/zrm20eip-qos.conf")) as f:
            self.assertIn("Urgent=12\nScheduled=13\nHigh=14\nLow=15\nExplicit=16\n", f.read())

        capture, ids = self.session(0x200)
        self.check_marks(capture, ids, written)


if __name__ == "__main__":
    unittest.main()
