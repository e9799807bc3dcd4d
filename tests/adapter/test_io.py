"""zrm20eip class 0/1 I/O between two network namespaces joined by a veth pair: the adapter in
the test's own namespace, the scanner (ours on raw sockets, and the st-ethernet-ip I/O scanner)
in a second one, since both bind UDP 2222. Data both ways, idle and repeated sequence counts,
Forward_Close by triad, multicast with input-only and listen-only followers, the watchdog with
the network status indicator, the supported RPI range, the sequence of a multicast group across
a hand-over, assemblies without output kept alive by heartbeats, bounded listen-only
connections and the first class 1 data. Every exchange is captured and must dissect cleanly."""

import json
import os
import socket
import struct
import subprocess
import threading
import time
import unittest

from adapter import cip_conn, enip
from adapter.enip import Adapter
from adapter.netns import ADAPTER_ADDR, ADAPTER_IF, SCANNER_ADDR, ScannerNamespace

IO_PORT = 2222
# Connections 2 and 3 consume nothing (assemblies 10 and 14 have 0 words).
IO_CONFIG = ("connection input=4 output=2\nconnection input=2 output=2\n"
             "connection input=2 output=0\nconnection input=2 output=0\n")
RPI_MIN, RPI_MAX = 1000, 4_000_000  # microseconds
GROUP = "239.192.1.64"  # the first group of an adapter whose address ends in 10
PEERS = os.path.join(os.path.dirname(__file__), "..", "peers")

ns = None
capture = None


def setUpModule():
    global ns, capture
    ns = ScannerNamespace()
    capture = enip.Capture.start("io", interface=ADAPTER_IF)


def tearDownModule():
    try:
        capture.finish(dissected=(
            ("cip.cm.ot_net_params", "Forward_Open"),
            ("enip.cpf.sai.connid && udp.srcport == 2222", "T->O datagram"),
            ("enip.cpf.sai.connid && udp.dstport == 2222 && ip.dst == " + ADAPTER_ADDR,
             "O->T datagram")))
    finally:
        ns.close()


def reply_items(body):
    count = struct.unpack_from("<H", body, 6)[0]
    at, items = 8, []
    for _ in range(count):
        kind, length = struct.unpack_from("<HH", body, at)
        items.append((kind, body[at + 4:at + 4 + length]))
        at += 4 + length
    assert at == len(body), body.hex()
    return items


def sockaddr(data):
    family, port = struct.unpack_from(">HH", data)
    return family, port, socket.inet_ntoa(data[4:8])


class Explicit:
    """A TCP connection with its session, from the scanner's namespace."""

    def __init__(self):
        self.tcp = enip.Tcp.__new__(enip.Tcp)
        self.tcp.sock = ns.socket()
        self.tcp.sock.settimeout(3)
        self.tcp.sock.connect((ADAPTER_ADDR, enip.PORT))
        self.session = self.tcp.register()

    def rr(self, cip):
        """(status, additional words, data, all reply items)."""
        self.tcp.send(enip.rr_data(cip, self.session))
        reply = self.tcp.recv_message()
        assert reply[3] == 0, reply
        items = reply_items(reply[6])
        status, words, data = enip.cip_reply(reply[6])
        return status, words, data, items

    def assembly(self, instance):
        status, _, data, _ = self.rr(bytes([0x0E, 3, 0x20, 0x04, 0x24, instance, 0x30, 3]))
        assert status == 0, status
        return data

    def close(self):
        self.tcp.close()


def io_path(consumed, produced, config=0x64):
    return bytes([0x20, 0x04, 0x24, config, 0x2C, consumed, 0x2C, produced])


class Connection:
    """An I/O connection opened by Explicit.open_io."""

    def __init__(self, serial, o2t_id, t2o_id, items):
        self.serial, self.o2t_id, self.t2o_id, self.items = serial, o2t_id, t2o_id, items
        self.sequence = 0

    def datagram(self, payload):
        self.sequence += 1
        return (struct.pack("<HHHII", 2, 0x8002, 8, self.o2t_id, self.sequence) +
                struct.pack("<HH", 0x00B1, len(payload)) + payload)


