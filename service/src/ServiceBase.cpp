/*
 * Turns service control codes into overridable hooks and reports each change of state to a
 * dispatcher. Run ties a service to its dispatcher, which calls ServiceMain; that registers the
 * control handler and then starts the service. Start, Stop, Pause, Continue and Shutdown hand
 * their steps to Guarded, which logs an exception from a hook and lets the operation choose the
 * state to fall back to. They share m_status, which holds the last state set and goes out whole
 * with each report.
 */
#include "service/ServiceBase.h"

#include <cstdio>
#include <system_error>

#include "logwriter/LogWriter.h"
#include "platform/EventLog.h"

namespace Velmora::Service {

using namespace Velmora::Platform;

namespace {

void LogError(const std::string& text, const char* function) { LogWriter_error(text.c_str(), function, "<>"); }

}  // namespace

bool CServiceBase::Run(CServiceBase& service, ServiceDispatcher& dispatcher, const std::vector<std::string>& arguments) {
  // Set before the dispatcher runs, because ServiceMain uses the pointer unchecked. The callback
  // holds the service by reference, so the service must outlive this call.
  service.m_dispatcher = &dispatcher;
  return dispatcher.Run(
      service.m_name, [&service](const std::vector<std::string>& args) { service.ServiceMain(args); }, arguments);
}

CServiceBase::CServiceBase(std::string name, bool canStop, bool canShutdown, bool canPauseContinue)
    : m_name(std::move(name)) {
  m_status.serviceType = SERVICE_WIN32_OWN_PROCESS;
  // Nothing is reported yet; the first report comes from Start.
  m_status.currentState = SERVICE_START_PENDING;
  m_status.controlsAccepted = (canStop ? SERVICE_ACCEPT_STOP : 0) | (canShutdown ? SERVICE_ACCEPT_SHUTDOWN : 0) |
                              (canPauseContinue ? SERVICE_ACCEPT_PAUSE_CONTINUE : 0);
}

CServiceBase::~CServiceBase() = default;

void CServiceBase::ServiceMain(const std::vector<std::string>& arguments) {
  // Registered before Start, so a control that arrives while OnStart is still running already has
  // a handler.
  m_dispatcher->RegisterHandler([this](std::uint32_t control) { ControlHandler(control); });
  Start(arguments);
}

void CServiceBase::ControlHandler(std::uint32_t control) {
  switch (control) {
    case SERVICE_CONTROL_STOP: Stop(); break;
    case SERVICE_CONTROL_PAUSE: Pause(); break;
    case SERVICE_CONTROL_CONTINUE: Continue(); break;
    case SERVICE_CONTROL_SHUTDOWN: Shutdown(); break;
    // Goes straight to the hook, with no change of state to report.
    case SERVICE_CONTROL_PARAMCHANGE: OnParamChange(); break;
    default: break;  // SERVICE_CONTROL_INTERROGATE and the rest
  }
}

void CServiceBase::SetServiceStatus(std::uint32_t state, std::uint32_t exitCode) {
  m_status.currentState = state;
  m_status.win32ExitCode = exitCode;
  m_status.waitHint = 0;
  // RUNNING and STOPPED report checkpoint 0. Other states, PAUSED included, take the next number,
  // so two pending reports in a row carry n and n + 1 and show progress.
  m_status.checkPoint = (state == SERVICE_RUNNING || state == SERVICE_STOPPED) ? 0 : m_checkPoint++;
  // Without a dispatcher, before Run, only the stored status changes.
  if (m_dispatcher != nullptr) m_dispatcher->SetStatus(m_status);
}

void CServiceBase::WriteEventLogEntry(const std::string& message, std::uint16_t type) {
  ReportEvent(m_name, type, {m_name, message});
}

void CServiceBase::WriteErrorLogEntry(const std::string& function, std::uint32_t error) {
  // A longer text is cut to 259 characters. Error 5 from "Service Start" reads "Service Start
  // failed w/err 0x00000005".
  char text[260];
  std::snprintf(text, sizeof(text), "%s failed w/err 0x%08lx", function.c_str(), static_cast<unsigned long>(error));
  WriteEventLogEntry(text, EVENTLOG_ERROR_TYPE);
}

// Runs one control operation: `body` reports and calls the hook; a failure is written to the event
// log and the service's log, then `recover` gets the failure's system error code (0 for any other
// failure).
void CServiceBase::Guarded(const ControlTexts& texts, const std::function<void()>& body,
                           const std::function<void(std::uint32_t)>& recover) {
  try {
    body();
  } catch (const std::system_error& error) {
    // The event log gets this code in hex and the service's log gets it in decimal: 13 appears as
    // 0x0000000d and as "Code: 13".
    const auto code = static_cast<std::uint32_t>(error.code().value());
    WriteErrorLogEntry(texts.eventFunction, code);
    LogError(std::string("Velmora Update Service ") + texts.word + " error. Code: " + std::to_string(code), texts.function);
    recover(code);
  } catch (...) {
    WriteEventLogEntry(texts.failedEvent, EVENTLOG_ERROR_TYPE);
    LogError(std::string("Velmora Update Service ") + texts.word + " error. ", texts.function);
    recover(0);
  }
}

void CServiceBase::Start(const std::vector<std::string>& arguments) {
  Guarded({"Service Start", "Service failed to start.", "start", "CServiceBase::Start"},
          [&] {
            SetServiceStatus(SERVICE_START_PENDING);
            OnStart(arguments);
            SetServiceStatus(SERVICE_RUNNING);
          },
          [&](std::uint32_t code) { SetServiceStatus(SERVICE_STOPPED, code); });
}

void CServiceBase::Stop() {
  // Saved before STOP_PENDING overwrites it: a paused service that fails to stop goes back to
  // PAUSED, not to RUNNING.
  const std::uint32_t original = m_status.currentState;
  Guarded({"Service Stop", "Service failed to stop.", "stop", "CServiceBase::Stop"},
          [&] {
            SetServiceStatus(SERVICE_STOP_PENDING);
            OnStop();
            SetServiceStatus(SERVICE_STOPPED);
          },
          [&](std::uint32_t) { SetServiceStatus(original); });
}

void CServiceBase::Pause() {
  Guarded({"Service Pause", "Service failed to pause.", "pause", "CServiceBase::Pause"},
          [&] {
            SetServiceStatus(SERVICE_PAUSE_PENDING);
            OnPause();
            SetServiceStatus(SERVICE_PAUSED);
          },
          [&](std::uint32_t) { SetServiceStatus(SERVICE_RUNNING); });
}

void CServiceBase::Continue() {
  Guarded({"Service Continue", "Service failed to resume.", "continue", "CServiceBase::Continue"},
          [&] {
            SetServiceStatus(SERVICE_CONTINUE_PENDING);
            OnContinue();
            SetServiceStatus(SERVICE_RUNNING);
          },
          [&](std::uint32_t) { SetServiceStatus(SERVICE_PAUSED); });
}

void CServiceBase::Shutdown() {
  // No report after a failure.
  Guarded({"Service Shutdown", "Service failed to shut down.", "shutdown", "CServiceBase::Shutdown"},
          [&] {
            // Unlike Stop, no pending state is reported first, so if the hook throws, the last
            // reported state stands.
            OnShutdown();
            SetServiceStatus(SERVICE_STOPPED);
          },
          [](std::uint32_t) {});
}

// The default hooks do nothing and so succeed: an operation that is not overridden passes straight
// to its final state.
void CServiceBase::OnStart(const std::vector<std::string>&) {}
void CServiceBase::OnStop() {}
void CServiceBase::OnPause() {}
void CServiceBase::OnContinue() {}
void CServiceBase::OnShutdown() {}
void CServiceBase::OnParamChange() {}

}  // namespace Velmora::Service
