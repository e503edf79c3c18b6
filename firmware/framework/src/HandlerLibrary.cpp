#include "firmware/HandlerLibrary.h"

#include <mutex>
#include <vector>

namespace Velmora::Dfu {

namespace {

struct LibraryState {
  std::mutex lock;  // plain: nothing below calls back while it is held
  std::int32_t liveHandlers = 0;
  std::vector<std::thread> endingThreads;

  ~LibraryState() {
    // Only at the end of the process can a thread still be here (the library is unloaded only
    // after NoHandlerAlive joined them all).
    for (std::thread& thread : endingThreads) {
      if (thread.joinable()) thread.detach();
    }
  }
};

int DropLine(int, const char*, const char*, const char*) { return 0; }

LibraryState& State() {
  static LibraryState state;
  return state;
}

}  // namespace

void HandlerCreated() {
  std::lock_guard<std::mutex> lock(State().lock);
  ++State().liveHandlers;
}

void HandlerReleased() {
  std::lock_guard<std::mutex> lock(State().lock);
  --State().liveHandlers;
}

bool NoHandlerAlive() {
  LibraryState& state = State();
  std::lock_guard<std::mutex> lock(state.lock);
  if (state.liveHandlers != 0) return false;
  // Every handler is gone, so each kept thread has passed its handler's release and needs no
  // lock of ours on its way out: joining them here is short.
  for (std::thread& thread : state.endingThreads) {
    if (thread.get_id() == std::this_thread::get_id()) return false;
  }
  for (std::thread& thread : state.endingThreads) thread.join();
  state.endingThreads.clear();
  return true;
}

void KeepEndingThread(std::thread thread) {
  std::lock_guard<std::mutex> lock(State().lock);
  State().endingThreads.push_back(std::move(thread));
}

int InstallLogSink(LogCallback callback) { return SetLogger(callback != nullptr ? callback : &DropLine); }

}  // namespace Velmora::Dfu