def open_io(client, serial, transport, o2t_size, t2o_size, path, rpi=20_000, multicast=False,
            multiplier=4):
    t2o_params = (0x2800 if multicast else 0x4800) | t2o_size
    status, words, data, items = client.rr(cip_conn.forward_open(
        serial, t2o_id=0x5000_0000 + serial, rpi=rpi, multiplier=multiplier,
        o2t_params=0x4800 | o2t_size, t2o_params=t2o_params, transport=transport, path=path))
    assert status == 0, (hex(status), [hex(w) for w in words])
    o2t_id, t2o_id = cip_conn.open_reply(data)[:2]
    return Connection(serial, o2t_id, t2o_id, items)


def status_of(client, cip):
    """(status, extended status or None) of a Connection Manager request."""
    status, words, _, _ = client.rr(cip)
    return status, words[0] if words else None


def class1(count, run, words):
    return struct.pack("<HI", count, 1 if run else 0) + words


def parse_t2o(data):
    """(connection ID, sequence number, payload) of a T->O datagram."""
    count, a_type, a_len, conn_id, sequence, d_type, d_len = struct.unpack_from("<HHHIIHH", data)
    assert (count, a_type, a_len, d_type) == (2, 0x8002, 8, 0x00B1), data.hex()
    assert d_len == len(data) - 18, data.hex()
    return conn_id, sequence, data[18:]


class IoSocket:
    """UDP 2222 in the scanner's namespace."""

    def __init__(self, group=None):
        self.sock = ns.socket(socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("", IO_PORT))
        if group:
            self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                                 socket.inet_aton(group) + socket.inet_aton(SCANNER_ADDR))

    def send(self, data):
        self.sock.sendto(data, (ADAPTER_ADDR, IO_PORT))

    def collect(self, seconds):
        """[(source, destination unknown, data)] received for `seconds`."""
        got = []
        end = time.monotonic() + seconds
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return got
            self.sock.settimeout(left)
            try:
                data, source = self.sock.recvfrom(2048)
            except socket.timeout:
                return got
            got.append((source, data))

    def close(self):
        self.sock.close()


