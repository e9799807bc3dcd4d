"""The agent information file at start-up and the local status API, against the real agent."""

import http.client
import json
import os
import unittest

from agent.agentproc import Sandbox, UnixHTTPConnection, free_tcp_port, http_get

INFO = "velm/bin/agentInfo.json"
DEFAULT_INFO = """{
  "Connection": {
    "state": "disabled"
  },
  "Activation": {
    "key": "",
    "status": "NOT_ACTIVATED"
  },
  "RemoteCommands": {
    "roCommandsEnabled": "false",
    "rwCommandsEnabled": "false"
  },
  "TunnelState": {
    "connectionName": "",
    "tunnelAdminState": "enabled",
    "tunnelOpState": "down"
  }
}"""


class StatusApiTest(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()
        self.addCleanup(self.box.close)

    def unix(self):
        return UnixHTTPConnection(self.box.path("var/run/agent.sock"))

    def test_default_file_created_and_served_on_default_socket(self):
        box = self.box
        # A stale file where the socket goes must not stop the API.
        box.write("var/run/agent.sock", "stale")
        box.start(box.base_args())
        status, headers, body = http_get(self.unix, "/status")
        self.assertEqual(status, 200)
        self.assertEqual(headers["Content-Type"], "application/json; charset=utf-8")
        self.assertEqual(box.read(INFO), DEFAULT_INFO)
        self.assertEqual(json.loads(body), json.loads(DEFAULT_INFO))
        self.assertEqual(list(json.loads(body)),
                         ["Connection", "Activation", "RemoteCommands", "TunnelState"])
        self.assertEqual(http_get(self.unix, "/nothing")[0], 404)

    def test_existing_file_is_repaired(self):
        box = self.box
        box.write(INFO, json.dumps({
            "connection": {"state": "connected"},
            "Activation": {"key": "k1", "status": "ACTIVATED"},
            "TunnelState": {"tunnelAdminState": "disabled", "tunnelOpState": "up",
                            "connectionName": "c1"},
            "Unknown": 1}))
        box.start(box.base_args())
        body = json.loads(http_get(self.unix, "/status")[2])
        self.assertEqual(body["Connection"], {"state": "connected"})
        self.assertEqual(body["Activation"], {"key": "k1", "status": "ACTIVATED"})
        self.assertEqual(body["RemoteCommands"],
                         {"roCommandsEnabled": "false", "rwCommandsEnabled": "false"})
        self.assertEqual(body["TunnelState"], {"tunnelAdminState": "disabled",
                                               "tunnelOpState": "down", "connectionName": ""})

    def test_malformed_file_is_replaced_without_a_crash(self):
        box = self.box
        box.write(INFO, "{not json")
        proc = box.start(box.base_args())
        body = json.loads(http_get(self.unix, "/status")[2])
        self.assertIsNone(proc.poll())
        self.assertIn("Failed to unmarshal from file ", box.output())
        self.assertEqual(body["TunnelState"]["tunnelOpState"], "down")

    def test_tcp_scheme_and_logs(self):
        box = self.box
        box.write("velm/logs/messages", "Dec 15 12:00:00 gw kernel: hello <&>\n")
        port = free_tcp_port()
        box.start(box.base_args(api="tcp://127.0.0.1:%d" % port))
        conn = lambda: http.client.HTTPConnection("127.0.0.1", port, timeout=5)
        status, _, body = http_get(conn, "/logs")
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body),
                         {"logs": "Dec 15 12:00:00 gw kernel: hello <&>\n", "stderr": ""})
        self.assertIn(r"\u003c\u0026\u003e", body)
        os.remove(box.path("velm/logs/messages"))
        logs = json.loads(http_get(conn, "/logs")[2])
        self.assertEqual(logs["logs"], "")
        self.assertIn("messages", logs["stderr"])

    def test_other_scheme_is_refused_and_start_up_goes_on(self):
        box = self.box
        proc = box.start(box.base_args(api="http://127.0.0.1:8080"))
        box.wait_for_output("Local status API not started: Invalid protocol http://127.0.0.1:8080")
        self.assertIsNone(proc.poll())
        self.assertFalse(os.path.exists(box.path("var/run/agent.sock")))


if __name__ == "__main__":
    unittest.main()
