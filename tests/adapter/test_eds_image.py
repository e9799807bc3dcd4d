"""The adapter's built-in EDS and icon image as the build makes it: reproducible, made of the
two named gzip members in the right order, a well-formed icon and an EDS with CR LF lines and
the identity values."""

import os
import re
import struct
import subprocess
import tempfile
import unittest

from adapter import eds_image
from adapter.eds_image import EDS_NAME, ICON_NAME

OUTPUTS = (ICON_NAME, EDS_NAME, "EDS.gz", "eds_image.cpp")


def generate(out):
    subprocess.run(["/usr/bin/python3"] + eds_image.GENERATOR + ["--out", out], check=True)
    result = {}
    for name in OUTPUTS:
        with open(os.path.join(out, name), "rb") as f:
            result[name] = f.read()
    return result


class ImageTest(unittest.TestCase):
    def test_two_runs_give_the_build_s_bytes(self):
        with tempfile.TemporaryDirectory() as a, tempfile.TemporaryDirectory() as b:
            first, second = generate(a), generate(b)
        for name in OUTPUTS:
            with self.subTest(name=name):
                self.assertEqual(first[name], second[name])
                self.assertEqual(first[name], eds_image.source(name))

    def test_members(self):
        got = eds_image.members(eds_image.source("EDS.gz"))
        self.assertEqual([name for name, _, _ in got], [ICON_NAME, EDS_NAME])
        self.assertEqual(got[0][2], eds_image.source(ICON_NAME))
        self.assertEqual(got[1][2], eds_image.source(EDS_NAME))
        self.assertTrue(all(mtime == got[0][1] and mtime != 0 for _, mtime, _ in got))

    def test_icon(self):
        ico = eds_image.source(ICON_NAME)
        self.assertEqual(struct.unpack_from("<HHH", ico), (0, 1, 2))
        for i, size in enumerate((32, 64)):
            with self.subTest(size=size):
                w, h, colours, _, planes, bits, length, offset = struct.unpack_from(
                    "<BBBBHHII", ico, 6 + 16 * i)
                self.assertEqual((w, h, colours, planes, bits), (size, size, 0, 1, 8))
                header = struct.unpack_from("<IiiHHI", ico, offset)
                self.assertEqual(header, (40, size, 2 * size, 1, 8, 0))
                # header, 256 colours, 8-bit pixels, 1-bit mask rows padded to 32 bits
                mask = ((size + 31) // 32) * 4 * size
                self.assertEqual(length, 40 + 1024 + size * size + mask)
                pixels = ico[offset + 40 + 1024:offset + 40 + 1024 + size * size]
                self.assertGreater(len(set(pixels)), 3, "a drawing, not a blank")
        self.assertEqual(offset + length, len(ico))

    def test_eds(self):
        text = eds_image.source(EDS_NAME)
        self.assertTrue(text.endswith(b"\r\n"))
        self.assertEqual(text.count(b"\n"), text.count(b"\r\n"))
        self.assertEqual(text.count(b"\r"), text.count(b"\r\n"))
        keys = eds_image.eds_keys(text.decode("ascii"))
        self.assertEqual(list(keys),
                         ["File", "Device", "Device Classification", "Params", "QoS Class"])
        self.assertEqual(keys["File"]["Revision"], "1.1")
        for key in ("DescText", "CreateDate", "CreateTime", "ModDate", "ModTime", "HomeURL"):
            self.assertTrue(keys["File"].get(key), key)
        device = keys["Device"]
        vendor = int(eds_image.GENERATOR[eds_image.GENERATOR.index("--vendor-id") + 1], 0)
        self.assertEqual(int(device["VendCode"]), vendor)
        self.assertEqual((device["ProdType"], device["ProdTypeStr"]),
                         ("12", "Communications Adapter"))
        self.assertEqual((device["ProdCode"], device["MajRev"], device["MinRev"]),
                         ("1017", "2", "1"))
        self.assertEqual(device["Icon"], ICON_NAME)
        self.assertEqual(keys["Device Classification"], {"Class1": "EtherNetIP"})
        # The RPI parameter declares the range the adapter admits.
        fields = [f.strip() for f in keys["Params"]["Param1"].split(",")]
        self.assertEqual(len(fields), 20, fields)
        self.assertEqual((fields[4], fields[5], fields[6].strip('"')), ("0xC8", "4", "RPI"))
        header = os.path.join(os.path.dirname(__file__), "..", "..", "adapter", "runtime",
                              "connmgr.hpp")
        with open(header) as f:
            source = f.read()
        bounds = [int(re.search(r"k%sUs = (\d+);" % name, source).group(1))
                  for name in ("RpiMin", "RpiMax")]
        self.assertEqual([int(fields[9]), int(fields[10])], bounds)
        self.assertTrue(bounds[0] <= int(fields[11]) <= bounds[1])
        # The QoS object, one static instance.
        self.assertEqual(keys["QoS Class"], {"Revision": "1", "MaxInst": "1",
                                             "Number_Of_Static_Instances": "1",
                                             "Max_Number_Of_Dynamic_Instances": "0"})


if __name__ == "__main__":
    unittest.main()
