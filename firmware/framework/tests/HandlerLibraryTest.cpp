// A library's three exports as the framework's macro defines them: a factory that has no handler
// for the device or fails gives null and counts nothing, CanUnload follows the live handlers, and
// a null log sink drops lines.
#include <gtest/gtest.h>

#include <stdexcept>

#include "firmware/HandlerLibrary.h"

namespace {

class ExportedDFU : public BaseDFU {
 public:
  explicit ExportedDFU(const DfuDeviceInfo* info) {
    if (info->productId == 0xBAD) throw std::runtime_error("no device at that path");
  }
  void DoUpdateThread() override {}
  void onDeviceAdded(IDevice*, const char16_t*) override {}
  void onDeviceRemoved(const char16_t*) override {}
  void onSystemSuspending() override {}
  void onSystemResuming() override {}
};

// Only products 0xA101 and 0xBAD have a handler here.
IFWUpdate* Make(const DfuDeviceInfo* info) {
  if (info == nullptr || (info->productId != 0xA101 && info->productId != 0xBAD)) return nullptr;
  return Velmora::Dfu::MakeHandler<ExportedDFU>(info);
}

}  // namespace

VLM_DFU_HANDLER_LIBRARY(Make(info))

namespace {

TEST(HandlerLibraryTest, ExportsCountOnlyTheHandlersTheyHandOut) {
  DfuDeviceInfo info{};
  const auto get = [&](std::uint16_t productId) {
    info.productId = productId;
    return GetDfuHandler(nullptr, nullptr, u"\\\\?\\hid#vid_1f4b&pid_a101#x", u"/pkg/fw.bin", &info);
  };
  EXPECT_TRUE(CanUnload());
  EXPECT_EQ(get(0xA999), nullptr) << "no handler for that product";
  EXPECT_EQ(get(0xBAD), nullptr) << "a failing factory gives null, no exception";
  EXPECT_EQ(GetDfuHandler(nullptr, nullptr, nullptr, nullptr, nullptr), nullptr);
  EXPECT_TRUE(CanUnload());
  IFWUpdate* handler = get(0xA101);
  ASSERT_NE(handler, nullptr);
  EXPECT_FALSE(CanUnload());
  handler->release();
  EXPECT_TRUE(CanUnload());
}

TEST(HandlerLibraryTest, ANullLogSinkDropsLines) {
  const LogCallback before = Velmora::GetLogger();
  EXPECT_EQ(SetLogger(nullptr), 0);
  EXPECT_EQ(Velmora::LogError("dropped", "HandlerLibraryTest", Velmora::kLogExtra), 0);
  Velmora::SetLogger(before);
}

}  // namespace
