// How the DFU engine's device is picked out of the USB device names, which engine failures may be
// got past by running the update again, and when the device counts as back in HID mode.
#include <gtest/gtest.h>

#include "BfuProcessController.h"

namespace Velmora::Bluetooth {
namespace {

CStringListX List(std::initializer_list<const char16_t*> names) {
  CStringListX list;
  for (const char16_t* name : names) list.AddTail(name);
  return list;
}

TEST(DeviceNameTest, TheUniqueNameIsFoundByEqualityStartOrContainedTextThenByPieces) {
  struct Case {
    std::initializer_list<const char16_t*> names;
    std::u16string pattern;
    std::u16string expected;
  };
  const Case cases[] = {
      {{u"CSR USB DFU a", u"other"}, u"CSR", u"CSR USB DFU a"},
      {{u"csr", u"CSR two"}, u"CSR", u"csr"},                               // equal beats two starting with it
      {{u"CSR one", u"CSR two"}, u"CSR", u""},                              // two start with it
      {{u"my csr device", u"other"}, u"csr", u"my csr device"},            // contained
      {{u"alpha unit", u"beta unit"}, u"x (alpha)", u"alpha unit"},        // a piece picks one
      {{u"alpha unit", u"beta unit"}, u"alpha/beta", u""},                 // pieces pick two different names
      {{u"alpha unit", u"beta unit"}, u"", u""},
      {{}, u"CSR", u""},
  };
  for (const Case& each : cases) {
    EXPECT_EQ(BfuProcessController::findUniqueDeviceName(List(each.names), each.pattern), each.expected)
        << std::string(each.pattern.begin(), each.pattern.end());
  }
}

TEST(DeviceNameTest, OnlyTheEnginesRetryCodesOfReconfigureAndDownloadAreRetryable) {
  const struct {
    int state;
    int code;
    bool retryable;
  } cases[] = {{2, 35, true}, {2, 82, true}, {2, 4, true}, {2, 96, false}, {4, 96, true},
               {4, 4, true},  {4, 35, false}, {5, 4, false}, {2, 0, false}};
  for (const auto& each : cases) {
    DFUEngine::Status status;
    status.state = each.state;
    status.result = DFUEngine::Result(each.code, u"");
    EXPECT_EQ(BfuProcessController::isRetryableFailure(status), each.retryable) << each.state << " " << each.code;
  }
}

}  // namespace
}  // namespace Velmora::Bluetooth

// The watch for the device's return to HID mode starts before what sends it back: an
// announcement that comes before the wait itself begins still counts, once; a wait that was not
// armed counts only what comes while it waits.
TEST(ModeSwitchTest, TheHidWaitCountsAnnouncementsFromTheMomentItWasArmed) {
  int sleeps = 0;
  // The sleep ends the wait (as a release would) after a few seconds.
  Velmora::Bluetooth::ModeSwitchUtils modeSwitch([&](std::chrono::milliseconds) { return ++sleeps < 3; });
  const std::u16string hid = u"/sim/hid/vid_1f4b&pid_a355/1";
  const std::u16string hci = u"/sim/hid/vid_1f4b&pid_0001/2";

  modeSwitch.ArmHidWait();
  modeSwitch.DeviceAdded(hid);
  EXPECT_TRUE(modeSwitch.WaitForHidDeviceAttached());
  EXPECT_EQ(sleeps, 0);

  modeSwitch.DeviceAdded(hid);  // before a wait that was not armed: not counted
  EXPECT_FALSE(modeSwitch.WaitForHidDeviceAttached());
  EXPECT_EQ(sleeps, 3);

  sleeps = 0;
  modeSwitch.ArmHidWait();
  modeSwitch.DeviceAdded(hci);
  modeSwitch.DeviceAdded(hid);
  EXPECT_FALSE(modeSwitch.WaitForHidDeviceAttached()) << "the chip is still in CSR mode";
  modeSwitch.ArmHidWait();
  modeSwitch.DeviceAdded(hci);
  modeSwitch.DeviceRemoved(hci);
  modeSwitch.DeviceAdded(hid);
  EXPECT_TRUE(modeSwitch.WaitForHidDeviceAttached());
}
