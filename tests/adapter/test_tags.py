"""zrm20eip's gateway tags, vendor classes and browse objects against raw sockets and the
st-ethernet-ip client, with the platform library's state file as the simulated modem and its
journal as the record of every action. Every exchange is captured with tshark and must dissect
cleanly."""

import json
import os
import struct
import subprocess
import unittest

from adapter import cip_conn, enip
from adapter.cip_conn import forward_close, forward_open, open_reply, unit_data, unit_reply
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
    capture = enip.Capture.start("tags")


def tearDownModule():
    capture.finish(dissected=[("cip.service == 0xd2", "Read Tag Fragmented reply"),
                              ("cip.service == 0xd3", "Write Tag Fragmented reply")])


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


def read_fragment(*names, offset, count=1):
    """Read Tag Fragmented: element count, then the byte offset into the value."""
    return request(0x52, symbolic(*names), struct.pack("<HI", count, offset))


def write_fragment(name, offset, value, header=b"\xc2\x00\x01\x00"):
    """Write Tag Fragmented: type field and element count, the byte offset, the value."""
    return request(0x53, symbolic(name), header + struct.pack("<I", offset) + value)


def send_image(text, numbers, count=None):
    data = struct.pack("<hh", len(text), len(numbers) if count is None else count) + text
    for n in numbers:
        data += n.ljust(24, b"\0")
    return data


SINT, INT, DINT, SINT_ARRAY = 0xC2, 0xC3, 0xC4, 0x20C2
SIZES = {SINT: 1, INT: 2, DINT: 4}


def layout(fields):
    """The members of a packed record written as "Name:TYPE" or "Name:SINT[n]", as
    (array count, type, offset, name), and the record's size."""
    members, offset = [], 0
    for item in fields.split():
        name, kind = item.split(":")
        if kind.startswith("SINT["):
            count = int(kind[5:-1])
            members.append((count, SINT_ARRAY, offset, name))
            offset += count
        else:
            members.append((0, {"SINT": SINT, "INT": INT, "DINT": DINT}[kind], offset, name))
            offset += SIZES[members[-1][1]]
    return members, offset


# docs/adapter.md, "Tags and templates" and "Records".
DIAG_INFO = """
RSSI:SINT Min_RSSI:SINT Max_RSSI:SINT Cell_Net_State:SINT MAC_Address:SINT[6] WAN_IP:SINT[4]
Cell_Net_Disconnects:DINT LAN_KBytes_Sent:DINT LAN_KBytes_Received:DINT WAN_KBytes_Sent:DINT
WAN_KBytes_Received:DINT SMS_MSGs_Sent:DINT SMS_MSGs_Received:DINT SMS_MSGs_Free:DINT
Power_Year:INT Power_Month:INT Power_Day:INT Power_Hour:INT Power_Min:INT Power_Sec:INT
Link_Days:DINT Link_Hours:DINT Link_Min:INT Link_Sec:INT Data_Usage_Current_Day:DINT
Data_Usage_Current_Month:DINT Data_Usage_Previous_Day:DINT Data_Usage_Previous_Month:DINT
FW_Version:SINT[24] Phone_Number:SINT[18] IMEI:SINT[20] Tunnel_Status:SINT
"""
RX_SMS_TEXT = "DateTime:SINT[32] Phone_Number:SINT[24] Text_Str:SINT[160]"
SMS_DATA = """
Out_Str_Size:INT Num_To_Send:INT Output_Str:SINT[160] Ph_Number_1:SINT[24] Ph_Number_2:SINT[24]
Ph_Number_3:SINT[24] Ph_Number_4:SINT[24] Ph_Number_5:SINT[24]
"""
# instance: (name, members, structure size)
TEMPLATES = {1: ("SMS_Data", SMS_DATA, 284), 4: ("RX_SMS_Text", RX_SMS_TEXT, 216),
             6: ("Diag_Info", DIAG_INFO, 149)}
