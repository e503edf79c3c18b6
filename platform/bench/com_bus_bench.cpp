// A cross-process COM call's round trip over the session bus beside a bare GDBus call of the same
// shape (two int32 in, one out), in the same run, then the server's memory across many calls of
// each kind and calls with 10 MB arguments (not part of ctest; scripts/bench-com-bus.sh).
// Run inside a session bus: the program forks its server, which serves the test class through the
// COM layer and a plain GDBus object with the same Add.
#include <gio/gio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "com/TestObjects.h"
#include "platform/com/Bus.h"

using namespace Velmora::Com;

namespace {

const char kBareXml[] =
    "<node><interface name='com.velmora.Bench'><method name='Add'><arg type='i' direction='in'/><arg type='i' direction='in'/>"
    "<arg type='i' direction='out'/></method></interface></node>";

void Serve(int ready) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  RegisterDispInterface(Testing::TestCalcDescription());
  RegisterDispInterface(Testing::TestCalcEventsDescription());
  RegisterDispInterface(Testing::TestCalcMoreDescription());
  auto factory = ClassFactory::Make(&CreateObject<Testing::CTestCalc>);
  DWORD cookie = 0;
  if (FAILED(CoRegisterClassObject(Testing::CLSID_TestCalc, factory.Get(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie))) _exit(3);
  // The bare object, served on a GDBus connection of its own with its own loop thread.
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kBareXml, nullptr);
  static const GDBusInterfaceVTable vtable = {
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
         GDBusMethodInvocation* invocation, gpointer) {
        gint32 a = 0, b = 0;
        g_variant_get(parameters, "(ii)", &a, &b);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(i)", a + b));
      },
      nullptr, nullptr, {nullptr}};
  g_dbus_connection_register_object(bus, "/bench/bare", info->interfaces[0], &vtable, nullptr, nullptr, nullptr);
  const std::string name = g_dbus_connection_get_unique_name(bus);
  if (write(ready, name.c_str(), name.size() + 1) < 0) _exit(4);
  close(ready);
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  g_main_loop_run(loop);
}

// The resident memory of a process, in kB.
long ResidentKb(pid_t process) {
  FILE* file = std::fopen(("/proc/" + std::to_string(process) + "/statm").c_str(), "r");
  if (file == nullptr) return -1;
  long size = 0, resident = 0;
  const int read = std::fscanf(file, "%ld %ld", &size, &resident);
  std::fclose(file);
  return read == 2 ? resident * (sysconf(_SC_PAGESIZE) / 1024) : -1;
}

struct Figures {
  double median = 0;
  double p99 = 0;
};