class IoTest(unittest.TestCase):
    def setUp(self):
        self.adapter = Adapter(interface=ADAPTER_IF,
                               files={"velm/etc/zrm20eip-io.conf": IO_CONFIG}, probe=ns.probe)
        self.client = Explicit()

    def tearDown(self):
        self.client.close()
        self.adapter.stop()

    def led_samples(self, seconds):
        """The indicator elements sampled every 50 ms: [(element 0, element 1)]."""
        path = os.path.join(self.adapter.root, "var/lib/vuvivi/led")
        samples = []
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            with open(path) as f:
                text = f.read()
            samples.append((text[6], text[14]))
            time.sleep(0.05)
        return samples

    def test_point_to_point_class1_and_class0(self):
        io = IoSocket()
        try:
            owner = open_io(self.client, 1, 0x01, 2 + 4 + 4, 2 + 8, io_path(2, 1))
            kinds = [kind for kind, _ in owner.items]
            self.assertEqual(kinds[2:], [0x8000, 0x8001])
            self.assertEqual(sockaddr(owner.items[2][1]), (2, IO_PORT, ADAPTER_ADDR))
            self.assertEqual(sockaddr(owner.items[3][1]), (2, IO_PORT, SCANNER_ADDR))
            plain = open_io(self.client, 2, 0x00, 4 + 4, 4, io_path(6, 5))

            # Both produce to the scanner at their RPI (20 ms), with rising sequence numbers.
            io.send(owner.datagram(class1(1, True, bytes([0x34, 0x12, 0x78, 0x56]))))
            io.send(plain.datagram(struct.pack("<I", 1) + bytes([0xCD, 0xAB, 0x01, 0x00])))
            got = io.collect(0.25)
            for source, _ in got:
                self.assertEqual(source, (ADAPTER_ADDR, IO_PORT))
            by_id = {}
            for _, data in got:
                conn_id, sequence, payload = parse_t2o(data)
                by_id.setdefault(conn_id, []).append((sequence, payload))
            self.assertEqual(set(by_id), {owner.t2o_id, plain.t2o_id})
            for conn_id, seen in by_id.items():
                self.assertGreaterEqual(len(seen), 3, conn_id)
                sequences = [s for s, _ in seen]
                self.assertEqual(sequences, sorted(set(sequences)))
            self.assertEqual(len(by_id[owner.t2o_id][-1][1]), 2 + 8)  # class 1: count + 4 words
            self.assertEqual(len(by_id[plain.t2o_id][-1][1]), 4)  # class 0: the 2 words alone
            self.assertEqual(self.client.assembly(2), bytes([0x34, 0x12, 0x78, 0x56]))
            self.assertEqual(self.client.assembly(6), bytes([0xCD, 0xAB, 0x01, 0x00]))

            # Idle data and a repeated sequence count leave the assembly as it was; the next
            # count is taken and advances the count the adapter produces.
            io.send(owner.datagram(class1(2, False, bytes(4))))
            io.send(owner.datagram(class1(1, True, bytes([1, 1, 1, 1]))))
            time.sleep(0.05)
            self.assertEqual(self.client.assembly(2), bytes([0x34, 0x12, 0x78, 0x56]))
            io.send(owner.datagram(class1(3, True, bytes([2, 2, 2, 2]))))
            got = io.collect(0.1)
            self.assertEqual(self.client.assembly(2), bytes([2, 2, 2, 2]))
            counts = [struct.unpack_from("<H", parse_t2o(d)[2])[0] for _, d in got
                      if parse_t2o(d)[0] == owner.t2o_id]
            self.assertEqual(counts[-1], 2)

            # Forward_Close by triad ends production.
            status, _, _, _ = self.client.rr(cip_conn.forward_close(owner.serial))
            self.assertEqual(status, 0)
            io.collect(0.1)
            late = [d for _, d in io.collect(0.3) if parse_t2o(d)[0] == owner.t2o_id]
            self.assertEqual(late, [])
        finally:
            io.close()

    def test_multicast_followers_and_the_owners_timeout(self):
        io = IoSocket(group=GROUP)
        try:
            owner = open_io(self.client, 1, 0x01, 2 + 4 + 4, 2 + 8, io_path(2, 1), multicast=True,
                            multiplier=3)
            self.assertEqual(sockaddr(owner.items[3][1]), (2, IO_PORT, GROUP))
            listener = Explicit()
            follower = open_io(listener, 2, 0x01, 2, 2 + 8, io_path(0x80, 1), multicast=True)
            listen = open_io(listener, 3, 0x01, 2, 2 + 8, io_path(0x81, 1), multicast=True)
            self.assertEqual(follower.t2o_id, owner.t2o_id)
            self.assertEqual(listen.t2o_id, owner.t2o_id)
            self.assertEqual(sockaddr(listen.items[3][1]), (2, IO_PORT, GROUP))

            # One producer for the group, received in the scanner's namespace.
            for count in range(1, 6):
                io.send(owner.datagram(class1(count, True, bytes([count, 0, 0, 0]))))
                io.send(follower.datagram(struct.pack("<H", count)))
                time.sleep(0.04)
            got = io.collect(0.1)
            ids = {parse_t2o(d)[0] for _, d in got}
            self.assertEqual(ids, {owner.t2o_id})
            sequences = [parse_t2o(d)[1] for _, d in got]
            self.assertEqual(len(sequences), len(set(sequences)), "one producer per group")

            # The owner falls silent: its watchdog (20 ms x 32) closes it and its followers, and
            # the indicator blinks element 1 until the next Forward_Open.
            time.sleep(1.2)
            io.collect(0.05)
            self.assertEqual(io.collect(0.3), [])
            samples = self.led_samples(1.2)
            self.assertEqual({b for _, b in samples}, {"0", "1"}, samples)
            open_io(self.client, 4, 0x01, 2 + 4 + 4, 2 + 8, io_path(2, 1))
            time.sleep(0.1)
            samples = self.led_samples(1.2)
            self.assertEqual(len({b for _, b in samples}), 1, samples)
            self.assertEqual({a for a, _ in samples}, {"1"}, samples)
            listener.close()
        finally:
            io.close()

    def start_peer(self, *assemblies):
        """The st-ethernet-ip scanner (peer_io.js), with its assemblies and sizes if given."""
        return subprocess.Popen(
            ns.command(["node", os.path.join(os.path.dirname(__file__), "peer_io.js"),
                        ADAPTER_ADDR, SCANNER_ADDR, *map(str, assemblies)]),
            cwd=PEERS, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            env=dict(os.environ, NODE_PATH=os.path.join(PEERS, "node_modules")))

    @staticmethod
    def stop_peer(peer):
        peer.terminate()
        peer.wait(timeout=5)
        peer.stdout.close()
        peer.stderr.close()

    def peer_events(self, peer, count, timeout=20):
        """The scanner's next `count` JSON lines; it is ended when they do not come in time."""
        got = []
        stopper = threading.Timer(timeout, peer.kill)
        stopper.start()
        try:
            while len(got) < count:
                line = peer.stdout.readline()
                if not line:
                    self.fail("the scanner ended or was stopped: " + peer.stderr.read())
                got.append(json.loads(line))
        finally:
            stopper.cancel()
        return got

    def test_st_ethernet_ip_scanner(self):
        start, stop, events = self.start_peer, self.stop_peer, self.peer_events
        peer = start()
        try:
            connected, data = events(peer, 2)
            self.assertEqual(connected["event"], "connected")
            # T->O data at the 10 ms RPI (a functional check; the timing figures are in bench/).
            self.assertGreater(data["datagrams"], 50)
            # What the scanner writes lands in the consumed assembly.
            self.assertEqual(self.client.assembly(2), bytes([0x34, 0x12, 0x78, 0x56]))
        finally:
            stop(peer)
        # Without its data the watchdog (10 ms x 32) closes the connection: element 1 blinks.
        time.sleep(0.6)
        samples = self.led_samples(1.2)
        self.assertEqual({b for _, b in samples}, {"0", "1"}, samples)
        # The scanner opens again by itself after a restart; the indicator is steady again.
        peer = start()
        try:
            self.assertEqual(events(peer, 1)[0]["event"], "connected")
            samples = self.led_samples(1.2)
            self.assertEqual(len({b for _, b in samples}), 1, samples)
        finally:
            stop(peer)

    def test_rpi_outside_the_supported_range_is_refused(self):
        # An RPI near 2^32 once produced on every pass of the loop (about 80 000 datagrams a
        # second), one of 1 us some 26 000 a second.
        io = IoSocket()
        try:
            for serial, rpi in enumerate((0xFFFFFFFF, 0x80000000, RPI_MAX + 1, RPI_MIN - 1, 1, 0),
                                         start=1):
                with self.subTest(rpi=rpi):
                    self.assertEqual(status_of(self.client, cip_conn.forward_open(
                        serial, rpi=rpi, multiplier=7, o2t_params=0x4800 | 10,
                        t2o_params=0x4800 | 10, transport=0x01, path=io_path(2, 1))),
                        (0x01, 0x0111))
            self.assertEqual(io.collect(0.3), [])

            # The bounds themselves are taken; at the lowest the adapter produces once per
            # millisecond, no more.
            slow = open_io(self.client, 10, 0x01, 2 + 4 + 4, 2 + 8, io_path(2, 1), rpi=RPI_MAX,
                           multiplier=7)
            fast = open_io(self.client, 11, 0x00, 4 + 4, 4, io_path(6, 5), rpi=RPI_MIN)
            io.collect(0.2)
            got = io.collect(1.0)
            fast_count = sum(1 for _, d in got if parse_t2o(d)[0] == fast.t2o_id)
            self.assertGreater(fast_count, 300)
            self.assertLessEqual(fast_count, 1100)
            for c in (slow, fast):
                self.assertEqual(status_of(self.client, cip_conn.forward_close(c.serial)),
                                 (0, None))
        finally:
            io.close()

    def test_multicast_hand_over_continues_the_sequence(self):
        io = IoSocket(group=GROUP)
        listener = Explicit()
        try:
            owner = open_io(self.client, 1, 0x01, 2 + 4 + 4, 2 + 8, io_path(2, 1), multicast=True)
            follower = open_io(listener, 2, 0x01, 2, 2 + 8, io_path(0x80, 1), multicast=True)

            def run(seconds, send_owner):
                got, end = [], time.monotonic() + seconds
                while time.monotonic() < end:
                    if send_owner:
                        io.send(owner.datagram(class1(owner.sequence + 1, True,
                                                      bytes([owner.sequence, 0, 0, 0]))))
                    io.send(follower.datagram(struct.pack("<H", follower.sequence)))
                    got += io.collect(0.04)
                return [parse_t2o(d) for _, d in got]

            before = run(0.3, True)
            self.assertEqual(status_of(self.client, cip_conn.forward_close(owner.serial)),
                             (0, None))
            after = run(0.3, False)
            self.assertGreater(len(after), 5)
            # One connection to the group's consumers: the same ID, sequence numbers that go
            # on rising, and the 16-bit count where the owner left it.
            self.assertEqual({conn_id for conn_id, _, _ in before + after}, {owner.t2o_id})
            sequences = [sequence for _, sequence, _ in before + after]
            self.assertEqual(sequences, list(range(sequences[0], sequences[0] + len(sequences))))
            count = struct.unpack_from("<H", before[-1][2])[0]
            self.assertGreater(count, 0)
            self.assertEqual({struct.unpack_from("<H", p)[0] for _, _, p in after}, {count})
        finally:
            listener.close()
            io.close()

    def test_assemblies_without_output_live_on_heartbeats(self):
        # The scanner's O->T for assembly 10 (0 words) is its sequence count and run/idle
        # header; ours are the heartbeat sizes: 2 bytes for class 1, nothing for class 0.
        # Watchdogs of 1.6 s and more, so that a loaded machine does not end them.
        peer = self.start_peer(10, 0, 9, 4, 50)
        sender = ns.socket(socket.SOCK_DGRAM)  # the scanner has port 2222
        try:
            self.assertEqual(self.peer_events(peer, 2)[0]["event"], "connected")
            owner = open_io(self.client, 1, 0x01, 2, 2 + 4, io_path(14, 13), multiplier=5)
            watcher = open_io(self.client, 2, 0x00, 0, 4, io_path(0x80, 5), multiplier=5)
            # Past the watchdog's first expiry (10 s) on heartbeats alone.
            end = time.monotonic() + 10.8
            while time.monotonic() < end:
                sender.sendto(owner.datagram(struct.pack("<H", 7)), (ADAPTER_ADDR, IO_PORT))
                sender.sendto(watcher.datagram(b""), (ADAPTER_ADDR, IO_PORT))
                time.sleep(0.05)
            # No connection timed out (the indicator is steady), and ours are still open.
            samples = self.led_samples(0.5)
            self.assertEqual(len({b for _, b in samples}), 1, samples)
            for c in (owner, watcher):
                self.assertEqual(status_of(self.client, cip_conn.forward_close(c.serial)),
                                 (0, None))
        finally:
            sender.close()
            self.stop_peer(peer)

    def test_listen_only_connections_are_bounded_and_closed_by_their_triad(self):
        listener = Explicit()
        try:
            owner = open_io(self.client, 1, 0x01, 2 + 4 + 4, 2 + 8, io_path(2, 1), multicast=True)

            def listen_open(serial):
                return status_of(listener, cip_conn.forward_open(
                    serial, t2o_id=0, rpi=20_000, multiplier=4, o2t_params=0x4802,
                    t2o_params=0x280A, transport=0x01, path=io_path(0x81, 1)))

            def close(client, serial):
                return status_of(client, cip_conn.forward_close(serial))

            for serial in range(0x100, 0x104):
                self.assertEqual(listen_open(serial), (0, None))
            # A fifth in the group, the same triad again, and the owner's triad.
            self.assertEqual(listen_open(0x104), (0x01, 0x0113))
            self.assertEqual(listen_open(0x100), (0x01, 0x0100))
            self.assertEqual(listen_open(owner.serial), (0x01, 0x0100))
            # A listener reconnects over and over: each close gives its place back.
            for _ in range(50):
                self.assertEqual(close(listener, 0x101), (0, None))
                self.assertEqual(listen_open(0x101), (0, None))
            self.assertEqual(close(self.client, 0x102), (0, None))
            self.assertEqual(close(self.client, 0x102), (0x01, 0x0107))
            # The owner ends: its listeners end with it.
            self.assertEqual(close(self.client, owner.serial), (0, None))
            self.assertEqual(close(listener, 0x100), (0x01, 0x0107))
            self.assertEqual(listen_open(0x105), (0x01, 0x0119))
        finally:
            listener.close()

    def test_first_class1_data_is_taken_with_count_0(self):
        # A scanner that starts its count at 0 and keeps it while its data stays the same.
        io = IoSocket()
        try:
            owner = open_io(self.client, 1, 0x01, 2 + 4 + 4, 2 + 8, io_path(2, 1))
            for _ in range(3):
                io.send(owner.datagram(class1(0, True, bytes([0x21, 0x43, 0x65, 0x87]))))
                time.sleep(0.02)
            self.assertEqual(self.client.assembly(2), bytes([0x21, 0x43, 0x65, 0x87]))
        finally:
            io.close()


if __name__ == "__main__":
    unittest.main()
