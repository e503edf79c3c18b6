// The device-interface list: what the runtime publishes is what a reader lists, by class; a
// damaged file or entry loses nothing else and never breaks the reader.
#include "platform/DeviceInterfaces.h"

#include <gtest/gtest.h>

#include <fstream>

#include "ScratchFolder.h"

namespace Velmora::Platform {
namespace {

// Builds a list entry with a fixed vendor id and product name; the name ends in a non-ASCII
// letter, so the tests also see whether the text survives the file. The default install state 0
// can be opened in the tests below, while an entry with state 3 is listed but refused.
DeviceInterface Entry(const char16_t* path, const char* interfaceClass, std::uint16_t productId,
                      std::uint32_t installState = 0) {
  return {path, interfaceClass, installState, 0x1F4B, productId, u"Desk Headset \u00e9"};
}

// Points the list's path at a file in the scratch folder, through the environment variable.
// Members are destroyed in reverse order, so m_environment goes before the folder it points into.
class DeviceInterfacesTest : public ::testing::Test {
 protected:
  // The folder moved is not created here, so the first test also shows that publishing creates it.
  void SetUp() override { m_environment.Set("VLM_DEVICE_INTERFACES", m_scratch / "moved/list.json"); }

  // Writes the file directly, past PublishDeviceInterfaces, so that it can hold damaged text.
  // Truncating means nothing of the previous case remains.
  void WriteRaw(const std::string& text) {
    std::filesystem::create_directories(m_scratch / "moved");
    std::ofstream(m_scratch / "moved/list.json", std::ios::binary | std::ios::trunc) << text;
  }

  Testing::ScratchFolder m_scratch;
  Testing::ScopedEnvironment m_environment;
};

TEST_F(DeviceInterfacesTest, APublishedListIsReadBackByClass) {
  EXPECT_EQ(DeviceInterfaceListPath(), m_scratch / "moved/list.json");
  std::string error;
  EXPECT_TRUE(ListDeviceInterfaces(kHidInterfaceClass, &error).empty());
  EXPECT_NE(error.find("no device-interface list"), std::string::npos) << error;

  const std::vector<DeviceInterface> published{
      Entry(u"\\\\?\\hid#vid_1f4b&pid_a101#8&1&0&0001#{4d1e55b2-f16f-11cf-88cb-001111000030}", kHidInterfaceClass, 0xA101),
      Entry(u"\\\\?\\usb#vid_1f4b&pid_ffff#8&2&0&0002#{f12d3cf8-b11d-457e-8641-be2af2d6d204}", kBrickedCsrInterfaceClass,
            0xFFFF),
      Entry(u"\\\\?\\hid#vid_1f4b&pid_a102#8&3&0&0003", "{4D1E55B2-F16F-11CF-88CB-001111000030}", 0xA102, 3),
  };
  ASSERT_TRUE(PublishDeviceInterfaces(published, &error)) << error;

  // Asked for in upper case, the class matches both the entry published in lower case and the one
  // published in upper case.
  const auto hid = ListDeviceInterfaces("{4D1E55B2-F16F-11CF-88CB-001111000030}", &error);
  ASSERT_EQ(hid.size(), 2u) << error;
  EXPECT_EQ(hid[0].path, published[0].path);
  EXPECT_EQ(hid[0].vendorId, 0x1F4B);
  EXPECT_EQ(hid[0].productId, 0xA101);
  EXPECT_EQ(hid[0].product, u"Desk Headset \u00e9");
  EXPECT_EQ(hid[1].installState, 3u);
  EXPECT_EQ(hid[1].interfaceClass, kHidInterfaceClass);
  const auto bricked = ListDeviceInterfaces(kBrickedCsrInterfaceClass);
  ASSERT_EQ(bricked.size(), 1u);
  EXPECT_EQ(bricked[0].productId, 0xFFFF);

  // Replaced as a whole; nothing is left beside it.
  ASSERT_TRUE(PublishDeviceInterfaces({published[1]}, &error)) << error;
  EXPECT_TRUE(ListDeviceInterfaces(kHidInterfaceClass).empty());
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& each : std::filesystem::directory_iterator(m_scratch / "moved")) ++files;
  EXPECT_EQ(files, 1u);

