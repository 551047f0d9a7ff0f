#!/usr/bin/env python3
"""Draws icons/32x32.png: the ZOVA logo on a square tile, every pixel opaque.

The window icon and the document icon. Run from anywhere; writes next to this folder."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import logo  # noqa: E402

logo.write(32, False, "32x32.png")
