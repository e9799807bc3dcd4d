"""zrm20eip's gateway tags as tag clients reach them: several requests in one Multiple Service
Packet (the st-ethernet-ip client's TagGroup, unconnected and over its class 3 connection,
polled for a minute; raw packets with mixed, repeated and oversized contents), every tag
service answered alike however it arrives, an SMS built from the template the adapter serves,
write refusals, and Large Forward_Open. The platform library's state file is the simulated
modem and its journal the record of every action. One daemon serves the whole module; every
exchange is captured with tshark and must dissect cleanly."""

import json
import os
import struct
import subprocess
import sys
import unittest

from adapter import enip
from adapter.cip_conn import (Client, forward_close, forward_open, large_forward_open,
                              open_reply, packet, packet_replies, request, unconnected_send,
                              unit_data, unit_reply)
from adapter.enip import Adapter

STATE = """\
diag.RSSI=-71
diag.Min_RSSI=-95
diag.Max_RSSI=-60
diag.Cell_Net_State=3
diag.Cell_Net_Disconnects=123456
diag.SMS_MSGs_Sent=4
diag.FW_Version=ZRM58 4.2.1
diag.IMEI=356938035643809
diag.Tunnel_Status=1
sms.DateTime=2026/12/15 10:11:12
sms.Phone_Number=+4917099887766
sms.Text_Str=Pump 3 stopped
"""
# The seconds the st-ethernet-ip client polls its group.
POLL_SECONDS = 60

SINT, INT, DINT, STRUCT = 0xC2, 0xC3, 0xC4, 0x02A0
# tag: its function in the journal (trigger tags)
TRIGGERS = {"ZRM58_Diag_Reset": "eipResetDiagnostic", "ZRM58_SMS_Clear": "eipClearSms",
            "ZRM58_Mod_Reboot": "eipRebootModule", "ZRM58_Tunnel_Inhibit": "eipSetTunnelInhibit"}
# tag: (type field of its value, its size)
RECORDS = {"ZRM58_Diag": (b"\xa0\x02\x06\x00", 149),
           "ZRM58_RX_SMS_TEXT": (b"\xa0\x02\x04\x00", 216),
           "ZRM58_SMS_Data": (b"\xa0\x02\x01\x00", 284)}
TAGS = list(RECORDS) + list(TRIGGERS)

adapter = None
capture = None


def setUpModule():
    global adapter, capture
    capture = enip.Capture.start("tag_clients")
    adapter = Adapter("lo", state=STATE)


def tearDownModule():
    adapter.stop()
    capture.finish(dissected=[
        ("cip.msp.num_services && tcp.srcport == 44818", "Multiple Service Packet reply"),
        ("cip.service == 0xdb", "Large Forward_Open reply"),
        ("cip.service == 0xd3", "Write Tag Fragmented reply")])


def symbolic(*names):
    path = b""
    for name in names:
        if isinstance(name, int):
            path += bytes([0x28, name])
            continue
        raw = name.encode()
        path += bytes([0x91, len(raw)]) + raw + (b"\0" if len(raw) % 2 else b"")
    return path


def logical(cls, inst, attr=None):
    return bytes([0x20, cls, 0x24, inst]) + (bytes([0x30, attr]) if attr is not None else b"")


def read_tag(*names, count=1):
    return request(0x4C, symbolic(*names), struct.pack("<H", count))


def read_fragment(*names, offset=0, count=1):
    return request(0x52, symbolic(*names), struct.pack("<HI", count, offset))


def write_tag(name, value, type_field=b"\xc2\x00", count=1):
    path = symbolic(*name) if isinstance(name, tuple) else symbolic(name)
    return request(0x4D, path, type_field + struct.pack("<H", count) + value)


def write_fragment(name, value, type_field=b"\xc2\x00", offset=0, count=1):
    path = symbolic(*name) if isinstance(name, tuple) else symbolic(name)
    return request(0x53, path, type_field + struct.pack("<HI", count, offset) + value)


def sms_value(text, numbers):
    """The SMS_Data structure as its template lays it out (docs/adapter.md, "Records")."""
    value = bytearray(284)
    struct.pack_into("<hh", value, 0, len(text), len(numbers))
    value[4:4 + len(text)] = text
    for i, number in enumerate(numbers):
        value[164 + 24 * i:164 + 24 * i + len(number)] = number
    return bytes(value)


