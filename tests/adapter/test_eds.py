"""The EDS that zrm20eip writes from its I/O configuration, checked as a configuration tool
would use it: uploaded from the File object of the running daemon, parsed by the EDS grammar,
every reference cross-checked (assemblies and parameters exist, sizes agree with the
configuration, paths are the ones the adapter admits, limits are the adapter's), and then every
[Connection Manager] entry opened on the daemon with the entry's own values - each transport
class and connection type it offers, the RPI at Param1's minimum and default, its sizes and
path - with data seen flowing. For the shipped configuration, one connection, and ten with
the extremes among them. The scanner runs in a second network namespace (both bind UDP 2222);
every exchange is captured and must dissect cleanly."""

import os
import re
import socket
import struct
import time
import unittest

from adapter import cip_conn, enip
from adapter.eds_image import EDS_NAME, ICON_NAME, Quoted, members, parse_eds
from adapter.enip import Adapter
from adapter.netns import ADAPTER_ADDR, ADAPTER_IF, SCANNER_ADDR, ScannerNamespace

ROOT = os.path.join(os.path.dirname(__file__), "..", "..")
IO_PORT = 2222
EDS_INSTANCE = bytes([0x20, 0x37, 0x24, 0xC8])

# Trigger and transport, and connection parameters, of a connection entry (the EDS format's
# bit fields).
APP_TYPES = {0x01000000: "listen only", 0x02000000: "input only", 0x04000000: "exclusive owner"}
TRIGGERS = {0x00010000: 0x00, 0x00020000: 0x10, 0x00040000: 0x20}  # -> transport byte bits
RUN_IDLE, HEARTBEAT, MODELESS = 4, 3, 0
O2T_TYPES = {0x00020000: 0x2000, 0x00040000: 0x4000}  # multicast, point-to-point
T2O_TYPES = {0x00200000: 0x2000, 0x00400000: 0x4000}
SCHEDULED = 0x0800  # priority bits of the network connection parameters

ns = None
capture = None


def setUpModule():
    global ns, capture
    ns = ScannerNamespace()
    capture = enip.Capture.start("eds", interface=ADAPTER_IF)


def tearDownModule():
    try:
        capture.finish(dissected=(
            ("cip.cm.ot_net_params", "Forward_Open"),
            ("enip.cpf.sai.connid && udp.srcport == 2222", "T->O datagram"),
            ("enip.cpf.sai.connid && udp.dstport == 2222 && ip.dst == " + ADAPTER_ADDR,
             "O->T datagram")))
    finally:
        ns.close()


def header_constant(path, name):
    with open(os.path.join(ROOT, path)) as f:
        return int(re.search(r"\b%s = (\d+);" % name, f.read()).group(1))


def configured(text):
    """[(input words, output words)] of an I/O configuration text."""
    return [(int(i), int(o)) for i, o in
            re.findall(r"^connection input=(\d+) output=(\d+)", text, re.M)]


def path_bytes(field):
    return bytes(int(b, 16) for b in field.split())


class Explicit:
    """A TCP connection with its session, from the scanner's namespace."""

    def __init__(self):
        self.tcp = enip.Tcp.__new__(enip.Tcp)
        self.tcp.sock = ns.socket()
        self.tcp.sock.settimeout(3)
        self.tcp.sock.connect((ADAPTER_ADDR, enip.PORT))
        self.session = self.tcp.register()

    def rr(self, cip):
        """(status, additional words, data, reply body)."""
        self.tcp.send(enip.rr_data(cip, self.session))
        reply = self.tcp.recv_message()
        assert reply[3] == 0, reply
        status, words, data = enip.cip_reply(reply[6])
        return status, words, data, reply[6]

    def get(self, cls, instance, attribute):
        status, _, data, _ = self.rr(cip_conn.request(
            0x0E, bytes([0x20, cls, 0x24, instance, 0x30, attribute])))
        assert status == 0, (cls, instance, attribute, status)
        return data

    def upload(self):
        status, _, data, _ = self.rr(cip_conn.request(0x4B, EDS_INSTANCE, b"\xf0"))
        assert status == 0, status
        size = struct.unpack_from("<I", data)[0]
        image, number = b"", 0
        while True:
            status, _, data, _ = self.rr(cip_conn.request(0x4F, EDS_INSTANCE, bytes([number])))
            assert status == 0 and data[0] == number, (status, data[:2])
            if data[1] in (2, 4):
                image += data[2:-2]
                assert len(image) == size
                return image
            image += data[2:]
            number = (number + 1) & 0xFF

    def close(self):
        self.tcp.close()


