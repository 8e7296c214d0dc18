#!/usr/bin/env python3
"""What a picture of telvor-query history --plot shows, for the test to check.

    plot_facts.py FILE.svg FILE.png

Parses the SVG as XML (a failure ends with status 1), then reads the PNG that
rsvg-convert made of it with a small reader of its own (zlib and struct; 8-bit RGB
or RGBA, not interlaced) and prints one fact a line:

    title TEXT                   the first text of the picture
    text TEXT                    every text
    area X0 Y0 X1 Y1             the plot's frame (the rectangle with no fill)
    line COLOUR rows TOP BOTTOM runs X0-X1 ... gaps BACKGROUND
                                 for each polyline colour, in order: the rows and
                                 column runs (inside the frame) of pixels near that
                                 colour, runs apart by 3 pixels or less merged;
                                 the share of background pixels between its runs
                                 in its rows (1.00 when it has one run)
    stray COLOUR N               pixels near the colour inside the frame, but
                                 outside its rows

A pixel is near a colour within a distance of 80 in RGB (the smoothing of a
line's edges makes them lighter); background is white or the light grey grid
(every channel 200 or more).
"""
import struct
import sys
import xml.etree.ElementTree as ET
import zlib

SVG = "{http://www.w3.org/2000/svg}"
NEAR = 80


def read_png(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        sys.exit("%s: not a PNG" % path)
    at, idat, width, height, kind = 8, b"", 0, 0, 0
    while at + 8 <= len(data):
        length, tag = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if tag == b"IHDR":
            width, height, depth, kind, _, _, interlace = struct.unpack(">IIBBBBB", body)
            if depth != 8 or kind not in (2, 6) or interlace != 0:
                sys.exit("%s: a PNG form this reader does not take" % path)
        elif tag == b"IDAT":
            idat += body
        at += 12 + length
    bpp = 4 if kind == 6 else 3
    raw = zlib.decompress(idat)
    stride = width * bpp
    rows, prev = [], bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        filt, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if filt == 1:
                line[i] = (line[i] + a) & 0xFF
            elif filt == 2:
                line[i] = (line[i] + b) & 0xFF
            elif filt == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif filt == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[i] = (line[i] + pred) & 0xFF
        rows.append([tuple(line[x * bpp:x * bpp + 3]) for x in range(width)])
        prev = line
    return rows


def rgb(text):
    return tuple(int(text[i:i + 2], 16) for i in (1, 3, 5))


def near(p, c):
    return sum((p[i] - c[i]) ** 2 for i in range(3)) <= NEAR * NEAR


def runs_of(columns):
    runs = []
    for x in sorted(columns):
        if runs and x - runs[-1][1] <= 4:
            runs[-1][1] = x
        else:
            runs.append([x, x])
    return runs


def main():
    try:
        root = ET.parse(sys.argv[1]).getroot()
    except ET.ParseError as e:
        print("svg does not parse: %s" % e)
        return 1
    texts = ["".join(t.itertext()) for t in root.iter(SVG + "text")]
    print("title %s" % (texts[0] if texts else ""))
    for t in texts:
        print("text %s" % t)
    frame = [r for r in root.iter(SVG + "rect") if r.get("fill") == "none"][0]
    x0, y0 = int(float(frame.get("x"))) + 2, int(float(frame.get("y"))) + 2
    x1 = int(float(frame.get("x")) + float(frame.get("width"))) - 2
    y1 = int(float(frame.get("y")) + float(frame.get("height"))) - 2
    print("area %d %d %d %d" % (x0, y0, x1, y1))
    colours = []
    for p in root.iter(SVG + "polyline"):
        if p.get("stroke") not in colours:
            colours.append(p.get("stroke"))
    png = read_png(sys.argv[2])
    for name in colours:
        c = rgb(name)
        hits = [(x, y) for y in range(y0, y1) for x in range(x0, x1) if near(png[y][x], c)]
        if not hits:
            print("line %s rows - - runs gaps 0" % name)
            continue
        top, bottom = min(y for _, y in hits), max(y for _, y in hits)
        runs = runs_of({x for x, _ in hits})
        between = [png[y][x] for a, b in zip(runs, runs[1:]) for x in range(a[1] + 1, b[0])
                   for y in range(top, bottom + 1)]
        share = sum(1 for p in between if min(p) >= 200) / len(between) if between else 1.0
        print("line %s rows %d %d runs %s gaps %.2f"
              % (name, top, bottom, " ".join("%d-%d" % (a, b) for a, b in runs), share))
        stray = sum(1 for y in range(y0, y1) if y < top or y > bottom
                    for x in range(x0, x1) if near(png[y][x], c))
        print("stray %s %d" % (name, stray))
    return 0


if __name__ == "__main__":
    sys.exit(main())
