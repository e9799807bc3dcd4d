"""zrm20eip class 3 connections against raw sockets and the st-ethernet-ip Node client:
Forward_Open, requests over SendUnitData (gateway tags among them), Forward_Close, the
connection limits, the watchdog, and Unconnected_Send. Every exchange is captured with tshark
and must dissect cleanly."""

import json
import os
import struct
import subprocess
import time
import unittest

from adapter import cip_conn, enip
from adapter.cip_conn import Client, forward_close, forward_open, open_reply, unit_data
from adapter.enip import Adapter

NAME = b"Velmora ZRM58 Module"
GET_STATUS = bytes([0x0E, 3, 0x20, 0x01, 0x24, 0x01, 0x30, 0x05])  # Identity status word
GET_NAME = bytes([0x0E, 3, 0x20, 0x01, 0x24, 0x01, 0x30, 0x07])

capture = None


def setUpModule():
    global capture
    capture = enip.Capture.start("class3")


def tearDownModule():
    capture.finish()


def failure(serial):
    return struct.pack("<HHIBB", serial, cip_conn.VENDOR, cip_conn.ORIGINATOR_SERIAL, 0, 0)


class Class3Test(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.adapter = Adapter("lo")

    @classmethod
    def tearDownClass(cls):
        cls.adapter.stop()

    def setUp(self):
        self.clients = []

    def tearDown(self):
        for c in self.clients:
            c.close()
        # The adapter frees a closed connection's class 3 records in its next pass; the
        # Identity status word tells when none is left.
        self.wait_status(0x0030)

    def client(self):
        c = Client()
        self.clients.append(c)
        return c

    def identity_status(self):
        c = Client()
        try:
            _, status, _, data = c.rr(GET_STATUS)
            self.assertEqual(status, 0)
            return struct.unpack("<H", data)[0]
        finally:
            c.close()

    def wait_status(self, expected, timeout=3):
        deadline = time.monotonic() + timeout
        while True:
            got = self.identity_status()
            if got == expected or time.monotonic() > deadline:
                self.assertEqual(got, expected)
                return
            time.sleep(0.05)

    def test_open_use_and_close(self):
        c = self.client()
        status, words, data = c.open(0x0101, t2o_id=0x7123_4567, rpi=250_000)
        self.assertEqual((status, words), (0, []))
        o2t, t2o, serial, vendor, orig, o2t_api, t2o_api = open_reply(data)
        self.assertEqual((t2o, serial, vendor, orig), (0x7123_4567, 0x0101, cip_conn.VENDOR,
                                                       cip_conn.ORIGINATOR_SERIAL))
        self.assertEqual((o2t_api, t2o_api), (250_000, 250_000))

        # Over the connection: the reply carries our T->O ID and echoes each sequence count,
        # a repeated count included; an open class 3 connection shows in the status word.
        for sequence, request, expected in ((1, GET_STATUS, struct.pack("<H", 0x0031)),
                                            (2, GET_NAME, bytes([len(NAME)]) + NAME),
                                            (2, GET_NAME, bytes([len(NAME)]) + NAME)):
            with self.subTest(sequence=sequence):
                self.assertEqual(c.unit(o2t, sequence, request),
                                 (0x7123_4567, sequence, 0x8E, 0, [], expected))
        # Connection services exist only unconnected.
        self.assertEqual(c.unit(o2t, 3, forward_close(0x0101))[2:4], (0xCE, 0x05))

        service, status, words, data = c.rr(forward_close(0x0101))
        self.assertEqual((service, status, words, data), (0xCE, 0, [], failure(0x0101)))
        c.tcp.send(unit_data(c.session, o2t, 4, GET_STATUS))
        self.assertIsNone(c.tcp.expect_silence())
        # Closing it again: not found, with the triad.
        self.assertEqual(c.rr(forward_close(0x0101)), (0xCE, 0x01, [0x0107], failure(0x0101)))

    def test_refusals(self):
        c = self.client()
        cases = [
            ("multicast T->O", dict(t2o_params=0x23F4), 0x0108),
            ("Message Router instance 2", dict(path=bytes([0x20, 0x02, 0x24, 0x02])), 0x0315),
            ("timeout multiplier 8", dict(multiplier=8), 0x0111),
            ("RPI 0", dict(rpi=0), 0x0111),
            ("class 1 without I/O configuration",
             dict(transport=0x01, path=bytes([0x20, 0x04, 0x24, 0x64, 0x2C, 0x96, 0x2C, 0x64])),
             0x0315),
        ]
        for name, kw, extended in cases:
            with self.subTest(name):
                self.assertEqual(c.open(0x0202, **kw), (0x01, [extended], failure(0x0202)))
        # The same triad again on one session is a duplicate.
        self.assertEqual(c.open(0x0202)[0], 0)
        self.assertEqual(c.open(0x0202), (0x01, [0x0100], failure(0x0202)))
        # Data that does not match the path size it announces.
        request = forward_open(0x0203)
        self.assertEqual(c.rr(request + b"\x00")[1], 0x15)
        self.assertEqual(c.rr(request[:-1])[1], 0x13)

    def test_forward_open_names_a_session_not_its_own(self):
        c = self.client()
        c.tcp.send(enip.rr_data(forward_open(0x0301), c.session + 1000))
        reply = c.tcp.recv_message()
        self.assertEqual((reply[0], reply[3], reply[6]), (enip.SEND_RR, 0x0064, b""))

    def test_two_per_session_and_five_in_all(self):
        a, b, d = self.client(), self.client(), self.client()
        self.assertEqual([a.open(1)[0], a.open(2)[0]], [0, 0])
        self.assertEqual(a.open(3), (0x01, [0x0113], failure(3)))
        self.assertEqual([b.open(4)[0], b.open(5)[0], d.open(6)[0]], [0, 0, 0])
        self.assertEqual(d.open(7), (0x01, [0x0113], failure(7)))
        # A session that ends takes its connections with it.
        a.close()
        self.clients.remove(a)
        deadline = time.monotonic() + 3
        while d.open(7)[0] != 0:
            self.assertLess(time.monotonic(), deadline, "the closed session's records stay")
            time.sleep(0.05)
        self.assertEqual(d.open(8)[0], 0x01)

    def test_watchdog_closes_an_idle_connection(self):
        c = self.client()
        # RPI 100 ms x 4: after its first request the connection lives 400 ms without one.
        status, _, data = c.open(0x0401, rpi=100_000, multiplier=0)
        self.assertEqual(status, 0)
        o2t = open_reply(data)[0]
        self.assertEqual(c.unit(o2t, 1, GET_STATUS)[3], 0)
        time.sleep(1.5)
        c.tcp.send(unit_data(c.session, o2t, 2, GET_STATUS))
        self.assertIsNone(c.tcp.expect_silence())
        # The session itself lives on and may open again.
        self.assertEqual(c.rr(forward_close(0x0401))[1:3], (0x01, [0x0107]))
        self.assertEqual(c.open(0x0402)[0], 0)

    def test_unconnected_send(self):
        c = self.client()
        # An odd-length embedded request (pad byte) that no object serves, and the route path:
        # answered as sent directly.
        embedded = bytes([0x03, 2, 0x20, 0x02, 0x24, 0x01, 0x01])
        self.assertEqual(c.rr(cip_conn.unconnected_send(embedded)), (0x83, 0x08, [], b""))
        self.assertEqual(c.rr(embedded[:-1] + b"\x00"), (0x83, 0x08, [], b""))
        # An embedded length beyond the data.
        request = bytearray(cip_conn.unconnected_send(embedded))
        request[8] = 0x40
        self.assertEqual(c.rr(bytes(request))[:2], (0xD2, 0x13))

    def test_identity_answers_the_same_inside_an_unconnected_send(self):
        c = self.client()
        # Odd and even embedded lengths: with and without the pad byte before the route path.
        for attribute in range(1, 8):
            with self.subTest(attribute=attribute):
                get = bytes([0x0E, 3, 0x20, 0x01, 0x24, 0x01, 0x30, attribute])
                direct = c.rr(get)
                self.assertEqual(direct[1], 0)
                self.assertEqual(c.rr(cip_conn.unconnected_send(get)), direct)
        self.assertEqual(c.rr(cip_conn.unconnected_send(bytes([0x01, 2, 0x20, 0x01, 0x24, 0x01]))),
                         c.rr(bytes([0x01, 2, 0x20, 0x01, 0x24, 0x01])))
        # A Reset (power cycle) is accepted: its reply comes, then every connection closes.
        reset = bytes([0x05, 2, 0x20, 0x01, 0x24, 0x01])
        self.assertEqual(c.rr(cip_conn.unconnected_send(reset)), (0x85, 0, [], b""))
        self.assertEqual(c.tcp.expect_silence(2), b"")
        self.clients.remove(c)


class IndependentClientTest(unittest.TestCase):
    """The st-ethernet-ip Node client opens a class 3 connection, reads attributes and gateway
    tags over it, writes a trigger tag, and closes it."""

    STATE = "diag.Cell_Net_Disconnects=4242\ndiag.FW_Version=ZRM58 4.3.0\ndiag.Tunnel_Status=1\n"

    def test_client_over_a_class3_connection(self):
        adapter = Adapter("lo", state=self.STATE)
        self.addCleanup(adapter.stop)
        here = os.path.dirname(os.path.abspath(__file__))
        env = dict(os.environ, NODE_PATH=os.path.join(here, "..", "peers", "node_modules"))
        r = subprocess.run(["node", os.path.join(here, "peer_class3.js"), "127.0.0.1"],
                           capture_output=True, text=True, timeout=60, env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        result = json.loads(r.stdout)
        self.assertTrue(result["connected"])
        self.assertEqual(result["attributes"]["3"], struct.pack("<H", 1017).hex())
        self.assertEqual(result["attributes"]["5"], struct.pack("<H", 0x0031).hex())
        self.assertEqual(bytes.fromhex(result["attributes"]["7"]), bytes([len(NAME)]) + NAME)

        tags = result["tags"]
        diag = bytes.fromhex(tags["diag"])
        self.assertEqual(tags["diagType"], 0x02A0)  # the client's code for a structure
        self.assertEqual(len(diag), 149)
        self.assertEqual((struct.unpack_from("<i", diag, 14)[0], diag[148]), (4242, 1))
        self.assertEqual(tags["disconnects"], 4242)
        self.assertEqual(tags["firmware"], "ZRM58 4.3.0")
        with open(os.path.join(adapter.root, "var/log/vuvivi.journal")) as f:
            self.assertEqual([line.split()[1] for line in f][-1:], ["eipRebootModule"])
        self.assertIn("Tag Mod_Reboot Write value=1\n", adapter.output())
        # Its symbol list over the connection is answered as it is unconnected.
        self.assertEqual(tags["tagListStatus"], 0)
        self.assertIn("ZRM58_Diag", tags["tagNames"])
        self.assertIn("ZRM58_Tunnel_Inhibit", tags["tagNames"])

        # The client's Forward_Close freed the connection.
        c = Client()
        self.addCleanup(c.close)
        self.assertEqual(struct.unpack("<H", c.rr(GET_STATUS)[3])[0], 0x0030)


if __name__ == "__main__":
    unittest.main()
