#!/usr/bin/env python3
"""Turns the PNG renderings of the window artwork into what Win32 draws, with the standard library
only (the build runs it after rsvg-convert):

  png_convert.py bmp IN.png OUT.bmp          32-bit BMP, alpha premultiplied (for AlphaBlend)
  png_convert.py ico OUT.ico IN.png [...]    an icon with one 32-bit image per PNG (256 px at most)
  png_convert.py png IN.bmp OUT.png          a 24-bit BMP (a window rendered under wine) as PNG

Reads 8-bit RGBA PNGs, not interlaced (what rsvg-convert writes).
"""

import struct
import sys
import zlib


def read_png(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise SystemExit(f"{path}: not a PNG")
    pos, idat, width, height = 8, b"", 0, 0
    while pos + 8 <= len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            if depth != 8 or colour != 6 or interlace != 0:
                raise SystemExit(f"{path}: only 8-bit RGBA, not interlaced, is read")
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
        pos += 12 + length
    raw = zlib.decompress(idat)
    stride = width * 4
    rows, prev, i = [], bytearray(stride), 0
    for _ in range(height):
        kind, line = raw[i], bytearray(raw[i + 1:i + 1 + stride])
        i += 1 + stride
        for x in range(stride):
            a = line[x - 4] if x >= 4 else 0
            b = prev[x]
            c = prev[x - 4] if x >= 4 else 0
            if kind == 1:
                line[x] = (line[x] + a) & 0xFF
            elif kind == 2:
                line[x] = (line[x] + b) & 0xFF
            elif kind == 3:
                line[x] = (line[x] + ((a + b) >> 1)) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[x] = (line[x] + pred) & 0xFF
        rows.append(line)
        prev = line
    return width, height, rows


def bgra_bottom_up(width, rows, premultiply):
    out = bytearray()
    for line in reversed(rows):
        for x in range(width):
            r, g, b, a = line[4 * x:4 * x + 4]
            if premultiply:
                r, g, b = r * a // 255, g * a // 255, b * a // 255
            out += bytes((b, g, r, a))
    return bytes(out)


def dib_header(width, height):
    return struct.pack("<IiiHHIIiiII", 40, width, height, 1, 32, 0, width * height * 4, 2835, 2835,
                       0, 0)


def write_bmp(src, dst):
    width, height, rows = read_png(src)
    pixels = bgra_bottom_up(width, rows, premultiply=True)
    header = dib_header(width, height)
    with open(dst, "wb") as f:
        f.write(struct.pack("<2sIHHI", b"BM", 14 + len(header) + len(pixels), 0, 0,
                            14 + len(header)))
        f.write(header + pixels)


def write_ico(dst, sources):
    images = []
    for src in sources:
        width, height, rows = read_png(src)
        if width > 256 or height > 256:
            raise SystemExit(f"{src}: icons are 256 pixels at most")
        pixels = bgra_bottom_up(width, rows, premultiply=False)
        mask_stride = ((width + 31) // 32) * 4
        mask = bytes(mask_stride * height)  # the alpha channel decides; the mask shows everything
        images.append((width, height, dib_header(width, height * 2) + pixels + mask))
    offset = 6 + 16 * len(images)
    directory, body = b"", b""
    for width, height, image in images:
        directory += struct.pack("<BBBBHHII", width % 256, height % 256, 0, 0, 1, 32, len(image),
                                 offset + len(body))
        body += image
    with open(dst, "wb") as f:
        f.write(struct.pack("<HHH", 0, 1, len(images)) + directory + body)


def write_png_from_bmp(src, dst):
    with open(src, "rb") as f:
        data = f.read()
    offset = struct.unpack("<I", data[10:14])[0]
    width, height, _, bits = struct.unpack("<iiHH", data[18:30])
    if bits != 24:
        raise SystemExit(f"{src}: only 24-bit BMPs are read")
    stride = (width * 3 + 3) & ~3
    rows = []
    for y in range(abs(height)):
        line = data[offset + y * stride:offset + y * stride + width * 3]
        rgb = bytearray(width * 3)
        rgb[0::3], rgb[1::3], rgb[2::3] = line[2::3], line[1::3], line[0::3]
        rows.append(b"\0" + bytes(rgb))
    if height > 0:
        rows.reverse()

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(
            ">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    with open(dst, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, abs(height), 8, 2, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(b"".join(rows), 9)))
        f.write(chunk(b"IEND", b""))


def main(argv):
    if len(argv) == 4 and argv[1] == "bmp":
        write_bmp(argv[2], argv[3])
    elif len(argv) == 4 and argv[1] == "png":
        write_png_from_bmp(argv[2], argv[3])
    elif len(argv) >= 4 and argv[1] == "ico":
        write_ico(argv[2], argv[3:])
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
