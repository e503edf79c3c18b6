// A cross-process COM call over the session bus beside a bare GDBus server of the COM layer's own
// message shape and thread structure, in the same run: one client's round trip (median, p99) and
// the throughput of 8 concurrent clients, in interleaved rounds (median and range over them); then
// the server's memory across many calls of each kind and calls with 10 MB arguments (not part of
// ctest; scripts/bench-com-bus.sh). Goals: one client's median at most 1.5 times the bare
// server's, the concurrent clients' throughput at least 0.9 times its, the memory growth within
// 8 MB; the exit status is 1 when one is missed.
// Run inside a session bus: the program forks its server, which serves the test class through the
// COM layer and, on a connection of its own, the bare Invoke: an Invoke(i dispid, q flags, av
// args, au outPositions) -> (v result, av outs) taken from the connection's thread by a message
// filter and answered from a pool of 32 threads, as the layer takes and answers its Invoke calls.
#include <gio/gio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <csignal>
#include <functional>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "com/TestObjects.h"
#include "platform/BenchSpread.h"
#include "platform/com/Bus.h"

using namespace Velmora::Com;

namespace {

using Velmora::Platform::Spread;
using Velmora::Platform::SpreadOf;

constexpr int kConcurrentClients = 8;
constexpr double kGoalLatencyRatio = 1.5;
constexpr double kGoalThroughputShare = 0.9;
const char kBarePath[] = "/bench/bare";

// The bare server's worker: Invoke's arguments read as the layer reads them, the sum of the int32
// ones answered as (v result, av outs) on the connection.
void BareWork(gpointer data, gpointer connection) {
  GDBusMessage* message = static_cast<GDBusMessage*>(data);
  gint32 id = 0;
  guint16 flags = 0;
  GVariant* args = nullptr;
  GVariant* outs = nullptr;
  g_variant_get(g_dbus_message_get_body(message), "(iq@av@au)", &id, &flags, &args, &outs);
  gint32 sum = 0;
  for (gsize i = 0; i < g_variant_n_children(args); ++i) {
    GVariant* boxed = g_variant_get_child_value(args, i);
    GVariant* value = g_variant_get_variant(boxed);
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_INT32)) sum += g_variant_get_int32(value);
    g_variant_unref(value);
    g_variant_unref(boxed);
  }
  g_variant_unref(args);
  g_variant_unref(outs);
  GDBusMessage* reply = g_dbus_message_new_method_reply(message);
  g_dbus_message_set_body(reply, g_variant_new("(v@av)", g_variant_new_int32(sum), g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0)));
  g_dbus_connection_send_message(static_cast<GDBusConnection*>(connection), reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
  g_object_unref(reply);
  g_object_unref(message);
}

// Takes the bare Invoke calls on the connection's own thread straight to the pool.
GDBusMessage* TakeBareInvoke(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer pool) {
  const char* member = g_dbus_message_get_member(message);
  const char* path = g_dbus_message_get_path(message);
  const char* signature = g_dbus_message_get_signature(message);
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL || member == nullptr ||
      path == nullptr || signature == nullptr || std::strcmp(member, "Invoke") != 0 || std::strcmp(path, kBarePath) != 0 ||
      std::strcmp(signature, "iqavau") != 0) {
    return message;
  }
  g_thread_pool_push(static_cast<GThreadPool*>(pool), message, nullptr);  // the filter's reference goes with it
  return nullptr;
}

