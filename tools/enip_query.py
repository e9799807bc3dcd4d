#!/usr/bin/python3
"""Asks an EtherNet/IP adapter who it is and reads attributes, with nothing but the standard
library. Meant for a person at a terminal (./run prints how to call it).

  tools/enip_query.py HOST identity          ListIdentity over UDP, decoded
  tools/enip_query.py HOST get CLASS INSTANCE ATTRIBUTE
                                             Get_Attribute_Single over a TCP session (hex reply)
  tools/enip_query.py HOST io [SECONDS]      opens a class 1 exclusive-owner connection to
                                             assemblies 2 (O->T) and 1 (T->O), sends a counter
                                             at RPI 100 ms and shows assembly 2 following it
  tools/enip_query.py HOST net               the TCP/IP Interface, Ethernet Link and Port
                                             attributes, decoded
"""

import time

import socket
import struct
import sys

PORT = 44818


def header(command, length=0, session=0):
    return struct.pack("<HHII8sI", command, length, session, 0, b"enipquer", 0)


def identity(host):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(3)
        s.sendto(header(0x63), (host, PORT))
        data = s.recvfrom(2048)[0]
    status = struct.unpack_from("<I", data, 8)[0]
    if status != 0:
        sys.exit("ListIdentity failed: status 0x%04x" % status)
    item = data[24 + 6:]
    family, port, addr = struct.unpack_from(">hHI", item, 2)
    vendor, dtype, product, major, minor, status_word, serial = struct.unpack_from(
        "<HHHBBHI", item, 18)
    name_len = item[32]
    name = item[33:33 + name_len].decode(errors="replace")
    print("address      %s:%d" % (socket.inet_ntoa(struct.pack(">I", addr)), port))
    print("vendor       %d" % vendor)
    print("device type  %d" % dtype)
    print("product      %d, revision %d.%d" % (product, major, minor))
    print("status       0x%04x" % status_word)
    print("serial       0x%08x" % serial)
    print("name         %s" % name)
    print("state        %d" % item[33 + name_len])


def recv_message(s):
    data = b""
    while len(data) < 24:
        data += s.recv(24 - len(data))
    length = struct.unpack_from("<H", data, 2)[0]
    while len(data) < 24 + length:
        data += s.recv(24 + length - len(data))
    return data


def register(host):
    s = socket.create_connection((host, PORT), timeout=3)
    s.sendall(header(0x65, 4) + struct.pack("<HH", 1, 0))
    return s, struct.unpack_from("<I", recv_message(s), 4)[0]


def request(s, session, cip):
    """(general status, additional words, data) of an unconnected request."""
    cpf = struct.pack("<IHHHHHH", 0, 0, 2, 0, 0, 0xB2, len(cip)) + cip
    s.sendall(header(0x6F, len(cpf), session) + cpf)
    reply = recv_message(s)
    encap_status = struct.unpack_from("<I", reply, 8)[0]
    if encap_status != 0:
        sys.exit("SendRRData failed: status 0x%04x" % encap_status)
    cip_reply = reply[24 + 16:]
    general, extra = cip_reply[2], cip_reply[3]
    words = struct.unpack_from("<%dH" % extra, cip_reply, 4)
    return general, words, cip_reply[4 + 2 * extra:]


def get_cip(cls, inst, attr):
    return bytes([0x0E, 3, 0x20, cls, 0x24, inst, 0x30, attr])


def get_attribute(host, cls, inst, attr):
    s, session = register(host)
    with s:
        general, _, data = request(s, session, get_cip(cls, inst, attr))
    print("status 0x%02x  data %s" % (general, data.hex(" ") or "(none)"))


