#!/usr/bin/env python3
"""Draws icons/256x256.png: the ZOVA logo on a rounded tile.

The icon of the desktop entry written under Wayland. Run from anywhere; writes next to this folder."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import logo  # noqa: E402

logo.write(256, True, "256x256.png")
