// LyncBridge in this process with a recording runtime: the exports and records, the process
// watchers' attach and detach (Lync and Skype for Business, Teams giving way to Lync), and the
// worker's life: a job's exception does not end it, and a worker stuck in a job holds exit no
// longer than its wait and keeps its plug-in valid until it ends; the module's type library is
// registered and removed. The clock is held and moved.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "FakeRuntime.h"
#include "LyncPlugin.h"
#include "ScratchFolders.h"
#include "framework/PluginExports.h"
#include "platform/Clock.h"
#include "platform/Registry.h"
#include "platform/Text.h"
#include "platform/com/Types.h"

extern "C" {
int getPluginCount();
PluginProperties* getPluginProperties(PluginProperties* out, int index);
int getPlugin(const char16_t* key, IPlugin** out);
int releasePlugin();
Velmora::Com::HRESULT DllRegisterServer();
Velmora::Com::HRESULT DllUnregisterServer();
}

namespace {

using Velmora::Platform::Clock;

constexpr int kWaitMs = 20000;

using Runtime = FakeTrillo::BlockableRuntime;

class LyncBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override { Clock::Hold(); }
  void TearDown() override {
    releasePlugin();
    Clock::Run(1);
  }

  IPlugin* Plugin(const std::u16string& key) {
    IPlugin* plugin = nullptr;
    EXPECT_EQ(getPlugin(key.c_str(), &plugin), 0);
    return plugin;
  }

  // Moves the held clock on (past the attach timer's 3000 ms) until the journal holds `text`.
  bool AdvanceUntil(const std::string& text) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (!runtime.journal.Contains(text) && std::chrono::steady_clock::now() < end) {
      Clock::Advance(std::chrono::milliseconds(500));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return runtime.journal.Contains(text);
  }
  int Count(const std::string& prefix) { return static_cast<int>(runtime.journal.Matching(prefix).size()); }

  Runtime runtime;
};

TEST_F(LyncBridgeTest, ExportsDescribeThreePluginsByExactKey) {
  EXPECT_EQ(getPluginCount(), 3);
  struct Expected {
    int index;
    int id;
    std::u16string name, key, process;
  };
  const Expected table[] = {
      {0, 2100, u"Microsoft Lync & Skype for Business", u"Lync2010Plugin", u"communicator"},
      {1, 3800, u"Microsoft Skype for Business (VDI)", u"CitrixVDIS4B", u"MediaEngineService"},
      {2, 4400, u"Microsoft Teams", u"MicrosoftTeams", u"Teams"},
      {7, 0, u"", u"", u""},
      {-1, 0, u"", u"", u""},
  };
  for (const auto& expected : table) {
    PluginProperties record;
    std::memset(&record, 0xAB, sizeof record);
    ASSERT_EQ(getPluginProperties(&record, expected.index), &record);
    EXPECT_EQ(record.pluginId, expected.id) << expected.index;
    EXPECT_EQ(std::u16string(record.displayName), expected.name);
    EXPECT_EQ(std::u16string(record.key), expected.key);
    EXPECT_EQ(std::u16string(record.processName), expected.process);
    EXPECT_EQ(std::u16string(record.category), u"Softphone");
    EXPECT_EQ(std::u16string(record.versionDigit), u"3");
    const std::uint8_t flags[4] = {1, 0, 1, 1};
    EXPECT_EQ(std::memcmp(record.flags, flags, 4), 0) << expected.index;
  }

  IPlugin* out = reinterpret_cast<IPlugin*>(&runtime);
  EXPECT_EQ(getPlugin(u"lync2010plugin", &out), 1);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(getPlugin(u"Lync2010Plugin ", &out), 1);
  IPlugin* first = Plugin(u"Lync2010Plugin");
  EXPECT_EQ(Plugin(u"Lync2010Plugin"), first);
  char16_t name[10];
  EXPECT_EQ(first->getPluginName(name, 10), 0);
  EXPECT_EQ(std::u16string(name), u"Microsoft");
  auto* teams = dynamic_cast<Lync::LyncPluginCore*>(Plugin(u"MicrosoftTeams"));
  ASSERT_NE(teams, nullptr);
  EXPECT_NE(static_cast<IPlugin*>(teams), first);
  EXPECT_EQ(teams->PluginId(), 4400);
  EXPECT_EQ(teams->ClientKind(), 23);
}

