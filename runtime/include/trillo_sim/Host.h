// What a program that hosts the simulated runtime (trillohost, DeskConsole) does beside it: it
// loads the doubles it is asked for (`--load`, runtime/README.md "Commands of doubles") and makes
// sure the runtime's control socket is served, so that trilloctl reaches this process and no other.
#pragma once

#include <dlfcn.h>

#include <string>
#include <utility>
#include <vector>

#include "trillo_sim/HostCommands.h"

extern "C" {

// 1 when the runtime's latest start could not open its control socket (another runtime serves it,
// the run folder cannot be had, ...), with the reason in `reason` (at most `capacity` bytes with
// the closing NUL); 0 otherwise (served, or not started yet).
__attribute__((visibility("default"))) int TrilloSimControlSocketProblem(char* reason, int capacity);

}  // extern "C"

namespace TrilloSim {

// The reason the control socket is not served, or the empty text.
inline std::string ControlSocketProblem() {
  char reason[512] = {};
  return TrilloSimControlSocketProblem(reason, sizeof reason) != 0 ? std::string(reason[0] != '\0' ? reason : "unknown reason")
                                                                    : std::string();
}

// Libraries loaded into the process for the life of this object (the last loaded is unloaded
// first). Destroy it only after the runtime has shut down: a double's objects may be in use until then.
class LoadedDoubles {
 public:
  LoadedDoubles() = default;
  ~LoadedDoubles() { UnloadAll(); }
  LoadedDoubles(const LoadedDoubles&) = delete;
  LoadedDoubles& operator=(const LoadedDoubles&) = delete;

  // Loads the library (its static objects add its commands, install a provider, ...). False, with
  // the reason, when it cannot be loaded or the runtime refused one of its commands (a double
  // without its command cannot be driven: it is unloaded again).
  bool Load(const std::string& library, std::string* error) {
    TakeCommandRefusals();
    void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* reason = ::dlerror();
      *error = "cannot load " + library + ": " + (reason != nullptr ? reason : "unknown error");
      return false;
    }
    const std::string refused = TakeCommandRefusals();
    if (!refused.empty()) {
      ::dlclose(handle);
      *error = "cannot load " + library + ": " + refused;
      return false;
    }
    m_handles.push_back(handle);
    return true;
  }

  // The reasons the runtime refused commands added on this thread since the last call, "; "
  // between them, or the empty text.
  static std::string TakeCommandRefusals() {
    char reasons[4096] = {};
    if (TrilloSimTakeCommandRefusals(reasons, sizeof reasons) == 0) return std::string();
    return reasons;
  }

  void UnloadAll() {
    while (!m_handles.empty()) {
      ::dlclose(m_handles.back());
      m_handles.pop_back();
    }
  }

 private:
  std::vector<void*> m_handles;
};

}  // namespace TrilloSim
