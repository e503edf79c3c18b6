/*
 * Runs an update sequence on its own thread and ties the handler's lifetime to that thread. Start
 * launches RunUpdateThread, which calls RunSequence and through it the derived DoUpdateThread;
 * records travel through notify to the observers until a final one closes the stream. ReleaseWith
 * raises the stop flag, wakes the waits and then either joins the thread or leaves disposal to it.
 * m_threadLock orders starting against releasing, while m_stateLock belongs to the waits.
 */
#include "firmware/BaseDFU.h"

#include <exception>

#include "firmware/DevicePath.h"
#include "firmware/FWUEvents.h"
#include "firmware/HandlerLibrary.h"
#include "foundation/Log.h"
#include "platform/Text.h"

namespace {

constexpr const char* kStart = "BaseDFU::Start";
constexpr const char* kRelease = "BaseDFU::release";
constexpr const char* kNotify = "BaseDFU::notify";
constexpr const char* kUpdateThread = "BaseDFU::DoUpdateThread";

}  // namespace

void FWUObservers::stable_fire(const FWUEventArgs& event) {
  VLM_TRACE_SCOPE();
  fire(&IFWUEventsCallback::onFWUEvent, event);
}

BaseDFU::BaseDFU() = default;

// After a normal release the thread has been joined or handed to KeepEndingThread, so it is no
// longer joinable and nothing is left to do here.
BaseDFU::~BaseDFU() {
  // A handler deleted without release (a library's own mistake) still never outlives its thread.
  if (!m_updateThread.joinable()) return;
  m_stopRequested = true;
  {
    // Taking the lock once lets a wait that read the flag as false reach its blocking state, so
    // the wake below is not lost.
    std::lock_guard<std::mutex> lock(m_stateLock);
  }
  Wake();
  // A thread cannot join itself, and destroying a std::thread that is still joinable ends the
  // process, hence the detach.
  if (m_updateThread.get_id() == std::this_thread::get_id()) {
    m_updateThread.detach();
  } else {
    m_updateThread.join();
  }
}

std::int32_t BaseDFU::subscribe(IFWUEventsCallback* callback) {
  VLM_TRACE_SCOPE();
  if (callback == nullptr) return 3;
  try {
    // The observer list answers 4 for success, which callers see as 0.
    return m_observers.subscribe(callback) == 4 ? 0 : 1;
  } catch (...) {
    return 1;
  }
}

std::int32_t BaseDFU::cancel_subscription(IFWUEventsCallback* callback) {
  VLM_TRACE_SCOPE();
  if (callback == nullptr) return 3;
  try {
    // Here too 4 from the list means success; any other answer becomes this method's own 4, not
    // subscribed.
    return m_observers.cancel_subscription(callback) == 4 ? 0 : 4;
  } catch (...) {
    return 1;
  }
}

void BaseDFU::Start() {
  VLM_TRACE_SCOPE();
  // Held while the thread is made, so a release called at once from the new thread waits until
  // m_updateThread is assigned and can recognise itself by its id.
  std::lock_guard<std::mutex> lock(m_threadLock);
  if (m_started) {
    Velmora::LogError("BaseDFU: the update thread was started before; a second start is refused", kStart,
                      Velmora::kLogExtra);
    return;
  }
  if (m_stopRequested) {
    Velmora::LogError("BaseDFU: the handler is being released; the update is not started", kStart, Velmora::kLogExtra);
    return;
  }
  Velmora::LogInfo("BaseDFU: Starting update thread", kStart, Velmora::kLogExtra);
  m_updateThread = std::thread(&BaseDFU::RunUpdateThread, this);
  // Set after the thread exists: when std::thread throws, the flag stays false and Start may be
  // tried again.
  m_started = true;
}

bool BaseDFU::getProductIdFilter() { return m_productIdFilter; }

void BaseDFU::setProductIdFilter(bool on) { m_productIdFilter = on; }

bool BaseDFU::acceptsDevice(std::int32_t productId, const char16_t* devicePath) {
  VLM_TRACE_SCOPE();
  if (!m_productIdFilter) return true;
  if (productId <= 0 || productId > 0xFFFF || devicePath == nullptr) return false;
  // A path without ids yields 0, which cannot equal a productId of at least 1. For example,
  // pid_a101 matches 41217.
  return Velmora::Dfu::IdsOfDevicePath(devicePath).productId == productId;
}

void BaseDFU::setParameters(const DfuParameter*, std::int32_t, std::int32_t) {}