# (instance, name, type, element size)
TAGS = [(2, "ZRM58_SMS_Data", 0x8001, 284), (3, "ZRM58_Diag_Reset", SINT, 1),
        (5, "ZRM58_RX_SMS_TEXT", 0x8004, 216), (7, "ZRM58_Diag", 0x8006, 149),
        (8, "ZRM58_SMS_Clear", SINT, 1), (9, "ZRM58_Mod_Reboot", SINT, 1),
        (10, "ZRM58_Tunnel_Inhibit", SINT, 1)]


def symbol_entries(data, attributes):
    """Decodes a Get_Instance_Attribute_List reply: (instance, value of each attribute)."""
    entries, at = [], 0
    while at < len(data):
        entry = [struct.unpack_from("<I", data, at)[0]]
        at += 4
        for attribute in attributes:
            if attribute == 1:
                length = struct.unpack_from("<H", data, at)[0]
                entry.append(data[at + 2:at + 2 + length].decode())
                at += 2 + length
            elif attribute in (2, 7):
                entry.append(struct.unpack_from("<H", data, at)[0])
                at += 2
            elif attribute in (3, 5, 6):
                entry.append(struct.unpack_from("<I", data, at)[0])
                at += 4
            elif attribute == 10:
                entry.append(data[at])
                at += 1
            else:
                entry.append(struct.unpack_from("<3I", data, at))
                at += 12
        entries.append(tuple(entry))
    assert at == len(data), data.hex()
    return entries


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

    def embedded(self, cip):
        """(status, additional words, data) of `cip` carried by an Unconnected_Send."""
        self.conn.send(enip.rr_data(cip_conn.unconnected_send(cip), self.session))
        service, status, words, data = cip_conn.rr_reply(self.conn.recv_message()[6])
        self.assertEqual(service, cip[0] | 0x80)  # the embedded request's own reply
        return status, words, data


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
            # A count is cut where the member ends, never running into the next one.
            (read_tag("zrm58_diag", "cell_net_disconnects", count=2),
             b"\xc4\x00" + struct.pack("<i", 123456)),
            (read_tag("ZRM58_Diag", "FW_Version", count=24),
             b"\xc2\x00" + b"ZRM58 4.2.1".ljust(24, b"\0")),
            (read_tag("ZRM58_Diag", "MAC_Address", 5), b"\xc2\x00\x02"),
            (read_tag("ZRM58_Diag", "IMEI", 14, count=10), b"\xc2\x00" + b"9\0\0\0\0\0"),
            (read_tag("ZRM58_Diag", "FW_Version", 6, count=3), b"\xc2\x00" + b"4.2"),
            (read_tag("ZRM58_Diag", "Power_Day"), b"\xc3\x00" + struct.pack("<h", 12)),
        ]
        for cip, expected in cases:
            with self.subTest(cip=cip.hex()):
                self.assertEqual(self.ok(cip), expected)

    def test_refusals(self):
        # Paths that are themselves malformed (names or indexes cut off) are tested beside the
        # resolver: tshark shows the request's path in the reply and would flag the reply.
        # An element index past what it indexes is beyond the end of the object.
        beyond = (0xFF, [0x2105])
        cases = [
            (read_tag("ZRM58_Diag", "IMEI", 20), beyond),
            (read_tag("ZRM58_Diag", "RSSI", 1), beyond),  # a single value
            (read_tag("ZRM58_Diag", 1), beyond),  # the tag holds one structure
            (read_tag("ZRM58_Mod_Reboot", 1), beyond),
            (read_tag("ZRM58_Diag", "Cell_Net_Disconnects", 16384), beyond),
            (read_tag("ZRM58_Diag", "Nothing"), (0x05, [])),
            (read_tag("ZRM58_Nothing"), (0x05, [])),
            (request(0x4C, symbolic("ZRM58_Diag"), b"\x01"), (0x13, [])),
        ]
        for cip, expected in cases:
            with self.subTest(cip=cip.hex()):
                got, extra, data = self.ask(cip)
                self.assertEqual((got, extra, data), expected + (b"",))

    def test_write_only_tags_read_as_zeros(self):
        # Tag libraries read a tag when they create it; there is no state to show.
        self.assertEqual(self.ok(read_tag("ZRM58_SMS_Data")), b"\xa0\x02\x01\x00" + bytes(284))
        for tag, _, _, _ in TriggerTest.TRIGGERS:
            with self.subTest(tag):
                self.assertEqual(self.ok(read_tag(tag)), b"\xc2\x00\x00")
                self.assertEqual(self.ok(read_fragment(tag, offset=0)), b"\xc2\x00\x00")
        self.assertEqual(self.ok(read_fragment("ZRM58_SMS_Data", offset=200)),
                         b"\xa0\x02\x01\x00" + bytes(84))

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

    def test_send_the_structure_as_its_template_lays_it_out(self):
        """284 bytes are the SMS_Data structure, its recipients at their member offsets, through
        the tag and the class alike."""
        before = self.journal()
        members = {m[3]: m[2] for m in layout(SMS_DATA)[0]}
        value = bytearray(284)
        struct.pack_into("<hh", value, 0, 4, 2)
        value[members["Output_Str"]:members["Output_Str"] + 4] = b"full"
        value[members["Ph_Number_1"]:members["Ph_Number_1"] + 4] = b"+491"
        value[members["Ph_Number_2"]:members["Ph_Number_2"] + 4] = b"+492"
        self.ok(request(0x4D, symbolic("ZRM58_SMS_Data"), b"\xa0\x02\x01\x00\x01\x00" + value))
        self.ok(request(0x02, logical(0xA4, 1), bytes(value)))
        self.assertEqual(self.new_journal_lines(before),
                         ['eipSendSms size=4 count=2 text="full" to="+491","+492"'] * 2)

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
            # Paths that name no whole writable tag, and type fields not the tag's own.
            (request(0x4D, symbolic("ZRM58_Mod_Reboot", 100), b"\xc2\x00\x01\x00\x01"),
             0xFF, [0x2105]),
            (request(0x4D, symbolic("ZRM58_Diag_Reset", "X"), b"\xc2\x00\x01\x00\x01"), 0x05, []),
            (request(0x4D, symbolic("ZRM58_SMS_Data", "Output_Str"), b"\xc2\x00\x01\x00\x01"),
             0x29, []),
            (request(0x4D, symbolic("ZRM58_SMS_Data", 5),
                     b"\xa0\x02\x01\x00\x01\x00" + send_image(b"hi", [b"1"])), 0xFF, [0x2105]),
            (request(0x4D, symbolic("ZRM58_Mod_Reboot"), b"\xc4\x00\x01\x00\x01\x00\x00\x00"),
             0xFF, [0x2107]),
            (request(0x4D, symbolic("ZRM58_Mod_Reboot"), b"\xc3\x00\x01\x00\x00\x01"),
             0xFF, [0x2107]),
            (request(0x4D, symbolic("ZRM58_SMS_Data"),
                     b"\xc3\x00\x01\x00" + send_image(b"hi", [b"1"])), 0xFF, [0x2107]),
            (request(0x4D, symbolic("ZRM58_Mod_Reboot"), b"\xc2\x00\x00\x00\x01"), 0x13, []),
            (request(0x4D, symbolic("ZRM58_Mod_Reboot"), b"\xc2\x00\x02\x00\x01\x01"),
             0xFF, [0x2105]),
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


