#!/usr/bin/python3
"""Holds Ctrl+Shift+F12 on the root window, as another program would. Prints "grabbed", then
waits until stdin closes."""
import sys

from Xlib import X, XK, display

d = display.Display()
root = d.screen().root
keycode = d.keysym_to_keycode(XK.string_to_keysym("F12"))
root.grab_key(keycode, X.ControlMask | X.ShiftMask, True, X.GrabModeAsync, X.GrabModeAsync)
d.sync()
print("grabbed", flush=True)
sys.stdin.read()