TEST(LyncBridgeModuleTest, RegistersItsEmptyTypeLibraryAndRemovesIt) {
  using namespace Velmora::Platform;
  TrilloSim::Testing::ScratchFolders folders("vlm-lync");
  const std::u16string key = u"TypeLib\\{24312C74-CE68-4DBA-A491-51EB6C6EF701}\\1.0";
  RegistryKey registry;
  RegistryValue value;
  ASSERT_EQ(DllRegisterServer(), Velmora::Com::S_OK);
  ASSERT_EQ(registry.Open(HKEY_CLASSES_ROOT, key, KEY_READ), RegistryStatus::Ok);
  ASSERT_EQ(registry.QueryValue(u"", value), RegistryStatus::Ok);
  EXPECT_EQ(value.text, u"Lync Plug-in Library");
  ASSERT_EQ(registry.Open(HKEY_CLASSES_ROOT, key + u"\\0\\linux64", KEY_READ), RegistryStatus::Ok);
  ASSERT_EQ(registry.QueryValue(u"", value), RegistryStatus::Ok);
  EXPECT_TRUE(std::filesystem::exists(ToUtf8(value.text)));  // the file that carries the code
  EXPECT_EQ(DllUnregisterServer(), Velmora::Com::S_OK);
  EXPECT_EQ(registry.Open(HKEY_CLASSES_ROOT, key, KEY_READ), RegistryStatus::NotFound);
  EXPECT_NE(DllUnregisterServer(), Velmora::Com::S_OK);  // nothing left to remove
}

TEST_F(LyncBridgeTest, InitWithoutASessionManagerFails) {
  IPlugin* plugin = Plugin(u"CitrixVDIS4B");
  EXPECT_EQ(plugin->init(nullptr, &runtime), -1);
  EXPECT_EQ(runtime.WatcherCount(), 0);
  // releasePlugin (TearDown) ends its worker.
}

TEST_F(LyncBridgeTest, TheSoftphoneProcessesAttachOnceAndDetachWithTheLast) {
  IPlugin* plugin = Plugin(u"Lync2010Plugin");
  ASSERT_EQ(plugin->init(&runtime, &runtime), 0);
  EXPECT_EQ(runtime.WatcherCount(), 2);
  runtime.StartProcess(u"lync", 11);
  runtime.StartProcess(u"communicator", 12);
  ASSERT_TRUE(AdvanceUntil("status 2100 2")) << ::testing::PrintToString(runtime.journal.Lines());
  EXPECT_TRUE(runtime.journal.Contains("session registered Microsoft Lync & Skype for Business 2100"));
  runtime.StopProcess(u"lync", 11);
  Clock::Advance(std::chrono::milliseconds(5000));
  runtime.StopProcess(u"communicator", 12);
  ASSERT_TRUE(AdvanceUntil("status 2100 5"));
  EXPECT_EQ(Count("session registered"), 1);
  EXPECT_EQ(plugin->exit(), 0);
  EXPECT_EQ(runtime.WatcherCount(), 0);
}

TEST_F(LyncBridgeTest, TeamsGivesTheHeadsetToLyncAndTakesItBackWhenLyncEnds) {
  IPlugin* plugin = Plugin(u"MicrosoftTeams");
  ASSERT_EQ(plugin->init(&runtime, &runtime), 0);
  EXPECT_EQ(runtime.WatcherCount(), 3);
  runtime.StartProcess(u"Teams", 21);
  ASSERT_TRUE(AdvanceUntil("status 4400 2"));
  runtime.StartProcess(u"lync", 22);
  ASSERT_TRUE(AdvanceUntil("status 4400 5"));
  runtime.journal.Clear();
  runtime.StopProcess(u"lync", 22);
  ASSERT_TRUE(AdvanceUntil("status 4400 2"));
  runtime.journal.Clear();
  EXPECT_EQ(plugin->exit(), 0);  // exit detaches the running softphone
  EXPECT_TRUE(runtime.journal.Contains("status 4400 5"));
}