class FragmentedTest(GatewayFixture):
    """Read Tag Fragmented and Write Tag Fragmented, as tag clients in controller mode read and
    write every tag: sent directly and inside an Unconnected_Send, with the same answers."""

    def both(self, cip):
        """The answer sent directly, checked to be the answer wrapped too."""
        direct = self.ask(cip)
        self.assertEqual(self.embedded(cip), direct, cip.hex())
        return direct

    def test_reads_from_an_offset(self):
        record = self.diagnostic()
        cases = [
            (read_fragment("ZRM58_Diag", offset=0), (0, [], b"\xa0\x02\x06\x00" + record)),
            (read_fragment("ZRM58_Diag", offset=100),
             (0, [], b"\xa0\x02\x06\x00" + record[100:])),
            (read_fragment("ZRM58_Diag", offset=148), (0, [], b"\xa0\x02\x06\x00" + record[148:])),
            (read_fragment("ZRM58_Diag", offset=149), (0xFF, [0x2105], b"")),
            (read_fragment("ZRM58_Diag", offset=0xFFFFFFFF), (0xFF, [0x2105], b"")),
            (read_fragment("ZRM58_Diag", "RSSI", offset=0), (0, [], b"\xc2\x00" + record[:1])),
            (read_fragment("ZRM58_Diag", "FW_Version", offset=6, count=24),
             (0, [], b"\xc2\x00" + b"4.2.1".ljust(18, b"\0"))),
            (read_fragment("ZRM58_RX_SMS_TEXT", "Text_Str", offset=5, count=11),
             (0, [], b"\xc2\x00" + b"3 stop")),
            (read_fragment("ZRM58_Diag_Reset", offset=0), (0, [], b"\xc2\x00\x00")),
            # The refusals of Read Tag.
            (read_fragment("ZRM58_Diag", "IMEI", 21, offset=0), (0xFF, [0x2105], b"")),
            (request(0x52, symbolic("ZRM58_Diag"), b"\x01\x00\x00\x00\x00"), (0x13, [], b"")),
        ]
        for cip, expected in cases:
            with self.subTest(cip=cip.hex()):
                self.assertEqual(self.both(cip), expected)

    def test_trigger_acts_once_per_request(self):
        before = self.journal()
        self.assertEqual(self.both(write_fragment("ZRM58_Diag_Reset", 0, b"\x01")), (0, [], b""))
        self.assertEqual(self.new_journal_lines(before), ["eipResetDiagnostic"] * 2)
        cases = [
            (write_fragment("ZRM58_Diag_Reset", 0, b"\x00"), (0, [], b"")),
            (write_fragment("ZRM58_Diag_Reset", 1, b"\x01"), (0xFF, [0x2104], b"")),
            (write_fragment("ZRM58_Diag", 0, b"\x01"), (0x08, [], b"")),
            (write_fragment("ZRM58_Diag_Reset", 0, b"\x00\x00\x80\x3f", b"\xca\x00\x01\x00"),
             (0xFF, [0x2107], b"")),
            (request(0x53, symbolic("ZRM58_Diag_Reset"), b"\xc2\x00\x01\x00\x00\x00\x00"),
             (0x13, [], b"")),
        ]
        for cip, expected in cases:
            with self.subTest(cip=cip.hex()):
                self.assertEqual(self.both(cip), expected)
        self.assertEqual(self.new_journal_lines(before), ["eipResetDiagnostic"] * 2)

    def test_send_structure_in_pieces(self):
        """The pieces of the 284-byte structure are assembled and the SMS sent once, when the
        last one arrives; a piece out of order drops the write."""
        header = b"\xa0\x02\x01\x00\x01\x00"
        value = bytearray(284)
        struct.pack_into("<hh", value, 0, 4, 1)
        value[4:8] = b"frag"
        value[164:172] = b"+4912345"
        before = self.journal()
        self.assertEqual(self.ask(write_fragment("ZRM58_SMS_Data", 0, value[:200], header)),
                         (0, [], b""))
        self.assertEqual(self.new_journal_lines(before), [])
        # The rest comes wrapped: the same session's write.
        self.assertEqual(self.embedded(write_fragment("ZRM58_SMS_Data", 200, value[200:], header)),
                         (0, [], b""))
        self.assertEqual(self.new_journal_lines(before),
                         ['eipSendSms size=4 count=1 text="frag" to="+4912345"'])
        self.assertEqual(self.ask(write_fragment("ZRM58_SMS_Data", 0, value[:100], header)),
                         (0, [], b""))
        self.assertEqual(self.ask(write_fragment("ZRM58_SMS_Data", 120, value[120:], header))[0],
                         0x17)
        self.assertEqual(self.ask(write_fragment("ZRM58_SMS_Data", 100, value[100:], header))[0],
                         0x17)
        # Another session's piece neither continues a write nor starts one beside it.
        self.assertEqual(self.ask(write_fragment("ZRM58_SMS_Data", 0, value[:100], header)),
                         (0, [], b""))
        other = Tcp()
        self.addCleanup(other.close)
        other_session = other.register()
        for offset, status in ((100, 0x17), (0, 0x02)):
            piece = write_fragment("ZRM58_SMS_Data", offset, value[offset:], header)
            other.send(enip.rr_data(piece, other_session))
            self.assertEqual(enip.cip_reply(other.recv_message()[6])[0], status)
        self.assertEqual(self.ask(write_fragment("ZRM58_SMS_Data", 100, value[100:], header)),
                         (0, [], b""))
        self.assertEqual(self.new_journal_lines(before),
                         ['eipSendSms size=4 count=1 text="frag" to="+4912345"'] * 2)