def network(host):
    """Every TCP/IP Interface (0xF5), Ethernet Link (0xF6) and Port (0xF4) attribute."""
    def ip(data, at):
        return socket.inet_ntoa(struct.pack(">I", struct.unpack_from("<I", data, at)[0]))

    def text(data, size_bytes):
        n = int.from_bytes(data[:size_bytes], "little")
        return data[size_bytes:size_bytes + n].decode("latin-1")

    shown = [
        (0xF5, 1, "Status", lambda d: "0x%08x" % struct.unpack("<I", d)[0]),
        (0xF5, 2, "Configuration Capability", lambda d: "0x%08x" % struct.unpack("<I", d)[0]),
        (0xF5, 3, "Configuration Control", lambda d: "0x%08x" % struct.unpack("<I", d)[0]),
        (0xF5, 4, "Physical Link Object", lambda d: d[2:].hex(" ")),
        (0xF5, 5, "Interface Configuration", lambda d: "ip %s mask %s gateway %s dns %s, %s" % (
            ip(d, 0), ip(d, 4), ip(d, 8), ip(d, 12), ip(d, 16))),
        (0xF5, 6, "Host Name", lambda d: repr(text(d, 2))),
        (0xF6, 1, "Interface Speed", lambda d: "%d Mbit/s" % struct.unpack("<I", d)[0]),
        (0xF6, 2, "Interface Flags", lambda d: "0x%08x" % struct.unpack("<I", d)[0]),
        (0xF6, 3, "Physical Address", lambda d: d.hex(":")),
        (0xF6, 4, "Interface Counters", lambda d: " ".join(
            "%s=%d" % kv for kv in zip(("in_octets", "in_ucast", "in_nucast", "in_discards",
                                        "in_errors", "in_unknown", "out_octets", "out_ucast",
                                        "out_nucast", "out_discards", "out_errors"),
                                       struct.unpack("<11I", d)))),
        (0xF4, 1, "Port Type", lambda d: str(struct.unpack("<H", d)[0])),
        (0xF4, 2, "Port Number", lambda d: str(struct.unpack("<H", d)[0])),
        (0xF4, 3, "Link Object", lambda d: d[2:].hex(" ")),
        (0xF4, 4, "Port Name", lambda d: repr(text(d, 1))),
        (0xF4, 7, "Node Address", lambda d: repr(text(d[1:], 1))),
    ]
    s, session = register(host)
    with s:
        for cls, attr, name, show in shown:
            general, _, data = request(s, session, get_cip(cls, 1, attr))
            try:
                value = show(data) if general == 0 else "status 0x%02x" % general
            except (struct.error, IndexError, ValueError):
                value = "undecodable: " + data.hex(" ")
            print("0x%02X/1/%d %-26s %s" % (cls, attr, name, value))


def io(host, seconds):
    s, session = register(host)
    with s, socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
        sizes = []
        for instance in (2, 1):
            general, _, data = request(s, session, get_cip(0x04, instance, 3))
            if general != 0:
                sys.exit("no assembly %d (status 0x%02x): is I/O configured?" % (instance, general))
            sizes.append(len(data))
        out_bytes, in_bytes = sizes
        rpi = 100_000
        path = bytes([0x20, 0x04, 0x24, 0x64, 0x2C, 0x02, 0x2C, 0x01])
        data = struct.pack("<BBIIHHIB3xIHIHBB", 0x0A, 0x0E, 0, 0x10000001, 0x4242, 0x1234,
                           0xABCD, 2, rpi, 0x4800 | (6 + out_bytes), rpi,
                           0x4800 | (2 + in_bytes), 0x01, len(path) // 2) + path
        general, words, reply = request(s, session, bytes([0x54, 2, 0x20, 0x06, 0x24, 0x01]) +
                                        data)
        if general != 0:
            sys.exit("Forward_Open refused: 0x%02x %s" % (general, [hex(w) for w in words]))
        o2t_id, t2o_id = struct.unpack_from("<II", reply)
        print("connection open: O->T ID 0x%08x, T->O ID 0x%08x (to port 2222 of this host)" %
              (o2t_id, t2o_id))
        sequence = 0
        shown = 0.0
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            sequence += 1
            words_out = struct.pack("<H", sequence & 0xFFFF) + bytes(out_bytes - 2)
            payload = struct.pack("<HI", sequence & 0xFFFF, 1) + words_out
            udp.sendto(struct.pack("<HHHIIHH", 2, 0x8002, 8, o2t_id, sequence, 0xB1,
                                   len(payload)) + payload, (host, 2222))
            if time.monotonic() - shown >= 0.5:
                shown = time.monotonic()
                _, _, now = request(s, session, get_cip(0x04, 2, 3))
                print("sent %5d  assembly 2: %s" % (sequence, now.hex(" ")))
            time.sleep(rpi / 1e6)
        close = struct.pack("<BBHHIBB", 0x0A, 0x0E, 0x4242, 0x1234, 0xABCD, 0, 0)
        general, _, _ = request(s, session, bytes([0x4E, 2, 0x20, 0x06, 0x24, 0x01]) + close)
        print("Forward_Close: status 0x%02x" % general)


def main(argv):
    if len(argv) == 3 and argv[2] == "identity":
        identity(argv[1])
    elif len(argv) == 6 and argv[2] == "get":
        get_attribute(argv[1], *(int(x, 0) for x in argv[3:6]))
    elif len(argv) == 3 and argv[2] == "net":
        network(argv[1])
    elif len(argv) in (3, 4) and argv[2] == "io":
        io(argv[1], float(argv[3]) if len(argv) == 4 else 5.0)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
