"""A small EtherNet/IP encapsulation client written from the protocol's public layout, and a
fixture that runs the real zrm20eip in a sandbox. The tests run inside a network namespace of
their own (see tests/CMakeLists.txt), so the daemon serves that namespace's loopback."""

import os
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time

ZRM20EIP = os.environ.get("ZRM20EIP", "")
PORT = 44818

NOP, LIST_SERVICES, LIST_IDENTITY, LIST_INTERFACES = 0x0000, 0x0004, 0x0063, 0x0064
REGISTER, UNREGISTER, SEND_RR, SEND_UNIT = 0x0065, 0x0066, 0x006F, 0x0070
CONTEXT = b"ctx-1234"


def header(command, length=0, session=0, status=0, context=CONTEXT, options=0):
    return struct.pack("<HHII8sI", command, length, session, status, context, options)


def message(command, body=b"", **kw):
    return header(command, len(body), **kw) + body


def parse(data):
    """(command, length, session, status, context, options, body) of one reply."""
    command, length, session, status, context, options = struct.unpack_from("<HHII8sI", data)
    return command, length, session, status, context, options, data[24:24 + length]


def rr_data(cip, session):
    """A SendRRData message carrying the unconnected request `cip`."""
    cpf = struct.pack("<IHH", 0, 0, 2) + struct.pack("<HH", 0, 0)
    cpf += struct.pack("<HH", 0xB2, len(cip)) + cip
    return message(SEND_RR, cpf, session=session)


def cip_reply(body):
    """(general status, additional status words, data) of the CIP reply in a SendRRData reply."""
    count = struct.unpack_from("<H", body, 6)[0]
    at = 8
    for _ in range(count):
        item_type, item_len = struct.unpack_from("<HH", body, at)
        if item_type == 0xB2:
            cip = body[at + 4:at + 4 + item_len]
            status, extra = cip[2], cip[3]
            words = list(struct.unpack_from("<%dH" % extra, cip, 4))
            return status, words, cip[4 + 2 * extra:]
        at += 4 + item_len
    raise AssertionError("no unconnected data item in %r" % body)


class Adapter:
    """zrm20eip started in the foreground with a sandbox device root."""

    def __init__(self, interface="lo", state=None, files=None, probe=None, options=(),
                 binary=None, library_foreground=True, root=None, env=None):
        """`files`: device files to write first (path under the root -> text); `probe`: how to
        reach the listener (a function that raises OSError until it answers); `options` go
        before the interface; `library_foreground` False leaves staying in the foreground to
        the adapter's own option; `root`: an existing device root to use (kept afterwards);
        `env`: more environment variables."""
        self.own_root = root is None
        self.root = tempfile.mkdtemp(prefix="zrm20eip-test-") if root is None else root
        os.makedirs(os.path.join(self.root, "var/run"), exist_ok=True)
        for path, text in (files or {}).items():
            os.makedirs(os.path.dirname(os.path.join(self.root, path)), exist_ok=True)
            with open(os.path.join(self.root, path), "w") as f:
                f.write(text)
        self.probe = probe or (lambda: socket.create_connection(("127.0.0.1", PORT),
                                                                timeout=1).close())
        if state is not None:
            # The platform library's simulated modem and SMS store (platform/README.md).
            os.makedirs(os.path.join(self.root, "var/lib/vuvivi"))
            with open(os.path.join(self.root, "var/lib/vuvivi/state"), "w") as f:
                f.write(state)
        env = dict(os.environ, DEVICE_ROOT=self.root, **(env or {}))
        env.pop("VUVIVI_FOREGROUND", None)
        if library_foreground:
            env["VUVIVI_FOREGROUND"] = "1"
        self.out = open(os.path.join(self.root, "zrm20eip.out"), "w")
        self.proc = subprocess.Popen([binary or ZRM20EIP, *options, interface], env=env,
                                     stdout=self.out, stderr=subprocess.STDOUT)
        self.wait_listening()

    def wait_listening(self, timeout=10):
        # The sockets listen before the daemon writes its pid file (which it syncs to disk), so
        # it is ready once both are there.
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                self.probe()
                if os.path.exists(self.pid_file()):
                    return
            except OSError:
                pass
            if self.proc.poll() is not None:
                raise AssertionError("zrm20eip ended: " + self.output())
            time.sleep(0.05)
        raise AssertionError("zrm20eip does not listen: " + self.output())

    def output(self):
        with open(os.path.join(self.root, "zrm20eip.out")) as f:
            return f.read()

    def pid_file(self):
        return os.path.join(self.root, "var/run/zrm20eip.pid")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.out.close()
        if self.own_root:
            shutil.rmtree(self.root, ignore_errors=True)


