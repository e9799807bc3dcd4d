"""The operator's tool (tools/enip_query.py) against zrm20eip: the daemon on one end of a veth
pair, the tool run as a laptop would run it from a second network namespace on the other end.
Every subcommand, the JSON for scripts, the CIP statuses as names and the exit statuses. Every
exchange is captured; tshark must dissect both the tool's requests and the replies cleanly."""

import gzip
import importlib
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from adapter import enip
from adapter.enip import Adapter
from adapter.netns import ADAPTER_ADDR, ADAPTER_IF, SCANNER_IF, ScannerNamespace

ROOT = os.path.join(os.path.dirname(__file__), "..", "..")
TOOL = os.path.join(ROOT, "tools", "enip_query.py")
PYTHON = "/usr/bin/python3"
IO_CONFIG = "connection input=4 output=2\nconnection input=2 output=2\n"
STATE = """\
diag.RSSI=-71
diag.Cell_Net_Disconnects=123456
diag.FW_Version=ZRM58 4.2.1
diag.IMEI=356938035643809
diag.MAC_Address=00:11:22:a3:b4:c5
diag.WAN_IP=100.64.7.9
sms.Text_Str=Pump 3 stopped
"""

ns = adapter = capture = None


def configured():
    """[(input words, output words)] of the daemon's I/O configuration."""
    return [(int(i), int(o)) for i, o in re.findall(r"input=(\d+) output=(\d+)", IO_CONFIG)]


def rpi_limits():
    """The RPI range the adapter admits, in microseconds, from its header."""
    with open(os.path.join(ROOT, "adapter", "runtime", "connmgr.hpp")) as f:
        text = f.read()
    return tuple(int(re.search(r"\b%s = (\d+);" % name, text).group(1))
                 for name in ("kRpiMinUs", "kRpiMaxUs"))


def load_tool():
    """The tool as a module, for testing its parsing without a device."""
    tools = os.path.dirname(os.path.abspath(TOOL))
    if tools not in sys.path:
        sys.path.insert(0, tools)
    return importlib.import_module("enip_query")


def setUpModule():
    global ns, adapter, capture
    ns = ScannerNamespace()
    capture = enip.Capture.start("tool", interface=ADAPTER_IF)
    adapter = Adapter(interface=ADAPTER_IF, state=STATE,
                      files={"velm/etc/zrm20eip-io.conf": IO_CONFIG, "etc/hostname": ""},
                      probe=ns.probe)


def tearDownModule():
    adapter.stop()
    try:
        # The tool's own requests must dissect cleanly too.
        capture.finish(flagged="tcp.dstport == 44818 || udp.dstport == 44818 || "
                               "udp.dstport == 2222")
    finally:
        ns.close()


def tool(*args, timeout=60):
    """(exit status, stdout, stderr) of the tool run in the scanner's namespace."""
    done = subprocess.run(ns.command([PYTHON, TOOL] + [str(a) for a in args]),
                          capture_output=True, text=True, timeout=timeout)
    return done.returncode, done.stdout, done.stderr


class ToolTest(unittest.TestCase):
    def ok(self, *args):
        status, out, err = tool(*args)
        self.assertEqual(status, 0, err)
        return out

    def ok_json(self, *args):
        return json.loads(self.ok(*args, "--json"))

    def refused(self, *args, status=1):
        """The JSON error of a command that must fail; its text goes to standard error."""
        got, out, err = tool(*args, "--json")
        self.assertEqual(got, status, out + err)
        error = json.loads(out)
        self.assertIn(error["error"], err)
        return error


class DiscoveryTest(ToolTest):
    def test_broadcast_on_an_interface_and_unicast(self):
        found = self.ok_json("discover", "--interface", SCANNER_IF)
        # The veth end has no broadcast address of its own: the subnet's is used.
        self.assertEqual(found["target"], "10.77.0.255")
        self.assertEqual(len(found["devices"]), 1)
        device = found["devices"][0]
        self.assertEqual((device["from"], device["address"], device["product_name"],
                          device["serial"], device["product_code"], device["revision"]),
                         (ADAPTER_ADDR, ADAPTER_ADDR, "Velmora ZRM58 Module", "22334455", 1017,
                          "2.10"))
        table = self.ok("discover", ADAPTER_ADDR).splitlines()
        self.assertEqual(len(table), 2)
        self.assertTrue(table[1].startswith(ADAPTER_ADDR), table)
        self.assertIn("Velmora ZRM58 Module", table[1])

    def test_no_answer_is_exit_3(self):
        # The adapter's host, on a port where nothing listens.
        cases = [(["discover", ADAPTER_ADDR], "within 0.5 s"),
                 ([ADAPTER_ADDR, "identity"], "within 0.5 s"),
                 ([ADAPTER_ADDR, "get", "1", "1", "1"], "cannot connect")]
        for args, text in cases:
            with self.subTest(args=args):
                error = self.refused(*args, "--port", "44819", "--timeout", "0.5", status=3)
                self.assertIn(text, error["error"])