Figures Measure(int rounds, const std::function<bool()>& call) {
  std::vector<double> micros;
  micros.reserve(rounds);
  for (int i = 0; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (!call()) {
      std::fprintf(stderr, "a call failed\n");
      std::exit(1);
    }
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(micros.begin(), micros.end());
  return Figures{micros[micros.size() / 2], micros[std::min(micros.size() - 1, micros.size() * 99 / 100)]};
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(100, std::atoi(argv[1])) : 5000;
  int pipes[2];
  if (pipe(pipes) != 0) return 2;
  const pid_t serverProcess = fork();
  if (serverProcess == 0) {
    close(pipes[0]);
    Serve(pipes[1]);
    _exit(0);
  }
  close(pipes[1]);
  char name[256] = {};
  if (read(pipes[0], name, sizeof name - 1) <= 0) return 2;
  close(pipes[0]);

  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  ComPtr<IDispatch> calc;
  if (FAILED(CoCreateInstance(Testing::CLSID_TestCalc, nullptr, CLSCTX_LOCAL_SERVER, IDispatch::kIid, calc.PutVoid()))) return 3;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  const std::string bare = name;

  auto viaCom = [&] {
    Variant result;
    return SUCCEEDED(InvokeDispatch(calc.Get(), 1, DISPATCH_METHOD, {Variant::Int32(20), Variant::Int32(22)}, &result)) && result.lVal == 42;
  };
  auto viaGdbus = [&] {
    GVariant* reply = g_dbus_connection_call_sync(bus, bare.c_str(), "/bench/bare", "com.velmora.Bench", "Add", g_variant_new("(ii)", 20, 22),
                                                  G_VARIANT_TYPE("(i)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply == nullptr) return false;
    gint32 sum = 0;
    g_variant_get(reply, "(i)", &sum);
    g_variant_unref(reply);
    return sum == 42;
  };
  Measure(200, viaCom);  // warm-up
  Measure(200, viaGdbus);
  // Interleaved halves, so both see the same machine load.
  const Figures bareFirst = Measure(rounds / 2, viaGdbus);
  const Figures comFirst = Measure(rounds / 2, viaCom);
  const Figures bareSecond = Measure(rounds / 2, viaGdbus);
  const Figures comSecond = Measure(rounds / 2, viaCom);
  const Figures bareAll{(bareFirst.median + bareSecond.median) / 2, std::max(bareFirst.p99, bareSecond.p99)};
  const Figures comAll{(comFirst.median + comSecond.median) / 2, std::max(comFirst.p99, comSecond.p99)};
  std::printf("round trip of Add(20, 22) across processes, %d calls each\n", rounds);
  std::printf("  bare GDBus call          median %8.1f us   p99 %8.1f us\n", bareAll.median, bareAll.p99);
  std::printf("  COM proxy over the bus   median %8.1f us   p99 %8.1f us\n", comAll.median, comAll.p99);
  std::printf("  ratio (goal <= 1.5)      median %8.2f      p99 %8.2f\n", comAll.median / bareAll.median, comAll.p99 / bareAll.p99);

  // The server's memory across many calls of each kind and calls with 10 MB arguments: nothing of a
  // call may stay behind once it is answered.
  const int many = argc > 2 ? std::max(100, std::atoi(argv[2])) : 100000;
  // An object of the server's for this connection, called as a script calls it.
  const std::string server = Bus::ClsidBusName(Testing::CLSID_TestCalc);
  GVariant* created = g_dbus_connection_call_sync(
      bus, server.c_str(), Bus::kClassObjectPath, Bus::kClassInterface, "CreateInstance",
      g_variant_new("(ss)", GuidToString(Testing::CLSID_TestCalc).c_str(), "{00020400-0000-0000-C000-000000000046}"), G_VARIANT_TYPE("(o)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (created == nullptr) return 4;
  const char* createdPath = nullptr;
  g_variant_get(created, "(&o)", &createdPath);
  const std::string path = createdPath;
  g_variant_unref(created);
  const auto raw = [&](const char* interface, const char* member, GVariant* body) {
    GVariant* reply = g_dbus_connection_call_sync(bus, server.c_str(), path.c_str(), interface, member, body, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply == nullptr) return false;
    g_variant_unref(reply);
    return true;
  };
  const std::string more = GuidToString(Testing::ITestCalcMore::kIid);
  const struct {
    const char* name;
    std::function<bool()> call;
  } kinds[] = {
      {"GetIDsOfNames", [&] { return raw(Bus::kDispatchInterface, "GetIDsOfNames", g_variant_new("(s)", "Add")); }},
      {"Invoke", viaCom},
      {"property Get", [&] { return raw("org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", "Velmora.ITestCalc", "Name")); }},
      {"property Set", [&] {
         return raw("org.freedesktop.DBus.Properties", "Set", g_variant_new("(ssv)", "Velmora.ITestCalc", "Name", g_variant_new_string("x")));
       }},
      {"QueryInterface", [&] { return raw(Bus::kObjectInterface, "QueryInterface", g_variant_new("(s)", more.c_str())); }},
  };
  const long before = ResidentKb(serverProcess);
  std::printf("server memory across %d calls of each kind, then calls of 10 MB (goal: growth within 8 MB)\n", many);
  std::printf("  at the start                 %8ld kB\n", before);
  for (const auto& kind : kinds) {
    Measure(many, kind.call);
    std::printf("  after %-22s %8ld kB\n", kind.name, ResidentKb(serverProcess));
  }
  // Large calls: the connection keeps a buffer as large as the largest message it read, and the
  // allocator some of what such a call freed, once; what matters is that nothing grows per call.
  const int bigCalls = argc > 3 ? std::max(1, std::atoi(argv[3])) : 100;
  const std::string big(10 * 1024 * 1024, 'x');
  const auto bigCall = [&] {
    return raw("org.freedesktop.DBus.Properties", "Set", g_variant_new("(ssv)", "Velmora.ITestCalc", "Name", g_variant_new_string(big.c_str())));
  };
  const auto settle = [&] {
    raw("org.freedesktop.DBus.Properties", "Set", g_variant_new("(ssv)", "Velmora.ITestCalc", "Name", g_variant_new_string("small")));
    Measure(100, kinds[1].call);  // small calls go on after
  };
  const long small = ResidentKb(serverProcess);
  Measure(10, bigCall);
  settle();
  const long warm = ResidentKb(serverProcess);
  std::printf("  after 10 calls of 10 MB      %8ld kB (kept once: the largest message's buffer)\n", warm);
  Measure(bigCalls, bigCall);
  settle();
  const long after = ResidentKb(serverProcess);
  std::printf("  after %3d more of 10 MB      %8ld kB\n", bigCalls, after);
  const bool kept = small - before <= 8 * 1024 && after - warm <= 8 * 1024;
  std::printf("  growth over the small calls %ld kB, over the %d large calls %ld kB: %s\n", small - before, bigCalls, after - warm,
              kept ? "within the goal" : "OVER THE GOAL");

  calc.Reset();
  kill(serverProcess, SIGTERM);
  waitpid(serverProcess, nullptr, 0);
  return kept ? 0 : 1;
}
