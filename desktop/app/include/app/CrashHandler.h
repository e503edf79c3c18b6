// Fatal errors of DeskConsole end in a dump file in the user's log folder and exit code 1.
// SIGTERM and SIGINT are not fatal errors: they ask the program to stop (see DeskConsoleMain).
#pragma once

class CCrashHandler {
 public:
  CCrashHandler() = default;
  // The handlers stay in force until the process ends.
  virtual ~CCrashHandler() = default;
  CCrashHandler(const CCrashHandler&) = delete;
  CCrashHandler& operator=(const CCrashHandler&) = delete;

  // Faults, aborts, std::terminate and failed allocations of every thread.
  void installProcessHandlers();
  // What the calling thread needs of its own (a stack for the handler when its stack overflows).
  void installThreadHandlers();
};
