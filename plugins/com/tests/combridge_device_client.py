#!/usr/bin/python3
"""A client in another process using ComBridge's device objects over the session bus, the runtime's
host started by D-Bus activation and driven with trilloctl: it takes the active device (a headset
with its base), its host command and its listener, advises every event source of the device and of
the listener (a second client on the base events too), and hears each event the simulated headset
raises as a signal with its argument object. Then host-command members reach the simulated device,
which writes down every operation it is asked (trilloctl hostcalls), and every member of every
host-command face is walked as the in-process test walks it (the member table from the C++ client).

Usage: combridge_device_client.py <trilloctl> <combridge-bus-client>
Prints one line per failed check and 'N passed, N failed'; exits non-zero on a failure.
"""
import json
import os
import socket
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from combridge_bus import (LIB, PROPERTIES, Ctl, Gio, GLib, Sink, call, check, get, owner_of, release, report,  # noqa: E402
                           second_connection, stop_host)

CLSID = "{6941A5F3-9F47-4787-9AB1-11CC72204122}"
IID_DISPATCH = "{00020400-0000-0000-C000-000000000046}"
SOURCES = {
    "ICOMDeviceEvents": "{939370E2-16CE-4FCC-8C7D-3E7381B33B6C}",
    "ICOMDeviceEventsExt": "{05DD7061-BE22-4803-A3E2-8ABBF0C844C2}",
    "ICOMBaseEvents": "{A423EBC7-B583-4964-9B97-F3F28FD09678}",
    "ICOMMobilePresenceEvents": "{279E4015-DED8-4D79-A6EF-B40908B3E404}",
    "ICOMAudioIntelligenceEvents": "{5EBC5332-4CD3-496A-8892-FAE96AEFEC64}",
}
IID_LISTENER_EVENTS = "{7256493E-AE88-4DFF-B4B1-B9B5ABF4D4AB}"


def heard(sink, name):
    """The argument object of the next `name` event of the sink (events of other names before it
    are passed by), or None."""
    for _ in range(20):
        event, args = sink.next()
        if event is None:
            break
        if event == name:
            return args
    check("heard " + name, False)
    return None


class Socket:
    """The runtime's control socket, one command a line (as trilloctl sends them): the reply's
    detail after "OK ", each command a counted check."""

    def __init__(self):
        self.socket = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.socket.connect(os.path.join(os.environ["VLM_RUN_DIR"], "trillo-control"))
        self.pending = b""

    def __call__(self, *words):
        self.socket.sendall((" ".join(words) + "\n").encode())
        while b"\n" not in self.pending:
            chunk = self.socket.recv(65536)
            if not chunk:
                break
            self.pending += chunk
        line, _, self.pending = self.pending.partition(b"\n")
        reply = line.decode()
        check(" ".join(words) + ": " + reply, reply.startswith("OK"))
        return reply[3:] if reply.startswith("OK ") else ""


FAILURES = ((3, "HRESULT 0x80070057"), (5, "HRESULT 0x80004021"), (4, "HRESULT 0x80004005"))


