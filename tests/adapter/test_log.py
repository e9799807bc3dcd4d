"""zrm20eip's log as the system log receives it: a scripted commissioning session (a session,
a refused and an accepted Forward_Open, an I/O timeout, address, host name and QoS writes, an
EDS upload, the session's end, a stop) leaves one line per event with the peer, under the
program's tag, and no per-request trace at the default level; --debug adds the traces; a peer
repeating a refused request cannot flood the log. The test's own datagram socket stands for
/dev/log under the device root."""

import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

from adapter import cip_conn, enip
from adapter.enip import Adapter

IO_CONFIG = "connection input=2 output=2\n"
TOOL = os.path.join(os.path.dirname(__file__), "..", "..", "tools", "enip_query.py")
READ_DIAG = bytes([0x4C, 6, 0x91, 10]) + b"ZRM58_Diag" + bytes([1, 0])
# Daemon facility (3 << 3) with the priority of the line.
LINE = re.compile(r"^<(\d+)>\w{3} [ \d]\d \d\d:\d\d:\d\d zrm20eip\[(\d+)\]: (.*)$")


class SystemLog:
    """A datagram socket at <root>/dev/log, drained on a thread as a log daemon does (its queue
    holds only a few datagrams, and the adapter drops rather than waits)."""

    def __init__(self, root):
        os.makedirs(os.path.join(root, "dev"))
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(os.path.join(root, "dev/log"))
        self.sock.settimeout(0.2)
        self.received = []
        self.running = True
        self.thread = threading.Thread(target=self.drain)
        self.thread.start()

    def drain(self):
        while self.running:
            try:
                self.received.append(self.sock.recv(4096).decode())
            except socket.timeout:
                pass

    def read(self, pid):
        """The texts received, each checked for its frame: facility daemon, tag, pid. Ends
        the drain."""
        self.close()
        self.lines = []
        for data in self.received:
            m = LINE.match(data)
            assert m, data
            assert int(m.group(1)) >> 3 == 3, data
            assert int(m.group(2)) == pid, data
            self.lines.append((int(m.group(1)) & 7, m.group(3)))
        return [text for _, text in self.lines]

    def close(self):
        if self.running:
            self.running = False
            self.thread.join()
            self.sock.close()


class LogTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="zrm20eip-log-")
        self.log = SystemLog(self.root)

    def tearDown(self):
        self.log.close()
        shutil.rmtree(self.root, ignore_errors=True)

    def start(self, options=()):
        return Adapter(root=self.root, options=list(options),
                       files={"velm/etc/zrm20eip-io.conf": IO_CONFIG, "etc/hostname": "x"})

    def test_commissioning_session(self):
        adapter = self.start()
        pid = adapter.proc.pid
        try:
            client = cip_conn.Client()
            # Refused: a T->O size that does not match assembly 1 (2 words).
            path = bytes([0x20, 0x04, 0x24, 0x64, 0x2C, 0x02, 0x2C, 0x01])
            reply = client.ask(cip_conn.forward_open(
                0x10, t2o_id=0x5000_0010, rpi=20_000, multiplier=0, transport=0x01,
                o2t_params=0x4800 | (2 + 4 + 4), t2o_params=0x4800 | (2 + 40), path=path))
            self.assertEqual(enip.cip_reply(reply[6])[:2], (1, [0x0109]))
            # Accepted; one datagram of data, then none: the watchdog (4 x 20 ms once data
            # came) closes it.
            reply = client.ask(cip_conn.forward_open(
                0x11, t2o_id=0x5000_0011, rpi=20_000, multiplier=0, transport=0x01,
                o2t_params=0x4800 | (2 + 4 + 4), t2o_params=0x4800 | (2 + 4), path=path))
            status, _, data = enip.cip_reply(reply[6])
            self.assertEqual(status, 0)
            o2t_id = cip_conn.open_reply(data)[0]
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as io:
                io.sendto(struct.pack("<HHHII", 2, 0x8002, 8, o2t_id, 1) +
                          struct.pack("<HHHI", 0x00B1, 10, 1, 1) + b"\x01\x00\x02\x00",
                          ("127.0.0.1", 2222))
            # A Read Tag: a per-request trace, which the default level leaves out.
            self.assertEqual(client.rr(READ_DIAG)[1], 0)
            # Address, host name and QoS writes.
            config = b"".join(struct.pack("<I", int.from_bytes(socket.inet_aton(a), "big"))
                              for a in ("10.1.1.5", "255.255.0.0", "10.1.1.1", "10.1.1.2",
                                        "10.1.1.3")) + b"\0\0"
            for attr_path, data in (((0xF5, 5), config),
                                    ((0xF5, 6), struct.pack("<H", 7) + b"plant-7\0"),
                                    ((0x48, 8), b"\x1a")):
                cls, attr = attr_path
                status = client.rr(cip_conn.request(
                    0x10, bytes([0x20, cls, 0x24, 1, 0x30, attr]), data))[1]
                self.assertEqual(status, 0, hex(cls))
            time.sleep(1.0)  # the I/O watchdog: 4 x 20 ms, at its first expiry later
            # The EDS upload of the operator's tool.
            out = subprocess.run(["/usr/bin/python3", TOOL, "127.0.0.1", "upload-eds",
                                  os.path.join(self.root, "EDS.gz")],
                                 capture_output=True, text=True, timeout=30)
            self.assertEqual(out.returncode, 0, out.stderr)
            client.tcp.send(enip.message(0x0066, session=client.session))  # UnRegisterSession
            time.sleep(0.3)
            client.close()
        finally:
            adapter.stop()
        lines = self.log.read(pid)
        text = "\n".join(lines)
        expected = [
            r"^Started version \S+ \(\S+\) on lo, address \S+, serial [0-9A-F]{8}; "
            r"I/O connections \(words\): 2 in/2 out; RPI 1000-4000000 us$",
            r"^Session \d+ registered by 127\.0\.0\.1$",
            r"^Forward_Open from 127\.0\.0\.1 refused: 0x0109 invalid connection size "
            r"\(connection 0010/3333/00001337, path 20 04 24 64 2C 02 2C 01\)$",
            r"^Forward_Open from 127\.0\.0\.1 accepted: class 1, connection 0011/3333/00001337, "
            r"path 20 04 24 64 2C 02 2C 01, RPI 20000/20000 us \(O->T/T->O\)$",
            r"^I/O connection 0011/3333/00001337 \(T->O to 127\.0\.0\.1\) timed out: ",
            r"^Interface configuration written by 127\.0\.0\.1: address 10\.1\.1\.5, mask "
            r"255\.255\.0\.0, gateway 10\.1\.1\.1, name servers 10\.1\.1\.2 10\.1\.1\.3; ",
            r'^Host name "plant-7" written by 127\.0\.0\.1$',
            r"^QoS DSCP Explicit set to 26 by 127\.0\.0\.1; used from the next start$",
            r"^EDS upload started by 127\.0\.0\.1 \(\d+ bytes\)$",
            r"^EDS upload by 127\.0\.0\.1 complete$",
            r"^Session \d+ of 127\.0\.0\.1 unregistered$",
            r"^Received SIGTERM$",
        ]
        for pattern in expected:
            with self.subTest(line=pattern):
                self.assertRegex(text, re.compile(pattern, re.M))
        self.assertTrue(lines[0].startswith("Started"), lines[0])
        self.assertEqual(lines[-1], "Received SIGTERM")
        self.assertNotIn("process_CIP_Data", text)
        self.assertFalse([p for p, _ in self.log.lines if p == 7], "debug lines at info level")

    def test_debug_keeps_the_traces(self):
        adapter = self.start(options=["--debug"])
        pid = adapter.proc.pid
        try:
            client = cip_conn.Client()
            self.assertEqual(client.rr(READ_DIAG)[1], 0)
            client.close()
        finally:
            adapter.stop()
        lines = self.log.read(pid)
        self.assertRegex(lines[0], r"; debug log on$")
        self.assertIn("process_CIP_Data_Read offset=0", lines)
        self.assertIn((7, "process_CIP_Data_Read offset=0"), self.log.lines)

    def test_a_flood_of_refusals_is_rate_limited_and_counted(self):
        adapter = self.start()
        pid = adapter.proc.pid
        try:
            client = cip_conn.Client()
            refusals = 400
            start = time.monotonic()
            for serial in range(refusals):
                client.ask(cip_conn.forward_open(serial, transport=0x01, path=bytes(
                    [0x20, 0x04, 0x24, 0x64, 0x2C, 0x7E, 0x2C, 0x7D])))
            elapsed = time.monotonic() - start
            time.sleep(0.3)
            client.rr(READ_DIAG)  # nothing logged at info, so nothing to carry the count ...
            client.close()  # ... the session's end does
        finally:
            adapter.stop()
        lines = self.log.read(pid)
        refused = [line for line in lines if " refused: " in line]
        # 50 at once (the session's line took one), then 10 a second.
        self.assertLessEqual(len(refused), 50 + 10 * (elapsed + 0.5))
        self.assertGreaterEqual(len(refused), 49)
        counts = [int(m.group(1)) for m in
                  (re.match(r"^(\d+) log lines suppressed \(more than 10 a second\)$", line)
                   for line in lines) if m]
        self.assertTrue(counts, lines[-5:])
        self.assertEqual(sum(counts) + len(refused), refusals)


if __name__ == "__main__":
    unittest.main()