class BrowseTest(GatewayFixture):
    """The browse objects through Unconnected_Send, read as a programming tool reads them."""

    def symbols(self, first, attributes):
        """Entries from instance `first` on, asking again after the last instance received
        while the reply is partial; and the status of each reply."""
        entries, statuses = [], []
        while True:
            data = struct.pack("<%dH" % (len(attributes) + 1), len(attributes), *attributes)
            status, _, reply = self.embedded(request(0x55, logical(0x6B, first), data))
            statuses.append(status)
            got = symbol_entries(reply, attributes)
            entries += got
            if status != 0x06:
                return entries, statuses
            self.assertTrue(got, "a partial reply without an entry")
            first = got[-1][0] + 1

    def read_template(self, instance, offset, count):
        return self.embedded(request(0x4C, logical(0x6C, instance),
                                     struct.pack("<IH", offset, count)))

    def template_image(self, instance, size):
        """`size` bytes of the definition image, continuing from the offset reached while the
        reply is partial; and the status of each reply."""
        image, statuses = b"", []
        while True:
            status, _, data = self.read_template(instance, len(image), size - len(image))
            statuses.append(status)
            image += data
            if status != 0x06:
                return image, statuses
            self.assertTrue(data, "a partial reply without data")

    def test_symbol_list(self):
        documented = [(i, name, t, size, (0, 0, 0)) for i, name, t, size in TAGS]
        self.assertEqual(self.symbols(0, (1, 2, 7, 8)), (documented, [0]))
        self.assertEqual(self.symbols(8, (1, 2)),
                         ([e[:3] for e in documented[4:]], [0]))
        # Names and dimensions repeated make the entries large enough that the list takes
        # three replies.
        many = (1, 8) * 5
        entries, statuses = self.symbols(0, many)
        self.assertEqual(statuses, [0x06, 0x06, 0])
        self.assertEqual(entries, [(i, *(name, (0, 0, 0)) * 5) for i, name, _, _ in TAGS])

    def test_symbol_attributes_as_controllers_answer_them(self):
        # A Python driver's set: address 0, the instance as object address, software control
        # with the base-tag bit (no alias), external access 2 (read only) for the records.
        entries, statuses = self.symbols(0, (1, 2, 3, 5, 6, 8, 10))
        self.assertEqual(statuses, [0])
        self.assertEqual(entries, [
            (i, name, t, 0, i, 1 << 26, (0, 0, 0), 2 if name in ("ZRM58_Diag", "ZRM58_RX_SMS_TEXT")
             else 0) for i, name, t, _ in TAGS])
        self.assertEqual(self.symbols(10, (8, 7, 2))[0], [(10, (0, 0, 0), 1, SINT)])
        data = struct.pack("<4H", 3, 1, 4, 2)
        self.assertEqual(self.embedded(request(0x55, logical(0x6B, 0), data)), (0x14, [], b""))

    def test_templates(self):
        for instance, (name, fields, size) in TEMPLATES.items():
            with self.subTest(name):
                members, packed = layout(fields)
                self.assertEqual(packed, size)
                status, _, data = self.embedded(request(0x01, logical(0x6C, instance)))
                self.assertEqual((status, len(data)), (0, 16))
                got = struct.unpack("<HHHIIH", data)
                image_size = 8 * len(members) + len(name) + 1 + sum(
                    len(m[3]) + 1 for m in members)
                words = (image_size + 20 + 3) // 4
                self.assertEqual(got, (instance, len(members), 0, words, size, 0))

                # The image rounded up to whole words, in as many replies as it takes.
                readable = 4 * words - 20
                image, statuses = self.template_image(instance, readable)
                self.assertEqual(statuses[-1], 0)
                self.assertEqual(len(image), readable)
                descriptors = [struct.unpack_from("<HHI", image, 8 * i)
                               for i in range(len(members))]
                names = image[8 * len(members):image_size].split(b"\0")
                self.assertEqual(names[0], name.encode())
                self.assertEqual([d + (n.decode(),) for d, n in zip(descriptors, names[1:])],
                                 members)
                self.assertEqual(image[image_size:], bytes(readable - image_size))

                # A window past the readable size ends with it (tag libraries ask 4 bytes more);
                # one starting there is refused.
                self.assertEqual(self.template_image(instance, readable + 4)[0], image)
                self.assertEqual(self.read_template(instance, readable, 1), (0xFF, [0x2105], b""))
        # Diag_Info's image does not fit one reply.
        self.assertEqual(self.template_image(6, 708)[1], [0x06, 0])

    def test_template_windows(self):
        members, _ = layout(SMS_DATA)
        cases = [
            # Inside the first descriptor: zeros up to the second.
            (1, 4, 12, bytes(4) + struct.pack("<HHI", *members[1][:3])),
            # Inside the template name: its tail and zero byte.
            (6, 8 * 32 + 5, 5, b"Info\0"),
            # Across the name area: whole names from the one holding the offset.
            (4, 8 * 3 + len("RX_SMS_Text\0") + 4, 10, b"Time\0Phone_Number\0"),
        ]
        for instance, offset, count, expected in cases:
            with self.subTest(instance=instance, offset=offset):
                self.assertEqual(self.read_template(instance, offset, count), (0, [], expected))
        # A tag's instance names no template.
        self.assertEqual(self.read_template(7, 0, 4)[0], 0x05)
        self.assertEqual(self.embedded(request(0x01, logical(0x6C, 7)))[0], 0x05)


