#!/usr/bin/env python3
"""Watches the first frames of the window titled argv[1] on $DISPLAY.

Prints "watching" once connected, then, from the moment the window is mapped until stdin
closes, grabs a strip across the window every few milliseconds and prints one line per grab:
the share (0..1) of its pixels brighter than mid grey.
"""
import select
import sys

from Xlib import X, display

title = sys.argv[1]
d = display.Display()
root = d.screen().root
print("watching", flush=True)


def find(window):
    """The mapped window with that title (the toolkit keeps unmapped helpers of the same name)."""
    try:
        if window.get_wm_name() == title and window.get_attributes().map_state == X.IsViewable:
            return window
        for child in window.query_tree().children:
            found = find(child)
            if found:
                return found
    except Exception:
        pass
    return None


def bright_share(window):
    # A strip across the middle of the window (through the sidebar and the content), read from
    # the screen: a window's own image must lie wholly on the screen.
    geometry = window.get_geometry()
    origin = window.translate_coords(root, 0, 0)
    left, top = -origin.x, -origin.y
    screen = d.screen()
    width = min(geometry.width, screen.width_in_pixels - left)
    y, rows = top + geometry.height // 2, 8
    image = root.get_image(left, y, width, rows, X.ZPixmap, 0xFFFFFFFF)
    data = image.data
    bright = total = 0
    for i in range(0, len(data) - 3, 4 * 3):  # every third pixel (BGRX)
        total += 1
        if data[i] + data[i + 1] + data[i + 2] > 3 * 128:
            bright += 1
    return bright / total if total else 0.0


window = None
while True:
    if select.select([sys.stdin], [], [], 0.005)[0] and not sys.stdin.readline():
        break
    if window is None:
        window = find(root)
        continue
    try:
        print("%.3f" % bright_share(window), flush=True)
    except Exception:
        continue
