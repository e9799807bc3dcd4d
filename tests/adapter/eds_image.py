"""Reading the adapter's built-in file image: the gzip members it is made of (name, time,
content) and the keys of its EDS. Written from the gzip and EDS layouts, standard library only."""

import os
import shlex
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


def eds_keys(text):
    """{section: {key: value}} of EDS text: '$' starts a comment, each entry ends with ';',
    quotes are removed from quoted values."""
    sections = {}
    current = None
    for line in text.split("\r\n"):
        line = line.split("$", 1)[0].strip()
        if not line:
            continue
        if line.startswith("[") and line.endswith("]"):
            current = sections.setdefault(line[1:-1], {})
            continue
        assert current is not None and line.endswith(";") and "=" in line, line
        key, value = line[:-1].split("=", 1)
        current[key.strip()] = value.strip().strip('"')
    return sections
