#!/usr/bin/env python3
"""Draws icons/128x128.png: the ZOVA logo on a rounded tile.

The tray icon and the front end's logo. Run from anywhere; writes next to this folder."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import logo  # noqa: E402

logo.write(128, True, "128x128.png")
