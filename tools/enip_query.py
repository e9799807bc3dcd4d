#!/usr/bin/python3
"""Asks an EtherNet/IP adapter who it is and reads attributes, with nothing but the standard
library. Meant for a person at a terminal (./run prints how to call it).

  tools/enip_query.py HOST identity          ListIdentity over UDP, decoded
  tools/enip_query.py HOST get CLASS INSTANCE ATTRIBUTE
                                             Get_Attribute_Single over a TCP session (hex reply)
"""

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


def get_attribute(host, cls, inst, attr):
    with socket.create_connection((host, PORT), timeout=3) as s:
        s.sendall(header(0x65, 4) + struct.pack("<HH", 1, 0))
        session = struct.unpack_from("<I", recv_message(s), 4)[0]
        cip = bytes([0x0E, 3, 0x20, cls, 0x24, inst, 0x30, attr])
        cpf = struct.pack("<IHHHHHH", 0, 0, 2, 0, 0, 0xB2, len(cip)) + cip
        s.sendall(header(0x6F, len(cpf), session) + cpf)
        reply = recv_message(s)
    encap_status = struct.unpack_from("<I", reply, 8)[0]
    if encap_status != 0:
        sys.exit("SendRRData failed: status 0x%04x" % encap_status)
    cip_reply = reply[24 + 16:]
    general, extra = cip_reply[2], cip_reply[3]
    data = cip_reply[4 + 2 * extra:]
    print("status 0x%02x  data %s" % (general, data.hex(" ") or "(none)"))


def main(argv):
    if len(argv) == 3 and argv[2] == "identity":
        identity(argv[1])
    elif len(argv) == 6 and argv[2] == "get":
        get_attribute(argv[1], *(int(x, 0) for x in argv[3:6]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
