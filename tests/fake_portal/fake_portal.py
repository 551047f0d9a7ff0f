#!/usr/bin/python3
# A stand-in for the desktop portal on a private session bus: GlobalShortcuts (with its Request
# and Session objects) and the host application registry, plus a control interface for tests.
# Prints "ready" once it owns org.freedesktop.portal.Desktop. Every call is appended to the log
# file given as the first argument, one line each: "Method sender args".
#
# Control (interface com.kemro.zova.FakePortal, object /control):
#   Set(key, value)  scenario switches, values as strings:
#     "version"         "missing" (the property read fails with InvalidArgs), "silent" (never
#                       answered) or "ok" (default)
#     "create_code"     Response code of CreateSession (default "0"); "silent": no Response
#     "bind_code"       Response code of BindShortcuts (default "0")
#     "session_handle"  "s" (default), "o", "wrong" or "none"
#     "trigger"         trigger_description given (default "Ctrl+Alt+O"); "none": no entry for our id;
#                       "other": the entry has another id
#     "bind_error"      "Name: message" answers BindShortcuts with that D-Bus error
#     "bind_silent"     "1": BindShortcuts answers but never sends its Response
#     "registry"        "ok" (default), "missing", "silent" or "Name: message" (an error reply)
#   EmitActivated(shortcut_id, token)  token "" sends an empty token, "-" none, "#5" a non-text one
#   CloseSessions()   every open session sends Closed
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

BUS = "org.freedesktop.portal.Desktop"
DESKTOP = "/org/freedesktop/portal/desktop"
GS = "org.freedesktop.portal.GlobalShortcuts"
REQUEST = "org.freedesktop.portal.Request"
SESSION = "org.freedesktop.portal.Session"
REGISTRY = "org.freedesktop.host.portal.Registry"

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
settings = {"version": "ok", "create_code": "0", "bind_code": "0", "session_handle": "s",
            "trigger": "Ctrl+Alt+O", "bind_error": "", "bind_silent": "", "registry": "ok"}
sessions = {}
log_file = open(sys.argv[1], "a")


class Log:
    def append(self, line):
        log_file.write(line + "\n")
        log_file.flush()


log = Log()


def sender_part(sender):
    return sender[1:].replace(".", "_")


def error(text):
    name, _, message = text.partition(": ")
    return dbus.exceptions.DBusException(message, name=name)


class Request(dbus.service.Object):
    def __init__(self, path):
        super().__init__(bus, path)

    @dbus.service.signal(REQUEST, signature="ua{sv}")
    def Response(self, code, results):
        pass


class Session(dbus.service.Object):
    def __init__(self, path):
        super().__init__(bus, path)
        self.path = path

    @dbus.service.method(SESSION, in_signature="", out_signature="")
    def Close(self):
        log.append("Close " + self.path)
        sessions.pop(self.path, None)

    @dbus.service.signal(SESSION, signature="a{sv}")
    def Closed(self, details):
        pass


def respond_later(path, code, results):
    request = Request(path)

    def send():
        request.Response(dbus.UInt32(code), dbus.Dictionary(results, signature="sv"))
        request.remove_from_connection()
        return False

    GLib.timeout_add(10, send)