void Serve(int ready) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  RegisterDispInterface(Testing::TestCalcDescription());
  RegisterDispInterface(Testing::TestCalcEventsDescription());
  RegisterDispInterface(Testing::TestCalcMoreDescription());
  auto factory = ClassFactory::Make(&CreateObject<Testing::CTestCalc>);
  DWORD cookie = 0;
  if (FAILED(CoRegisterClassObject(Testing::CLSID_TestCalc, factory.Get(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie))) _exit(3);
  // The bare server, on a GDBus connection of its own with its own loop thread.
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  GThreadPool* pool = g_thread_pool_new(&BareWork, bus, 32, FALSE, nullptr);
  g_dbus_connection_add_filter(bus, &TakeBareInvoke, pool, nullptr);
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

// Calls per second of `clients` threads calling for `seconds`.
double Throughput(int clients, double seconds, const std::function<bool()>& call) {
  std::atomic<bool> stop{false};
  std::atomic<long> calls{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      long own = 0;
      while (!stop) {
        if (!call()) {
          failed = true;
          break;
        }
        ++own;
      }
      calls += own;
      CoUninitialize();
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& thread : threads) thread.join();
  if (failed) {
    std::fprintf(stderr, "a concurrent call failed\n");
    std::exit(1);
  }
  return static_cast<double>(calls) / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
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
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("av"));
    g_variant_builder_add(&args, "v", g_variant_new_int32(20));
    g_variant_builder_add(&args, "v", g_variant_new_int32(22));
    GVariantBuilder outs;
    g_variant_builder_init(&outs, G_VARIANT_TYPE("au"));
    GVariant* reply = g_dbus_connection_call_sync(bus, bare.c_str(), kBarePath, Bus::kDispatchInterface, "Invoke",
                                                  g_variant_new("(iqavau)", 1, DISPATCH_METHOD, &args, &outs), G_VARIANT_TYPE("(vav)"),
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply == nullptr) return false;
    GVariant* result = nullptr;
    GVariant* outValues = nullptr;
    g_variant_get(reply, "(v@av)", &result, &outValues);
    const bool right = g_variant_is_of_type(result, G_VARIANT_TYPE_INT32) && g_variant_get_int32(result) == 42;
    g_variant_unref(result);
    g_variant_unref(outValues);
    g_variant_unref(reply);
    return right;
  };
  Measure(200, viaCom);  // warm-up
  Measure(200, viaGdbus);
  // Interleaved rounds, so both see the same machine load.
  const int roundCount = 3;
  const double seconds = 1.0;
  std::vector<double> bareMedians, bareP99s, comMedians, comP99s, bareRates, comRates;
  for (int round = 0; round < roundCount; ++round) {
    const Figures bareRound = Measure(rounds / roundCount, viaGdbus);
    const Figures comRound = Measure(rounds / roundCount, viaCom);
    bareMedians.push_back(bareRound.median);
    bareP99s.push_back(bareRound.p99);
    comMedians.push_back(comRound.median);
    comP99s.push_back(comRound.p99);
    bareRates.push_back(Throughput(kConcurrentClients, seconds, viaGdbus));
    comRates.push_back(Throughput(kConcurrentClients, seconds, viaCom));
  }
  const auto line = [](const char* label, const Spread& spread, const char* unit) {
    std::printf("  %-34s %10.1f %s [%.1f..%.1f]\n", label, spread.median, unit, spread.low, spread.high);
  };
  std::printf("Invoke(Add, 20, 22) across processes: %d rounds of %d calls by one client and %.0f s of %d concurrent clients; "
              "median [min..max] over the rounds\n",
              roundCount, rounds / roundCount, seconds, kConcurrentClients);
  const Spread bareMedian = SpreadOf(bareMedians), comMedian = SpreadOf(comMedians);
  const Spread bareRate = SpreadOf(bareRates), comRate = SpreadOf(comRates);
  line("bare GDBus server, median", bareMedian, "us");
  line("bare GDBus server, p99", SpreadOf(bareP99s), "us");
  line("COM over the bus, median", comMedian, "us");
  line("COM over the bus, p99", SpreadOf(comP99s), "us");
  line("bare GDBus server, 8 clients", bareRate, "calls/s");
  line("COM over the bus, 8 clients", comRate, "calls/s");
  const double latencyRatio = comMedian.median / bareMedian.median;
  const double share = comRate.median / bareRate.median;
  const bool fast = latencyRatio <= kGoalLatencyRatio && share >= kGoalThroughputShare;
  std::printf("  one client's median %.2f times the bare server's (goal at most %.1f); 8 clients' throughput %.2f times its (goal at "
              "least %.1f): %s\n",
              latencyRatio, kGoalLatencyRatio, share, kGoalThroughputShare, fast ? "GOAL MET" : "GOAL MISSED");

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
  std::printf("  growth over the small calls %ld kB, over the %d large calls %ld kB (goal: within 8 MB): %s\n", small - before,
              bigCalls, after - warm, kept ? "GOAL MET" : "GOAL MISSED");

  calc.Reset();
  kill(serverProcess, SIGTERM);
  waitpid(serverProcess, nullptr, 0);
  return kept && fast ? 0 : 1;
}
