// The worker thread of a plug-in that runs a thread-message loop (its messages registered by
// name), and the records posted to it.
//
// Runtime and softphone threads copy their event into a record and post it with the message; the
// worker handles it and deletes it. `exit` waits for the worker on the process's clock and never
// ends it by force: a worker still busy when its plug-in is released keeps the plug-in object
// (deleted by the worker when its loop returns) and the library, which then stays loaded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/ThreadMessages.h"

namespace Velmora {

// A record copied for the worker.
struct PostedRecord {
  virtual ~PostedRecord() = default;
};

template <class Record>
struct PostedCopy final : PostedRecord {
  explicit PostedCopy(const Record& copy) : record(copy) {}
  Record record;
};

// The record of type Record that a message's lParam carries; null for another type.
template <class Record>
const Record* PostedRecordOf(std::int64_t lParam) {
  auto* copy = dynamic_cast<PostedCopy<Record>*>(reinterpret_cast<PostedRecord*>(lParam));
  return copy != nullptr ? &copy->record : nullptr;
}

// Posts `record` (taken over, may be null) with `message` to `thread`; deleted when the post fails.
bool PostRecord(std::uint32_t thread, std::uint32_t message, PostedRecord* record, std::uint64_t wParam = 0);

// Deletes the record a taken message carries: messages of registered numbers carry one (or null).
void FreePostedRecord(const Platform::ThreadMessage& message);

// A worker's thread-message loop: takes messages from `queue` until WM_QUIT, or until
// `exitMessage`, which `onExit` handles last. Every other message goes to `handle` and then through
// DispatchMessage (which runs the calls queued to the thread's apartment, such as the events of
// COM objects living there). An exception escaping a message's handling is logged at level 5 under
// `function` ("ThreadMainLoop failed. Exception: <what>", or `otherFailure`) and the loop goes on
// with the next message. With `freeRecords` every message's posted record is freed after it, and
// those still queued at the end.
void RunMessageLoop(Platform::ThreadMessageQueue& queue, std::uint32_t exitMessage, const std::function<void()>& onExit,
                    const std::function<void(const Platform::ThreadMessage&)>& handle, const char* function,
                    const char* otherFailure, bool freeRecords);

class PluginWorker : public std::enable_shared_from_this<PluginWorker> {
 public:
  // Starts `loop` on a thread of its own and returns once the loop called Ready() (its queue
  // exists). Throws std::system_error when no thread can be started.
  static std::shared_ptr<PluginWorker> Start(std::function<void(PluginWorker&)> loop);

  // From the loop, once its thread's queue exists.
  void Ready();
  // Waits up to `limit` of the clock for the loop to return; true (and the thread joined) when it did.
  bool WaitForEnd(std::chrono::milliseconds limit);
  // The plug-in is released. True when the loop has returned: the caller deletes the plug-in.
  // False while it still runs: `orphan` (which deletes the plug-in) runs on the worker when the
  // loop returns, and the calling library is kept loaded for the rest of the process.
  bool Release(std::function<void()> orphan);

  PluginWorker() = default;
  PluginWorker(const PluginWorker&) = delete;
  PluginWorker& operator=(const PluginWorker&) = delete;

 private:
  void Run(const std::function<void(PluginWorker&)>& loop);

  std::thread m_thread;
  std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_ready = false;
  bool m_ended = false;
  std::function<void()> m_orphan;
};

}  // namespace Velmora
