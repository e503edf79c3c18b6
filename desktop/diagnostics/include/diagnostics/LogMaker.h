// The log maker behind the "collectlog" command: one worker per process that composes the system
// report and makes the log archive while the pages' requests go on being answered. The command
// starts it and returns at once; the page learns the end through the callbacks.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "foundation/ActiveObj.h"

class IConfigurationManager;
class IDeviceManager;
class ISessionManager;
class ITrilloRestAPI;

namespace Velmora {

// The runtime's objects a report reads; any may be null (the runtime did not hand it out).
struct RuntimeObjects {
  IDeviceManager* deviceManager = nullptr;
  ISessionManager* sessionManager = nullptr;
  IConfigurationManager* configurationManager = nullptr;
  ITrilloRestAPI* restApi = nullptr;
};

// Asked on the worker at the start of every collection (see RuntimeObjects.h for the runtime's
// own source).
using RuntimeObjectsSource = std::function<RuntimeObjects()>;

class LogMaker {
 public:
  struct Callbacks {
    std::function<void()> started;           // on the worker, before the report is composed
    std::function<void(bool made)> ended;    // on the worker, after the archive was made or not
  };

  explicit LogMaker(RuntimeObjectsSource runtime);
  // Waits for a collection that is running.
  ~LogMaker();
  LogMaker(const LogMaker&) = delete;
  LogMaker& operator=(const LogMaker&) = delete;

  // Starts a collection into `archivePath` (the path as the user chose it, not escaped) and
  // returns at once. False, and nothing started, while a collection is running.
  bool Start(const std::u16string& archivePath, bool full, Callbacks callbacks);

  // From a Start until just before the end callback.
  bool IsRunning() const { return m_running.load(); }

 private:
  void Run(const std::u16string& archivePath, bool full, const Callbacks& callbacks);

  RuntimeObjectsSource m_runtime;
  std::atomic<bool> m_running{false};
  ActiveObj m_worker;  // last: destroyed first, so a running job still finds everything above
};

}  // namespace Velmora