def sms_line(text, numbers):
    return 'eipSendSms size=%d count=%d text="%s" to=%s' % (
        len(text), len(numbers), text.decode(), ",".join('"%s"' % n.decode() for n in numbers))


class GatewayTest(unittest.TestCase):
    """A registered session and a class 3 connection (500 bytes) for each test; the state file
    as STATE at its start."""

    serials = iter(range(0x6000, 0x7000))

    def setUp(self):
        self.reset_state()
        self.client = Client()
        self.addCleanup(self.client.close)
        self.serial = next(self.serials)
        # Its watchdog (1 s x 128) outlasts any pause of a test.
        status, words, data = self.client.open(self.serial, t2o_id=0x7D00_0000 + self.serial,
                                               rpi=1_000_000, multiplier=5)
        self.assertEqual((status, words), (0, []))
        self.o2t = open_reply(data)[0]
        self.sequence = 0
        self.addCleanup(lambda: self.client.rr(forward_close(self.serial)))

    @staticmethod
    def state_path():
        return os.path.join(adapter.root, "var/lib/vuvivi/state")

    def write_state(self, text):
        # Replaced whole, as the platform library rewrites it, so no read sees it half written.
        with open(self.state_path() + ".test", "w") as f:
            f.write(text)
        os.rename(self.state_path() + ".test", self.state_path())

    def reset_state(self):
        self.write_state(STATE)

    def append_state(self, text):
        with open(self.state_path()) as f:
            self.write_state(f.read() + text)

    @staticmethod
    def journal():
        """The function part of every journal line, time stamps dropped."""
        with open(os.path.join(adapter.root, "var/log/vuvivi.journal")) as f:
            return [line.rstrip("\n").split(" ", 1)[1] for line in f]

    def connected(self, cip):
        """(reply service, status, additional words, data) of `cip` on the class 3 connection."""
        self.sequence += 1
        reply = self.client.unit(self.o2t, self.sequence, cip)
        self.assertEqual(reply[:2], (0x7D00_0000 + self.serial, self.sequence))
        return reply[2:]

    def alike(self, cip):
        """The one answer `cip` gets sent directly, in an Unconnected_Send and on the class 3
        connection, each of the three also carrying it alone in a Multiple Service Packet (its
        entry there, the packet's own status checked)."""
        answers = []
        for packed in (False, True):
            sent = packet([cip]) if packed else cip
            for carry in (self.client.rr, lambda c: self.client.rr(unconnected_send(c)),
                          self.connected):
                answer = tuple(carry(sent))
                if packed:
                    service, status, words, data = answer
                    self.assertEqual((service, words), (0x8A, []))
                    (answer,) = packet_replies(data)
                    self.assertEqual(status, 0x1E if answer[1] else 0)
                answers.append(answer)
        for answer in answers[1:]:
            self.assertEqual(answer, answers[0], cip.hex())
        return answers[0]


