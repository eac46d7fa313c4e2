#!/usr/bin/env python3
"""Writes a Windows icon file whose images are PNG files stored as they are (PNG-compressed icon
images, which Windows reads since Vista).

    make_ico.py OUTPUT.ico IMAGE.png [IMAGE.png...]

Each image must be a square 8-bit RGBA PNG (32 bits per pixel) of at most 256 pixels; the images
are listed in the order given.
"""
import os
import struct
import sys

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
RGBA = 6  # PNG colour type: truecolour with alpha


def image_side(path, data):
    """The side of a square RGBA PNG, read from its header chunk."""
    if data[:8] != PNG_SIGNATURE or data[12:16] != b"IHDR":
        sys.exit(f"make_ico: {path}: not a PNG file")
    width, height, depth, colour = struct.unpack(">IIBB", data[16:26])
    if width != height or not 1 <= width <= 256:
        sys.exit(f"make_ico: {path}: {width}x{height}, expected a square of at most 256 pixels")
    if depth != 8 or colour != RGBA:
        sys.exit(f"make_ico: {path}: expected 8-bit RGBA (32 bits per pixel)")
    return width


def main(argv):
    if len(argv) < 3:
        sys.exit("usage: make_ico.py OUTPUT.ico IMAGE.png [IMAGE.png...]")
    output, inputs = argv[1], argv[2:]
    images = []
    for path in inputs:
        with open(path, "rb") as f:
            data = f.read()
        images.append((image_side(path, data), data))

    # ICONDIR (reserved, type 1 = icon, count), one 16-byte ICONDIRENTRY per image, then the
    # images. A side of 256 is written as 0.
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = len(header) + 16 * len(images)
    entries = b""
    for side, data in images:
        entries += struct.pack("<BBBBHHII", side % 256, side % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)

    tmp = output + ".tmp"
    with open(tmp, "wb") as f:
        f.write(header + entries + b"".join(data for _, data in images))
    os.replace(tmp, output)


if __name__ == "__main__":
    main(sys.argv)
