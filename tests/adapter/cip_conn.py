"""CIP connection requests written from the protocol's public layout: Forward_Open and
Forward_Close (16-bit network connection parameters), Unconnected_Send, and class 3 requests
carried by SendUnitData."""

import struct

from adapter import enip
from adapter.enip import SEND_UNIT, message

CONNECTION_MANAGER = bytes([0x20, 0x06, 0x24, 0x01])
MESSAGE_ROUTER = bytes([0x20, 0x02, 0x24, 0x01])
POINT_TO_POINT = 0x43F4  # exclusive, low priority, variable size, 500 bytes
SERVER_CLASS3 = 0xA3
VENDOR = 0x3333
ORIGINATOR_SERIAL = 0x1337


def request(service, path, data=b""):
    return bytes([service, len(path) // 2]) + path + data


def forward_open(serial, t2o_id=0x7000_0001, rpi=100_000, multiplier=0,
                 o2t_params=POINT_TO_POINT, t2o_params=POINT_TO_POINT,
                 transport=SERVER_CLASS3, path=MESSAGE_ROUTER, vendor=VENDOR,
                 originator_serial=ORIGINATOR_SERIAL):
    data = struct.pack("<BBIIHHIB3xIHIHBB", 0x0A, 0x0E, 0, t2o_id, serial, vendor,
                       originator_serial, multiplier, rpi, o2t_params, rpi, t2o_params,
                       transport, len(path) // 2) + path
    return request(0x54, CONNECTION_MANAGER, data)


def large_forward_open(serial, size, t2o_id=0x7000_0001, rpi=100_000, transport=SERVER_CLASS3,
                       path=MESSAGE_ROUTER):
    """Large Forward_Open (0x5B): 32-bit network connection parameters, point to point,
    variable size, `size` bytes both ways."""
    params = 0x4200_0000 | size
    data = struct.pack("<BBIIHHIB3xIIIIBB", 0x0A, 0x0E, 0, t2o_id, serial, VENDOR,
                       ORIGINATOR_SERIAL, 0, rpi, params, rpi, params, transport,
                       len(path) // 2) + path
    return request(0x5B, CONNECTION_MANAGER, data)


def forward_close(serial, vendor=VENDOR, originator_serial=ORIGINATOR_SERIAL,
                  path=MESSAGE_ROUTER):
    data = struct.pack("<BBHHIBB", 0x0A, 0x0E, serial, vendor, originator_serial,
                       len(path) // 2, 0) + path
    return request(0x4E, CONNECTION_MANAGER, data)


def open_reply(data):
    """(O->T ID, T->O ID, serial, vendor, originator serial, O->T API, T->O API)."""
    assert len(data) == 26, data.hex()
    return struct.unpack_from("<IIHHIII", data)


def unconnected_send(embedded, route=bytes([0x01, 0x00])):
    """Unconnected_Send to the Connection Manager: the embedded request, its pad byte when its
    length is odd, and the route path."""
    pad = b"\x00" if len(embedded) % 2 else b""
    data = (struct.pack("<BBH", 0x0A, 0x0E, len(embedded)) + embedded + pad +
            struct.pack("<BB", len(route) // 2, 0) + route)
    return request(0x52, CONNECTION_MANAGER, data)


def packet(requests, offsets=None):
    """Multiple Service Packet to the Message Router: the count, the offsets of the requests
    from the count on (computed unless given), the requests."""
    if offsets is None:
        offsets, at = [], 2 + 2 * len(requests)
        for r in requests:
            offsets.append(at)
            at += len(r)
    data = struct.pack("<%dH" % (1 + len(offsets)), len(requests), *offsets)
    return request(0x0A, MESSAGE_ROUTER, data + b"".join(requests))


def packet_replies(data):
    """The replies of a Multiple Service Packet reply's data, each (reply service, status,
    additional words, data); the offsets must lead from one to the next without a gap."""
    count = struct.unpack_from("<H", data)[0]
    offsets = list(struct.unpack_from("<%dH" % count, data, 2)) + [len(data)]
    assert offsets[0] == 2 + 2 * count, data.hex()
    replies = []
    for start, end in zip(offsets, offsets[1:]):
        assert start < end, data.hex()
        service, reserved, status, extra = data[start:start + 4]
        assert reserved == 0 and start + 4 + 2 * extra <= end, data.hex()
        words = list(struct.unpack_from("<%dH" % extra, data, start + 4))
        replies.append((service, status, words, data[start + 4 + 2 * extra:end]))
    return replies


def unit_data(session, connection_id, sequence, cip):
    """A SendUnitData message carrying the class 3 request `cip`."""
    cpf = struct.pack("<IHH", 0, 0, 2)
    cpf += struct.pack("<HHI", 0xA1, 4, connection_id)
    cpf += struct.pack("<HHH", 0xB1, 2 + len(cip), sequence) + cip
    return message(SEND_UNIT, cpf, session=session)


def unit_reply(body):
    """(connection ID, sequence count, reply service, status, additional words, data) of a
    SendUnitData reply body."""
    count = struct.unpack_from("<H", body, 6)[0]
    assert count == 2, body.hex()
    address_type, address_len, connection_id = struct.unpack_from("<HHI", body, 8)
    assert (address_type, address_len) == (0xA1, 4), body.hex()
    data_type, data_len, sequence = struct.unpack_from("<HHH", body, 16)
    assert data_type == 0xB1 and data_len == len(body) - 20, body.hex()
    cip = body[22:]
    service, reserved, status, extra = cip[:4]
    assert reserved == 0, body.hex()
    words = list(struct.unpack_from("<%dH" % extra, cip, 4))
    return connection_id, sequence, service, status, words, cip[4 + 2 * extra:]


def rr_reply(body):
    """(reply service, status, additional words, data) of a SendRRData reply body."""
    count = struct.unpack_from("<H", body, 6)[0]
    assert count == 2, body.hex()
    assert struct.unpack_from("<HH", body, 8) == (0, 0), body.hex()
    data_type, data_len = struct.unpack_from("<HH", body, 12)
    assert data_type == 0xB2 and data_len == len(body) - 16, body.hex()
    cip = body[16:]
    service, reserved, status, extra = cip[:4]
    assert reserved == 0, body.hex()
    words = list(struct.unpack_from("<%dH" % extra, cip, 4))
    return service, status, words, cip[4 + 2 * extra:]


class Client:
    """One TCP connection to the adapter, with a session unless told otherwise."""

    def __init__(self, register=True, timeout=3):
        self.tcp = enip.Tcp(timeout=timeout)
        self.session = self.tcp.register() if register else 0

    def ask(self, cip, session=None):
        """The whole SendRRData reply (command, length, session, status, context, options,
        body); `session` stands in for the connection's own handle."""
        self.tcp.send(enip.rr_data(cip, self.session if session is None else session))
        return self.tcp.recv_message()

    def rr(self, cip):
        """(reply service, status, additional words, data) of an unconnected request."""
        reply = self.ask(cip)
        assert reply[3] == 0, reply
        return rr_reply(reply[6])

    def open(self, serial, **kw):
        """(status, additional words, data) of a Forward_Open."""
        service, status, words, data = self.rr(forward_open(serial, **kw))
        assert service == 0xD4, hex(service)
        return status, words, data

    def unit(self, connection_id, sequence, cip):
        self.tcp.send(unit_data(self.session, connection_id, sequence, cip))
        reply = self.tcp.recv_message()
        assert reply[0] == SEND_UNIT and reply[3] == 0, reply
        return unit_reply(reply[6])

    def close(self):
        self.tcp.close()
