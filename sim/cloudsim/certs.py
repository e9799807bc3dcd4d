"""Throwaway TLS material for the cloud simulator: a CA and a server certificate for
127.0.0.1 and localhost, made with the openssl command line.

    /usr/bin/python3 sim/cloudsim/certs.py DIR     # prints the three paths
"""

import collections
import os
import subprocess
import sys

Certs = collections.namedtuple("Certs", "ca cert key")

_SERVER_EXT = """\
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1, DNS:localhost
"""


def _openssl(*args):
    subprocess.run(("openssl",) + args, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE, timeout=30)


def make_ca(directory):
    """Writes ca.pem, ca.key, server.pem and server.key into directory (created if needed)
    and returns the paths of the CA certificate, the server certificate and its key.
    Files already there are reused, so repeated runs keep the same CA."""
    os.makedirs(directory, exist_ok=True)
    p = lambda name: os.path.join(directory, name)
    certs = Certs(p("ca.pem"), p("server.pem"), p("server.key"))
    if all(os.path.exists(f) for f in certs):
        return certs
    curve = ("-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes")
    _openssl("req", "-x509", *curve, "-keyout", p("ca.key"), "-out", certs.ca,
             "-days", "3650", "-subj", "/CN=ZRM58 test cloud CA",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    _openssl("req", "-new", *curve, "-keyout", certs.key, "-out", p("server.csr"),
             "-subj", "/CN=localhost")
    with open(p("server.ext"), "w") as f:
        f.write(_SERVER_EXT)
    _openssl("x509", "-req", "-in", p("server.csr"), "-CA", certs.ca, "-CAkey", p("ca.key"),
             "-CAcreateserial", "-days", "825", "-sha256", "-extfile", p("server.ext"),
             "-out", certs.cert)
    for leftover in ("server.csr", "server.ext", "ca.srl"):
        if os.path.exists(p(leftover)):
            os.remove(p(leftover))
    return certs


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: certs.py DIR")
    print("\n".join(make_ca(sys.argv[1])))
