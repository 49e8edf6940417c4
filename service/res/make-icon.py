#!/usr/bin/env python3
"""Draws tavRoUI.ico: a blue card with a gold contact chip and a row of code digits, as 32-bpp images of
16, 24, 32 and 48 pixels, so that the caption, the taskbar and Explorer each get a drawn image instead of
a shrunk one.

The design is laid out on a 32-unit square; for each size its edges move to the nearest pixel edge, and
each pixel takes the average of 8 x 8 samples. The output depends on nothing but this file, so running
it again gives the same bytes:
    cd service/res && python3 make-icon.py
"""
import struct

SIZES = (16, 24, 32, 48)
SAMPLES = 8

BODY = (40, 100, 180)
RIM = (20, 60, 120)
CHIP = (235, 190, 60)
CHIP_LINE = (150, 110, 20)
DIGIT = (255, 255, 255)


def inside_round(x, y, x0, y0, x1, y1, r):
    """Whether (x, y) lies in the rectangle [x0, x1] x [y0, y1] with corners rounded by r."""
    if x < x0 or x > x1 or y < y0 or y > y1:
        return False
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def colour(x, y, snap):
    """The design at a point of the 32-unit square, edges moved to the image's pixel grid by snap;
    None outside the card."""
    if not inside_round(x, y, snap(2), snap(6), snap(30), snap(26), 3.5):
        return None
    if inside_round(x, y, snap(6), snap(10), snap(14), snap(18), 1.5):  # chip
        if snap(9) <= x < snap(11) or snap(13) <= y < max(snap(14), snap(13) + 32 / snap.n):
            return CHIP_LINE
        return CHIP
    if snap(21) <= y < max(snap(22), snap(21) + 32 / snap.n) and any(
            snap(x0) <= x < snap(x0 + 2) for x0 in (7, 11, 15, 19, 23)):  # code digits
        return DIGIT
    if not inside_round(x, y, snap(2) + 1, snap(6) + 1, snap(30) - 1, snap(26) - 1, 3):  # darker rim
        return RIM
    return BODY


class Snap:
    """Rounds a coordinate of the 32-unit square to the nearest pixel edge of an n-pixel image."""

    def __init__(self, n):
        self.n = n

    def __call__(self, v):
        return round(v * self.n / 32) * 32 / self.n


def render(n):
    """Rows of (b, g, r, a) pixels, top row first."""
    rows = []
    snap = Snap(n)
    scale = 32.0 / n
    for py in range(n):
        row = []
        for px in range(n):
            r = g = b = hits = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    c = colour((px + (sx + 0.5) / SAMPLES) * scale, (py + (sy + 0.5) / SAMPLES) * scale, snap)
                    if c is None:
                        continue
                    r += c[0]
                    g += c[1]
                    b += c[2]
                    hits += 1
            if hits == 0:
                row.append((0, 0, 0, 0))
            else:
                alpha = (hits * 255 + SAMPLES * SAMPLES // 2) // (SAMPLES * SAMPLES)
                row.append(((b + hits // 2) // hits, (g + hits // 2) // hits, (r + hits // 2) // hits, alpha))
        rows.append(row)
    return rows


def dib(n):
    """One icon image: BITMAPINFOHEADER, 32-bpp colour bottom-up, then the 1-bpp AND mask."""
    rows = render(n)
    xor = b''.join(struct.pack('<BBBB', *p) for row in reversed(rows) for p in row)
    mask_stride = (n + 31) // 32 * 4
    mask = bytearray()
    for row in reversed(rows):
        bits = bytearray(mask_stride)
        for x, p in enumerate(row):
            if p[3] == 0:  # transparent where the alpha channel is not read
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    header = struct.pack('<IiiHHIIiiII', 40, n, 2 * n, 1, 32, 0, len(xor) + len(mask), 0, 0, 0, 0)
    return header + xor + bytes(mask)


def main():
    images = [dib(n) for n in SIZES]
    offset = 6 + 16 * len(images)
    directory = struct.pack('<HHH', 0, 1, len(images))
    for n, image in zip(SIZES, images):
        directory += struct.pack('<BBBBHHII', n, n, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
    with open('tavRoUI.ico', 'wb') as f:
        f.write(directory + b''.join(images))


if __name__ == '__main__':
    main()
