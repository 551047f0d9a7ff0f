#!/usr/bin/python3
"""Prints every start-up notification message (_NET_STARTUP_INFO on the root window of $DISPLAY),
one line each, after a first line "watching"."""
from Xlib import X, display

d = display.Display()
root = d.screen().root
root.change_attributes(event_mask=X.PropertyChangeMask)  # where they are sent
begin = d.intern_atom("_NET_STARTUP_INFO_BEGIN")
more = d.intern_atom("_NET_STARTUP_INFO")
d.sync()
print("watching", flush=True)
text = b""
while True:
    event = d.next_event()
    if event.type != X.ClientMessage or event.client_type not in (begin, more):
        continue
    if event.client_type == begin:
        text = b""
    text += bytes(event.data[1])
    if b"\0" in text:
        print(text.split(b"\0")[0].decode("utf-8", "replace"), flush=True)
        text = b""
