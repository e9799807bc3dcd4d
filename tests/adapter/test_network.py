"""zrm20eip's TCP/IP Interface, Ethernet Link and Port objects against raw sockets and the
st-ethernet-ip client: every attribute, both Get_Attributes_All replies, and the writes of
Interface Configuration and Host Name with the files under the device root and the platform
library's journal. With the platform library's opt-in, an address write changes the interface
of a namespace made for it (joined to a scanner namespace by a veth pair) and the daemon goes
on answering at the new address. The loopback exchanges are captured with tshark and must
dissect cleanly."""

import json
import os
import re
import socket
import struct
import subprocess
import time
import unittest

from adapter import cip_conn, enip
from adapter.enip import Adapter
from adapter.netns import ADAPTER_ADDR, SCANNER_ADDR, ScannerNamespace

PEERS = os.path.join(os.path.dirname(__file__), "..", "peers")
STATE = "dns.1=192.168.7.2\ndns.2=192.168.7.3\n"
DEVICE_FILES = {"etc/hostname": "before", "tmp/.keep": ""}
LINK_PATH_ETHERNET = bytes([0x02, 0x00, 0x20, 0xF6, 0x24, 0x01])

capture = None


def setUpModule():
    global capture
    capture = enip.Capture.start("net")


def tearDownModule():
    # The replies were dissected as these objects' attributes, not only as CIP.
    capture.finish(dissected=(("cip.tcpip.ip_addr", "TCP/IP Interface Configuration"),
                              ("cip.elink.physical_address", "Ethernet Link Physical Address"),
                              ("cip.port.name", "Port Name")))


def u32(v):
    return struct.pack("<I", v)


def number(dotted):
    """A dotted address as the UDINT the objects send (first octet most significant)."""
    return struct.unpack(">I", socket.inet_aton(dotted))[0]


def padded(text):
    raw = text.encode()
    return struct.pack("<H", len(raw)) + raw + (b"\0" if len(raw) % 2 else b"")


def node_address(dotted):
    raw = dotted.encode()
    return bytes([0x11, len(raw)]) + raw + (b"\0" if len(raw) % 2 else b"")


def logical(cls, inst, attr=None):
    path = bytes([0x20, cls, 0x24, inst])
    return path + (bytes([0x30, attr]) if attr is not None else b"")


def interface_config(ip, mask, gateway, ns1, ns2, domain=b""):
    data = b"".join(u32(number(a)) for a in (ip, mask, gateway, ns1, ns2))
    return data + struct.pack("<H", len(domain)) + domain + (b"\0" if len(domain) % 2 else b"")


def journal(adapter):
    """The function part of every journal line, time stamps dropped."""
    path = os.path.join(adapter.root, "var/log/vuvivi.journal")
    with open(path) as f:
        return [line.rstrip("\n").split(" ", 1)[1] for line in f]


