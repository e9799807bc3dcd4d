"""zrm20eip against peers that hold its tables, stop reading, go quiet or borrow another
connection's session: every table entry is freed by a timeout, a reply is never lost to the
close its own request caused, and one peer never stalls the others."""

import socket
import struct
import subprocess
import threading
import time
import unittest

from adapter import cip_conn, enip
from adapter.cip_conn import forward_close, forward_open, open_reply, unit_data
from adapter.enip import Adapter, Tcp

GET_STATUS = bytes([0x0E, 3, 0x20, 0x01, 0x24, 0x01, 0x30, 0x05])  # Identity status word
LIST_IDENTITY = enip.message(enip.LIST_IDENTITY)
MAX_CONNECTIONS, MAX_SESSIONS = 74, 32
IDLE_SECONDS = 30  # docs/adapter.md: a connection without a session, and a session


# Generous: the sanitizer build on a busy machine.
CONNECT_SECONDS = 10


class Client(cip_conn.Client):
    def __init__(self, register=True):
        super().__init__(register, timeout=CONNECT_SECONDS)

    def identify(self):
        self.tcp.send(LIST_IDENTITY)
        return self.tcp.recv_message()[0] == enip.LIST_IDENTITY


class LimitsTest(unittest.TestCase):
    def setUp(self):
        self.adapter = Adapter("lo")
        self.clients = []

    def tearDown(self):
        for c in self.clients:
            c.close()
        self.adapter.stop()

    def client(self, register=True):
        self.clients.append(Client(register))
        return self.clients[-1]

    def test_full_tables_answer_and_the_next_connection_waits_for_a_free_entry(self):
        full = [self.client(register=i < MAX_SESSIONS) for i in range(MAX_CONNECTIONS)]
        self.assertEqual(len({c.session for c in full[:MAX_SESSIONS]}), MAX_SESSIONS)
        for c in full:
            if c.session:
                self.assertEqual(c.rr(GET_STATUS)[1], 0)
            else:
                self.assertTrue(c.identify())
        # The kernel completes the 75th handshake, but the adapter leaves it in its backlog.
        waiting = Tcp(timeout=CONNECT_SECONDS)
        self.clients.append(waiting)
        waiting.send(LIST_IDENTITY)
        self.assertIsNone(waiting.expect_silence(0.5))
        full[40].close()
        self.assertEqual(waiting.recv_message()[0], enip.LIST_IDENTITY)

    def test_a_storm_of_clients_all_register_at_once(self):
        # A production line powering up: every scanner and HMI connects in the same moment.
        # The listen backlog must take them all, or the kernel drops SYNs and the clients it
        # dropped retry only after 1 s and then 3 s.
        count = 30
        barrier = threading.Barrier(count)
        released, done, outcome = [0.0] * count, [0.0] * count, [None] * count

        def connect(i):
            barrier.wait()
            released[i] = time.monotonic()
            try:
                outcome[i] = Client()
            except OSError as e:
                outcome[i] = e
            done[i] = time.monotonic()

        threads = [threading.Thread(target=connect, args=(i,)) for i in range(count)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.clients += [c for c in outcome if isinstance(c, Client)]
        print("%d clients connected and registered in %.0f ms" %
              (count, 1000 * (max(done) - min(released))))
        self.assertEqual([c for c in outcome if not isinstance(c, Client)], [])
        self.assertEqual(len({c.session for c in outcome}), count)

    def test_quiet_peers_are_freed_and_a_late_forward_close_gets_its_reply(self):
        quiet = [self.client(register=False) for _ in range(MAX_CONNECTIONS - 2)]
        holder = self.client()
        # A watchdog (10 s x 16) that outlives the session's own 30 s.
        _, status, _, data = holder.rr(forward_open(0x0E01, rpi=10_000_000, multiplier=2))
        self.assertEqual(status, 0)
        o2t = open_reply(data)[0]
        time.sleep(IDLE_SECONDS + 1.5)
        for c in quiet:
            self.assertEqual(c.tcp.expect_silence(1), b"", "a quiet connection is still open")
        # Only the class 3 connection held the session; closing it must still be answered.
        self.assertEqual(holder.rr(forward_close(0x0E01)), (0xCE, 0, [], struct.pack(
            "<HHIBB", 0x0E01, cip_conn.VENDOR, cip_conn.ORIGINATOR_SERIAL, 0, 0)))
        # The traffic restarted the session's timer: it lives on for the next request.
        self.assertEqual(holder.rr(GET_STATUS)[1], 0)
        holder.tcp.send(unit_data(holder.session, o2t, 1, GET_STATUS))
        self.assertIsNone(holder.tcp.expect_silence())
        # The freed entries take new connections.
        self.assertTrue(all(self.client(register=False).identify() for _ in range(10)))

    def test_a_peer_that_never_reads_does_not_stall_the_others(self):
        hog = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        # Small beside the adapter's send buffer, yet large enough for the kernel to compact the
        # tiny replies it holds. At 4 KiB the compacted queue could still overflow it: the
        # kernel dropped a reply, then discarded every later segment from the adapter as
        # outside the hog's window, the ACKs of its requests included, and its sendall stalled
        # in retransmission backoff while the adapter had read everything sent to it.
        hog.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        hog.connect(("127.0.0.1", enip.PORT))
        # Until the adapter's send buffer is full it keeps answering: on a loaded machine (the
        # sanitizer build beside other tests) that takes longer than 10 s.
        hog.settimeout(40)
        ended = []

        def flood():
            try:
                for _ in range(5000):
                    hog.sendall(LIST_IDENTITY * 50)
                ended.append("never closed")
            except OSError as e:
                ended.append(type(e).__name__)

        flooder = threading.Thread(target=flood)
        flooder.start()
        other = self.client()
        latencies = []
        for _ in range(300):
            start = time.monotonic()
            self.assertEqual(other.rr(GET_STATUS)[1], 0)
            latencies.append(time.monotonic() - start)
        flooder.join(timeout=45)
        # Both ends of the hog's connection: the adapter's receive queue tells whether it stopped
        # reading, the hog's send queue and back-off whether TCP itself stalled.
        sockets = subprocess.run(["ss", "-tnmi", "( sport = :%d or dport = :%d )" % (
            enip.PORT, enip.PORT)], capture_output=True, text=True).stdout
        hog.close()
        latencies.sort()
        print("other client while the hog floods: p50 %.2f ms, max %.2f ms" %
              (1000 * latencies[len(latencies) // 2], 1000 * latencies[-1]))
        # Its replies could not be sent whole: the adapter ended its connection. (When this
        # fails, the other client's latencies above tell whether the hog was being read at all.)
        self.assertIn(ended[0] if ended else "still sending",
                      ("ConnectionResetError", "BrokenPipeError"),
                      "the flooding peer's connection was not ended; sockets:\n" + sockets +
                      "adapter output:\n" + self.adapter.output()[-2000:])

    def test_another_connections_session_handle_is_refused_and_changes_nothing(self):
        victim, thief = self.client(), self.client()
        _, status, _, data = victim.rr(forward_open(0x0F01))
        self.assertEqual(status, 0)
        o2t = open_reply(data)[0]
        stolen = [
            ("request", enip.rr_data(GET_STATUS, victim.session)),
            ("Forward_Open", enip.rr_data(forward_open(0x0F02), victim.session)),
            ("Forward_Open", enip.rr_data(forward_open(0x0F03), victim.session)),
            ("class 3 request", unit_data(victim.session, o2t, 7, GET_STATUS)),
            ("UnRegisterSession", enip.message(enip.UNREGISTER, session=victim.session)),
        ]
        for what, message in stolen:
            with self.subTest(what):
                thief.tcp.send(message)
                reply = thief.tcp.recv_message()
                command = struct.unpack_from("<H", message)[0]
                self.assertEqual(reply[0:4], (command, 0, victim.session, 0x0064))
        # The victim's second slot is still free, and its connection still answers.
        self.assertEqual(victim.rr(forward_open(0x0F04))[1], 0)
        victim.tcp.send(unit_data(victim.session, o2t, 1, GET_STATUS))
        self.assertEqual(cip_conn.unit_reply(victim.tcp.recv_message()[6])[3], 0)
        self.assertEqual(thief.rr(GET_STATUS)[1], 0)


if __name__ == "__main__":
    unittest.main()
