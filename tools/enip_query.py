#!/usr/bin/python3
"""An operator's EtherNet/IP tool for commissioning a gateway from a laptop. It needs nothing but
Python 3 and its standard library. docs/operator.md walks through its use; installed from its
package it is the command zrm58-eip.

  zrm58-eip discover [ADDRESS] [--interface IF]     who answers ListIdentity (broadcast)
  zrm58-eip HOST discover                           the same, asking one device
  zrm58-eip HOST identity                           ListIdentity of one device, decoded
  zrm58-eip HOST get CLASS INSTANCE ATTRIBUTE       Get_Attribute_Single
  zrm58-eip HOST set CLASS INSTANCE ATTRIBUTE VALUE... [--uint|--string|...]
                                                    Set_Attribute_Single
  zrm58-eip HOST net                                the network port's attributes, decoded
  zrm58-eip HOST set-ip ADDRESS/PREFIX [GATEWAY] [DNS [DNS]]
                                                    a static address for the gateway
  zrm58-eip HOST set-hostname NAME                  the gateway's host name
  zrm58-eip HOST sms NUMBER[,NUMBER...] TEXT...     send an SMS through the gateway
  zrm58-eip HOST tags                               the tags of the Symbol object
  zrm58-eip HOST read TAG [TAG...] [--fragmented]  Read Tag (structures member by member),
                                                    several tags in one request
  zrm58-eip HOST write TAG VALUE... [--fragmented]  Write Tag
  zrm58-eip HOST eds [--dir DIR]                    the EDS and icon files from the File object
  zrm58-eip HOST eds --connections                  the connections the EDS offers
  zrm58-eip HOST upload-eds FILE                    the same, packed as the device holds it
  zrm58-eip HOST io [SECONDS]                       a class 1 connection, its data and interval
  zrm58-eip HOST io --eds-connection N [SECONDS]    the same, as entry N of the EDS describes it

Every command takes --json (one JSON object on standard output; `io` writes one per line),
--timeout SECONDS (the limit of every network wait, default 3) and -h for its own options.
Exit status: 0 done, 1 the device refused (its status is named), 2 wrong usage, 3 no answer or
no connection, 130 interrupted (Ctrl-C).
"""

import argparse
import ipaddress
import json
import os
import random
import re
import select
import signal
import socket
import struct
import sys
import time
import zlib

# The package build writes the project's version here; run from the source tree, the tool
# reads it from the tree's CMakeLists.txt.
VERSION = None

PORT = 44818
IO_PORT = 2222

EXIT_REFUSED, EXIT_USAGE, EXIT_NO_ANSWER = 1, 2, 3
# As a shell reports a program ended by SIGINT or SIGTERM.
EXIT_INTERRUPTED, EXIT_TERMINATED = 130, 143

# Encapsulation commands.
LIST_IDENTITY, REGISTER, UNREGISTER, SEND_RR = 0x63, 0x65, 0x66, 0x6F

ENCAP_STATUS = {
    0x0001: "unsupported command",
    0x0002: "no memory for the request (session table full or session already registered)",
    0x0003: "incorrect data",
    0x0064: "invalid session handle",
    0x0065: "invalid length",
    0x0069: "unsupported protocol version",
}

GENERAL_STATUS = {
    0x00: "success",
    0x01: "connection failure",
    0x02: "resource unavailable",
    0x03: "invalid parameter value",
    0x04: "path segment error",
    0x05: "path destination unknown",
    0x06: "partial transfer",
    0x07: "connection lost",
    0x08: "service not supported",
    0x09: "invalid attribute value",
    0x0A: "attribute list error",
    0x0B: "already in requested mode or state",
    0x0C: "object state conflict",
    0x0D: "object already exists",
    0x0E: "attribute not settable",
    0x0F: "privilege violation",
    0x10: "device state conflict",
    0x11: "reply data too large",
    0x12: "fragmentation of a primitive value",
    0x13: "not enough data",
    0x14: "attribute not supported",
    0x15: "too much data",
    0x16: "object does not exist",
    0x17: "service fragmentation sequence not in progress",
    0x18: "no stored attribute data",
    0x19: "store operation failure",
    0x1A: "routing failure, request too large",
    0x1B: "routing failure, reply too large",
    0x1C: "missing attribute list entry data",
    0x1D: "invalid attribute value list",
    0x1E: "embedded service error",
    0x1F: "vendor specific error",
    0x20: "invalid parameter",
    0x21: "write-once value already written",
    0x22: "invalid reply received",
    0x23: "buffer overflow",
    0x24: "message format error",
    0x25: "key failure in path",
    0x26: "path size invalid",
    0x27: "unexpected attribute in list",
    0x28: "invalid member ID",
    0x29: "member not settable",
    0xFF: "general error",
}

# The meaning of an extended status depends on the general status it comes with.
_CONNECTION_STATUS = {
    0x0100: "connection in use or duplicate Forward_Open",
    0x0103: "transport class and trigger not supported",
    0x0106: "ownership conflict",
    0x0107: "connection not found",
    0x0108: "invalid connection type",
    0x0109: "invalid connection size",
    0x0110: "device not configured",
    0x0111: "RPI or timeout multiplier not supported",
    0x0113: "out of connections",
    0x0114: "vendor ID or product code mismatch",
    0x0115: "device type mismatch",
    0x0116: "revision mismatch",
    0x0119: "listen-only connection without an owner",
    0x0126: "invalid configuration size",
    0x0203: "connection timed out",
    0x0204: "unconnected request timed out",
    0x0311: "invalid port",
    0x0312: "invalid link address",
    0x0315: "invalid segment in the connection path",
    0x0319: "connection data area missing",
}
EXTENDED_STATUS = {
    0x01: _CONNECTION_STATUS,
    0x04: {k: _CONNECTION_STATUS[k] for k in (0x0114, 0x0115, 0x0116, 0x0315)},
    0x20: {0x0006: "transfer number out of sequence", 0x0008: "transfer size zero"},
    0xFF: {0x2104: "offset beyond the end of the tag", 0x2105: "beyond the end of the object",
           0x2106: "data in use", 0x2107: "data type does not match the tag"},
}

# CIP elementary types: name, size, struct format.
TYPES = {
    0xC1: ("BOOL", 1, "?"), 0xC2: ("SINT", 1, "b"), 0xC3: ("INT", 2, "h"),
    0xC4: ("DINT", 4, "i"), 0xC5: ("LINT", 8, "q"), 0xC6: ("USINT", 1, "B"),
    0xC7: ("UINT", 2, "H"), 0xC8: ("UDINT", 4, "I"), 0xC9: ("ULINT", 8, "Q"),
    0xCA: ("REAL", 4, "f"), 0xCB: ("LREAL", 8, "d"), 0xD1: ("BYTE", 1, "B"),
    0xD2: ("WORD", 2, "H"), 0xD3: ("DWORD", 4, "I"),
}
TYPE_CODES = {name.lower(): code for code, (name, _, _) in TYPES.items()}
# Value forms that are not one CIP elementary type.
TEXT_FORMS = ("hex", "short_string", "string")

DEVICE_TYPES = {0x00: "generic device", 0x0C: "communications adapter",
                0x0E: "programmable logic controller", 0x2B: "generic device (keyable)"}

SYMBOL_CLASS, TEMPLATE_CLASS, FILE_CLASS, ASSEMBLY_CLASS = 0x6B, 0x6C, 0x37, 0x04
EDS_INSTANCE = 0xC8
CONNECTION_MANAGER = bytes([0x20, 0x06, 0x24, 0x01])


class Failure(Exception):
    """Ends the command: a message for a person, the same facts for --json, an exit status."""

    def __init__(self, message, status=EXIT_REFUSED, **facts):
        super().__init__(message)
        self.status = status
        self.facts = facts


class NoAnswer(Failure):
    def __init__(self, message):
        super().__init__(message, EXIT_NO_ANSWER)


class CipError(Failure):
    def __init__(self, what, general, extended):
        text = "%s: %s (general status 0x%02X)" % (
            what, GENERAL_STATUS.get(general, "unknown status"), general)
        facts = {"general_status": general,
                 "general_status_name": GENERAL_STATUS.get(general, "unknown status")}
        if extended:
            names = EXTENDED_STATUS.get(general, {})
            if general == 0x04 and extended[0] not in names:
                name = "at path word %d" % extended[0]
            else:
                name = names.get(extended[0], "unknown extended status")
            text += ", %s (extended status 0x%04X)" % (name, extended[0])
            facts.update(extended_status=extended[0], extended_status_name=name)
        super().__init__(text, EXIT_REFUSED, **facts)
        self.general, self.extended = general, extended


def usage_error(message):
    raise Failure(message, EXIT_USAGE)


def number(text):
    try:
        return int(text, 0)
    except ValueError:
        raise argparse.ArgumentTypeError("not a number: %r" % text) from None


# ---------------------------------------------------------------------------------------------
# Encapsulation and explicit messaging


def header(command, length=0, session=0):
    return struct.pack("<HHII8sI", command, length, session, 0, b"enipquer", 0)


def logical(cls, instance, attribute=None):
    """A logical path; numbers above 255 take the 16-bit segment form."""
    path = b""
    for kind, value in ((0x20, cls), (0x24, instance), (0x30, attribute)):
        if value is None:
            continue
        if value < 0:
            usage_error("negative number in a path: %d" % value)
        if value < 256:
            path += bytes([kind, value])
        elif kind != 0x30 and value < 65536:
            path += struct.pack("<BBH", kind + 1, 0, value)
        elif kind == 0x24 and value < 1 << 32:
            path += struct.pack("<BBI", 0x26, 0, value)
        else:
            usage_error("number out of range for a path: %d" % value)
    return path


def parse_tag_path(text):
    """'Tag.Member[3]' or 'Tag[1,2]' -> [name or index, ...]."""
    parts = []
    for piece in text.split("."):
        name, bracket, rest = piece.partition("[")
        if not name:
            usage_error("bad tag name: %r" % text)
        parts.append(name)
        while bracket:
            indexes, close, rest = rest.partition("]")
            if not close or not all(i.strip().isdigit() for i in indexes.split(",")):
                usage_error("bad element index in %r" % text)
            parts += [int(i) for i in indexes.split(",")]
            if rest and not rest.startswith("["):
                usage_error("bad element index in %r" % text)
            bracket, rest = rest[:1], rest[1:]
    return parts


def symbolic(parts):
    path = b""
    for part in parts:
        if isinstance(part, int):
            if part < 256:
                path += bytes([0x28, part])
            elif part < 65536:
                path += struct.pack("<BBH", 0x29, 0, part)
            else:
                path += struct.pack("<BBI", 0x2A, 0, part)
            continue
        raw = part.encode()
        if len(raw) > 255:
            usage_error("tag name too long: %r" % part)
        path += bytes([0x91, len(raw)]) + raw + (b"\0" if len(raw) % 2 else b"")
    return path