def wait_for(condition, timeout=5):
    """An accepted address change is applied after the pass that answered it."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("not within %d s" % timeout)
        time.sleep(0.02)


def wattcp_lines(adapter):
    with open(os.path.join(adapter.root, "tmp/wattcp.cfg"), "rb") as f:
        return f.read().split(b"\r\n")


class Requests:
    """Get and set over a client with .rr(cip) -> (service, status, words, data)."""

    def get(self, cls, inst, attr):
        _, status, _, data = self.client.rr(cip_conn.request(0x0E, logical(cls, inst, attr)))
        return status, data

    def get_all(self, cls, inst=1):
        _, status, _, data = self.client.rr(cip_conn.request(0x01, logical(cls, inst)))
        return status, data

    def set(self, cls, attr, data):
        _, status, _, reply = self.client.rr(cip_conn.request(0x10, logical(cls, 1, attr), data))
        self.assertEqual(reply, b"")
        return status


class NetworkObjects(Requests, unittest.TestCase):
    """The adapter on the namespace's loopback, the platform library recording changes only."""

    @classmethod
    def setUpClass(cls):
        cls.adapter = Adapter(state=STATE, files=DEVICE_FILES)
        cls.client = cip_conn.Client()

    @classmethod
    def tearDownClass(cls):
        cls.client.close()
        cls.adapter.stop()

    def interface_now(self):
        """Interface Configuration as the system and the recorded name servers give it."""
        _, data = self.get(0xF5, 1, 5)
        return data

    def test_every_attribute(self):
        host = socket.gethostname()
        config = self.interface_now()
        self.assertEqual(config[:12], u32(number("127.0.0.1")) + u32(number("255.0.0.0")) + u32(0))
        expected = {
            (0xF5, 0, 1): struct.pack("<H", 2),
            (0xF5, 1, 1): u32(1),
            (0xF5, 1, 2): u32(0x30),
            (0xF5, 1, 3): u32(0),
            (0xF5, 1, 4): LINK_PATH_ETHERNET,
            (0xF5, 1, 6): padded(host),
            (0xF6, 0, 1): struct.pack("<H", 2),
            (0xF6, 1, 1): u32(0),  # loopback: no link speed
            (0xF6, 1, 2): u32(0x01),
            (0xF6, 1, 3): bytes(6),
            (0xF4, 0, 1): struct.pack("<H", 1),
            (0xF4, 0, 2): struct.pack("<H", 1),
            (0xF4, 0, 3): struct.pack("<H", 1),
            (0xF4, 0, 8): struct.pack("<H", 1),
            (0xF4, 0, 9): struct.pack("<4H", 0, 0, 4, 1),
            (0xF4, 1, 1): struct.pack("<H", 0),
            (0xF4, 1, 2): struct.pack("<H", 2),
            (0xF4, 1, 3): bytes([0x02, 0x00, 0x20, 0xF5, 0x24, 0x01]),
            (0xF4, 1, 4): bytes([16]) + b"EtherNet/IP Port",
            (0xF4, 1, 7): node_address("127.0.0.1"),
        }
        for key, value in expected.items():
            with self.subTest(attribute=key):
                self.assertEqual(self.get(*key), (0, value))
        for key in ((0xF6, 1, 5), (0xF6, 1, 6), (0xF5, 1, 7)):
            with self.subTest(attribute=key):
                self.assertEqual(self.get(*key), (0x14, b""))

        status, counters = self.get(0xF6, 1, 4)
        self.assertEqual((status, len(counters)), (0, 44))
        values = struct.unpack("<11I", counters)
        self.assertGreater(values[0], 0)  # In Octets: this very exchange
        self.assertEqual((values[2], values[5], values[8]), (0, 0, 0))  # not kept by the device

    def test_get_attributes_all(self):
        status, data = self.get_all(0xF5)
        self.assertEqual(status, 0)
        self.assertEqual(data, u32(1) + u32(0x30) + u32(0) + LINK_PATH_ETHERNET +
                         self.interface_now()[:20] + b"\0\0" + padded(socket.gethostname()))

        status, data = self.get_all(0xF6)
        self.assertEqual((status, len(data)), (0, 110))
        self.assertEqual(data[:14], u32(0) + u32(1) + bytes(6))
        self.assertEqual(data[58:], bytes(52))
        self.assertEqual(self.get_all(0xF4), (0x08, b""))

    def test_interface_configuration_write(self):
        before = journal(self.adapter)
        # Refused writes change nothing.
        good = interface_config("10.1.1.5", "255.255.0.0", "10.1.1.1", "8.8.8.8", "1.1.1.1")
        for data, status in (
                (interface_config("10.1.1.5", "255.255.0.0", "10.1.1.1", "8.8.8.8", "0.0.0.0"),
                 0x09),
                (interface_config("10.1.1.5", "255.255.0.0", "224.0.0.9", "8.8.8.8", "1.1.1.1"),
                 0x09),
                (good[:21], 0x13),
                (good + b"\0", 0x15),
                (good[:20] + struct.pack("<H", 200) + b"abc", 0x13)):
            with self.subTest(data=data.hex()):
                self.assertEqual(self.set(0xF5, 5, data), status)
        self.assertEqual(journal(self.adapter), before)
        self.assertFalse(os.path.exists(os.path.join(self.adapter.root, "tmp/wattcp.cfg")))

        self.assertEqual(self.set(0xF5, 5, good), 0)
        wait_for(lambda: any(line.startswith("setNameServers")
                             for line in journal(self.adapter)[len(before):]))
        self.assertEqual(journal(self.adapter)[len(before):], [
            'removeDefaultGateway ifname="lo" removed=1',
            'removeDefaultGateway ifname="lo" removed=0',
            'setIPAddress ifname="lo" addr=10.1.1.5',
            'setNetworkMask ifname="lo" mask=255.255.0.0',
            'addDefaultGateway ifname="lo" gateway=10.1.1.1',
            'setNameServers first="8.8.8.8" second="1.1.1.1"'])
        lines = wattcp_lines(self.adapter)
        self.assertEqual(lines[0], b"# Automatically generated file")
        self.assertRegex(lines[1], rb"^# Last Change: \d{4}\.\d\d\.\d\d \d\d:\d\d$")
        self.assertEqual(lines[2:], [b"my_ip=10.1.1.5", b"netmask=255.255.0.0",
                                     b"gateway=10.1.1.1", b""])
        # Without the opt-in the interface keeps its address; the name servers are the
        # platform library's own records and change.
        self.assertEqual(self.interface_now(),
                         u32(number("127.0.0.1")) + u32(number("255.0.0.0")) + u32(0) +
                         u32(number("8.8.8.8")) + u32(number("1.1.1.1")) + b"\0\0")

    def test_host_name_write(self):
        hostname_file = os.path.join(self.adapter.root, "etc/hostname")
        host = socket.gethostname()
        self.assertEqual(self.set(0xF5, 6, padded("plant-7")), 0)
        with open(hostname_file) as f:
            self.assertEqual(f.read(), "plant-7")
        # Without the platform library's opt-in the lab library records the name and the host
        # keeps its own: no client on the network renames a lab PC.
        self.assertEqual(journal(self.adapter)[-1], 'setHostName name="plant-7"')
        self.assertEqual(socket.gethostname(), host)
        self.assertEqual(self.get(0xF5, 1, 6), (0, padded(host)))

        # A name no resolver could use (the NUL would also cut the name read back) is refused
        # and changes nothing: not the file, not the host name, nothing journalled.
        before = journal(self.adapter)
        for name in ("ab\0cd", "a\nb/", "-plant", "a..b", "pl\u00e4nt"):
            with self.subTest(name=name):
                self.assertEqual(self.set(0xF5, 6, padded(name)), 0x09)
        with open(hostname_file) as f:
            self.assertEqual(f.read(), "plant-7")
        self.assertEqual(socket.gethostname(), host)
        self.assertEqual(journal(self.adapter), before)

        for data, status in ((padded("n" * 65), 0x15), (struct.pack("<H", 6) + b"plant", 0x13),
                             (b"\x06", 0x13), (padded("odd") + b"\0", 0x15)):
            with self.subTest(data=data.hex()):
                self.assertEqual(self.set(0xF5, 6, data), status)
        # A host name file that cannot be written: 0x19, and the host name stays.
        os.remove(hostname_file)
        os.mkdir(hostname_file)
        try:
            self.assertEqual(self.set(0xF5, 6, padded("other")), 0x19)
        finally:
            os.rmdir(hostname_file)
        self.assertEqual(journal(self.adapter), before)

    def test_st_ethernet_ip_client(self):
        env = dict(os.environ, NODE_PATH=os.path.join(PEERS, "node_modules"))
        run = subprocess.run(["node", os.path.join(os.path.dirname(__file__), "peer_network.js"),
                              "127.0.0.1", "node-host"],
                             env=env, capture_output=True, text=True, timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr)
        result = json.loads(run.stdout)
        for key, value in result["read"].items():
            cls, inst, attr = (int(part, 16) for part in key.split("/"))
            with self.subTest(attribute=key):
                if (cls, attr) == (0xF6, 4):
                    self.assertEqual(len(value), 88)  # counters move with every exchange
                elif (cls, attr) == (0xF5, 6):
                    self.assertRegex(bytes.fromhex(value)[2:].decode(), r"^[\w.-]*\x00?$")
                else:
                    self.assertEqual(self.get(cls, inst, attr), (0, bytes.fromhex(value)))
        # Read back after the write: recorded by the lab library, the host keeps its name.
        self.assertEqual(result["written"], padded(socket.gethostname()).hex())
        with open(os.path.join(self.adapter.root, "etc/hostname")) as f:
            self.assertEqual(f.read(), "node-host")


