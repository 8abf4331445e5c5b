#!/usr/bin/env python3
"""Writes the stand-in firmware image: 15968 deterministic bytes shaped like a small
Cortex-M program (vector table, code-like filler, constant data) carrying the identity tag."""
import struct
import sys

SIZE = 15968
TAG = b"IDSTRING DEVID:0x0600 VERSION:0x0016\x00"
TAG_OFFSET = 0x2E40

def main(path):
    out = bytearray()
    # Vector table: initial stack pointer, then handler addresses (Thumb, odd) in flash.
    out += struct.pack("<I", 0x20005000)
    for i in range(47):
        out += struct.pack("<I", 0x08000131 + 4 * (i % 7) if i < 15 else 0x080001A5)
    # Code-like filler from a fixed linear congruential generator.
    state = 0x5EED
    while len(out) < TAG_OFFSET:
        state = (state * 1103515245 + 12345) & 0x7FFFFFFF
        half = (state >> 8) & 0xFFFF
        # Bias towards common Thumb opcode spaces so it reads like code in a hex dump.
        half = (half & 0x07FF) | (0x4000, 0x6800, 0xB500, 0xF000, 0x2000, 0x4600)[state % 6]
        out += struct.pack("<H", half)
    out = out[:TAG_OFFSET]
    out += TAG
    # Constant data: a sine-like table and text, then padding to the size.
    for i in range(256):
        out += struct.pack("<h", int(1000 * (((i * 37) % 256) - 128) / 128))
    out += b"seed sensor stand-in image; not real firmware\x00"
    state = 0xC0FFEE
    while len(out) < SIZE:
        state = (state * 69069 + 1) & 0xFFFFFFFF
        out.append((state >> 24) & 0xFF)
    out = out[:SIZE]
    assert out.count(b"IDSTRING ") == 1 and len(out) == SIZE
    with open(path, "wb") as f:
        f.write(out)

if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "fw_seedsensor.bin")
