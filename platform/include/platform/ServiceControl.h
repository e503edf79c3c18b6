// A service program under systemd, in place of the service control manager's dispatcher
// (StartServiceCtrlDispatcherW, RegisterServiceCtrlHandlerW, SetServiceStatus): status reports
// become systemd notifications (sd_notify READY, STOPPING, STATUS), and the stop control comes as
// systemd's stop signal. States, controls and accepted-control flags keep their Windows values.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace Velmora::Platform {

// dwCurrentState
enum ServiceState : std::uint32_t {
  SERVICE_STOPPED = 1,
  SERVICE_START_PENDING = 2,
  SERVICE_STOP_PENDING = 3,
  SERVICE_RUNNING = 4,
  SERVICE_CONTINUE_PENDING = 5,
  SERVICE_PAUSE_PENDING = 6,
  SERVICE_PAUSED = 7,
};

// Control codes.
enum ServiceControlCode : std::uint32_t {
  SERVICE_CONTROL_STOP = 1,
  SERVICE_CONTROL_PAUSE = 2,
  SERVICE_CONTROL_CONTINUE = 3,
  SERVICE_CONTROL_INTERROGATE = 4,
  SERVICE_CONTROL_SHUTDOWN = 5,
  SERVICE_CONTROL_PARAMCHANGE = 6,  // systemd's reload (SIGHUP)
};

// dwControlsAccepted
inline constexpr std::uint32_t SERVICE_ACCEPT_STOP = 1;
inline constexpr std::uint32_t SERVICE_ACCEPT_PAUSE_CONTINUE = 2;
inline constexpr std::uint32_t SERVICE_ACCEPT_SHUTDOWN = 4;
inline constexpr std::uint32_t SERVICE_ACCEPT_PARAMCHANGE = 8;

inline constexpr std::uint32_t SERVICE_WIN32_OWN_PROCESS = 0x10;

struct ServiceStatus {
  std::uint32_t serviceType = SERVICE_WIN32_OWN_PROCESS;
  std::uint32_t currentState = SERVICE_STOPPED;
  std::uint32_t controlsAccepted = 0;
  std::uint32_t win32ExitCode = 0;
  std::uint32_t serviceSpecificExitCode = 0;
  std::uint32_t checkPoint = 0;
  std::uint32_t waitHint = 0;
};

// Where status reports go.
class ServiceStatusSink {
 public:
  virtual ~ServiceStatusSink() = default;
  virtual void Report(const std::string& serviceName, const ServiceStatus& status) = 0;
};

// systemd's notification socket ($NOTIFY_SOCKET; nothing is sent without one): START_PENDING gives
// a STATUS line, RUNNING "READY=1", STOP_PENDING "STOPPING=1", STOPPED a STATUS line with the exit
// code ("ERRNO=" when it is not 0).
class SystemdStatusSink : public ServiceStatusSink {
 public:
  void Report(const std::string& serviceName, const ServiceStatus& status) override;
  // The notification text of a report.
  static std::string Notification(const std::string& serviceName, const ServiceStatus& status);
};

// Keeps every report, for tests.
class RecordingStatusSink : public ServiceStatusSink {
 public:
  void Report(const std::string& serviceName, const ServiceStatus& status) override;
  std::vector<ServiceStatus> Reports() const;
  // The states reported, in order.
  std::vector<std::uint32_t> States() const;

 private:
  mutable std::mutex mutex_;
  std::vector<ServiceStatus> reports_;
};

// The dispatcher of one service in this process.
class ServiceDispatcher {
 public:
  using ServiceMain = std::function<void(const std::vector<std::string>& arguments)>;
  using ControlHandler = std::function<void(std::uint32_t control)>;

  // With `signals`, SIGTERM and SIGINT arrive as SERVICE_CONTROL_STOP and SIGHUP as
  // SERVICE_CONTROL_PARAMCHANGE (they are blocked in the calling thread first, so the threads
  // started afterwards leave them to the dispatcher). Without, only Control delivers controls.
  ServiceDispatcher(std::shared_ptr<ServiceStatusSink> sink, bool signals);
  ~ServiceDispatcher();
  ServiceDispatcher(const ServiceDispatcher&) = delete;
  ServiceDispatcher& operator=(const ServiceDispatcher&) = delete;

  // StartServiceCtrlDispatcherW: runs `main` with `arguments` on a thread of its own, delivers
  // controls to the registered handler on the calling thread, and returns once `main` has ended
  // and the service reported SERVICE_STOPPED (or `main` ended without registering a handler).
  // False (errno set) when the dispatcher cannot start; it then runs nothing.
  bool Run(const std::string& serviceName, ServiceMain main, const std::vector<std::string>& arguments);

  // RegisterServiceCtrlHandlerW (from the service's main).
  void RegisterHandler(ControlHandler handler);
  // SetServiceStatus.
  void SetStatus(const ServiceStatus& status);
  // ControlService: queues a control for the handler (any thread; also before Run).
  void Control(std::uint32_t control);

 private:
  void Wake();

  std::shared_ptr<ServiceStatusSink> sink_;
  bool signals_;
  std::string name_;
  std::mutex mutex_;
  ControlHandler handler_;
  std::deque<std::uint32_t> controls_;
  bool stopped_ = false;
  bool mainEnded_ = false;
  int wakeFd_ = -1;
};

}  // namespace Velmora::Platform