class AttributeTest(ToolTest):
    def test_identity(self):
        identity = self.ok_json(ADAPTER_ADDR, "identity")
        self.assertEqual((identity["vendor_id"], identity["device_type_name"],
                          identity["serial"], identity["product_name"]),
                         (1, "communications adapter", "22334455", "Velmora ZRM58 Module"))
        self.assertIn("Velmora ZRM58 Module", self.ok(ADAPTER_ADDR, "identity"))

    def test_get_decodes_known_and_typed_values(self):
        cases = [(("1", "1", "7"), "short_string", "Velmora ZRM58 Module"),
                 (("1", "1", "4"), "revision", "2.10"),
                 (("1", "1", "6"), "udint", 0x22334455),
                 (("0xA1", "1", "1", "--type", "sint"), "sint", -71)]
        for args, form, value in cases:
            with self.subTest(args=args):
                got = self.ok_json(ADAPTER_ADDR, "get", *args)
                self.assertEqual((got["type"], got["value"]), (form, value))

    def test_set_then_get(self):
        self.ok(ADAPTER_ADDR, "set", "0x71", "1", "3", "34 12")
        self.assertEqual(self.ok_json(ADAPTER_ADDR, "get", "0x71", "1", "3")["hex"], "3412")
        self.ok(ADAPTER_ADDR, "set", "0x71", "1", "3", "513", "--type", "uint")
        got = self.ok_json(ADAPTER_ADDR, "get", "0x71", "1", "3", "--type", "uint")
        self.assertEqual(got["value"], 513)

    def test_network_attributes(self):
        shown = {(a["class"], a["attribute"]): a for a in
                 self.ok_json(ADAPTER_ADDR, "net")["attributes"]}
        self.assertEqual(shown[(0xF5, 5)]["value"]["address"], ADAPTER_ADDR)
        self.assertEqual(shown[(0xF4, 4)]["value"], "EtherNet/IP Port")
        self.assertRegex(shown[(0xF6, 3)]["value"], r"^[0-9a-f]{2}(:[0-9a-f]{2}){5}$")
        self.assertTrue(all("general_status" not in a for a in shown.values()), shown)
        # The QoS object: tagging off and the DSCP values nobody in this module changes.
        self.assertEqual([shown[(0x48, a)]["value"] for a in (1, 4, 5, 6, 7, 8)],
                         [0, 55, 47, 43, 31, 27])
        text = self.ok(ADAPTER_ADDR, "net")
        self.assertIn("Port Name", text)
        self.assertRegex(text, r"0x48/1/4 DSCP Urgent +55")

    def test_refusals_are_named(self):
        cases = [
            (("get", "0x99", "1", "1"), 0x05, "path destination unknown"),
            (("get", "1", "1", "9"), 0x14, "attribute not supported"),
            (("set", "0x71", "1", "1", "01"), 0x0E, "attribute not settable"),
            (("set", "1", "1", "1", "5", "--type", "uint"), 0x08, "service not supported"),
            (("set", "0x71", "1", "3", "01"), 0x13, "not enough data"),
        ]
        for args, general, name in cases:
            with self.subTest(args=args):
                error = self.refused(ADAPTER_ADDR, *args)
                self.assertEqual((error["general_status"], error["general_status_name"]),
                                 (general, name))
                self.assertIn(name, error["error"])

    def test_usage_errors_are_exit_2(self):
        for args in (("set", "0x71", "1", "3", "zz"), ("set", "0x71", "1", "3", "70000",
                                                       "--type", "uint")):
            with self.subTest(args=args):
                status, _, err = tool(ADAPTER_ADDR, *args)
                self.assertEqual(status, 2, err)


def journal():
    with open(os.path.join(adapter.root, "var/log/vuvivi.journal")) as f:
        return [line.rstrip("\n").split(" ", 1)[1] for line in f]


class TagTest(ToolTest):
    def test_tags_with_types_and_sizes(self):
        tags = self.ok_json(ADAPTER_ADDR, "tags")["tags"]
        self.assertEqual([(t["instance"], t["name"], t["type"], t["size"]) for t in tags], [
            (2, "ZRM58_SMS_Data", "SMS_Data", 284), (3, "ZRM58_Diag_Reset", "SINT", 1),
            (5, "ZRM58_RX_SMS_TEXT", "RX_SMS_Text", 216), (7, "ZRM58_Diag", "Diag_Info", 149),
            (8, "ZRM58_SMS_Clear", "SINT", 1), (9, "ZRM58_Mod_Reboot", "SINT", 1),
            (10, "ZRM58_Tunnel_Inhibit", "SINT", 1)])
        diag = tags[3]["members"]
        self.assertEqual(len(diag), 32)  # two replies of the template's definition
        self.assertEqual((diag[4]["name"], diag[4]["type"], diag[4]["offset"]),
                         ("MAC_Address", "SINT[6]", 4))
        self.assertEqual(diag[31]["name"], "Tunnel_Status")
        text = self.ok(ADAPTER_ADDR, "tags", "--members")
        self.assertIn("ZRM58_Diag", text)
        self.assertIn(".FW_Version", text)

    def test_read_structure_and_member(self):
        record = self.ok_json(ADAPTER_ADDR, "read", "ZRM58_Diag")
        self.assertEqual((record["type"], record["size"]), ("Diag_Info", 149))
        members = {m["name"]: m for m in record["members"]}
        self.assertEqual(members["RSSI"]["value"], -71)
        self.assertEqual(members["Cell_Net_Disconnects"]["value"], 123456)
        self.assertEqual(members["FW_Version"]["text"], "ZRM58 4.2.1")
        self.assertEqual(members["IMEI"]["text"], "356938035643809")
        member = self.ok_json(ADAPTER_ADDR, "read", "zrm58_diag.FW_Version", "--count", "24")
        self.assertEqual((member["type"], member["text"]), ("SINT", "ZRM58 4.2.1"))
        self.assertIn('"Pump 3 stopped"', self.ok(ADAPTER_ADDR, "read", "ZRM58_RX_SMS_TEXT"))

    def test_read_several_tags_in_one_request(self):
        # A member, an array member, an element, a structure and a tag the device does not have.
        tags = ["ZRM58_Diag.RSSI", "ZRM58_Diag.FW_Version", "ZRM58_Diag.MAC_Address[1]",
                "Nothing", "ZRM58_RX_SMS_TEXT"]
        sent = enip.Capture.start("several", interface=ADAPTER_IF)
        try:
            status, out, err = tool(ADAPTER_ADDR, "read", *tags, "--json")
        finally:
            sent.stop()
            sent.proc.stderr.close()
        requests = subprocess.run(
            ["tshark", "-r", sent.path, "-Y", "tcp.dstport == 44818 && cip.symbol", "-T",
             "fields", "-e", "cip.msp.num_services"], capture_output=True, text=True).stdout
        shutil.rmtree(os.path.dirname(sent.path), ignore_errors=True)
        # Every tag went in the one Multiple Service Packet.
        self.assertEqual(requests.split(), ["5"])
        self.assertEqual(status, 1, out + err)
        results = json.loads(out)
        # Each tag read is what a read of it alone shows; the refused one is named with its
        # status, as a read of it alone words a refusal.
        for tag, result in zip(tags, results):
            if tag != "Nothing":
                self.assertEqual(result, self.ok_json(ADAPTER_ADDR, "read", tag))
        self.assertEqual(results[3], {
            "tag": "Nothing", "status": 0x05,
            "error": "Read Tag Nothing: path destination unknown (general status 0x05); "
                     "no tag named 'Nothing' (the tags command lists them)"})
        self.assertEqual(err, "enip_query.py: " + results[3]["error"] + "\n")
        status, out, err = tool(ADAPTER_ADDR, "read", *tags)
        self.assertEqual((status, err), (1, "enip_query.py: " + results[3]["error"] + "\n"))
        self.assertEqual(out, "".join(self.ok(ADAPTER_ADDR, "read", tag) for tag in tags
                                      if tag != "Nothing"))
        # With every tag read the status is 0, also where the requests take two packets.
        self.assertEqual([r["value"] for r in self.ok_json(
            ADAPTER_ADDR, "read", *["ZRM58_Diag.RSSI", "zrm58_diag.rssi"] * 20)], [-71] * 40)
        # Replies that do not fit in one reply of the device: the read is refused whole.
        error = self.refused(ADAPTER_ADDR, "read", *["ZRM58_RX_SMS_TEXT"] * 7)
        self.assertEqual(error["general_status"], 0x11)
        self.assertIn("the tags do not fit in one reply: read fewer tags at a time",
                      error["error"])
        for args in (("--count", "2"), ("--fragmented",)):
            with self.subTest(args=args):
                error = self.refused(ADAPTER_ADDR, "read", *tags[:2], *args, status=2)
                self.assertIn("go with one TAG only", error["error"])

    def test_write_takes_the_type_from_the_device(self):
        before = journal()
        self.ok(ADAPTER_ADDR, "write", "ZRM58_Diag_Reset", "1")
        # A structure takes its bytes in hex: the send image (sizes, text, one number).
        image = (b"\x02\x00\x01\x00hi" + b"110".ljust(24, b"\0")).hex()
        self.ok(ADAPTER_ADDR, "write", "ZRM58_SMS_Data", image)
        self.assertEqual(journal()[len(before):], [
            "eipResetDiagnostic", 'eipSendSms size=2 count=1 text="hi" to="110"'])

    def test_fragmented_read_and_write(self):
        # The same value as Read Tag, in as many pieces as the device's replies take.
        for args in (("ZRM58_Diag",), ("ZRM58_Diag.FW_Version", "--count", "24"),
                     ("ZRM58_RX_SMS_TEXT",)):
            with self.subTest(args=args):
                self.assertEqual(self.ok_json(ADAPTER_ADDR, "read", *args, "--fragmented"),
                                 self.ok_json(ADAPTER_ADDR, "read", *args))
        before = journal()
        # A reboot of the simulated module changes nothing the other tests read.
        self.ok(ADAPTER_ADDR, "write", "ZRM58_Mod_Reboot", "1", "--fragmented")
        # Fragmented, the SMS goes as the whole structure, laid out as its template says.
        structure = bytearray(284)
        structure[0:6] = b"\x02\x00\x01\x00hi"
        structure[164:167] = b"110"
        self.ok(ADAPTER_ADDR, "write", "ZRM58_SMS_Data", structure.hex(), "--fragmented")
        self.assertEqual(journal()[len(before):], [
            "eipRebootModule", 'eipSendSms size=2 count=1 text="hi" to="110"'])
        # A compact image would never be acted on: the tool says so instead of sending it.
        compact = (b"\x02\x00\x01\x00hi" + b"110".ljust(24, b"\0")).hex()
        status, _, err = tool(ADAPTER_ADDR, "write", "ZRM58_SMS_Data", compact, "--fragmented")
        self.assertEqual(status, 2, err)
        self.assertIn("the whole SMS_Data: 284 bytes, not 30", err)
        error = self.refused(ADAPTER_ADDR, "write", "ZRM58_Diag", "1", "--type", "sint",
                             "--fragmented")
        self.assertEqual(error["general_status"], 0x08)
        self.assertIn("Write Tag Fragmented ZRM58_Diag at offset 0", error["error"])

    def test_refusals_are_named(self):
        cases = [
            (("read", "ZRM58_Diag.IMEI[21]"), 0xFF, "general error", "beyond the end of the object"),
            (("write", "ZRM58_Diag", "00"), 0x08, "service not supported", None),
            (("write", "ZRM58_Diag_Reset", "1.5", "--type", "real"), 0xFF, "general error",
             "data type does not match the tag"),
        ]
        for args, general, name, extended in cases:
            with self.subTest(args=args):
                error = self.refused(ADAPTER_ADDR, *args)
                self.assertEqual((error["general_status_name"], error.get(
                    "extended_status_name")), (name, extended))
                self.assertEqual(error["general_status"], general)
        self.assertIn("no tag named", self.refused(ADAPTER_ADDR, "write", "Nothing", "1")["error"])


