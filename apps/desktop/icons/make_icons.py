#!/usr/bin/env python3
"""Draws Norvela's application icon (a rounded tile with lines of script and a reading
marker) and writes the PNG, ICO and ICNS files next to this script."""
import struct
import zlib
from pathlib import Path

HERE = Path(__file__).resolve().parent
TILE = (15, 118, 110)      # deep teal
LINE = (240, 253, 250)     # near-white script lines
MARK = (251, 191, 36)      # amber reading marker


def inside_rounded(x, y, size, radius):
    r = radius
    cx = min(max(x, r), size - r)
    cy = min(max(y, r), size - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def coverage(px, py, size, fn, samples=4):
    hits = 0
    for sy in range(samples):
        for sx in range(samples):
            if fn(px + (sx + 0.5) / samples, py + (sy + 0.5) / samples, size):
                hits += 1
    return hits / (samples * samples)


def tile(x, y, s):
    return inside_rounded(x, y, s, s * 0.22)


def lines(x, y, s):
    rows = [(0.30, 0.78), (0.44, 0.70), (0.58, 0.78), (0.72, 0.60)]
    h = s * 0.07
    for top, right in rows:
        cy = s * top
        if cy - h / 2 <= y <= cy + h / 2 and s * 0.30 <= x <= s * right:
            return True
    return False


def marker(x, y, s):
    # A small triangle pointing at the line being read.
    cx, cy, w = s * 0.17, s * 0.44, s * 0.09
    return cx - w / 2 <= x <= cx + w / 2 and abs(y - cy) <= (cx + w / 2 - x) * 0.9


def render(size):
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            a = coverage(px, py, size, tile)
            if a == 0:
                row += bytes((0, 0, 0, 0))
                continue
            color = TILE
            c_line = coverage(px, py, size, lines)
            c_mark = coverage(px, py, size, marker)
            mix = [TILE[i] * (1 - c_line - c_mark) + LINE[i] * c_line + MARK[i] * c_mark for i in range(3)]
            color = tuple(int(round(v)) for v in mix)
            row += bytes((*color, int(round(a * 255))))
        rows.append(bytes(row))
    return rows


def png(size):
    rows = render(size)
    raw = b"".join(b"\x00" + r for r in rows)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico(images):
    head = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries, blobs = b"", b""
    for size, data in images:
        entries += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
        blobs += data
    return head + entries + blobs


def icns(images):
    kinds = {32: b"ic11", 64: b"ic12", 128: b"ic07", 256: b"ic08"}
    body = b"".join(kinds[s] + struct.pack(">I", len(d) + 8) + d for s, d in images if s in kinds)
    return b"icns" + struct.pack(">I", len(body) + 8) + body


def main():
    cache = {s: png(s) for s in (16, 24, 32, 48, 64, 128, 256)}
    (HERE / "32x32.png").write_bytes(cache[32])
    (HERE / "128x128.png").write_bytes(cache[128])
    (HERE / "128x128@2x.png").write_bytes(cache[256])
    (HERE / "icon.ico").write_bytes(ico([(s, cache[s]) for s in (16, 24, 32, 48, 64, 256)]))
    (HERE / "icon.icns").write_bytes(icns([(s, cache[s]) for s in (32, 64, 128, 256)]))


if __name__ == "__main__":
    main()
