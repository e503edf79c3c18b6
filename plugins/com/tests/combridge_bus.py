"""What the ComBridge bus scripts share: counted checks, calls on the session bus, the owner of a
name, and stopping the runtime's host that D-Bus activation started."""
import os
import signal
import sys
import time

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

TIMEOUT_MS = 60000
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
