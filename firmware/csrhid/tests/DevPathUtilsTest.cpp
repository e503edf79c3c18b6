// Device paths and feature codes of the CSR HID handlers: the ids a path names, the installed
// interfaces of a class from the machine's device-interface list, and the feature codes of the
// command ids a device reports.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <filesystem>
#include <string>
#include <vector>

#include "csrhid/DevPathUtils.h"
#include "csrhid/FeatureCodes.h"
#include "foundation/DeviceDecorator.h"
#include "trillo/HostCommand.h"
#include "platform/DeviceInterfaces.h"

namespace Velmora::Dfu::CsrHid {
namespace {

TEST(CsrDevicePathTest, IdsOfPaths) {
  struct Case {
    std::u16string path;
    std::uint16_t vendor;
    std::uint16_t product;
  };
  // The ids count just as a pair. A path with a vendor but no product gives 0 for both, and so do
  // a product standing before the vendor and a vendor of five digits.
  const Case cases[] = {
      {u"\\\\?\\hid#vid_2e6d&pid_0127&mi_03#8&1d2e3f4&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}", 0x2E6D, 0x0127},
      {u"\\\\?\\hid#vid_1f4b&pid_fffe#8&1&0&0001#{4d1e55b2-f16f-11cf-88cb-001111000030}", 0x1F4B, 0xFFFE},
      // Upper-case markers and digits name the same device.
      {u"\\\\?\\HID#VID_1F4B&PID_A401#x", 0x1F4B, 0xA401},
      {u"\\\\?\\hid#vid_1f4b#x", 0, 0},
      {u"\\\\?\\hid#vid_1f4b&mi_00#x", 0, 0},
      {u"pid_1234&vid_1f4b&", 0, 0},
      {u"vid_12345&pid_0001", 0, 0},
      {u"", 0, 0},
  };
  for (const Case& c : cases) {
    const std::uint32_t ids = VendorProductIdsOfPath(c.path);
    EXPECT_EQ(VendorOf(ids), c.vendor) << std::string(c.path.begin(), c.path.end());
    EXPECT_EQ(ProductOf(ids), c.product) << std::string(c.path.begin(), c.path.end());
  }
  // Fixes the packing: the product is in the upper 16 bits and the vendor in the lower, so 0x0127
  // and 0x2E6D make 0x01272E6D.
  EXPECT_EQ(VendorProductIdsOfPath(u"\\\\?\\hid#vid_2e6d&pid_0127&mi_03#x"), 0x01272E6Du);
}

TEST(CsrDevicePathTest, InstalledInterfacesOfAClassAreListedInLowerCase) {
  // The process id in the name keeps test processes that run side by side from writing the same
  // list.
  const std::string file = std::filesystem::temp_directory_path().string() + "/csrhid-interfaces-" +
                           std::to_string(::getpid()) + ".json";
  ::setenv("VLM_DEVICE_INTERFACES", file.c_str(), 1);
  // Four entries, of which two should come out for the HID class: the second is not fully
  // installed and the third belongs to another class. The first is written in upper case to show
  // the change to lower case.
  std::vector<Platform::DeviceInterface> list(4);
  list[0].path = u"\\\\?\\HID#VID_1F4B&PID_A401#1";
  list[0].interfaceClass = Platform::kHidInterfaceClass;
  list[1].path = u"\\\\?\\hid#vid_1f4b&pid_a402#2";
  list[1].interfaceClass = Platform::kHidInterfaceClass;
  list[1].installState = 3;  // present, not fully installed
  list[2].path = u"\\\\?\\usb#vid_1f4b&pid_fffe#3";
  list[2].interfaceClass = kBrickedCsrInterfaceGuid;
  list[3].path = u"\\\\?\\hid#vid_1f4b&pid_a403#4";
  list[3].interfaceClass = Platform::kHidInterfaceClass;
  std::string error;
  ASSERT_TRUE(Platform::PublishDeviceInterfaces(list, &error)) << error;

  EXPECT_EQ(hidal_get_all_paths(),
            (std::vector<std::u16string>{u"\\\\?\\hid#vid_1f4b&pid_a401#1", u"\\\\?\\hid#vid_1f4b&pid_a403#4"}));
  // The class is given as text in braces and upper case here, and still finds the entry whose
  // class was set from the constant.
  EXPECT_EQ(DevPathUtils::get_all_device_paths("{F12D3CF8-B11D-457E-8641-BE2AF2D6D204}"),
            (std::vector<std::u16string>{u"\\\\?\\usb#vid_1f4b&pid_fffe#3"}));
  // The list is withdrawn while the variable still names its file, so the empty result below comes
  // from the missing list and not from a missing setting.
  Platform::WithdrawDeviceInterfaces();
  EXPECT_TRUE(hidal_get_all_paths().empty()) << "nothing is present without a list";
  ::unsetenv("VLM_DEVICE_INTERFACES");
}

TEST(CsrFeatureCodesTest, CommandIdsGiveTheirRows) {
  // Unused slots stay zero and give no code. The ids set below leave gaps on purpose, so a reader
  // that stopped at the first zero would miss the later ones, including the one in slot 31.
  std::uint32_t ids[kReportedCommandIds] = {};
  EXPECT_TRUE(FeatureCodesOf(ids).empty()) << "32 zeros";
  ids[0] = 0x0F06;
  ids[7] = 0x0F21;
  // Two ids give three codes, so a single id can stand for more than one. The result is a set: a
  // code named by several ids appears once.
  EXPECT_EQ(FeatureCodesOf(ids), (std::set<int>{0, 1, 2}));
  ids[1] = 0x0F1A;
  ids[2] = 0x0413;
  ids[3] = 0x0999;  // no row
  ids[31] = 0x0204;
  EXPECT_EQ(FeatureCodesOf(ids), (std::set<int>{0, 1, 2, 6, 7, 8, 98}));
}

// A device whose host command answers the feature-code capability as told.
class CapabilityHost final : public IHostCommand {
 public:
  explicit CapabilityHost(bool codes) : m_codes(codes) {}
  IHostCommandInterfaces* getInterfaces() override { return nullptr; }
  int setRing(bool) override { return 5; }
  int getAudioState(int*) override { return 5; }
  int setAudioState(int) override { return 5; }
  int getMute(bool*) override { return 5; }
  int RegisterCommand(int) override { return 5; }
  int getFirmwareVersion(int, char16_t*, int) override { return 5; }
  // Capability 19 is the one answer that varies. It decides whether the ids of a base event are
  // read as feature codes or as feature bits.
  bool hasCapability(int capability) override { return m_codes && capability == 19; }

