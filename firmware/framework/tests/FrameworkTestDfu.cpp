// A handler library built on the handler framework, for the tests that run it through the
// runtime's firmware-update manager. What its handler does is the update file's first word:
//   ok      started, progress 0, 50, 100, completed
//   fail    progress, then a failure whose text is longer than a record holds
//   throw   progress, then an exception out of the sequence
//   silent  returns without a final record
//   wait    logs "waiting 10 minutes", waits that long on the suite's clock, then writes
//           (progress 100) and completes
//   hang    waits until it is released
// Any other word fails the update.
#include <fstream>
#include <stdexcept>
#include <string>

#include "firmware/FWUEvents.h"
#include "firmware/HandlerLibrary.h"
#include "foundation/DeviceDecorator.h"
#include "foundation/Products.h"
#include "platform/Text.h"

namespace {

using namespace Velmora::Dfu;

class FrameworkTestDFU : public BaseDFU {
 public:
  FrameworkTestDFU(const char16_t* devicePath, const char16_t* updateFile, IDeviceManager* deviceManager,
                   const DfuDeviceInfo* info)
      : m_devicePath(devicePath != nullptr ? devicePath : u""),
        m_updateFile(updateFile != nullptr ? updateFile : u""),
        m_deviceManager(deviceManager),
        m_productId(info != nullptr ? info->productId : 0) {}

  void DoUpdateThread() override {
    std::string word;
    std::ifstream(Velmora::Platform::ToUtf8(m_updateFile)) >> word;
    Velmora::LogInfo(("updating with " + word).c_str(), "FrameworkTestDFU::DoUpdateThread", Velmora::kLogExtra);
    if (word == "ok") {
      notify(StartedEvent(m_productId, VLM_USB_VENDOR_ID, ProductName(), m_updateFile));
      for (int percentage : {0, 50, 100}) notify(ProgressEvent(percentage));
      notify(CompletedEvent(kFirmwareUpdateSucceededText));
    } else if (word == "fail") {
      notify(ProgressEvent(10));
      notify(FailedEvent(FailurePrefix() + std::u16string(300, u'x')));
    } else if (word == "throw") {
      notify(ProgressEvent(10));
      throw std::runtime_error("the device went away");
    } else if (word == "wait") {
      const auto end = Velmora::Platform::Clock::now() + std::chrono::minutes(10);
      Velmora::LogInfo("waiting 10 minutes", "FrameworkTestDFU::DoUpdateThread", Velmora::kLogExtra);
      WaitUntil(end, [] { return false; });
      if (StopRequested()) return;
      notify(ProgressEvent(100));
      notify(CompletedEvent(kFirmwareUpdateSucceededText));
    } else if (word == "hang") {
      WaitFor(std::chrono::hours(24), [] { return false; });
    } else if (word != "silent") {
      notify(FailedEvent(FailurePrefix() + u"no such test: " + Velmora::Platform::ToUtf16(word)));
    }
  }

  void onDeviceAdded(IDevice* device, const char16_t*) override {
    if (device != nullptr) device->release();
  }
  void onDeviceRemoved(const char16_t*) override {}
  void onSystemSuspending() override {}
  void onSystemResuming() override {}

 private:
  std::u16string ProductName() const {
    IDevice* device = nullptr;
    if (m_deviceManager == nullptr || m_deviceManager->getDevice(m_devicePath.c_str(), &device) != 0) return {};
    const Velmora::OwnedDeviceDecorator owned(device);
    return owned.getProductName();
  }

  const std::u16string m_devicePath;
  const std::u16string m_updateFile;
  IDeviceManager* const m_deviceManager;
  const int m_productId;
};

}  // namespace

VLM_DFU_HANDLER_LIBRARY(MakeHandler<FrameworkTestDFU>(devicePath, updateFile, deviceManager, info))