TEST_F(LyncBridgeTest, AJobsExceptionDoesNotEndTheWorker) {
  IPlugin* plugin = Plugin(u"Lync2010Plugin");
  ASSERT_EQ(plugin->init(&runtime, &runtime), 0);
  runtime.throwOnce = true;
  runtime.StartProcess(u"lync", 31);
  ASSERT_TRUE(AdvanceUntil("manager sink registered"));
  runtime.StopProcess(u"lync", 31);
  ASSERT_TRUE(AdvanceUntil("status 2100 5"));
  runtime.StartProcess(u"lync", 32);
  ASSERT_TRUE(AdvanceUntil("status 2100 2"));
  EXPECT_EQ(plugin->exit(), 0);
}

TEST_F(LyncBridgeTest, AStuckWorkerHoldsExitOnlyForItsWaitAndKeepsThePluginValid) {
  IPlugin* plugin = Plugin(u"Lync2010Plugin");
  ASSERT_EQ(plugin->init(&runtime, &runtime), 0);
  runtime.Block();
  runtime.StartProcess(u"lync", 41);
  ASSERT_TRUE(AdvanceUntil("manager sink registered"));
  ASSERT_TRUE(runtime.WaitBlocked());
  auto exited = std::async(std::launch::async, [plugin] { return plugin->exit(); });
  // The wait ends when the clock has moved its 10000 ms on, however long the job still takes.
  while (exited.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
    Clock::Advance(std::chrono::milliseconds(1000));
  }
  EXPECT_EQ(exited.get(), 0);
  EXPECT_FALSE(runtime.journal.Contains("status 2100 2"));  // still in its job
  releasePlugin();  // the worker still runs: it keeps the plug-in
  runtime.Unblock();
  // The worker finishes its job, then takes the exit message and detaches with its plug-in intact.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (Lync::LyncPluginCore::LiveCount() > 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(Lync::LyncPluginCore::LiveCount(), 0);  // deleted by its worker at the worker's end
  EXPECT_TRUE(runtime.journal.Contains("status 2100 2"));
  // The detach before the attach, then exit's detach and the one of the exit message.
  EXPECT_EQ(Count("status 2100 5"), 3);
}

// A headset ready for MOC calls whose path the plug-in cannot read (longer than its buffer).
class UnreadablePathDevice : public FakeTrillo::FakeDevice {
 public:
  UnreadablePathDevice() : FakeDevice(std::u16string(300, u'p'), 0xA101, u"Headset", u"1") {}
  bool isReady() override { return true; }
  bool hasFeature(int feature) override { return feature == 210; }
};

TEST_F(LyncBridgeTest, AHeadsetWhosePathCannotBeReadIsReleasedAndNotLeftBound) {
  UnreadablePathDevice device;
  runtime.SetActiveDevice(&device);
  IPlugin* plugin = Plugin(u"Lync2010Plugin");
  ASSERT_EQ(plugin->init(&runtime, &runtime), 0);
  runtime.StartProcess(u"lync", 51);
  ASSERT_TRUE(AdvanceUntil("status 2100 2"));
  ASSERT_TRUE(FakeTrillo::LogLines::Instance().WaitFor("unable attach to device"));
  // Released right after that line.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (device.references != 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(device.references, 0);
  // The detach finds no headset of its own to let go: the one reference was given back once.
  runtime.journal.Clear();
  runtime.StopProcess(u"lync", 51);
  ASSERT_TRUE(AdvanceUntil("status 2100 5"));
  EXPECT_EQ(device.references, 0);
  EXPECT_EQ(plugin->exit(), 0);
  EXPECT_EQ(device.references, 0);
  runtime.SetActiveDevice(nullptr);
}

}  // namespace
