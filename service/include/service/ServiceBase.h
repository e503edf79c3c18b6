// The base of a service program: status reports, control dispatch and the event-log writers around
// the start, stop, pause, continue and shutdown hooks a derived service fills in.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/ServiceControl.h"

namespace Velmora::Service {

class CServiceBase {
 public:
  // Runs `service` under `dispatcher` until it has stopped (StartServiceCtrlDispatcherW with
  // ServiceMain). False (errno set) when the dispatcher could not start.
  static bool Run(CServiceBase& service, Platform::ServiceDispatcher& dispatcher,
                  const std::vector<std::string>& arguments = {});

  CServiceBase(std::string name, bool canStop, bool canShutdown, bool canPauseContinue);
  virtual ~CServiceBase();
  CServiceBase(const CServiceBase&) = delete;
  CServiceBase& operator=(const CServiceBase&) = delete;

  const std::string& Name() const { return m_name; }

  // The control operations: the hook between status reports. Hooks fail by throwing, with a
  // std::system_error for a failure with a system error code.
  void Start(const std::vector<std::string>& arguments);
  void Stop();
  void Pause();
  void Continue();
  void Shutdown();

  // The event-log writers: an entry with the service name and the message, and an error entry
  // "<function> failed w/err 0x<code>" (at most 259 characters).
  void WriteEventLogEntry(const std::string& message, std::uint16_t type);
  void WriteErrorLogEntry(const std::string& function, std::uint32_t error);

 protected:
  virtual void OnStart(const std::vector<std::string>& arguments);
  virtual void OnStop();
  virtual void OnPause();
  virtual void OnContinue();
  virtual void OnShutdown();
  // systemd's reload (SIGHUP).
  virtual void OnParamChange();

  void SetServiceStatus(std::uint32_t state, std::uint32_t exitCode = 0);

 private:
  struct ControlTexts {
    const char* eventFunction;
    const char* failedEvent;
    const char* word;
    const char* function;
  };
  void Guarded(const ControlTexts& texts, const std::function<void()>& body,
               const std::function<void(std::uint32_t)>& recover);
  void ServiceMain(const std::vector<std::string>& arguments);
  void ControlHandler(std::uint32_t control);

  std::string m_name;
  Platform::ServiceStatus m_status;
  Platform::ServiceDispatcher* m_dispatcher = nullptr;
  // Advances on every report of a pending or paused state; never reset.
  std::uint32_t m_checkPoint = 1;
};

}  // namespace Velmora::Service