def cip_request(service, path, data=b""):
    return bytes([service, len(path) // 2]) + path + data


class Session:
    """One TCP connection to the device with a registered session."""

    def __init__(self, host, timeout, port=PORT):
        self.host, self.timeout = host, timeout
        try:
            self.sock = socket.create_connection((host, port), timeout=timeout)
        except socket.timeout:
            raise NoAnswer("%s:%d does not accept a connection within %g s" %
                           (host, port, timeout)) from None
        except OSError as e:
            raise NoAnswer("cannot connect to %s:%d: %s" % (host, port, e.strerror or e)) from None
        self.session = 0
        try:
            reply = self.exchange(header(REGISTER, 4) + struct.pack("<HH", 1, 0),
                                  "RegisterSession")
        except Failure:
            self.sock.close()
            raise
        self.session = struct.unpack_from("<I", reply, 4)[0]

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        try:
            self.sock.sendall(header(UNREGISTER, 0, self.session))
        except OSError:
            pass
        self.sock.close()

    def _recv_exact(self, n, what):
        data = b""
        while len(data) < n:
            try:
                chunk = self.sock.recv(n - len(data))
            except socket.timeout:
                raise NoAnswer("%s: no answer from %s within %g s" %
                               (what, self.host, self.timeout)) from None
            except OSError as e:
                raise NoAnswer("%s: %s" % (what, e.strerror or e)) from None
            if not chunk:
                raise NoAnswer("%s: %s closed the connection" % (what, self.host))
            data += chunk
        return data

    def exchange(self, message, what):
        """Sends one encapsulation message and returns the whole reply, its status checked."""
        try:
            self.sock.sendall(message)
        except OSError as e:
            raise NoAnswer("%s: %s" % (what, e.strerror or e)) from None
        reply = self._recv_exact(24, what)
        length, _, status = struct.unpack_from("<HII", reply, 2)
        reply += self._recv_exact(length, what)
        if status:
            raise Failure("%s: %s (encapsulation status 0x%04X)" %
                          (what, ENCAP_STATUS.get(status, "unknown status"), status),
                          encapsulation_status=status,
                          encapsulation_status_name=ENCAP_STATUS.get(status, "unknown status"))
        return reply

    def request(self, cip, what, services=None):
        """(general status, extended status words, data, reply items) of an unconnected
        request; `services`: the reply services taken as an answer (the request's own)."""
        cpf = struct.pack("<IHHHHHH", 0, 0, 2, 0, 0, 0xB2, len(cip)) + cip
        reply = self.exchange(header(SEND_RR, len(cpf), self.session) + cpf, what)
        items = cpf_items(reply[24:], what)
        data = [body for kind, body in items if kind == 0xB2]
        if not data or len(data[0]) < 4 or data[0][0] not in (services or (cip[0] | 0x80,)):
            raise Failure("%s: the reply is not an answer to the request" % what)
        body = data[0]
        general, extra = body[2], body[3]
        if len(body) < 4 + 2 * extra:
            raise Failure("%s: the reply is cut short" % what)
        words = list(struct.unpack_from("<%dH" % extra, body, 4))
        return general, words, body[4 + 2 * extra:], items

    def call(self, cip, what, partial_ok=False, embedded=False):
        """The reply data of a request that must succeed; with partial_ok, (general status,
        data) of one that may also answer a partial transfer. An embedded request is carried
        by Unconnected_Send to the Connection Manager with the backplane route, as programming
        tools send the browse requests."""
        services = None
        if embedded:
            # The reply carries the embedded request's own service (some devices answer with
            # Unconnected_Send's).
            services = (cip[0] | 0x80, 0xD2)
            pad = b"\0" if len(cip) % 2 else b""
            cip = cip_request(0x52, CONNECTION_MANAGER, struct.pack("<BBH", 0x0A, 0x0E, len(cip)) +
                              cip + pad + bytes([1, 0, 0x01, 0x00]))
        general, words, data, _ = self.request(cip, what, services)
        if general == 0 or (partial_ok and general == 0x06):
            return (general, data) if partial_ok else data
        raise CipError(what, general, words)


def cpf_items(body, what):
    """[(type, data)] of a SendRRData reply body."""
    if len(body) < 8:
        raise Failure("%s: the reply is cut short" % what)
    count = struct.unpack_from("<H", body, 6)[0]
    items, at = [], 8
    for _ in range(count):
        if at + 4 > len(body):
            raise Failure("%s: the reply is cut short" % what)
        kind, length = struct.unpack_from("<HH", body, at)
        items.append((kind, body[at + 4:at + 4 + length]))
        at += 4 + length
    return items


# ---------------------------------------------------------------------------------------------
# Values


def parse_hex(texts):
    text = "".join(texts).replace(" ", "").replace(":", "").replace("-", "")
    if text.lower().startswith("0x"):
        text = text[2:]
    try:
        return bytes.fromhex(text)
    except ValueError:
        usage_error("not hex bytes: %r" % " ".join(texts))


def encode_values(form, texts):
    """The bytes of VALUE... in `form` (a type name or one of TEXT_FORMS), and their count."""
    if form == "hex":
        data = parse_hex(texts)
        return data, len(data)
    if form in ("short_string", "string"):
        raw = " ".join(texts).encode()
        limit = 255 if form == "short_string" else 65535
        if len(raw) > limit:
            usage_error("text too long for %s: %d bytes" % (form.upper(), len(raw)))
        return struct.pack("<B" if form == "short_string" else "<H", len(raw)) + raw, 1
    name, size, fmt = TYPES[TYPE_CODES[form]]
    data = b""
    for text in texts:
        try:
            value = float(text) if fmt in "fd" else int(text, 0)
            if fmt == "?":
                value = bool(value)
            data += struct.pack("<" + fmt, value)
        except (ValueError, struct.error):
            usage_error("%r is not a %s value" % (text, name))
    return data, len(texts)


def decode_value(form, data):
    """A JSON-ready value of `data` in `form`, or None when it does not fit."""
    if form == "hex":
        return None
    if form == "revision":
        return "%d.%d" % (data[0], data[1]) if len(data) == 2 else None
    if form in ("short_string", "string"):
        width = 1 if form == "short_string" else 2
        if len(data) < width:
            return None
        length = data[0] if width == 1 else struct.unpack_from("<H", data)[0]
        if len(data) < width + length:
            return None
        return data[width:width + length].decode(errors="replace")
    _, size, fmt = TYPES[TYPE_CODES[form]]
    if not data or len(data) % size:
        return None
    values = [v for (v,) in struct.iter_unpack("<" + fmt, data)]
    return values[0] if len(values) == 1 else values


def text_of(data):
    """The text in a zero-padded byte array, or None when it does not look like text."""
    raw = data.rstrip(b"\0")
    if not raw or b"\0" in raw:
        return None
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError:
        return None
    return text if all(c.isprintable() or c in "\r\n\t" for c in text) else None


def show(value):
    return json.dumps(value) if isinstance(value, str) else \
        " ".join(map(str, value)) if isinstance(value, list) else str(value)


def hexed(data):
    return data.hex(" ") or "(none)"


# ---------------------------------------------------------------------------------------------
# Attributes the tool knows: `get` and `net` decode them by themselves. Each decoder takes the
# reply data and returns {"value": ...} with, where a number means more than itself, "text"
# (what a person reads) and "flags" (the names of the bits that are set).


def _ip(data, at):
    return socket.inet_ntoa(struct.pack(">I", struct.unpack_from("<I", data, at)[0]))


def _counted_text(data, size_bytes):
    n = int.from_bytes(data[:size_bytes], "little")
    if len(data) < size_bytes + n:
        raise ValueError("cut short")
    return data[size_bytes:size_bytes + n].decode("latin-1")


def _number(fmt):
    return lambda d: {"value": struct.unpack("<" + fmt, d)[0]}


def _form(form):
    """A decoder of one of the value forms of --type."""
    def decode(data):
        value = decode_value(form, data)
        if value is None:
            raise ValueError("does not fit " + form)
        return {"value": value, "type": form, "text": show(value)}
    return decode


def _bits(word, names, fields=()):
    """The names of the set bits of `word` ({bit: name}) and of its fields ((shift, mask,
    {value: name}, name of an unknown value))."""
    flags = [name for bit, name in sorted(names.items()) if word >> bit & 1]
    for shift, mask, values, unknown in fields:
        field = word >> shift & mask
        flags.append(values.get(field, unknown % field))
    return flags


def _flag_word(fmt, names, fields=(), digits=8):
    def decode(data):
        word = struct.unpack("<" + fmt, data)[0]
        flags = _bits(word, names, fields)
        return {"value": word, "flags": flags,
                "text": "0x%0*X (%s)" % (digits, word, ", ".join(flags) or "none")}
    return decode


IDENTITY_STATUS_BITS = {0: "owned", 2: "configured", 8: "minor recoverable fault",
                        9: "minor unrecoverable fault", 10: "major recoverable fault",
                        11: "major unrecoverable fault"}
EXTENDED_DEVICE_STATUS = {
    0: "self-testing or unknown", 1: "firmware update in progress",
    2: "an I/O connection faulted", 3: "no I/O connection established",
    4: "stored configuration bad", 5: "major fault", 6: "an I/O connection in run mode",
    7: "I/O connections established, all idle"}
IDENTITY_STATUS_FIELDS = ((4, 0xF, EXTENDED_DEVICE_STATUS, "extended device status %d"),)


def identity_status(word):
    """The Identity status word as text: the number and its bits' names."""
    return "0x%04X (%s)" % (word, ", ".join(_bits(word, IDENTITY_STATUS_BITS,
                                                  IDENTITY_STATUS_FIELDS)))


def _link_speed(data):
    speed = struct.unpack("<I", data)[0]
    return {"value": speed, "unit": "Mbit/s",
            "text": "%d Mbit/s%s" % (speed, " (unknown)" if speed == 0 else "")}


def _interface_configuration(d):
    return {"value": {"address": _ip(d, 0), "mask": _ip(d, 4), "gateway": _ip(d, 8),
                      "name_server": _ip(d, 12), "name_server_2": _ip(d, 16),
                      "domain": _counted_text(d[20:], 2)}}


def _text(size_bytes, skip=0):
    return lambda d: {"value": _counted_text(d[skip:], size_bytes)}


def _mac(d):
    if len(d) != 6:
        raise ValueError("not 6 bytes")
    return {"value": d.hex(":")}


def _path_words(d):
    return {"value": d[2:].hex(" ")}


COUNTER_NAMES = ("in_octets", "in_ucast", "in_nucast", "in_discards", "in_errors", "in_unknown",
                 "out_octets", "out_ucast", "out_nucast", "out_discards", "out_errors")


def _tag_enable(data):
    value = struct.unpack("<B", data)[0]
    return {"value": value, "text": "%d (%s)" % (value, "enabled" if value else "disabled")}


# (class, attribute of an instance): (name, decoder).
KNOWN_ATTRIBUTES = {
    (0x01, 1): ("Vendor ID", _form("uint")),
    (0x01, 2): ("Device Type", _form("uint")),
    (0x01, 3): ("Product Code", _form("uint")),
    (0x01, 4): ("Revision", _form("revision")),
    (0x01, 5): ("Status", _flag_word("H", IDENTITY_STATUS_BITS, IDENTITY_STATUS_FIELDS, 4)),
    (0x01, 6): ("Serial Number", _form("udint")),
    (0x01, 7): ("Product Name", _form("short_string")),
    # TCP/IP Interface
    (0xF5, 1): ("Status", _flag_word("I", {4: "multicast change pending",
                                          5: "interface configuration change pending",
                                          6: "address conflict detected"},
                                     ((0, 0xF, {0: "not configured",
                                                1: "configured (stored, BOOTP or DHCP)",
                                                2: "configured by hardware settings"},
                                       "configuration status %d"),))),
    (0xF5, 2): ("Configuration Capability", _flag_word("I", {
        0: "BOOTP client", 1: "DNS client", 2: "DHCP client", 3: "DHCP-DNS update",
        4: "configuration settable", 5: "hardware configurable",
        6: "change needs a reset", 7: "address conflict detection"})),
    (0xF5, 3): ("Configuration Control", _flag_word("I", {4: "DNS enabled"}, (
        (0, 0xF, {0: "static address", 1: "BOOTP", 2: "DHCP"}, "configuration method %d"),))),
    (0xF5, 4): ("Physical Link Object", _path_words),
    (0xF5, 5): ("Interface Configuration", _interface_configuration),
    (0xF5, 6): ("Host Name", _text(2)),
    # Ethernet Link
    (0xF6, 1): ("Interface Speed", _link_speed),
    (0xF6, 2): ("Interface Flags", _flag_word("I", {
        0: "link up", 1: "full duplex", 5: "manual setting needs a reset",
        6: "local hardware fault"}, ((2, 0x7, {
            0: "auto-negotiation in progress", 1: "auto-negotiation and speed detection failed",
            2: "auto-negotiation failed, speed detected", 3: "speed and duplex negotiated",
            4: "auto-negotiation not attempted"}, "negotiation status %d"),))),
    (0xF6, 3): ("Physical Address", _mac),
    (0xF6, 4): ("Interface Counters",
                lambda d: {"value": dict(zip(COUNTER_NAMES, struct.unpack("<11I", d)))}),
    # Port
    (0xF4, 1): ("Port Type", _number("H")),
    (0xF4, 2): ("Port Number", _number("H")),
    (0xF4, 3): ("Link Object", _path_words),
    (0xF4, 4): ("Port Name", _text(1)),
    (0xF4, 7): ("Node Address", _text(1, skip=1)),
    # QoS: the 802.1Q tag and the DSCP value of each kind of traffic
    (0x48, 1): ("802.1Q Tag Enable", _tag_enable),
    (0x48, 4): ("DSCP Urgent", _number("B")),
    (0x48, 5): ("DSCP Scheduled", _number("B")),
    (0x48, 6): ("DSCP High", _number("B")),
    (0x48, 7): ("DSCP Low", _number("B")),
    (0x48, 8): ("DSCP Explicit", _number("B")),
}

# Settable attributes whose VALUE is a number of this form without a type option, with the
# range the device takes.
SETTABLE_ATTRIBUTES = {(0x48, 1): ("usint", 0, 1)}
SETTABLE_ATTRIBUTES.update({(0x48, a): ("usint", 0, 63) for a in range(4, 9)})


def decode_known(cls, attribute, data):
    """(name, decoded) of a known attribute's data; decoded is None when it does not fit."""
    name, decoder = KNOWN_ATTRIBUTES[(cls, attribute)]
    try:
        decoded = decoder(data)
    except (struct.error, IndexError, ValueError):
        return name, None
    value = decoded["value"]
    decoded.setdefault("text", " ".join("%s=%s" % kv for kv in value.items())
                       if isinstance(value, dict) else str(value))
    return name, decoded


# ---------------------------------------------------------------------------------------------
# discover, identity


def parse_identity(reply):
    """The decoded CIP Identity item of a ListIdentity reply, or None."""
    if len(reply) < 26 or struct.unpack_from("<I", reply, 8)[0] != 0:
        return None
    count, at = struct.unpack_from("<H", reply, 24)[0], 26
    for _ in range(count):
        if at + 4 > len(reply):
            return None
        kind, length = struct.unpack_from("<HH", reply, at)
        item = reply[at + 4:at + 4 + length]
        at += 4 + length
        if kind != 0x0C or len(item) < 34:
            continue
        _, _, port, address = struct.unpack_from(">HhHI", item)
        vendor, device_type, product, major, minor, status, serial = struct.unpack_from(
            "<HHHBBHI", item, 18)
        name_len = item[32]
        name = item[33:33 + name_len].decode(errors="replace")
        state = item[33 + name_len] if len(item) > 33 + name_len else None
        return {"address": socket.inet_ntoa(struct.pack(">I", address)), "port": port,
                "vendor_id": vendor, "device_type": device_type,
                "device_type_name": DEVICE_TYPES.get(device_type, "device type %d" % device_type),
                "product_code": product, "revision": "%d.%d" % (major, minor),
                "status": status,
                "status_flags": _bits(status, IDENTITY_STATUS_BITS, IDENTITY_STATUS_FIELDS),
                "serial": "%08X" % serial, "product_name": name,
                "state": state}
    return None


def interface_addresses(name):
    """(address, broadcast address) of an IPv4 interface."""
    if len(name.encode()) > 15:
        usage_error("interface name too long: %r" % name)
    try:
        import fcntl  # the interface look-up is Linux's
    except ImportError:
        usage_error("--interface needs Linux: give the broadcast address instead")
    if not sys.platform.startswith("linux"):
        usage_error("--interface needs Linux: give the broadcast address instead")
    request = struct.pack("16s16x", name.encode())
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        try:
            address = socket.inet_ntoa(fcntl.ioctl(s, 0x8915, request)[20:24])  # SIOCGIFADDR
        except OSError as e:
            raise Failure("interface %s has no IPv4 address: %s" % (name, e.strerror),
                          EXIT_USAGE) from None
        try:
            broadcast = socket.inet_ntoa(fcntl.ioctl(s, 0x8919, request)[20:24])  # SIOCGIFBRDADDR
            mask = fcntl.ioctl(s, 0x891B, request)[20:24]  # SIOCGIFNETMASK
        except OSError:
            broadcast, mask = "0.0.0.0", b"\xff" * 4
    if broadcast == "0.0.0.0" and mask != b"\xff" * 4:
        # An address added without a broadcast address: the subnet's own.
        broadcast = socket.inet_ntoa(bytes(a | (~m & 0xFF) for a, m in
                                           zip(socket.inet_aton(address), mask)))
    return address, broadcast


def cmd_discover(args):
    if args.interface:
        source, target = interface_addresses(args.interface)
        if args.address:
            target = args.address
        elif target == "0.0.0.0":  # loopback and point-to-point links have none
            target = "255.255.255.255"
    else:
        source, target = "", args.address or "255.255.255.255"
    found = {}
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        if args.interface:
            try:
                s.setsockopt(socket.SOL_SOCKET, 25, args.interface.encode())  # SO_BINDTODEVICE
            except PermissionError:
                pass  # bound to its address instead: the directed broadcast leaves there too
        s.bind((source, 0))
        try:
            s.sendto(header(LIST_IDENTITY), (target, args.port))
        except OSError as e:
            raise NoAnswer("cannot send to %s: %s" % (target, e.strerror or e)) from None
        end = time.monotonic() + args.timeout
        while True:
            left = end - time.monotonic()
            if left <= 0:
                break
            if not select.select([s], [], [], left)[0]:
                break
            data, sender = s.recvfrom(2048)
            identity = parse_identity(data)
            if identity:
                identity["from"] = sender[0]
                found[sender[0]] = identity
    devices = sorted(found.values(), key=lambda d: socket.inet_aton(d["from"]))
    if not devices:
        raise NoAnswer("no device answered ListIdentity to %s within %g s" % (target, args.timeout))
    if args.json:
        print(json.dumps({"target": target, "devices": devices}))
    else:
        print("%-15s %-8s %-6s %-8s %-8s %-8s %-6s %s" % ("ADDRESS", "VENDOR", "TYPE", "PRODUCT",
                                                         "REVISION", "SERIAL", "STATUS", "NAME"))
        for d in devices:
            print("%-15s %-8d %-6d %-8d %-8s %-8s 0x%04X %s" % (
                d["from"], d["vendor_id"], d["device_type"], d["product_code"], d["revision"],
                d["serial"], d["status"], d["product_name"]))


def cmd_identity(args):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(args.timeout)
        try:
            s.sendto(header(LIST_IDENTITY), (args.host, args.port))
            data = s.recvfrom(2048)[0]
        except socket.timeout:
            raise NoAnswer("no answer to ListIdentity from %s within %g s" %
                           (args.host, args.timeout)) from None
        except OSError as e:
            raise NoAnswer("ListIdentity to %s: %s" % (args.host, e.strerror or e)) from None
    identity = parse_identity(data)
    if identity is None:
        raise Failure("%s sent no identity in its ListIdentity reply" % args.host)
    if args.json:
        print(json.dumps(identity))
        return
    for label, key in (("product name", "product_name"), ("vendor ID", "vendor_id"),
                       ("device type", "device_type_name"), ("product code", "product_code"),
                       ("revision", "revision"), ("serial number", "serial")):
        print("%-14s %s" % (label, identity[key]))
    print("%-14s %s" % ("status", identity_status(identity["status"])))
    print("%-14s %s" % ("state", identity["state"]))
    print("%-14s %s:%d" % ("address", identity["address"], identity["port"]))


# ---------------------------------------------------------------------------------------------
# get, set


def attribute_name(args):
    return "0x%02X/%d/%d" % (args.cls, args.instance, args.attribute)


def cmd_get(args):
    with Session(args.host, args.timeout, args.port) as session:
        data = session.call(cip_request(0x0E, logical(args.cls, args.instance, args.attribute)),
                            "Get_Attribute_Single %s" % attribute_name(args))
    result = {"class": args.cls, "instance": args.instance, "attribute": args.attribute,
              "hex": data.hex()}
    if args.type:
        value = decode_value(args.type, data)
        if value is not None:
            result.update(type=args.type, value=value, text=show(value))
    elif args.instance and (args.cls, args.attribute) in KNOWN_ATTRIBUTES:
        name, decoded = decode_known(args.cls, args.attribute, data)
        result["name"] = name
        if decoded:
            result.update(decoded)
    if args.json:
        print(json.dumps(result))
    elif "text" in result:
        print("%s  (%s)" % (result["text"], hexed(data)))
    else:
        print(hexed(data))


VALUE_HINTS = {
    "hex": "hex bytes in wire order, such as '0a 00', 0a00 or 0a:00; for a number give "
           "--uint, --udint, ...",
    "short_string": "a text of at most 255 bytes",
    "string": "a text of at most 65535 bytes",
    "real": "a number such as 1.5", "lreal": "a number such as 1.5",
    "bool": "0 or 1",
}


def value_hint(form):
    if form in VALUE_HINTS:
        return VALUE_HINTS[form]
    name, size, fmt = TYPES[TYPE_CODES[form]]
    bits = 8 * size
    low, high = (-(1 << bits - 1), (1 << bits - 1) - 1) if fmt.islower() else (0, (1 << bits) - 1)
    return "%s takes a whole number %d..%d, decimal or 0x hex" % (name, low, high)


def cmd_set(args):
    form, limits = args.type, None
    if form is None:
        form, *limits = SETTABLE_ATTRIBUTES.get((args.cls, args.attribute), ("hex",))
        if not args.instance:
            form, limits = "hex", []
    try:
        data, count = encode_values(form, args.value)
    except Failure as e:
        usage_error("%s (%s)" % (e, value_hint(form)))
    if limits:
        name = KNOWN_ATTRIBUTES[(args.cls, args.attribute)][0]
        value = decode_value(form, data)
        if count != 1 or not limits[0] <= value <= limits[1]:
            usage_error("%s takes one value %d..%d" % (name, *limits))
    with Session(args.host, args.timeout, args.port) as session:
        reply = session.call(
            cip_request(0x10, logical(args.cls, args.instance, args.attribute), data),
            "Set_Attribute_Single %s" % attribute_name(args))
    if args.json:
        print(json.dumps({"class": args.cls, "instance": args.instance,
                          "attribute": args.attribute, "type": form, "written": data.hex(),
                          "reply": reply.hex()}))
    else:
        print("set %s to %s" % (attribute_name(args), hexed(data)))


# ---------------------------------------------------------------------------------------------
# net


NETWORK_CLASSES = (0xF5, 0xF6, 0xF4, 0x48)


def cmd_net(args):
    """Every attribute, each on its own: one the device refuses is shown with its status."""
    shown = []
    with Session(args.host, args.timeout, args.port) as session:
        for cls, attribute in [k for c in NETWORK_CLASSES for k in KNOWN_ATTRIBUTES
                               if k[0] == c]:
            what = "Get_Attribute_Single 0x%02X/1/%d" % (cls, attribute)
            general, _, data, _ = session.request(cip_request(0x0E, logical(cls, 1, attribute)),
                                                  what)
            name, decoded = decode_known(cls, attribute, data)
            entry = {"class": cls, "attribute": attribute, "name": name, "hex": data.hex()}
            if general != 0:
                entry.update(general_status=general,
                             general_status_name=GENERAL_STATUS.get(general, "unknown status"))
            elif decoded:
                entry.update(decoded)
            else:
                entry["undecodable"] = True
            shown.append(entry)
    if args.json:
        print(json.dumps({"attributes": shown}))
        return
    for e in shown:
        if "general_status" in e:
            value = "%s (general status 0x%02X)" % (e["general_status_name"], e["general_status"])
        elif "text" in e:
            value = e["text"]
        else:
            value = "undecodable: " + hexed(bytes.fromhex(e["hex"]))
        print("0x%02X/1/%d %-26s %s" % (e["class"], e["attribute"], e["name"], value))


# ---------------------------------------------------------------------------------------------
# set-ip, set-hostname, sms

TCPIP_CLASS, SMS_SEND_CLASS = 0xF5, 0xA4
HOST_NAME_MAX, SMS_TEXT_MAX, SMS_NUMBER_FIELD, SMS_RECIPIENTS_MAX = 64, 160, 24, 5
HOST_NAME = re.compile(r"^(?!-)[A-Za-z0-9-]{1,63}(?<!-)(\.(?!-)[A-Za-z0-9-]{1,63}(?<!-))*$")
PHONE_NUMBER = re.compile(r"^[0-9+*#]+$")


def ipv4(text, what):
    try:
        return ipaddress.IPv4Address(text)
    except ValueError:
        usage_error("%s: not an IPv4 address: %r" % (what, text))


def counted(raw):
    """UINT length, the bytes, and a pad byte after an odd length."""
    return struct.pack("<H", len(raw)) + raw + (b"\0" if len(raw) % 2 else b"")


def with_hint(error, general, hint):
    """A refusal with `general` status gets a hint of what to change."""
    if isinstance(error, CipError) and error.general == general:
        return Failure("%s: %s" % (error, hint), EXIT_REFUSED, **error.facts)
    return error


def cmd_set_ip(args):
    try:
        interface = ipaddress.IPv4Interface(args.address)
    except ValueError:
        usage_error("not ADDRESS/PREFIX (such as 192.168.1.50/24): %r" % args.address)
    if "/" not in args.address:
        usage_error("give the prefix length or mask too, such as %s/24" % args.address)
    gateway = ipv4(args.gateway, "GATEWAY") if args.gateway else None
    if len(args.dns) > 2:
        usage_error("at most two name servers")
    servers = [ipv4(d, "DNS") for d in args.dns]
    with Session(args.host, args.timeout, args.port) as session:
        what = "Get_Attribute_Single 0xF5/1/%d"
        current = _interface_configuration(
            session.call(cip_request(0x0E, logical(TCPIP_CLASS, 1, 5)), what % 5))["value"]
        # What is not given stays as it is; one name server fills both places (the device
        # takes only usable addresses in both).
        gateway = gateway or ipaddress.IPv4Address(current["gateway"])
        if not servers:
            servers = [ipaddress.IPv4Address(current["name_server"]),
                       ipaddress.IPv4Address(current["name_server_2"])]
        servers = (servers * 2)[:2]
        control_data = session.call(cip_request(0x0E, logical(TCPIP_CLASS, 1, 3)), what % 3)
        control = struct.unpack("<I", control_data)[0] if len(control_data) == 4 else 0
        static = control & 0xF != 0
        if static:
            # A device that takes its address from BOOTP or DHCP ignores a configured one.
            session.call(cip_request(0x10, logical(TCPIP_CLASS, 1, 3),
                                     struct.pack("<I", control & ~0xF)),
                         "Set_Attribute_Single 0xF5/1/3 (static address)")
        data = struct.pack("<5I", int(interface.ip), int(interface.netmask), int(gateway),
                           int(servers[0]), int(servers[1])) + \
            counted(current["domain"].encode("latin-1"))
        try:
            session.call(cip_request(0x10, logical(TCPIP_CLASS, 1, 5), data),
                         "Set_Attribute_Single 0xF5/1/5")
        except Failure as e:
            raise with_hint(e, 0x09, "the address, GATEWAY and both name servers must be "
                            "usable addresses (not 0.0.0.0, 127.0.0.1, a network or broadcast "
                            "address, or multicast); give GATEWAY and DNS") from None
    result = {"address": str(interface.ip), "mask": str(interface.netmask),
              "gateway": str(gateway), "name_servers": [str(a) for a in servers],
              "made_static": static}
    if args.json:
        print(json.dumps(result))
        return
    print("set 0xF5/1/5: address %s mask %s gateway %s name servers %s %s%s" % (
        interface.ip, interface.netmask, gateway, servers[0], servers[1],
        " (configuration control set to a static address)" if static else ""))
    print("the gateway moves to %s now: connect again there" % interface.ip)


def cmd_set_hostname(args):
    raw = args.name.encode()
    if raw and (len(raw) > HOST_NAME_MAX or not HOST_NAME.match(args.name)):
        usage_error("not a host name: %r (at most %d characters: letters, digits and hyphens, "
                    "labels separated by dots, no hyphen at a label's ends)" %
                    (args.name, HOST_NAME_MAX))
    with Session(args.host, args.timeout, args.port) as session:
        try:
            session.call(cip_request(0x10, logical(TCPIP_CLASS, 1, 6), counted(raw)),
                         "Set_Attribute_Single 0xF5/1/6")
        except Failure as e:
            raise with_hint(e, 0x19, "the gateway could not store the name") from None
    if args.json:
        print(json.dumps({"host_name": args.name}))
    else:
        print("set 0xF5/1/6: host name %s" % (json.dumps(args.name)))


def cmd_sms(args):
    numbers = args.numbers.split(",")
    if len(numbers) > SMS_RECIPIENTS_MAX:
        usage_error("at most %d numbers" % SMS_RECIPIENTS_MAX)
    for n in numbers:
        if not PHONE_NUMBER.match(n) or len(n) >= SMS_NUMBER_FIELD:
            usage_error("not a phone number: %r (digits, +, * and #, at most %d)" %
                        (n, SMS_NUMBER_FIELD - 1))
    text = " ".join(args.text).encode()
    if not 0 < len(text) <= SMS_TEXT_MAX:
        usage_error("the text takes 1..%d bytes, not %d" % (SMS_TEXT_MAX, len(text)))
    # The send image: text size, recipient count, the text, 24 bytes per number (zero-padded).
    image = struct.pack("<hh", len(text), len(numbers)) + text + b"".join(
        n.encode().ljust(SMS_NUMBER_FIELD, b"\0") for n in numbers)
    with Session(args.host, args.timeout, args.port) as session:
        session.call(cip_request(0x02, logical(SMS_SEND_CLASS, 1), image),
                     "Set_Attributes_All 0x%02X/1 (send SMS)" % SMS_SEND_CLASS)
    if args.json:
        print(json.dumps({"numbers": numbers, "text": text.decode(), "size": len(image)}))
    else:
        print("SMS handed to the gateway for %s: %s" % (", ".join(numbers),
                                                        json.dumps(text.decode())))


# ---------------------------------------------------------------------------------------------
# tags, read, write


def browse_symbols(session):
    """Every tag of the Symbol object: instance, name, type, element size, dimensions. A reply
    that hits the device's size limit is continued from the instance after its last entry."""
    tags, first = [], 0
    while True:
        general, data = session.call(
            cip_request(0x55, logical(SYMBOL_CLASS, first), struct.pack("<5H", 4, 1, 2, 7, 8)),
            "Symbol browse from instance %d" % first, partial_ok=True, embedded=True)
        entries, at = [], 0
        try:
            while at < len(data):
                instance, name_len = struct.unpack_from("<IH", data, at)
                name = data[at + 6:at + 6 + name_len].decode(errors="replace")
                at += 6 + name_len
                type_code, element_size, d1, d2, d3 = struct.unpack_from("<HH3I", data, at)
                at += 16
                entries.append({"instance": instance, "name": name, "type_code": type_code,
                                "element_size": element_size, "dimensions": [d1, d2, d3]})
        except struct.error:
            raise Failure("Symbol browse: the reply is cut short") from None
        tags += entries
        if general == 0:
            return tags
        if not entries or entries[-1]["instance"] < first:
            # A device that does not move on would be asked for ever.
            raise Failure("Symbol browse: a partial reply that does not go on from instance %d"
                          % first)
        first = entries[-1]["instance"] + 1


def read_template(session, instance):
    """A structure's template: name, size and members (name, type code, array count, offset)."""
    what = "Template %d" % instance
    attributes = session.call(cip_request(0x01, logical(TEMPLATE_CLASS, instance)), what,
                              embedded=True)
    if len(attributes) < 16:
        raise Failure("%s: its attributes are cut short" % what)
    _, count, _, words, size = struct.unpack_from("<HHHII", attributes)
    readable = max(4 * words - 20, 0)
    image = b""
    while len(image) < readable:
        general, data = session.call(
            cip_request(0x4C, logical(TEMPLATE_CLASS, instance),
                        struct.pack("<IH", len(image), min(readable - len(image), 0xFFFF))),
            "Read Template %d at %d" % (instance, len(image)), partial_ok=True, embedded=True)
        image += data
        if general == 0 or not data:
            break
    names = image[8 * count:].split(b"\0")
    if len(image) < 8 * count or len(names) < count + 1:
        raise Failure("%s: its definition is cut short" % what)
    members = []
    for i in range(count):
        array_count, type_code, offset = struct.unpack_from("<HHI", image, 8 * i)
        members.append({"name": names[i + 1].decode(errors="replace"), "type_code": type_code,
                        "array_count": array_count, "offset": offset})
    # Some controllers append ";..." to a template's name.
    name = names[0].decode(errors="replace").split(";")[0]
    return {"instance": instance, "name": name, "size": size, "members": members}


def type_name(type_code, array_count=0, templates=None):
    if type_code & 0x8000:
        template = (templates or {}).get(type_code & 0x7FFF)
        return template["name"] if template else "struct 0x%04X" % type_code
    name = TYPES.get(type_code & 0xFF, ("type 0x%02X" % (type_code & 0xFF),))[0]
    return "%s[%d]" % (name, array_count) if type_code & 0x6000 else name


class NoSuchTag(Failure):
    """A tag or member that the device's definitions do not have."""


def find_tag(tags, name):
    for tag in tags:
        if tag["name"].lower() == name.lower():
            return tag
    raise NoSuchTag("no tag named %r (the tags command lists them)" % name)


class TagResolver:
    """Resolves tag paths from the device's own definitions, browsing the Symbol object and
    reading each template once however many paths it resolves."""

    def __init__(self, session):
        self.session, self.symbols, self.templates = session, None, {}

    def template(self, instance):
        if instance not in self.templates:
            self.templates[instance] = read_template(self.session, instance)
        return self.templates[instance]

    def resolve(self, parts):
        """What a tag path names: its type code, its template (a structure), its elements (a
        whole array, or the one element indexed), the room from there to the end of the array
        it is in (None when that cannot be told), and the structure and member it is (or
        None)."""
        if self.symbols is None:
            self.symbols = browse_symbols(self.session)
        tag = find_tag(self.symbols, parts[0])
        type_code, dims, indexes = tag["type_code"], [d for d in tag["dimensions"] if d], []
        owner = member_name = None
        for part in parts[1:]:
            if isinstance(part, int):
                indexes.append(part)
                continue
            if not type_code & 0x8000:
                raise NoSuchTag("%s is not a structure: no member %r" %
                                (type_name(type_code), part))
            template = self.template(type_code & 0x7FFF)
            member = [m for m in template["members"] if m["name"].lower() == part.lower()]
            if not member:
                raise NoSuchTag("%s has no member %r" % (template["name"], part))
            type_code, indexes = member[0]["type_code"], []
            dims = [member[0]["array_count"]] if type_code & 0x6000 else []
            owner, member_name = template["name"], member[0]["name"]
        elements = 1
        for d in dims:
            elements *= d
        room = elements
        if indexes:
            # Elements run in row-major order from the one indexed to the end of the array.
            if len(indexes) != len(dims) or any(i >= d for i, d in zip(indexes, dims)):
                room = None
            else:
                linear = 0
                for i, d in zip(indexes, dims):
                    linear = linear * d + i
                room -= linear
            elements = 1
        template = self.template(type_code & 0x7FFF) if type_code & 0x8000 else None
        return {"type_code": type_code, "template": template, "elements": elements, "room": room,
                "member_of": owner if not indexes else None, "member": member_name}


def resolve_path(session, parts):
    return TagResolver(session).resolve(parts)


def _reversed_mac(data):
    return data[::-1].hex(":")


def _ipv4(data):
    return socket.inet_ntoa(data)


# Members whose bytes are an address, by structure and member: shown as one.
KNOWN_MEMBERS = {("diag_info", "mac_address"): (6, _reversed_mac),
                 ("diag_info", "wan_ip"): (4, _ipv4)}


def decode_address(structure, member, data):
    known = KNOWN_MEMBERS.get(((structure or "").lower(), (member or "").lower()))
    return known[1](data) if known and len(data) == known[0] else None


def decode_elements(type_code, data):
    """A JSON-ready value of elementary data, with the text of character arrays."""
    entry = TYPES.get(type_code & 0xFF)
    if entry is None or len(data) % entry[1]:
        return {"hex": data.hex()}
    values = [v for (v,) in struct.iter_unpack("<" + entry[2], data)]
    decoded = {"value": values if len(values) != 1 or type_code & 0x6000 else values[0]}
    if type_code & 0xFF in (0xC2, 0xC6) and len(values) > 1 and text_of(data) is not None:
        decoded["text"] = text_of(data)
    return decoded


def decode_structure(template, data):
    members = []
    for m in template["members"]:
        entry = TYPES.get(m["type_code"] & 0xFF)
        count = m["array_count"] if m["type_code"] & 0x6000 else 1
        size = entry[1] * count if entry and not m["type_code"] & 0x8000 else None
        piece = data[m["offset"]:m["offset"] + size] if size else b""
        decoded = decode_elements(m["type_code"], piece) if size and len(piece) == size else \
            {"hex": data[m["offset"]:].hex() if not size else piece.hex()}
        address = decode_address(template["name"], m["name"], piece)
        if address:
            decoded["address"] = address
        members.append(dict(name=m["name"], type=type_name(m["type_code"], m["array_count"]),
                            offset=m["offset"], **decoded))
    return members


def show_decoded(decoded):
    if "address" in decoded:
        return decoded["address"]
    if "text" in decoded:
        return json.dumps(decoded["text"])
    if "value" in decoded:
        return show(decoded["value"])
    return bytes.fromhex(decoded["hex"]).hex(" ")


def cmd_tags(args):
    with Session(args.host, args.timeout, args.port) as session:
        tags = browse_symbols(session)
        templates = {}
        for tag in tags:
            instance = tag["type_code"] & 0x7FFF
            if tag["type_code"] & 0x8000 and instance not in templates:
                templates[instance] = read_template(session, instance)
    for tag in tags:
        elements = 1
        for d in tag["dimensions"]:
            elements *= d or 1
        tag["type"] = type_name(tag["type_code"], templates=templates)
        tag["size"] = tag["element_size"] * elements
        if tag["type_code"] & 0x8000:
            template = templates[tag["type_code"] & 0x7FFF]
            tag["members"] = [dict(m, type=type_name(m["type_code"], m["array_count"]))
                              for m in template["members"]]
    if args.json:
        print(json.dumps({"tags": tags}))
        return
    print("%-8s %-28s %-14s %s" % ("INSTANCE", "NAME", "TYPE", "SIZE"))
    for tag in tags:
        print("%-8d %-28s %-14s %d" % (tag["instance"], tag["name"], tag["type"], tag["size"]))
        for m in tag.get("members", []) if args.members else []:
            print("%-8s   .%-25s %-14s at %d" % ("", m["name"], m["type"], m["offset"]))


# A value read in pieces ends here: a device that never stops answering 0x06 is not followed
# for ever.
MAX_FRAGMENTED_VALUE = 1 << 20
# The value bytes of one Write Tag Fragmented: with its header and path well inside the 500 or
# so bytes that a device takes in one request.
WRITE_PIECE = 400


def type_field_size(data):
    return 4 if data[:2] == b"\xa0\x02" else 2


def read_fragmented(session, path, count, what):
    """Read Tag Fragmented from offset 0, asked again from where each partial reply (0x06)
    ends: the type field and the whole value, as one Read Tag would answer them."""
    type_field, value = None, b""
    while True:
        general, data = session.call(
            cip_request(0x52, path, struct.pack("<HI", count, len(value))),
            "%s at offset %d" % (what, len(value)), partial_ok=True)
        size = type_field_size(data)
        if len(data) < size:
            raise Failure("%s: the reply has no type" % what)
        if type_field is None:
            type_field = data[:size]
        elif data[:size] != type_field:
            raise Failure("%s: the type changed between pieces" % what)
        value += data[size:]
        if general == 0:
            return type_field + value
        if len(data) == size:
            raise Failure("%s: a partial reply without data at offset %d" % (what, len(value)))
        if len(value) > MAX_FRAGMENTED_VALUE:
            raise Failure("%s: the value goes on past %d bytes" % (what, MAX_FRAGMENTED_VALUE))


def write_fragmented(session, path, header, value, what):
    """Write Tag Fragmented: `header` (type field and element count), then the value in pieces
    at rising byte offsets."""
    for offset in range(0, max(len(value), 1), WRITE_PIECE):
        session.call(cip_request(0x53, path, header + struct.pack("<I", offset) +
                                 value[offset:offset + WRITE_PIECE]),
                     "%s at offset %d" % (what, offset))


def read_result(tag, resolved, data, what):
    """The JSON-ready result of a Read Tag reply's data: `resolved` (or None) decodes it."""
    if len(data) < 2:
        raise Failure("%s: the reply has no type" % what)
    type_code = struct.unpack_from("<H", data)[0]
    template = resolved["template"] if resolved else None
    if type_code == 0x02A0:  # a structure: its handle follows
        if len(data) < 4:
            raise Failure("%s: the reply is cut short" % what)
        handle, value = struct.unpack_from("<H", data, 2)[0], data[4:]
    else:
        value = data[2:]
    result = {"tag": tag, "hex": value.hex(), "size": len(value)}
    if type_code != 0x02A0:
        result.update(type=type_name(type_code & 0xFF), **decode_elements(type_code, value))
        if resolved:
            address = decode_address(resolved["member_of"], resolved["member"], value)
            if address:
                result["address"] = address
    elif template and len(value) == template["size"]:
        result.update(type=template["name"], members=decode_structure(template, value))
    else:
        result.update(type=template["name"] if template else "structure 0x%04X" % handle)
    return result


def show_read(result):
    print("%s  %s, %d bytes" % (result["tag"], result["type"], result["size"]))
    if "members" in result:
        for m in result["members"]:
            print("  %-28s %-10s %s" % (m["name"], m["type"], show_decoded(m)))
    else:
        print("  " + show_decoded(result))


def read_elements(resolved):
    """The element count a read asks for: an array (a tag or member) whole, from the element
    named to its end."""
    return resolved["elements"] if resolved and resolved["elements"] else 1


def cmd_read(args):
    if len(args.tag) > 1:
        return read_several(args)
    tag = args.tag[0]
    parts = parse_tag_path(tag)
    what = "Read Tag %s%s" % ("Fragmented " if args.fragmented else "", tag)
    with Session(args.host, args.timeout, args.port) as session:
        try:
            resolved = resolve_path(session, parts)
        except CipError:
            resolved = None  # a device that cannot be browsed: read as asked, shown in hex
        count = args.count if args.count is not None else read_elements(resolved)
        if not 0 < count < 65536:
            usage_error("--count must be 1..65535")
        if args.fragmented:
            data = read_fragmented(session, symbolic(parts), count, what)
        else:
            data = session.call(cip_request(0x4C, symbolic(parts), struct.pack("<H", count)),
                                what)
    result = read_result(tag, resolved, data, what)
    if args.json:
        print(json.dumps(result))
    else:
        show_read(result)


# The Message Router, to which a Multiple Service Packet goes.
MESSAGE_ROUTER = bytes([0x20, 0x02, 0x24, 0x01])
# A Multiple Service Packet request stays within the 500 or so bytes that a device takes in
# one request; more requests go in further packets.
MAX_PACKED_REQUEST = 500


def multiple_service_packet(requests):
    """Message Router requests packed into one Multiple Service Packet: the count, an offset
    per request from the start of the count, then the requests back to back."""
    offsets, at = [], 2 + 2 * len(requests)
    for request in requests:
        offsets.append(at)
        at += len(request)
    if at > 0xFFFF:
        usage_error("the requests do not fit in one Multiple Service Packet")
    return cip_request(0x0A, MESSAGE_ROUTER, struct.pack(
        "<%dH" % (1 + len(requests)), len(requests), *offsets) + b"".join(requests))


def pack_requests(requests, limit=MAX_PACKED_REQUEST):
    """Consecutive requests grouped so that each group's packet stays within `limit` bytes
    (a request too large for that goes alone)."""
    groups, size = [], 0
    for request in requests:
        if groups and size + 2 + len(request) <= limit:
            groups[-1].append(request)
            size += 2 + len(request)
        else:
            groups.append([request])
            size = len(multiple_service_packet([request]))
    return groups


def unpack_replies(data, requests, what):
    """(general status, extended status words, data) of each embedded reply of a Multiple
    Service Packet reply, its count, offsets and lengths checked against the bytes there are."""
    def malformed(why):
        raise Failure("%s: malformed reply: %s" % (what, why))

    if len(data) < 2:
        malformed("no count")
    count = struct.unpack_from("<H", data)[0]
    if count != len(requests):
        malformed("%d replies to %d requests" % (count, len(requests)))
    table = 2 + 2 * count
    if len(data) < table:
        malformed("the offsets are cut short")
    bounds = list(struct.unpack_from("<%dH" % count, data, 2)) + [len(data)]
    replies = []
    for i, request in enumerate(requests):
        start, end = bounds[i], bounds[i + 1]
        if not table <= start < end <= len(data):
            malformed("reply %d at offset %d does not lie between the offsets and the end"
                      % (i + 1, start))
        reply = data[start:end]
        if len(reply) < 4 or reply[0] != request[0] | 0x80:
            malformed("reply %d does not answer its request" % (i + 1))
        extra = reply[3]
        if len(reply) < 4 + 2 * extra:
            malformed("reply %d is cut short" % (i + 1))
        replies.append((reply[2], list(struct.unpack_from("<%dH" % extra, reply, 4)),
                        reply[4 + 2 * extra:]))
    return replies


def call_packed(session, requests, what):
    """(general status, extended status words, data) of each request, sent in as few Multiple
    Service Packets as the request size allows. A packet refused as a whole ends the command."""
    replies = []
    for group in pack_requests(requests):
        packet = "Multiple Service Packet of %d %s" % (len(group), what)
        general, words, data, _ = session.request(multiple_service_packet(group), packet)
        # 0x1E: some embedded request failed, each reply says which.
        if general not in (0, 0x1E):
            error = with_hint(CipError(packet, general, words), 0x11,
                              "the tags do not fit in one reply: read fewer tags at a time")
            raise with_hint(error, 0x08, "the device does not take several requests in one: "
                            "read one tag at a time")
        replies += unpack_replies(data, group, packet)
    return replies


class Reported(Failure):
    """Ends the command with its exit status; what failed is already said."""


def read_several(args):
    """Several tags in one Multiple Service Packet of Read Tag requests: each tag that is read
    is shown, and each one refused is named with its status."""
    if args.count is not None or args.fragmented:
        usage_error("--count and --fragmented go with one TAG only")
    paths = [parse_tag_path(tag) for tag in args.tag]
    with Session(args.host, args.timeout, args.port) as session:
        resolver, resolved, hints = TagResolver(session), [], []
        for parts in paths:
            found = hint = None
            if resolver is not None:
                try:
                    found = resolver.resolve(parts)
                except NoSuchTag as e:
                    # Asked all the same: the device's answer is the one shown.
                    hint = str(e)
                except CipError:
                    resolver = None  # a device that cannot be browsed: read as asked, in hex
            resolved.append(found)
            hints.append(hint)
        requests = [cip_request(0x4C, symbolic(parts), struct.pack("<H", read_elements(r)))
                    for parts, r in zip(paths, resolved)]
        replies = call_packed(session, requests, "Read Tag requests")
    results, refusals = [], []
    for tag, r, hint, (general, words, data) in zip(args.tag, resolved, hints, replies):
        what = "Read Tag %s" % tag
        if general == 0:
            results.append(read_result(tag, r, data, what))
            continue
        error = CipError(what, general, words)
        text = str(error) + ("; " + hint if hint else "")
        refused = {"tag": tag, "status": general, "error": text}
        if "extended_status" in error.facts:
            refused["extended_status"] = error.facts["extended_status"]
        results.append(refused)
        refusals.append(text)
    if args.json:
        print(json.dumps(results))
    else:
        for result in results:
            if "error" not in result:
                show_read(result)
    if refusals:
        sys.stdout.flush()
        for text in refusals:
            print("%s: %s" % (PROG, text), file=sys.stderr)
        raise Reported("%d of %d tags refused" % (len(refusals), len(results)))


def cmd_write(args):
    parts = parse_tag_path(args.tag)
    what = "Write Tag %s%s" % ("Fragmented " if args.fragmented else "", args.tag)
    with Session(args.host, args.timeout, args.port) as session:
        form = args.type
        template = resolved = None
        if form is None or form == "struct":
            resolved = resolve_path(session, parts)
            type_code, template = resolved["type_code"], resolved["template"]
            if form is None and not template:
                form = TYPES.get(type_code & 0xFF, ("",))[0].lower()
                if form not in TYPE_CODES:
                    raise Failure("%s has type 0x%04X: give --type" % (args.tag, type_code))
            elif form == "struct" and not template:
                usage_error("%s is not a structure" % args.tag)
            else:
                form = "struct"
        if form == "struct":
            # The whole structure as hex bytes; its handle is the template's instance.
            value = parse_hex(args.value)
            if args.fragmented and template and len(value) != template["size"]:
                # The device assembles the pieces of one whole value and acts when the last
                # arrives: anything shorter would never be acted on.
                usage_error("a fragmented write carries the whole %s: %d bytes, not %d" % (
                    template["name"], template["size"], len(value)))
            header = struct.pack("<BBHH", 0xA0, 0x02, template["instance"], 1)
        else:
            value, count = encode_values(form, args.value)
            room = resolved and resolved["room"]
            if room and count > room:
                # The device would take the extra bytes as the next elements, or refuse.
                usage_error("%s holds %d %s from there: give at most %d value%s, not %d" % (
                    args.tag, room, form.upper(), room, "" if room == 1 else "s", count))
            header = struct.pack("<BBH", TYPE_CODES[form], 0, count)
        if args.fragmented:
            write_fragmented(session, symbolic(parts), header, value, what)
        else:
            session.call(cip_request(0x4D, symbolic(parts), header + value), what)
    if args.json:
        print(json.dumps({"tag": args.tag, "type": form.upper(), "written": value.hex()}))
    else:
        print("wrote %s to %s as %s" % (hexed(value), args.tag, form.upper()))


# ---------------------------------------------------------------------------------------------
# eds


def upload_file(session, instance, transfer_size=240):
    """The file of a File object instance through Initiate_Upload and Upload_Transfer, its
    length and checksum checked."""
    path = logical(FILE_CLASS, instance)
    reply = session.call(cip_request(0x4B, path, bytes([transfer_size])),
                         "Initiate_Upload of file instance %d" % instance)
    if len(reply) < 5:
        raise Failure("Initiate_Upload: the reply is cut short")
    file_size, transfer_size = struct.unpack_from("<IB", reply)
    data, number = b"", 0
    while True:
        what = "Upload_Transfer %d of file instance %d" % (number, instance)
        reply = session.call(cip_request(0x4F, path, bytes([number])), what)
        if len(reply) < 2 or reply[0] != number:
            raise Failure("%s: the reply is for another transfer" % what)
        packet_type = reply[1]
        if packet_type in (2, 4):  # last (or only) packet: the checksum follows the data
            if len(reply) < 4:
                raise Failure("%s: the reply is cut short" % what)
            data += reply[2:-2]
            checksum = struct.unpack_from("<H", reply, len(reply) - 2)[0]
            break
        data += reply[2:]
        if len(data) > file_size:
            raise Failure("%s: more data than the file's %d bytes" % (what, file_size))
        number = (number + 1) & 0xFF
    if len(data) != file_size:
        raise Failure("the upload gave %d bytes, the file has %d" % (len(data), file_size))
    if (-sum(data)) & 0xFFFF != checksum:
        raise Failure("the uploaded file's checksum does not match (0x%04X, computed 0x%04X)" %
                      (checksum, (-sum(data)) & 0xFFFF))
    return data


MAX_UNPACKED = 16 << 20


def gzip_members(blob):
    """[(stored name or None, bytes)] of gzip members placed back to back."""
    members, at = [], 0
    while at < len(blob):
        if blob[at:at + 3] != b"\x1f\x8b\x08" or len(blob) < at + 10:
            raise Failure("the file is not gzip data at byte %d" % at)
        flags, pos, name = blob[at + 3], at + 10, None
        try:
            if flags & 0x04:  # extra field
                pos += 2 + struct.unpack_from("<H", blob, pos)[0]
            if flags & 0x08:  # file name
                end = blob.index(b"\0", pos)
                name, pos = blob[pos:end].decode("latin-1"), end + 1
            if flags & 0x10:  # comment
                pos = blob.index(b"\0", pos) + 1
            if flags & 0x02:  # header checksum
                pos += 2
        except (ValueError, struct.error):
            raise Failure("a gzip header is cut short at byte %d" % at) from None
        inflate = zlib.decompressobj(-zlib.MAX_WBITS)
        try:
            data = inflate.decompress(blob[pos:], MAX_UNPACKED)
        except zlib.error as e:
            raise Failure("gzip member at byte %d: %s" % (at, e)) from None
        if not inflate.eof:
            raise Failure("gzip member at byte %d is cut short or too large" % at)
        rest = inflate.unused_data
        if len(rest) < 8:
            raise Failure("gzip member at byte %d has no trailer" % at)
        crc, size = struct.unpack_from("<II", rest)
        if crc != zlib.crc32(data) or size != len(data) & 0xFFFFFFFF:
            raise Failure("gzip member at byte %d fails its check" % at)
        members.append((name, data))
        at = len(blob) - len(rest) + 8
    return members


def safe_file_name(name, index):
    """The last part of a stored name, as long as it is a plain file name."""
    base = (name or "").replace("\\", "/").rsplit("/", 1)[-1]
    if base in ("", ".", "..") or not base.isprintable():
        return "file-%d.bin" % index
    return base


class EdsError(Failure):
    """The device's EDS does not follow the format: where and what."""


class Quoted(str):
    """A field written as one or more quoted strings; a bare field is a plain str."""


EDS_KEYWORD = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
EDS_BARE = re.compile(r"[^,;$\"\n]*")


def parse_eds(text):
    """{section: {keyword: [field, ...]}} of EDS text, in file order. '$' starts a comment to
    the end of the line (outside quotes); '[Name]' opens a section; 'Keyword = f, f, ...;' is an
    entry that may span lines. A field is empty (None), bare (no blank inside) or adjacent
    quoted strings, joined (none runs past its line). Sections, and keywords in a section, are
    unique. Lines end with CR LF or LF; anything else is refused with its line number."""
    if "\r" in text.replace("\r\n", ""):
        raise EdsError("the EDS: a CR that does not end a line")
    text = text.replace("\r\n", "\n")
    sections, current, at = {}, None, 0

    def fail(what):
        raise EdsError("the EDS, line %d: %s" % (text.count("\n", 0, at) + 1, what))

    def skip():
        nonlocal at
        while at < len(text):
            if text[at] in " \t\n":
                at += 1
            elif text[at] == "$":
                end = text.find("\n", at)
                at = len(text) if end < 0 else end
            else:
                return

    while True:
        skip()
        if at == len(text):
            return sections
        if text[at] == "[":
            end = text.find("]", at)
            name = text[at + 1:end] if end > 0 else ""
            if not name or name != name.strip() or any(c in name for c in "[\n$\""):
                fail("a bad section header")
            if name in sections:
                fail("section [%s] twice" % name)
            current = sections[name] = {}
            at = end + 1
            continue
        m = EDS_KEYWORD.match(text, at)
        if not m:
            fail("expected a section or a keyword, not %r" % text[at:at + 20])
        if current is None:
            fail("an entry before the first section")
        keyword = m.group()
        if keyword in current:
            fail("keyword %s twice in a section" % keyword)
        at = m.end()
        skip()
        if text[at:at + 1] != "=":
            fail("expected '=' after %s" % keyword)
        at += 1
        fields = []
        while True:
            skip()
            if text[at:at + 1] == '"':
                value = ""
                while text[at:at + 1] == '"':
                    end = text.find('"', at + 1)
                    if end < 0 or "\n" in text[at:end]:
                        fail("a string not closed on its line")
                    value += text[at + 1:end]
                    at = end + 1
                    skip()
                field = Quoted(value)
            else:
                m = EDS_BARE.match(text, at)
                value = m.group().strip()
                if any(c in value for c in " \t"):
                    fail("a blank inside the field %r" % value)
                at = m.end()
                field = value or None
                skip()
            fields.append(field)
            if text[at:at + 1] == ",":
                at += 1
            elif text[at:at + 1] == ";":
                at += 1
                break
            else:
                fail("expected ',' or ';' in %s" % keyword)
        current[keyword] = fields


# The trigger and transport word of a connection entry: transport classes in bits 0-15, the
# triggers, the application type.
EDS_TRIGGERS = {0x00010000: "cyclic", 0x00020000: "change of state", 0x00040000: "application"}
TRIGGER_BITS = {"cyclic": 0x00, "change of state": 0x10, "application": 0x20}
EDS_KINDS = {0x01000000: "listen only", 0x02000000: "input only",
             0x04000000: "exclusive owner", 0x08000000: "redundant owner"}
# The connection parameters word, by direction: real-time format, connection types and
# priorities, and where each sits.
EDS_FORMATS = {0: "modeless", 1: "zero length", 2: "heartbeat", 3: "heartbeat", 4: "run/idle"}
EDS_TYPES = {"null": 0, "multicast": 1, "point-to-point": 2}
EDS_PRIORITIES = ("low", "high", "scheduled", "urgent")
EDS_DIRECTIONS = {"o2t": {"fixed": 0, "format": 8, "types": 16, "priority": 24},
                  "t2o": {"fixed": 2, "format": 12, "types": 20, "priority": 28}}


def eds_number(field, what):
    try:
        return int(field, 0)
    except (TypeError, ValueError):
        raise EdsError("the EDS: %s is not a number: %r" % (what, field)) from None


def eds_param_range(eds, name):
    """(minimum, maximum, default) of a [Params] entry."""
    param = eds.get("Params", {}).get(name)
    if param is None or len(param) < 12:
        raise EdsError("the EDS names %s, which [Params] does not define" % name)
    return tuple(eds_number(param[i], "%s's %s" % (name, w))
                 for i, w in ((9, "minimum"), (10, "maximum"), (11, "default")))


def eds_assembly(eds, name):
    """{"name", "label", "instance", "bytes"} of an [Assembly] entry (None when not named)."""
    if name is None:
        return None
    fields = eds.get("Assembly", {}).get(name)
    if fields is None or len(fields) < 3:
        raise EdsError("the EDS names %s, which [Assembly] does not define" % name)
    path = eds_path(fields[1], name) if fields[1] else b""
    instance = path[3] if len(path) == 4 and path[:3] == b"\x20\x04\x24" else None
    return {"name": name, "label": fields[0], "instance": instance,
            "bytes": eds_number(fields[2], name + "'s size") if fields[2] else None}


def eds_path(field, what):
    try:
        return bytes(int(b, 16) for b in field.split())
    except ValueError:
        raise EdsError("the EDS: %s's path is not hex bytes: %r" % (what, field)) from None


def eds_size(eds, field, what):
    """A size given as a number or as a parameter (its default)."""
    if field and field.startswith("Param"):
        return eds_param_range(eds, field)[2]
    return eds_number(field, what)


def connection_points(path):
    """The connection points of a path of logical segments, in order; the walk ends at the
    first segment of another kind."""
    points, at = [], 0
    while at + 1 < len(path):
        segment = path[at]
        if segment in (0x20, 0x24, 0x2C):
            value, at = path[at + 1], at + 2
        elif segment in (0x21, 0x25, 0x2D) and at + 3 < len(path):
            value, at = struct.unpack_from("<H", path, at + 2)[0], at + 4
        else:
            break
        if segment & 0xFC == 0x2C:
            points.append(value)
    return points


def eds_connections(eds):
    """Every [Connection Manager] entry, decoded, in the order of its number."""
    entries = []
    for key, fields in eds.get("Connection Manager", {}).items():
        m = re.fullmatch(r"Connection([1-9][0-9]*)", key)
        if not m:
            continue
        if len(fields) != 15:
            raise EdsError("the EDS: %s has %d fields, not 15" % (key, len(fields)))
        transport = eds_number(fields[0], key + "'s trigger and transport")
        params = eds_number(fields[1], key + "'s connection parameters")
        kinds = [name for bit, name in EDS_KINDS.items() if transport & bit]
        entry = {"number": int(m.group(1)), "name": fields[12] or "", "help": fields[13] or "",
                 "kind": kinds[0] if len(kinds) == 1 else "unknown",
                 "transport": "0x%08X" % transport, "parameters": "0x%08X" % params,
                 "classes": [c for c in range(16) if transport >> c & 1],
                 "triggers": [name for bit, name in EDS_TRIGGERS.items() if transport & bit],
                 "path": eds_path(fields[14] or "", key).hex(" ").upper()}
        for direction, first in (("o2t", 2), ("t2o", 5)):
            bits = EDS_DIRECTIONS[direction]
            size = eds_size(eds, fields[first + 1], "%s's %s size" % (key, direction))
            entry[direction] = {
                "bytes": size, "words": size / 2 if size % 2 else size // 2,
                "fixed": bool(params >> bits["fixed"] & 1),
                "format": EDS_FORMATS.get(params >> bits["format"] & 7, "unknown"),
                "types": [t for t, bit in EDS_TYPES.items() if params >> bits["types"] & 1 << bit],
                "priorities": [p for i, p in enumerate(EDS_PRIORITIES)
                               if params >> bits["priority"] & 1 << i],
                "assembly": eds_assembly(eds, fields[first + 2])}
        # The tool opens both directions at one RPI: the O->T one, else the T->O one. A number
        # is a fixed RPI.
        rpi = fields[2] if fields[2] is not None else fields[5]
        if rpi is None:
            entry["rpi_us"] = None
        elif rpi.startswith("Param"):
            low, high, default = eds_param_range(eds, rpi)
            entry["rpi_us"] = {"min": low, "max": high, "default": default, "param": rpi}
        else:
            value = eds_number(rpi, key + "'s RPI")
            entry["rpi_us"] = {"min": value, "max": value, "default": value, "param": None}
        points = connection_points(eds_path(fields[14] or "", key))
        entry["points"] = points[-2:] if len(points) >= 2 else None
        entries.append(entry)
    return sorted(entries, key=lambda e: e["number"])


def eds_text(image):
    """The EDS of the File object's image: its member whose name ends in .eds."""
    texts = [data for name, data in gzip_members(image)
             if (name or "").lower().endswith(".eds")]
    if len(texts) != 1:
        raise Failure("the device's file holds %d .eds files, not one" % len(texts))
    try:
        return texts[0].decode("ascii")
    except UnicodeDecodeError as e:
        raise EdsError("the EDS is not ASCII (byte %d)" % e.start) from None


def show_rpi(rpi):
    if rpi is None:
        return "not given"
    ms = lambda us: "%g ms" % (us / 1000)
    if rpi["min"] == rpi["max"]:
        return ms(rpi["default"])
    return "%s .. %s, default %s%s" % (ms(rpi["min"]), ms(rpi["max"]), ms(rpi["default"]),
                                       " (%s)" % rpi["param"] if rpi["param"] else "")


def show_direction(d):
    words = "%g word%s" % (d["words"], "" if d["words"] == 1 else "s")
    assembly = d["assembly"]
    text = "%d bytes (%s), %s" % (d["bytes"], words, d["format"])
    if d["types"]:
        text += ", " + " or ".join(d["types"])
    if assembly:
        text += ", %s" % assembly["name"]
        if assembly["label"]:
            text += " %s" % json.dumps(assembly["label"])
    return text


def cmd_eds_connections(args):
    with Session(args.host, args.timeout, args.port) as session:
        image = upload_file(session, EDS_INSTANCE)
    entries = eds_connections(parse_eds(eds_text(image)))
    if args.json:
        print(json.dumps({"connections": entries}))
        return
    if not entries:
        print("the EDS offers no connection")
    for e in entries:
        print("%d  %-15s %s" % (e["number"], e["kind"], json.dumps(e["name"])))
        print("   O->T  %s" % show_direction(e["o2t"]))
        print("   T->O  %s" % show_direction(e["t2o"]))
        print("   RPI   %s" % show_rpi(e["rpi_us"]))
        print("   path  %s" % (e["path"] or "(none)"))


def cmd_eds(args):
    if args.connections:
        return cmd_eds_connections(args)
    with Session(args.host, args.timeout, args.port) as session:
        image = upload_file(session, EDS_INSTANCE)
    members = gzip_members(image)
    created = []
    missing = os.path.abspath(args.dir)
    while not os.path.isdir(missing):
        created.insert(0, missing)
        missing = os.path.dirname(missing)
    try:
        for d in created:
            os.mkdir(d)
    except OSError as e:
        raise Failure("cannot create the directory %s: %s" % (e.filename, e.strerror),
                      EXIT_USAGE) from None
    if created and not args.json:
        print("created the directory %s" % args.dir, file=sys.stderr)
    files = []
    for index, (name, data) in enumerate(members):
        path = os.path.join(args.dir, safe_file_name(name, index))
        # O_NOFOLLOW: a link planted in the directory is not written through.
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW, 0o644)
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        files.append({"name": name, "path": path, "size": len(data)})
    if args.json:
        print(json.dumps({"size": len(image), "files": files, "created": created}))
        return
    print("uploaded %d bytes from file instance %d" % (len(image), EDS_INSTANCE))
    for f in files:
        print("  %-40s %6d bytes" % (f["path"], f["size"]))


def cmd_upload_eds(args):
    with Session(args.host, args.timeout, args.port) as session:
        image = upload_file(session, EDS_INSTANCE)
    with open(args.file, "wb") as f:
        f.write(image)
    if args.json:
        print(json.dumps({"size": len(image), "path": args.file}))
    else:
        print("%s: %d bytes" % (args.file, len(image)))


# ---------------------------------------------------------------------------------------------
# io


class IntervalStats:
    def __init__(self):
        self.values = []

    def add(self, seconds):
        self.values.append(seconds * 1000)

    def summary(self):
        if not self.values:
            return None
        v = sorted(self.values)
        return {"count": len(v), "mean": round(sum(v) / len(v), 3), "min": round(v[0], 3),
                "max": round(v[-1], 3), "p99": round(v[min(len(v) - 1, len(v) * 99 // 100)], 3)}


def assembly_size(session, instance, given):
    if given is not None:
        return given
    general, words, data, _ = session.request(
        cip_request(0x0E, logical(ASSEMBLY_CLASS, instance, 3)), "assembly %d" % instance)
    if general:
        raise CipError("the size of assembly %d (is I/O configured? else give --output-size and "
                       "--input-size)" % instance, general, words)
    return len(data)


# Network connection parameters: the connection type and priority fields.
POINT_TO_POINT, MULTICAST, SCHEDULED = 0x4000, 0x2000, 0x0800
VARIABLE_SIZE = 0x0200


def sockaddr(items, kind):
    """The address of a Sockaddr Info item of a Forward_Open reply, or None."""
    for item, body in items:
        if item == kind and len(body) >= 8:
            return socket.inet_ntoa(body[4:8])
    return None


def forward_open(session, triad, t2o_id, multiplier, plan):
    """(O->T ID, T->O ID, O->T API, T->O API, T->O address or None) of the connection a plan
    describes (see io_plan)."""
    serial, vendor, originator = triad
    path = plan["path"]
    # Class 1 adds the 16-bit sequence count both ways; a run/idle format its 32-bit header.
    count = 2 if plan["class"] == 1 else 0
    o2t_size = count + (4 if plan["o2t_run_idle"] else 0) + plan["out_bytes"]
    t2o_size = count + (4 if plan["t2o_run_idle"] else 0) + plan["in_bytes"]
    if max(o2t_size, t2o_size) > 511:
        # The size field of Forward_Open has 9 bits; larger ones need Large_Forward_Open.
        usage_error("a connection of %d bytes needs Large_Forward_Open, which the tool does not "
                    "send" % max(o2t_size, t2o_size))
    data = struct.pack("<BBIIHHIB3xIHIHBB", 0x0A, 0x0E, 0, t2o_id, serial, vendor, originator,
                       multiplier, plan["rpi"], plan["o2t_params"] | o2t_size, plan["rpi"],
                       plan["t2o_params"] | t2o_size, plan["class"] | plan["trigger"],
                       len(path) // 2) + path
    what = "Forward_Open to assemblies %d and %d" % (plan["output"], plan["input"])
    general, words, reply, items = session.request(cip_request(0x54, CONNECTION_MANAGER, data),
                                                   what)
    if general:
        raise CipError(what, general, words)
    if len(reply) < 26:
        raise Failure("Forward_Open: the reply is cut short")
    o2t_id, t2o_id, _, _, _, o2t_api, t2o_api = struct.unpack_from("<IIHHIII", reply)
    return o2t_id, t2o_id, o2t_api, t2o_api, sockaddr(items, 0x8001)


def forward_close(session, triad, path=bytes([0x20, 0x02, 0x24, 0x01])):
    serial, vendor, originator = triad
    data = struct.pack("<BBHHIBB", 0x0A, 0x0E, serial, vendor, originator, len(path) // 2, 0)
    session.call(cip_request(0x4E, CONNECTION_MANAGER, data + path), "Forward_Close")


def io_socket():
    """UDP 2222 for the T->O data, or None where this host's port is taken (the adapter on the
    same machine holds it)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        s.bind(("", IO_PORT))
    except OSError:
        s.close()
        return None
    return s


def rpi_of(args, default_ms=100.0):
    rpi = int((default_ms if args.rpi is None else args.rpi) * 1000)
    if not 0 < rpi < 1 << 32:
        usage_error("RPI out of range: %g ms" % args.rpi)
    return rpi


def io_plan(args, session):
    """What `io` opens, from the options: an exclusive owner of two assemblies, point-to-point
    both ways, class 1 with the run/idle header O->T."""
    line = args.connection or 0
    output = args.output if args.output is not None else 2 + 4 * line
    inputs = args.input if args.input is not None else 1 + 4 * line
    rpi = rpi_of(args)
    out_bytes = assembly_size(session, output, args.output_size)
    in_bytes = assembly_size(session, inputs, args.input_size)
    return {"entry": None, "output": output, "input": inputs, "out_bytes": out_bytes,
            "in_bytes": in_bytes, "class": 1, "trigger": 0x00, "rpi": rpi,
            "o2t_run_idle": True, "t2o_run_idle": False, "multicast": False,
            "o2t_params": POINT_TO_POINT | SCHEDULED, "t2o_params": POINT_TO_POINT | SCHEDULED,
            "path": bytes([0x20, ASSEMBLY_CLASS, 0x24, 0x64, 0x2C, output, 0x2C, inputs])}


def connection_params(direction, kind):
    """The type, priority and size fields of the network connection parameters of one
    direction of an entry; `kind` the connection type."""
    priorities = direction["priorities"]
    priority = "scheduled" if "scheduled" in priorities or not priorities else priorities[0]
    return ({"multicast": MULTICAST, "point-to-point": POINT_TO_POINT}[kind] |
            EDS_PRIORITIES.index(priority) << 10 | (0 if direction["fixed"] else VARIABLE_SIZE))


def eds_plan(args, session):
    """What `io --eds-connection N` opens: that entry of the device's EDS with its own values."""
    for option in ("connection", "output", "input", "output_size", "input_size"):
        if getattr(args, option) is not None:
            usage_error("--eds-connection takes its assemblies and sizes from the EDS: leave out "
                        "--%s" % option.replace("_", "-"))
    entries = eds_connections(parse_eds(eds_text(upload_file(session, EDS_INSTANCE))))
    found = [e for e in entries if e["number"] == args.eds_connection]
    if not found:
        numbers = [e["number"] for e in entries]
        raise Failure("the EDS has no connection entry %d: %s (eds --connections lists them)" % (
            args.eds_connection, "it offers " + ", ".join(map(str, numbers)) if numbers else
            "it offers none"), EXIT_USAGE, valid=numbers)
    e = found[0]
    what = "entry %d (%s)" % (e["number"], e["kind"])
    classes = [c for c in (1, 0) if c in e["classes"]]
    if not classes:
        usage_error("%s offers transport class %s; the tool opens class 0 and 1 connections" %
                    (what, ", ".join(map(str, e["classes"])) or "none"))
    trigger = next((t for t in EDS_TRIGGERS.values() if t in e["triggers"]), "cyclic")
    o2t, t2o = e["o2t"], e["t2o"]
    o2t_kind = next((k for k in ("point-to-point", "multicast") if k in o2t["types"]), None)
    if args.multicast:
        t2o_kind = "multicast" if "multicast" in t2o["types"] else None
    else:
        t2o_kind = next((k for k in ("point-to-point", "multicast") if k in t2o["types"]), None)
    if o2t_kind is None or t2o_kind is None:
        usage_error("%s offers no %s connection type the tool opens (it offers %s)" % (
            what, "O->T" if o2t_kind is None else "multicast T->O" if args.multicast else "T->O",
            ", ".join((o2t if o2t_kind is None else t2o)["types"]) or "none"))
    limits = e["rpi_us"]
    if args.rpi is None and limits:
        rpi = limits["default"]
    else:
        rpi = rpi_of(args)
        if limits and not limits["min"] <= rpi <= limits["max"]:
            usage_error("RPI %g ms is outside the range of %s: %s" % (
                rpi / 1000, what, show_rpi(limits)))
    path = bytes.fromhex(e["path"])
    if not path:
        raise Failure("the EDS gives %s no connection path" % what)
    points = e["points"] or [None, None]
    output = o2t["assembly"]["instance"] if o2t["assembly"] else points[0]
    inputs = t2o["assembly"]["instance"] if t2o["assembly"] else points[1]
    return {"entry": e, "entries": entries, "output": output, "input": inputs,
            "out_bytes": o2t["bytes"], "in_bytes": t2o["bytes"], "class": classes[0],
            "trigger": TRIGGER_BITS[trigger], "rpi": rpi,
            "o2t_run_idle": o2t["format"] == "run/idle",
            "t2o_run_idle": t2o["format"] == "run/idle", "multicast": t2o_kind == "multicast",
            "o2t_params": connection_params(o2t, o2t_kind),
            "t2o_params": connection_params(t2o, t2o_kind), "path": path}


def listen_only_hint(error, plan):
    """A listen-only connection refused for want of an owner says what to open first: an
    entry of the same input assembly with multicast T->O; refused for its RPI, that it must be
    the owner's."""
    if not (isinstance(error, CipError) and error.general == 0x01 and
            plan["entry"]["kind"] == "listen only"):
        return error
    if error.extended[:1] == [0x0111]:
        return Failure("%s: a listen-only connection takes the RPI of the connection it joins: "
                       "give that one's --rpi" % error, EXIT_REFUSED, **error.facts)
    if error.extended[:1] != [0x0119]:
        return error
    owners = [str(e["number"]) for e in plan["entries"] if e["kind"] != "listen only" and
              e["t2o"]["assembly"] and e["t2o"]["assembly"]["instance"] == plan["input"] and
              "multicast" in e["t2o"]["types"]]
    return Failure(
        "%s: a listen-only connection joins the multicast T->O data of an open connection to "
        "assembly %s at the same RPI (%g ms), and there is none: open one first%s" % (
            error, plan["input"], plan["rpi"] / 1000,
            ", such as io --eds-connection %s --multicast in another terminal" %
            " or ".join(owners) if owners else ""), EXIT_REFUSED, **error.facts)


def cmd_io(args):
    if args.data is not None:
        fixed = parse_hex([args.data])
    triad = (random.getrandbits(16), 0x4242, random.getrandbits(32))
    udp = io_socket()
    send = udp or socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    emit = (lambda obj, text: print(json.dumps(obj), flush=True)) if args.json else \
        (lambda obj, text: print(text, flush=True))
    with Session(args.host, args.timeout, args.port) as session, send:
        if args.eds_connection is not None:
            plan = eds_plan(args, session)
        else:
            if args.multicast:
                usage_error("--multicast needs --eds-connection")
            plan = io_plan(args, session)
        output, inputs = plan["output"], plan["input"]
        out_bytes, in_bytes = plan["out_bytes"], plan["in_bytes"]
        if args.data is not None and len(fixed) != out_bytes:
            usage_error("--data has %d bytes, assembly %s takes %d" % (len(fixed), output,
                                                                        out_bytes))
        try:
            o2t_id, t2o_id, o2t_api, t2o_api, t2o_address = forward_open(
                session, triad, random.getrandbits(32) | 1, args.multiplier, plan)
        except CipError as e:
            raise (listen_only_hint(e, plan) if plan["entry"] else e) from None
        # Ctrl-C or a script's kill ends the connection first; the tool still ends with the
        # signal's status.
        interrupted = None
        totals, window = IntervalStats(), IntervalStats()
        received = sent = 0
        # A heartbeat connection consumes nothing: what it reads is shown instead.
        shown = output if out_bytes else inputs
        # Class 1 data starts with its sequence count, a run/idle format with its header.
        count = 2 if plan["class"] == 1 else 0
        t2o_skip = count + (4 if plan["t2o_run_idle"] else 0)
        entry = plan["entry"]
        try:
            opened = {"event": "open", "o2t_id": o2t_id, "t2o_id": t2o_id,
                      "o2t_api_us": o2t_api, "t2o_api_us": t2o_api, "output_assembly": output,
                      "input_assembly": inputs, "output_bytes": out_bytes,
                      "input_bytes": in_bytes, "receiving": bool(udp), "rpi_us": plan["rpi"],
                      "transport_class": plan["class"],
                      "t2o": "multicast" if plan["multicast"] else "point-to-point",
                      "t2o_address": t2o_address}
            text = "connection open: assembly %s (%d bytes) out, assembly %s (%d bytes) in, " \
                "API %.1f/%.1f ms" % (output, out_bytes, inputs, in_bytes, o2t_api / 1000,
                                      t2o_api / 1000)
            if entry:
                opened.update(entry=entry["number"], kind=entry["kind"], name=entry["name"])
                text = "entry %d, %s %s, class %d, T->O %s%s\n%s" % (
                    entry["number"], entry["kind"], json.dumps(entry["name"]), plan["class"],
                    opened["t2o"], " to " + t2o_address if plan["multicast"] else "", text)
            emit(opened, text)
            if udp and plan["multicast"]:
                if not t2o_address:
                    raise Failure("Forward_Open: the reply names no multicast group")
                try:
                    udp.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                                   socket.inet_aton(t2o_address) +
                                   socket.inet_aton(session.sock.getsockname()[0]))
                except OSError as e:
                    raise Failure("cannot join the group %s: %s" % (
                        t2o_address, e.strerror or e)) from None
            if not udp:
                emit({"event": "note", "text": "port 2222 is taken on this host"},
                     "port 2222 is taken on this host (the adapter runs here?): showing what "
                     "assembly %s holds instead of the T->O data" % shown)
            last_arrival = last_sequence = None
            latest = b""
            start = time.monotonic()
            next_send, next_report = start, start + args.every
            end = start + args.seconds
            while True:
                now = time.monotonic()
                if now >= next_send:
                    sent += 1
                    words = fixed if args.data is not None else \
                        struct.pack("<H", sent & 0xFFFF) + bytes(max(out_bytes - 2, 0))
                    payload = (struct.pack("<H", sent & 0xFFFF) if count else b"") + \
                        (struct.pack("<I", 1) if plan["o2t_run_idle"] else b"") + \
                        words[:out_bytes]
                    send.sendto(struct.pack("<HHHIIHH", 2, 0x8002, 8, o2t_id, sent, 0xB1,
                                            len(payload)) + payload, (args.host, IO_PORT))
                    next_send = max(next_send + plan["rpi"] / 1e6, now)
                if now >= next_report:
                    elapsed = round(now - start, 3)
                    if udp:
                        s = window.summary()
                        emit({"event": "data", "t": elapsed, "received": received,
                              "data": latest.hex(), "interval_ms": s},
                             "%7.1f s  received %5d  interval %s  data %s" % (
                                 elapsed, received,
                                 "%.1f ms (min %.1f, max %.1f)" % (s["mean"], s["min"], s["max"])
                                 if s else "-", hexed(latest)))
                        window = IntervalStats()
                    else:
                        now_data = session.call(
                            cip_request(0x0E, logical(ASSEMBLY_CLASS, shown, 3)),
                            "assembly %d" % shown)
                        emit({"event": "assembly", "t": elapsed, "sent": sent,
                              "instance": shown, "data": now_data.hex()},
                             "%7.1f s  sent %5d  assembly %d: %s" % (elapsed, sent, shown,
                                                                     hexed(now_data)))
                    next_report = now + args.every
                if now >= end:
                    break
                wait = max(0.0, min(next_send, next_report, end) - time.monotonic())
                if udp and select.select([udp], [], [], wait)[0]:
                    datagram = udp.recv(2048)
                    arrived = time.monotonic()
                    if len(datagram) < 18 + t2o_skip:
                        continue
                    items, kind, _, conn_id, number, data_kind, length = struct.unpack_from(
                        "<HHHIIHH", datagram)
                    if (items, kind, data_kind, conn_id) != (2, 0x8002, 0xB1, t2o_id) or \
                            length != len(datagram) - 18:
                        continue
                    # Every production has its own sequence number; one seen again is a
                    # duplicate. (The class 1 count moves only with new data, so a connection
                    # that sends heartbeats would show one production.)
                    if number == last_sequence:
                        continue
                    if last_arrival is not None:
                        totals.add(arrived - last_arrival)
                        window.add(arrived - last_arrival)
                    last_arrival, last_sequence = arrived, number
                    latest = datagram[18 + t2o_skip:]
                    received += 1
                elif not udp:
                    time.sleep(wait)
        except KeyboardInterrupt as e:
            interrupted = e
        finally:
            forward_close(session, triad, plan["path"])
        summary = totals.summary()
        emit({"event": "closed", "sent": sent, "received": received, "interval_ms": summary},
             "Forward_Close done: sent %d, received %d%s" % (
                 sent, received, ", interval %.1f ms mean (min %.1f, max %.1f, p99 %.1f)" % (
                     summary["mean"], summary["min"], summary["max"], summary["p99"])
                 if summary else ""))
    if interrupted:
        raise interrupted
    if udp and not received:
        raise NoAnswer("no T->O data arrived on port %d" % IO_PORT)


# ---------------------------------------------------------------------------------------------
# Command line

VALUE_FORMS = sorted(TYPE_CODES) + list(TEXT_FORMS)


def common_options(timeout, timeout_help):
    common = argparse.ArgumentParser(add_help=False)
    common.add_argument("--json", action="store_true", help="print JSON for scripts")
    common.add_argument("--timeout", type=float, default=timeout, metavar="SECONDS",
                        help="%s (default %g)" % (timeout_help, timeout))
    common.add_argument("--port", type=int, default=PORT, help="encapsulation port (44818)")
    return common


def build_parser():
    common = common_options(3.0, "limit of every network wait")
    parser = argparse.ArgumentParser(
        prog=PROG, description=__doc__.split("\n\n")[0],
        formatter_class=argparse.RawDescriptionHelpFormatter,
        usage="%(prog)s discover [ADDRESS] [--interface IF]\n"
              "       %(prog)s HOST COMMAND [ARGUMENTS] [--json] [--timeout SECONDS]",
        epilog="\n\n".join(__doc__.split("\n\n")[1:]))
    parser.add_argument("host", metavar="HOST", help="the device's address or name")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True,
                                     prog=PROG + " HOST")

    def command(name, function, text):
        p = commands.add_parser(name, parents=[common], help=text, description=text)
        p.set_defaults(function=function)
        return p

    def path_arguments(p):
        p.add_argument("cls", type=number, metavar="CLASS")
        p.add_argument("instance", type=number, metavar="INSTANCE")
        p.add_argument("attribute", type=number, metavar="ATTRIBUTE")

    command("identity", cmd_identity, "ListIdentity of one device, decoded")

    p = command("get", cmd_get, "Get_Attribute_Single: the value in hex, decoded when the "
                "attribute is known or --type is given")
    path_arguments(p)
    p.add_argument("--type", choices=VALUE_FORMS + ["revision"], type=str.lower,
                   help="decode the value as this type")

    p = command("set", cmd_set, "Set_Attribute_Single with a value in hex (default) or typed; "
                "the QoS object's attributes (class 0x48) take a number")
    path_arguments(p)
    p.add_argument("value", nargs="+", metavar="VALUE",
                   help="hex bytes ('0a 00' or 0a00), or numbers or a text with a type option")
    forms = p.add_mutually_exclusive_group()
    forms.add_argument("--type", choices=VALUE_FORMS, type=str.lower,
                       help="the form of VALUE (default hex); --uint, --udint, --usint, "
                       "--string, --short-string, --hex, ... are short for --type uint, ...")
    for form in VALUE_FORMS:
        forms.add_argument("--" + form.replace("_", "-"), dest="type", action="store_const",
                           const=form, help=argparse.SUPPRESS)

    p = command("tags", cmd_tags, "the tags of the Symbol object with their types and sizes")
    p.add_argument("--members", action="store_true", help="list the members of structures")

    p = command("read", cmd_read, "Read Tag; a structure is shown member by member, several "
                "tags are read in one request")
    p.add_argument("tag", metavar="TAG", nargs="+",
                   help="Tag, Tag.Member or Tag.Member[index]; several are read in one "
                   "Multiple Service Packet")
    p.add_argument("--count", type=number,
                   help="element count (default: the whole array the tag or member is); one "
                   "TAG only")
    p.add_argument("--fragmented", action="store_true",
                   help="Read Tag Fragmented, asked again from each partial reply's end; one "
                   "TAG only")

    p = command("write", cmd_write, "Write Tag; the type comes from the device unless --type "
                "is given")
    p.add_argument("tag", metavar="TAG")
    p.add_argument("value", nargs="+", metavar="VALUE",
                   help="one number per element, or the hex bytes of a whole structure")
    p.add_argument("--type", choices=sorted(TYPE_CODES) + ["struct"], type=str.lower)
    p.add_argument("--fragmented", action="store_true",
                   help="Write Tag Fragmented, in pieces of %d bytes at rising offsets" %
                   WRITE_PIECE)

    p = command("eds", cmd_eds, "upload the EDS and icon from the File object and unpack them, "
                "or list the connections the EDS offers")
    what = p.add_mutually_exclusive_group()
    what.add_argument("--dir", default=".", help="where the files go (default: here)")
    what.add_argument("--connections", action="store_true",
                      help="list the EDS's connection entries (io --eds-connection N opens one) "
                      "instead of writing the files")

    p = command("upload-eds", cmd_upload_eds, "upload the File object's image as it is (the "
                "icon and the EDS, two gzip members) to FILE")
    p.add_argument("file", metavar="FILE")

    p = command("io", cmd_io, "a class 1 connection: prints the T->O data and its measured "
                "interval live, sends a counter (or --data), Forward_Close at the end")
    p.add_argument("seconds", type=float, nargs="?", default=5.0, metavar="SECONDS",
                   help="how long (default 5; Ctrl-C ends it sooner)")
    p.add_argument("--connection", type=number,
                   help="the connection of the I/O configuration: assemblies 2+4N out, 1+4N in "
                   "(default 0)")
    p.add_argument("--eds-connection", type=number, metavar="N",
                   help="open entry N of the device's EDS (eds --connections lists them) with "
                   "its own type, sizes, path and default RPI")
    p.add_argument("--multicast", action="store_true",
                   help="with --eds-connection: T->O multicast, which a listen-only entry joins")
    p.add_argument("--output", type=number, help="O->T assembly instead")
    p.add_argument("--input", type=number, help="T->O assembly instead")
    p.add_argument("--output-size", type=number, help="O->T data bytes (default: asked)")
    p.add_argument("--input-size", type=number, help="T->O data bytes (default: asked)")
    p.add_argument("--rpi", type=float, metavar="MS",
                   help="default 100 ms, or the EDS entry's default")
    p.add_argument("--multiplier", type=number, default=2, choices=range(8),
                   help="timeout multiplier code 0..7 (x4 .. x512; default 2)")
    p.add_argument("--data", help="O->T data as hex instead of a counter")
    p.add_argument("--every", type=float, default=1.0, metavar="SECONDS",
                   help="print a line this often (default 1)")

    command("net", cmd_net, "the TCP/IP Interface, Ethernet Link, Port and QoS attributes, "
            "decoded")

    p = command("set-ip", cmd_set_ip, "a static address: the TCP/IP Interface's configuration "
                "(GATEWAY and name servers not given stay as they are; one DNS fills both)")
    p.add_argument("address", metavar="ADDRESS/PREFIX", help="such as 192.168.1.50/24")
    p.add_argument("gateway", nargs="?", metavar="GATEWAY")
    p.add_argument("dns", nargs="*", metavar="DNS", help="one or two name servers")

    p = command("set-hostname", cmd_set_hostname, "the gateway's host name (TCP/IP Interface "
                "attribute 6); an empty NAME clears it")
    p.add_argument("name", metavar="NAME")

    p = command("sms", cmd_sms, "send an SMS through the gateway (the SMS send object)")
    p.add_argument("numbers", metavar="NUMBER[,NUMBER...]", help="at most 5 phone numbers")
    p.add_argument("text", nargs="+", metavar="TEXT", help="at most 160 bytes")
    return parser


def build_discover_parser():
    p = argparse.ArgumentParser(
        prog=PROG + " discover", parents=[common_options(2.0, "how long to listen")],
        description="ListIdentity by broadcast (or to one address); a table of what answered")
    p.add_argument("address", nargs="?", metavar="ADDRESS",
                   help="where to send (default: the interface's broadcast address, else "
                        "255.255.255.255)")
    p.add_argument("--interface", "-i", metavar="IF", help="the interface to send on")
    p.set_defaults(function=cmd_discover)
    return p


def program_version():
    if VERSION:
        return VERSION
    try:
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                               "CMakeLists.txt")) as f:
            found = re.search(r"project\(\w+ VERSION ([0-9.]+)", f.read())
    except OSError:
        found = None
    return found.group(1) if found else "unknown"


def main(argv):
    if argv[:1] == ["--version"]:
        print("%s %s" % (PROG, program_version()))
        return 0
    if len(argv) > 1 and argv[1] == "discover" and not argv[0].startswith("-"):
        argv = ["discover", argv[0]] + argv[2:]  # HOST discover: ListIdentity to HOST
    if argv[:1] == ["discover"]:
        args = build_discover_parser().parse_args(argv[1:])
    else:
        args = build_parser().parse_args(argv)
    try:
        if args.timeout <= 0:
            usage_error("--timeout must be above 0")
        args.function(args)
    except Reported as e:
        return e.status
    except Failure as e:
        if args.json:
            print(json.dumps(dict(error=str(e), **e.facts)), flush=True)
        print("%s: %s" % (PROG, e), file=sys.stderr)
        return e.status
    return 0


class Terminated(KeyboardInterrupt):
    """SIGTERM, handled where Ctrl-C is (io closes its connection first)."""


def terminate(signum, frame):
    raise Terminated()


def run(argv):
    """main with the ends a command line tool owes its shell: Ctrl-C (and SIGTERM) end it
    without a traceback, with the status a shell gives a program ended by that signal, and a
    reader that went away (`... | head -1`) ends it without a word."""
    signal.signal(signal.SIGTERM, terminate)
    try:
        status = main(argv)
        sys.stdout.flush()
        return status
    except KeyboardInterrupt as e:
        return EXIT_TERMINATED if isinstance(e, Terminated) else EXIT_INTERRUPTED
    except BrokenPipeError:
        # Python would report the failed flush at exit: standard output goes nowhere instead.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 128 + signal.SIGPIPE


PROG = os.path.basename(sys.argv[0]) if sys.argv and sys.argv[0] else "zrm58-eip"

if __name__ == "__main__":
    try:
        sys.exit(run(sys.argv[1:]))
    except KeyboardInterrupt:
        # Ctrl-C between two statements of the handling above.
        sys.exit(EXIT_INTERRUPTED)
