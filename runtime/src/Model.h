// The ground the simulated runtime stands on: its one lock, its event thread, the sets of
// registered sinks, the journal and small text helpers.
//
// Locking rule: all state of the model (world, runtime, devices, sessions, calls) is guarded by
// ModelMutex(). No callback into a plug-in or program is ever made while it is held: operations
// change the state under the lock and post jobs to the dispatcher, whose thread calls the sinks
// after taking a snapshot of them. A sink may therefore call back into the runtime from inside a
// callback, also to unregister itself.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Log.h"

namespace TrilloSim {

std::mutex& ModelMutex();
using ModelLock = std::unique_lock<std::mutex>;

// ---- texts ----

std::u16string U16(const std::string& utf8);
std::string U8(const std::u16string& utf16);
std::string U8(const char16_t* utf16);  // null gives ""
std::u16string LowerAscii(std::u16string text);

// Writes `text` with its terminator: 0, or 1 (nothing written but an empty text) when the
// buffer is missing, the text is empty or it does not fit.
int WriteText(const std::u16string& text, char16_t* buffer, int length);

// Fills a fixed record field with as much of `text` as fits before the terminator; the rest of
// the field is zero.
template <std::size_t N>
void SetField(char16_t (&field)[N], const std::u16string& text) {
  std::size_t i = 0;
  for (; i + 1 < N && i < text.size(); ++i) field[i] = text[i];
  for (; i < N; ++i) field[i] = 0;
}
template <std::size_t N>
void SetField(char (&field)[N], const std::string& text) {
  std::size_t i = 0;
  for (; i + 1 < N && i < text.size(); ++i) field[i] = text[i];
  for (; i < N; ++i) field[i] = 0;
}
// The text of a zero-terminated field (a field without terminator is read to its end).
template <std::size_t N>
std::u16string FieldText(const char16_t (&field)[N]) {
  std::size_t length = 0;
  while (length < N && field[length] != 0) ++length;
  return std::u16string(field, length);
}

// ---- event thread ----

// One thread that runs posted jobs in order. Jobs are callbacks into plug-ins and programs.
class Dispatcher {
 public:
  Dispatcher();
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  void Post(std::function<void()> job);
  // Drops the jobs not yet started, waits for the running one and ends the thread. Must not be
  // called on the dispatcher's own thread.
  void Stop();
  // Waits until no job is queued or running; false after `timeoutMs`.
  bool WaitIdle(int timeoutMs);

  static bool OnDispatcherThread();

 private:
  void Run();

  std::mutex m_lock;
  std::condition_variable m_wake;
  std::condition_variable m_idle;
  std::deque<std::function<void()>> m_jobs;
  bool m_stopping = false;
  bool m_busy = false;
  std::thread m_thread;
};

// ---- sinks ----

// Registered sinks of one kind on one object; used under ModelMutex only.
template <class T>
class SinkSet {
 public:
  bool Add(T* sink) {
    for (T* present : m_sinks) {
      if (present == sink) return false;
    }
    m_sinks.push_back(sink);
    return true;
  }
  bool Remove(T* sink) {
    for (auto it = m_sinks.begin(); it != m_sinks.end(); ++it) {
      if (*it == sink) {
        m_sinks.erase(it);
        return true;
      }
    }
    return false;
  }
  bool Contains(T* sink) const {
    for (T* present : m_sinks) {
      if (present == sink) return true;
    }
    return false;
  }
  const std::vector<T*>& Items() const { return m_sinks; }
  bool Empty() const { return m_sinks.empty(); }
  void Clear() { m_sinks.clear(); }

 private:
  std::vector<T*> m_sinks;
};

// Delivery bookkeeping, so that a sink that has been unregistered is not called any more once
// unregistration has returned: the dispatcher marks the sink it is calling, and unregistration
// from another thread waits until that call is over (however long it takes).
void BeginDelivery(const void* sink);  // ModelMutex held
void EndDelivery();                    // takes ModelMutex
void WaitForDeliveryEnd(ModelLock& lock, const void* sink);

// 0, or 3 for a null sink. A sink registered twice is kept once.
template <class T>
int RegisterSink(SinkSet<T>& set, T* sink) {
  if (sink == nullptr) return 3;
  ModelLock lock(ModelMutex());
  set.Add(sink);
  return 0;
}

// 0, 3 for a null sink, 4 when it was not registered.
template <class T>
int UnregisterSink(SinkSet<T>& set, T* sink) {
  if (sink == nullptr) return 3;
  ModelLock lock(ModelMutex());
  const bool removed = set.Remove(sink);
  WaitForDeliveryEnd(lock, sink);
  return removed ? 0 : 4;
}

void LogCallbackFailure(const char* what);

// Calls `call(sink)` for every sink of `sinks` (those registered when the event happened) that is
// still registered in `set` when its turn comes. Runs on the dispatcher; the owner of `set` must
// be kept alive by the job.
template <class T, class F>
void Deliver(const SinkSet<T>& set, const std::vector<T*>& sinks, F&& call) {
  for (T* sink : sinks) {
    {
      ModelLock lock(ModelMutex());
      if (!set.Contains(sink)) continue;
      BeginDelivery(sink);
    }
    try {
      call(sink);
    } catch (const std::exception& error) {
      LogCallbackFailure(error.what());
    } catch (...) {
      LogCallbackFailure("unknown exception");
    }
    EndDelivery();
  }
}

// ---- journal ----

// What plug-ins and programs asked of the runtime (see Control::Journal). Has its own lock.
void JournalAdd(const std::string& line);
std::vector<std::string> JournalLines();
void JournalClear();
bool JournalWait(const std::string& text, int timeoutMs);

}  // namespace TrilloSim
