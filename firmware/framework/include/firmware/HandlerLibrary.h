// What makes a handler library: the count of its live handlers, the wrapper that keeps the count
// (DLLwrap) and the three exports the firmware-update manager calls.
//
// A library defines its exports once, in one source file:
//
//   VLM_DFU_HANDLER_LIBRARY(MakeHandler<OrvikDFU>(devicePath, updateFile, deviceManager,
//                                                   activityNotifier, info))
//
// The expression may use the five arguments of GetDfuHandler (deviceManager, activityNotifier,
// devicePath, updateFile, info) and answers the handler, or null when the library has none for
// the device.
#pragma once

#include <thread>
#include <utility>

#include "firmware/BaseDFU.h"
#include "foundation/Log.h"
#include "trillo/FirmwareExports.h"

namespace Velmora::Dfu {

// The library's count of live handlers.
void HandlerCreated();
void HandlerReleased();
// True when no handler of the library lives and the update threads of released handlers have
// ended (so none still runs the library's code).
bool NoHandlerAlive();
// Keeps the update thread of a handler released on that thread, for NoHandlerAlive to join.
void KeepEndingThread(std::thread thread);
// SetLogger: the library's log sink from now on (null: lines are dropped). 0.
int InstallLogSink(LogCallback callback);

}  // namespace Velmora::Dfu

// A handler as its library hands it out: counted live from its creation until its release.
template <class T>
class DLLwrap final : public T {
 public:
  template <class... Args>
  explicit DLLwrap(Args&&... args) : T(std::forward<Args>(args)...) {}

  void release() override { this->ReleaseWith(&DLLwrap::DisposeCounted); }

 private:
  ~DLLwrap() override = default;

  static void DisposeCounted(BaseDFU* handler) {
    delete static_cast<DLLwrap*>(handler);
    Velmora::Dfu::HandlerReleased();
  }
};

namespace Velmora::Dfu {

// A new handler of class T, wrapped and counted live.
template <class T, class... Args>
IFWUpdate* MakeHandler(Args&&... args) {
  IFWUpdate* handler = new DLLwrap<T>(std::forward<Args>(args)...);
  HandlerCreated();
  return handler;
}

// GetDfuHandler's frame: traced, and no exception reaches the manager (null instead).
template <class Make>
IFWUpdate* GuardedGetHandler(Make make) {
  FunctionTracer trace("GetDfuHandler");
  try {
    return make();
  } catch (const std::exception& error) {
    LogError((std::string("no handler: ") + error.what()).c_str(), "GetDfuHandler", kLogExtra);
  } catch (...) {
    LogError("no handler: an unexpected error", "GetDfuHandler", kLogExtra);
  }
  return nullptr;
}

}  // namespace Velmora::Dfu

#define VLM_DFU_HANDLER_LIBRARY(factory)                                                                         \
  extern "C" TRILLO_EXPORT IFWUpdate* GetDfuHandler(IDeviceManager* deviceManager,                               \
                                                    IDfuActivityNotifier* activityNotifier,                      \
                                                    const char16_t* devicePath, const char16_t* updateFile,      \
                                                    const DfuDeviceInfo* info) {                                 \
    return ::Velmora::Dfu::GuardedGetHandler([&]() -> IFWUpdate* { return (factory); });                        \
  }                                                                                                              \
  extern "C" TRILLO_EXPORT bool CanUnload() { return ::Velmora::Dfu::NoHandlerAlive(); }                         \
  extern "C" TRILLO_EXPORT int SetLogger(LogCallback callback) { return ::Velmora::Dfu::InstallLogSink(callback); }