def sockaddr_t2o(body):
    """The T->O address of a Forward_Open reply's Sockaddr Info item."""
    count = struct.unpack_from("<H", body, 6)[0]
    at = 8
    for _ in range(count):
        kind, length = struct.unpack_from("<HH", body, at)
        if kind == 0x8001:
            return socket.inet_ntoa(body[at + 8:at + 12])
        at += 4 + length
    raise AssertionError("no T->O Sockaddr Info item")


class IoSocket:
    """UDP 2222 in the scanner's namespace, joining groups as connections need them."""

    def __init__(self):
        self.sock = ns.socket(socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("", IO_PORT))

    def membership(self, group, join):
        """Joins or leaves `group` (a socket holds only a few groups at a time)."""
        self.sock.setsockopt(socket.IPPROTO_IP,
                             socket.IP_ADD_MEMBERSHIP if join else socket.IP_DROP_MEMBERSHIP,
                             socket.inet_aton(group) + socket.inet_aton(SCANNER_ADDR))

    def send(self, data):
        self.sock.sendto(data, (ADAPTER_ADDR, IO_PORT))

    def t2o(self, connection_id, count=3, timeout=3):
        """Payloads of the next `count` datagrams of `connection_id`."""
        got, end = [], time.monotonic() + timeout
        while len(got) < count:
            left = end - time.monotonic()
            if left <= 0:
                break
            self.sock.settimeout(left)
            try:
                data = self.sock.recv(2048)
            except socket.timeout:
                break
            items, _, _, cid, _, data_type, length = struct.unpack_from("<HHHIIHH", data)
            if cid == connection_id:
                assert (items, data_type, length) == (2, 0x00B1, len(data) - 18), data.hex()
                got.append(data[18:])
        return got

    def close(self):
        self.sock.close()


class Entry:
    """One [Connection Manager] entry, decoded."""

    def __init__(self, number, fields):
        assert len(fields) == 15, (number, fields)
        self.number = number
        self.fields = fields
        transport, params = int(fields[0], 16), int(fields[1], 16)
        self.classes = [c for c in range(16) if transport & (1 << c)]
        self.triggers = [TRIGGERS[b] for b in TRIGGERS if transport & b]
        apps = [APP_TYPES[b] for b in APP_TYPES if transport & b]
        assert len(apps) == 1 and transport & 0x78F80000 == 0, hex(transport)
        self.kind = apps[0]
        assert params & 0x0F == 0x05, "fixed sizes both ways: %s" % hex(params)
        self.o2t_format, self.t2o_format = (params >> 8) & 7, (params >> 12) & 7
        self.o2t_types = [O2T_TYPES[b] for b in O2T_TYPES if params & b]
        self.t2o_types = [T2O_TYPES[b] for b in T2O_TYPES if params & b]
        self.rpi = (fields[2], fields[5])
        self.o2t_size, self.t2o_size = int(fields[3]), int(fields[6])
        self.o2t_assembly, self.t2o_assembly = fields[4], fields[7]
        self.config = fields[8:12]
        self.name, self.help = fields[12], fields[13]
        self.path = path_bytes(fields[14])

    def sizes(self, cls):
        """(O->T, T->O) connection sizes on the wire for transport class `cls`."""
        h = 2 if cls == 1 else 0
        return (h + (4 if self.o2t_format == RUN_IDLE else 0) + self.o2t_size,
                h + self.t2o_size)


