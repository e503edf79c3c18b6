#include "service/UpdateService.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "logwriter/LogWriter.h"
#include "platform/Clock.h"
#include "platform/EventLog.h"
#include "platform/Folders.h"
#include "service/OutsideFiles.h"

namespace Velmora::Service {

using namespace Velmora::Platform;

// ---------------------------------------------------------------------------------------------
// ManualResetEvent

void ManualResetEvent::Set() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_set = true;
  }
  m_changed.notify_all();
}

bool ManualResetEvent::IsSet() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_set;
}

void ManualResetEvent::Wait() const {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_changed.wait(lock, [this] { return m_set; });
}

bool ManualResetEvent::WaitFor(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(m_mutex);
  return Clock::WaitFor(lock, m_changed, timeout, [this] { return m_set; });
}

// ---------------------------------------------------------------------------------------------
// Folders

namespace {

std::string CommonBase() {
  // The all-users application-data folder; "" when it cannot be found, and then so are the paths.
  return CommonAppDataFolder();
}

}  // namespace

std::string ServiceFolders::LogFolder() {
  const std::string base = CommonBase();
  return base.empty() ? std::string() : base + "/Velmora/Trillo3G/Logs";
}

std::string ServiceFolders::LogConfiguration() {
  const std::string base = CommonBase();
  return base.empty() ? std::string() : base + "/Velmora/Trillo3G log4cxx/Trillo.log4cxx";
}

bool ServiceFolders::Trusted(const std::string& path, bool mayBeMissing) {
  struct stat entry {};
  if (lstat(path.c_str(), &entry) != 0) return mayBeMissing && errno == ENOENT;
  const bool ownOwner = entry.st_uid == 0 || entry.st_uid == geteuid();
  const bool onlyOwnerWrites = (entry.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  if (S_ISLNK(entry.st_mode) || !ownOwner || !onlyOwnerWrites) return false;
  // The folder that holds it must not let others swap it either.
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return true;
  // A folder others may add to is safe when it is sticky: only the entry's owner may rename or
  // remove it there.
  struct stat parent {};
  if (stat(path.substr(0, slash).c_str(), &parent) != 0) return false;
  return (parent.st_uid == 0 || parent.st_uid == geteuid()) &&
         ((parent.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (parent.st_mode & S_ISVTX) != 0);
}

// ---------------------------------------------------------------------------------------------
// The service

VlmUpdateService::VlmUpdateService(JobPasses passes)
    : CServiceBase(kServiceName, true, true, false), m_passes(std::move(passes)) {}

VlmUpdateService::~VlmUpdateService() {
  // Jobs still running (a start that failed half-way) are asked to end before their service goes.
  EndJobs();
  for (auto& job : m_jobs) {
    if (job.joinable()) job.join();
  }
}

void VlmUpdateService::EndJobs() {
  m_stopping = true;
  m_stopEvent.Set();
}

void VlmUpdateService::OnStart(const std::vector<std::string>&) {
  WriteEventLogEntry("Velmora Update Service in OnStart", EVENTLOG_INFORMATION_TYPE);
  // The folder in which the desktop program leaves its files for the service.
  if (!PrepareServiceDataFolder()) {
    WriteEventLogEntry("The service's folder cannot be prepared; files left there are not read.", EVENTLOG_WARNING_TYPE);
  }
  const std::string configuration = ServiceFolders::LogConfiguration();
  const std::string logFolder = ServiceFolders::LogFolder();
  // The configuration names the files the service (root) writes: it is used only when nobody but
  // the service's own user could have written it or placed its log folder.
  if (ServiceFolders::Trusted(configuration, true) && ServiceFolders::Trusted(logFolder, true)) {
    LogWriter_init(configuration.c_str(), logFolder.c_str(), "Trillo_Update_Service", nullptr, true);
  } else {
    WriteEventLogEntry("The log configuration or the log folder may be changed by other users; no log files are written.",
                       EVENTLOG_WARNING_TYPE);
  }
  LogWriter_info("Velmora Update Service in OnStart", "VlmUpdateService::OnStart", "<>");
  // The installer job first, then the scheduled-update job, each on a thread of its own.
  try {
    m_jobs.emplace_back([this] { PivraInstallerThread(); });
    m_jobs.emplace_back([this] { ScheduledUpdateThread(); });
  } catch (const std::system_error& error) {
    throw std::system_error(error.code(), "QueueUserWorkItem");
  }
}

void VlmUpdateService::OnStop() {
  WriteEventLogEntry("Velmora Update Service in OnStop", EVENTLOG_INFORMATION_TYPE);
  LogWriter_info("Velmora Update Service in OnStop", "VlmUpdateService::OnStop", "<>");
  EndJobs();
  // Both jobs end within one step of theirs.
  m_installerStopped.Wait();
  m_scheduledStopped.Wait();
}

void VlmUpdateService::OnShutdown() { OnStop(); }

void VlmUpdateService::OnParamChange() {
  if (LogWriter_reconfigure() == 0) {
    LogWriter_info("Velmora Update Service read its log configuration again", "VlmUpdateService::OnParamChange", "<>");
  }
  if (m_passes.reload) m_passes.reload();
}

namespace {

// Runs one pass and answers whether the job pauses after it (`whenEmpty` without a pass). A pass
// that fails is logged and followed by a pause; the job goes on.
bool RunPass(const std::function<bool(VlmUpdateService&)>& pass, VlmUpdateService& service, const char* job,
             bool whenEmpty) {
  if (!pass) return whenEmpty;
  try {
    return pass(service);
  } catch (const std::exception& error) {
    LogWriter_error((std::string("Velmora Update Service job failed: ") + error.what()).c_str(), job, "<>");
  } catch (...) {
    LogWriter_error("Velmora Update Service job failed", job, "<>");
  }
  return true;
}

}  // namespace

void VlmUpdateService::PivraInstallerThread() {
  while (!Stopping()) {
    const bool pause = RunPass(m_passes.installer, *this, "VlmUpdateService::PivraInstallerThread", true);
    // The pause ends early when the service stops.
    if (pause) m_stopEvent.WaitFor(kInstallerPause);
  }
  m_installerStopped.Set();
}

void VlmUpdateService::ScheduledUpdateThread() {
  while (!Stopping()) {
    RunPass(
        [this](VlmUpdateService& service) {
          if (m_passes.scheduledUpdate) m_passes.scheduledUpdate(service);
          return true;
        },
        *this, "VlmUpdateService::ScheduledUpdateThread", true);
    if (m_stopEvent.WaitFor(kScheduledPassInterval)) break;
  }
  m_scheduledStopped.Set();
}

}  // namespace Velmora::Service
