// A plug-in library with two plug-ins for the runtime's loading tests: "Mixed Broken" (9201)
// always fails its init, "Mixed Good" (9202) succeeds unless SimMixedPluginFailAll(true) was
// called. The counters let the tests see what the runtime called.
#include <atomic>
#include <mutex>
#include <string>

#include "trillo/PluginExports.h"
#include "trillo/Session.h"

namespace {

// Objects now alive; the other counters only grow, and releasePlugin does not reset them.
std::atomic<int> g_live{0};
std::atomic<int> g_releases{0};
std::atomic<int> g_brokenExits{0};
std::atomic<int> g_goodExits{0};
std::atomic<bool> g_failAll{false};

// Both plug-ins are this one class; m_broken decides how init answers and which exit counter is
// used.
class MixedPlugin final : public IPlugin {
 public:
  explicit MixedPlugin(bool broken) : m_broken(broken) { ++g_live; }
  ~MixedPlugin() override { --g_live; }
  // The switch is read at each call, so it also affects a plug-in object that was made before the
  // switch was set.
  int init(ISessionManager*, ISessionManagerInt*) override { return m_broken || g_failAll ? 1 : 0; }
  int exit() override {
    // The conditional yields the chosen counter itself, so the increment lands on that one. An
    // exit call is counted whether or not init succeeded.
    ++(m_broken ? g_brokenExits : g_goodExits);
    return 0;
  }
  // Answers 1 and leaves the buffer unwritten.
  int getPluginName(char16_t*, int) override { return 1; }

 private:
  bool m_broken;
};

// Guards the two pointers below, which getPlugin fills and releasePlugin clears.
std::mutex g_lock;
MixedPlugin* g_broken = nullptr;
MixedPlugin* g_good = nullptr;

// Pads the whole rest of the field with zeroes: "Service" takes places 0 to 6 of 32 and the others
// become 0. The text must be shorter than the capacity to keep an ending zero.
void FillText(char16_t* field, int capacity, const std::u16string& text) {
  for (int i = 0; i < capacity; ++i)
    field[i] = i < static_cast<int>(text.size()) ? text[static_cast<std::size_t>(i)] : 0;
}

}  // namespace

extern "C" {

int getPluginCount() { return 2; }

PluginProperties* getPluginProperties(PluginProperties* out, int index) {
  PluginProperties properties{};
  properties.pluginId = index == 0 ? 9201 : 9202;
  FillText(properties.displayName, 64, index == 0 ? u"Mixed Broken" : u"Mixed Good");
  // These keys must match the ones getPlugin compares with.
  FillText(properties.key, 64, index == 0 ? u"broken" : u"good");
  FillText(properties.category, 32, u"Service");
  FillText(properties.versionDigit, 32, u"2");
  properties.flags[0] = 1;
  *out = properties;
  return out;
}

// Makes each plug-in at its first request and returns the same object until releasePlugin. A null
// or unknown key also answers 0 but leaves *out as it was, so the caller must set it to null
// beforehand.
int getPlugin(const char16_t* key, IPlugin** out) {
  const std::u16string wanted = key != nullptr ? key : u"";
  std::lock_guard<std::mutex> lock(g_lock);
  if (wanted == u"broken") {
    if (g_broken == nullptr) g_broken = new MixedPlugin(true);
    *out = g_broken;
  } else if (wanted == u"good") {
    if (g_good == nullptr) g_good = new MixedPlugin(false);
    *out = g_good;
  }
  return 0;
}

// Counts every call, even when no plug-in was made. Clearing the pointers lets a later getPlugin
// make new objects.
int releasePlugin() {
  std::lock_guard<std::mutex> lock(g_lock);
  ++g_releases;
  delete g_broken;
  delete g_good;
  g_broken = nullptr;
  g_good = nullptr;
  return 0;
}

TRILLO_EXPORT int SimMixedPluginLive() { return g_live; }
TRILLO_EXPORT int SimMixedPluginReleases() { return g_releases; }
TRILLO_EXPORT int SimMixedPluginBrokenExits() { return g_brokenExits; }
TRILLO_EXPORT int SimMixedPluginGoodExits() { return g_goodExits; }
TRILLO_EXPORT void SimMixedPluginFailAll(bool fail) { g_failAll = fail; }

}  // extern "C"
