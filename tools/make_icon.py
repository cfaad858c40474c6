#!/usr/bin/env python3
"""Draws the tools' icons (32x32 and 16x16, 32-bit) and writes them as .ico files.

usage: make_icon.py backup|restore OUT.ico
"""
import struct
import sys


def pixels(kind, size):
    body = (0x2E, 0x6B, 0xC4) if kind == "backup" else (0x2E, 0x9E, 0x4F)
    rows = []
    for y in range(size):
        row = []
        for x in range(size):
            u, v = x / (size - 1), y / (size - 1)
            colour, alpha = body, 0
            if 0.08 <= u <= 0.92 and 0.45 <= v <= 0.92:  # the box
                alpha = 255
                if abs(v - 0.45) < 0.06 or abs(v - 0.92) < 0.06 or u < 0.14 or u > 0.86:
                    colour = tuple(c // 2 for c in body)
            # the arrow: down into the box for a backup, up out of it for a restore
            tip_down = kind == "backup"
            head = (v >= 0.30 and v <= 0.55) if tip_down else (v >= 0.05 and v <= 0.30)
            width = (0.55 - v) if tip_down else (v - 0.05)
            if head and abs(u - 0.5) <= width:
                colour, alpha = (0xF2, 0xB1, 0x34), 255
            shaft = (0.02 <= v < 0.30) if tip_down else (0.30 <= v <= 0.55)
            if shaft and abs(u - 0.5) <= 0.09:
                colour, alpha = (0xF2, 0xB1, 0x34), 255
            row.append(struct.pack("<BBBB", colour[2], colour[1], colour[0], alpha))
        rows.append(b"".join(row))
    xor = b"".join(reversed(rows))  # bottom-up
    and_row = ((size + 31) // 32) * 4
    mask = b"\0" * and_row * size
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, len(xor) + len(mask), 0, 0, 0, 0)
    return header + xor + mask


def main():
    kind, out = sys.argv[1], sys.argv[2]
    images = [pixels(kind, s) for s in (32, 16)]
    data = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, image in zip((32, 16), images):
        data += struct.pack("<BBBBHHII", size, size, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
    data += b"".join(images)
    with open(out, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main()
