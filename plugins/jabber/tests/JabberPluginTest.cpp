// The Jabber plug-ins with a fake runtime and the add-in double on their pipe.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "BridgeCommonTests.h"
#include "JabberPlugins.h"
#include "framework/PluginExports.h"

namespace BridgeTesting {
namespace {

// Describes the Jabber flavour to the common tests: devices are named by path, and the Webex
// record size is the one its pipe must drop.
struct JabberTraits {
  using Plugin = CJabberBridgePlugin;
  static BridgeUnderTest Bridge() { return {kJabberPipeName, kJabberRecordSize, u"CJabberBridge", u"CiscoJabber", 3100}; }
  static constexpr const char* kFirstDevice = "/sim/usb/1";
  static constexpr const char* kSoftphone = "Jabber";
  // Compared literally with the log, so it has to keep the "class" keyword inside the angle
  // brackets.
  static constexpr const char* kLogClass = "CJabberBridge<class CJabberBridgePlugin>";
  static constexpr const char* kHandler = "HandleJabberCommand";
  static constexpr bool kDevicesBySerial = false;
  static constexpr std::size_t kOtherRecordSize = kWebexRecordSize;
};

// Runs the whole common suite against the Jabber plug-in. The traits type is also the source of
// the pipe, key and process name for the tests below, through JabberTraits::Bridge().
INSTANTIATE_TYPED_TEST_SUITE_P(Jabber, BridgeCommonTest, JabberTraits);

// Carries the tests that apply to Jabber alone, on the same fixture as the common ones.
class JabberPluginTest : public BridgeFixture<CJabberBridgePlugin> {
 protected:
  JabberPluginTest() : BridgeFixture(JabberTraits::Bridge()) {}
};

// The id from the add-in's request must reach the runtime unchanged, here as "setActiveDevice 7".
TEST_F(JabberPluginTest, TheAddinChoosesTheActiveDeviceByItsId) {
  Send(JabberDeviceRequest(JabberDevice_SetActive, 7));
  EXPECT_TRUE(m_runtime.journal.WaitFor("setActiveDevice 7", kGuardMs));
}

// SetUp has already called getPlugin once. A second call must return the same object and must not
// subscribe it to the pipe again: with two subscriptions the hold would be journalled twice, and
// the second NextCall would return it instead of the resume.
TEST_F(JabberPluginTest, AnotherGetPluginLeavesOneSubscription) {
  IPlugin* again = nullptr;
  ASSERT_EQ(getPlugin(u"CJabberBridge", &again), 0);
  EXPECT_EQ(again, m_plugin);
  Send(JabberAddinEvent(JabberEvent_Hold, 2));
  Send(JabberAddinEvent(JabberEvent_Resume, 2));
  EXPECT_EQ(NextCall(), "call HoldCall call=2 conference=0 inconference=0");
  EXPECT_EQ(NextCall(), "call ResumeCall call=2 conference=0 inconference=0") << "the hold came once";
}

// The entry trace of SendMute carries the name CJabberStub, not the kLogClass used by the other
// log lines. The event comes from the second headset, so the record must name that path although
// the first one is active.
TEST_F(JabberPluginTest, MuteCommandsAreTracedUnderTheStub) {
  m_runtime.RaiseSessionState(CallState_MuteOff, 3, u"/sim/usb/2");
  EXPECT_EQ(NextRecord(), Record(0, 12, 0, 3, "/sim/usb/2"));
  EXPECT_TRUE(Logged("6 CJabberStub<class CJabberBridgePlugin>::SendMute entry"));
}

TEST(JabberExportsTest, TheLibraryHoldsTwoPluginsChosenByKey) {
  EXPECT_EQ(getPluginCount(), 2);
  struct Row {
    int index;
    int id;
    std::u16string displayName, key, processName;
  };
  // The indexes 5 and -1 lie outside the two plug-ins and must give the same description as index
  // 0.
  const std::vector<Row> rows{{0, 3100, u"Cisco Jabber", u"CJabberBridge", u"CiscoJabber"},
                              {1, 3900, u"Cisco Jabber VXME (VDI)", u"CVelmoraVXME", u"vxc"},
                              {5, 3100, u"Cisco Jabber", u"CJabberBridge", u"CiscoJabber"},
                              {-1, 3100, u"Cisco Jabber", u"CJabberBridge", u"CiscoJabber"}};
  for (const auto& row : rows) {
    PluginProperties record;
    // Filling the record with a non-zero pattern means the comparisons hold only if the call
    // itself writes each text with its terminator.
    std::memset(&record, 0x5A, sizeof record);
    ASSERT_EQ(getPluginProperties(&record, row.index), &record);
    EXPECT_EQ(record.pluginId, row.id) << row.index;
    EXPECT_EQ(std::u16string(record.displayName), row.displayName);
    EXPECT_EQ(std::u16string(record.key), row.key);
    EXPECT_EQ(std::u16string(record.processName), row.processName);
    EXPECT_EQ(std::u16string(record.category), u"Softphone");
    EXPECT_EQ(std::u16string(record.versionDigit), u"3");
  }

  // A marker that is compared but never dereferenced. A key in the wrong case and a null key both
  // return 0 and leave the pointer alone, so a caller has to look at the pointer, not at the
  // result, to know whether it got a plug-in.
  IPlugin* untouched = reinterpret_cast<IPlugin*>(0x1);
  EXPECT_EQ(getPlugin(u"cjabberbridge", &untouched), 0);
  EXPECT_EQ(getPlugin(nullptr, &untouched), 0);
  EXPECT_EQ(untouched, reinterpret_cast<IPlugin*>(0x1));

  IPlugin* jabber = nullptr;
  IPlugin* vxme = nullptr;
  ASSERT_EQ(getPlugin(u"CJabberBridge", &jabber), 0);
  ASSERT_EQ(getPlugin(u"CVelmoraVXME", &vxme), 0);
  ASSERT_NE(jabber, nullptr);
  ASSERT_NE(vxme, nullptr);
  EXPECT_NE(jabber, vxme);
  char16_t name[64];
  ASSERT_EQ(vxme->getPluginName(name, 64), 0);
  EXPECT_EQ(std::u16string(name), u"Cisco Jabber VXME (VDI)");
  ASSERT_EQ(jabber->getPluginName(name, 64), 0);
  EXPECT_EQ(std::u16string(name), u"Cisco Jabber");
  // One release ends both singletons, whichever keys were asked for, and a second release with
  // nothing left still returns 0.
  EXPECT_EQ(releasePlugin(), 0);
  EXPECT_EQ(Velmora::Singleton<CJabberBridgePlugin>::Instance(), nullptr);
  EXPECT_EQ(Velmora::Singleton<CVelmoraVXMEPlugin>::Instance(), nullptr);
  EXPECT_EQ(releasePlugin(), 0);
}

// Both plug-ins serve the same single-instance pipe: the VXME plug-in takes it over once the
// Jabber client is gone.
TEST(JabberPipeSharingTest, TheVxmePluginServesThePipeWhenJabberDoesNot) {
  PluginTesting::ScratchRunFolder run;
  FakeTrillo::FakeRuntime runtime;
  // Both singletons are created with the fast pipe timings before getPlugin asks for them by key,
  // as the fixture does for its one plug-in.
  Velmora::Singleton<CJabberBridgePlugin>::GetOrCreate(kFastPipe);
  Velmora::Singleton<CVelmoraVXMEPlugin>::GetOrCreate(kFastPipe);
  IPlugin* jabber = nullptr;
  IPlugin* vxme = nullptr;
  getPlugin(u"CJabberBridge", &jabber);
  getPlugin(u"CVelmoraVXME", &vxme);
  ASSERT_EQ(jabber->init(&runtime, &runtime), 0);
  ASSERT_EQ(vxme->init(&runtime, &runtime), 0);
  // Both plug-ins are initialised, but only the Jabber process runs, so the pipe belongs to
  // plug-in 3100 at first.
  runtime.StartProcess(u"CiscoJabber");
  ASSERT_TRUE(runtime.journal.WaitFor("status 3100 2", kGuardMs));
  Velmora::Sdk::PipeAddin addin(kJabberPipeName);
  ASSERT_TRUE(addin.Connect(kGuardMs));
  runtime.StopProcess(u"CiscoJabber");
  // The pipe has a single instance, so Jabber's end must be closed before the other process starts
  // and plug-in 3900 opens it.
  EXPECT_TRUE(addin.WaitForDisconnect(kGuardMs));
  runtime.StartProcess(u"vxc");
  ASSERT_TRUE(runtime.journal.WaitFor("status 3900 2", kGuardMs));
  ASSERT_TRUE(addin.Connect(kGuardMs));
  ASSERT_TRUE(addin.Send(JabberAddinEvent(JabberEvent_Incoming, 3, "VDI user", "1")));
  EXPECT_TRUE(runtime.journal.WaitFor("call IncomingCall call=3", kGuardMs));
  // The last session registered is the VXME one, which ties the incoming call above to that
  // plug-in.
  EXPECT_EQ(runtime.journal.Matching("session registered").back(), "session registered Cisco Jabber VXME (VDI) 3900");
  // Ends the plug-ins while the runtime, which they were given by address, still exists.
  releasePlugin();
}

}  // namespace
}  // namespace BridgeTesting
