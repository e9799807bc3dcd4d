"""zrm20eip's gateway tags and vendor classes against raw sockets and the st-ethernet-ip
client, with the platform library's state file as the simulated modem and its journal as the
record of every action. Every exchange is captured with tshark and must dissect cleanly."""

import json
import os
import struct
import subprocess
import tempfile
import unittest

from adapter import enip
from adapter.enip import Adapter, Tcp

STATE = """\
diag.RSSI=-71
diag.Min_RSSI=-95
diag.Max_RSSI=-60
diag.Cell_Net_State=3
diag.MAC_Address=02:11:22:33:44:55
diag.WAN_IP=10.20.30.40
diag.Cell_Net_Disconnects=123456
diag.LAN_KBytes_Sent=700
diag.SMS_MSGs_Sent=4
diag.Power_Day=12
diag.Link_Hours=30
diag.Data_Usage_Previous_Month=99999
diag.FW_Version=ZRM58 4.2.1
diag.Phone_Number=+4915112345678
diag.IMEI=356938035643809
diag.Tunnel_Status=1
sms.DateTime=2026/12/15 10:11:12
sms.Phone_Number=+4917099887766
sms.Text_Str=Pump 3 stopped\\nPressure low
"""

capture = None


def setUpModule():
    global capture
    capture = enip.Capture(os.path.join(tempfile.mkdtemp(prefix="enip-cap-"), "tags.pcapng"))


def tearDownModule():
    capture.stop()
    problems = capture.problems()
    assert not problems, "tshark flags these packets:\n" + problems
    assert capture.enip_packets(), "nothing was captured"


def symbolic(*names):
    path = b""
    for name in names:
        if isinstance(name, int):
            path += bytes([0x28, name]) if name < 256 else struct.pack("<BBH", 0x29, 0, name)
            continue
        raw = name.encode()
        path += bytes([0x91, len(raw)]) + raw + (b"\0" if len(raw) % 2 else b"")
    return path