class Desktop(dbus.service.Object):
    def __init__(self):
        super().__init__(bus, DESKTOP)

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v",
                         async_callbacks=("reply", "fail"))
    def Get(self, interface, name, reply=None, fail=None):
        log.append("Get - %s %s" % (interface, name))
        if settings["version"] == "silent":
            return
        if interface != GS or settings["version"] == "missing":
            fail(error("org.freedesktop.DBus.Error.InvalidArgs: No such interface “%s”" % interface))
            return
        reply(dbus.UInt32(1, variant_level=1))

    @dbus.service.method(GS, in_signature="a{sv}", out_signature="o", sender_keyword="sender")
    def CreateSession(self, options, sender=None):
        log.append("CreateSession %s %s %s" % (sender, options["handle_token"], options["session_handle_token"]))
        part = sender_part(sender)
        path = "%s/request/%s/%s" % (DESKTOP, part, options["handle_token"])
        session_path = "%s/session/%s/%s" % (DESKTOP, part, options["session_handle_token"])
        sessions[session_path] = Session(session_path)
        results = {}
        kind = settings["session_handle"]
        if kind == "s":
            results["session_handle"] = dbus.String(session_path)
        elif kind == "o":
            results["session_handle"] = dbus.ObjectPath(session_path)
        elif kind == "wrong":
            results["session_handle"] = dbus.String(session_path + "x")
        if settings["create_code"] != "silent":
            respond_later(path, int(settings["create_code"]), results)
        return dbus.ObjectPath(path)

    @dbus.service.method(GS, in_signature="oa(sa{sv})sa{sv}", out_signature="o", sender_keyword="sender")
    def BindShortcuts(self, session, shortcuts, parent, options, sender=None):
        described = ",".join("%s[%s|%s]" % (s[0], s[1].get("description", ""), s[1].get("preferred_trigger", ""))
                             for s in shortcuts)
        log.append("BindShortcuts %s %s %s '%s'" % (sender, session, described, parent))
        if settings["bind_error"]:
            raise error(settings["bind_error"])
        path = "%s/request/%s/%s" % (DESKTOP, sender_part(sender), options["handle_token"])
        trigger = settings["trigger"]
        entries = []
        if trigger != "none":
            ident = "another-shortcut" if trigger == "other" else "zova-game-overlay"
            entries.append(dbus.Struct((ident, dbus.Dictionary(
                {"description": "Toggle ZOVA game overlay",
                 "trigger_description": "Ctrl+Alt+O" if trigger == "other" else trigger}, signature="sv"))))
        if not settings["bind_silent"]:
            respond_later(path, int(settings["bind_code"]),
                          {"shortcuts": dbus.Array(entries, signature="(sa{sv})")})
        return dbus.ObjectPath(path)

    @dbus.service.signal(GS, signature="osta{sv}")
    def Activated(self, session, shortcut_id, timestamp, options):
        pass

    @dbus.service.method(REGISTRY, in_signature="sa{sv}", out_signature="", sender_keyword="sender",
                         async_callbacks=("reply", "fail"))
    def Register(self, app_id, options, sender=None, reply=None, fail=None):
        log.append("Register %s %s" % (sender, app_id))
        mode = settings["registry"]
        if mode == "ok":
            reply()
        elif mode == "missing":
            fail(error("org.freedesktop.DBus.Error.UnknownMethod: No such interface"))
        elif mode != "silent":
            fail(error(mode))


class Control(dbus.service.Object):
    def __init__(self):
        super().__init__(bus, "/control")

    @dbus.service.method("com.kemro.zova.FakePortal", in_signature="ss", out_signature="")
    def Set(self, key, value):
        settings[key] = value

    @dbus.service.method("com.kemro.zova.FakePortal", in_signature="ss", out_signature="")
    def EmitActivated(self, shortcut_id, token):
        options = {}
        if token.startswith("#"):
            options["activation_token"] = dbus.UInt32(int(token[1:]))
        elif token != "-":
            options["activation_token"] = dbus.String(token)
        session = next(iter(sessions), DESKTOP + "/session/none/none")
        desktop.Activated(dbus.ObjectPath(session), shortcut_id, dbus.UInt64(0),
                          dbus.Dictionary(options, signature="sv"))

    @dbus.service.method("com.kemro.zova.FakePortal", in_signature="", out_signature="")
    def CloseSessions(self):
        for session in list(sessions.values()):
            session.Closed(dbus.Dictionary({}, signature="sv"))
        sessions.clear()


desktop = Desktop()
control = Control()
name = dbus.service.BusName(BUS, bus, do_not_queue=True)
print("ready", flush=True)
GLib.MainLoop().run()
