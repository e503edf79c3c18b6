#include "app/ProcessMemory.h"

#include <malloc.h>

#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/Log.h"

namespace {

// The threads that allocate much at run time (the main thread, the page requests' and the
// runtime's workers) share these; the rest allocate little.
constexpr int kMallocArenas = 2;

constexpr const char* kScriptEngineOptions[][2] = {
    {"JSC_useJIT", "false"},
    {"JSC_numberOfGCMarkers", "1"},
};

std::mutex g_optionsLock;
std::vector<std::string> g_optionsSet;

}  // namespace

void LimitMallocArenas() { mallopt(M_ARENA_MAX, kMallocArenas); }

void ReturnFreeHeap() {
  const struct mallinfo2 heap = mallinfo2();
  malloc_trim(0);
  VLM_LOG_INFO("Start-up done: " << heap.fordblks / 1024 << " KiB free of the heap's " << heap.arena / 1024
                                 << " KiB go back to the system");
}

void LimitPageScriptEngine() {
  const std::lock_guard<std::mutex> lock(g_optionsLock);
  for (const auto& [name, value] : kScriptEngineOptions) {
    if (std::getenv(name) != nullptr) continue;
    if (setenv(name, value, 0) == 0) g_optionsSet.emplace_back(name);
  }
}

void EndPageScriptEngineLimits() {
  const std::lock_guard<std::mutex> lock(g_optionsLock);
  for (const std::string& name : g_optionsSet) unsetenv(name.c_str());
  g_optionsSet.clear();
}
