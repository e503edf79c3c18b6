#!/usr/bin/python3
"""A third-party script reaching a COM local server over the session bus, as the README tells:
creates the class by its ProgID's bus name and by its CLSID's, calls by name and by DISPID,
passes an object of its own, advises a sink and receives an event, then releases.

Usage: calc_client.py <progid bus name> <clsid bus name> <clsid> <dual iid> <events iid> <library>
Prints one line per check and 'N passed, N failed' at the end; exits non-zero on a failure.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from com_bus import (CLASS, CLASS_PATH, DBUS, DISPATCH, NOTHING, OBJECT, OWN_OBJECT_NODE, GLib, Gio, call, call_serving,  # noqa: E402
                     check, owner_of, report)


def main():
    progid_name, clsid_name, clsid, iid, events_iid, library = sys.argv[1:7]
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    interface = library + ".ITestCalc"

    # Creation by the ProgID's name (D-Bus activation starts the server) and by the CLSID's.
    (path,) = call(bus, progid_name, CLASS_PATH, CLASS, "CreateInstance", GLib.Variant("(ss)", (clsid, iid)), "(o)")
    owner = owner_of(bus, progid_name)
    (path2,) = call(bus, clsid_name, CLASS_PATH, CLASS, "CreateInstance", GLib.Variant("(ss)", (clsid, iid)), "(o)")
    check("two objects", path != path2)

    # By name (the interface's own member), by DISPID (Invoke), a property.
    (total,) = call(bus, owner, path, interface, "Add", GLib.Variant("(ii)", (40, 2)), "(i)")
    check("Add by name", total == 42)
    (dispid,) = call(bus, owner, path, DISPATCH, "GetIDsOfNames", GLib.Variant("(s)", ("add",)), "(i)")
    check("GetIDsOfNames", dispid == 1)
    result, outs = call(bus, owner, path, DISPATCH, "Invoke",
                        GLib.Variant("(iqavau)", (1, 1, [GLib.Variant("i", 5), GLib.Variant("s", "6")], [])), "(vav)")
    check("Add by DISPID", result == 11)
    call(bus, owner, path, "org.freedesktop.DBus.Properties", "Set",
         GLib.Variant("(ssv)", (interface, "Name", GLib.Variant("s", "scripted"))))
    (name,) = call(bus, owner, path, "org.freedesktop.DBus.Properties", "Get", GLib.Variant("(ss)", (interface, "Name")), "(v)")
    check("property", name == "scripted")
    has, bus_interface = call(bus, owner, path, OBJECT, "QueryInterface", GLib.Variant("(s)", (iid,)), "(bs)")
    check("QueryInterface", has and bus_interface == interface)
    has, _ = call(bus, owner, path, OBJECT, "QueryInterface", GLib.Variant("(s)", ("{00000001-0000-0000-C000-000000000046}",)), "(bs)")
    check("QueryInterface refuses", not has)

    # Wrong argument types answer the COM error, not a crash.
    try:
        call(bus, owner, path, DISPATCH, "Invoke", GLib.Variant("(iqavau)", (1, 1, [GLib.Variant("s", "x"), NOTHING], [])), "(vav)")
        check("type mismatch", False)
    except GLib.Error as error:
        check("type mismatch", "HRESULT 0x80020005" in error.message)

    # An object of the script's own, read back by the server through its getters.
    def on_call(connection, sender, object_path, interface_name, method, parameters, invocation):
        if method == "GetIDsOfNames":
            ids = {"name": 2, "add": 1}
            invocation.return_value(GLib.Variant("(i)", (ids.get(parameters.unpack()[0].lower(), -1),)))
        elif method == "Invoke":
            dispid, flags, args, positions = parameters.unpack()
            value = GLib.Variant("s", "script") if dispid == 2 else GLib.Variant("i", sum(args))
            invocation.return_value(GLib.Variant("(vav)", (value, [])))
        else:
            invocation.return_value(None)

    own_path = "/script/own"
    ids = [bus.register_object(own_path, info, on_call, None, None) for info in OWN_OBJECT_NODE.interfaces]
    # Describe takes an IDispatch, declared (so): the script's bus name and the object's path.
    answer = call_serving(bus, owner, path, interface, "Describe", GLib.Variant("((so))", ((bus.get_unique_name(), own_path),)), "(s)")
    check("own object read back: " + repr(answer), answer.get("value") == ("script/5",))
    for registration in ids:
        bus.unregister_object(registration)

    # A sink: Advise, then the event arrives as a signal.
    cookie, events_interface = call(bus, owner, path, OBJECT, "Advise", GLib.Variant("(s)", (events_iid,)), "(us)")
    heard = []

    def on_signal(connection, sender, object_path, interface_name, signal, parameters):
        heard.append((signal, parameters.unpack()))
        loop.quit()

    loop = GLib.MainLoop()
    subscription = bus.signal_subscribe(owner, events_interface, None, path, None, Gio.DBusSignalFlags.NONE, on_signal)
    call(bus, *DBUS, "GetId")  # the match is in place
    call(bus, owner, path, interface, "Fire", GLib.Variant("(i)", (9,)))
    GLib.timeout_add_seconds(20, loop.quit)
    loop.run()
    check("event heard: " + repr(heard), heard == [("Ticked", (9,))])
    call(bus, owner, path, OBJECT, "Unadvise", GLib.Variant("(u)", (cookie,)))
    bus.signal_unsubscribe(subscription)

    call(bus, owner, path, OBJECT, "Release")
    call(bus, owner, path2, OBJECT, "Release")
    try:
        call(bus, owner, path, interface, "Add", GLib.Variant("(ii)", (1, 1)), "(i)")
        check("released object gone", False)
    except GLib.Error as error:
        # Gone from the bus: the layer's own error, or the bus's for an object with no interfaces left.
        check("released object gone: " + error.message,
              any(word in error.message for word in ("0x80010108", "UnknownInterface", "UnknownObject", "UnknownMethod")))

    return report()


if __name__ == "__main__":
    sys.exit(main())