class AppliedAddressChange(Requests, unittest.TestCase):
    """With the platform library's opt-in for this test's own namespace, an Interface
    Configuration write changes the served interface ("eth0", the end of a veth pair whose
    other end is in a scanner namespace), its routes and the wattcp file."""

    NEW_ADDR, GATEWAY = "10.77.0.11", SCANNER_ADDR

    @classmethod
    def setUpClass(cls):
        # The namespace's own eth0 (made by the test's set-up) makes way for the veth end.
        subprocess.run(["ip", "link", "del", "eth0"], capture_output=True)
        cls.ns = ScannerNamespace(adapter_if="eth0")
        subprocess.run(["ip", "route", "add", "default", "via", "10.77.0.1", "dev", "eth0"],
                       check=True)
        own_namespace = os.readlink("/proc/self/ns/net")
        cls.adapter = Adapter(interface="eth0", files=DEVICE_FILES,
                              probe=lambda: cls.connect(ADAPTER_ADDR).close(),
                              env={"VUVIVI_APPLY_NETWORK": own_namespace})

    @classmethod
    def tearDownClass(cls):
        cls.adapter.stop()
        cls.ns.close()

    @classmethod
    def connect(cls, address):
        sock = cls.ns.socket()
        try:
            sock.settimeout(3)
            sock.connect((address, enip.PORT))
        except OSError:
            sock.close()
            raise
        return sock

    def client_at(self, address):
        tcp = enip.Tcp.__new__(enip.Tcp)
        tcp.sock = self.connect(address)
        client = cip_conn.Client.__new__(cip_conn.Client)
        client.tcp = tcp
        client.session = tcp.register()
        return client

    def test_address_write_changes_the_interface(self):
        self.client = self.client_at(ADAPTER_ADDR)
        # From netlink: /sys shows the interfaces of the namespace that mounted it.
        link = subprocess.run(["ip", "-o", "link", "show", "dev", "eth0"], capture_output=True,
                              text=True, check=True).stdout
        mac = bytes.fromhex(re.search(r"link/ether ([0-9a-f:]+)", link).group(1).replace(":", ""))
        self.assertEqual(self.get(0xF6, 1, 3), (0, mac))

        self.assertEqual(self.set(0xF5, 5, interface_config(
            self.NEW_ADDR, "255.255.255.0", self.GATEWAY, "10.77.0.2", "10.77.0.3")), 0)

        def addresses():
            return subprocess.run(["ip", "-4", "-o", "addr", "show", "dev", "eth0"],
                                  capture_output=True, text=True, check=True).stdout

        # The address and then its mask are applied one call after the other: wait for both.
        wait_for(lambda: os.path.exists(os.path.join(self.adapter.root, "tmp/wattcp.cfg")) and
                 "inet %s/24 " % self.NEW_ADDR in addresses())
        self.assertIn("inet %s/24 " % self.NEW_ADDR, addresses())
        self.assertNotIn(ADAPTER_ADDR + "/", addresses())
        routes = subprocess.run(["ip", "-4", "route", "show"], capture_output=True, text=True,
                                check=True).stdout
        self.assertIn("default via %s dev eth0" % self.GATEWAY, routes)
        self.assertNotIn("10.77.0.1 ", routes)
        self.assertRegex(routes, r"(?m)^255\.255\.255\.255 dev eth0")
        self.assertEqual(wattcp_lines(self.adapter)[2:], [
            b"my_ip=" + self.NEW_ADDR.encode(), b"netmask=255.255.255.0",
            b"gateway=" + self.GATEWAY.encode(), b""])
        applied = [line for line in journal(self.adapter) if "applied=" in line]
        self.assertEqual([re.sub(r" .*applied=", " applied=", line) for line in applied], [
            "removeDefaultGateway applied=1", "removeDefaultGateway applied=1",
            "setIPAddress applied=1", "setNetworkMask applied=1", "addDefaultGateway applied=1",
            "addBroadcastRoute applied=1"])

        # The connection to the old address is dead (that address is gone); the daemon answers
        # at the new one, its listeners being bound to the interface, not to an address.
        self.client.tcp.send(enip.rr_data(cip_conn.request(0x0E, logical(0xF5, 1, 1)),
                                          self.client.session))
        self.assertIsNone(self.client.tcp.expect_silence(1.0))
        self.client.close()
        self.client = self.client_at(self.NEW_ADDR)
        try:
            self.assertEqual(self.get(0xF4, 1, 7), (0, node_address(self.NEW_ADDR)))
            self.assertEqual(self.get(0xF5, 1, 5)[1][:12],
                             u32(number(self.NEW_ADDR)) + u32(number("255.255.255.0")) +
                             u32(number(self.GATEWAY)))
            # Under the opt-in the host name is applied too (this test's own UTS namespace).
            self.assertEqual(self.set(0xF5, 6, padded("plant-9")), 0)
            self.assertEqual(socket.gethostname(), "plant-9")
            self.assertIn('setHostName name="plant-9" applied=1', journal(self.adapter))
        finally:
            self.client.close()


if __name__ == "__main__":
    unittest.main()
