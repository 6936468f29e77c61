#!/usr/bin/env python3
"""Draws zqd-updater.svg, the application icon: a dark DJ controller seen from
above, its two platters and crossfader, with a round green badge carrying a
downward arrow onto a chip, for "new firmware goes in". 128 x 128 user units,
scalable (hicolor/scalable/apps). Standard library only.

    python3 Resources/scripts/draw_icon.py > Resources/zqd-updater.svg
"""
import sys

SIZE = 128


def f(v):
    """Numbers as short as they can be, so the file stays stable and small."""
    return ("%.2f" % v).rstrip("0").rstrip(".")


def rect(x, y, w, h, r, fill, extra=""):
    return '<rect x="%s" y="%s" width="%s" height="%s" rx="%s" fill="%s"%s/>' % (
        f(x), f(y), f(w), f(h), f(r), fill, extra)


def circle(cx, cy, r, fill, extra=""):
    return '<circle cx="%s" cy="%s" r="%s" fill="%s"%s/>' % (f(cx), f(cy), f(r), fill, extra)


def platter(cx, cy):
    parts = [circle(cx, cy, 21, "url(#platter)", ' stroke="#0e1013" stroke-width="1.5"')]
    # Grooves, then the centre cap and the position marker.
    for r in (17, 13.5, 10):
        parts.append(circle(cx, cy, r, "none", ' stroke="#4a5058" stroke-width="0.8"'))
    parts.append(circle(cx, cy, 4.5, "#c9ced6"))
    parts.append(rect(cx - 1.2, cy - 20, 2.4, 7, 1.2, "#38b6ff"))
    return parts


def badge(cx, cy):
    # A chip with its pins, an arrow pointing down into it, on a green disc.
    parts = [circle(cx, cy, 19, "#2e9d4f", ' stroke="#ffffff" stroke-width="3"')]
    chip_w, chip_h = 16, 9
    cy_chip = cy + 6
    for i in range(4):
        x = cx - chip_w / 2 + 2 + i * 4
        parts.append(rect(x - 0.9, cy_chip - chip_h / 2 - 2.2, 1.8, chip_h + 4.4, 0.6, "#d8f0de"))
    parts.append(rect(cx - chip_w / 2, cy_chip - chip_h / 2, chip_w, chip_h, 1.5, "#ffffff"))
    arrow = [
        (cx - 3, cy - 13), (cx + 3, cy - 13), (cx + 3, cy - 6),
        (cx + 7.5, cy - 6), (cx, cy + 1.5), (cx - 7.5, cy - 6), (cx - 3, cy - 6),
    ]
    points = " ".join("%s,%s" % (f(x), f(y)) for x, y in arrow)
    parts.append('<polygon points="%s" fill="#ffffff" stroke="#2e9d4f" stroke-width="1"/>' % points)
    return parts


def main():
    out = [
        '<?xml version="1.0" encoding="UTF-8"?>',
        '<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" viewBox="0 0 %d %d">' % (SIZE, SIZE, SIZE, SIZE),
        "<title>ZQD-4400 Firmware Updater</title>",
        "<defs>",
        '<linearGradient id="body" x1="0" y1="0" x2="0" y2="1">'
        '<stop offset="0" stop-color="#3b4048"/><stop offset="1" stop-color="#1c1f24"/></linearGradient>',
        '<radialGradient id="platter" cx="0.4" cy="0.35" r="0.7">'
        '<stop offset="0" stop-color="#5b616b"/><stop offset="1" stop-color="#23272d"/></radialGradient>',
        "</defs>",
        # Shadow, then the controller's body and its top plate.
        rect(8, 30, 112, 70, 12, "#000000", ' opacity="0.25"'),
        rect(6, 26, 112, 70, 12, "url(#body)", ' stroke="#111317" stroke-width="2"'),
        rect(12, 32, 100, 58, 8, "none", ' stroke="#555b64" stroke-width="1"'),
    ]
    out += platter(34, 58)
    out += platter(90, 58)
    # Mixer strip: two faders and the crossfader between the platters.
    out.append(rect(58, 36, 8, 38, 2, "#14161a"))
    for x, y in ((59.5, 44), (59.5, 58)):
        out.append(rect(x - 2.5, y, 10, 4, 1, "#e7e9ec"))
    out.append(rect(50, 80, 24, 4, 2, "#14161a"))
    out.append(rect(59, 78.5, 6, 7, 1.2, "#e7e9ec"))
    out += badge(100, 100)
    out.append("</svg>")
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
