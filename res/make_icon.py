#!/usr/bin/env python3
"""Writes Dumper.ico: the dumper's icon, 32x32 and 16x16 pixels in 16 colours (4 bits, 1 plane).

The picture is three level meters: blue bars of different heights on black, in a grey frame.
Run it from anywhere: python3 res/make_icon.py [output path]
"""
import os
import struct
import sys

# The 16-colour VGA palette as (red, green, blue); the indices used below name their colours.
PALETTE = [
    (0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0),
    (0, 0, 128), (128, 0, 128), (0, 128, 128), (192, 192, 192),
    (128, 128, 128), (255, 0, 0), (0, 255, 0), (255, 255, 0),
    (0, 0, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255),
]
BLACK, GREY, DARK_GREY, BLUE, WHITE = 0, 7, 8, 12, 15


def picture(size):
    """Rows of palette indices, top row first."""
    px = [[BLACK] * size for _ in range(size)]
    for i in range(size):
        px[0][i] = px[i][0] = WHITE
        px[size - 1][i] = px[i][size - 1] = DARK_GREY
    inner = size - 2
    bar_width = max(2, inner // 4)
    gap = (inner - 3 * bar_width) // 4
    for n, level in enumerate((0.55, 0.9, 0.35)):
        left = 1 + gap + n * (bar_width + gap)
        top = 1 + int(round(inner * (1 - level)))
        for y in range(top, size - 1):
            for x in range(left, left + bar_width):
                px[y][x] = BLUE
        px[size - 2][left:left + bar_width] = [GREY] * bar_width
    return px


def image_bytes(size):
    """A BITMAPINFOHEADER, the palette, the colour bits and an all-opaque mask."""
    xor_stride = (size * 4 + 31) // 32 * 4
    and_stride = (size + 31) // 32 * 4
    header = struct.pack('<IiiHHIIiiII', 40, size, size * 2, 1, 4, 0,
                         (xor_stride + and_stride) * size, 0, 0, 0, 0)
    palette = b''.join(struct.pack('<BBBB', b, g, r, 0) for r, g, b in PALETTE)
    rows = picture(size)
    xor = bytearray()
    for row in reversed(rows):  # bottom-up
        line = bytearray()
        for x in range(0, size, 2):
            line.append((row[x] << 4) | row[x + 1])
        xor += line + bytes(xor_stride - len(line))
    mask = bytes(and_stride * size)
    return header + palette + bytes(xor) + mask


def icon_file(sizes):
    images = [image_bytes(s) for s in sizes]
    out = struct.pack('<HHH', 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for s, img in zip(sizes, images):
        out += struct.pack('<BBBBHHII', s, s, 16, 0, 1, 4, len(img), offset)
        offset += len(img)
    return out + b''.join(images)


if __name__ == '__main__':
    path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), 'Dumper.ico')
    with open(path, 'wb') as f:
        f.write(icon_file([32, 16]))
