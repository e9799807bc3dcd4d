"""What the agent trusts in its --cert file, against the cloud simulator over TLS: every
certificate there is a trust anchor (a root, an intermediate, the server's own certificate),
while the server's name and the validity dates are still checked."""

import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

from agent.agentproc import Sandbox
from agent.cloudcase import CLIENT_CONNECT, DEVICE_TOOLS, CloudSim

_CA_EXT = "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
_SERVER_EXT = ("basicConstraints=critical,CA:FALSE\n"
               "keyUsage=critical,digitalSignature,keyEncipherment\n"
               "extendedKeyUsage=serverAuth\nsubjectAltName=%s\n")
# `openssl ca` is the command-line way to a certificate whose dates lie in the past.
_CA_CONF = """\
[ca]
default_ca = past
[past]
database = %(d)s/index.txt
new_certs_dir = %(d)s
serial = %(d)s/serial
default_md = sha256
policy = any
unique_subject = no
[any]
commonName = supplied
"""


class Pki:
    """A root, an intermediate it signs, and server certificates the intermediate signs,
    made with the openssl command line in a directory of their own."""

    def __init__(self, directory):
        self.dir = directory
        self.root = self.self_signed("root")
        self.other = self.self_signed("other")
        self.inter = self.signed("inter", self.root, _CA_EXT)

    def p(self, name):
        return os.path.join(self.dir, name)

    def openssl(self, *args):
        subprocess.run(("openssl",) + args, check=True, capture_output=True, timeout=30)

    def key_and_csr(self, name):
        self.openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                     "-nodes", "-keyout", self.p(name + ".key"), "-out", self.p(name + ".csr"),
                     "-subj", "/CN=" + name)

    def self_signed(self, name):
        self.openssl("req", "-x509", "-newkey", "ec", "-pkeyopt",
                     "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", self.p(name + ".key"),
                     "-out", self.p(name + ".pem"), "-days", "30", "-subj", "/CN=" + name,
                     "-addext", "basicConstraints=critical,CA:TRUE",
                     "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        return name

    def signed(self, name, issuer, ext, expired=False):
        self.key_and_csr(name)
        with open(self.p(name + ".ext"), "w") as f:
            f.write(ext)
        common = ("-cert" if expired else "-CA", self.p(issuer + ".pem"),
                  "-keyfile" if expired else "-CAkey", self.p(issuer + ".key"),
                  "-in", self.p(name + ".csr"), "-out", self.p(name + ".pem"),
                  "-extfile", self.p(name + ".ext"))
        if expired:
            with open(self.p("index.txt"), "w"), open(self.p("serial"), "w") as f:
                f.write("01\n")
            with open(self.p("ca.conf"), "w") as f:
                f.write(_CA_CONF % {"d": self.dir})
            self.openssl("ca", "-batch", "-notext", "-config", self.p("ca.conf"),
                         "-startdate", "20200101000000Z", "-enddate", "20200201000000Z",
                         *common)
        else:
            self.openssl("x509", "-req", "-days", "30", "-sha256", *common)
        return name

    def server(self, name, san, expired=False):
        """A server certificate from the intermediate; the file the server presents holds it
        and the intermediate, its key beside it."""
        self.signed(name, self.inter, _SERVER_EXT % san, expired)
        with open(self.p(name + ".chain"), "w") as out:
            for part in (name, self.inter):
                with open(self.p(part + ".pem")) as f:
                    out.write(f.read())
        return self.p(name + ".chain"), self.p(name + ".key")


class TlsTrustTest(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.mkdtemp(prefix="tarnwick-pki-")
        self.addCleanup(shutil.rmtree, tmp, ignore_errors=True)
        self.pki = Pki(tmp)
        self.sims = {}
        for name, san, expired in (("good", "IP:127.0.0.1,DNS:localhost", False),
                                   ("wrongname", "DNS:other.example", False),
                                   ("expired", "IP:127.0.0.1,DNS:localhost", True)):
            sim = CloudSim(*self.pki.server(name, san, expired))
            sim.start()
            self.addCleanup(sim.stop)
            self.sims[name] = sim

    def run_agent(self, sim, cert_text):
        """Starts an agent trusting `cert_text` against `sim`; True once it registered, the
        reason for the refusal when its first attempt failed at TLS."""
        box = Sandbox()
        try:
            box.copy_device(*DEVICE_TOOLS)
            box.write("velm/etc/config.cfg", "agent/cloudmanaged=true\n")
            cert = box.write("etc/trust.pem", cert_text)
            box.start(box.base_args(url=sim.url(), cert=cert))
            deadline = time.monotonic() + 60  # the first attempt, on a loaded machine
            while time.monotonic() < deadline:
                answer = sim.command({"cmd": "wait", "timeout": 0.1, "class": CLIENT_CONNECT})
                if answer.get("record"):
                    return True
                refused = re.search(r"FAILED to connect to server: tls: .*\((.*)\)$", box.output(),
                                    re.M)
                if refused:
                    return refused.group(1)
            self.fail("neither registered nor refused:\n" + box.output())
        finally:
            box.close()

    def test_every_certificate_in_the_file_is_a_trust_anchor(self):
        pem = {}
        for name in ("root", "other", "inter", "good", "wrongname", "expired"):
            with open(self.pki.p(name + ".pem")) as f:
                pem[name] = f.read()
        cases = [
            ("root", "good", pem["root"], True),
            ("intermediate", "good", pem["inter"], True),
            ("pinned server certificate", "good", pem["good"], True),
            ("another CA and junk", "good", "junk\n" + pem["other"], "unable to get local issuer"
             " certificate"),
            ("empty file", "good", "", "unable to get local issuer certificate"),
            ("root, wrong name", "wrongname", pem["root"], "IP address mismatch"),
            ("intermediate, wrong name", "wrongname", pem["inter"], "IP address mismatch"),
            ("pinned, wrong name", "wrongname", pem["wrongname"], "IP address mismatch"),
            ("root, expired", "expired", pem["root"], "certificate has expired"),
            ("intermediate, expired", "expired", pem["inter"], "certificate has expired"),
            ("pinned, expired", "expired", pem["expired"], "certificate has expired"),
        ]
        for name, server, cert_text, expected in cases:
            with self.subTest(name):
                self.assertEqual(self.run_agent(self.sims[server], cert_text), expected)


if __name__ == "__main__":
    unittest.main()
