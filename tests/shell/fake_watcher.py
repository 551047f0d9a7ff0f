#!/usr/bin/python3
"""A StatusNotifierWatcher for tests, on the session bus.

fake_watcher.py <host-registered: true|false> <reply-delay-ms>
Prints one line "ready" once it owns the name, then "item <sender> <path>" per registration."""
import sys
import time

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

IFACE = "org.kde.StatusNotifierWatcher"


class Watcher(dbus.service.Object):
    def __init__(self, bus, registered, delay_ms):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.registered = registered
        self.delay = delay_ms / 1000.0
        self.items = []

    @dbus.service.method(IFACE, in_signature="s", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        path = service if service.startswith("/") else "/StatusNotifierItem"
        self.items.append(sender + path)
        print("item", sender, path, flush=True)
        self.StatusNotifierItemRegistered(sender + path)

    @dbus.service.method(IFACE, in_signature="s")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(IFACE, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        if self.delay:
            time.sleep(self.delay)
        return self.GetAll(interface)[name]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {
            "IsStatusNotifierHostRegistered": dbus.Boolean(self.registered),
            "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
            "ProtocolVersion": dbus.Int32(0),
        }


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    watcher = Watcher(bus, sys.argv[1] == "true", int(sys.argv[2]))
    name = dbus.service.BusName(IFACE, bus)
    print("ready", flush=True)
    GLib.MainLoop().run()


main()
