#!/usr/bin/python3
"""A small window at (1000, 600) that drags the given files as text/uri-list, as a file manager
would. Prints "ready" once mapped."""
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

uris = [GLib.filename_to_uri(path, None) for path in sys.argv[1:]]

window = Gtk.Window(title="drag source")
window.set_default_size(200, 100)
box = Gtk.EventBox()
box.add(Gtk.Label(label="files"))
window.add(box)
box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [Gtk.TargetEntry.new("text/uri-list", 0, 0)], Gdk.DragAction.COPY)


def on_get(widget, context, data, info, time):
    data.set_uris(uris)


box.connect("drag-data-get", on_get)
window.connect("destroy", Gtk.main_quit)
window.move(1000, 600)
window.show_all()


def announce(widget, event):
    # Mapped where the pointer will press, however long a loaded machine took to get there.
    window.disconnect(mapped)
    print("ready", flush=True)
    return False


mapped = window.connect_after("map-event", announce)
Gtk.main()
