// What the fuzz targets of the pipe plug-ins share: the plug-in initialised against the recording
// fake of the runtime, as a host would, and the pipe messages an input stands for.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <utility>

#include "FakeRuntime.h"
#include "FuzzFiles.h"

namespace PipeFuzzing {

// The pipes a plug-in opens (an add-in may ask for a new connection) live in a run folder of the
// fuzz run's own. The process ends as a host that never unloads the plug-in: at once, without
// destroying what the plug-in's threads still use.
struct RunFolder {
  RunFolder() {
    setenv("VLM_RUN_DIR", FuzzFiles::MakeFolder("pipe").c_str(), 1);
    std::atexit([] { _exit(0); });
  }
};

// One runtime and one plug-in for the whole run. Never destroyed: the plug-in's worker thread
// runs until the process ends, as in a host.
template <typename Plugin>
struct Hosted : private RunFolder {
  template <typename... Args>
  explicit Hosted(Args&&... args) : plugin(std::forward<Args>(args)...) {
    plugin.init(&runtime, &runtime);
  }
  // Forgets what earlier inputs left in the fake's journal and log, so a long run keeps a flat
  // memory.
  void Forget() {
    runtime.journal.Clear();
    FakeTrillo::LogLines::Instance().Clear();
  }

  FakeTrillo::FakeRuntime runtime;
  Plugin plugin;
};

// The input as the pipe messages of a peer that writes `messageSize` bytes at a time: whole
// messages, and the rest as one shorter message.
template <typename Deliver>
void ForEachMessage(const std::uint8_t* data, std::size_t size, std::size_t messageSize, Deliver&& deliver) {
  while (size > 0) {
    const std::size_t piece = size < messageSize ? size : messageSize;
    deliver(data, static_cast<int>(piece));
    data += piece;
    size -= piece;
  }
}

// A pipe stub of the plug-in's own kind, subscribed to the hosted plug-in, as the plug-in's pipe
// would hand over what its peer writes.
template <typename Plugin, typename Stub>
struct StubFed {
  template <typename... StubArgs>
  explicit StubFed(StubArgs&&... args) : stub(std::forward<StubArgs>(args)...) {
    stub.subscribe(&hosted.plugin);
  }
  // The input as the peer's messages of `messageSize` bytes; then the fake forgets.
  void Feed(const std::uint8_t* data, std::size_t size, std::size_t messageSize) {
    ForEachMessage(data, size, messageSize, [this](const std::uint8_t* bytes, int length) { stub.DecodeAndFire(bytes, length); });
    hosted.Forget();
  }

  Hosted<Plugin> hosted;
  Stub stub;
};

}  // namespace PipeFuzzing
