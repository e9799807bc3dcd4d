#!/usr/bin/python3
"""Builds what the adapter's File object serves besides the text it writes at start-up: the
device icon, compressed as a gzip member that carries its file name, and the fixed part of the
EDS (the template with the identity values, CR LF lines) split where the adapter inserts the
sections it writes from its I/O configuration; plus a C++ source that embeds them. Standard
library only; the same arguments always give the same bytes (fixed member time, fixed
compression level), so two builds embed identical files.

  make_image.py --out DIR --template EDS.in --vendor-id N --product-code N --major-revision N

Writes DIR/ZRM58-QWF.ico, DIR/ZRM58-QWF.ico.gz (the icon member as served),
DIR/ZRM58-QWF.eds.head and DIR/ZRM58-QWF.eds.tail (the EDS text before and after the I/O
sections) and DIR/eds_image.cpp. A file whose content is unchanged is left alone, so a rebuild
compiles nothing new."""

import argparse
import gzip
import io
import math
import os
import struct

ICON_NAME = "ZRM58-QWF.ico"
EDS_NAME = "ZRM58-QWF.eds"
# 2026-12-16 08:00:00 UTC, the EDS's own creation time; any fixed value keeps builds equal. The
# adapter gives its EDS member the same time.
MEMBER_MTIME = 1797408000
FILE_REVISION = (2, 1)
# The template's line where the adapter inserts the I/O sections.
IO_MARKER = "@IO_SECTIONS@"

# Palette entries (R, G, B); index 0 is the transparent background.
BACKGROUND, BODY, OUTLINE, LED, ANTENNA, WAVE, PORT = range(7)
PALETTE = {
    BACKGROUND: (0, 0, 0),
    BODY: (0x1F, 0x5F, 0xA8),
    OUTLINE: (0x10, 0x24, 0x40),
    LED: (0x3C, 0xD0, 0x4A),
    ANTENNA: (0x70, 0x78, 0x80),
    WAVE: (0xF0, 0x8C, 0x1E),
    PORT: (0xE8, 0xE8, 0xE8),
}


def pixel(x, y):
    """Palette index of the point (x, y) of the unit square (y grows downwards): a gateway box
    with status lights and a network port, an antenna, and radio waves beside its tip."""
    # Box with rounded corners and a dark rim.
    left, right, top, bottom, radius, rim = 0.06, 0.94, 0.52, 0.90, 0.09, 0.045
    cx = min(max(x, left + radius), right - radius)
    cy = min(max(y, top + radius), bottom - radius)
    inside = left <= x <= right and top <= y <= bottom and math.hypot(x - cx, y - cy) <= radius
    if inside:
        edge = min(x - left, right - x, y - top, bottom - y)
        if math.hypot(x - cx, y - cy) > radius - rim or edge < rim:
            return OUTLINE
        for lx in (0.22, 0.37, 0.52):
            if math.hypot(x - lx, y - 0.71) <= 0.055:
                return LED
        if 0.66 <= x <= 0.84 and 0.63 <= y <= 0.79:
            return PORT
        return BODY
    # Antenna on the box's right, with a round tip.
    tip_x, tip_y = 0.78, 0.16
    if abs(x - tip_x) <= 0.035 and tip_y <= y <= top:
        return ANTENNA
    d = math.hypot(x - tip_x, y - tip_y)
    if d <= 0.065:
        return ANTENNA
    # Two arcs of radio waves to the left of the tip.
    if x < tip_x - 0.05 and abs(y - tip_y) < (tip_x - x) * 1.2:
        if 0.17 <= d <= 0.23 or 0.30 <= d <= 0.36:
            return WAVE
    return BACKGROUND


