#include "framework/PluginWorker.h"

#include <dlfcn.h>

#include <exception>

#include <utility>
#include <vector>

#include "foundation/Log.h"
#include "framework/PluginLog.h"
#include "platform/Clock.h"
#include "platform/Folders.h"

namespace Velmora {

namespace {

// Keeps the library this code is linked into mapped for the rest of the process (a worker that
// outlives its plug-in runs its code).
void PinLibrary() {
  const std::string path = Platform::ModulePath(reinterpret_cast<const void*>(&PinLibrary));
  if (!path.empty()) dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

// Worker threads whose plug-in was released while they still ran. A thread that has ended its loop
// is joined (at the next release, and when the process ends); one still busy at the end of the
// process is left to the end of the process.
struct Orphans {
  std::mutex lock;
  std::vector<std::pair<std::thread, std::function<bool()>>> threads;

  void Reap(bool final) {
    std::vector<std::thread> done;
    {
      std::lock_guard<std::mutex> guard(lock);
      for (auto it = threads.begin(); it != threads.end();) {
        if (it->second()) {
          done.push_back(std::move(it->first));
          it = threads.erase(it);
        } else {
          if (final) it->first.detach();
          ++it;
        }
      }
    }
    for (auto& thread : done) thread.join();
  }
  ~Orphans() { Reap(true); }
};

Orphans& TheOrphans() {
  static Orphans orphans;
  return orphans;
}

}  // namespace

bool PostRecord(std::uint32_t thread, std::uint32_t message, PostedRecord* record, std::uint64_t wParam) {
  if (thread != 0 && Platform::PostThreadMessage(thread, message, wParam, reinterpret_cast<std::int64_t>(record))) return true;
  delete record;
  return false;
}

void FreePostedRecord(const Platform::ThreadMessage& message) {
  if (message.message != Platform::kCallMessage && message.message >= 0xC000) delete reinterpret_cast<PostedRecord*>(message.lParam);
}

void RunMessageLoop(Platform::ThreadMessageQueue& queue, std::uint32_t exitMessage, const std::function<void()>& onExit,
                    const std::function<void(const Platform::ThreadMessage&)>& handle, const char* function,
                    const char* otherFailure, bool freeRecords) {
  Platform::ThreadMessage message;
  while (queue.GetMessage(message) > 0) {
    const bool exiting = message.message == exitMessage;
    try {
      if (exiting) {
        onExit();
      } else {
        handle(message);
        Platform::DispatchMessage(message);
      }
    } catch (const std::exception& error) {
      LogLine(kLogDebug, function) << "ThreadMainLoop failed. Exception: " << error.what();
    } catch (...) {
      LogLine(kLogDebug, function) << otherFailure;
    }
    if (freeRecords) FreePostedRecord(message);
    if (exiting) break;
  }
  if (!freeRecords) return;
  while (queue.PeekMessage(message, Platform::PM_REMOVE)) FreePostedRecord(message);
}

std::shared_ptr<PluginWorker> PluginWorker::Start(std::function<void(PluginWorker&)> loop) {
  auto worker = std::make_shared<PluginWorker>();
  // The thread holds the worker until its loop has returned.
  worker->m_thread = std::thread([worker, loop = std::move(loop)] { worker->Run(loop); });
  std::unique_lock<std::mutex> lock(worker->m_lock);
  worker->m_changed.wait(lock, [&] { return worker->m_ready || worker->m_ended; });
  return worker;
}

void PluginWorker::Run(const std::function<void(PluginWorker&)>& loop) {
  loop(*this);
  std::function<void()> orphan;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_ended = true;
    orphan = std::move(m_orphan);
  }
  m_changed.notify_all();
  if (orphan) orphan();  // released while this thread still ran
}

void PluginWorker::Ready() {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_ready = true;
  }
  m_changed.notify_all();
}

bool PluginWorker::WaitForEnd(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(m_lock);
  if (!Platform::Clock::WaitFor(lock, m_changed, limit, [&] { return m_ended; })) return false;
  lock.unlock();
  if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
  return true;
}

bool PluginWorker::Release(std::function<void()> orphan) {
  TheOrphans().Reap(false);
  std::unique_lock<std::mutex> lock(m_lock);
  if (m_ended) {
    lock.unlock();
    if (m_thread.joinable()) m_thread.join();
    return true;
  }
  // The worker still runs: it deletes the plug-in when it ends, and the library stays loaded.
  PinLibrary();
  m_orphan = std::move(orphan);
  std::thread thread = std::move(m_thread);
  lock.unlock();
  std::lock_guard<std::mutex> guard(TheOrphans().lock);
  TheOrphans().threads.emplace_back(std::move(thread), [self = shared_from_this()] {
    std::lock_guard<std::mutex> state(self->m_lock);
    return self->m_ended;
  });
  return false;
}

}  // namespace Velmora