 private:
  bool m_codes;
};

// A device whose one useful answer is its host command. It lives on the test's stack, so release
// frees nothing.
class HostDevice final : public IDevice {
 public:
  explicit HostDevice(IHostCommand* host) : m_host(host) {}
  int release() override { return 0; }
  int getProductId() override { return 0xA401; }
  int getVendorId() override { return 0x1F4B; }
  int getVersionNumber() override { return 0; }
  int getDevicePath(char16_t*, int) override { return 1; }
  int getInternalName(char16_t*, int) override { return 1; }
  int getProductName(char16_t*, int) override { return 1; }
  int getManufacturerName(char16_t*, int) override { return 1; }
  int getSerialNumber(char16_t*, int) override { return 1; }
  bool isAttached() override { return true; }
  int open() override { return 0; }
  int close() override { return 0; }
  bool hasCapability(int) override { return false; }
  int getDeviceAttributes(IDeviceAttributes**) override { return 5; }
  int getHostCommand(IHostCommand** host) override {
    *host = m_host;
    // A device without a host command reports the failure code 5 and hands out null.
    return m_host != nullptr ? 0 : 5;
  }
  int getDeviceEvents(IDeviceEvents**) override { return 5; }
  int getDeviceListener(IDeviceListener**) override { return 5; }
  bool isAvailable() override { return true; }
  IDeviceExtensionProvider* getExtensionProvider() override { return nullptr; }
  int registerCallback(IDeviceCallback*) override { return 0; }
  int unregisterCallback(IDeviceCallback*) override { return 0; }

 private:
  // Not owned: the host has to outlive the device, which is why the tests declare it first.
  IHostCommand* m_host;
};

// Builds an event of kind 1, the one that carries command ids. Slots beyond the given ids stay
// zero; the list must not be longer than the event's array.
BaseEventArgs CommandIds(std::initializer_list<std::uint32_t> ids) {
  BaseEventArgs args{};
  args.kind = 1;
  args.count = static_cast<std::int32_t>(ids.size());
  std::size_t i = 0;
  for (std::uint32_t id : ids) args.commandIds[i++] = id;
  return args;
}

TEST(CsrFeatureCodesTest, ABaseEventReachesTheWaitersOfItsForm) {
  CapabilityHost codes(true);
  HostDevice codeDevice(&codes);
  BaseEventsDelivery byCodes(&codeDevice);
  // Two waiters of the same form are registered to show that one event answers both, while the
  // waiter for bits stays pending.
  auto first = byCodes.WaitForFeatureCodes();
  auto second = byCodes.WaitForFeatureCodes();
  auto bits = byCodes.WaitForFeatureBits();
  byCodes.onBaseEventReceived(CommandIds({0x0F06, 0x0204}));
  EXPECT_EQ(first.get(), (std::set<int>{0, 1, 2, 8}));
  EXPECT_EQ(second.get(), (std::set<int>{0, 1, 2, 8}));
  // Polls with a wait of zero, because get() on a future that nobody answers would block the test.
  EXPECT_EQ(bits.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "not the bit form";
  auto later = byCodes.WaitForFeatureCodes();
  EXPECT_EQ(later.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the list was emptied";

  CapabilityHost plain(false);
  HostDevice bitDevice(&plain);
  BaseEventsDelivery byBits(&bitDevice);
  auto value = byBits.WaitForFeatureBits();
  // In the bit form the ids are joined into one value: 0x0100 and 0x0003 give 0x0103.
  byBits.onBaseEventReceived(CommandIds({0x0100, 0x0003}));
  EXPECT_EQ(value.get(), 0x0103u);

  auto text = byBits.WaitForText();
  BaseEventArgs textEvent{};
  // Kind 2 carries text instead of ids. The zeroed structure ends the string after the copied
  // characters.
  textEvent.kind = 2;
  const std::u16string words = u"Base text";
  std::copy(words.begin(), words.end(), textEvent.text);
  byBits.onBaseEventReceived(textEvent);
  EXPECT_EQ(text.get(), words);

  // Without a host command the form of the ids cannot be determined, and the delivery throws
  // instead of picking one.
  HostDevice noHost(nullptr);
  BaseEventsDelivery none(&noHost);
  EXPECT_THROW(none.onBaseEventReceived(CommandIds({1})), DevMgrExc);
}

}  // namespace
}  // namespace Velmora::Dfu::CsrHid
