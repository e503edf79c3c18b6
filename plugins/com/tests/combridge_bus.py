"""What the ComBridge bus scripts share: counted checks, calls on the session bus, the owner of a
name, and stopping the runtime's host that D-Bus activation started."""
import os
import signal
import subprocess
import sys
import time

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

TIMEOUT_MS = 60000
LIB = "Trillo3GCOMServerLib."
OBJECT = "com.velmora.Com.Object"
PROPERTIES = "org.freedesktop.DBus.Properties"
DBUS = ("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus")

counts = {"passed": 0, "failed": 0}


def check(what, condition):
    counts["passed" if condition else "failed"] += 1
    if not condition:
        print("FAILED: " + what, file=sys.stderr)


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
        call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId")  # the match is in place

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
