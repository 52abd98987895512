#!/usr/bin/env python3
"""Writes app/win32/resources/usda6.ico, the icon of both Windows programs: a green table card
with white rows and an orange arrow (the table turning into its new form), in 16, 32 and 48
pixels, 32-bit colour with alpha. Standard library only; run it again after changing the
drawing and commit the result."""
import struct
import sys
from pathlib import Path

GREEN = (46, 125, 50, 255)
DARK = (27, 94, 32, 255)
WHITE = (255, 255, 255, 255)
ORANGE = (245, 124, 0, 255)
CLEAR = (0, 0, 0, 0)


def pixel(size, x, y):
    """Colour of pixel (x, y), y down, drawn on a 48-unit grid scaled to `size`."""
    u, v = (x + 0.5) * 48 / size, (y + 0.5) * 48 / size
    # Arrow in the lower right: a shaft and a head pointing right.
    if 30 <= u <= 40 and 36 <= v <= 41 or 38 <= u <= 47 and abs(v - 38.5) <= (47 - u) * 0.8:
        return ORANGE
    inside = 3 <= u <= 41 and 5 <= v <= 41
    if not inside:
        return CLEAR
    corner = min(u - 3, 41 - u, v - 5, 41 - v)
    if corner < 1.5:
        return DARK
    if v < 14:
        return DARK  # the header row
    if any(abs(v - row) <= 1.6 for row in (19, 26, 33)) and 8 <= u <= 36:
        return WHITE
    return GREEN


def image(size):
    """One icon image: BITMAPINFOHEADER (height doubled for the AND mask), bottom-up BGRA rows,
    then the 1-bit AND mask (rows padded to 32 bits; all zero: the alpha channel decides)."""
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    rows = []
    for y in reversed(range(size)):
        rows.append(b"".join(bytes((b, g, r, a)) for r, g, b, a in (pixel(size, x, y) for x in range(size))))
    mask = bytes(((size + 31) // 32 * 4) * size)
    return header + b"".join(rows) + mask


def icon(sizes):
    images = [image(s) for s in sizes]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in zip(sizes, images):
        out += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(images)


if __name__ == "__main__":
    target = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).parent.parent / "app/win32/resources/usda6.ico")
    target.write_bytes(icon([16, 32, 48]))
