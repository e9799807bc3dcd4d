"""A soak of zrm20eip: mixed traffic from several clients at once for a given time, reporting
the daemon's resident memory and open descriptors at the start, every minute and at the end,
and every request that went unanswered. Runs inside the network namespace that
adapter_soak.sh makes.

Clients, one thread each: discovery (ListIdentity over UDP, ListServices and ListIdentity over
TCP on a connection without session), sessions opened, used and closed (by UnRegisterSession
or by the client closing), class 3 connections opened, used and closed (two clients, so two
sessions hold connections at once), tag reads on one long session (Read Tag of ZRM58_Diag,
whole and by member, and Get_Attribute_Single of the Identity), and bad packets (garbage,
truncated headers, lengths that lie, unknown commands, over-long messages; those the adapter
must answer with an error status are counted like any request). A connection not accepted
within CONNECT_TIMEOUT counts as an unanswered request; slow connects are counted apart.

Exit status 1 when the daemon ended, a request went unanswered, a reply was not the expected
one, or the descriptor count changed; memory is reported, not judged."""

import os
import random
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from adapter.cip_conn import (forward_close, forward_open, open_reply, rr_reply,  # noqa: E402
                              unit_data, unit_reply)
from adapter.enip import (LIST_IDENTITY, LIST_SERVICES, PORT, REGISTER, SEND_RR,  # noqa: E402
                          UNREGISTER, message, parse, rr_data)

TIMEOUT = 2.0  # for a reply
CONNECT_TIMEOUT = 10.0
SLOW_CONNECT = 0.5
GET_VENDOR = bytes([0x0E, 3, 0x20, 1, 0x24, 1, 0x30, 1])