def request(service, path, data=b""):
    return bytes([service, len(path) // 2]) + path + data


def logical(cls, inst, attr=None):
    path = bytes([0x20, cls, 0x24, inst])
    return path + (bytes([0x30, attr]) if attr is not None else b"")


def read_tag(*names, count=1):
    return request(0x4C, symbolic(*names), struct.pack("<H", count))


def write_sint(name, value):
    return request(0x4D, symbolic(name), bytes([0xC2, 0, 1, 0, value & 0xFF]))


def send_image(text, numbers, count=None):
    data = struct.pack("<hh", len(text), len(numbers) if count is None else count) + text
    for n in numbers:
        data += n.ljust(24, b"\0")
    return data


class GatewayFixture(unittest.TestCase):
    """One daemon for the class, its state file set before it starts."""

    @classmethod
    def setUpClass(cls):
        cls.adapter = Adapter("lo", state=STATE)

    @classmethod
    def tearDownClass(cls):
        cls.adapter.stop()

    def setUp(self):
        self.conn = Tcp()
        self.session = self.conn.register()

    def tearDown(self):
        self.conn.close()

    def ask(self, cip):
        self.conn.send(enip.rr_data(cip, self.session))
        return enip.cip_reply(self.conn.recv_message()[6])

    def ok(self, cip):
        status, extra, data = self.ask(cip)
        self.assertEqual((status, extra), (0, []), cip.hex())
        return data

    def journal(self):
        """The function part of every journal line, time stamps dropped."""
        path = os.path.join(self.adapter.root, "var/log/vuvivi.journal")
        with open(path) as f:
            return [line.rstrip("\n").split(" ", 1)[1] for line in f]

    def new_journal_lines(self, before):
        return self.journal()[len(before):]

    def append_state(self, text):
        with open(os.path.join(self.adapter.root, "var/lib/vuvivi/state"), "a") as f:
            f.write(text)

    def diagnostic(self):
        data = self.ok(read_tag("ZRM58_Diag"))
        self.assertEqual(data[:4], b"\xa0\x02\x06\x00")
        return data[4:]


class DiagnosticsTest(GatewayFixture):
    def test_whole_record_has_the_state_values_at_their_offsets(self):
        record = self.diagnostic()
        self.assertEqual(len(record), 149)
        self.assertEqual(struct.unpack_from("<bbbB", record, 0), (-71, -95, -60, 3))
        self.assertEqual(record[4:10], bytes([0x55, 0x44, 0x33, 0x22, 0x11, 0x02]))
        self.assertEqual(record[10:14], bytes([10, 20, 30, 40]))
        self.assertEqual(struct.unpack_from("<iii", record, 14), (123456, 700, 0))
        self.assertEqual(struct.unpack_from("<i", record, 34)[0], 4)
        self.assertEqual(struct.unpack_from("<h", record, 50)[0], 12)
        self.assertEqual(struct.unpack_from("<i", record, 62)[0], 30)
        self.assertEqual(struct.unpack_from("<i", record, 82)[0], 99999)
        self.assertEqual(record[86:110], b"ZRM58 4.2.1".ljust(24, b"\0"))
        self.assertEqual(record[110:128], b"+4915112345678".ljust(18, b"\0"))
        self.assertEqual(record[128:148], b"356938035643809".ljust(20, b"\0"))
        self.assertEqual(record[148], 1)
        # The same record through the vendor class.
        self.assertEqual(self.ok(request(0x01, logical(0xA1, 1))), record)

    def test_members_and_elements(self):
        cases = [
            (read_tag("ZRM58_Diag", "Cell_Net_Disconnects"),
             b"\xc4\x00" + struct.pack("<i", 123456)),
            (read_tag("zrm58_diag", "cell_net_disconnects", count=2),
             b"\xc4\x00" + struct.pack("<ii", 123456, 700)),
            (read_tag("ZRM58_Diag", "FW_Version", count=24),
             b"\xc2\x00" + b"ZRM58 4.2.1".ljust(24, b"\0")),
            (read_tag("ZRM58_Diag", "MAC_Address", 5), b"\xc2\x00\x02"),
            (read_tag("ZRM58_Diag", "IMEI", 14, count=10), b"\xc2\x00" + b"9\0\0\0\0\0\x01"),
            (read_tag("ZRM58_Diag", "Power_Day"), b"\xc3\x00" + struct.pack("<h", 12)),
        ]
        for cip, expected in cases:
            with self.subTest(cip=cip.hex()):
                self.assertEqual(self.ok(cip), expected)

    def test_refusals(self):
        # Paths that are themselves malformed (names or indexes cut off) are tested beside the
        # resolver: tshark shows the request's path in the reply and would flag the reply.
        cases = [
            (read_tag("ZRM58_Diag", "IMEI", 21), 0x05),  # past the record's end
            (read_tag("ZRM58_Diag", 1), 0x05),  # the tag holds one structure
            (read_tag("ZRM58_Diag", "Cell_Net_Disconnects", 16384), 0x05),  # wraps in 16 bits
            (read_tag("ZRM58_Diag", "Nothing"), 0x05),
            (read_tag("ZRM58_Nothing"), 0x05),
            (read_tag("ZRM58_SMS_Data"), 0x08),
            (read_tag("ZRM58_Diag_Reset"), 0x08),
            (request(0x4C, symbolic("ZRM58_Diag"), b"\x01"), 0x13),
        ]
        for cip, status in cases:
            with self.subTest(cip=cip.hex()):
                got, extra, data = self.ask(cip)
                self.assertEqual((got, data), (status, b""))

    def test_each_read_asks_the_library_afresh(self):
        self.append_state("diag.SMS_MSGs_Free=17\n")
        self.assertEqual(struct.unpack_from("<i", self.diagnostic(), 42)[0], 17)
        self.assertEqual(self.ok(request(0x0E, logical(0xA1, 1, 14))), struct.pack("<i", 17))

    def test_vendor_class_attributes(self):
        cases = [
            (logical(0xA1, 1, 1), 0, struct.pack("<b", -71)),
            (logical(0xA1, 1, 5), 0, bytes([0x55, 0x44, 0x33, 0x22, 0x11, 0x02])),
            (logical(0xA1, 1, 31), 0, b"356938035643809".ljust(20, b"\0")),
            (logical(0xA1, 1, 32), 0x14, b""),
            (logical(0xA1, 0, 1), 0x05, b""),
            (logical(0xA1, 2, 1), 0x05, b""),
            (logical(0xA3, 1, 1), 0x05, b""),
        ]
        for path, status, data in cases:
            with self.subTest(path=path.hex()):
                got, _, got_data = self.ask(request(0x0E, path))
                self.assertEqual((got, got_data), (status, data))
        self.assertEqual(self.ask(request(0x10, logical(0xA1, 1, 1), b"\x00"))[0], 0x08)


class SmsTest(GatewayFixture):
    def test_received_message(self):
        data = self.ok(read_tag("ZRM58_RX_SMS_TEXT"))
        self.assertEqual(data[:4], b"\xa0\x02\x04\x00")
        record = data[4:]
        self.assertEqual(len(record), 216)
        self.assertEqual(record[:32], b"2026/12/15 10:11:12".ljust(32, b"\0"))
        self.assertEqual(record[32:56], b"+4917099887766".ljust(24, b"\0"))
        self.assertEqual(record[56:], b"Pump 3 stopped\nPressure low".ljust(160, b"\0"))
        self.assertEqual(self.ok(request(0x01, logical(0xA6, 1))), record)
        self.assertEqual(self.ok(request(0x0E, logical(0xA6, 1, 2))), record[32:56])
        self.assertEqual(self.ok(read_tag("ZRM58_RX_SMS_TEXT", "Text_Str", count=4)),
                         b"\xc2\x00Pump")

    def test_send_through_the_tag_and_the_class(self):
        before = self.journal()
        image = send_image(b"hello", [b"+4912345", b"+4967890"])
        self.ok(request(0x4D, symbolic("ZRM58_SMS_Data"), b"\xa0\x02\x01\x00\x01\x00" + image))
        self.ok(request(0x02, logical(0xA4, 1), send_image(b"second", [b"110"])))
        self.assertEqual(self.new_journal_lines(before), [
            'eipSendSms size=5 count=2 text="hello" to="+4912345","+4967890"',
            'eipSendSms size=6 count=1 text="second" to="110"',
        ])

    def test_bad_send_images_send_nothing(self):
        before = self.journal()
        full = send_image(b"hi", [b"1", b"2"])
        images = [
            full[:-1],  # one byte short of the last recipient
            send_image(b"x" * 161, [b"1"]),
            send_image(b"hi", [b"1"] * 6),
            send_image(b"", [b"12"]),  # 28 bytes
            struct.pack("<hh", 160, -5) + b"t" * 40,  # a negative count does not stand in for text
        ]
        for image in images:
            with self.subTest(image=image[:8].hex()):
                self.assertEqual(self.ask(request(0x02, logical(0xA4, 1), image))[0], 0x13)
                status, _, _ = self.ask(request(0x4D, symbolic("ZRM58_SMS_Data"),
                                                b"\xa0\x02\x01\x00\x01\x00" + image))
                self.assertEqual(status, 0x13)
        self.assertEqual(self.new_journal_lines(before), [])


class TriggerTest(GatewayFixture):
    TRIGGERS = [
        ("ZRM58_Diag_Reset", 0xA2, "eipResetDiagnostic", "Diag_Reset"),
        ("ZRM58_SMS_Clear", 0xA7, "eipClearSms", "SMS_Clear"),
        ("ZRM58_Mod_Reboot", 0xA8, "eipRebootModule", "Mod_Reboot"),
        ("ZRM58_Tunnel_Inhibit", 0xA9, "eipSetTunnelInhibit", "Tunnel_Inhibit"),
    ]

    def test_trigger_tags_and_classes_call_the_library(self):
        for tag, cls, function, trace in self.TRIGGERS:
            with self.subTest(tag):
                before = self.journal()
                self.ok(write_sint(tag, 0))
                self.ok(request(0x10, logical(cls, 1, 1), b"\x00"))
                self.ok(request(0x10, logical(cls, 1, 1)))
                self.assertEqual(self.new_journal_lines(before), [])
                self.ok(write_sint(tag, 1))
                self.ok(request(0x10, logical(cls, 1, 1), b"\x05"))
                self.assertEqual(self.new_journal_lines(before), [function, function])
                self.assertIn("Tag %s Write value=1\n" % trace, self.adapter.output())
        # The simulated modem shows what the triggers did.
        record = self.diagnostic()
        self.assertEqual(struct.unpack_from("<i", record, 14)[0], 0)  # counters reset
        self.assertEqual(record[148], 2)  # tunnel inhibited
        self.assertEqual(self.ok(read_tag("ZRM58_RX_SMS_TEXT"))[4:], bytes(216))  # cleared

    def test_write_refusals(self):
        before = self.journal()
        cases = [
            (write_sint("ZRM58_Diag", 1), 0x08, []),
            (request(0x4D, symbolic("ZRM58_Mod_Reboot"), b"\xca\x00\x01\x00\x00\x00\x80\x3f"),
             0xFF, [0x2107]),
            (request(0x4D, symbolic("ZRM58_Mod_Reboot"), b"\xc2\x00\x01"), 0x13, []),
            (request(0x4D, symbolic("ZRM58_Mod_Reboot"), b"\xc2\x00\x01\x00"), 0x13, []),
            (request(0x4D, symbolic("ZRM58_Mod_Reboot"), b"\xa0\xff\x01\x00\x01"), 0x13, []),
        ]
        for cip, status, extra in cases:
            with self.subTest(cip=cip.hex()):
                got, got_extra, _ = self.ask(cip)
                self.assertEqual((got, got_extra), (status, extra))
        self.assertEqual(self.new_journal_lines(before), [])

    def test_masked_write_checks_masks_only(self):
        before = self.journal()
        path = symbolic("ZRM58_Tunnel_Inhibit")
        self.assertEqual(self.ask(request(0x4E, path, b"\x01\x00\x01\xff"))[0], 0)
        self.assertEqual(self.ask(request(0x4E, path, b"\x02\x00\x01\xff"))[0], 0x03)
        self.assertEqual(self.ask(request(0x4E, path, b"\x01"))[0], 0x13)
        self.assertEqual(self.new_journal_lines(before), [])


class IndependentClientTest(unittest.TestCase):
    """The st-ethernet-ip Node client reads the diagnostics, writes a trigger tag and uses the
    vendor classes."""

    def test_client_reads_and_writes_tags(self):
        adapter = Adapter("lo", state=STATE)
        self.addCleanup(adapter.stop)
        here = os.path.dirname(os.path.abspath(__file__))
        env = dict(os.environ, NODE_PATH=os.path.join(here, "..", "peers", "node_modules"))
        r = subprocess.run(["node", os.path.join(here, "peer_tags.js"), "127.0.0.1"],
                           capture_output=True, text=True, timeout=30, env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        result = json.loads(r.stdout)
        diag = bytes.fromhex(result["diag"])
        self.assertEqual(result["diagType"], 0x02A0)  # the client's code for a structure
        self.assertEqual(len(diag), 149)
        self.assertEqual(struct.unpack_from("<i", diag, 14)[0], 123456)
        self.assertEqual(result["disconnects"], 123456)
        self.assertEqual(result["firmware"], "ZRM58 4.2.1")
        self.assertEqual(result["rssi"], struct.pack("<b", -71).hex())
        with open(os.path.join(adapter.root, "var/log/vuvivi.journal")) as f:
            functions = [line.split()[1] for line in f]
        self.assertEqual(functions[-2:], ["eipRebootModule", "eipClearSms"])
        self.assertNotIn("eipSetTunnelInhibit", functions)


if __name__ == "__main__":
    unittest.main()
