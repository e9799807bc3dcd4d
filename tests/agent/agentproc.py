"""Runs the real Tarnwick binary in a sandbox device root, for process-level tests."""

import http.client
import os
import shutil
import socket
import subprocess
import tempfile
import time

TARNWICK = os.environ.get("TARNWICK", "")
SIM_DEVICE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "sim", "device")


class Sandbox:
    """A device root with the directories the agent writes into, removed afterwards."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="tarnwick-test-")
        for d in ("velm/bin", "velm/logs", "var/run", "opt/velmora/agent/bin", "etc"):
            os.makedirs(os.path.join(self.root, d), exist_ok=True)
        self.cert = self.path("etc/ca.pem")
        self.write("etc/ca.pem", "")
        self.db = self.path("velm/etc/config.cfg")
        # The configuration pair; cloud management off, so nothing dials unless a test says.
        self.write("velm/etc/config.cfg", "agent/cloudmanaged=false\n")
        self.write("velm/etc/private.cfg", "")
        self.procs = []

    def path(self, rel):
        return os.path.join(self.root, rel)

    def write(self, rel, text):
        full = self.path(rel)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(text)
        return full

    def read(self, rel):
        with open(self.path(rel)) as f:
            return f.read()

    def env(self, **extra):
        env = {k: v for k, v in os.environ.items()
               if k not in ("SERIAL_NUMBER", "AGENT_DB", "AGENT_SERVER_URL", "AGENT_TLS_CERT",
                            "API", "INI_FILE", "INSECURE", "LOG_STDOUT")}
        env["DEVICE_ROOT"] = self.root
        env.update(extra)
        return env

    def base_args(self, **over):
        """The required options, pointing into the sandbox; keyword arguments replace them."""
        opts = {"sn": "SN-TEST-1", "db": self.db, "url": "wss://127.0.0.1:9/ws",
                "cert": self.cert}
        opts.update(over)
        args = ["--logstdout"]
        for k, v in opts.items():
            if v is not None:
                args += ["--" + k, v]
        return args

    def run(self, args, env=None, prefix=(), timeout=20):
        """Runs the agent to its end; returns the completed process (text output)."""
        return subprocess.run(list(prefix) + [TARNWICK] + args, env=env or self.env(),
                              capture_output=True, text=True, timeout=timeout)

    def copy_device(self, *rels):
        """Copies files of the simulated device (sim/device) into the sandbox, modes kept."""
        for rel in rels:
            path = self.path(rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            shutil.copy(os.path.join(SIM_DEVICE, rel), path)

    def start(self, args, env=None, prefix=(), cwd=None):
        """Starts the agent in the background (in `cwd` if given); its standard output goes
        to a file."""
        out = open(self.path("agent.out"), "w")
        proc = subprocess.Popen(list(prefix) + [TARNWICK] + args, env=env or self.env(),
                                stdout=out, stderr=subprocess.STDOUT, cwd=cwd)
        out.close()
        self.procs.append(proc)
        return proc

    def output(self):
        with open(self.path("agent.out")) as f:
            return f.read()

    def wait_for_output(self, text, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.output():
                return
            time.sleep(0.05)
        raise AssertionError("no %r in the agent's output:\n%s" % (text, self.output()))

    def close(self):
        for proc in self.procs:
            if proc.poll() is None:
                proc.kill()
            proc.wait(timeout=10)
        shutil.rmtree(self.root, ignore_errors=True)


class UnixHTTPConnection(http.client.HTTPConnection):
    def __init__(self, path, timeout=5):
        super().__init__("localhost", timeout=timeout)
        self.unix_path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(self.timeout)
        self.sock.connect(self.unix_path)


def http_get(conn_factory, path, timeout=10):
    """GET `path`, retrying while the server is not listening yet; (status, headers, body)."""
    deadline = time.monotonic() + timeout
    while True:
        conn = conn_factory()
        try:
            conn.request("GET", path)
            resp = conn.getresponse()
            return resp.status, dict(resp.getheaders()), resp.read().decode()
        except (ConnectionRefusedError, FileNotFoundError):
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)
        finally:
            conn.close()


def free_tcp_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
