#!/usr/bin/python3
"""A third-party softphone script using ComBridge's sessions over the session bus, the runtime's host
started by D-Bus activation and driven with trilloctl: it registers a session, reports calls through
the call command with call and contact objects of its own, and hears the headset's requests on its
sink; a second client advised on the same session hears them too. Then the user preferences and the
call-manager state, and the session's end.

Usage: combridge_session_client.py <trilloctl>
Prints one line per failed check and 'N passed, N failed'; exits non-zero on a failure.
"""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from combridge_bus import (LIB, OBJECT, OWN_OBJECT_NODE, PROPERTIES, Ctl, Gio, GLib, Sink, call, call_serving, check, get,  # noqa: E402
                           owner_of, release, report, second_connection, stop_host)

CLSID = "{6941A5F3-9F47-4787-9AB1-11CC72204122}"
IID_DISPATCH = "{00020400-0000-0000-C000-000000000046}"
IID_CALL_EVENTS = "{9B8AA9B1-8AD6-43E9-B52A-023ED04DD0F1}"
control = None


class OwnObject:
    """An object of the script's own, read by the server through IDispatch by DISPID."""

    def __init__(self, bus, path, values):
        self.path = path
        self.values = values  # DISPID -> GLib.Variant
        self.ids = [bus.register_object(path, info, self.on_call, None, None) for info in OWN_OBJECT_NODE.interfaces]
        self.bus = bus

    def on_call(self, connection, sender, object_path, interface_name, method, parameters, invocation):
        if method == "Invoke":
            dispid = parameters.unpack()[0]
            if dispid in self.values:
                invocation.return_value(GLib.Variant("(vav)", (self.values[dispid], [])))
            else:
                invocation.return_dbus_error("com.velmora.Com.Error", "HRESULT 0x80020003: no such member")
        elif method == "GetIDsOfNames":
            invocation.return_value(GLib.Variant("(i)", (-1,)))
        else:
            invocation.return_value(None)

    def reference(self):
        return (self.bus.get_unique_name(), self.path)

    def close(self):
        for registration in self.ids:
            self.bus.unregister_object(registration)


