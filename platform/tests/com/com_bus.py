"""What the COM layer's bus scripts share (scripts reaching local servers as a third party would):
counted checks, calls on the session bus, the owner of a name, a call during which the server
calls back into the script's own objects, and the bus shape of such an object."""
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

TIMEOUT_MS = 60000
OBJECT = "com.velmora.Com.Object"
DISPATCH = "com.velmora.Com.Dispatch"
CLASS = "com.velmora.Com.ClassObject"
CLASS_PATH = "/com/velmora/Com/ClassObject"
PROPERTIES = "org.freedesktop.DBus.Properties"
DBUS = ("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus")
NOTHING = GLib.Variant("a{sv}", {})

# An object of a script's own as the layer reads it: IDispatch by name and DISPID, and its lifetime.
OWN_OBJECT_NODE = Gio.DBusNodeInfo.new_for_xml(
    "<node><interface name='com.velmora.Com.Dispatch'>"
    "<method name='GetIDsOfNames'><arg name='name' type='s' direction='in'/><arg type='i' direction='out'/></method>"
    "<method name='Invoke'><arg type='i' direction='in'/><arg type='q' direction='in'/><arg type='av' direction='in'/>"
    "<arg type='au' direction='in'/><arg type='v' direction='out'/><arg type='av' direction='out'/></method>"
    "</interface><interface name='com.velmora.Com.Object'><method name='Release'/><method name='AddRef'/></interface></node>")

counts = {"passed": 0, "failed": 0}


def check(what, condition):
    counts["passed" if condition else "failed"] += 1
    if not condition:
        print("FAILED: " + what, file=sys.stderr)
    return condition


def report():
    """Prints the counts; the script's exit code."""
    print("%d passed, %d failed" % (counts["passed"], counts["failed"]))
    return 0 if counts["failed"] == 0 else 1


def call(bus, name, path, interface, member, args=None, reply=None):
    return bus.call_sync(name, path, interface, member, args, GLib.VariantType(reply) if reply else None,
                         Gio.DBusCallFlags.NONE, TIMEOUT_MS, None).unpack()


def owner_of(bus, name):
    try:
        return call(bus, *DBUS, "GetNameOwner", GLib.Variant("(s)", (name,)), "(s)")[0]
    except GLib.Error:
        return ""


def call_serving(bus, name, path, interface, member, args, reply):
    """A call during which the server calls back into this script's own objects: the loop serves
    them until the answer comes. {"value": ...} or {"error": message}."""
    loop = GLib.MainLoop()
    answer = {}

    def finished(source, result):
        try:
            answer["value"] = source.call_finish(result).unpack()
        except GLib.Error as error:
            answer["error"] = error.message
        loop.quit()

    bus.call(name, path, interface, member, args, GLib.VariantType(reply) if reply else None, Gio.DBusCallFlags.NONE,
             TIMEOUT_MS, None, finished)
    loop.run()
    return answer
