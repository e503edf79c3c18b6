/*
 * Runs a service's main function on its own thread while the calling thread delivers control codes
 * to the registered handler, and passes status changes to a sink. Run sleeps in poll on an eventfd
 * and, if asked to, a signalfd; Control, SetStatus and the end of the service main write to the
 * eventfd so that Run looks at the shared state again. The mutex guards the handler, the queued
 * controls and the two end flags.
 */
#include "platform/ServiceControl.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

namespace Velmora::Platform {

// ---------------------------------------------------------------------------------------------
// Status sinks

std::string SystemdStatusSink::Notification(const std::string& serviceName, const ServiceStatus& status) {
  // Only SERVICE_RUNNING carries READY=1, so start-pending reports change the status text without
  // telling systemd that startup is done.
  switch (status.currentState) {
    case SERVICE_START_PENDING:
      return "STATUS=" + serviceName + " starting (check point " + std::to_string(status.checkPoint) + ")";
    case SERVICE_RUNNING:
      return "READY=1\nSTATUS=" + serviceName + " running";
    case SERVICE_STOP_PENDING:
      return "STOPPING=1\nSTATUS=" + serviceName + " stopping";
    case SERVICE_STOPPED: {
      std::string text = "STATUS=" + serviceName + " stopped (exit code " + std::to_string(status.win32ExitCode) + ")";
      // Code 5 adds a second line, ERRNO=5; code 0 sends the status text alone.
      if (status.win32ExitCode != 0) text += "\nERRNO=" + std::to_string(status.win32ExitCode);
      return text;
    }
    case SERVICE_PAUSE_PENDING:
      return "STATUS=" + serviceName + " pausing";
    case SERVICE_PAUSED:
      return "STATUS=" + serviceName + " paused";
    case SERVICE_CONTINUE_PENDING:
      return "STATUS=" + serviceName + " continuing";
    default:
      return "STATUS=" + serviceName + " in state " + std::to_string(status.currentState);
  }
}

void SystemdStatusSink::Report(const std::string& serviceName, const ServiceStatus& status) {
  // Without $NOTIFY_SOCKET (not started by systemd) this sends nothing.
  sd_notify(0, Notification(serviceName, status).c_str());
}

void RecordingStatusSink::Report(const std::string&, const ServiceStatus& status) {
  std::lock_guard<std::mutex> lock(mutex_);
  reports_.push_back(status);
}

std::vector<ServiceStatus> RecordingStatusSink::Reports() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reports_;
}

std::vector<std::uint32_t> RecordingStatusSink::States() const {
  std::vector<std::uint32_t> states;
  for (const auto& report : Reports()) states.push_back(report.currentState);
  return states;
}

// ---------------------------------------------------------------------------------------------
// Dispatcher

ServiceDispatcher::ServiceDispatcher(std::shared_ptr<ServiceStatusSink> sink, bool signals)
    : sink_(std::move(sink)), signals_(signals), wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ServiceDispatcher::~ServiceDispatcher() {
  if (wakeFd_ >= 0) close(wakeFd_);
}

void ServiceDispatcher::Wake() {
  const std::uint64_t one = 1;
  while (write(wakeFd_, &one, sizeof(one)) < 0 && errno == EINTR) {
  }
}

void ServiceDispatcher::RegisterHandler(ControlHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handler_ = std::move(handler);
}

void ServiceDispatcher::SetStatus(const ServiceStatus& status) {
  // The sink is called without the mutex held, and before stopped_ can let Run return.
  if (sink_) sink_->Report(name_, status);
  if (status.currentState == SERVICE_STOPPED) {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
  }
  Wake();
}

void ServiceDispatcher::Control(std::uint32_t control) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    controls_.push_back(control);
  }
  Wake();
}

bool ServiceDispatcher::Run(const std::string& serviceName, ServiceMain main, const std::vector<std::string>& arguments) {
  if (wakeFd_ < 0) return false;
  // Set before the thread starts, because SetStatus reads it without the mutex.
  name_ = serviceName;
  int signalFd = -1;
  sigset_t controlSignals;
  sigemptyset(&controlSignals);
  if (signals_) {
    sigaddset(&controlSignals, SIGTERM);
    sigaddset(&controlSignals, SIGINT);
    sigaddset(&controlSignals, SIGHUP);
    // Blocked before the service thread is created, so that it inherits the mask and the signals
    // arrive through signalFd instead of taking their default action.
    if (pthread_sigmask(SIG_BLOCK, &controlSignals, nullptr) != 0) return false;
    signalFd = signalfd(-1, &controlSignals, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signalFd < 0) return false;
  }
  std::thread serviceThread;
  try {
    serviceThread = std::thread([this, main = std::move(main), arguments] {
      main(arguments);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        mainEnded_ = true;
      }
      Wake();
    });
  } catch (const std::system_error& error) {
    if (signalFd >= 0) close(signalFd);
    // Set after close, which could overwrite errno.
    errno = error.code().value();
    return false;
  }

  for (;;) {
    ControlHandler handler;
    std::deque<std::uint32_t> controls;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Done once the service stopped and its main returned, or its main returned without
      // a handler to stop it through.
      if (mainEnded_ && (stopped_ || !handler_)) break;
      // Without a handler the controls stay queued. The handler is copied and the queue swapped
      // out so that the calls below run without the mutex; a handler can then call SetStatus or
      // Control without deadlock.
      if (handler_) {
        handler = handler_;
        controls.swap(controls_);
      }
    }
    // Controls run here one after another, as the dispatcher thread runs them.
    for (const auto control : controls) handler(control);
    // A handler may have changed the state or queued more, so both are checked again before
    // sleeping.
    if (!controls.empty()) continue;

    pollfd watched[2] = {{wakeFd_, POLLIN, 0}, {signalFd, POLLIN, 0}};
    const int ready = poll(watched, signalFd >= 0 ? 2 : 1, -1);
    if (ready < 0) continue;  // EINTR
    if (watched[0].revents & POLLIN) {
      // One read resets the counter, so three Wakes before it cost one pass; the controls
      // themselves wait in controls_.
      std::uint64_t count = 0;
      while (read(wakeFd_, &count, sizeof(count)) < 0 && errno == EINTR) {
      }
    }
    if (signalFd >= 0 && (watched[1].revents & POLLIN)) {
      signalfd_siginfo info{};
      // signalFd is non-blocking, so the loop takes every pending signal and ends when read fails
      // with EAGAIN.
      while (read(signalFd, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) {
        Control(info.ssi_signo == SIGHUP ? SERVICE_CONTROL_PARAMCHANGE : SERVICE_CONTROL_STOP);
      }
    }
  }
  // mainEnded_ is already set here, so the join waits only for the thread's last steps.
  serviceThread.join();
  if (signalFd >= 0) close(signalFd);
  return true;
}

}  // namespace Velmora::Platform
