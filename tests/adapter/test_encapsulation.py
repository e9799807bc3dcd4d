"""zrm20eip against raw sockets: discovery, sessions, framing, the Identity object, shutdown.
Every exchange is captured with tshark and must dissect cleanly."""

import os
import signal
import socket
import struct
import unittest

from adapter import enip
from adapter.enip import (LIST_IDENTITY, LIST_INTERFACES, LIST_SERVICES, NOP, REGISTER,
                          SEND_RR, UNREGISTER, Adapter, Tcp, message, parse, udp_exchange)

NAME = b"Velmora ZRM58 Module"
SERIAL = 0x22334455  # eth0 is 00:11:22:33:44:55 in the test namespace

capture = None


def setUpModule():
    global capture
    capture = enip.Capture.start("enip")


def tearDownModule():
    capture.finish()


def get_attribute(cls, inst, attr):
    return bytes([0x0E, 3, 0x20, cls, 0x24, inst, 0x30, attr])


class EncapsulationTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.adapter = Adapter("lo")

    @classmethod
    def tearDownClass(cls):
        cls.adapter.stop()

    def setUp(self):
        self.conns = []

    def tearDown(self):
        for c in self.conns:
            c.close()

    def tcp(self):
        c = Tcp()
        self.conns.append(c)
        return c

    def identity_item(self, body):
        count, item_type, item_len = struct.unpack_from("<HHH", body)
        self.assertEqual((count, item_type, item_len), (1, 0x0C, len(NAME) + 34))
        return body[6:]

    def check_list_identity(self, reply, vendor):
        command, length, session, status, context, options, body = parse(reply)
        self.assertEqual((command, length, status, context), (LIST_IDENTITY, 60, 0, enip.CONTEXT))
        item = self.identity_item(body)
        expected = (struct.pack("<H", 1) + struct.pack(">hHI", 2, 44818, 0x7F000001) + bytes(8) +
                    struct.pack("<HHHBBHI", vendor, 12, 1017, 2, 10, 0x0030, SERIAL) +
                    bytes([len(NAME)]) + NAME + b"\xff")
        self.assertEqual(item.hex(), expected.hex())

    def vendor_id(self):
        c = self.tcp()
        session = c.register()
        c.send(enip.rr_data(get_attribute(1, 1, 1), session))
        status, _, data = enip.cip_reply(c.recv_message()[6])
        self.assertEqual(status, 0)
        return struct.unpack("<H", data)[0]

    def test_discovery_over_tcp_and_udp(self):
        vendor = self.vendor_id()
        services = (struct.pack("<HHHHH", 1, 0x100, 20, 1, 0x0120) + b"Communications \x00")
        for name, send in (("tcp", self.tcp_exchange), ("udp", udp_exchange)):
            with self.subTest(name):
                self.check_list_identity(send(message(LIST_IDENTITY)), vendor)
                reply = parse(send(message(LIST_SERVICES, session=7)))
                self.assertEqual(reply[:4], (LIST_SERVICES, 26, 7, 0))
                self.assertEqual(reply[6], services)
                self.assertEqual(parse(send(message(LIST_INTERFACES)))[6], b"\x00\x00")
                # A discovery request with data is refused.
                self.assertEqual(parse(send(message(LIST_IDENTITY, b"xx")))[3], 0x65)

    def tcp_exchange(self, data):
        c = self.tcp()
        c.send(data)
        command, length, session, status, context, options, body = c.recv_message()
        return enip.header(command, length, session, status, context, options) + body

    def test_udp_refuses_session_commands_and_nop(self):
        for command in (NOP, REGISTER, UNREGISTER, SEND_RR, 0x1234):
            with self.subTest(command=command):
                self.assertEqual(parse(udp_exchange(message(command)))[3], 0x0001)
        # A datagram whose size does not match its length field, or with a non-zero status,
        # gets nothing.
        self.assertIsNone(udp_exchange(message(LIST_IDENTITY) + b"x", timeout=0.5))
        self.assertIsNone(udp_exchange(message(LIST_IDENTITY, status=1), timeout=0.5))

    def test_sessions(self):
        a = self.tcp()
        first = a.register()
        a.send(message(REGISTER, struct.pack("<HH", 1, 0)))
        self.assertEqual(a.recv_message()[3], 0x0002)
        # The first session is still valid.
        a.send(enip.rr_data(get_attribute(1, 1, 1), first))
        self.assertEqual(enip.cip_reply(a.recv_message()[6])[0], 0)
        b = self.tcp()
        self.assertEqual(b.register(), first + 1)
        for version, flags in ((2, 0), (1, 1)):
            c = self.tcp()
            c.send(message(REGISTER, struct.pack("<HH", version, flags)))
            self.assertEqual(c.recv_message()[3], 0x0069)

    def test_thirty_third_session_is_refused(self):
        conns = [self.tcp() for _ in range(33)]
        for c in conns[:32]:
            c.register()
        conns[32].send(message(REGISTER, struct.pack("<HH", 1, 0)))
        self.assertEqual(conns[32].recv_message()[3], 0x0002)

    def test_framing(self):
        c = self.tcp()
        # NOP over TCP is swallowed, however long, even when its body arrives in pieces.
        c.send(enip.header(NOP, 1000) + bytes(300))
        c.send(bytes(700))
        self.assertIsNone(c.expect_silence())
        # Two messages in one segment: two replies in order.
        c.send(message(LIST_SERVICES) + message(LIST_INTERFACES))
        self.assertEqual(c.recv_message()[0], LIST_SERVICES)
        self.assertEqual(c.recv_message()[0], LIST_INTERFACES)
        # One message split over two segments is answered when complete.
        data = message(LIST_IDENTITY)
        c.send(data[:10])
        self.assertIsNone(c.expect_silence(0.2))
        c.send(data[10:])
        self.assertEqual(c.recv_message()[0], LIST_IDENTITY)
        # SendRRData without a session.
        c.send(enip.rr_data(get_attribute(1, 1, 1), 0))
        self.assertEqual(c.recv_message()[3], 0x0064)

    def test_unregister_closes_the_connection(self):
        c = self.tcp()
        session = c.register()
        c.send(message(UNREGISTER, session=session))
        self.assertEqual(c.expect_silence(2), b"")

    def test_identity_attributes(self):
        c = self.tcp()
        session = c.register()
        vendor = self.vendor_id()
        cases = [
            ((1, 0, 1), 0, struct.pack("<H", 1)),
            ((1, 0, 2), 0, struct.pack("<H", 1)),
            ((1, 1, 1), 0, struct.pack("<H", vendor)),
            ((1, 1, 2), 0, struct.pack("<H", 12)),
            ((1, 1, 3), 0, struct.pack("<H", 1017)),
            ((1, 1, 4), 0, b"\x02\x0a"),
            ((1, 1, 5), 0, struct.pack("<H", 0x0030)),  # a session alone is no connection
            ((1, 1, 6), 0, struct.pack("<I", SERIAL)),
            ((1, 1, 7), 0, bytes([len(NAME)]) + NAME),
            ((1, 1, 8), 0x14, b""),
        ]
        for path, status, data in cases:
            with self.subTest(path=path):
                c.send(enip.rr_data(get_attribute(*path), session))
                got_status, _, got = enip.cip_reply(c.recv_message()[6])
                self.assertEqual(got_status, status)
                self.assertEqual(got, data)

    def test_electronic_key(self):
        c = self.tcp()
        session = c.register()
        vendor = self.vendor_id()

        def keyed(key_vendor, device_type, product, major, minor, words=4):
            key = struct.pack("<HHHBB", key_vendor, device_type, product, major, minor)
            path = bytes([0x34, 4]) + key[:2 * words] + bytes([0x20, 1, 0x24, 1, 0x30, 1])
            return bytes([0x0E, len(path) // 2]) + path

        cases = [
            ("exact", keyed(vendor, 12, 1017, 2, 10), 0, []),
            ("all zero", keyed(0, 0, 0, 0, 0), 0, []),
            ("vendor", keyed(vendor + 1, 12, 1017, 2, 10), 0x04, [0x0114]),
            ("device type", keyed(vendor, 13, 1017, 2, 10), 0x04, [0x0115]),
            ("revision", keyed(vendor, 12, 1017, 3, 10), 0x04, [0x0116]),
        ]
        for name, request, status, extra in cases:
            with self.subTest(name):
                c.send(enip.rr_data(request, session))
                got_status, got_extra, _ = enip.cip_reply(c.recv_message()[6])
                self.assertEqual((got_status, got_extra), (status, extra))

    def test_get_attributes_all(self):
        c = self.tcp()
        session = c.register()
        c.send(enip.rr_data(bytes([0x01, 2, 0x20, 1, 0x24, 1]), session))
        status, _, data = enip.cip_reply(c.recv_message()[6])
        self.assertEqual(status, 0)
        self.assertEqual(len(data), 15 + len(NAME))
        self.assertEqual(data[-len(NAME) - 1:], bytes([len(NAME)]) + NAME)

    def test_reset_closes_every_connection_on_the_next_pass(self):
        bystander = self.tcp()
        bystander.register()
        c = self.tcp()
        session = c.register()
        c.send(enip.rr_data(bytes([0x05, 2, 0x20, 1, 0x24, 1, 2]), session))
        self.assertEqual(enip.cip_reply(c.recv_message()[6])[0], 0x20)
        self.assertIsNone(bystander.expect_silence(0.5))
        c.send(enip.rr_data(bytes([0x05, 2, 0x20, 1, 0x24, 1]), session))
        self.assertEqual(enip.cip_reply(c.recv_message()[6])[0], 0)
        self.assertEqual(c.expect_silence(2), b"")
        self.assertEqual(bystander.expect_silence(2), b"")


class IndependentClientTest(unittest.TestCase):
    """The st-ethernet-ip Node client, which takes each TCP read as one whole message."""

    def test_client_discovers_and_reads_identity(self):
        import json
        import subprocess
        adapter = Adapter("lo")
        self.addCleanup(adapter.stop)
        here = os.path.dirname(os.path.abspath(__file__))
        env = dict(os.environ, NODE_PATH=os.path.join(here, "..", "peers", "node_modules"))
        r = subprocess.run(["node", os.path.join(here, "peer_identity.js"), "127.0.0.1"],
                           capture_output=True, text=True, timeout=30, env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        result = json.loads(r.stdout)
        device = result["device"]
        self.assertEqual(device["productName"], NAME.decode())
        self.assertEqual(device["serialNumber"], hex(SERIAL))
        self.assertEqual(device["socketAddress"]["sin_port"], 44818)
        self.assertEqual(device["productCode"], 1017)
        attrs = result["attributes"]
        self.assertEqual(attrs["4"], "020a")
        self.assertEqual(attrs["6"], struct.pack("<I", SERIAL).hex())
        self.assertEqual(bytes.fromhex(attrs["7"]), bytes([len(NAME)]) + NAME)


class ShutdownTest(unittest.TestCase):
    def test_sigterm_ends_cleanly(self):
        adapter = Adapter("lo")
        pid_file = adapter.pid_file()
        self.assertTrue(os.path.exists(pid_file))
        adapter.proc.send_signal(signal.SIGTERM)
        self.assertEqual(adapter.proc.wait(timeout=5), 0)
        self.assertFalse(os.path.exists(pid_file))
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", enip.PORT), timeout=1)
        adapter.stop()

    def test_long_interface_name_is_refused(self):
        import subprocess
        r = subprocess.run([enip.ZRM20EIP, "x" * 16], capture_output=True, text=True, timeout=5)
        self.assertEqual(r.returncode, 1)
        self.assertIn("x" * 16, r.stderr + r.stdout)


if __name__ == "__main__":
    unittest.main()
