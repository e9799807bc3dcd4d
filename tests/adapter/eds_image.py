"""Reading the adapter's file image: the gzip members it is made of (name, time, content), and
EDS text by the format's grammar. Written from the gzip and EDS layouts, standard library only."""

import importlib
import os
import shlex
import sys
import struct
import zlib

# Set by CTest: where the build wrote the image's sources, and the generator's command line.
EDS_DIR = os.environ.get("ZRM_EDS_DIR", "")
GENERATOR = shlex.split(os.environ.get("ZRM_EDS_GENERATOR", ""))

ICON_NAME = "ZRM58-QWF.ico"
EDS_NAME = "ZRM58-QWF.eds"
FNAME = 0x08


def source(name):
    with open(os.path.join(EDS_DIR, name), "rb") as f:
        return f.read()


def members(image):
    """[(file name, mtime, content)] of concatenated gzip members, each checked against its
    CRC and length."""
    out = []
    at = 0
    while at < len(image):
        magic, method, flags, mtime = struct.unpack_from("<HBBI", image, at)
        assert (magic, method) == (0x8B1F, 8), "not a deflate gzip member at %d" % at
        assert flags & ~FNAME == 0, "unexpected header fields: 0x%02x" % flags
        at += 10
        name = None
        if flags & FNAME:
            end = image.index(b"\0", at)
            name = image[at:end].decode("latin-1")
            at = end + 1
        d = zlib.decompressobj(-zlib.MAX_WBITS)
        content = d.decompress(image[at:])
        assert d.eof, "member cut short"
        at = len(image) - len(d.unused_data)
        crc, size = struct.unpack_from("<II", image, at)
        assert crc == zlib.crc32(content) and size == len(content) & 0xFFFFFFFF
        at += 8
        out.append((name, mtime, content))
    return out


def _tool():
    """The operator's tool as a module: its EDS grammar is the one parser of the format."""
    tools = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools")
    if tools not in sys.path:
        sys.path.insert(0, tools)
    return importlib.import_module("enip_query")


Quoted = _tool().Quoted


class EdsSyntaxError(AssertionError):
    """The EDS does not follow the grammar: where and what."""


def parse_eds(data):
    """{section: {keyword: [field, ...]}} of EDS bytes, both in file order, by the grammar
    (the operator tool's parser: sections, entries over several lines, quoted and bare fields,
    '$' comments). What the device's file must be beyond that is checked here: ASCII, and every
    line, the last one too, ended with CR LF."""
    try:
        text = data.decode("ascii")
    except UnicodeDecodeError as e:
        raise EdsSyntaxError("not ASCII: %s" % e)
    if not text.endswith("\r\n") or text.count("\n") != text.count("\r\n") or \
            text.count("\r") != text.count("\r\n"):
        raise EdsSyntaxError("lines must end with CR LF, the last one too")
    tool = _tool()
    try:
        return tool.parse_eds(text)
    except tool.EdsError as e:
        raise EdsSyntaxError(str(e))


def eds_keys(text):
    """{section: {key: value}} of EDS text whose entries each have one field."""
    out = {}
    for name, entries in parse_eds(text.encode("ascii")).items():
        out[name] = {key: fields[0] if len(fields) == 1 else fields
                     for key, fields in entries.items()}
    return out
