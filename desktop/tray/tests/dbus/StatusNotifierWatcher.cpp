// A minimal StatusNotifierWatcher for tests: Debian ships no StatusNotifier host, and a
// StatusNotifierItem registers only where a watcher runs. It owns org.kde.StatusNotifierWatcher on
// the session bus, accepts items and hosts, answers the watcher's properties, and prints one line
// "registered <bus name> <object path>" per item, so a test can find the item and read it back.
#include <gio/gio.h>
#include <glib-unix.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

const char kIntrospection[] = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

std::vector<std::string> g_items;

void OnMethodCall(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                  GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  const gchar* service = nullptr;
  g_variant_get(parameters, "(&s)", &service);
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    // An item names its object path (or, by some libraries, its bus name) as the service.
    const std::string path = service != nullptr && service[0] == '/' ? service : "/StatusNotifierItem";
    const std::string item = std::string(sender) + path;
    g_items.push_back(item);
    std::printf("registered %s %s\n", sender, path.c_str());
    std::fflush(stdout);
    g_dbus_connection_emit_signal(connection, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                  "StatusNotifierItemRegistered", g_variant_new("(s)", item.c_str()), nullptr);
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* OnGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                        gpointer) {
  if (g_strcmp0(property, "RegisteredStatusNotifierItems") == 0) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
    for (const auto& item : g_items) g_variant_builder_add(&builder, "s", item.c_str());
    return g_variant_builder_end(&builder);
  }
  if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  return g_variant_new_int32(0);
}

const GDBusInterfaceVTable kVTable = {OnMethodCall, OnGetProperty, nullptr, {}};

struct Context {
  GMainLoop* loop;
  GDBusNodeInfo* info;
};

void OnBusAcquired(GDBusConnection* connection, const gchar*, gpointer data) {
  auto* context = static_cast<Context*>(data);
  g_dbus_connection_register_object(connection, "/StatusNotifierWatcher", context->info->interfaces[0], &kVTable,
                                    nullptr, nullptr, nullptr);
}

void OnNameAcquired(GDBusConnection*, const gchar* name, gpointer) {
  std::printf("watching %s\n", name);
  std::fflush(stdout);
}

void OnNameLost(GDBusConnection*, const gchar* name, gpointer data) {
  std::fprintf(stderr, "cannot own %s\n", name);
  g_main_loop_quit(static_cast<Context*>(data)->loop);
}

gboolean OnTerminate(gpointer data) {
  g_main_loop_quit(static_cast<GMainLoop*>(data));
  return G_SOURCE_REMOVE;
}

}  // namespace

int main() {
  Context context{g_main_loop_new(nullptr, FALSE), g_dbus_node_info_new_for_xml(kIntrospection, nullptr)};
  const guint owner = g_bus_own_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                                     OnBusAcquired, OnNameAcquired, OnNameLost, &context, nullptr);
  // The test ends it with SIGTERM.
  g_unix_signal_add(SIGTERM, OnTerminate, context.loop);
  g_main_loop_run(context.loop);
  g_bus_unown_name(owner);
  g_dbus_node_info_unref(context.info);
  g_main_loop_unref(context.loop);
  return 0;
}