def read_tag(*names):
    path = b""
    for name in names:
        raw = name.encode()
        path += bytes([0x91, len(raw)]) + raw + (b"\0" if len(raw) % 2 else b"")
    return bytes([0x4C, len(path) // 2]) + path + struct.pack("<H", 1)


TAG_READS = [read_tag("ZRM58_Diag"), read_tag("ZRM58_Diag", "RSSI"),
             read_tag("ZRM58_Diag", "IMEI"), read_tag("ZRM58_RX_SMS_TEXT")]


class Tally:
    """Counts shared by the clients."""

    def __init__(self):
        self.lock = threading.Lock()
        self.requests = 0
        self.unanswered = 0
        self.wrong = 0
        self.notes = {}

    def add(self, requests=0, unanswered=0, wrong=0, note=None):
        with self.lock:
            self.requests += requests
            self.unanswered += unanswered
            self.wrong += wrong
            if note:
                self.notes[note] = self.notes.get(note, 0) + 1


class ConnectError(OSError):
    """The adapter did not accept a connection within CONNECT_TIMEOUT."""


class Conn:
    """A TCP connection that never waits longer than TIMEOUT for a reply."""

    def __init__(self, tally):
        t0 = time.monotonic()
        try:
            self.sock = socket.create_connection(("127.0.0.1", PORT), timeout=CONNECT_TIMEOUT)
        except OSError as e:
            raise ConnectError("connect: %s" % (type(e).__name__)) from e
        if time.monotonic() - t0 > SLOW_CONNECT:
            # The kernel dropped the SYN while the listen backlog was full; it retries after
            # 1 s, then 3 s.
            tally.add(note="connects that took over %g s" % SLOW_CONNECT)
        self.sock.settimeout(TIMEOUT)
        self.buf = b""

    def send(self, data):
        self.sock.sendall(data)

    def reply(self):
        """The next whole message, or None after a timeout or a close."""
        try:
            while True:
                if len(self.buf) >= 24:
                    length = 24 + struct.unpack_from("<H", self.buf, 2)[0]
                    if len(self.buf) >= length:
                        data, self.buf = self.buf[:length], self.buf[length:]
                        return parse(data)
                chunk = self.sock.recv(4096)
                if not chunk:
                    return None
                self.buf += chunk
        except OSError:
            return None

    def closed_by_peer(self):
        """True when the adapter closes the connection within TIMEOUT."""
        try:
            while True:
                if not self.sock.recv(4096):
                    return True
        except ConnectionResetError:  # closed with our bytes still unread
            return True
        except OSError:
            return False

    def close(self):
        self.sock.close()


class Client(threading.Thread):
    """One kind of traffic, repeated until the deadline."""

    def __init__(self, name, tally, deadline, seed):
        super().__init__(name=name, daemon=True)
        self.tally, self.deadline, self.index = tally, deadline, seed
        self.rand = random.Random(seed)

    def run(self):
        try:
            self.rounds()
        finally:
            self.finish()

    def finish(self):
        pass

    def rounds(self):
        while time.monotonic() < self.deadline:
            try:
                self.round()
            except ConnectError as e:
                self.tally.add(requests=1, unanswered=1, note="%s: %s" % (self.name, e))
                time.sleep(0.1)
            except OSError as e:  # refused or reset where no reply was due
                self.tally.add(note="%s: %s" % (self.name, type(e).__name__))
                time.sleep(0.1)
            except (AssertionError, struct.error, IndexError) as e:  # a reply out of shape
                self.tally.add(wrong=1, note="%s: %s %s" % (self.name, type(e).__name__, e))

    def ask(self, conn, data, command, status=0):
        """Sends one request and checks the reply's command and encapsulation status. The
        parsed reply, or None."""
        conn.send(data)
        reply = conn.reply()
        if reply is None:
            self.tally.add(requests=1, unanswered=1, note="%s: no reply to 0x%04X" % (
                self.name, command))
            return None
        wrong = reply[0] != command or reply[3] != status
        self.tally.add(requests=1, wrong=int(wrong), note="%s: reply 0x%04X status 0x%X" % (
            self.name, reply[0], reply[3]) if wrong else None)
        return None if wrong else reply

    def cip_ok(self, reply, what):
        """Counts a CIP reply whose general status is not 0."""
        if reply is not None and rr_reply(reply[6])[1] != 0:
            self.tally.add(wrong=1, note="%s: %s answers 0x%02X" % (
                self.name, what, rr_reply(reply[6])[1]))

    def register(self, conn):
        reply = self.ask(conn, message(REGISTER, struct.pack("<HH", 1, 0)), REGISTER)
        return reply[2] if reply else None


class Discovery(Client):
    def round(self):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(TIMEOUT)
            for _ in range(5):
                s.sendto(message(LIST_IDENTITY), ("127.0.0.1", PORT))
                try:
                    ok = parse(s.recvfrom(2048)[0])[0] == LIST_IDENTITY
                    self.tally.add(requests=1, wrong=int(not ok))
                except socket.timeout:
                    self.tally.add(requests=1, unanswered=1, note="discovery: no UDP reply")
        conn = Conn(self.tally)
        self.ask(conn, message(LIST_SERVICES), LIST_SERVICES)
        self.ask(conn, message(LIST_IDENTITY), LIST_IDENTITY)
        conn.close()


class Sessions(Client):
    def round(self):
        conn = Conn(self.tally)
        session = self.register(conn)
        if session is not None:
            for _ in range(self.rand.randint(1, 20)):
                self.cip_ok(self.ask(conn, rr_data(GET_VENDOR, session), SEND_RR),
                            "Get_Attribute_Single")
            if self.rand.random() < 0.5:
                conn.send(message(UNREGISTER, session=session))
                if not conn.closed_by_peer():
                    self.tally.add(wrong=1, note="sessions: UnRegisterSession left it open")
        conn.close()


class Class3(Client):
    serial = 0

    def round(self):
        conn = Conn(self.tally)
        session = self.register(conn)
        if session is None:
            conn.close()
            return
        self.serial = (self.serial + 1) & 0xFFFF
        # Serial numbers apart per client: the triads never meet.
        serial = (self.serial & 0x0FFF) | (self.index << 12)
        reply = self.ask(conn, rr_data(forward_open(serial, rpi=1_000_000), session), SEND_RR)
        if reply is None:
            conn.close()
            return
        status = rr_reply(reply[6])[1]
        if status != 0:
            self.tally.add(wrong=1, note="class3: Forward_Open answers 0x%02X" % status)
            conn.close()
            return
        connection_id = open_reply(rr_reply(reply[6])[3])[0]
        for sequence in range(1, self.rand.randint(2, 50)):
            request = self.rand.choice(TAG_READS + [GET_VENDOR])
            reply = self.ask(conn, unit_data(session, connection_id, sequence, request),
                             0x0070)
            if reply is not None and unit_reply(reply[6])[3] != 0:
                self.tally.add(wrong=1, note="class3: request answers 0x%02X" %
                               unit_reply(reply[6])[3])
        if self.rand.random() < 0.8:
            self.cip_ok(self.ask(conn, rr_data(forward_close(serial), session), SEND_RR),
                        "Forward_Close")
        conn.close()  # otherwise closing the session ends the connection


class Tags(Client):
    conn = None

    def finish(self):
        if self.conn is not None:
            self.conn.close()

    def round(self):
        if self.conn is None:
            self.conn = Conn(self.tally)
            self.session = self.register(self.conn)
            if self.session is None:
                self.conn.close()
                self.conn = None
                return
        for _ in range(50):
            request = self.rand.choice(TAG_READS + [GET_VENDOR])
            reply = self.ask(self.conn, rr_data(request, self.session), SEND_RR)
            self.cip_ok(reply, "Read Tag")
            if reply is None:
                self.conn.close()
                self.conn = None
                return


class BadPackets(Client):
    def round(self):
        kind = self.rand.randrange(8)
        if kind == 0:  # garbage, then gone
            conn = Conn(self.tally)
            conn.send(self.rand.randbytes(self.rand.randint(1, 550)))
            conn.close()
        elif kind == 1:  # a header cut short, then gone
            conn = Conn(self.tally)
            conn.send(message(LIST_IDENTITY)[:self.rand.randint(1, 23)])
            conn.close()
        elif kind == 2:  # a length that promises more than comes, then gone
            conn = Conn(self.tally)
            conn.send(message(SEND_RR, b"\0" * 20)[:24] + b"\0" * 5)
            conn.close()
        elif kind == 3:  # no session: 0x0064
            conn = Conn(self.tally)
            self.ask(conn, rr_data(GET_VENDOR, 0x1234), SEND_RR, status=0x64)
            conn.close()
        elif kind == 4:  # unknown command: 0x0001
            conn = Conn(self.tally)
            self.ask(conn, message(0x00FF), 0x00FF, status=0x01)
            conn.close()
        elif kind == 5:  # ListIdentity that carries data: 0x0065, over UDP
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                s.settimeout(TIMEOUT)
                s.sendto(message(LIST_IDENTITY, b"\0" * 4), ("127.0.0.1", PORT))
                try:
                    reply = parse(s.recvfrom(2048)[0])
                    wrong = reply[3] != 0x65
                    self.tally.add(requests=1, wrong=int(wrong))
                except socket.timeout:
                    self.tally.add(requests=1, unanswered=1, note="bad: no UDP 0x0065")
        elif kind == 6:  # garbage and a datagram whose size lies: no reply due
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                s.sendto(self.rand.randbytes(self.rand.randint(1, 100)), ("127.0.0.1", PORT))
                s.sendto(message(LIST_IDENTITY)[:20], ("127.0.0.1", PORT))
        else:  # a message that cannot fit the receive buffer: the adapter closes
            conn = Conn(self.tally)
            session = self.register(conn)
            if session is not None:
                try:
                    conn.send(rr_data(b"\x0E\x01" + b"\0" * 1000, session))
                    closed = conn.closed_by_peer()
                except OSError:
                    closed = True  # reset while the rest was still on its way
                self.tally.add(requests=1, wrong=int(not closed),
                               note=None if closed else "bad: over-long message left open")
            conn.close()


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def main(binary, seconds):
    root = tempfile.mkdtemp(prefix="zrm20eip-soak-")
    os.makedirs(os.path.join(root, "var/run"))
    env = dict(os.environ, DEVICE_ROOT=root, VUVIVI_FOREGROUND="1")
    proc = subprocess.Popen([binary, "lo"], env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    failed = False
    try:
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", PORT), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        time.sleep(0.2)  # the probe connection above is closed and forgotten
        start_rss, start_fds = rss_kb(proc.pid), fds(proc.pid)
        print("start: RSS %d kB, %d descriptors" % (start_rss, start_fds))

        tally = Tally()
        t0 = time.monotonic()
        deadline = t0 + seconds
        kinds = [Discovery, Sessions, Sessions, Class3, Class3, Tags, BadPackets]
        clients = [kind("%s-%d" % (kind.__name__.lower(), i), tally, deadline, i)
                   for i, kind in enumerate(kinds)]
        for c in clients:
            c.start()
        next_report = t0 + 60
        while any(c.is_alive() for c in clients):
            time.sleep(1)
            if proc.poll() is not None:
                print("zrm20eip ended with status %d" % proc.returncode)
                failed = True
                break
            if time.monotonic() >= next_report:
                next_report += 60
                print("%4.0f s: RSS %d kB, %d descriptors, %d requests, %d unanswered" % (
                    time.monotonic() - t0, rss_kb(proc.pid), fds(proc.pid), tally.requests,
                    tally.unanswered), flush=True)
        for c in clients:
            c.join(TIMEOUT * 3)
        if proc.poll() is None:
            time.sleep(1)  # the adapter sees the last closes
            end_rss, end_fds = rss_kb(proc.pid), fds(proc.pid)
            print("end:   RSS %d kB, %d descriptors" % (end_rss, end_fds))
            failed = failed or end_fds != start_fds
        print("%d requests in %d s, %d unanswered, %d answered wrongly" % (
            tally.requests, seconds, tally.unanswered, tally.wrong))
        for note, count in sorted(tally.notes.items()):
            print("  %s: %d" % (note, count))
        failed = failed or tally.unanswered > 0 or tally.wrong > 0
    finally:
        if proc.poll() is None:
            proc.terminate()
            proc.wait(timeout=5)
        shutil.rmtree(root, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 600))
