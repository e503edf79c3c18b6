#!/usr/bin/python3
"""A script of another program reaching the main job's COM classes over the session bus, as README.md
("COM local servers on the session bus") tells: it creates a class's object through the class's
bus name (the bus starts a registered server that does not run yet) and uses it.

Usage: com_client.py session <name>   COMSessionManager: registers a session by that name, which
                                      is then the runtime's (trilloctl sessions lists it)
       com_client.py create <ProgID> <CLSID>   creates an object of that class
Prints "ready" once done, then answers "owner" on its standard input with the unique bus name
that serves the class, and keeps its objects until its standard input ends.
"""
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

IID_DISPATCH = "{00020400-0000-0000-C000-000000000046}"
SESSION_MANAGER = ("Velmora.COMSessionManager", "{6941A5F3-9F47-4787-9AB1-11CC72204122}")
TIMEOUT_MS = 30000


def call(bus, name, path, interface, member, arguments, reply):
    return bus.call_sync(name, path, interface, member, arguments, GLib.VariantType(reply),
                         Gio.DBusCallFlags.NONE, TIMEOUT_MS, None).unpack()


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "session":
        prog_id, clsid = SESSION_MANAGER
    elif len(sys.argv) == 4 and sys.argv[1] == "create":
        prog_id, clsid = sys.argv[2], sys.argv[3]
    else:
        print(__doc__, file=sys.stderr)
        return 2
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    (path,) = call(bus, prog_id, "/com/velmora/Com/ClassObject", "com.velmora.Com.ClassObject", "CreateInstance",
                   GLib.Variant("(ss)", (clsid, IID_DISPATCH)), "(o)")
    (owner,) = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
                    GLib.Variant("(s)", (prog_id,)), "(s)")
    objects = [path]
    if sys.argv[1] == "session":
        (session,) = call(bus, owner, path, "Trillo3GCOMServerLib.ICOMSessionManager", "Register",
                          GLib.Variant("(s)", (sys.argv[2],)), "((so))")
        objects.insert(0, session[1])
    print("ready", flush=True)
    for line in sys.stdin:
        print(owner if line.strip() == "owner" else "ERROR unknown command", flush=True)
    for done in objects:
        call(bus, owner, done, "com.velmora.Com.Object", "Release", None, "()")
    return 0


if __name__ == "__main__":
    sys.exit(main())