class IoTest(ToolTest):
    def events(self, *args):
        status, out, err = tool(ADAPTER_ADDR, "io", *args, "--json")
        self.assertEqual(status, 0, out + err)
        return [json.loads(line) for line in out.splitlines()]

    def test_connection_data_and_interval(self):
        events = self.events("2", "--rpi", "20", "--every", "0.5", "--connection", "1")
        self.assertEqual(events[0]["event"], "open")
        self.assertEqual((events[0]["output_assembly"], events[0]["input_assembly"],
                          events[0]["output_bytes"], events[0]["input_bytes"]), (6, 5, 4, 4))
        data = [e for e in events if e["event"] == "data"]
        self.assertGreaterEqual(len(data), 3)
        self.assertTrue(all(len(e["data"]) == 8 for e in data if e["received"]), data)
        closed = events[-1]
        self.assertEqual(closed["event"], "closed")
        self.assertGreater(closed["received"], 10)
        self.assertGreater(closed["interval_ms"]["count"], 10)
        # The counter reached assembly 6 ...
        self.assertNotEqual(self.ok_json(ADAPTER_ADDR, "get", "4", "6", "3")["hex"], "00000000")
        # ... and the connection was closed: the same exclusive owner opens again at once.
        self.assertEqual(self.events("0.5", "--connection", "1")[-1]["event"], "closed")

    def test_interrupt_closes_the_connection(self):
        # The connection is closed first; the status is the one a shell gives the signal.
        for signal_number, status in ((signal.SIGINT, 130), (signal.SIGTERM, 143)):
            with self.subTest(signal=signal_number):
                self.interrupt(signal_number, status)
                self.assertEqual(self.events("0.3")[-1]["event"], "closed")  # the owner is free

    def interrupt(self, signal_number, status):
        tool_process = subprocess.Popen(
            ns.command([PYTHON, TOOL, ADAPTER_ADDR, "io", "60", "--rpi", "20", "--every", "0.2",
                        "--json"]), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            events = []
            while not [e for e in events if e["event"] == "data" and e["received"]]:
                line = tool_process.stdout.readline()
                if not line:
                    self.fail("the tool ended: " + tool_process.stderr.read())
                events.append(json.loads(line))
            tool_process.send_signal(signal_number)
            out, err = tool_process.communicate(timeout=10)
        finally:
            if tool_process.poll() is None:
                tool_process.kill()
                tool_process.wait()
        self.assertEqual((tool_process.returncode, err), (status, ""))
        self.assertEqual(json.loads(out.splitlines()[-1])["event"], "closed")

    def test_on_the_adapter_host_the_consumed_assembly_is_shown(self):
        # Here, in the adapter's own namespace, the adapter holds UDP 2222 (as with ./run).
        done = subprocess.run([PYTHON, TOOL, ADAPTER_ADDR, "io", "1.2", "--every", "0.5",
                               "--data", "abcd0102", "--json"], capture_output=True, text=True,
                              timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        events = [json.loads(line) for line in done.stdout.splitlines()]
        self.assertEqual([e["event"] for e in events[:2]], ["open", "note"])
        self.assertEqual(events[-2], dict(events[-2], event="assembly", data="abcd0102"))
        self.assertEqual(events[-1]["event"], "closed")

    def test_eds_entries_open_with_their_own_values(self):
        # Entry 1 is the first connection's exclusive owner (4 words in, 2 out), entry 2 its
        # input-only connection (heartbeats O->T) at the EDS's default RPI.
        cases = [(("1", "--rpi", "20"), "exclusive owner", 2, 4, 20000),
                 (("2",), "input only", 128, 0, 10000)]
        for args, kind, output, out_bytes, rpi in cases:
            with self.subTest(kind=kind):
                events = self.events("1", "--every", "0.5", "--eds-connection", *args)
                opened = events[0]
                self.assertEqual((opened["event"], opened["entry"], opened["kind"]),
                                 ("open", int(args[0]), kind))
                self.assertEqual((opened["output_assembly"], opened["input_assembly"],
                                  opened["output_bytes"], opened["input_bytes"],
                                  opened["rpi_us"], opened["o2t_api_us"], opened["t2o"]),
                                 (output, 1, out_bytes, 8, rpi, rpi, "point-to-point"))
                data = [e for e in events if e["event"] == "data" and e["received"]]
                self.assertTrue(data and all(len(e["data"]) == 16 for e in data), events)
                closed = events[-1]
                self.assertEqual(closed["event"], "closed")
                # Every production counts, also where the data never changes.
                self.assertGreater(closed["received"], 0.5 * 1e6 / rpi, closed)
                self.assertAlmostEqual(closed["interval_ms"]["mean"], rpi / 1000,
                                       delta=rpi / 4000)
        self.assertNotEqual(self.ok_json(ADAPTER_ADDR, "get", "4", "2", "3")["hex"], "00000000")

    def test_listen_only_entry_joins_a_multicast_owner(self):
        # Alone, it is refused with what to open first: an entry of assembly 1 that offers
        # multicast T->O.
        error = self.refused(ADAPTER_ADDR, "io", "1", "--eds-connection", "3")
        self.assertEqual((error["general_status"], error["extended_status"]), (0x01, 0x0119))
        self.assertIn("listen-only connection joins the multicast T->O data of an open "
                      "connection to assembly 1", error["error"])
        self.assertIn("io --eds-connection 1 or 2 --multicast", error["error"])
        owner = subprocess.Popen(
            ns.command([PYTHON, TOOL, ADAPTER_ADDR, "io", "30", "--eds-connection", "1",
                        "--multicast", "--rpi", "20", "--json"]),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            opened = json.loads(owner.stdout.readline() or "{}")
            self.assertEqual(opened.get("t2o"), "multicast", owner.stderr.read()
                             if owner.poll() is not None else opened)
            # At another RPI it is refused, saying why.
            error = self.refused(ADAPTER_ADDR, "io", "1", "--eds-connection", "3")
            self.assertEqual(error["extended_status"], 0x0111)
            self.assertIn("takes the RPI of the connection it joins", error["error"])
            events = self.events("1", "--eds-connection", "3", "--rpi", "20")
            self.assertEqual((events[0]["kind"], events[0]["t2o"], events[0]["t2o_address"]),
                             ("listen only", "multicast", opened["t2o_address"]))
            self.assertGreater(events[-1]["received"], 25)
        finally:
            owner.send_signal(signal.SIGINT)
            out, err = owner.communicate(timeout=10)
        self.assertEqual(owner.returncode, 130, err)
        self.assertEqual(json.loads(out.splitlines()[-1])["event"], "closed")

    def test_eds_connection_usage_errors(self):
        cases = [(("--eds-connection", "7"), "no connection entry 7: it offers 1, 2, 3, 4, 5, 6"),
                 (("--eds-connection", "0"), "no connection entry 0"),
                 (("--eds-connection", "1", "--rpi", "0.5"), "RPI 0.5 ms is outside the range"),
                 (("--eds-connection", "1", "--rpi", "4000.001"), "1 ms .. 4000 ms"),
                 (("--eds-connection", "3", "--connection", "0"), "leave out --connection"),
                 (("--eds-connection", "1", "--output-size", "4"), "leave out --output-size"),
                 (("--eds-connection", "3", "--data", "00"), "--data has 1 bytes"),
                 (("--multicast",), "--multicast needs --eds-connection")]
        for args, text in cases:
            with self.subTest(args=args):
                error = self.refused(ADAPTER_ADDR, "io", "1", *args, status=2)
                self.assertIn(text, error["error"])
        self.assertEqual(self.refused(ADAPTER_ADDR, "io", "1", "--eds-connection", "9",
                                      status=2)["valid"], [1, 2, 3, 4, 5, 6])

    def test_refusals_are_named(self):
        cases = [
            (("--connection", "5"), 0x05, "path destination unknown", None),
            (("--output-size", "3"), 0x01, "connection failure", "invalid connection size"),
        ]
        for args, general, name, extended in cases:
            with self.subTest(args=args):
                error = self.refused(ADAPTER_ADDR, "io", "1", *args)
                self.assertEqual((error["general_status"], error["general_status_name"],
                                  error.get("extended_status_name")), (general, name, extended))


class EdsTest(ToolTest):
    def test_upload_unpacks_the_icon_and_the_eds(self):
        directory = tempfile.mkdtemp(prefix="eds-")
        self.addCleanup(shutil.rmtree, directory, ignore_errors=True)
        status, out, err = tool(ADAPTER_ADDR, "eds", "--dir", directory, "--json")
        self.assertEqual(status, 0, out + err)
        upload = json.loads(out)
        # The whole file, as long as its File Size attribute says.
        self.assertEqual(upload["size"], self.ok_json(ADAPTER_ADDR, "get", "0x37", "0xC8", "6",
                                                      "--type", "udint")["value"])
        self.assertEqual([os.path.basename(f["path"]) for f in upload["files"]],
                         ["ZRM58-QWF.ico", "ZRM58-QWF.eds"])
        with open(os.path.join(directory, "ZRM58-QWF.eds"), "rb") as f:
            eds = f.read().decode()
        for pattern in (r"\[Device\]", r"ProdCode\s*=\s*1017;", r"MajRev\s*=\s*2;",
                        r'Icon\s*=\s*"ZRM58-QWF.ico";'):
            self.assertRegex(eds, pattern)
        with open(os.path.join(directory, "ZRM58-QWF.ico"), "rb") as f:
            icon = f.read()
        self.assertEqual(icon[:6], b"\0\0\1\0\2\0")  # an icon resource with two images
        self.assertEqual(len(icon), upload["files"][0]["size"])
        # The packed image as the device holds it: both files, icon first.
        packed = os.path.join(directory, "EDS.gz")
        self.assertEqual(self.ok_json(ADAPTER_ADDR, "upload-eds", packed)["size"],
                         upload["size"])
        with open(packed, "rb") as f:
            self.assertEqual(gzip.decompress(f.read()), icon + eds.encode())


    def test_connections_follow_the_configuration(self):
        entries = self.ok_json(ADAPTER_ADDR, "eds", "--connections")["connections"]
        low, high = rpi_limits()
        expected = []
        for i, (words_in, words_out) in enumerate(configured()):
            produced, consumed = 1 + 4 * i, 2 + 4 * i
            for kind, point, out_words, out_format in (
                    ("exclusive owner", consumed, words_out, "run/idle"),
                    ("input only", 128, 0, "heartbeat"), ("listen only", 129, 0, "heartbeat")):
                expected.append({
                    "number": len(expected) + 1, "kind": kind,
                    "o2t": (2 * out_words, out_words, out_format, point),
                    "t2o": (2 * words_in, words_in, "modeless", produced),
                    "path": "20 04 24 64 2C %02X 2C %02X" % (point, produced),
                    "multicast only": kind == "listen only"})
        got = [{"number": e["number"], "kind": e["kind"],
                "o2t": (e["o2t"]["bytes"], e["o2t"]["words"], e["o2t"]["format"],
                        e["o2t"]["assembly"]["instance"]),
                "t2o": (e["t2o"]["bytes"], e["t2o"]["words"], e["t2o"]["format"],
                        e["t2o"]["assembly"]["instance"]),
                "path": e["path"], "multicast only": e["t2o"]["types"] == ["multicast"]}
               for e in entries]
        self.assertEqual(got, expected)
        for e in entries:
            rpi = e["rpi_us"]
            self.assertEqual((rpi["min"], rpi["max"], rpi["param"]), (low, high, "Param1"))
            self.assertTrue(low <= rpi["default"] <= high)
            self.assertEqual((e["classes"], e["triggers"]), ([1], ["cyclic"]))
            self.assertIn("%d words in" % e["t2o"]["words"], e["name"])
        text = self.ok(ADAPTER_ADDR, "eds", "--connections")
        self.assertIn('1  exclusive owner "Connection 1 - 4 words in, 2 words out"', text)
        self.assertIn("RPI   1 ms .. 4000 ms, default 10 ms (Param1)", text)
        self.assertIn("path  20 04 24 64 2C 81 2C 05", text)
        # It lists; it writes no file.
        self.assertEqual(tool(ADAPTER_ADDR, "eds", "--connections", "--dir", "x")[0], 2)


class DecodedValueTest(ToolTest):
    def test_known_attributes_and_addresses_are_decoded(self):
        status = self.ok_json(ADAPTER_ADDR, "get", "1", "1", "5")
        self.assertEqual((status["name"], status["value"], status["flags"]),
                         ("Status", 0x0030, ["no I/O connection established"]))
        self.assertEqual(self.ok_json(ADAPTER_ADDR, "identity")["status_flags"],
                         ["no I/O connection established"])
        speed = self.ok_json(ADAPTER_ADDR, "get", "0xF6", "1", "1")
        self.assertRegex(speed["text"], r"^%d Mbit/s" % speed["value"])
        self.assertIn("link up", self.ok_json(ADAPTER_ADDR, "get", "0xF6", "1", "2")["flags"])
        self.assertIn("0x0030 (no I/O connection established)",
                      self.ok(ADAPTER_ADDR, "identity"))
        # The diagnostics' addresses: the MAC address is kept last octet first.
        members = {m["name"]: m for m in self.ok_json(ADAPTER_ADDR, "read", "ZRM58_Diag")
                   ["members"]}
        self.assertEqual((members["MAC_Address"]["address"], members["WAN_IP"]["address"]),
                         ("00:11:22:a3:b4:c5", "100.64.7.9"))
        self.assertIn("00:11:22:a3:b4:c5", self.ok(ADAPTER_ADDR, "read", "ZRM58_Diag"))
        mac = self.ok_json(ADAPTER_ADDR, "read", "ZRM58_Diag.MAC_Address")
        self.assertEqual((mac["size"], mac["address"]), (6, "00:11:22:a3:b4:c5"))

    def test_an_array_is_read_whole(self):
        cases = [(("ZRM58_Diag.FW_Version",), 24, "ZRM58 4.2.1"),
                 (("ZRM58_Diag.IMEI[15]",), 1, None),  # the element named
                 (("ZRM58_Diag.FW_Version", "--count", "2"), 2, "ZR"),
                 (("ZRM58_Diag.MAC_Address[0]",), 1, None)]
        for args, size, text in cases:
            with self.subTest(args=args):
                for fragmented in ((), ("--fragmented",)):
                    got = self.ok_json(ADAPTER_ADDR, "read", *args, *fragmented)
                    self.assertEqual((got["size"], got.get("text")), (size, text))
                    self.assertNotIn("address", got)

    def test_unknown_tags_and_members_are_worded_alike(self):
        for tag, text in (("Nothing", "no tag named 'Nothing'"),
                          ("ZRM58_Diag.Nope", "Diag_Info has no member 'Nope'")):
            with self.subTest(tag=tag):
                read = self.refused(ADAPTER_ADDR, "read", tag)
                self.assertEqual(self.refused(ADAPTER_ADDR, "write", tag, "1"), read)
                self.assertIn(text, read["error"])

    def test_write_refuses_more_values_than_the_tag_holds(self):
        before = journal()
        for args in (("ZRM58_Diag_Reset", "1", "2"), ("ZRM58_Mod_Reboot", "1", "0", "0")):
            with self.subTest(args=args):
                status, _, err = tool(ADAPTER_ADDR, "write", *args)
                self.assertEqual(status, 2, err)
                self.assertIn("give at most 1 value,", err)
        self.assertEqual(journal(), before)


class CommandTest(ToolTest):
    def test_set_ip(self):
        before = journal()
        got = self.ok_json(ADAPTER_ADDR, "set-ip", "10.1.1.5/16", "10.1.1.1", "8.8.8.8",
                           "1.1.1.1")
        self.assertEqual(got, {"address": "10.1.1.5", "mask": "255.255.0.0",
                               "gateway": "10.1.1.1", "name_servers": ["8.8.8.8", "1.1.1.1"],
                               "made_static": False})
        # One name server fills both places.
        self.ok(ADAPTER_ADDR, "set-ip", "10.1.1.6/255.255.255.0", "10.1.1.1", "9.9.9.9")
        wait_for_journal(before, "setNameServers", 2)
        calls = [line.split(" ", 1)[0] + " " + line.split(" ")[-1]
                 for line in journal()[len(before):] if not line.startswith("remove")]
        self.assertEqual(calls, [
            "setIPAddress addr=10.1.1.5", "setNetworkMask mask=255.255.0.0",
            "addDefaultGateway gateway=10.1.1.1", 'setNameServers second="1.1.1.1"',
            "setIPAddress addr=10.1.1.6", "setNetworkMask mask=255.255.255.0",
            "addDefaultGateway gateway=10.1.1.1", 'setNameServers second="9.9.9.9"'])
        self.assertIn('first="9.9.9.9"', journal()[-1])
        # Without GATEWAY the current one stays: none here, which the device refuses.
        before = journal()
        error = self.refused(ADAPTER_ADDR, "set-ip", "10.1.1.5/16")
        self.assertEqual(error["general_status"], 0x09)
        self.assertIn("give GATEWAY and DNS", error["error"])
        for args in (("10.1.1.5",), ("10.1.1.5/33",), ("10.1.1.5/16", "gw"),
                     ("10.1.1.5/16", "10.1.1.1", "1.1.1.1", "2.2.2.2", "3.3.3.3")):
            with self.subTest(args=args):
                self.assertEqual(tool(ADAPTER_ADDR, "set-ip", *args)[0], 2)
        self.assertEqual(journal(), before)

    def test_set_hostname_and_typed_set(self):
        # The lab library records a host name (the host keeps its own without the opt-in); the
        # read shows the host's name, decoded.
        self.ok(ADAPTER_ADDR, "set-hostname", "plant-7")
        self.assertEqual(journal()[-1], 'setHostName name="plant-7"')
        got = self.ok_json(ADAPTER_ADDR, "get", "0xF5", "1", "6")
        self.assertEqual((got["name"], got["value"]), ("Host Name", socket.gethostname()))
        self.ok(ADAPTER_ADDR, "set", "0xF5", "1", "6", "--string", "line-3")
        self.assertEqual(journal()[-1], 'setHostName name="line-3"')
        self.ok(ADAPTER_ADDR, "set", "0x71", "1", "3", "--uint", "0x0102")
        self.assertEqual(self.ok_json(ADAPTER_ADDR, "get", "0x71", "1", "3")["hex"], "0201")
        # The tool refuses what is not a host name; the device too, when it gets one.
        status, _, err = tool(ADAPTER_ADDR, "set-hostname", "bad_name")
        self.assertEqual(status, 2, err)
        error = self.refused(ADAPTER_ADDR, "set", "0xF5", "1", "6", "--string", "bad_name")
        self.assertEqual(error["general_status"], 0x09)
        self.assertEqual(journal()[-1], 'setHostName name="line-3"')

    def test_malformed_values_get_a_hint(self):
        cases = [(("set", "0x71", "1", "3", "zz"), "for a number give --uint"),
                 (("set", "0x71", "1", "3", "--uint", "70000"), "UINT takes a whole number "
                  "0..65535"),
                 (("set", "0x71", "1", "3", "--usint", "x"), "USINT takes a whole number 0..255"),
                 (("set", "0x48", "1", "4", "64"), "DSCP Urgent takes one value 0..63"),
                 (("set", "0x48", "1", "1", "2"), "802.1Q Tag Enable takes one value 0..1"),
                 (("set", "0x48", "1", "5", "1", "2"), "DSCP Scheduled takes one value")]
        for args, hint in cases:
            with self.subTest(args=args):
                status, _, err = tool(ADAPTER_ADDR, *args)
                self.assertEqual(status, 2, err)
                self.assertIn(hint, err)

    def test_sms(self):
        before = journal()
        got = self.ok_json(ADAPTER_ADDR, "sms", "110,+4915", "Pump", "3", "stopped")
        self.assertEqual((got["numbers"], got["text"]), (["110", "+4915"], "Pump 3 stopped"))
        self.assertEqual(journal()[len(before):],
                         ['eipSendSms size=14 count=2 text="Pump 3 stopped" to="110","+4915"'])
        for args in (("1,2,3,4,5,6", "hi"), ("12a", "hi"), ("1" * 24, "hi"),
                     ("110", "x" * 161), ("110", "")):
            with self.subTest(args=args):
                self.assertEqual(tool(ADAPTER_ADDR, "sms", *args)[0], 2)
        self.assertEqual(len(journal()), len(before) + 1)

    def test_discover_in_either_order(self):
        self.assertEqual(self.ok_json(ADAPTER_ADDR, "discover")["devices"],
                         self.ok_json("discover", ADAPTER_ADDR)["devices"])


def wait_for_journal(before, prefix, count, timeout=10):
    """The address change is applied after the reply: waits for its journal lines."""
    deadline = time.monotonic() + timeout
    while sum(line.startswith(prefix) for line in journal()[len(before):]) < count:
        if time.monotonic() > deadline:
            raise AssertionError("no %d %s lines: %s" % (count, prefix, journal()[len(before):]))
        time.sleep(0.05)


class StalledPeer:
    """A TCP listener and a UDP socket on the adapter's address that take what comes and never
    answer: a command waits there for as long as its time limit."""

    PORT = 44819

    def __init__(self):
        self.tcp = socket.create_server((ADAPTER_ADDR, self.PORT))
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind((ADAPTER_ADDR, self.PORT))
        self.accepted = []

    def wait_for_request(self, udp):
        sock = self.udp if udp else self.tcp
        sock.settimeout(20)
        if udp:
            sock.recvfrom(2048)
        else:
            self.accepted.append(sock.accept()[0])

    def close(self):
        for s in self.accepted + [self.tcp, self.udp]:
            s.close()


class InterruptTest(ToolTest):
    """Every command ends quietly on Ctrl-C (status 130) and when its reader goes away."""

    def commands(self):
        directory = tempfile.mkdtemp(prefix="tool-")
        self.addCleanup(shutil.rmtree, directory, ignore_errors=True)
        return [("discover", ADAPTER_ADDR), (ADAPTER_ADDR, "discover"),
                (ADAPTER_ADDR, "identity"), (ADAPTER_ADDR, "get", "1", "1", "7"),
                (ADAPTER_ADDR, "set", "0x71", "1", "3", "0000"), (ADAPTER_ADDR, "net"),
                (ADAPTER_ADDR, "set-hostname", "plant-7"), (ADAPTER_ADDR, "sms", "110", "hi"),
                (ADAPTER_ADDR, "set-ip", "10.1.1.5/16", "10.1.1.1", "8.8.8.8"),
                (ADAPTER_ADDR, "tags"), (ADAPTER_ADDR, "read", "ZRM58_Diag"),
                (ADAPTER_ADDR, "write", "ZRM58_Diag_Reset", "0"),
                (ADAPTER_ADDR, "eds", "--dir", directory),
                (ADAPTER_ADDR, "upload-eds", os.path.join(directory, "EDS.gz")),
                (ADAPTER_ADDR, "eds", "--connections"), (ADAPTER_ADDR, "io", "0.5"),
                (ADAPTER_ADDR, "io", "0.5", "--eds-connection", "2")]

    def test_ctrl_c_ends_every_command_with_130(self):
        peer = StalledPeer()
        self.addCleanup(peer.close)
        for args in self.commands():
            with self.subTest(args=args):
                process = subprocess.Popen(
                    ns.command([PYTHON, TOOL, *args, "--port", str(peer.PORT), "--timeout",
                                "60"]), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                    text=True)
                try:
                    peer.wait_for_request(udp="discover" in args or "identity" in args)
                    process.send_signal(signal.SIGINT)
                    out, err = process.communicate(timeout=10)
                finally:
                    if process.poll() is None:
                        process.kill()
                        process.wait()
                self.assertEqual((process.returncode, err), (130, ""))

    def test_a_closed_pipe_ends_every_command_quietly(self):
        for args in self.commands() + [(ADAPTER_ADDR, "get", "0x99", "1", "1", "--json")]:
            with self.subTest(args=args):
                process = subprocess.Popen(ns.command([PYTHON, TOOL, *args]),
                                           stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                           text=True)
                process.stdout.close()  # before the tool writes anything
                err = process.stderr.read()
                process.wait(timeout=60)
                self.assertEqual((process.returncode, err), (128 + signal.SIGPIPE, ""))


class OfflineTest(unittest.TestCase):
    """The tool's own parsing, on input made here."""

    def test_tag_paths(self):
        enip_query = load_tool()
        cases = [("Tag", ["Tag"]), ("Tag.Member[2]", ["Tag", "Member", 2]),
                 ("Tag[1][300].M", ["Tag", 1, 300, "M"]), ("Tag[1,2]", ["Tag", 1, 2])]
        for text, parts in cases:
            with self.subTest(text=text):
                self.assertEqual(enip_query.parse_tag_path(text), parts)
        self.assertEqual(enip_query.symbolic(["Ab", 2, 300]),
                         b"\x91\x02Ab\x28\x02\x29\x00\x2c\x01")
        for text in ("Tag[", "Tag[x]", "Tag[1]M", "Tag..M", ".Tag", "Tag[1]["):
            with self.subTest(text=text):
                self.assertRaises(enip_query.Failure, enip_query.parse_tag_path, text)

    def test_decoding_of_known_attributes(self):
        enip_query = load_tool()
        cases = [
            (0x01, 5, "3000", "0x0030 (no I/O connection established)"),
            (0x01, 5, "6100", "0x0061 (owned, an I/O connection in run mode)"),
            (0x01, 5, "0405", "0x0504 (configured, minor recoverable fault, major recoverable "
                              "fault, self-testing or unknown)"),
            (0x01, 5, "30", None),
            (0xF5, 3, "12000000", "0x00000012 (DNS enabled, DHCP)"),
            (0xF5, 6, "0700" + b"plant-7".hex() + "00", "plant-7"),
            (0xF5, 6, "0900" + b"plant".hex(), None),
            (0xF6, 1, "64000000", "100 Mbit/s"),
            (0xF6, 1, "00000000", "0 Mbit/s (unknown)"),
            (0xF6, 2, "0f000000", "0x0000000F (link up, full duplex, speed and duplex "
                                  "negotiated)"),
            (0xF6, 2, "50000000", "0x00000050 (local hardware fault, auto-negotiation not "
                                  "attempted)"),
            (0xF6, 3, "001122334455", "00:11:22:33:44:55"),
            (0xF6, 3, "0011223344", None),
            (0x48, 1, "01", "1 (enabled)"),
            (0x48, 1, "00", "0 (disabled)"),
            (0x48, 4, "2e", "46"),
            (0x48, 8, "3f", "63"),
            (0x48, 6, "2e00", None),
        ]
        for cls, attribute, data, text in cases:
            with self.subTest(cls=cls, attribute=attribute, data=data):
                _, decoded = enip_query.decode_known(cls, attribute, bytes.fromhex(data))
                self.assertEqual(decoded and decoded["text"], text)
        self.assertEqual([enip_query.KNOWN_ATTRIBUTES[(0x48, a)][0] for a in (1, 4, 5, 6, 7, 8)],
                         ["802.1Q Tag Enable", "DSCP Urgent", "DSCP Scheduled", "DSCP High",
                          "DSCP Low", "DSCP Explicit"])
        self.assertEqual(enip_query.decode_address("Diag_Info", "MAC_Address",
                                                   bytes.fromhex("554433221100")),
                         "00:11:22:33:44:55")
        self.assertIsNone(enip_query.decode_address("Diag_Info", "MAC_Address", b"\x55"))

    def test_fragmented_pieces(self):
        enip_query = load_tool()

        class Device:
            """Answers Read Tag Fragmented with at most `piece` value bytes a reply, and keeps
            every Write Tag Fragmented."""

            def __init__(self, value, piece, type_field=b"\xa0\x02\x06\x00"):
                self.value, self.piece, self.type_field = value, piece, type_field
                self.offsets, self.writes = [], []

            def call(self, cip, what, partial_ok=False):
                data = cip[2 + 2 * cip[1]:]
                if cip[0] == 0x53:
                    self.writes.append(data)
                    return b""
                offset = struct.unpack_from("<I", data, 2)[0]
                self.offsets.append(offset)
                rest = self.value[offset:]
                general = 0x06 if len(rest) > self.piece else 0
                return general, self.type_field + rest[:self.piece]

        value = bytes(range(256)) * 4
        device = Device(value, 400)
        self.assertEqual(enip_query.read_fragmented(device, b"", 1, "read"),
                         b"\xa0\x02\x06\x00" + value)
        self.assertEqual(device.offsets, [0, 400, 800])
        elementary = Device(b"\x01\x02", 200, b"\xc2\x00")
        self.assertEqual(enip_query.read_fragmented(elementary, b"", 2, "read"),
                         b"\xc2\x00\x01\x02")
        # A device that answers 0x06 without moving on is not asked for ever.
        self.assertRaises(enip_query.Failure, enip_query.read_fragmented,
                          Device(value, 0), b"", 1, "read")

        enip_query.write_fragmented(device, b"", b"\xc2\x00\x01\x00", value[:900], "write")
        self.assertEqual([(struct.unpack_from("<I", w, 4)[0], len(w) - 8)
                          for w in device.writes], [(0, 400), (400, 400), (800, 100)])
        self.assertEqual(b"".join(w[8:] for w in device.writes), value[:900])

    def test_multiple_service_packet(self):
        enip_query, test = load_tool(), self

        class Device:
            """Unpacks each Multiple Service Packet as a device would and answers every
            embedded Read Tag with SINT 7, or 0x05 for the path named `missing`."""

            def __init__(self, general=None):
                self.packets, self.general = [], general

            def request(self, cip, what, services=None):
                self.packets.append(cip)
                if self.general is not None:
                    return self.general, [], b"", []
                test.assertEqual(cip[:6], b"\x0a\x02\x20\x02\x24\x01")
                data = cip[6:]
                count = struct.unpack_from("<H", data)[0]
                bounds = list(struct.unpack_from("<%dH" % count, data, 2)) + [len(data)]
                replies = [b"\xcc\x00\x05\x00" if b"missing" in data[a:b] else
                           b"\xcc\x00\x00\x00\xc2\x00\x07" for a, b in zip(bounds, bounds[1:])]
                offsets, at = [], 2 + 2 * count
                for reply in replies:
                    offsets.append(at)
                    at += len(reply)
                general = 0x1E if any(r[2] for r in replies) else 0
                return general, [], struct.pack("<%dH" % (count + 1), count, *offsets) + \
                    b"".join(replies), []

        read = [enip_query.cip_request(0x4C, enip_query.symbolic([name]), b"\x01\x00")
                for name in ("a", "missing", "b")]
        device = Device()
        self.assertEqual(enip_query.call_packed(device, read, "reads"), [
            (0, [], b"\xc2\x00\x07"), (0x05, [], b""), (0, [], b"\xc2\x00\x07")])
        self.assertEqual(device.packets, [bytes.fromhex(
            "0a 02 20 02 24 01 0300 0800 1000 1e00 4c 02 91 01 61 00 0100"
            "4c 05 91 07 6d697373696e67 00 0100 4c 02 91 01 62 00 0100")])
        # Past about 500 bytes of requests, further packets, in order, each within the limit.
        many = [enip_query.cip_request(0x4C, enip_query.symbolic(["T%02d" % i + "x" * 20]),
                                       b"\x01\x00") for i in range(40)]
        device = Device()
        self.assertEqual(len(enip_query.call_packed(device, many, "reads")), 40)
        self.assertEqual([len(p) <= enip_query.MAX_PACKED_REQUEST for p in device.packets],
                         [True, True, True])
        self.assertEqual(b"".join(device.packets).count(b"\x4c\x0d\x91\x17"), 40)
        # A packet refused whole ends the command, saying what to change.
        for general, hint in ((0x11, "read fewer tags at a time"),
                              (0x08, "read one tag at a time")):
            with self.subTest(general=general):
                with self.assertRaises(enip_query.Failure) as caught:
                    enip_query.call_packed(Device(general), read, "reads")
                self.assertIn(hint, str(caught.exception))

        # Every length of a reply is checked against the bytes there are.
        two = read[:2]
        good = bytes.fromhex("0200 0600 0a00 cc000000 cc000000")
        self.assertEqual(len(enip_query.unpack_replies(good, two, "x")), 2)
        cases = [("", "no count"),
                 ("0300 0600 0a00 cc000000 cc000000", "3 replies to 2 requests"),
                 ("0200 0600", "the offsets are cut short"),
                 ("0200 0400 0a00 cc000000 cc000000", "reply 1 at offset 4"),
                 ("0200 0a00 0600 cc000000 cc000000", "reply 1 at offset 10"),
                 ("0200 0600 0e00 cc000000 cc000000", "reply 2 at offset 14"),
                 ("0200 0600 0a00 cc000000 cd000000", "reply 2 does not answer"),
                 ("0200 0600 0a00 cc000000 cc00", "reply 2 does not answer"),
                 ("0200 0600 0a00 cc000001 cc000000", "reply 1 is cut short")]
        for data, text in cases:
            with self.subTest(data=data):
                with self.assertRaises(enip_query.Failure) as caught:
                    enip_query.unpack_replies(bytes.fromhex(data), two, "x")
                self.assertIn("malformed reply: " + text, str(caught.exception))

    def test_eds_grammar(self):
        enip_query = load_tool()
        text = ('$ head\r\n[File]\r\n  DescText = "a;b" "$c" ;  $ two strings make one\r\n'
                '[Params]\n  Param1 =\n    0, , 0xC8,\n    "RPI", 1000;\n')
        eds = enip_query.parse_eds(text)
        self.assertEqual(eds, {"File": {"DescText": ["a;b$c"]},
                               "Params": {"Param1": ["0", None, "0xC8", "RPI", "1000"]}})
        self.assertIsInstance(eds["File"]["DescText"][0], enip_query.Quoted)
        cases = [("A = 1;\n", "line 1: an entry before the first section"),
                 ("[S]\nA = 1;\n[S]\n", "line 3: section [S] twice"),
                 ("[S]\nA = 1;\nA = 2;\n", "line 3: keyword A twice"),
                 ("[S]\nA = 1 2;\n", "line 2: a blank inside the field '1 2'"),
                 ('[S]\nA = "x\n";\n', "line 2: a string not closed on its line"),
                 ("[S]\nA = 1\nB = 2;\n", "line 3: expected ',' or ';' in A"),
                 ("[S]\nA 1;\n", "line 2: expected '=' after A"),
                 ("[S\n", "line 1: a bad section header"),
                 ("[S]\n= 1;\n", "line 2: expected a section or a keyword"),
                 ("[S]\rA = 1;\n", "a CR that does not end a line")]
        for broken, message in cases:
            with self.subTest(text=broken):
                with self.assertRaises(enip_query.EdsError) as caught:
                    enip_query.parse_eds(broken)
                self.assertIn(message, str(caught.exception))

    def test_gzip_members_and_their_names(self):
        enip_query = load_tool()

        def member(name, data):
            packed = gzip.compress(data)
            if name is None:
                return packed
            # gzip.compress stores no name: set the name flag and insert it.
            return packed[:3] + bytes([packed[3] | 0x08]) + packed[4:10] + name + b"\0" + \
                packed[10:]

        blob = (member(b"a.ico", b"icon") + member(b"../../etc/passwd", b"x" * 5000) +
                member(None, b"") + member(b"..", b"dots"))
        got = enip_query.gzip_members(blob)
        self.assertEqual([(n, len(d)) for n, d in got],
                         [("a.ico", 4), ("../../etc/passwd", 5000), (None, 0), ("..", 4)])
        self.assertEqual([enip_query.safe_file_name(n, i) for i, (n, _) in enumerate(got)],
                         ["a.ico", "passwd", "file-2.bin", "file-3.bin"])
        bad_crc = bytearray(member(b"a", b"data"))
        bad_crc[-8] ^= 1
        for broken in (blob[:-3], bytes(bad_crc), b"not gzip", member(b"a", b"x")[:12]):
            with self.subTest(broken=broken[:12]):
                self.assertRaises(enip_query.Failure, enip_query.gzip_members, broken)
        bomb = member(b"big", bytes(enip_query.MAX_UNPACKED + 1))
        self.assertRaises(enip_query.Failure, enip_query.gzip_members, bomb)


if __name__ == "__main__":
    unittest.main()
