// UpdateWarden's service: on start it configures its log writer and starts its two jobs, the
// installer job and the scheduled-update job; on stop (and at system shutdown) it asks both to end
// and waits until they have.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/ServiceBase.h"

namespace Velmora::Service {

inline constexpr const char* kServiceName = "VelmoraUpdateService";
inline constexpr const char* kServiceDisplayName = "Velmora Update Service";
inline constexpr const char* kServiceDescription = "Velmora Updater keeps your Trillo software up to date.";

// An event without a name, reset by hand (CreateEventW with manual reset).
class ManualResetEvent {
 public:
  void Set();
  bool IsSet() const;
  void Wait() const;
  // True when it was set before `timeout` of the process's clock passed.
  bool WaitFor(std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_changed;
  bool m_set = false;
};

class VlmUpdateService;

// One pass of each job. The scheduled-update pass runs once a minute; the installer pass runs again
// at once when it answers false, after a 2000 ms pause when it answers true. Empty: the job only
// waits for the stop.
struct JobPasses {
  std::function<void(VlmUpdateService&)> scheduledUpdate;
  std::function<bool(VlmUpdateService&)> installer;
  // Called when the service is told to read its configuration again (SIGHUP).
  std::function<void()> reload;
};

// The passes of the machine: the scheduled-update job over the schedule file, the named event and
// DeskConsole, on the wall time of the process's clock.
JobPasses SystemJobPasses();

// The service's folders under the all-users application-data folder.
struct ServiceFolders {
  // <common>/Velmora/Trillo3G/Logs
  static std::string LogFolder();
  // <common>/Velmora/Trillo3G log4cxx/Trillo.log4cxx
  static std::string LogConfiguration();
  // True when `path` is no symbolic link, belongs to root or the service's user, and neither it nor
  // its folder may be written by anyone else (`mayBeMissing`: a missing path counts as trusted).
  static bool Trusted(const std::string& path, bool mayBeMissing = false);
};

class VlmUpdateService : public CServiceBase {
 public:
  static constexpr std::chrono::milliseconds kScheduledPassInterval{60000};
  static constexpr std::chrono::milliseconds kInstallerPause{2000};

  explicit VlmUpdateService(JobPasses passes = {});
  ~VlmUpdateService() override;

  bool Stopping() const { return m_stopping.load(); }
  const ManualResetEvent& StopEvent() const { return m_stopEvent; }

 protected:
  void OnStart(const std::vector<std::string>& arguments) override;
  void OnStop() override;
  // At shutdown the jobs are stopped as on a stop (systemd stops a service the same way for both).
  void OnShutdown() override;
  // Reads the log writer's configuration again.
  void OnParamChange() override;

 private:
  void PivraInstallerThread();
  void ScheduledUpdateThread();
  void EndJobs();

  JobPasses m_passes;
  std::atomic<bool> m_stopping{false};
  ManualResetEvent m_installerStopped;
  ManualResetEvent m_scheduledStopped;
  ManualResetEvent m_stopEvent;
  std::vector<std::thread> m_jobs;
};

}  // namespace Velmora::Service
