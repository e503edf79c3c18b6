// Test helper: the process behind a bus name, as the session bus tells it.
#pragma once

#include <gio/gio.h>
#include <sys/types.h>

#include <string>

namespace Velmora::Testing {

// The process that owns `name` (a well-known or a unique name) on this process's session bus; 0
// when nobody owns it or the bus cannot be reached. Never starts a service.
inline pid_t BusNameProcess(const std::string& name) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return 0;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                "GetConnectionUnixProcessID", g_variant_new("(s)", name.c_str()),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr);
  guint32 pid = 0;
  if (reply != nullptr) {
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
  }
  g_object_unref(bus);
  return static_cast<pid_t>(pid);
}

}  // namespace Velmora::Testing
