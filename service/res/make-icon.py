#!/usr/bin/env python3
"""Draws tavRoUI.ico: one 32x32 32-bpp image, a blue card with a gold contact chip and a keypad dot row."""
import struct

N = 32


def pixel(x, y):
    # Card body: rounded rectangle, 2..29 wide, 6..25 high.
    def inside_round(x0, y0, x1, y1, r):
        if x < x0 or x > x1 or y < y0 or y > y1:
            return False
        cx = min(max(x, x0 + r), x1 - r)
        cy = min(max(y, y0 + r), y1 - r)
        return (x - cx) ** 2 + (y - cy) ** 2 <= r * r

    if not inside_round(2, 6, 29, 25, 3):
        return (0, 0, 0, 0)
    if inside_round(6, 10, 13, 17, 1):          # chip
        if x in (9, 10) or y == 13:
            return (150, 110, 20, 255)
        return (235, 190, 60, 255)
    if y == 21 and x in (7, 8, 11, 12, 15, 16, 19, 20, 23, 24):  # code digits
        return (255, 255, 255, 255)
    if not inside_round(3, 7, 28, 24, 3):       # darker rim
        return (20, 60, 120, 255)
    return (40, 100, 180, 255)


def main():
    rows = []
    for y in range(N - 1, -1, -1):  # bottom-up
        for x in range(N):
            r, g, b, a = pixel(x, y)
            rows.append(struct.pack('<BBBB', b, g, r, a))
    xor = b''.join(rows)
    and_mask = bytes(4 * N)  # alpha carries the transparency
    header = struct.pack('<IiiHHIIiiII', 40, N, 2 * N, 1, 32, 0, len(xor) + len(and_mask), 0, 0, 0, 0)
    image = header + xor + and_mask
    icondir = struct.pack('<HHH', 0, 1, 1)
    entry = struct.pack('<BBBBHHII', N, N, 0, 0, 1, 32, len(image), 6 + 16)
    with open('tavRoUI.ico', 'wb') as f:
        f.write(icondir + entry + image)


if __name__ == '__main__':
    main()
