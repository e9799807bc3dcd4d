"""zrm20eip answers a request the same however its path is written (8-bit or 16-bit logical
segments) and however it arrives (sent directly, carried by an Unconnected_Send, or on a class 3
connection): every object it serves, against raw sockets, and the st-ethernet-ip client's own
requests. A class 1 Forward_Open with 16-bit connection points is admitted as the 8-bit one.
Every exchange is captured with tshark and must dissect cleanly."""

import struct
import unittest

from adapter import cip_conn, enip
from adapter.cip_conn import Client, forward_close, open_reply, request, unconnected_send
from adapter.enip import Adapter

STATE = "diag.RSSI=-71\ndiag.FW_Version=ZRM58 4.2.1\ndiag.IMEI=356938035643809\n"
IO_CONFIG = "connection input=4 output=2\nconnection input=2 output=0\n"

capture = None


def setUpModule():
    global capture
    capture = enip.Capture.start("paths")


def tearDownModule():
    capture.finish(dissected=[("cip.sc == 0x52", "Unconnected_Send"),
                              ("enip.command == 0x0070", "SendUnitData")])


def logical(cls, inst, attr=None, wide=False):
    """Class, instance and attribute as 8-bit segments, or as 16-bit ones (type, pad, value)."""
    parts = [(0x20, cls), (0x24, inst)] + ([] if attr is None else [(0x30, attr)])
    if wide:
        return b"".join(struct.pack("<BBH", kind + 1, 0, v) for kind, v in parts)
    return b"".join(bytes([kind, v]) for kind, v in parts)


def symbolic(name):
    raw = name.encode()
    return bytes([0x91, len(raw)]) + raw + (b"\0" if len(raw) % 2 else b"")


# (what, service, class, instance, attribute or None, request data). Writes set a value the
# adapter already holds, so that repeating them changes nothing.
LOGICAL = [
    ("Identity all", 0x01, 0x01, 1, None, b""),
    ("Identity class all", 0x01, 0x01, 0, None, b""),
    ("Identity class revision", 0x0E, 0x01, 0, 1, b""),
    ("Identity name", 0x0E, 0x01, 1, 7, b""),
    ("Identity serial", 0x0E, 0x01, 1, 6, b""),
    ("Identity write refused", 0x10, 0x01, 1, 1, b"\x01\x00"),
    ("Identity no such attribute", 0x0E, 0x01, 1, 9, b""),
    ("Message Router refused", 0x0E, 0x02, 1, 1, b""),
    ("TCP/IP all", 0x01, 0xF5, 1, None, b""),
    ("TCP/IP status", 0x0E, 0xF5, 1, 1, b""),
    ("TCP/IP configuration", 0x0E, 0xF5, 1, 5, b""),
    ("TCP/IP host name", 0x0E, 0xF5, 1, 6, b""),
    ("TCP/IP status write refused", 0x10, 0xF5, 1, 1, b"\0\0\0\0"),
    ("TCP/IP class revision", 0x0E, 0xF5, 0, 1, b""),
    ("Ethernet Link speed", 0x0E, 0xF6, 1, 1, b""),
    ("Ethernet Link address", 0x0E, 0xF6, 1, 3, b""),
    ("Ethernet Link write refused", 0x10, 0xF6, 1, 1, b"\0\0\0\0"),
    ("Port type", 0x0E, 0xF4, 1, 1, b""),
    ("Port name", 0x0E, 0xF4, 1, 4, b""),
    ("Port all refused", 0x01, 0xF4, 1, None, b""),
    ("Port class instances", 0x0E, 0xF4, 0, 9, b""),
    ("Diagnostics all", 0x01, 0xA1, 1, None, b""),
    ("Diagnostics RSSI", 0x0E, 0xA1, 1, 1, b""),
    ("SMS received", 0x01, 0xA6, 1, None, b""),
    ("Tunnel inhibit off", 0x10, 0xA9, 1, 1, b"\x00"),
    ("File class", 0x0E, 0x37, 0, 2, b""),
    ("File state", 0x0E, 0x37, 0xC8, 1, b""),
    ("File name", 0x0E, 0x37, 0xC8, 4, b""),
    ("File size", 0x0E, 0x37, 0xC8, 6, b""),
    ("Symbol listing", 0x55, 0x6B, 0, None, struct.pack("<5H", 4, 2, 7, 8, 1)),
    ("Template attributes", 0x01, 0x6C, 6, None, b""),
    ("Read Template", 0x4C, 0x6C, 6, None, struct.pack("<IH", 0, 40)),
    ("no such object", 0x0E, 0x72, 1, 1, b""),
    ("no such instance", 0x01, 0xF5, 2, None, b""),
]

SYMBOLIC = [
    ("Read Tag, structure", 0x4C, "ZRM58_Diag", b"\x01\x00"),
    ("Read Tag, trigger (reads as 0)", 0x4C, "ZRM58_Diag_Reset", b"\x01\x00"),
    ("Read Tag, no such tag", 0x4C, "ZRM58_Nothing", b"\x01\x00"),
    ("Write Tag, tunnel inhibit off", 0x4D, "ZRM58_Tunnel_Inhibit", b"\xc2\x00\x01\x00\x00"),
    ("Read Tag Fragmented", 0x52, "ZRM58_Diag", struct.pack("<HI", 1, 140)),
    ("Write Tag Fragmented", 0x53, "ZRM58_Tunnel_Inhibit", struct.pack("<HHIB", 0xC2, 1, 0, 0)),
]


class PathsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.adapter = Adapter("lo", state=STATE, files={"velm/etc/zrm20eip-io.conf": IO_CONFIG})

    @classmethod
    def tearDownClass(cls):
        cls.adapter.stop()

    def setUp(self):
        # A class 3 connection open for the whole test, so that each way sees the same
        # adapter (the Identity status word tells whether one is open).
        self.client = Client()
        status, words, data = self.client.open(0x4000)
        self.assertEqual((status, words), (0, []))
        self.o2t = open_reply(data)[0]
        self.sequence = 0

    def tearDown(self):
        self.assertEqual(self.client.rr(forward_close(0x4000))[1], 0)
        self.client.close()

    def three_ways(self, cip):
        """The CIP reply (service, status, additional words, data) of `cip` sent directly,
        inside an Unconnected_Send, and on the class 3 connection."""
        self.sequence += 1
        return (self.client.rr(cip), self.client.rr(unconnected_send(cip)),
                tuple(self.client.unit(self.o2t, self.sequence, cip)[2:]))

    def test_each_object_answers_alike_whatever_the_encoding_and_the_way(self):
        for what, service, cls, inst, attr, data in LOGICAL:
            with self.subTest(what):
                answers = []
                for wide in (False, True):
                    cip = request(service, logical(cls, inst, attr, wide), data)
                    answers.extend(self.three_ways(cip))
                first = answers[0]
                self.assertEqual(first[0], service | 0x80)
                for other in answers[1:]:
                    self.assertEqual(other, first)
                if what.startswith("no such"):
                    self.assertEqual(first[1], 0x05)
                elif "refused" not in what and "no such attribute" not in what:
                    self.assertEqual(first[1], 0, what)

    def test_tag_services_answer_alike_whatever_the_way(self):
        for what, service, name, data in SYMBOLIC:
            with self.subTest(what):
                direct, wrapped, connected = self.three_ways(request(service, symbolic(name),
                                                                     data))
                self.assertEqual(wrapped, direct)
                self.assertEqual(connected, direct)
        self.assertEqual(self.client.rr(request(0x4C, symbolic("ZRM58_Diag"), b"\x01\x00"))[1],
                         0)

    def test_cut_short_16_bit_segments_are_path_errors(self):
        for path, index in ((bytes([0x21, 0]), 0), (bytes([0x20, 1, 0x25, 0]), 1),
                            (bytes([0x20, 1, 0x24, 1, 0x31, 0]), 2)):
            with self.subTest(path.hex()):
                self.assertEqual(self.client.rr(request(0x0E, path))[1:3], (0x04, [index]))

    def test_class1_open_with_16_bit_connection_points(self):
        """The same exclusive-owner connection (consumed 2, produced 1) asked for with 8-bit,
        16-bit and mixed connection points."""
        params_o2t = 0x4800 | 10  # point to point, fixed: sequence count, run/idle, 2 words
        params_t2o = 0x4800 | 10  # sequence count, 4 words
        for name, points in (
                ("8-bit", bytes([0x2C, 2, 0x2C, 1])),
                ("16-bit", struct.pack("<BBHBBH", 0x2D, 0, 2, 0x2D, 0, 1)),
                ("mixed", struct.pack("<BBH", 0x2D, 0, 2) + bytes([0x2C, 1]))):
            with self.subTest(name):
                path = bytes([0x20, 0x04, 0x24, 0x64]) + points
                # The reply carries two Sockaddr Info items besides the CIP reply.
                reply = self.client.ask(cip_conn.forward_open(
                    0x5000, path=path, transport=0x01, rpi=20_000,
                    o2t_params=params_o2t, t2o_params=params_t2o))
                status, words, data = enip.cip_reply(reply[6])
                self.assertEqual((status, words), (0, []), data.hex())
                self.assertEqual(open_reply(data)[2], 0x5000)
                self.assertEqual(self.client.rr(forward_close(0x5000, path=path))[1], 0)

    def test_file_upload_with_16_bit_segments(self):
        """The whole EDS upload, every request's path in 16-bit segments, gives the file the
        8-bit upload gives."""
        def upload(wide):
            path = logical(0x37, 0xC8, None, wide)
            state = self.client.rr(request(0x0E, logical(0x37, 0xC8, 1, wide)))
            self.assertEqual(state[1:], (0, [], b"\x02"))  # loaded
            service, status, words, data = self.client.rr(request(0x4B, path, b"\xf0"))
            self.assertEqual((service, status, words), (0xCB, 0, []))
            size = struct.unpack_from("<I", data)[0]
            received, number = b"", 0
            while True:
                service, status, words, data = self.client.rr(request(0x4F, path,
                                                                      bytes([number])))
                self.assertEqual((service, status, words, data[0]), (0xCF, 0, [], number))
                if data[1] in (2, 4):
                    received += data[2:-2]
                    break
                received += data[2:]
                number = (number + 1) & 0xFF
            self.assertEqual(len(received), size)
            return received

        self.assertEqual(upload(True), upload(False))


if __name__ == "__main__":
    unittest.main()
