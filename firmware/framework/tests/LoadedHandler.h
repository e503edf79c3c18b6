// A handler library loaded on its own, as the runtime's firmware-update manager loads it, for the
// tests that hand a handler what the manager never does (an empty update file, a device
// information record of their own, a file list to filter): handlers for a device and a file, and
// a run followed to its final record.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Text.h"
#include "trillo/Firmware.h"

namespace TrilloSim::Testing {

class LoadedHandler : public IFWUEventsCallback {
 public:
  // `library`: the file name in the handler folder (VLM_DFU_HANDLER_DIR_PATH).
  explicit LoadedHandler(const std::string& library) {
    m_library = ::dlopen((std::string(VLM_DFU_HANDLER_DIR_PATH) + "/" + library).c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(m_library, nullptr) << ::dlerror();
  }
  ~LoadedHandler() {
    if (m_library != nullptr) ::dlclose(m_library);
  }
  LoadedHandler(const LoadedHandler&) = delete;
  LoadedHandler& operator=(const LoadedHandler&) = delete;

  // A handler for the device and the file (not started; the caller releases it), or null.
  IFWUpdate* Make(IDeviceManager* manager, const std::string& devicePath, const std::string& file,
                  const DfuDeviceInfo& info = {}, IDfuActivityNotifier* notifier = nullptr) {
    auto get = m_library == nullptr ? nullptr : reinterpret_cast<GetDfuHandlerFunction>(::dlsym(m_library, "GetDfuHandler"));
    if (get == nullptr) return nullptr;
    const std::u16string path = Velmora::Platform::ToUtf16(devicePath);
    const std::u16string update = Velmora::Platform::ToUtf16(file);
    return get(manager, notifier, path.c_str(), update.c_str(), &info);
  }

  // Runs one update of the file on the device; the final record's type (3 completed, 4 failed),
  // 0 when none came. Every record stays in Records().
  int Update(IDeviceManager* manager, const std::string& devicePath, const std::string& file, const DfuDeviceInfo& info = {},
             IDfuActivityNotifier* notifier = nullptr) {
    IFWUpdate* handler = Make(manager, devicePath, file, info, notifier);
    if (handler == nullptr) return 0;
    handler->subscribe(this);
    handler->Start();
    std::unique_lock<std::mutex> lock(m_lock);
    m_ended.wait_for(lock, std::chrono::seconds(20), [this] { return m_final != 0; });
    const int final = m_final;
    lock.unlock();
    handler->cancel_subscription(this);
    handler->release();
    return final;
  }

  // The library's CanUnload.
  bool CanUnload() {
    auto can = m_library == nullptr ? nullptr : reinterpret_cast<CanUnloadFunction>(::dlsym(m_library, "CanUnload"));
    return can != nullptr && can();
  }

  void onFWUEvent(const FWUEventArgs& event) override {
    std::lock_guard<std::mutex> lock(m_lock);
    m_records.push_back(event);
    if (event.type == FWUEvent_Completed || event.type == FWUEvent_Failed) m_final = event.type;
    m_ended.notify_all();
  }
  std::vector<FWUEventArgs> Records() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_records;
  }

 private:
  void* m_library = nullptr;
  std::mutex m_lock;
  std::condition_variable m_ended;
  std::vector<FWUEventArgs> m_records;
  int m_final = 0;
};

}  // namespace TrilloSim::Testing