def walk(bus, host, command, client):
    """Every member of every host-command face, from the member table (combridge-bus-client --table),
    as a script reaches it: methods by name, properties through org.freedesktop.DBus.Properties, a
    property that takes arguments as get_<Name> / put_<Name>; with the in-process walk's sample
    arguments and scripted answers, against the device's record of what it was asked."""
    control = Socket()
    table = subprocess.run([client, "--table"], capture_output=True, text=True, timeout=60).stdout.splitlines()
    check("the member table", len(table) == 163)
    (xml,) = call(bus, host, command, "org.freedesktop.DBus.Introspectable", "Introspect", None, "(s)")
    faces = {face.name: face for face in Gio.DBusNodeInfo.new_for_xml(xml).interfaces}

    def value(signature, sample):
        kind, text = sample.split(":", 1)
        if signature == "v":
            return GLib.Variant("v", GLib.Variant("ay", bytes.fromhex(text)) if kind == "ay" else value({"b": "b", "q": "q", "s": "s"}.get(kind, "i"), sample))
        if signature == "ay":
            return GLib.Variant("ay", bytes.fromhex(text))
        if signature == "b":
            return GLib.Variant("b", text == "1")
        if signature == "s":
            return GLib.Variant("s", text)
        if signature == "d":
            return GLib.Variant("d", float(text))
        return GLib.Variant(signature, int(text))

    for row in table:
        face, kind, name, operation, expected, wanted, *samples = row.split("\t")
        info = faces.get(LIB + face)
        what = face + " " + name + " (" + kind + "): "
        if not check(what + "the face on the bus", info is not None):
            continue
        accessor = ("get_" if kind == "2" else "put_") + name
        method = info.lookup_method(name if kind == "1" else accessor)
        prop = info.lookup_property(name)

        def invoke():
            if method is not None:
                args = [value(arg.signature, sample) for arg, sample in zip(method.in_args, samples)]
                check(what + "its arguments", len(args) == len(samples) == len(method.in_args))
                return call(bus, host, command, LIB + face, method.name, GLib.Variant.new_tuple(*args) if args else None)
            if kind == "2":
                return call(bus, host, command, PROPERTIES, "Get", GLib.Variant("(ss)", (LIB + face, name)), "(v)")
            return call(bus, host, command, PROPERTIES, "Set", GLib.Variant("(ssv)", (LIB + face, name, value(prop.signature, samples[0]))))

        if not check(what + "reachable", method is not None or prop is not None):
            continue
        control("hostcalls", "-", "clear")
        control("hostanswer", "-", operation, "0", "outs=" + ",".join(["2"] * 12), "text=scripted", "times=1")
        try:
            answer = invoke()
            check(what + "answered", True)
        except GLib.Error as error:
            check(what + "answered: " + error.message, False)
            answer = None
        calls = json.loads(control("hostcalls", "-", "clear") or "[]")
        check(what + "reached " + repr(calls) + " not " + repr(expected), calls == [expected])
        if wanted != "-" and answer is not None:
            read = answer[0]
            read = -1 if read is True else 0 if read is False else read
            check(what + "read " + repr(read), read == int(wanted))
        if operation == "getCallerId":
            continue  # a text, no result of its own
        for (result, code) in FAILURES:
            control("hostanswer", "-", operation, str(result), "outs=" + ",".join(["1"] * 12), "text=failed", "times=1")
            try:
                invoke()
                check(what + "the device's %d is an error" % result, False)
            except GLib.Error as error:
                check(what + "the device's %d: %s" % (result, error.message), code in error.message)
        control("hostcalls", "-", "clear")
    control("hostanswer", "-", "off")