class ConnectedTagsTest(GatewayFixture):
    """Read Tag, Read Tag Fragmented and Write Tag over a class 3 connection."""

    def unit(self, connection_id, sequence, cip):
        self.conn.send(unit_data(self.session, connection_id, sequence, cip))
        reply = self.conn.recv_message()
        self.assertEqual((reply[0], reply[3]), (enip.SEND_UNIT, 0))
        return unit_reply(reply[6])

    def test_read_and_trigger_over_a_connection(self):
        self.conn.send(enip.rr_data(forward_open(0x0C01, t2o_id=0x7C00_0001), self.session))
        _, status, _, data = cip_conn.rr_reply(self.conn.recv_message()[6])
        self.assertEqual(status, 0)
        o2t = open_reply(data)[0]
        record = self.diagnostic()
        listing = request(0x55, logical(0x6B, 0), b"\x01\x00\x01\x00")
        names = self.embedded(listing)
        self.assertEqual(names[:2], (0, []))
        before = self.journal()
        cases = [
            (read_tag("ZRM58_Diag"), 0, [], b"\xa0\x02\x06\x00" + record),
            (read_tag("ZRM58_Diag", "Cell_Net_Disconnects"),
             0, [], b"\xc4\x00" + struct.pack("<i", 123456)),
            (read_tag("ZRM58_Diag", "IMEI", count=20), 0, [], b"\xc2\x00" + record[128:148]),
            (read_tag("ZRM58_Diag", "IMEI", 21), 0xFF, [0x2105], b""),
            (read_tag("ZRM58_Mod_Reboot"), 0, [], b"\xc2\x00\x00"),
            (read_fragment("ZRM58_Diag", offset=140), 0, [], b"\xa0\x02\x06\x00" + record[140:]),
            (write_sint("ZRM58_Mod_Reboot", 1), 0, [], b""),
            # The browse objects answer over a connection as they do wrapped.
            (listing, 0, [], names[2]),
        ]
        for sequence, (cip, status, extra, expected) in enumerate(cases, start=1):
            with self.subTest(sequence=sequence):
                self.assertEqual(self.unit(o2t, sequence, cip),
                                 (0x7C00_0001, sequence, cip[0] | 0x80, status, extra, expected))
        self.assertEqual(self.new_journal_lines(before), ["eipRebootModule"])
        self.assertIn("Tag Mod_Reboot Write value=1\n", self.adapter.output())
        self.conn.send(enip.rr_data(forward_close(0x0C01), self.session))
        self.assertEqual(cip_conn.rr_reply(self.conn.recv_message()[6])[1], 0)

    def test_a_repeated_sequence_count_is_answered_without_acting_again(self):
        self.conn.send(enip.rr_data(forward_open(0x0C02, t2o_id=0x7C00_0002), self.session))
        o2t = open_reply(cip_conn.rr_reply(self.conn.recv_message()[6])[3])[0]
        before = self.journal()
        write = write_sint("ZRM58_Mod_Reboot", 1)
        first = self.unit(o2t, 5, write)
        self.assertEqual(first, (0x7C00_0002, 5, 0xCD, 0, [], b""))
        # The originator lost the reply and sends the request again: same reply, one reboot.
        self.assertEqual(self.unit(o2t, 5, write), first)
        self.assertEqual(self.new_journal_lines(before), ["eipRebootModule"])
        # A new count is a new request.
        self.assertEqual(self.unit(o2t, 6, write), (0x7C00_0002, 6, 0xCD, 0, [], b""))
        self.assertEqual(self.new_journal_lines(before), ["eipRebootModule"] * 2)
        self.conn.send(enip.rr_data(forward_close(0x0C02), self.session))
        self.assertEqual(cip_conn.rr_reply(self.conn.recv_message()[6])[1], 0)