bool BaseDFU::setClearTuningFileDirectory() { return false; }

void BaseDFU::DFUFileDescriptorFilter(std::vector<FileDescriptor>&, const std::vector<DfuParameter>&) {}

void BaseDFU::notify(const FWUEventArgs& event) {
  try {
    const bool final = Velmora::Dfu::IsFinalEvent(event);
    // The exchange lets one final record through even when two threads send one together. The flag
    // is set before delivery, so a record sent from inside the final callback is already refused.
    if (final ? m_finalSent.exchange(true) : m_finalSent.load()) {
      Velmora::LogError(final ? "BaseDFU: the update has ended; a second final record is not sent"
                              : "BaseDFU: the update has ended; a later record is not sent",
                        kNotify, Velmora::kLogExtra);
      return;
    }
    m_observers.stable_fire(event);
  } catch (...) {
    // A subscriber's failure is its own; the sequence goes on.
  }
}

void BaseDFU::release() {
  ReleaseWith([](BaseDFU* handler) { delete handler; });
}

void BaseDFU::ReleaseWith(Dispose dispose) {
  VLM_TRACE_SCOPE();
  bool onUpdateThread = false;
  {
    std::lock_guard<std::mutex> lock(m_threadLock);
    // Set under the lock Start takes: either Start came first and its thread is visible here, or
    // it sees the flag and refuses.
    m_stopRequested = true;
    onUpdateThread = m_updateThread.joinable() && m_updateThread.get_id() == std::this_thread::get_id();
    if (onUpdateThread) m_disposeAtEnd = dispose;
  }
  {
    // A wait that tested its condition before the flag was set is waiting by now.
    std::lock_guard<std::mutex> lock(m_stateLock);
  }
  Wake();
  if (onUpdateThread) {
    // Waiting for this very thread would never end: the thread lets the handler go once the
    // sequence has returned.
    Velmora::LogWarning("BaseDFU: released on its own update thread; it goes when the update has ended", kRelease,
                        Velmora::kLogExtra);
    return;
  }
  // Start is refused from now on, so the thread object no longer changes.
  if (m_updateThread.joinable()) m_updateThread.join();
  // The object is gone after this call, so no member may be used below it.
  dispose(this);
}

std::u16string BaseDFU::FailurePrefix() const { return std::u16string(Velmora::Dfu::kFirmwareUpdateFailedPrefix); }

void BaseDFU::SendFailure(const std::u16string& reason) { notify(Velmora::Dfu::FailedEvent(FailurePrefix() + reason)); }

void BaseDFU::RunSequence() {
  try {
    DoUpdateThread();
  } catch (const std::exception& error) {
    Velmora::LogError((std::string("BaseDFU: the update sequence failed: ") + error.what()).c_str(), kUpdateThread,
                      Velmora::kLogExtra);
    // If the sequence threw after its final record, notify drops this one.
    SendFailure(Velmora::Platform::ToUtf16(error.what()));
  } catch (...) {
    Velmora::LogError("BaseDFU: the update sequence failed with an unknown error", kUpdateThread, Velmora::kLogExtra);
    SendFailure(u"an unexpected error.");
  }
  // A sequence that returns because of a release is meant to end silently, so no failure is
  // reported for it.
  if (!m_finalSent && !m_stopRequested) {
    Velmora::LogError("BaseDFU: the update sequence ended without a final record", kUpdateThread, Velmora::kLogExtra);
    SendFailure(u"the update ended without a result.");
  }
}

void BaseDFU::RunUpdateThread(BaseDFU* self) {
  Velmora::SetThreadName(0xFFFFFFFFu, "DfuUpdate");
  try {
    self->RunSequence();
  } catch (...) {
    // Nothing leaves the update thread.
  }
  Dispose dispose = nullptr;
  {
    // The lock is a member of the handler, so this scope must close before dispose destroys it.
    // The thread is handed over first because disposal may lower the live count, and
    // NoHandlerAlive must then already have the thread to join.
    std::lock_guard<std::mutex> lock(self->m_threadLock);
    dispose = self->m_disposeAtEnd;
    // Released on this thread: the library joins it before it may be unloaded.
    if (dispose != nullptr) Velmora::Dfu::KeepEndingThread(std::move(self->m_updateThread));
  }
  // Null means no release came from this thread; another thread's release then joins this one and
  // disposes of the handler itself.
  if (dispose != nullptr) dispose(self);
}
