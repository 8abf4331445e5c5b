#!/usr/bin/env python3
"""Turns the PNG pictures into what a Windows resource script takes: the icon as a .ico with a
32-bit image, the refresh pictures as 24-bit bitmaps on magenta (the transparent colour).
Run by hand after changing the pictures: python3 resources/make_win_images.py"""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "ui", "win32", "res")


def read_png_rgba(path):
    data = open(path, "rb").read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", path
    pos, idat, width = 8, b"", 0
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, ctype, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert depth == 8 and ctype == 6 and interlace == 0, "8-bit RGBA, not interlaced"
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw = zlib.decompress(idat)
    stride, bpp = width * 4, 4
    rows, prior = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        row = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            left = row[i - bpp] if i >= bpp else 0
            up = prior[i]
            ul = prior[i - bpp] if i >= bpp else 0
            if kind == 1:
                row[i] = (row[i] + left) & 255
            elif kind == 2:
                row[i] = (row[i] + up) & 255
            elif kind == 3:
                row[i] = (row[i] + (left + up) // 2) & 255
            elif kind == 4:
                p = left + up - ul
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - ul)
                pred = left if pa <= pb and pa <= pc else (up if pb <= pc else ul)
                row[i] = (row[i] + pred) & 255
        rows.append(bytes(row))
        prior = row
    return width, height, rows


def write_ico(png, out):
    w, h, rows = read_png_rgba(png)
    xor = b"".join(bytes(b for px in range(w) for b in (r[px * 4 + 2], r[px * 4 + 1], r[px * 4], r[px * 4 + 3]))
                   for r in reversed(rows))
    mask_stride = ((w + 31) // 32) * 4
    mask = bytearray()
    for r in reversed(rows):
        line = bytearray(mask_stride)
        for px in range(w):
            if r[px * 4 + 3] < 128:
                line[px // 8] |= 0x80 >> (px % 8)
        mask += line
    dib = struct.pack("<IiiHHIIiiII", 40, w, h * 2, 1, 32, 0, len(xor) + len(mask), 0, 0, 0, 0) + xor + bytes(mask)
    head = struct.pack("<HHH", 0, 1, 1) + struct.pack("<BBBBHHII", w % 256, h % 256, 0, 0, 1, 32, len(dib), 22)
    open(out, "wb").write(head + dib)


def write_bmp_on_magenta(png, out):
    w, h, rows = read_png_rgba(png)
    stride = (w * 3 + 3) & ~3
    pixels = bytearray()
    for r in reversed(rows):
        line = bytearray()
        for px in range(w):
            red, green, blue, alpha = r[px * 4:px * 4 + 4]
            line += bytes((blue, green, red)) if alpha >= 128 else b"\xff\x00\xff"
        pixels += line + bytes(stride - len(line))
    info = struct.pack("<IiiHHIIiiII", 40, w, h, 1, 24, 0, len(pixels), 0, 0, 0, 0)
    head = struct.pack("<2sIHHI", b"BM", 14 + len(info) + len(pixels), 0, 0, 14 + len(info))
    open(out, "wb").write(head + info + pixels)


if __name__ == "__main__":
    os.makedirs(OUT, exist_ok=True)
    write_ico(os.path.join(HERE, "seedflash.png"), os.path.join(OUT, "seedflash.ico"))
    write_bmp_on_magenta(os.path.join(HERE, "refresh.png"), os.path.join(OUT, "refresh.bmp"))
    write_bmp_on_magenta(os.path.join(HERE, "refresh_disabled.png"), os.path.join(OUT, "refresh_disabled.bmp"))
