// Test hook (only with VLM_TEST_SESSION_CONTROL=1, see DeskConsoleSettings.h): console-session
// changes come from a control pipe instead of logind, so that an end-to-end test can take the
// console away from DeskConsole's session and give it back.
//
// The pipe is the FIFO "<run folder>/console-session-<process id>" (mode 0600, in the user's own
// run folder). Each line written to it is "connect" or "disconnect"; other lines are logged and
// ignored. The FIFO is removed when the hook ends.
#pragma once

#include <memory>
#include <string>

class ControlPipe;

namespace Velmora::Platform {
class FakeSessionProvider;
class MessageQueue;
}  // namespace Velmora::Platform

class ConsoleSessionTestHook {
 public:
  // Makes a fake console-session provider the process-wide one (nobody is logged on at the
  // console) and remembers it for Listen.
  static std::unique_ptr<ConsoleSessionTestHook> Install();

  ~ConsoleSessionTestHook();
  ConsoleSessionTestHook(const ConsoleSessionTestHook&) = delete;
  ConsoleSessionTestHook& operator=(const ConsoleSessionTestHook&) = delete;

  // Creates the FIFO and reads it on the queue's thread. False when it cannot be made.
  bool Listen(Velmora::Platform::MessageQueue& queue);

  // The FIFO's path for a process (for the tests that write to it).
  static std::string PipePath(long processId);

 private:
  explicit ConsoleSessionTestHook(std::shared_ptr<Velmora::Platform::FakeSessionProvider> provider);
  void OnLine(const std::string& line);

  std::shared_ptr<Velmora::Platform::FakeSessionProvider> provider_;
  std::unique_ptr<ControlPipe> pipe_;
};