class TagGroupTest(GatewayTest):
    """The st-ethernet-ip client's TagGroup: each of its group reads and writes is one Multiple
    Service Packet."""

    def peer(self, *args, timeout=60):
        here = os.path.dirname(os.path.abspath(__file__))
        env = dict(os.environ, NODE_PATH=os.path.join(here, "..", "peers", "node_modules"))
        r = subprocess.run(["node", os.path.join(here, "peer_taggroup.js"), "127.0.0.1", *args],
                           capture_output=True, text=True, timeout=timeout, env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        return json.loads(r.stdout)

    def test_group_reads_writes_and_polls(self):
        before = self.journal()
        result = self.peer(self.state_path(), str(POLL_SECONDS), timeout=POLL_SECONDS + 60)

        def value(name, got):
            return got[name]["type"], got[name]["value"]

        # Unconnected, every tag and member in one packet (a reply of about 720 bytes).
        read = result["read"]
        diag = bytes.fromhex(read["ZRM58_Diag"]["value"])
        self.assertEqual(read["ZRM58_Diag"]["type"], STRUCT)
        self.assertEqual(len(diag), 149)
        self.assertEqual(struct.unpack_from("<bbbB", diag), (-71, -95, -60, 3))
        self.assertEqual(struct.unpack_from("<i", diag, 14)[0], 123456)
        self.assertEqual((diag[86:110], diag[148]), (b"ZRM58 4.2.1".ljust(24, b"\0"), 1))
        self.assertEqual(value("ZRM58_RX_SMS_TEXT", read), (STRUCT, (
            b"2026/12/15 10:11:12".ljust(32, b"\0") + b"+4917099887766".ljust(24, b"\0") +
            b"Pump 3 stopped".ljust(160, b"\0")).hex()))
        self.assertEqual(value("ZRM58_SMS_Data", read), (STRUCT, bytes(284).hex()))
        for tag in TRIGGERS:
            self.assertEqual(value(tag, read), (SINT, 0), tag)
        self.assertEqual(value("ZRM58_Diag.RSSI", read), (SINT, -71))
        self.assertEqual(value("ZRM58_Diag.Cell_Net_Disconnects", read), (DINT, 123456))
        self.assertEqual(value("ZRM58_Diag.FW_Version", read), (SINT, diag[86:110].hex()))

        # The trigger tags written in one packet three times (1, 0, 1): each acted on once per
        # write of 1, both times in the same order.
        self.assertEqual(result["writes"], [None, None, None])
        lines = self.journal()[len(before):]
        self.assertEqual(len(lines), 8, lines)
        self.assertEqual(sorted(lines[:4]), sorted(TRIGGERS.values()))
        self.assertEqual(lines[4:], lines[:4])
        # ... and the simulated modem shows what they did.
        after = result["afterWrites"]
        diag = bytes.fromhex(after["ZRM58_Diag"]["value"])
        self.assertEqual(struct.unpack_from("<bbb", diag), (-71, -71, -71))
        self.assertEqual((struct.unpack_from("<i", diag, 14)[0], diag[148]), (0, 2))
        self.assertEqual(value("ZRM58_RX_SMS_TEXT", after), (STRUCT, bytes(216).hex()))
        self.assertEqual(value("ZRM58_Diag.Cell_Net_Disconnects", after), (DINT, 0))

        # Over the client's 500-byte connection: the group without the SMS structure fits
        # (476 of 494 bytes of reply data) and reads what the unconnected group read; with it,
        # the group is refused as too large rather than cut.
        self.assertIsNone(result["connectedFailure"])
        self.assertEqual(result["connectedRead"],
                         {k: v for k, v in after.items() if k != "ZRM58_SMS_Data"})
        self.assertEqual(result["tooLargeFailure"], 0x11)

        # The minute of polling, both clients side by side: every poll answered, every value
        # what the state file held, including the counter changed under the unconnected one.
        polls = result["poll"]
        for way, outcome in polls.items():
            with self.subTest(way):
                self.assertEqual(outcome["failures"], [])
                self.assertEqual(outcome["mismatches"], [])
        final = polls["unconnected"]["lastDisconnects"]
        self.assertGreaterEqual(final, 1002)
        self.assertGreaterEqual(polls["connected"]["lastDisconnects"], 1000)
        self.assertLessEqual(polls["connected"]["lastDisconnects"], final)
        self.assertEqual(self.journal()[len(before) + 8:], [])
        print("\n%d s of polling: %d unconnected and %d connected group reads" % (
            POLL_SECONDS, polls["unconnected"]["polls"], polls["connected"]["polls"]),
            file=sys.stderr)

    def test_the_clients_own_set_up_and_scan(self):
        """The client finds each structure's template and makes a Structure of its tag; its scan
        reads them and writes an SMS and two triggers set while it runs, each once."""
        before = self.journal()
        result = self.peer("scan")
        sms = {"Out_Str_Size": 0, "Num_To_Send": 2, "Output_Str": 4}
        sms.update(("Ph_Number_%d" % i, 164 + 24 * (i - 1)) for i in range(1, 6))
        self.assertEqual(sorted(result["templates"]), ["Diag_Info", "RX_SMS_Text", "SMS_Data"])
        self.assertEqual(result["templates"]["SMS_Data"], sms)
        self.assertEqual(result["kinds"], {tag: "Structure" if tag in RECORDS else "Tag"
                                           for tag in TAGS})
        self.assertIsNone(result["scanError"])
        self.assertEqual((result["diag"]["RSSI"], result["diag"]["Cell_Net_Disconnects"]),
                         (-71 & 0xFF, 123456))
        numbers = [b"+4915100000007", b"+4915100000008"]
        self.assertEqual(sorted(self.journal()[len(before):]),
                         sorted([sms_line(b"Flow says hello", numbers), "eipRebootModule",
                                 "eipResetDiagnostic"]))


class PacketTest(GatewayTest):
    """Multiple Service Packets from our own client."""

    def test_each_request_is_answered_as_if_sent_alone(self):
        requests = [
            read_tag("ZRM58_Diag", "RSSI"),
            read_tag("ZRM58_Nothing"),
            write_tag("ZRM58_Diag_Reset", b"\x01"),
            write_tag("ZRM58_Mod_Reboot", b"\x01\x00\x00\x00", b"\xc4\x00"),
            request(0x03, logical(0x01, 1), struct.pack("<3H", 2, 1, 7)),
            request(0x01, logical(0x64, 1)),
            write_tag("ZRM58_SMS_Clear", b"\x01"),
            request(0x0E, logical(0x01, 1, 99)),
        ]
        before = self.journal()
        alone = [self.client.rr(cip) for cip in requests]
        self.assertEqual([a[1] for a in alone], [0, 0x05, 0, 0xFF, 0, 0, 0, 0x14])
        acted = ["eipResetDiagnostic", "eipClearSms"]
        self.assertEqual(self.journal()[len(before):], acted)
        for carry in (self.client.rr, lambda c: self.client.rr(unconnected_send(c)),
                      self.connected):
            service, status, words, data = carry(packet(requests))
            self.assertEqual((service, status, words), (0x8A, 0x1E, []))
            self.assertEqual(packet_replies(data), alone)
        self.assertEqual(self.journal()[len(before):], acted * 4)

    def test_requests_refused_inside_a_packet(self):
        """What a packed request cannot be: another packet, or a connection service (nothing
        is opened)."""
        inner = packet([read_tag("ZRM58_Diag", "RSSI")])
        cases = [
            (inner, 0x08),
            (forward_open(0x6F01), 0x05),
            (large_forward_open(0x6F02, 500), 0x05),
            (forward_close(self.serial), 0x05),
            (unconnected_send(read_tag("ZRM58_Diag", "RSSI")), 0x05),
        ]
        for cip, status in cases:
            with self.subTest(service=hex(cip[0])):
                answer = self.client.rr(packet([read_tag("ZRM58_Mod_Reboot"), cip]))
                self.assertEqual(answer[:3], (0x8A, 0x1E, []))
                self.assertEqual(packet_replies(answer[3]),
                                 [(0xCC, 0, [], b"\xc2\x00\x00"), (cip[0] | 0x80, status, [], b"")])
        # The connection is still there and the packed Forward_Open opened nothing.
        self.assertEqual(self.connected(read_tag("ZRM58_Mod_Reboot"))[1], 0)
        self.assertEqual(self.client.open(0x6F01)[0], 0)
        self.assertEqual(self.client.rr(forward_close(0x6F01))[1], 0)

    def test_packed_writes_act_in_order_once_and_a_repeat_replays_the_reply(self):
        requests = [write_tag("ZRM58_Mod_Reboot", b"\x01"), write_tag("ZRM58_Diag_Reset", b"\x01"),
                    read_tag("ZRM58_Diag", "RSSI"), write_tag("ZRM58_Tunnel_Inhibit", b"\x01"),
                    write_tag("ZRM58_Mod_Reboot", b"\x01")]
        acted = ["eipRebootModule", "eipResetDiagnostic", "eipSetTunnelInhibit", "eipRebootModule"]
        before = self.journal()
        self.sequence += 1
        sent = unit_data(self.client.session, self.o2t, self.sequence, packet(requests))
        self.client.tcp.send(sent)
        first = self.client.tcp.recv_message()
        replies = packet_replies(unit_reply(first[6])[5])
        self.assertEqual(replies[2], (0xCC, 0, [], b"\xc2\x00" + struct.pack("<b", -71)))
        self.assertEqual(self.journal()[len(before):], acted)
        # The originator lost the reply and sends the packet again with the same count, after
        # the modem changed: the kept reply, byte for byte, and nothing acted on again.
        self.append_state("diag.RSSI=-50\n")
        self.client.tcp.send(sent)
        self.assertEqual(self.client.tcp.recv_message(), first)
        self.assertEqual(self.journal()[len(before):], acted)
        # A new count is a new packet.
        service, status, words, data = self.connected(packet(requests))
        self.assertEqual((service, status, words), (0x8A, 0, []))
        self.assertEqual(packet_replies(data)[2],
                         (0xCC, 0, [], b"\xc2\x00" + struct.pack("<b", -50)))
        self.assertEqual(self.journal()[len(before):], acted * 2)

    def test_limits(self):
        get = request(0x0E, logical(0x01, 1, 1))  # Identity vendor ID, 8 bytes
        vendor = self.client.rr(get)
        self.assertEqual(vendor[1], 0)
        hundred = self.client.rr(packet([get] * 100))
        self.assertEqual(hundred[:3], (0x8A, 0, []))
        self.assertEqual(packet_replies(hundred[3]), [vendor] * 100)

        table = 2 + 2 * 2
        cases = [
            ("no request", packet([]), 0x20),
            ("101 requests", packet([get] * 101), 0x02),
            ("offsets equal", packet([get, get], [table, table]), 0x20),
            ("offsets out of order", packet([get, get], [table + 8, table]), 0x20),
            ("offset inside the table", packet([get, get], [table - 2, table + 8]), 0x20),
            ("offset past the data", packet([get, get], [table, table + 16]), 0x20),
            ("a request of one byte at the end", packet([get, get], [table, table + 15]), 0x20),
            ("offset table cut short",
             request(0x0A, logical(0x02, 1), struct.pack("<3H", 3, 8, 16)), 0x13),
        ]
        for what, cip, status in cases:
            with self.subTest(what):
                self.assertEqual(self.client.rr(cip), (0x8A, status, [], b""))

    def test_replies_that_do_not_fit_are_refused_whole(self):
        # Unconnected (and on the largest connection) 1406 bytes of reply data: four SMS
        # structures, the diagnostics and 61 bytes of the received text fill them exactly.
        def filling(text_bytes):
            return packet([read_tag("ZRM58_SMS_Data")] * 4 + [read_tag("ZRM58_Diag")] +
                          [read_tag("ZRM58_RX_SMS_TEXT", "Text_Str", count=text_bytes)])

        service, status, words, data = self.client.rr(filling(61))
        self.assertEqual((service, status, words, len(data)), (0x8A, 0, [], 1406))
        self.assertEqual(packet_replies(data)[-1], (0xCC, 0, [], b"\xc2\x00" + b"Pump 3 stopped" +
                                                    bytes(47)))
        for carry in (self.client.rr, lambda c: self.client.rr(unconnected_send(c))):
            self.assertEqual(carry(filling(62)), (0x8A, 0x11, [], b""))

        # A class 3 connection's room is its T->O size less the sequence count and the reply
        # header: 43 bytes of reply data need 49.
        small = [read_tag("ZRM58_Diag", "FW_Version", count=24), read_tag("ZRM58_Mod_Reboot")]
        for size, expected in ((49, 0), (48, 0x11)):
            with self.subTest(size=size):
                serial = next(self.serials)
                status, _, data = self.client.open(serial, t2o_id=0x7D00_0000 + serial,
                                                   t2o_params=0x4200 | size)
                self.assertEqual(status, 0)
                o2t = open_reply(data)[0]
                reply = self.client.unit(o2t, 1, packet(small))
                self.assertEqual(reply[2:4], (0x8A, expected))
                self.assertEqual(len(reply[5]), 43 if expected == 0 else 0)
                self.assertEqual(self.client.rr(forward_close(serial))[1], 0)


class ArrivalTest(GatewayTest):
    """Every tag and tag service, each of the six ways."""

    def test_every_tag_service_answers_alike_and_acts_once_per_write(self):
        sms = sms_value(b"table", [b"+4911", b"+4922"])
        for tag in TAGS:
            type_field, size = RECORDS.get(tag, (b"\xc2\x00", 1))
            value = sms if tag == "ZRM58_SMS_Data" else b"\x01" * size
            services = [("Read Tag", read_tag(tag)), ("Read Tag Fragmented", read_fragment(tag)),
                        ("Write Tag", write_tag(tag, value, type_field)),
                        ("Write Tag Fragmented", write_fragment(tag, value, type_field))]
            for what, cip in services:
                with self.subTest(tag=tag, service=what):
                    before = self.journal()
                    service, status, words, data = self.alike(cip)
                    self.assertEqual(service, cip[0] | 0x80)
                    acted = self.journal()[len(before):]
                    if what.startswith("Read"):
                        self.assertEqual((status, words, data[:len(type_field)]),
                                         (0, [], type_field))
                        self.assertEqual(len(data), len(type_field) + size)
                        if tag in TRIGGERS or tag == "ZRM58_SMS_Data":
                            self.assertEqual(data, type_field + bytes(size))  # nothing to show
                        self.assertEqual(acted, [])
                    elif tag in TRIGGERS:
                        self.assertEqual((status, data), (0, b""))
                        self.assertEqual(acted, [TRIGGERS[tag]] * 6)
                    elif tag == "ZRM58_SMS_Data":
                        self.assertEqual((status, data), (0, b""))
                        self.assertEqual(acted, [sms_line(b"table", [b"+4911", b"+4922"])] * 6)
                    else:
                        self.assertEqual((status, data), (0x08, b""))
                        self.assertEqual(acted, [])


class TemplateTest(GatewayTest):
    """The SMS as a tag client builds it: from the template the adapter serves."""

    def template(self, instance):
        """Attributes 1, 2, 4 and 5 (handle, member count, definition size in words, structure
        size) from Get_Attributes_All, and the members from Read Template: name -> (array count
        or bit, type, offset)."""
        status, _, data = self.client.rr(request(0x01, logical(0x6C, instance)))[1:]
        self.assertEqual(status, 0)
        handle, members, _, words, size, _ = struct.unpack("<HHHIIH", data)
        image = b""
        while True:
            _, status, _, data = self.client.rr(request(0x4C, logical(0x6C, instance),
                                                        struct.pack("<IH", len(image),
                                                                    4 * words - 20 - len(image))))
            image += data
            if status != 0x06:
                self.assertEqual(status, 0)
                break
        names = image[8 * members:].split(b"\0")[1:members + 1]
        layout = {name.decode(): struct.unpack_from("<HHI", image, 8 * i)
                  for i, name in enumerate(names)}
        return {1: handle, 2: members, 4: words, 5: size}, layout

    def test_sms_built_from_the_template_reaches_its_recipients(self):
        attributes, members = self.template(1)
        self.assertEqual(attributes[5], 284)
        value = bytearray(attributes[5])

        def put(member, data):
            count, kind, offset = members[member]
            self.assertLessEqual(len(data), {INT: 2}.get(kind, count), member)
            value[offset:offset + len(data)] = data

        text, numbers = b"Tank 7 level high", [b"+4915100000001", b"+4915100000002", b"110"]
        put("Out_Str_Size", struct.pack("<h", len(text)))
        put("Num_To_Send", struct.pack("<h", len(numbers)))
        put("Output_Str", text)
        for i, number in enumerate(numbers, start=1):
            put("Ph_Number_%d" % i, number)
        type_field = b"\xa0\x02" + struct.pack("<H", attributes[1])
        before = self.journal()
        self.assertEqual(self.alike(write_tag("ZRM58_SMS_Data", bytes(value), type_field)),
                         (0xCD, 0, [], b""))
        self.assertEqual(self.journal()[len(before):], [sms_line(text, numbers)] * 6)

    def test_template_attribute_list_as_tag_libraries_ask(self):
        # The order st-ethernet-ip and other tag libraries ask in.
        for instance in (1, 4, 6):
            with self.subTest(instance=instance):
                attributes, _ = self.template(instance)
                status, words, data = self.alike(request(0x03, logical(0x6C, instance),
                                                         struct.pack("<5H", 4, 4, 5, 2, 1)))[1:]
                self.assertEqual((status, words), (0, []))
                self.assertEqual(data, struct.pack("<H", 4) + b"".join(
                    struct.pack("<HH" + {4: "I", 5: "I", 2: "H", 1: "H"}[a], a, 0, attributes[a])
                    for a in (4, 5, 2, 1)))

    def test_write_refusals_act_on_nothing(self):
        sms = sms_value(b"hi", [b"1"])
        beyond, mismatch = (0xFF, [0x2105]), (0xFF, [0x2107])
        cases = [
            # Paths that name no whole writable tag.
            (write_tag(("ZRM58_Mod_Reboot", 100), b"\x01"), beyond),
            (write_tag(("ZRM58_SMS_Data", 5), sms, b"\xa0\x02\x01\x00"), beyond),
            (write_tag(("ZRM58_Diag_Reset", "Bit"), b"\x01"), (0x05, [])),
            (write_tag(("ZRM58_SMS_Data", "Output_Str"), b"hi"), (0x29, [])),
            (write_tag(("ZRM58_SMS_Data", "Num_To_Send"), b"\x01\x00", b"\xc3\x00"), (0x29, [])),
            (write_fragment(("ZRM58_SMS_Data", "Ph_Number_1"), b"1"), (0x29, [])),
            # Type fields not the tag's own.
            (write_tag("ZRM58_Mod_Reboot", b"\x01\x00\x00\x00", b"\xc4\x00"), mismatch),
            (write_tag("ZRM58_Mod_Reboot", b"\x01\x00", b"\xc3\x00"), mismatch),
            (write_tag("ZRM58_Mod_Reboot", b"\x01", b"\xc1\x00"), mismatch),
            (write_tag("ZRM58_SMS_Clear", b"\x00\x00\x80\x3f", b"\xca\x00"), mismatch),
            (write_tag("ZRM58_SMS_Data", sms, b"\xc4\x00"), mismatch),
            (write_tag("ZRM58_SMS_Data", sms, b"\xa0\x04\x01\x00\x00\x00"), mismatch),
            (write_fragment("ZRM58_SMS_Data", sms[:100]), mismatch),
            (write_fragment("ZRM58_Diag_Reset", b"\x01\x00\x00\x00", b"\xc4\x00"), mismatch),
            # Counts a trigger cannot take.
            (write_tag("ZRM58_Tunnel_Inhibit", b"\x01", count=0), (0x13, [])),
            (write_tag("ZRM58_Tunnel_Inhibit", b"\x01\x01", count=2), beyond),
            # Tags that take no write.
            (write_tag("ZRM58_Diag", bytes(149), b"\xa0\x02\x06\x00"), (0x08, [])),
        ]
        before = self.journal()
        for cip, expected in cases:
            with self.subTest(cip=cip.hex()):
                service, status, words, data = self.alike(cip)
                self.assertEqual((service, status, words, data), (cip[0] | 0x80, *expected, b""))
        self.assertEqual(self.journal()[len(before):], [])


class LargeConnectionTest(GatewayTest):
    """Large Forward_Open and the program-name object, which Logix-style drivers use first."""

    def test_large_forward_open(self):
        serial = next(self.serials)
        service, status, words, data = self.client.rr(large_forward_open(
            serial, 1416, t2o_id=0x7E00_0001))
        self.assertEqual((service, status, words), (0xDB, 0, []))
        o2t, t2o, got_serial = open_reply(data)[:3]
        self.assertEqual((t2o, got_serial), (0x7E00_0001, serial))
        # The unconnected reply room, in one piece over the connection.
        reads = packet([read_tag("ZRM58_SMS_Data")] * 4 + [read_tag("ZRM58_Diag")] +
                       [read_tag("ZRM58_RX_SMS_TEXT", "Text_Str", count=61)])
        reply = self.client.unit(o2t, 1, reads)
        self.assertEqual(reply[:5], (0x7E00_0001, 1, 0x8A, 0, []))
        self.assertEqual(reply[5], self.client.rr(reads)[3])
        self.assertEqual(len(reply[5]), 1406)
        self.assertEqual(self.client.rr(forward_close(serial))[1], 0)

        # One byte more than a message and its sequence count: refused with the size taken.
        failure = struct.pack("<HHIBB", serial, 0x3333, 0x1337, 0, 0)
        self.assertEqual(self.client.rr(large_forward_open(serial, 1417)),
                         (0xDB, 0x01, [0x0109, 1416], failure))

    def test_program_name_is_the_product_name(self):
        name = self.client.rr(request(0x0E, logical(0x01, 1, 7)))[3]  # SHORT_STRING
        self.assertEqual(self.alike(request(0x01, logical(0x64, 1))),
                         (0x81, 0, [], struct.pack("<H", name[0]) + name[1:]))


if __name__ == "__main__":
    unittest.main()
