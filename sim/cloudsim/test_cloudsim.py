"""The cloud simulator against a websockets client playing the device.

Run from sim/:  /usr/bin/python3 -m unittest -v cloudsim.test_cloudsim
"""

import asyncio
import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

import websockets
from websockets.exceptions import ConnectionClosed

HERE = os.path.dirname(os.path.abspath(__file__))
from cloudsim.cloudsim import CloudSim, make_ca

CERTS = None
TMP = None


def setUpModule():
    global CERTS, TMP
    TMP = tempfile.mkdtemp(prefix="cloudsim-test-")
    CERTS = make_ca(os.path.join(TMP, "certs"))


def tearDownModule():
    shutil.rmtree(TMP, ignore_errors=True)


def device_tls():
    """The device's side: verifies the server against the throwaway CA, by IP address."""
    ctx = ssl.create_default_context(cafile=CERTS.ca)
    return ctx


def new_loop(test):
    # The library's client takes the current event loop when connect() is called.
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    test.addCleanup(asyncio.set_event_loop, None)
    test.addCleanup(loop.close)
    return loop


class SimTestCase(unittest.TestCase):
    """A simulator on its own thread and a client event loop on the test's thread."""

    def setUp(self):
        self.record = os.path.join(TMP, "%s.jsonl" % self.id())
        self.sim = CloudSim(CERTS.cert, CERTS.key, record=self.record).start()
        self.addCleanup(self.sim.stop)
        self.loop = new_loop(self)

    def run_async(self, coro, timeout=5):
        return self.loop.run_until_complete(asyncio.wait_for(coro, timeout))

    def connect(self, path="/ws/device"):
        ws = self.run_async(websockets.connect(self.sim.url(path), ssl=device_tls(),
                                               ping_interval=None, close_timeout=1))
        self.addCleanup(lambda: self.run_async(ws.close()))
        return ws

    def cmd(self, **cmd):
        return self.command(cmd)

    def command(self, cmd):
        # The client's loop keeps running meanwhile, so the device answers pings.
        return self.run_async(self.loop.run_in_executor(None, self.sim.command, cmd), 35)


class RecordingTest(SimTestCase):
    def test_frames_and_connection_events_are_recorded_in_memory_and_file(self):
        ws = self.connect("/any/path")
        record = {"@class": "com.quorbel.ws.common.ClientConnect", "clientId": "SN1"}
        message = {"type": "Notify", "state": "Completed", "data": None}
        for text in (json.dumps(record) + "\n", json.dumps(message) + "\n", "{not json"):
            self.run_async(ws.send(text))

        got = self.cmd(cmd="wait", type="Notify", timeout=3)
        self.assertTrue(got["ok"], got)
        self.assertEqual(got["record"]["json"], message)
        self.assertEqual(got["record"]["conn"], 1)
        bad = self.cmd(cmd="wait", timeout=3)["record"]  # the next entry, whatever it is
        self.assertEqual((bad["text"], bad["json"]), ("{not json", None))

        self.run_async(ws.close())
        self.assertTrue(self.cmd(cmd="wait", event="disconnect", timeout=3)["ok"])
        log = self.cmd(cmd="records")["records"]
        self.assertEqual([e.get("event") for e in log],
                         ["connect", None, None, None, "disconnect"])
        self.assertEqual(log[0]["path"], "/any/path")
        self.assertEqual(log[1]["json"], record)
        self.assertEqual(log[-1]["code"], 1000)
        self.assertTrue(all(isinstance(e["ts"], float) and e["conn"] == 1 for e in log))
        with open(self.record) as f:
            self.assertEqual([json.loads(line) for line in f], log)

    def test_wait_matches_class_and_times_out_without_a_match(self):
        ws = self.connect()
        self.run_async(ws.send('{"@class": "C", "clientId": "x"}'))
        self.assertEqual(self.cmd(cmd="wait", **{"class": "C"})["record"]["json"]["clientId"], "x")
        # The cursor moved past it: the same record is not "next" again.
        self.assertEqual(self.cmd(cmd="wait", timeout=0.3, **{"class": "C"}),
                         {"ok": False, "error": "timeout"})
        self.assertTrue(self.cmd(cmd="wait", since=0, **{"class": "C"})["ok"])

    def test_stall_holds_back_frames_until_it_ends(self):
        ws = self.connect()
        self.assertTrue(self.cmd(cmd="stall", seconds=1.0)["ok"])
        stalled_at = time.time()
        self.run_async(ws.send('{"type": "Late"}'))
        self.assertFalse(self.cmd(cmd="wait", type="Late", timeout=0.4)["ok"])
        got = self.cmd(cmd="wait", type="Late", timeout=3)
        self.assertTrue(got["ok"], got)
        self.assertGreaterEqual(got["record"]["ts"], stalled_at + 0.9)


