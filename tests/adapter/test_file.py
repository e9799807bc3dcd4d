"""zrm20eip's File object against raw sockets: the EDS and icon uploaded with two transfer
sizes, checked against the File object's size and checksum, the built-in parts the image is made
of and the Identity the daemon reports; the EDS written again at each start, the same for the
same I/O configuration. Every exchange is captured with tshark and must dissect cleanly."""

import gzip
import os
import struct
import subprocess
import tempfile
import unittest

from adapter import eds_image, enip
from adapter.cip_conn import Client, request
from adapter.eds_image import EDS_NAME, ICON_NAME
from adapter.enip import Adapter

EDS_INSTANCE = bytes([0x20, 0x37, 0x24, 0xC8])
INITIATE_UPLOAD, UPLOAD_TRANSFER = 0x4B, 0x4F
LAST, FIRST_AND_LAST = 2, 4

capture = None


def setUpModule():
    global capture
    capture = enip.Capture.start("file")


def tearDownModule():
    capture.finish()


def get(cls, instance, attribute):
    return request(0x0E, bytes([0x20, cls, 0x24, instance, 0x30, attribute]))


class FileObjectTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.adapter = Adapter("lo")

    @classmethod
    def tearDownClass(cls):
        cls.adapter.stop()

    def setUp(self):
        self.client = Client()

    def tearDown(self):
        self.client.close()

    def attribute(self, cls, instance, attribute, client=None):
        service, status, words, data = (client or self.client).rr(get(cls, instance, attribute))
        self.assertEqual((service, status, words), (0x8E, 0, []))
        return data

    def upload(self, max_size, client=None):
        """The file bytes and final checksum of a whole upload."""
        c = client or self.client
        service, status, words, data = c.rr(request(INITIATE_UPLOAD, EDS_INSTANCE,
                                                     bytes([max_size])))
        self.assertEqual((service, status, words), (0xCB, 0, []))
        size, transfer_size = struct.unpack("<IB", data)
        self.assertEqual(transfer_size, min(max_size, 240))
        received = b""
        number = 0
        while True:
            service, status, words, data = c.rr(request(UPLOAD_TRANSFER, EDS_INSTANCE,
                                                         bytes([number])))
            self.assertEqual((service, status, words), (0xCF, 0, []))
            self.assertEqual(data[0], number)
            if data[1] in (LAST, FIRST_AND_LAST):
                received += data[2:-2]
                self.assertEqual(len(received), size)
                return received, struct.unpack("<H", data[-2:])[0]
            self.assertEqual(len(data) - 2, transfer_size)
            received += data[2:]
            number = (number + 1) & 0xFF

    def test_upload_matches_sources_and_identity(self):
        size = struct.unpack("<I", self.attribute(0x37, 0xC8, 6))[0]
        checksum = struct.unpack("<H", self.attribute(0x37, 0xC8, 7))[0]
        self.assertEqual(self.attribute(0x37, 0xC8, 4), b"\x01eng\xda\x04\x00\x06EDS.gz")
        icon_member = eds_image.source(ICON_NAME + ".gz")
        head, tail = eds_image.source(EDS_NAME + ".head"), eds_image.source(EDS_NAME + ".tail")
        for max_size in (255, 97):
            with self.subTest(max_size=max_size):
                image, final = self.upload(max_size)
                self.assertEqual(len(image), size)
                self.assertEqual(final, checksum)
                self.assertEqual((sum(image) + checksum) & 0xFFFF, 0)
                self.assertTrue(image.startswith(icon_member))
                members = eds_image.members(image)
                self.assertEqual([m[0] for m in members], [ICON_NAME, EDS_NAME])
                self.assertEqual(members[0][1], members[1][1])
                eds = members[1][2]
                self.assertTrue(eds.startswith(head) and eds.endswith(tail))
                self.assertEqual(gzip.decompress(image), eds_image.source(ICON_NAME) + eds)
                self.assertEqual(self.attribute(0x37, 0xC8, 1), b"\x02")

        # The EDS describes the device the Identity object reports.
        device = eds_image.eds_keys(eds.decode("ascii"))["Device"]
        vendor, device_type, product = (struct.unpack("<H", self.attribute(1, 1, a))[0]
                                        for a in (1, 2, 3))
        major = self.attribute(1, 1, 4)[0]
        self.assertEqual((int(device["VendCode"]), int(device["ProdType"]),
                          int(device["ProdCode"]), int(device["MajRev"]), int(device["MinRev"])),
                         (vendor, device_type, product, major, 1))

    def test_second_client_restarts_the_upload(self):
        first = self.client
        self.assertEqual(first.rr(request(INITIATE_UPLOAD, EDS_INSTANCE, b"\xf0"))[1], 0)
        self.assertEqual(first.rr(request(UPLOAD_TRANSFER, EDS_INSTANCE, b"\x00"))[1], 0)
        second = Client()
        try:
            image, _ = self.upload(200, client=second)
        finally:
            second.close()
        self.assertEqual(image, self.upload(240)[0])
        # The first client's transfer went with it.
        self.assertEqual(first.rr(request(UPLOAD_TRANSFER, EDS_INSTANCE, b"\x01"))[1:3],
                         (0x0C, []))

    def test_query_tool_uploads_the_image(self):
        tool = os.path.join(os.path.dirname(__file__), "..", "..", "tools", "enip_query.py")
        with tempfile.TemporaryDirectory() as out:
            path = os.path.join(out, "EDS.gz")
            subprocess.run(["/usr/bin/python3", tool, "127.0.0.1", "upload-eds", path],
                           check=True, capture_output=True, timeout=30)
            with open(path, "rb") as f:
                self.assertEqual(f.read(), self.upload(240)[0])

    def test_refusals(self):
        cases = [
            ("zero transfer size", request(INITIATE_UPLOAD, EDS_INSTANCE, b"\x00"), 0x20, [8]),
            ("transfer without an upload", request(UPLOAD_TRANSFER, EDS_INSTANCE, b"\x00"),
             0x0C, []),
            ("trailing byte", request(INITIATE_UPLOAD, EDS_INSTANCE, b"\xf0\x00"), 0x15, []),
            ("instance 0xC9", get(0x37, 0xC9, 1), 0x16, []),
            ("attribute 12", get(0x37, 0xC8, 12), 0x14, []),
        ]
        for name, cip, status, words in cases:
            with self.subTest(name):
                self.assertEqual(self.client.rr(cip)[1:], (status, words, b""))
        directory = self.attribute(0x37, 0, 32)
        self.assertEqual(len(directory), 42)
        self.assertEqual(directory[:2], b"\xc8\x00")