def main():
    control = Ctl(sys.argv[1])
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    (manager,) = call(bus, "Velmora.COMSessionManager", "/com/velmora/Com/ClassObject", "com.velmora.Com.ClassObject",
                      "CreateInstance", GLib.Variant("(ss)", (CLSID, IID_DISPATCH)), "(o)")
    host = owner_of(bus, "Velmora.COMSessionManager")
    base = control("attach", "base")
    control("activate", base)

    # The session's active device, its host command and its listener.
    ((_, session),) = call(bus, host, manager, LIB + "ICOMSessionManager", "Register", GLib.Variant("(s)", ("PyDevices",)), "((so))")
    ((_, device),) = call(bus, host, session, LIB + "ICOMSession", "GetActiveDevice", None, "((so))")
    check("the device's product id", get(bus, host, device, "ICOMDevice", "ProductId") > 0)
    (_, command) = get(bus, host, device, "ICOMDevice", "HostCommand")
    (_, listener) = get(bus, host, device, "ICOMDevice", "DeviceListener")

    # Every event source advised; a second client on the base events.
    sinks = {name: Sink(bus, host, device, iid) for name, iid in SOURCES.items()}
    listener_sink = Sink(bus, host, listener, IID_LISTENER_EVENTS)
    other_bus = second_connection()
    call(other_bus, host, device, "com.velmora.Com.Object", "AddRef")
    other = Sink(other_bus, host, device, SOURCES["ICOMBaseEvents"])

    def argument(connection, reference, interface, prop):
        return get(connection, host, reference[1], interface, prop) if reference else None

    control("press", "-", "talk")
    args = heard(sinks["ICOMDeviceEvents"], "onTalkButtonPressed")
    check("talk: a button", (argument(bus, args, "ICOMDeviceEventArgs", "ButtonPressed") or 0) != 0)
    control("mute", "-", "on")
    args = heard(sinks["ICOMDeviceEvents"], "onMuteStateChanged")
    check("mute: muted", argument(bus, args, "ICOMDeviceEventArgs", "mute") is True)
    control("battery", "-", "3")
    args = heard(sinks["ICOMDeviceEventsExt"], "onBatteryLevelChanged")
    check("battery level", argument(bus, args, "ICOMBatteryLevelEventArgs", "BatteryLevel") is not None)
    control("deviceevent", "-", "base", "3", "8")
    for connection, sink in ((bus, sinks["ICOMBaseEvents"]), (other_bus, other)):
        args = heard(sink, "onBaseEventReceived")
        check("base event type", argument(connection, args, "ICOMBaseEventArgs", "EventType") == 3)
        # Each client reads the feature-lock values of its own argument object.
        check("base event feature lock", argument(connection, args, "ICOMBaseEventArgs", "FeatureLock") == 8)
    control("deviceevent", "-", "presence", "1", "5550123")
    args = heard(sinks["ICOMMobilePresenceEvents"], "onPresenceChanged")
    check("mobile caller id", argument(bus, args, "ICOMMobilePresenceEventArgs", "CallerId") == "5550123")
    control("deviceevent", "-", "incident", "6,300,2,1500,91.5,3")
    args = heard(sinks["ICOMAudioIntelligenceEvents"], "onAALAcousticIncidentReportRecieved")
    check("incident duration", argument(bus, args, "ICOMAALAcousticIncidentReportEventArgs", "IncidentDuration") == 1500)
    control("deviceevent", "-", "twa", "60,3600,85,80.5,79")
    args = heard(sinks["ICOMAudioIntelligenceEvents"], "onAALTWAReportRecieved")
    check("TWA duration", argument(bus, args, "ICOMAALTWAReportEventArgs", "Duration") == 3600)
    control("deviceevent", "-", "dynamics", ",".join(["30", "12", "12", "2"] + ["1.5"] * 15))
    args = heard(sinks["ICOMAudioIntelligenceEvents"], "onConversationDynamicsReportRecieved")
    check("dynamics period", argument(bus, args, "ICOMConversationDynamicsReportEventArgs", "TimePeriod") == 30)
    control("base", "-", "5")
    args = heard(listener_sink, "onBaseStateChanged")
    check("listener base state", argument(bus, args, "ICOMDeviceListenerEventArgs", "BaseStateChange") == 5)

    # The host command's members reach the simulated device.
    control("hostcalls", "-", "clear")
    call(bus, host, command, PROPERTIES, "Set",
         GLib.Variant("(ssv)", (LIB + "ICOMDeviceSettingsExt", "WearingSensorEnabled", GLib.Variant("b", True))))
    check("the wearing sensor reads back", get(bus, host, command, "ICOMDeviceSettingsExt", "WearingSensorEnabled") is True)
    control("hostanswer", "-", "isLineActive", "0", "outs=1")
    (active,) = call(bus, host, command, LIB + "ICOMHostCommandExt", "IsLineActive", GLib.Variant("(i)", (7,)), "(b)")
    check("the line is active", active is True)
    control("hostanswer", "-", "getHeadsetProductName", "6", "times=2")
    control("hostanswer", "-", "getHeadsetProductName", "0", "text=Py Headset")
    check("the product name after two asks", get(bus, host, command, "ICOMHostCommandExt", "HeadsetProductName") == "Py Headset")
    try:
        call(bus, host, command, LIB + "ICOMDeviceSettings", "SetData", GLib.Variant("(iv)", (0, GLib.Variant("ay", b"\x01\x02"))))
        check("an unknown data type is refused", False)
    except GLib.Error as error:
        check("an unknown data type is refused: " + error.message, "HRESULT 0x80070057" in error.message)
    calls = json.loads(control("hostcalls", "-") or "[]")
    check("the device's calls: " + repr(calls), calls == ["setWearingSensorEnabled true", "getWearingSensorEnabled", "isLineActive 3",
                                                          "getHeadsetProductName 100", "getHeadsetProductName 100",
                                                          "getHeadsetProductName 100"])

    walk(bus, host, command, sys.argv[2])

    # The end.
    other.close()
    release(other_bus, host, device)
    for sink in list(sinks.values()) + [listener_sink]:
        sink.close()
    for path in (command, listener, device, session, manager):
        release(bus, host, path)
    check("the host ended", stop_host(bus, host, lambda pid: not os.path.exists("/proc/%d" % pid)))
    return report()


if __name__ == "__main__":
    sys.exit(main())