class ScriptingTest(SimTestCase):
    def test_scripted_frames_reach_the_device_unchanged(self):
        ws = self.connect()
        cases = [
            ({"text": "{broken"}, "{broken"),
            ({"text": ""}, ""),
            ({"json": {"type": "Reboot", "requestId": "r1"}},
             '{"type": "Reboot", "requestId": "r1"}\n'),
        ]
        for cmd, expected in cases:
            with self.subTest(cmd=cmd):
                self.assertTrue(self.cmd(cmd="send", **cmd)["ok"])
                self.assertEqual(self.run_async(ws.recv()), expected)

    def test_burst_sends_every_record_in_order(self):
        ws = self.connect()
        records = [{"type": "GetStats", "requestId": "b%d" % i} for i in range(50)]
        self.assertEqual(self.cmd(cmd="burst", json=records), {"ok": True, "conn": 1,
                                                               "frames": 50})
        got = [json.loads(self.run_async(ws.recv())) for _ in records]
        self.assertEqual(got, records)
        self.assertEqual(self.cmd(cmd="burst", json={"type": "GetStats"})["ok"], False)

    def test_oversize_sends_valid_json_of_exactly_the_size(self):
        ws = self.connect()
        for size in (4097, 10, 3):
            with self.subTest(size=size):
                self.assertTrue(self.cmd(cmd="oversize", bytes=size)["ok"])
                text = self.run_async(ws.recv())
                self.assertEqual(len(text.encode()), size)
                if size >= 10:
                    json.loads(text)

    def test_commands_target_the_newest_connection_or_the_named_one(self):
        first = self.connect()
        second = self.connect()
        self.cmd(cmd="send", text="to-newest")
        self.assertEqual(self.run_async(second.recv()), "to-newest")
        self.cmd(cmd="send", text="to-first", conn=1)
        self.assertEqual(self.run_async(first.recv()), "to-first")
        self.assertEqual(self.cmd(cmd="send", text="x", conn=9),
                         {"ok": False, "error": "no open device connection"})

    def test_no_connection_and_bad_commands_are_errors(self):
        for cmd in ({"cmd": "send", "text": "x"}, {"cmd": "nope"}, {"cmd": "stall"}, ["send"]):
            with self.subTest(cmd=cmd):
                answer = self.command(cmd)
                self.assertFalse(answer["ok"])
                self.assertTrue(answer["error"])


class PingTest(SimTestCase):
    def test_service_ping_reports_the_pong(self):
        self.connect()
        got = self.cmd(cmd="ping", data="hello")
        self.assertTrue(got["pong"], got)

    def test_device_pings_are_logged_and_answered_only_while_pongs_are_on(self):
        ws = self.connect()
        self.run_async(self.run_async(ws.ping(b"a")))  # answered

        self.assertEqual(self.cmd(cmd="pongs", on=False), {"ok": True, "on": False})
        unanswered = self.run_async(ws.ping(b"b"))
        with self.assertRaises(asyncio.TimeoutError):
            self.run_async(asyncio.shield(unanswered), timeout=0.5)

        self.cmd(cmd="pongs", on=True)
        self.run_async(self.run_async(ws.ping(b"c")))  # answered (acknowledges "b" as well)
        pings = [(e["data"], e["answered"]) for e in self.cmd(cmd="records")["records"]
                 if e.get("event") == "ping"]
        self.assertEqual(pings, [("a", True), ("b", False), ("c", True)])


class DisconnectTest(SimTestCase):
    def test_drop_and_close_end_the_connection_as_the_device_sees_them(self):
        # drop: no closing handshake (1006); close: an orderly close with the code given.
        for cmd, device_code in (({"cmd": "drop"}, 1006),
                                 ({"cmd": "close", "code": 4001, "reason": "bye"}, 4001)):
            with self.subTest(cmd=cmd["cmd"]):
                ws = self.connect()
                self.assertTrue(self.command(cmd)["ok"])
                with self.assertRaises(ConnectionClosed):
                    self.run_async(ws.recv())
                self.assertEqual(ws.close_code, device_code)
                self.assertTrue(self.cmd(cmd="wait", event="disconnect", timeout=3)["ok"])


