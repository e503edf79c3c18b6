// CitrixBridge's plug-in object in this process with a recording runtime and no receiver client
// running: what its worker does with an exception of any kind that reaches it (among them one thrown
// while it quits), and the machine's monitoring switch, which is written only for the administrator,
// with the administrator check answered by the test.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "CitrixPlugin.h"
#include "FakeRuntime.h"
#include "platform/Clock.h"
#include "platform/Registry.h"
#include "trillo/PluginExports.h"

namespace {

using FakeTrillo::FakeRuntime;
using FakeTrillo::LogLines;
using Velmora::Platform::Clock;

// A runtime whose setPluginStatus throws something that is no standard exception, once, for a
// chosen status.
class ThrowingRuntime : public FakeRuntime {
 public:
  int setPluginStatus(int pluginId, int status) override {
    int expected = status;
    if (throwAt.compare_exchange_strong(expected, 0)) throw 7;
    return FakeRuntime::setPluginStatus(pluginId, status);
  }
  std::atomic<int> throwAt{0};
};

class CitrixPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char folder[] = "/tmp/citrix-registry-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    m_registry = folder;
    ::setenv("VLM_REGISTRY_ROOT", m_registry.c_str(), 1);
    Clock::Hold();
    ASSERT_EQ(getPlugin(u"", &m_plugin), 0);
    ASSERT_EQ(m_plugin->init(&m_runtime, &m_runtime), 0);
  }
  void TearDown() override {
    Clock::Run(1);
    if (m_plugin != nullptr) releasePlugin();
    CitrixBridge::ReplaceAdministratorCheck(nullptr);
    ::unsetenv("VLM_REGISTRY_ROOT");
    std::string remove = "rm -rf '" + m_registry + "'";
    EXPECT_EQ(std::system(remove.c_str()), 0);
  }
  // Exit, with the clock held: a worker that ends returns it at once, one that does not keeps it in
  // its 10000 ms wait, which a held clock never ends.
  bool ExitsWithTheClockHeld() {
    std::future<int> exited = std::async(std::launch::async, [this] { return m_plugin->exit(); });
    const bool quick = exited.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    Clock::Run(1000);  // lets a stuck exit go
    exited.wait();
    Clock::Hold();
    return quick;
  }
  static std::uint32_t Value(const std::u16string& name) {
    using namespace Velmora::Platform;
    RegistryKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Citrix\\ICA Client\\CCM", KEY_READ) != RegistryStatus::Ok) return 100;
    RegistryValue value;
    if (key.QueryValue(name, value) != RegistryStatus::Ok) return 200;
    return value.dword;
  }

  std::string m_registry;
  ThrowingRuntime m_runtime;
  IPlugin* m_plugin = nullptr;
};

TEST_F(CitrixPluginTest, TheWorkerOutlivesAnExceptionOfAnyKindAndOneThrownWhileQuittingStillEndsIt) {
  // The attach throws: logged, and the worker goes on with the receiver's next reports.
  m_runtime.throwAt = 1;
  m_runtime.StartProcess(u"Receiver");
  ASSERT_TRUE(LogLines::Instance().WaitFor("ThreadMainLoop failed. Unknown exception"));
  m_runtime.StopProcess(u"Receiver");
  ASSERT_TRUE(m_runtime.journal.WaitFor("status 4000 5"));
  m_runtime.StartProcess(u"Receiver");
  ASSERT_TRUE(m_runtime.journal.WaitFor("session registered Citrix Receiver (VDI) 4000"));

  // The quit's detach throws: exit returns at once all the same.
  m_runtime.throwAt = 5;
  EXPECT_TRUE(ExitsWithTheClockHeld());
  EXPECT_EQ(m_runtime.throwAt, 0) << "the quit's detach ran";
}

TEST_F(CitrixPluginTest, TheMonitoringSwitchIsWrittenOnlyForTheAdministratorAndOnlyWhenItIsMissing) {
  // Not the administrator: nothing is written.
  CitrixBridge::ReplaceAdministratorCheck([] { return false; });
  m_runtime.StartProcess(u"Receiver");
  ASSERT_TRUE(LogLines::Instance().WaitFor("Unable to write Citrix Registry keys..Not running as administrator"));
  EXPECT_EQ(Value(u"AllowLiveMonitoring"), 100u) << "no key";

  // The administrator: live monitoring is switched on; the client's input simulation is left alone.
  CitrixBridge::ReplaceAdministratorCheck([] { return true; });
  m_runtime.StopProcess(u"Receiver");
  ASSERT_TRUE(m_runtime.journal.WaitFor("status 4000 5"));
  m_runtime.journal.Clear();
  LogLines::Instance().Clear();
  m_runtime.StartProcess(u"Receiver");
  ASSERT_TRUE(m_runtime.journal.WaitFor("status 4000 1"));
  ASSERT_TRUE(m_runtime.journal.WaitFor("session registered"));
  ASSERT_TRUE(LogLines::Instance().WaitFor("Error in loading the Citrix interface!"));  // after the registry
  EXPECT_EQ(Value(u"AllowLiveMonitoring"), 1u);
  EXPECT_EQ(Value(u"AllowSimulationAPI"), 200u);

  // A value the administrator set is kept.
  {
    using namespace Velmora::Platform;
    RegistryKey key;
    ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Citrix\\ICA Client\\CCM", KEY_ALL_ACCESS), RegistryStatus::Ok);
    ASSERT_EQ(key.SetValue(u"AllowLiveMonitoring", RegistryValue::Dword(0)), RegistryStatus::Ok);
  }
  m_runtime.StopProcess(u"Receiver");
  ASSERT_TRUE(m_runtime.journal.WaitFor("status 4000 5"));
  LogLines::Instance().Clear();
  m_runtime.StartProcess(u"Receiver");
  ASSERT_TRUE(LogLines::Instance().WaitFor("Error in loading the Citrix interface!"));
  EXPECT_EQ(Value(u"AllowLiveMonitoring"), 0u);
}

}  // namespace