  WithdrawDeviceInterfaces();
  EXPECT_TRUE(ListDeviceInterfaces(kBrickedCsrInterfaceClass).empty());
}

TEST_F(DeviceInterfacesTest, DamagedFilesAndEntriesAreRefusedOrPassedBy) {
  // A valid entry that is put behind damaged ones to show that they do not take it with them. Its
  // ids are decimal: 8011 is 0x1F4B and 41217 is 0xA101.
  const std::string good =
      R"({"path":"\\\\?\\hid#vid_1f4b&pid_a101#1","class":"{4d1e55b2-f16f-11cf-88cb-001111000030}",)"
      R"("installState":0,"vendorId":8011,"productId":41217,"product":"A"})";
  struct Case {
    const char* what;
    std::string text;
    std::size_t listed;
    const char* error;  // "" when the file is read
  };
  // Two kinds of damage are told apart. When the file as a whole cannot be used, nothing is listed
  // and an error is given; when single entries are bad, they are left out, the rest is listed and
  // the error stays empty. The id 70000 is above 65535 and would become 4464 if it were cut to 16
  // bits, and 18446744073709551615 would become -1 as a signed 64-bit number. The 5000 nested
  // arrays are well formed, yet count as unreadable; unlimited recursion over such input could
  // exhaust the stack.
  const Case cases[] = {
      {"not JSON", "{\"version\":1,", 0, "not JSON"},
      {"another version", R"({"version":2,"interfaces":[]})", 0, "version 1"},
      {"no list", R"({"version":1})", 0, "version 1"},
      {"a list of other things", R"({"version":1,"interfaces":[1,"x",null,)" + good + "]}", 1, ""},
      {"an id beyond 16 bits", R"({"version":1,"interfaces":[{"path":"p","class":"{4d1e55b2-f16f-11cf-88cb-001111000030}",)"
                               R"("installState":0,"vendorId":70000,"productId":1,"product":""},)" + good + "]}",
       1, ""},
      {"a negative install state",
       R"({"version":1,"interfaces":[{"path":"p","class":"{4d1e55b2-f16f-11cf-88cb-001111000030}",)"
       R"("installState":-1,"vendorId":1,"productId":1,"product":""}]})",
       0, ""},
      {"an empty path", R"({"version":1,"interfaces":[{"path":"","class":"{4d1e55b2-f16f-11cf-88cb-001111000030}",)"
                        R"("installState":0,"vendorId":1,"productId":1,"product":""}]})",
       0, ""},
      {"deep nesting", std::string(5000, '[') + std::string(5000, ']'), 0, "not JSON"},
      // Numbers beyond a signed 64-bit integer are refused, not converted.
      {"a version beyond 64 bits", R"({"version":9733078272777912349,"interfaces":[]})", 0, "version 1"},
      {"an install state beyond 64 bits",
       R"({"version":1,"interfaces":[{"path":"p","class":"{4d1e55b2-f16f-11cf-88cb-001111000030}",)"
       R"("installState":18446744073709551615,"vendorId":1,"productId":1,"product":""},)" + good + "]}",
       1, ""},
      {"an id beyond 64 bits",
       R"({"version":1,"interfaces":[{"path":"p","class":"{4d1e55b2-f16f-11cf-88cb-001111000030}",)"
       R"("installState":0,"vendorId":18446744073709551615,"productId":1,"product":""},)" + good + "]}",
       1, ""},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.what);
    WriteRaw(each.text);
    std::string error;
    EXPECT_EQ(ListDeviceInterfaces(kHidInterfaceClass, &error).size(), each.listed);
    if (each.error[0] == 0) {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_NE(error.find(each.error), std::string::npos) << error;
    }
  }
}

// A HID interface opens while it is listed as an installed HID interface, and the handle answers
// what the device told when it was opened, also after the device has left.
TEST_F(DeviceInterfacesTest, AListedHidInterfaceOpensAndAnswersItsAttributes) {
  const std::u16string path = u"\\\\?\\hid#vid_1f4b&pid_a101#8&1&0&0001#{4d1e55b2-f16f-11cf-88cb-001111000030}";
  std::string error;
  ASSERT_TRUE(PublishDeviceInterfaces({Entry(path.c_str(), kHidInterfaceClass, 0xA101),
                                       Entry(u"\\\\?\\hid#vid_1f4b&pid_a102#x", kHidInterfaceClass, 0xA102, 3),
                                       Entry(u"\\\\?\\usb#vid_1f4b&pid_ffff#y", kBrickedCsrInterfaceClass, 0xFFFF)},
                                      &error))
      << error;
  EXPECT_EQ(OpenHidInterface(u"\\\\?\\hid#vid_1f4b&pid_a102#x"), kInvalidHidHandle) << "not installed";
  EXPECT_EQ(OpenHidInterface(u"\\\\?\\usb#vid_1f4b&pid_ffff#y"), kInvalidHidHandle) << "not a HID interface";
  EXPECT_EQ(OpenHidInterface(u"\\\\?\\hid#vid_1f4b&pid_a103#z"), kInvalidHidHandle) << "not present";

  const std::size_t before = OpenHidInterfaceCount();
  // Differs from the published path only in case and still has to find it.
  const HidHandle handle = OpenHidInterface(u"\\\\?\\HID#VID_1F4B&PID_A101#8&1&0&0001#{4D1E55B2-F16F-11CF-88CB-001111000030}");
  ASSERT_NE(handle, kInvalidHidHandle);
  EXPECT_EQ(OpenHidInterfaceCount(), before + 1);
  // With the list gone, the answers below can come only from what was kept for the handle.
  WithdrawDeviceInterfaces();
  std::uint16_t vendor = 0;
  std::uint16_t product = 0;
  ASSERT_TRUE(HidGetAttributes(handle, &vendor, &product));
  EXPECT_EQ(vendor, 0x1F4B);
  EXPECT_EQ(product, 0xA101);
  std::u16string name;
  ASSERT_TRUE(HidGetProductString(handle, 512, &name));
  EXPECT_EQ(name, u"Desk Headset \u00e9");
  // The size is in bytes: 10 bytes hold five UTF-16 units, one of which is the terminator, which
  // leaves the four letters of Desk. A single byte has no room even for the terminator, so the
  // last call fails.
  ASSERT_TRUE(HidGetProductString(handle, 10, &name));
  EXPECT_EQ(name, u"Desk") << "cut to the buffer with room for the terminator";
  EXPECT_FALSE(HidGetProductString(handle, 1, &name));

  EXPECT_TRUE(CloseHidInterface(handle));
  // A closed handle is spent: closing it again and asking for its attributes both fail, and the
  // count drops by one and not two.
  EXPECT_FALSE(CloseHidInterface(handle));
  EXPECT_FALSE(HidGetAttributes(handle, &vendor, &product));
  EXPECT_EQ(OpenHidInterfaceCount(), before);
}

}  // namespace
}  // namespace Velmora::Platform