class IndependentClientTest(unittest.TestCase):
    """The st-ethernet-ip Node client reads the diagnostics (also with its fragmented read),
    writes trigger tags (also with its fragmented write), uses the vendor classes and browses
    the symbols."""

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
        self.assertEqual(result["fragmentedDiag"], diag.hex())
        self.assertEqual(result["fragmentedRssi"], -71)
        self.assertEqual(result["rebootRead"], ["SINT", 0])
        with open(os.path.join(adapter.root, "var/log/vuvivi.journal")) as f:
            functions = [line.split()[1] for line in f]
        self.assertEqual(functions[-3:], ["eipResetDiagnostic", "eipRebootModule", "eipClearSms"])
        self.assertNotIn("eipSetTunnelInhibit", functions)
        # Its symbol browse lists the documented tags (type codes without the structure bit).
        self.assertEqual(result["tagList"], [[i, name, t & 0x0FFF, bool(t & 0x8000)]
                                             for i, name, t, _ in TAGS])
        # And the documented templates, members at their offsets.
        expected = {}
        for instance, (name, fields, size) in TEMPLATES.items():
            members, _ = layout(fields)
            expected[str(instance)] = [name, size, [[m[3], m[2]] for m in members]]
        self.assertEqual(result["templates"], expected)


if __name__ == "__main__":
    unittest.main()
