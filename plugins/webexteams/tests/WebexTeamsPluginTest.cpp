// The Webex Teams plug-in with a fake runtime and the add-in double on its pipe.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "BridgeCommonTests.h"
#include "WebexTeamsPlugin.h"
#include "framework/PluginExports.h"

namespace BridgeTesting {
namespace {

// Runs the shared bridge suite with the Webex values given here, then tests what is particular to
// this plug-in: devices chosen by serial number, and the exported functions. The fixture tests
// send records as the add-in would and watch the fake runtime's journal, the log or the next
// record coming back. The export test uses no fixture and calls the library's functions directly.
struct WebexTraits {
  using Plugin = CWebexTeamsBridgePlugin;
  static BridgeUnderTest Bridge() { return {kWebexPipeName, kWebexRecordSize, u"CWebexTeamsBridge", u"CiscoCollabHost", 4600}; }
  static constexpr const char* kFirstDevice = "SN-one";
  static constexpr const char* kSoftphone = "Webex";
  static constexpr const char* kLogClass = "CWebexTeamsBridge<class CWebexTeamsBridgePlugin>";
  static constexpr const char* kHandler = "HandleWebexCommand";
  static constexpr bool kDevicesBySerial = true;
  static constexpr std::size_t kOtherRecordSize = kJabberRecordSize;
};

INSTANTIATE_TYPED_TEST_SUITE_P(Webex, BridgeCommonTest, WebexTraits);

class WebexTeamsPluginTest : public BridgeFixture<CWebexTeamsBridgePlugin> {
 protected:
  WebexTeamsPluginTest() : BridgeFixture(WebexTraits::Bridge()) {}
};

TEST_F(WebexTeamsPluginTest, TheAddinChoosesTheActiveDeviceBySerialInAnyLetterCase) {
  // The device id is 0, so only the serial can lead to the device 0xAC02; "sn-TWO" has to match
  // "SN-two".
  Send(JabberDeviceRequest(JabberDevice_SetActive, 0, "sn-TWO"));
  EXPECT_TRUE(m_runtime.journal.WaitFor("setActiveDevice " + std::to_string(0xAC02), kGuardMs));
}

TEST_F(WebexTeamsPluginTest, AnUnknownSerialLeavesTheActiveDeviceAlone) {
  // The id 0xAC01 belongs to a known device, yet the unknown serial decides and nothing is
  // activated.
  Send(JabberDeviceRequest(JabberDevice_SetActive, 0xAC01, "SN-three"));
  EXPECT_TRUE(Logged("3 CWebexTeamsBridge<class CWebexTeamsBridgePlugin>::HandleWebexCommand No device with the serial number SN-three"));
  // This valid request acts as a fence: once its effect is in the journal, the earlier one has
  // been dealt with, and a single setActiveDevice entry proves that it had none.
  Send(JabberDeviceRequest(JabberDevice_SetActive, 0, "SN-one"));
  EXPECT_TRUE(m_runtime.journal.WaitFor("setActiveDevice " + std::to_string(0xAC01), kGuardMs));
  EXPECT_EQ(m_runtime.journal.Matching("setActiveDevice").size(), 1u);
}

TEST_F(WebexTeamsPluginTest, DevicePathsAreMatchedWithoutRegardToLetterCase) {
  // The path is given in capitals, and the record sent to the add-in must still carry that
  // device's serial.
  m_runtime.RaiseDeviceState(DeviceState_Added, u"/SIM/USB/2");
  EXPECT_EQ(NextRecord(), Record(2, 20, 0, 0, "SN-two"));
}

TEST(WebexExportsTest, TheLibraryHoldsOnePluginChosenByKey) {
  EXPECT_EQ(getPluginCount(), 1);
  PluginProperties record;
  // Fills the record with a non-zero pattern, so a field the export fails to write cannot pass for
  // a cleared one.
  std::memset(&record, 0x5A, sizeof record);
  // The index is ignored, so 3 describes the one plug-in too.
  ASSERT_EQ(getPluginProperties(&record, 3), &record);
  EXPECT_EQ(record.pluginId, 4600);
  EXPECT_EQ(std::u16string(record.displayName), u"WebEx Teams");
  EXPECT_EQ(std::u16string(record.key), u"CWebexTeamsBridge");
  EXPECT_EQ(std::u16string(record.processName), u"CiscoCollabHost");
  EXPECT_EQ(std::vector<int>(record.flags, record.flags + 4), (std::vector<int>{1, 0, 1, 0}));

  // getPlugin returns 0 for an unknown key as well as for a known one, so only the untouched
  // pointer shows the refusal.
  IPlugin* untouched = nullptr;
  EXPECT_EQ(getPlugin(u"CJabberBridge", &untouched), 0);
  EXPECT_EQ(untouched, nullptr);
  IPlugin* first = nullptr;
  IPlugin* second = nullptr;
  getPlugin(u"CWebexTeamsBridge", &first);
  getPlugin(u"CWebexTeamsBridge", &second);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_EQ(releasePlugin(), 0);
  IPlugin* fresh = nullptr;
  getPlugin(u"CWebexTeamsBridge", &fresh);
  // Only non-null is checked: a new instance may get the address of the released one.
  EXPECT_NE(fresh, nullptr);
  EXPECT_EQ(releasePlugin(), 0);
}

}  // namespace
}  // namespace BridgeTesting
