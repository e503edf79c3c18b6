// A bridge plug-in (Jabber or Webex Teams) with a fake runtime holding two headsets, attached to
// its softphone, and the add-in double on its pipe.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "FakeRuntime.h"
#include "ExpectedRecord.h"
#include "ScratchRunFolder.h"
#include "framework/ServerPipe.h"
#include "framework/Singleton.h"
#include "jabber/JabberPipeRecord.h"
#include "pipe_addin/AddinRecords.h"
#include "trillo/PluginExports.h"

namespace BridgeTesting {

constexpr int kGuardMs = 10000;
constexpr Velmora::PipeTimings kFastPipe{50, 0};

// What a test needs to know of the plug-in under test.
struct BridgeUnderTest {
  std::u16string pipeName;
  std::size_t recordSize;
  std::u16string key;
  std::u16string processName;
  int pluginId;
};

template <typename Plugin>
class BridgeFixture : public ::testing::Test {
 protected:
  explicit BridgeFixture(BridgeUnderTest bridge) : m_bridge(std::move(bridge)), m_addin(m_bridge.pipeName) {}

  void SetUp() override {
    m_first = &m_runtime.AddDevice(u"/sim/usb/1", 0xAC01, u"Stavo Desk 40", u"SN-one");
    m_second = &m_runtime.AddDevice(u"/sim/usb/2", 0xAC02, u"Tarnok 40 UC", u"SN-two");
    m_runtime.SetActiveDevice(m_first);
    Velmora::Singleton<Plugin>::GetOrCreate(kFastPipe);
    IPlugin* plugin = nullptr;
    ASSERT_EQ(getPlugin(m_bridge.key.c_str(), &plugin), 0);
    ASSERT_NE(plugin, nullptr);
    m_plugin = static_cast<Plugin*>(plugin);
    ASSERT_EQ(m_plugin->init(&m_runtime, &m_runtime), 0);
    m_runtime.StartProcess(m_bridge.processName);
    ASSERT_TRUE(m_runtime.journal.WaitFor("status " + std::to_string(m_bridge.pluginId) + " 2", kGuardMs));
    ASSERT_TRUE(m_addin.Connect(kGuardMs));
  }
  void TearDown() override {
    releasePlugin();
    EXPECT_EQ(m_runtime.OutstandingDeviceReferences(), 0) << "every device handed out was given back";
  }

  // The next record from the plug-in, described; a message of another size is named by its size.
  std::string NextRecord() { return Velmora::Sdk::NextJabberRecord(m_addin, m_bridge.recordSize, kGuardMs); }
  // Sends a record as the add-in, in the pipe's record size.
  void Send(const JabberPipeRecord& record) { ASSERT_TRUE(m_addin.Send(record, m_bridge.recordSize)); }
  // The next call-command line of the fake runtime after those seen so far.
  std::string NextCall() { return m_runtime.journal.TakeNext("call ", m_calls, kGuardMs); }
  bool Logged(const std::string& text) { return FakeTrillo::LogLines::Instance().WaitFor(text, kGuardMs); }

  PluginTesting::ScratchRunFolder m_run;
  FakeTrillo::FakeRuntime m_runtime;
  BridgeUnderTest m_bridge;
  Velmora::Sdk::PipeAddin m_addin;
  Plugin* m_plugin = nullptr;
  FakeTrillo::FakeDevice* m_first = nullptr;
  FakeTrillo::FakeDevice* m_second = nullptr;
  std::size_t m_calls = 0;
};

}  // namespace BridgeTesting
