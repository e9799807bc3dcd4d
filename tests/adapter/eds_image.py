"""Reading the adapter's file image: the gzip members it is made of (name, time, content), and
EDS text by the format's grammar. Written from the gzip and EDS layouts, standard library only."""

import os
import re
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


class Quoted(str):
    """A field written as a quoted string (a bare field is a plain str, an empty one None)."""


KEYWORD = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
BARE = re.compile(r"[^,;$\"\r\n]*")


class EdsSyntaxError(AssertionError):
    pass


def parse_eds(data):
    """{section: {keyword: [field, ...]}} of EDS bytes, both in file order, by the grammar:
    ASCII with CR LF line ends; '$' starts a comment that runs to the end of the line (outside
    quotes); '[Name]' opens a section; 'Keyword = field, field, ...;' is an entry that may span
    lines; a field is empty (None), bare (no blanks inside) or one or more adjacent quoted
    strings (concatenated, no line end inside). Sections and keywords within a section are
    unique; every entry is inside a section."""
    try:
        text = data.decode("ascii")
    except UnicodeDecodeError as e:
        raise EdsSyntaxError("not ASCII: %s" % e)
    if not text.endswith("\r\n") or text.count("\n") != text.count("\r\n") or \
            text.count("\r") != text.count("\r\n"):
        raise EdsSyntaxError("lines must end with CR LF, the last one too")
    sections, current, at = {}, None, 0

    def where():
        return "line %d" % (text.count("\n", 0, at) + 1)

    def fail(what):
        raise EdsSyntaxError("%s: %s" % (where(), what))

    def skip():
        nonlocal at
        while at < len(text):
            if text[at] in " \t\r\n":
                at += 1
            elif text[at] == "$":
                at = text.index("\r\n", at)
            else:
                return

    while True:
        skip()
        if at == len(text):
            return sections
        if text[at] == "[":
            end = text.find("]", at)
            name = text[at + 1:end] if end > 0 else ""
            if not name or name != name.strip() or "\n" in name or "[" in name:
                fail("bad section header")
            if name in sections:
                fail("section [%s] twice" % name)
            current = sections[name] = {}
            at = end + 1
            continue
        m = KEYWORD.match(text, at)
        if not m:
            fail("expected a section or a keyword, not %r" % text[at:at + 20])
        if current is None:
            fail("entry before the first section")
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
                    if end < 0 or "\n" in text[at:end] or "\r" in text[at:end]:
                        fail("string not closed on its line")
                    value += text[at + 1:end]
                    at = end + 1
                    skip()
                field = Quoted(value)
            else:
                m = BARE.match(text, at)
                value = m.group().strip()
                if any(c in value for c in " \t"):
                    fail("blank inside the field %r" % value)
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


def eds_keys(text):
    """{section: {key: value}} of EDS text whose entries each have one field."""
    out = {}
    for name, entries in parse_eds(text.encode("ascii")).items():
        out[name] = {key: fields[0] if len(fields) == 1 else fields
                     for key, fields in entries.items()}
    return out
