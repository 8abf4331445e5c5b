#!/usr/bin/env python3
"""Converts an X window dump (an Xvfb -fbdir screen, 32 bits a pixel) into a PNG, or a part of it:
   xwd_to_png.py IN OUT.png [x y width height]"""
import struct, sys, zlib

def main(src, dst, crop=None):
    data = open(src, "rb").read()
    f = struct.unpack_from(">25I", data, 0)
    header_size, width, height = f[0], f[4], f[5]
    byte_order, bpp, stride, ncolors = f[7], f[11], f[12], f[19]
    if bpp != 32:
        sys.exit(f"{bpp} bits per pixel, 32 expected")
    off = header_size + ncolors * 12
    x0, y0, w, h = crop if crop else (0, 0, width, height)
    rows = []
    for y in range(y0, y0 + h):
        row = data[off + y * stride + x0 * 4: off + y * stride + (x0 + w) * 4]
        rgb = bytearray(w * 3)
        if byte_order == 0:  # LSB first: B G R X
            rgb[0::3], rgb[1::3], rgb[2::3] = row[2::4], row[1::4], row[0::4]
        else:
            rgb[0::3], rgb[1::3], rgb[2::3] = row[1::4], row[2::4], row[3::4]
        rows.append(b"\x00" + bytes(rgb))
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)
    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) + chunk(b"IEND", b"")
    open(dst, "wb").write(png)

if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], tuple(map(int, sys.argv[3:7])) if len(sys.argv) >= 7 else None)