class Tcp:
    def __init__(self, timeout=3):
        self.sock = socket.create_connection(("127.0.0.1", PORT), timeout=timeout)

    def send(self, data):
        self.sock.sendall(data)

    def recv_message(self):
        data = self._recv_exact(24)
        length = struct.unpack_from("<H", data, 2)[0]
        return parse(data + self._recv_exact(length))

    def _recv_exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise ConnectionError("closed after %d of %d bytes" % (len(data), n))
            data += chunk
        return data

    def expect_silence(self, seconds=0.3):
        self.sock.settimeout(seconds)
        try:
            data = self.sock.recv(4096)
        except socket.timeout:
            return None
        finally:
            self.sock.settimeout(3)
        return data  # b"" when the adapter closed the connection

    def register(self):
        self.send(message(REGISTER, struct.pack("<HH", 1, 0)))
        reply = self.recv_message()
        assert reply[3] == 0, reply
        return reply[2]

    def close(self):
        self.sock.close()


def udp_exchange(data, timeout=2):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(timeout)
        s.sendto(data, ("127.0.0.1", PORT))
        try:
            return s.recvfrom(2048)[0]
        except socket.timeout:
            return None


class Capture:
    """tshark on the namespace's loopback, for checking every exchange afterwards."""

    def __init__(self, path, interface="lo"):
        self.path = path
        self.proc = subprocess.Popen(
            ["tshark", "-q", "-i", interface, "-f", "port 44818 or port 2222", "-w", path],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 15
        while not os.path.exists(path) and time.monotonic() < deadline:
            time.sleep(0.1)
        time.sleep(0.5)

    def stop(self):
        time.sleep(0.5)
        self.proc.send_signal(signal.SIGINT)
        self.proc.wait(timeout=10)

    def problems(self):
        """Packets from the adapter that tshark dissects as malformed or flags with an expert
        error. (Some tests send malformed requests on purpose; what the adapter sends must
        always be clean.)"""
        bad = "(_ws.malformed || _ws.expert.severity == error)"
        from_adapter = "(tcp.srcport == 44818 || udp.srcport == 44818 || udp.srcport == 2222)"
        out = subprocess.run(
            ["tshark", "-r", self.path, "-Y", bad + " && " + from_adapter],
            capture_output=True, text=True)
        return out.stdout.strip()

    def enip_packets(self):
        out = subprocess.run(["tshark", "-r", self.path, "-Y", "enip"], capture_output=True,
                             text=True)
        return [line for line in out.stdout.splitlines() if line.strip()]

    @classmethod
    def start(cls, name, interface="lo"):
        """A capture of a test module into a directory of its own, `name`.pcapng."""
        return cls(os.path.join(tempfile.mkdtemp(prefix="enip-cap-"), name + ".pcapng"),
                   interface=interface)

    def finish(self, dissected=(), flagged=None):
        """Stops the capture and checks it: nothing from the adapter malformed or flagged,
        ENIP packets seen, each display filter of `dissected` ((filter, what) pairs) matching
        at least one packet, and `flagged` (a display filter of packets that must be clean
        too) matching none. The capture's directory goes afterwards."""
        self.stop()
        problems = self.problems()
        assert not problems, "tshark flags these packets:\n" + problems
        assert self.enip_packets(), "nothing was captured"
        for shown, what in dissected:
            out = subprocess.run(["tshark", "-r", self.path, "-Y", shown], capture_output=True,
                                 text=True).stdout
            assert out.strip(), "no %s was dissected" % what
        if flagged:
            out = subprocess.run(["tshark", "-r", self.path, "-Y",
                                  "(_ws.malformed || _ws.expert.severity == error) && (%s)" %
                                  flagged], capture_output=True, text=True).stdout.strip()
            assert not out, "tshark flags these packets:\n" + out
        shutil.rmtree(os.path.dirname(self.path), ignore_errors=True)