class NetworkFaultTest(SimTestCase):
    def test_outage_drops_refuses_and_comes_back_on_the_same_port(self):
        ws = self.connect()
        port = self.sim.port
        self.assertTrue(self.cmd(cmd="outage", seconds=0.6)["ok"])
        with self.assertRaises(ConnectionClosed):
            self.run_async(ws.recv())
        self.assertEqual(ws.close_code, 1006)
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
        self.assertTrue(self.cmd(cmd="wait", event="back", timeout=3)["ok"])
        self.assertEqual(self.sim.port, port)
        self.connect()
        self.assertTrue(self.cmd(cmd="wait", event="connect", timeout=3)["ok"])

    def test_stalled_listeners_never_answer_their_stage(self):
        for stage in ("tls", "upgrade"):
            with self.subTest(stage=stage):
                answer = self.cmd(cmd="stall_listener", stage=stage)
                self.assertTrue(answer["ok"], answer)
                with self.assertRaises(asyncio.TimeoutError):
                    self.run_async(websockets.connect(answer["url"], ssl=device_tls(),
                                                      open_timeout=None), timeout=1)
                record = self.cmd(cmd="wait", event="stalled", timeout=3)["record"]
                self.assertEqual((record["stage"], record["port"]), (stage, answer["port"]))

    def test_unknown_types_and_wrong_data_are_sent_as_requests(self):
        ws = self.connect()
        self.assertEqual(self.cmd(cmd="unknown")["sent"], 4)
        self.assertEqual(self.cmd(cmd="wrongdata", type="GetStats")["sent"],
                         len(CloudSim.WRONG_DATA))
        got = [json.loads(self.run_async(ws.recv())) for _ in range(4 + len(CloudSim.WRONG_DATA))]
        self.assertEqual([g["type"] for g in got[:4]],
                         ["NoSuchType", "", "StatsNotify", "DeactivateAgent"])
        self.assertEqual([g["data"] for g in got[4:]], CloudSim.WRONG_DATA)
        self.assertEqual(got[5]["requestId"], "GetStats-wd-1")


class ControlSocketTest(unittest.TestCase):
    """The command line and the line protocol, over TCP and over a Unix socket."""

    def start(self, *extra):
        record = os.path.join(TMP, "cli-%s.jsonl" % self.id())
        proc = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "cloudsim.py"), "--port", "0",
             "--certdir", os.path.join(TMP, "certs"), "--record", record, "--lifetime", "20",
             *extra], stdout=subprocess.PIPE, text=True)
        self.addCleanup(proc.stdout.close)
        self.addCleanup(proc.wait, 10)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        ready = json.loads(proc.stdout.readline())
        self.assertEqual(ready["event"], "listening")
        return proc, ready, record

    def exercise(self, control, ready, record):
        lines = control.makefile("rw")

        def ask(line):
            lines.write(line + "\n")
            lines.flush()
            return json.loads(lines.readline())

        async def device():
            async with websockets.connect(ready["url"], ssl=device_tls()) as ws:
                await ws.send('{"type": "Hello"}')
                return await ws.recv()

        self.assertEqual(ask("{oops")["ok"], False)
        self.assertEqual(ask('{"cmd": "status"}')["connections"], [])
        loop = new_loop(self)
        task = loop.create_task(device())
        loop.run_until_complete(asyncio.sleep(0.3))  # until the device has sent its record
        waited = ask('{"cmd": "wait", "type": "Hello", "timeout": 5}')
        self.assertTrue(waited["ok"], waited)
        self.assertTrue(ask('{"cmd": "send", "text": "answer"}')["ok"])
        self.assertEqual(loop.run_until_complete(asyncio.wait_for(task, 5)), "answer")
        self.assertTrue(ask('{"cmd": "quit"}')["ok"])
        with open(record) as f:
            self.assertIn(waited["record"], [json.loads(line) for line in f])

    def test_tcp_control(self):
        proc, ready, record = self.start("--control", "0")
        with socket.create_connection(("127.0.0.1", ready["control"]), timeout=10) as s:
            self.exercise(s, ready, record)
        self.assertEqual(proc.wait(10), 0)

    def test_unix_control(self):
        path = os.path.join(TMP, "ctl.sock")
        proc, ready, record = self.start("--control-unix", path)
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(10)
            s.connect(path)
            self.exercise(s, ready, record)
        self.assertEqual(proc.wait(10), 0)
        self.assertFalse(os.path.exists(path))


if __name__ == "__main__":
    unittest.main()
