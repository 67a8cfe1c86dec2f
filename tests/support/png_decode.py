#!/usr/bin/env python3
"""A second PNG decoder for the tests, independent of libpng: Python's zlib only.

    png_decode.py FILE

reads a non-interlaced 8-bit PNG (grey, RGB, palette, grey with alpha or RGBA), checks the
signature and every chunk's CRC-32, inflates and unfilters the image data, and prints one
line of JSON: {"width": W, "height": H, "chunks": [types in order], "rgba_sha256": hex of
the pixels as 8-bit RGBA rows}. Exits 1 with a message on standard error for anything it
cannot read.
"""
import hashlib
import json
import struct
import sys
import zlib

SIGNATURE = b"\x89PNG\r\n\x1a\n"
CHANNELS = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}


def fail(msg):
    sys.stderr.write("png_decode: %s\n" % msg)
    sys.exit(1)


def chunks(data):
    if data[:8] != SIGNATURE:
        fail("not a PNG signature")
    pos = 8
    while pos < len(data):
        if len(data) - pos < 12:
            fail("truncated chunk at %d" % pos)
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        ctype = data[pos + 4:pos + 8]
        body = data[pos + 8:pos + 8 + length]
        if len(body) != length or len(data) < pos + 12 + length:
            fail("chunk %r runs past the end" % ctype)
        (crc,) = struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])
        if zlib.crc32(ctype + body) & 0xFFFFFFFF != crc:
            fail("bad CRC in chunk %r" % ctype)
        yield ctype.decode("latin-1"), body
        pos += 12 + length
        if ctype == b"IEND":
            return
    fail("no IEND chunk")


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def unfilter(raw, width, height, bpp):
    stride = width * bpp
    rows, prev, pos = [], bytearray(stride), 0
    for _ in range(height):
        ftype = raw[pos]
        line = bytearray(raw[pos + 1:pos + 1 + stride])
        pos += 1 + stride
        if len(line) != stride:
            fail("image data too short")
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if ftype == 1:
                line[i] = (line[i] + a) & 0xFF
            elif ftype == 2:
                line[i] = (line[i] + b) & 0xFF
            elif ftype == 3:
                line[i] = (line[i] + ((a + b) >> 1)) & 0xFF
            elif ftype == 4:
                line[i] = (line[i] + paeth(a, b, c)) & 0xFF
            elif ftype != 0:
                fail("unknown filter type %d" % ftype)
        rows.append(bytes(line))
        prev = line
    return rows


def to_rgba(row, ctype, palette, trns):
    out = bytearray()
    if ctype == 6:
        return row
    for i in range(0, len(row), CHANNELS[ctype]):
        px = row[i:i + CHANNELS[ctype]]
        if ctype == 2:
            out += px + b"\xff"
        elif ctype == 0:
            out += bytes((px[0], px[0], px[0], 255))
        elif ctype == 4:
            out += bytes((px[0], px[0], px[0], px[1]))
        elif ctype == 3:
            r, g, b = palette[3 * px[0]:3 * px[0] + 3]
            alpha = trns[px[0]] if px[0] < len(trns) else 255
            out += bytes((r, g, b, alpha))
    return bytes(out)


def main():
    if len(sys.argv) != 2:
        fail("usage: png_decode.py FILE")
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    types, idat, palette, trns, header = [], b"", b"", b"", None
    for ctype, body in chunks(data):
        types.append(ctype)
        if ctype == "IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif ctype == "IDAT":
            idat += body
        elif ctype == "PLTE":
            palette = body
        elif ctype == "tRNS":
            trns = body
    if header is None:
        fail("no IHDR chunk")
    width, height, depth, ctype, _, _, interlace = header
    if depth != 8 or interlace != 0 or ctype not in CHANNELS:
        fail("unsupported: depth %d, colour type %d, interlace %d" % (depth, ctype, interlace))
    raw = zlib.decompress(idat)
    rows = unfilter(raw, width, height, CHANNELS[ctype])
    pixels = b"".join(to_rgba(r, ctype, palette, trns) for r in rows)
    print(json.dumps({"width": width, "height": height, "chunks": types,
                      "rgba_sha256": hashlib.sha256(pixels).hexdigest()}))


if __name__ == "__main__":
    main()
