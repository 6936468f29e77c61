#!/usr/bin/env python3
"""Reads a window's picture (binary PPM, as zqd-xprobe writes it) for the window
tests. Standard library only.

  picture.py ring FILE SCALE   which button of the bottom row shows the focus
                               ring: left, right or none
  picture.py edge FILE         the mean width, in pixels, of the warning
                               picture's outer edge (background to outline)
  picture.py bar FILE          how much of the progress bar is filled, in percent,
                               or none
"""
import sys


def read_ppm(path):
    data = open(path, 'rb').read()
    magic, size, depth, pixels = data.split(b'\n', 3)
    assert magic == b'P6' and depth == b'255', path
    width, height = map(int, size.split())
    return width, height, pixels


class Picture:
    def __init__(self, path):
        self.width, self.height, self.pixels = read_ppm(path)

    def rgb(self, x, y):
        i = (y * self.width + x) * 3
        return tuple(self.pixels[i:i + 3])

    def luminance(self, x, y):
        r, g, b = self.rgb(x, y)
        return 0.299 * r + 0.587 * g + 0.114 * b


def is_ring_blue(rgb):
    # The ring's colour is 0x529CE7; the button body around it is grey.
    r, g, b = rgb
    return b > 180 and b - r > 80


def ring(path, scale):
    """The window's content is 420 x 170 at SCALE; the buttons are 100 x 20 at
    (190, 130) and (300, 130), with the ring along the inside of the outline.
    The window may add a border around the content: it is found from the size."""
    p = Picture(path)
    border_x = (p.width - round(420 * scale)) // 2
    border_y = (p.height - round(170 * scale)) // 2
    found = []
    for name, left in (('left', 190), ('right', 300)):
        # Down the middle of the button's top edge: the ring lies a pixel or two in.
        x = border_x + round((left + 50) * scale)
        top = border_y + round(130 * scale)
        if any(is_ring_blue(p.rgb(x, top + dy)) for dy in range(round(4 * scale))):
            found.append(name)
    return ' '.join(found) if found else 'none'


def edge(path):
    p = Picture(path)

    def yellow(x, y):
        r, g, b = p.rgb(x, y)
        return r > 200 and g > 150 and b < 80

    # The picture sits in the left quarter of the window.
    cells = [(x, y) for y in range(p.height) for x in range(p.width // 4) if yellow(x, y)]
    if not cells:
        return 'none'
    top = min(y for _, y in cells)
    bottom = max(y for _, y in cells)
    background = p.luminance(0, p.height - 1)
    widths = []
    # Along the rows of the middle third, from the left: background, a ramp,
    # then the black outline. The ramp is what a soft picture widens.
    for y in range(top + (bottom - top) // 3, top + 2 * (bottom - top) // 3):
        x = 0
        while x < p.width // 4 and p.luminance(x, y) > 0.9 * background:
            x += 1
        n = 0
        while x < p.width // 4 and p.luminance(x, y) > 0.1 * background:
            n += 1
            x += 1
        widths.append(n)
    return '%.2f' % (sum(widths) / len(widths))


def bar(path):
    """The bar lies at (20, 75, 380, 20) of the 420 x 170 content, near-black
    with a grey fill inside a 2-pixel frame and a white caption: the fill is
    read along its upper third. 'none' when no bar is shown."""
    p = Picture(path)
    border_x = (p.width - 420) // 2
    border_y = (p.height - 170) // 2
    y = border_y + 80
    if p.luminance(border_x + 20, y) > 30:
        return 'none'
    filled = sum(1 for x in range(border_x + 22, border_x + 398) if 60 < p.luminance(x, y) < 200)
    return str(round(100 * filled / 376))


if __name__ == '__main__':
    if len(sys.argv) == 4 and sys.argv[1] == 'ring':
        print(ring(sys.argv[2], float(sys.argv[3])))
    elif len(sys.argv) == 3 and sys.argv[1] == 'edge':
        print(edge(sys.argv[2]))
    elif len(sys.argv) == 3 and sys.argv[1] == 'bar':
        print(bar(sys.argv[2]))
    else:
        sys.exit(__doc__)
