/*
 * Holds what update handlers have in common: the device path and update file copied at
 * construction, names for the trace log, and the reporting of a failure to the log and the
 * notifier. Waits and stop checks turn a requested stop into a thrown Stopped, which unwinds the
 * sequence from whatever depth it has reached. StopAware gives a channel the same stop test, so
 * that its own waits end as well.
 */
#include "ota/OtaHandlerBase.h"

#include "firmware/FWUEvents.h"
#include "foundation/Log.h"
#include "foundation/Strings.h"
#include "ota/OtaHandlerSupport.h"

OtaHandlerBase::OtaHandlerBase(const char* className, const char16_t* devicePath, const char16_t* updateFile,
                               IDeviceManager* deviceManager, IDfuActivityNotifier* activityNotifier)
    : devicePath(devicePath != nullptr ? devicePath : u""),
      updateFile(updateFile != nullptr ? updateFile : u""),
      deviceManager(deviceManager),
      activityNotifier(activityNotifier),
      m_className(className) {}

const char* OtaHandlerBase::Traced(const char* operation) const {
  return Velmora::InternLogName(m_className + "::" + operation);
}

// The reference that comes with the callback is given back at once, because the handler keeps no
// device from it.
void OtaHandlerBase::onDeviceAdded(IDevice* device, const char16_t*) {
  Velmora::FunctionTracer trace(Traced("onDeviceAdded"));
  if (device != nullptr) device->release();
}

void OtaHandlerBase::onDeviceRemoved(const char16_t*) { Velmora::FunctionTracer trace(Traced("onDeviceRemoved")); }

void OtaHandlerBase::onSystemSuspending() { Velmora::FunctionTracer trace(Traced("onSystemSuspending")); }

void OtaHandlerBase::onSystemResuming() { Velmora::FunctionTracer trace(Traced("onSystemResuming")); }

void OtaHandlerBase::report_error(const char16_t* text) {
  const char* name = Traced("report_error");
  Velmora::FunctionTracer trace(name);
  Velmora::Dfu::LogAt(Velmora::kLogError, Velmora::ToAsciiString(text), name);
  notify(Velmora::Dfu::FailedEvent(FailurePrefix() + text));
}

void OtaHandlerBase::Sleep(std::chrono::milliseconds length) {
  if (!Pause(length)) throw Stopped{};
}

// The test captures this handler, so the handler must outlive the channel; operations must not be
// null.
std::unique_ptr<Velmora::Dfu::IOTADFUOperations> OtaHandlerBase::StopAware(
    std::unique_ptr<Velmora::Dfu::IOTADFUOperations> operations) {
  operations->StopWaitsWhen([this] { return StopRequested(); });
  return operations;
}

void OtaHandlerBase::ThrowIfStopped() const {
  if (StopRequested()) throw Stopped{};
}
