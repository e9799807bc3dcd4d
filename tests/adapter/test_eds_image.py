"""What the build embeds for the File object: reproducible, the icon as a named gzip member and a
well-formed icon, and the fixed part of the EDS (CR LF lines, the identity values, the object
sections) split where the adapter writes its I/O sections."""

import os
import re
import struct
import subprocess
import tempfile
import unittest

from adapter import eds_image
from adapter.eds_image import EDS_NAME, ICON_NAME

HEAD, TAIL = EDS_NAME + ".head", EDS_NAME + ".tail"
OUTPUTS = (ICON_NAME, ICON_NAME + ".gz", HEAD, TAIL, "eds_image.cpp")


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

    def test_icon_member(self):
        got = eds_image.members(eds_image.source(ICON_NAME + ".gz"))
        self.assertEqual([(name, content) for name, _, content in got],
                         [(ICON_NAME, eds_image.source(ICON_NAME))])
        self.assertNotEqual(got[0][1], 0)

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

    def test_eds_fixed_part(self):
        head, tail = eds_image.source(HEAD), eds_image.source(TAIL)
        for text in (head, tail):
            self.assertTrue(text.endswith(b"\r\n"))
            self.assertEqual(text.count(b"\n"), text.count(b"\r\n"))
            self.assertEqual(text.count(b"\r"), text.count(b"\r\n"))
        # Either part parses alone, so nothing of an entry is left across the split.
        keys = eds_image.eds_keys(head.decode("ascii"))
        self.assertEqual(list(keys), ["File", "Device", "Device Classification"])
        self.assertEqual(list(eds_image.eds_keys(tail.decode("ascii"))), ["QoS Class"])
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
        # The QoS object, one static instance.
        self.assertEqual(eds_image.eds_keys(tail.decode("ascii"))["QoS Class"],
                         {"Revision": "1", "MaxInst": "1", "Number_Of_Static_Instances": "1",
                          "Max_Number_Of_Dynamic_Instances": "0"})
        # The embedded source carries exactly these bytes.
        source = eds_image.source("eds_image.cpp").decode("ascii")
        for name, data in (("kIconMember", eds_image.source(ICON_NAME + ".gz")),
                           ("kEdsHead", head), ("kEdsTail", tail)):
            body = re.search(r"%s\[\d+\] = \{(.*?)\};" % name, source, re.S).group(1)
            self.assertEqual(bytes(int(b, 16) for b in re.findall(r"0x([0-9A-F]{2})", body)),
                             data, name)

    def test_template_needs_one_marker(self):
        template = eds_image.GENERATOR[eds_image.GENERATOR.index("--template") + 1]
        with open(template) as f:
            text = f.read()
        for name, broken in (("none", text.replace("@IO_SECTIONS@\n", "")),
                             ("two", text + "@IO_SECTIONS@\n")):
            with self.subTest(name), tempfile.TemporaryDirectory() as out:
                path = os.path.join(out, "t.eds.in")
                with open(path, "w") as f:
                    f.write(broken)
                argv = list(eds_image.GENERATOR)
                argv[argv.index("--template") + 1] = path
                run = subprocess.run(["/usr/bin/python3"] + argv + ["--out", out],
                                     capture_output=True, text=True)
                self.assertNotEqual(run.returncode, 0)
                self.assertIn("IO_SECTIONS", run.stderr)

if __name__ == "__main__":
    unittest.main()