def main():
    global control
    control = Ctl(sys.argv[1])
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    (manager,) = call(bus, "Velmora.COMSessionManager", "/com/velmora/Com/ClassObject", "com.velmora.Com.ClassObject",
                      "CreateInstance", GLib.Variant("(ss)", (CLSID, IID_DISPATCH)), "(o)")
    host = owner_of(bus, "Velmora.COMSessionManager")
    control("attach", "usb")

    # A session of the script's softphone and its call command.
    ((_, session),) = call(bus, host, manager, LIB + "ICOMSessionManager", "Register", GLib.Variant("(s)", ("PySoftphone",)), "((so))")
    check("session name", get(bus, host, session, "ICOMSession", "PluginName") == "PySoftphone")
    ((_, command),) = call(bus, host, session, LIB + "ICOMSession", "GetCallCommand", None, "((so))")

    # This client and a second one, each advised on the session.
    mine = Sink(bus, host, session, IID_CALL_EVENTS)
    other_bus = second_connection()
    call(other_bus, host, session, OBJECT, "AddRef")
    other = Sink(other_bus, host, session, IID_CALL_EVENTS)

    # A call and a contact of the script's own, read back by the server.
    the_call = OwnObject(bus, "/script/call", {1: GLib.Variant("i", 5), 2: GLib.Variant("i", 0), 3: GLib.Variant("b", False)})
    contact = OwnObject(bus, "/script/contact", {1: GLib.Variant("s", "Ada Py"), 2: GLib.Variant("s", ""), 3: GLib.Variant("i", 0),
                                                4: GLib.Variant("s", ""), 5: GLib.Variant("s", "555 0199"), 6: GLib.Variant("s", ""),
                                                7: GLib.Variant("s", ""), 8: GLib.Variant("s", ""), 9: GLib.Variant("s", "")})
    answer = call_serving(bus, host, command, LIB + "ICOMCallCommand", "IncomingCall",
                          GLib.Variant("((so)(so)ii)", (the_call.reference(), contact.reference(), 2, 1)), None)
    check("IncomingCall: " + repr(answer), "error" not in answer)
    check("the runtime recorded the incoming call", control.journaled("call-command PySoftphone IncomingCall call=5 tone=0 result=0"))
    calls = json.loads(control("calls") or "[]")
    check("the runtime's call: " + repr(calls), len(calls) == 1 and calls[0].get("callId") == 5 and calls[0].get("route") == 1
          and calls[0].get("contactName") == "Ada Py" and calls[0].get("contactNumber") == "555 0199")

    # A call object that names nothing is refused where it arrives, and no call appears: a name nobody
    # owns, a unique name not on the bus, a path this script does not serve.
    for phantom in (("Velmora.NoSuchClient", "/script/call"), (":1.9999", "/script/call"), (bus.get_unique_name(), "/script/nothing")):
        answer = call_serving(bus, host, command, LIB + "ICOMCallCommand", "IncomingCall",
                              GLib.Variant("((so)(so)ii)", (phantom, ("", "/"), 2, 1)), None)
        check("a phantom call is refused: " + repr(phantom) + " " + repr(answer), "HRESULT 0x80010108" in answer.get("error", ""))
    check("still one call", len(json.loads(control("calls") or "[]")) == 1)

    # The headset's talk button: both clients hear the request with its argument object.
    control("press", "-", "talk")
    for name, sink, connection in (("this client", mine, bus), ("the other client", other, other_bus)):
        event, reference = sink.next()
        args = reference[1] if reference else None
        check(name + " heard onCallStateChanged: " + repr(event), event == "onCallStateChanged")
        if args:
            check(name + ": the call state is accept", get(connection, host, args, "ICOMCallEventArgs", "CallState") == 1)
            (_, event_call) = get(connection, host, args, "ICOMCallEventArgs", "call")
            check(name + ": the call's id", get(connection, host, event_call, "ICOMCall", "Id") == 5)
            check(name + ": the call's source", get(connection, host, args, "ICOMCallEventArgs", "CallSource") == "PySoftphone")
            release(connection, host, event_call)
            release(connection, host, args)

    # Answered, held, resumed, terminated; an outgoing call.
    for method in ("AnsweredCall", "HoldCall", "ResumeCall", "TerminateCall"):
        answer = call_serving(bus, host, command, LIB + "ICOMCallCommand", method, GLib.Variant("((so))", (the_call.reference(),)), None)
        check(method + ": " + repr(answer), "error" not in answer)
        check(method + " recorded", control.journaled("call-command PySoftphone " + method + " call=5 result=0"))
    answer = call_serving(bus, host, command, LIB + "ICOMCallCommand", "OutgoingCall",
                          GLib.Variant("((so)(so)i)", (the_call.reference(), ("", "/"), 0)), None)
    check("OutgoingCall: " + repr(answer), "error" not in answer)
    check("OutgoingCall recorded", control.journaled("call-command PySoftphone OutgoingCall call=5 result=0"))

    # The call-manager state lists the call with its source.
    (state,) = call(bus, host, manager, PROPERTIES, "Get", GLib.Variant("(ss)", (LIB + "ICOMSessionManager", "CallManagerState")), "(v)")
    listed = get(bus, host, state[1], "ICOMCallManagerState", "Calls")
    check("one call listed: " + repr(listed), len(listed) == 1)
    for (_, info) in listed:
        check("listed call's source", get(bus, host, info, "ICOMCallInfo", "CallSource") == "PySoftphone")
        check("listed call's id", get(bus, host, info, "ICOMCallInfo", "CallId") == 5)
        release(bus, host, info)
    release(bus, host, state[1])

    # User preferences read and written.
    (preferences,) = call(bus, host, manager, PROPERTIES, "Get", GLib.Variant("(ss)", (LIB + "ICOMSessionManager", "UserPreference")), "(v)")
    call(bus, host, preferences[1], PROPERTIES, "Set", GLib.Variant("(ssv)", (LIB + "ICOMUserPreference", "DonAction", GLib.Variant("s", "busy"))))
    check("DonAction read back", get(bus, host, preferences[1], "ICOMUserPreference", "DonAction") == "busy")
    check("the runtime keeps it", '"busy"' in control("prefs", "donAction"))
    try:
        call(bus, host, preferences[1], PROPERTIES, "Set",
             GLib.Variant("(ssv)", (LIB + "ICOMUserPreference", "DefaultSoftphone", GLib.Variant("s", "No Such Softphone"))))
        check("an unknown softphone is refused", False)
    except GLib.Error as error:
        check("an unknown softphone is refused: " + error.message, "HRESULT 0x80070057" in error.message)
    # A value out of the preference's range is refused and not stored.
    for name in ("DonAction", "MediaPlayerActionIncomingCall"):
        try:
            call(bus, host, preferences[1], PROPERTIES, "Set", GLib.Variant("(ssv)", (LIB + "ICOMUserPreference", name, GLib.Variant("s", "sideways"))))
            check(name + " out of range is refused", False)
        except GLib.Error as error:
            check(name + " out of range is refused: " + error.message, "HRESULT 0x80070057" in error.message)
    check("DonAction kept", get(bus, host, preferences[1], "ICOMUserPreference", "DonAction") == "busy")
    release(bus, host, preferences[1])

    # The end: sinks, the session, the objects.
    other.close()
    release(other_bus, host, session)
    mine.close()
    call(bus, host, manager, LIB + "ICOMSessionManager", "Unregister", GLib.Variant("((so))", ((host, session),)))
    check("the runtime ended the session", control.journaled("session-unregistered PySoftphone"))
    the_call.close()
    contact.close()
    for path in (command, session, manager):
        release(bus, host, path)

    # The host stops (the plug-in's exit ends with it).
    check("the host ended", stop_host(bus, host, lambda pid: not os.path.exists("/proc/%d" % pid)))
    return report()


if __name__ == "__main__":
    sys.exit(main())