def bitmap(size):
    """One icon image: BITMAPINFOHEADER (height doubled for the mask), 256-entry palette,
    8-bit pixels and the 1-bit transparency mask, rows bottom-up."""
    rows = []
    for row in range(size):
        y = (row + 0.5) / size
        rows.append([pixel((col + 0.5) / size, y) for col in range(size)])
    xor = b"".join(bytes(r) for r in reversed(rows))  # 32 and 64 are multiples of 4
    mask_stride = ((size + 31) // 32) * 4
    mask = b""
    for r in reversed(rows):
        bits = bytearray(mask_stride)
        for col, index in enumerate(r):
            if index == BACKGROUND:
                bits[col // 8] |= 0x80 >> (col % 8)
        mask += bytes(bits)
    palette = b"".join(struct.pack("<BBBB", b, g, r, 0)
                       for r, g, b in (PALETTE.get(i, (0, 0, 0)) for i in range(256)))
    header = struct.pack("<IiiHHIIiiII", 40, size, 2 * size, 1, 8, 0, len(xor) + len(mask),
                         0, 0, 0, 0)
    return header + palette + xor + mask


def icon():
    images = [bitmap(32), bitmap(64)]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, image in zip((32, 64), images):
        out += struct.pack("<BBBBHHII", size, size, 0, 0, 1, 8, len(image), offset)
        offset += len(image)
    return out + b"".join(images)


def eds(template, vendor_id, product_code, major_revision):
    """(head, tail): the EDS text before and after the I/O sections, CR LF lines."""
    lines = template.splitlines()
    if lines.count(IO_MARKER) != 1:
        raise SystemExit("make_image.py: the EDS template needs one %s line" % IO_MARKER)
    at = lines.index(IO_MARKER)
    head, tail = lines[:at], lines[at + 1:]
    while tail and not tail[0].strip():
        tail.pop(0)
    parts = []
    for part in (head, tail):
        text = "".join(line + "\r\n" for line in part)
        for key, value in (("@VENDOR_ID@", vendor_id), ("@PRODUCT_CODE@", product_code),
                           ("@MAJOR_REVISION@", major_revision), ("@ICON_NAME@", ICON_NAME)):
            text = text.replace(key, str(value))
        if "@" in text:
            raise SystemExit("make_image.py: unknown placeholder left in the EDS template")
        parts.append(text.encode("ascii"))
    return tuple(parts)


def member(name, data):
    buf = io.BytesIO()
    with gzip.GzipFile(filename=name, mode="wb", compresslevel=9, fileobj=buf,
                       mtime=MEMBER_MTIME) as f:
        f.write(data)
    return buf.getvalue()


def byte_array(name, data):
    lines = ["const std::uint8_t %s[%d] = {" % (name, max(len(data), 1))]
    for at in range(0, len(data), 16):
        lines.append("    " + ", ".join("0x%02X" % b for b in data[at:at + 16]) + ",")
    return lines + ["};", ""]


def source(icon_member, head, tail, product_code, major_revision):
    lines = ["// Generated by adapter/objects/eds/make_image.py from the icon drawing and the EDS",
             "// template; rebuilt with the adapter.",
             '#include "objects/file.hpp"', "", "namespace {", ""]
    lines += byte_array("kIconMember", icon_member)
    lines += byte_array("kEdsHead", head)
    lines += byte_array("kEdsTail", tail)
    lines += ["}  // namespace", "",
              "const BuiltInFiles eips_builtInFiles = {kIconMember, %d, kEdsHead, %d, kEdsTail, %d,"
              % (len(icon_member), len(head), len(tail)),
              '                                        "%s", %d, %d, %d, %d, %d};'
              % (EDS_NAME, MEMBER_MTIME, product_code, major_revision, *FILE_REVISION), ""]
    return "\n".join(lines).encode("ascii")


def write_if_changed(path, data):
    try:
        with open(path, "rb") as f:
            if f.read() == data:
                return
    except FileNotFoundError:
        pass
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--out", required=True)
    p.add_argument("--template", required=True)
    p.add_argument("--vendor-id", type=lambda s: int(s, 0), required=True)
    p.add_argument("--product-code", type=lambda s: int(s, 0), required=True)
    p.add_argument("--major-revision", type=lambda s: int(s, 0), required=True)
    args = p.parse_args()
    with open(args.template, encoding="ascii") as f:
        template = f.read()
    ico = icon()
    head, tail = eds(template, args.vendor_id, args.product_code, args.major_revision)
    icon_member = member(ICON_NAME, ico)
    os.makedirs(args.out, exist_ok=True)
    write_if_changed(os.path.join(args.out, ICON_NAME), ico)
    write_if_changed(os.path.join(args.out, ICON_NAME + ".gz"), icon_member)
    write_if_changed(os.path.join(args.out, EDS_NAME + ".head"), head)
    write_if_changed(os.path.join(args.out, EDS_NAME + ".tail"), tail)
    write_if_changed(os.path.join(args.out, "eds_image.cpp"),
                     source(icon_member, head, tail, args.product_code, args.major_revision))


if __name__ == "__main__":
    main()
