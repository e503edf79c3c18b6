#!/usr/bin/python3
"""A third-party script using ComBridge over the session bus: the bus starts the runtime's host for
COMSessionManager (D-Bus activation), the script creates it by ProgID and by CLSID, finds members
by name, calls by DISPID, advises the events interface, releases, stops the host and sees every
bus name of the class go.

Prints one line per failed check and 'N passed, N failed'; exits non-zero on a failure.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from combridge_bus import Gio, GLib, call, check, owner_of, report, stop_host  # noqa: E402

CLSID = "{6941A5F3-9F47-4787-9AB1-11CC72204122}"
IID_DISPATCH = "{00020400-0000-0000-C000-000000000046}"
IID_MANAGER = "{AFE102BA-4F3E-48D5-9FBF-6C65ECB48E99}"
IID_EVENTS = "{8B66F90B-8B79-47F9-9EDE-3E9FCBEB1639}"
NAMES = ("Velmora.COMSessionManager", "com.velmora.Com.Clsid.C6941A5F39F4747879AB111CC72204122")

def main():
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    check("nothing runs before the first client", owner_of(bus, NAMES[0]) == "")
    paths = []
    for name in NAMES:
        (path,) = call(bus, name, "/com/velmora/Com/ClassObject", "com.velmora.Com.ClassObject", "CreateInstance",
                       GLib.Variant("(ss)", (CLSID, IID_DISPATCH)), "(o)")
        paths.append(path)
    host = owner_of(bus, NAMES[0])
    check("one host serves both names", host != "" and owner_of(bus, NAMES[1]) == host)
    path = paths[0]
    for member, dispid in (("Register", 1), ("unregister", 2), ("UserPreference", 3), ("CallManagerState", 4)):
        got = call(bus, host, path, "com.velmora.Com.Dispatch", "GetIDsOfNames", GLib.Variant("(s)", (member,)), "(i)")[0]
        check("DISPID of " + member, got == dispid)
    has, interface = call(bus, host, path, "com.velmora.Com.Object", "QueryInterface", GLib.Variant("(s)", (IID_MANAGER,)), "(bs)")
    check("QueryInterface", has and interface == "Trillo3GCOMServerLib.ICOMSessionManager")
    # By DISPID: the call-manager state object, and a wrong argument type refused.
    (state, _) = call(bus, host, path, "com.velmora.Com.Dispatch", "Invoke", GLib.Variant("(iqavau)", (4, 2, [], [])), "(vav)")
    check("CallManagerState answers an object: " + repr(state), state[0] == host and state[1].startswith("/com/velmora/Com/obj/"))
    call(bus, host, state[1], "com.velmora.Com.Object", "Release")
    try:
        call(bus, host, path, "com.velmora.Com.Dispatch", "Invoke", GLib.Variant("(iqavau)", (2, 1, [GLib.Variant("i", 1)], [])), "(vav)")
        check("type mismatch", False)
    except GLib.Error as error:
        check("type mismatch: " + error.message, "HRESULT 0x80020005" in error.message)
    cookie, events = call(bus, host, path, "com.velmora.Com.Object", "Advise", GLib.Variant("(s)", (IID_EVENTS,)), "(us)")
    check("advised", cookie != 0 and events == "Trillo3GCOMServerLib.ICOMSessionManagerEvents")
    call(bus, host, path, "com.velmora.Com.Object", "Unadvise", GLib.Variant("(u)", (cookie,)))
    for each in paths:
        call(bus, host, each, "com.velmora.Com.Object", "Release")

    # The host stops (ComBridge's exit revokes the class objects): every name of the class goes.
    check("names gone after exit", stop_host(bus, host, lambda pid: not any(owner_of(bus, name) for name in NAMES)))
    return report()


if __name__ == "__main__":
    sys.exit(main())
