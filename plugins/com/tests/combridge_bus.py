"""What the ComBridge bus scripts share beside the COM layer's script helpers (com_bus): stopping the
runtime's host that D-Bus activation started, properties, sinks, a second connection and trilloctl."""
import os
import signal
import subprocess
import sys
import time

# The COM layer's own script helpers, beside its bus tests.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "platform", "tests", "com"))
from com_bus import (DBUS, OBJECT, OWN_OBJECT_NODE, PROPERTIES, TIMEOUT_MS, Gio, GLib, call, call_serving, check,  # noqa: E402,F401
                     owner_of, report)

LIB = "Trillo3GCOMServerLib."


def stop_host(bus, host, gone):
    """Ends the host process behind the unique name `host` and waits (a minute at most) until
    `gone()` holds."""
    pid = call(bus, *DBUS, "GetConnectionUnixProcessID", GLib.Variant("(s)", (host,)), "(u)")[0]
    os.kill(pid, signal.SIGTERM)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and not gone(pid):
        time.sleep(0.05)
    return gone(pid)


def get(bus, host, path, interface, prop):
    return call(bus, host, path, PROPERTIES, "Get", GLib.Variant("(ss)", (LIB + interface, prop)), "(v)")[0]


def release(bus, host, path):
    call(bus, host, path, OBJECT, "Release")


class Sink:
    """A client advised on one source interface of an object: the signals it receives."""

    def __init__(self, bus, host, source, iid):
        self.bus = bus
        self.host = host
        self.source = source
        self.cookie, interface = call(bus, host, source, OBJECT, "Advise", GLib.Variant("(s)", (iid,)), "(us)")
        self.heard = []
        self.subscription = bus.signal_subscribe(host, interface, None, source, None, Gio.DBusSignalFlags.NONE, self.on_signal)
        call(bus, *DBUS, "GetId")  # the match is in place

    def on_signal(self, connection, sender, object_path, interface_name, member, parameters):
        self.heard.append((member, parameters.unpack()[0]))

    def next(self):
        """The next event (name, event-argument object path), waiting for it."""
        context = GLib.MainContext.default()
        deadline = GLib.get_monotonic_time() + TIMEOUT_MS * 1000
        while not self.heard and GLib.get_monotonic_time() < deadline:
            context.iteration(False) or GLib.usleep(2000)
        return self.heard.pop(0) if self.heard else (None, None)

    def close(self):
        call(self.bus, self.host, self.source, OBJECT, "Unadvise", GLib.Variant("(u)", (self.cookie,)))
        self.bus.signal_unsubscribe(self.subscription)


def second_connection():
    address = Gio.dbus_address_get_for_bus_sync(Gio.BusType.SESSION, None)
    flags = Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
    return Gio.DBusConnection.new_for_address_sync(address, flags, None, None)


class Ctl:
    """trilloctl: each command a counted check; the reply's detail (after "OK ")."""

    def __init__(self, path):
        self.path = path

    def __call__(self, *words):
        done = subprocess.run([self.path] + list(words), capture_output=True, text=True, timeout=60)
        reply = done.stdout.strip()
        check("trilloctl " + " ".join(words) + ": " + reply, done.returncode == 0)
        return reply[3:] if reply.startswith("OK ") else ""

    def journaled(self, text):
        done = subprocess.run([self.path, "waitjournal", text, "20000"], capture_output=True, text=True, timeout=60)
        return done.returncode == 0