class WrittenAtStartTest(unittest.TestCase):
    """The EDS follows the I/O configuration read at start: the same file gives the same bytes,
    another file another EDS, and the size and checksum attributes follow."""

    upload = FileObjectTest.upload
    attribute = FileObjectTest.attribute

    def image(self, config):
        adapter = Adapter("lo", files={"velm/etc/zrm20eip-io.conf": config})
        try:
            self.client = Client()
            try:
                image, checksum = self.upload(240)
                self.assertEqual(struct.unpack("<I", self.attribute(0x37, 0xC8, 6))[0],
                                 len(image))
                self.assertEqual(struct.unpack("<H", self.attribute(0x37, 0xC8, 7))[0], checksum)
                return image
            finally:
                self.client.close()
        finally:
            adapter.stop()

    def test_same_configuration_same_bytes(self):
        shipped = "connection input=4 output=2\nconnection input=2 output=2\n"
        first = self.image(shipped)
        self.assertEqual(self.image("# the same, written otherwise\n" + shipped.replace(" ", "  ")),
                         first)
        changed = self.image(shipped.replace("output=2\n", "output=3\n", 1))
        self.assertNotEqual(changed, first)
        eds = eds_image.members(changed)[1][2]
        self.assertIn(b"Assem2 = \"Output 1: 3 words, PLC to gateway\", \"20 04 24 02\", 6,", eds)


if __name__ == "__main__":
    unittest.main()
