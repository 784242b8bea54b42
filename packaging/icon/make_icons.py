#!/usr/bin/env python3
"""Makes the program's icons from its one source image, with nothing but Python.

    make_icons.py SOURCE.png [--ico OUT.ico] [--icns OUT.icns] [--png SIZE:OUT.png ...]

SOURCE is a square 8-bit RGBA PNG whose side is a power of two of at least
256. Smaller sizes are made by halving, averaging each 2 by 2 block with its
colours weighted by their opacity (so transparent edges do not darken). The
Windows .ico and the macOS .icns both carry PNG images, which every Windows
since Vista and every macOS since 10.7 read.
"""
import argparse
import struct
import sys
import zlib

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
ICO_SIZES = (256, 128, 64, 32, 16)
# icns element types that hold PNG data, with their pixel sizes.
ICNS_TYPES = (
    (b"icp4", 16), (b"icp5", 32), (b"icp6", 64), (b"ic07", 128), (b"ic08", 256), (b"ic09", 512),
    (b"ic11", 32), (b"ic12", 64), (b"ic13", 256), (b"ic14", 512),
)


class IconError(Exception):
    pass


def read_png(path):
    """Returns (side, RGBA bytes) of a square, 8-bit, non-interlaced RGBA PNG."""
    with open(path, "rb") as source:
        data = source.read()
    if not data.startswith(PNG_SIGNATURE):
        raise IconError(f"{path} is not a PNG file")
    position, header, compressed = len(PNG_SIGNATURE), None, bytearray()
    while position + 8 <= len(data):
        length, kind = struct.unpack(">I4s", data[position:position + 8])
        body = data[position + 8:position + 8 + length]
        position += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            compressed += body
        elif kind == b"IEND":
            break
    if header is None:
        raise IconError(f"{path} has no IHDR chunk")
    width, height, depth, colour, _, _, interlace = header
    if (depth, colour, interlace) != (8, 6, 0):
        raise IconError(f"{path} must be 8-bit RGBA without interlacing (has depth {depth}, colour type {colour})")
    if width != height or width < 256 or width & (width - 1):
        raise IconError(f"{path} must be square with a power-of-two side of at least 256 (is {width} by {height})")
    return width, unfilter(zlib.decompress(bytes(compressed)), width, height)


def unfilter(raw, width, height):
    stride = width * 4
    pixels = bytearray(stride * height)
    previous = bytearray(stride)
    for row in range(height):
        start = row * (stride + 1)
        kind, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        if kind == 1:
            for i in range(4, stride):
                line[i] = (line[i] + line[i - 4]) & 0xFF
        elif kind == 2:
            for i in range(stride):
                line[i] = (line[i] + previous[i]) & 0xFF
        elif kind == 3:
            for i in range(stride):
                left = line[i - 4] if i >= 4 else 0
                line[i] = (line[i] + ((left + previous[i]) >> 1)) & 0xFF
        elif kind == 4:
            for i in range(stride):
                a = line[i - 4] if i >= 4 else 0
                b = previous[i]
                c = previous[i - 4] if i >= 4 else 0
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
        elif kind != 0:
            raise IconError(f"unknown PNG filter type {kind} in row {row}")
        pixels[row * stride:(row + 1) * stride] = line
        previous = line
    return pixels


def halve(pixels, side):
    """The image at half its side: each 2 by 2 block averaged, colours weighted by opacity."""
    half, stride = side // 2, side * 4
    out = bytearray(half * half * 4)
    for y in range(half):
        top, bottom = 2 * y * stride, (2 * y + 1) * stride
        for x in range(half):
            corners = (top + 8 * x, top + 8 * x + 4, bottom + 8 * x, bottom + 8 * x + 4)
            alpha = sum(pixels[c + 3] for c in corners)
            target = (y * half + x) * 4
            if alpha:
                for channel in range(3):
                    weighted = sum(pixels[c + channel] * pixels[c + 3] for c in corners)
                    out[target + channel] = (weighted + alpha // 2) // alpha
            out[target + 3] = (alpha + 2) // 4
    return out


def encode_png(pixels, side):
    stride = side * 4
    raw = b"".join(b"\x00" + bytes(pixels[row * stride:(row + 1) * stride]) for row in range(side))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    header = struct.pack(">IIBBBBB", side, side, 8, 6, 0, 0, 0)
    return PNG_SIGNATURE + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def png_sizes(path):
    """Every power-of-two size from the source's side down to 16, as PNG bytes."""
    side, pixels = read_png(path)
    images = {}
    while side >= 16:
        images[side] = encode_png(pixels, side)
        if side > 16:
            pixels = halve(pixels, side)
        side //= 2
    return images


def ico(images):
    # An ICONDIR, one ICONDIRENTRY per image (0 stands for 256), then the PNGs.
    chosen = [(size, images[size]) for size in ICO_SIZES]
    offset = 6 + 16 * len(chosen)
    directory, bodies = [struct.pack("<HHH", 0, 1, len(chosen))], []
    for size, png in chosen:
        edge = 0 if size == 256 else size
        directory.append(struct.pack("<BBBBHHII", edge, edge, 0, 0, 1, 32, len(png), offset))
        bodies.append(png)
        offset += len(png)
    return b"".join(directory + bodies)


def icns(images):
    elements = b"".join(kind + struct.pack(">I", 8 + len(images[size])) + images[size] for kind, size in ICNS_TYPES)
    return b"icns" + struct.pack(">I", 8 + len(elements)) + elements


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("source")
    parser.add_argument("--ico")
    parser.add_argument("--icns")
    parser.add_argument("--png", action="append", default=[], metavar="SIZE:PATH")
    options = parser.parse_args(argv)
    try:
        images = png_sizes(options.source)
        outputs = []
        if options.ico:
            outputs.append((options.ico, ico(images)))
        if options.icns:
            if 512 not in images:
                raise IconError(f"{options.source} must be at least 512 pixels wide for the .icns")
            outputs.append((options.icns, icns(images)))
        for request in options.png:
            size, _, path = request.partition(":")
            if not size.isdigit() or int(size) not in images or not path:
                raise IconError(f"--png {request}: give SIZE:PATH with SIZE one of {sorted(images)}")
            outputs.append((path, images[int(size)]))
    except (IconError, OSError, zlib.error) as error:
        print(f"make_icons: {error}", file=sys.stderr)
        return 1
    for path, data in outputs:
        with open(path, "wb") as target:
            target.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
