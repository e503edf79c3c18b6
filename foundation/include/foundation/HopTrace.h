// Time stamps at the hand-overs of a runtime event on its way to a softphone's pipe, for the pipe
// latency benchmark, which tells from them which hop costs what. A program that wants them
// defines and exports
//
//   extern "C" void VlmHopMark(int hop);
//
// and every module (the runtime, each plug-in library) looks it up once, at its first mark. In
// any other process the lookup finds nothing and a mark costs the test of a pointer: nothing is
// logged or stored.
#pragma once

#include <dlfcn.h>

namespace Velmora {

// The hand-overs, in the order an event passes them.
enum class Hop : int {
  RuntimeEvent = 1,    // the runtime's event thread calls the plug-in's sink
  PluginObserver = 2,  // the plug-in's sink has queued the event for its worker
  WorkerTaken = 3,     // the plug-in's worker has taken the event from its queue
  PipeWrite = 4,       // the pipe's write call begins
};

inline constexpr int kHopCount = 5;  // the marks above, and 0 for the event's start

inline void MarkHop(Hop hop) {
  using Mark = void (*)(int);
  static const Mark mark = reinterpret_cast<Mark>(::dlsym(RTLD_DEFAULT, "VlmHopMark"));
  if (mark != nullptr) mark(static_cast<int>(hop));
}

}  // namespace Velmora
