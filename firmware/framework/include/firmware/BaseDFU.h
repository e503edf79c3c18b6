// The base of every firmware-update handler: IFWUpdate with its event subscription, the update
// thread, the product-id filter, the hooks' default behaviour and the delivery of event records.
//
// A concrete handler derives from BaseDFU, supplies DoUpdateThread (the update sequence, run once
// on the update thread that Start makes) and the four IDeviceManagerCallback operations, and
// reports through notify with the records of firmware/FWUEvents.h: progress while writing, then
// exactly one completed or failed record. The handler's library creates it wrapped in DLLwrap
// (firmware/HandlerLibrary.h), which counts it live until it is released.
//
// What the base guarantees beyond that:
// - Start runs the sequence once; a second Start is refused.
// - An exception that leaves DoUpdateThread ends the update with one failed record; a sequence
//   that returns without a final record is reported failed too. After the final record nothing
//   more is delivered.
// - release from another thread asks the sequence to stop and waits for the update thread before
//   the object goes; release on the update thread itself (from inside an event callback) lets the
//   object go when the sequence has returned.
// - The sequence waits with WaitUntil, WaitFor and Pause, on the suite's clock; a release ends every wait at
//   once, and the sequence then returns without a final record.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "framework/ObservableBase.h"
#include "platform/Clock.h"
#include "trillo/Firmware.h"

// The observer list of a handler's event sinks.
class FWUObservers : public detail::ObservableBase<IFWUEventsCallback> {
 public:
  // Delivers the record to every subscriber that is not cancelled, in order, on this thread.
  void stable_fire(const FWUEventArgs& event);
};

class BaseDFU : public IFWUpdate, public IDeviceManagerCallback {
 public:
  BaseDFU(const BaseDFU&) = delete;
  BaseDFU& operator=(const BaseDFU&) = delete;

  // 0 subscribed (also again after a cancellation), 1 already subscribed or failed, 3 null.
  std::int32_t subscribe(IFWUEventsCallback* callback) override;
  // 0 cancelled, 4 not subscribed or already cancelled, 1 failed, 3 null. From another thread it
  // returns after a delivery in progress to that callback has ended.
  std::int32_t cancel_subscription(IFWUEventsCallback* callback) override;
  // Runs DoUpdateThread on a new thread (throws std::system_error when none can be made). Refused
  // (logged) when the sequence was started before or the handler is being released.
  void Start() override;
  bool getProductIdFilter() override;
  void setProductIdFilter(bool on) override;
  // Filter off: true. Filter on: true when the path names the product id (its "pid_" number),
  // never for product id 0 or a path without one.
  bool acceptsDevice(std::int32_t productId, const char16_t* devicePath) override;
  void setParameters(const DfuParameter* first, std::int32_t count, std::int32_t value) override;
  bool setClearTuningFileDirectory() override;
  void DFUFileDescriptorFilter(std::vector<FileDescriptor>& files, const std::vector<DfuParameter>& params) override;
  // Delivers the record to the subscribers (exceptions of theirs are swallowed); nothing after
  // the update's final record.
  void notify(const FWUEventArgs& event) override;
  void release() override;

 protected:
  BaseDFU();
  ~BaseDFU() override;

  // What the failure records the base sends begin with ("Firmware update failed: " unless a
  // handler library says otherwise).
  virtual std::u16string FailurePrefix() const;

  // Whether release has asked the sequence to stop.
  bool StopRequested() const { return m_stopRequested.load(); }

  // Waits until `ready()` (tested under the state lock), the suite's clock reaches `end`, or
  // release asks the sequence to stop; true when ready (and no stop was asked).
  template <class Predicate>
  bool WaitUntil(Velmora::Platform::Clock::time_point end, Predicate ready) {
    std::unique_lock<std::mutex> lock(m_stateLock);
    Velmora::Platform::Clock::WaitUntil(lock, m_stateChanged, end, [&] { return m_stopRequested.load() || ready(); });
    return !m_stopRequested.load() && ready();
  }
  // The same for `length` of the suite's clock from now.
  template <class Rep, class Period, class Predicate>
  bool WaitFor(std::chrono::duration<Rep, Period> length, Predicate ready) {
    return WaitUntil(Velmora::Platform::Clock::Deadline(length), std::move(ready));
  }
  // Sleeps `length` of the suite's clock; false when release asked the sequence to stop meanwhile.
  template <class Rep, class Period>
  bool Pause(std::chrono::duration<Rep, Period> length) {
    WaitFor(length, [] { return false; });
    return !m_stopRequested.load();
  }
  // The lock the waits test their conditions under: a callback changes what a condition reads
  // while holding it, then calls Wake.
  std::unique_lock<std::mutex> LockState() { return std::unique_lock<std::mutex>(m_stateLock); }
  void Wake() { m_stateChanged.notify_all(); }

  // Ends the object: release's work, with `dispose` to destroy it (DLLwrap adds its count).
  using Dispose = void (*)(BaseDFU* handler);
  void ReleaseWith(Dispose dispose);

 private:
  // The update thread's body: the sequence, then the release that waited for its end.
  static void RunUpdateThread(BaseDFU* self);
  void RunSequence();
  void SendFailure(const std::u16string& reason);

  FWUObservers m_observers;
  std::atomic<bool> m_productIdFilter{false};
  std::mutex m_threadLock;  // guards the members below
  std::thread m_updateThread;
  bool m_started = false;
  Dispose m_disposeAtEnd = nullptr;  // released on its own update thread
  std::atomic<bool> m_stopRequested{false};
  std::atomic<bool> m_finalSent{false};
  std::mutex m_stateLock;
  std::condition_variable m_stateChanged;
};