class EdsCheck:
    """Mixed into one test class per I/O configuration (CONFIG, the file's text)."""

    CONFIG = ""

    @classmethod
    def setUpClass(cls):
        cls.adapter = Adapter(interface=ADAPTER_IF,
                              files={"velm/etc/zrm20eip-io.conf": cls.CONFIG}, probe=ns.probe)
        client = Explicit()
        try:
            image = client.upload()
            cls.size_attribute = struct.unpack("<I", client.get(0x37, 0xC8, 6))[0]
            cls.checksum_attribute = struct.unpack("<H", client.get(0x37, 0xC8, 7))[0]
        finally:
            client.close()
        cls.image = image
        cls.members = members(image)
        cls.eds = parse_eds(cls.members[1][2])
        cls.connections = configured(cls.CONFIG)

    @classmethod
    def tearDownClass(cls):
        cls.adapter.stop()

    def setUp(self):
        self.client = Explicit()

    def tearDown(self):
        self.client.close()

    def entries(self):
        cm = self.eds["Connection Manager"]
        numbers = sorted(int(k[10:]) for k in cm if k.startswith("Connection"))
        self.assertEqual(numbers, list(range(1, len(numbers) + 1)))
        return [Entry(n, cm["Connection%d" % n]) for n in numbers]

    def assemblies(self):
        """{"AssemN": (instance, size in bytes)}"""
        out = {}
        for key, fields in self.eds["Assembly"].items():
            if key.startswith("Assem"):
                self.assertEqual(len(fields), 6, key)
                name, path, size = fields[:3]
                self.assertTrue(isinstance(name, Quoted) and name, key)
                self.assertIsInstance(path, Quoted)
                self.assertEqual(path_bytes(path)[:3], bytes([0x20, 0x04, 0x24]), key)
                instance = path_bytes(path)[3]
                self.assertEqual(key, "Assem%d" % instance)
                out[key] = (instance, int(size))
        return out

    def test_image_and_sections(self):
        self.assertEqual([m[0] for m in self.members], [ICON_NAME, EDS_NAME])
        self.assertEqual(len(self.image), self.size_attribute)
        self.assertEqual((sum(self.image) + self.checksum_attribute) & 0xFFFF, 0)
        self.assertEqual(list(self.eds), ["File", "Device", "Device Classification", "Params",
                                          "Assembly", "Connection Manager", "Port", "Capacity",
                                          "QoS Class"])
        # The RPI parameter: a UDINT whose range is what the adapter admits.
        param = self.eds["Params"]["Param1"]
        self.assertEqual(len(param), 21)
        self.assertEqual((param[3], param[4], param[5], param[6]), ("0x0000", "0xC8", "4", "RPI"))
        low, high, default = (int(v) for v in param[9:12])
        self.assertEqual((low, high), (header_constant("adapter/runtime/connmgr.hpp", "kRpiMinUs"),
                                       header_constant("adapter/runtime/connmgr.hpp", "kRpiMaxUs")))
        self.assertTrue(low <= default <= high)
        # The port names the TCP/IP Interface object and the Port object's number and name.
        port = self.eds["Port"]["Port1"]
        self.assertEqual(port[:3], ["TCP", "EtherNet/IP Port", "20 F5 24 01"])
        self.assertEqual(int(port[3]), struct.unpack("<H", self.client.get(0xF4, 1, 2))[0])
        self.assertEqual(self.client.get(0xF4, 1, 4)[1:].decode(), port[1])
        self.client.get(0xF5, 1, 1)
        # Capacity: the adapter's own limits.
        capacity = self.eds["Capacity"]
        self.assertEqual(int(capacity["MaxMsgConnections"][0]),
                         header_constant("adapter/runtime/connmgr.hpp", "kClass3Connections"))
        self.assertEqual(int(capacity["MaxIOConnections"][0]),
                         header_constant("adapter/runtime/io_config.hpp", "kIoConnections"))
        self.assertEqual(capacity["TSpec1"], ["TxRx", "500", str(1_000_000 // low)])

    def test_references_agree_with_the_configuration(self):
        assemblies = self.assemblies()
        expected = {"Assem100": (100, 0), "Assem128": (128, 0), "Assem129": (129, 0)}
        for i, (words_in, words_out) in enumerate(self.connections):
            expected["Assem%d" % (1 + 4 * i)] = (1 + 4 * i, 2 * words_in)
            expected["Assem%d" % (2 + 4 * i)] = (2 + 4 * i, 2 * words_out)
        self.assertEqual(assemblies, expected)
        offered = {}
        for e in self.entries():
            with self.subTest(entry=e.number):
                self.assertEqual(e.rpi, ("Param1", "Param1"))
                self.assertIn("Param1", self.eds["Params"])
                self.assertTrue(e.classes and set(e.classes) <= {0, 1}, e.classes)
                self.assertTrue(e.triggers and 0x20 not in e.triggers, "no application trigger")
                self.assertEqual(e.o2t_types, [0x4000])
                self.assertTrue(e.t2o_types)
                # Sizes are those of the assemblies the formats name, and those follow the
                # configuration.
                self.assertEqual(e.o2t_size, assemblies[e.o2t_assembly][1])
                self.assertEqual(e.t2o_size, assemblies[e.t2o_assembly][1])
                self.assertEqual(e.t2o_format, MODELESS)
                self.assertEqual(e.o2t_format, RUN_IDLE if e.o2t_size else HEARTBEAT)
                # Target configuration: none sent, to the configuration assembly.
                self.assertEqual(e.config, [None, None, "0", "Assem100"])
                self.assertTrue(isinstance(e.name, Quoted) and e.name)
                # The path is the one the adapter admits for these assemblies.
                consumed, produced = (assemblies[e.o2t_assembly][0],
                                      assemblies[e.t2o_assembly][0])
                self.assertEqual(e.path, bytes([0x20, 0x04, 0x24, 100, 0x2C, consumed, 0x2C,
                                                produced]))
                self.assertEqual(produced % 4, 1)
                if e.kind == "exclusive owner":
                    self.assertEqual(consumed, produced + 1)
                else:
                    self.assertEqual(consumed, 128 if e.kind == "input only" else 129)
                    if e.kind == "listen only":
                        self.assertEqual(e.t2o_types, [0x2000])
                words_in = self.connections[produced // 4][0]
                self.assertIn(str(words_in) + " word", e.name)
                offered.setdefault(produced // 4, []).append(e.kind)
        # Every connection that produces data is offered once of each kind; one that produces
        # nothing would be timed out by any scanner, so it is not.
        self.assertEqual(offered, {i: ["exclusive owner", "input only", "listen only"]
                                   for i, (words_in, _) in enumerate(self.connections)
                                   if words_in})

    def open(self, entry, serial, cls, trigger, t2o_type, rpi):
        """Forward_Open of the entry's own values: the connection's (O->T ID, T->O ID, T->O
        address)."""
        o2t_size, t2o_size = entry.sizes(cls)
        status, words, data, body = self.client.rr(cip_conn.forward_open(
            serial, t2o_id=0x6000_0000 + serial, rpi=rpi, multiplier=4, transport=cls | trigger,
            o2t_params=entry.o2t_types[0] | SCHEDULED | o2t_size,
            t2o_params=t2o_type | SCHEDULED | t2o_size, path=entry.path))
        self.assertEqual(status, 0, "%s: 0x%x %s" % (entry.name, status,
                                                     [hex(w) for w in words]))
        o2t_id, t2o_id = cip_conn.open_reply(data)[:2]
        return o2t_id, t2o_id, sockaddr_t2o(body)

    def close(self, serial):
        status, words, _, _ = self.client.rr(cip_conn.forward_close(serial))
        self.assertEqual(status, 0, [hex(w) for w in words])

    def flows(self, io, entry, cls, o2t_id, t2o_id, t2o_addr, sequence):
        """Data both ways as the entry describes it: T->O datagrams of its size, and O->T data
        (or heartbeats) that the adapter takes."""
        group = t2o_addr if t2o_addr.startswith("239.") else None
        if group:
            io.membership(group, True)
        try:
            self.exchange(io, entry, cls, o2t_id, t2o_id, sequence)
        finally:
            if group:
                io.membership(group, False)

    def exchange(self, io, entry, cls, o2t_id, t2o_id, sequence):
        payload = bytes((entry.number * 7 + sequence + k) & 0xFF for k in range(entry.o2t_size))
        data = struct.pack("<H", sequence) if cls == 1 else b""
        if entry.o2t_format == RUN_IDLE:
            data += struct.pack("<I", 1) + payload
        io.send(struct.pack("<HHHIIHH", 2, 0x8002, 8, o2t_id, sequence, 0x00B1, len(data)) +
                data)
        got = io.t2o(t2o_id)
        self.assertEqual(len(got), 3, "%s: T->O data" % entry.name)
        self.assertTrue(all(len(p) == entry.sizes(cls)[1] for p in got), entry.name)
        if entry.kind == "exclusive owner" and entry.o2t_size:
            deadline = time.monotonic() + 2
            instance = entry.path[5]
            while self.client.get(4, instance, 3) != payload and time.monotonic() < deadline:
                time.sleep(0.01)
            self.assertEqual(self.client.get(4, instance, 3), payload, entry.name)

    def test_every_connection_offered_opens_and_carries_data(self):
        param = self.eds["Params"]["Param1"]
        rpis = (int(param[9]), int(param[11]))
        entries = self.entries()
        owners = {e.path[7]: e for e in entries if e.kind == "exclusive owner"}
        io = IoSocket()
        serial = 0x100
        try:
            for e in entries:
                for cls in e.classes:
                    for trigger in e.triggers:
                        for t2o_type in e.t2o_types:
                            for rpi in rpis:
                                serial += 1
                                with self.subTest(entry=e.name, cls=cls, trigger=trigger,
                                                  t2o=hex(t2o_type), rpi=rpi):
                                    if e.kind == "listen only":
                                        # It joins an open multicast producer of its assembly
                                        # at the same RPI: the owner's entry opens it.
                                        owner = owners[e.path[7]]
                                        self.open(owner, serial + 0x8000, cls, trigger, 0x2000,
                                                  rpi)
                                    try:
                                        ids = self.open(e, serial, cls, trigger, t2o_type, rpi)
                                        try:
                                            self.flows(io, e, cls, *ids, sequence=serial)
                                        finally:
                                            self.close(serial)
                                    finally:
                                        if e.kind == "listen only":
                                            self.close(serial + 0x8000)
        finally:
            io.close()


def test_class(name, config):
    return type(name, (EdsCheck, unittest.TestCase), {"CONFIG": config})


with open(os.path.join(ROOT, "sim", "device", "velm", "etc", "zrm20eip-io.conf")) as f:
    ShippedConfigurationTest = test_class("ShippedConfigurationTest", f.read())
OneConnectionTest = test_class("OneConnectionTest", "connection input=1 output=1\n")
# output=0 (heartbeats O->T), input=250 (the largest), input=0 (nothing offered) and the
# largest both ways.
TenConnectionsTest = test_class("TenConnectionsTest", "".join(
    "connection input=%d output=%d\n" % c for c in
    ((250, 0), (4, 2), (0, 3), (250, 250), (1, 1), (2, 0), (3, 3), (4, 4), (5, 5), (6, 6))))


if __name__ == "__main__":
    unittest.main()
