/*
 * Follows the calls of a desk softphone over TAPI and mirrors them to the runtime, and carries the
 * runtime's call actions back to the phone. TAPI lines, the runtime and the process watcher call
 * in on their own threads; each event becomes a message to one worker thread, whose loop passes it
 * to Handle. A one-shot timer drives attachment: with no usable line it asks for a new connection
 * or a new line scan, otherwise it is set again. m_engineLock guards the connection, the selected
 * lines and the session, m_dictionaryLock the map from call ids to calls. init must come before
 * any event is posted, and Release ends the worker before the engine is deleted.
 */
#include "TapiSoftphone.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <system_error>

#include "foundation/Log.h"
#include "foundation/SoftphoneNames.h"
#include "framework/PluginLog.h"
#include "framework/PluginWorker.h"
#include "platform/Text.h"
#include "platform/ThreadMessages.h"
#include "platform/WindowMessages.h"

namespace TapiBridge {

using namespace Velmora::Platform::Tapi;
using Velmora::CallID;
using Velmora::Contact;
using Velmora::LogLine;
using Velmora::Platform::Clock;
namespace Platform = Velmora::Platform;

namespace {

// TAPI versions hold the major number in the high word and the minor in the low word, so 0x20002
// is 2.2 and the value for the test open below is 2.0.
constexpr DWORD kApiVersion = 0x20002;
constexpr DWORD kTestLineApiVersion = 0x20000;
constexpr DWORD kTestLinePrivileges = LINECALLPRIVILEGE_MONITOR | LINECALLPRIVILEGE_OWNER;
// Counts down to -1, so 150 allows 151 failing attempts. With the 2000 ms pause after each,
// attachment gives up after about 302 seconds until the next attachProcess message sets the count
// again.
constexpr int kAttachRetries = 150;
constexpr std::int64_t kAttachRetryMs = 2000;
constexpr std::int64_t kFirstLineCheckMs = 3000;
constexpr std::int64_t kLineCheckMs = 10000;
constexpr std::int64_t kOriginWaitMs = 500;
constexpr int kConferenceId = 254;
constexpr int kTransferConferenceId = 1043198;
constexpr int kStatusAttached = 2;
constexpr int kStatusDetached = 5;

// Runtime actions on a call.
enum Action : int { Accept = 1, Terminate = 2, HoldAction = 3, Resume = 4, Ended = 8 };

const char* const kFunctionExtra = Velmora::kLogExtra;

std::string Utf8(const std::u16string& text) { return Velmora::PeerText(Platform::ToUtf8(text)); }

void Log(int level, const std::string& text, const char* function) {
  Velmora::GetLogger()(level, text.c_str(), function, kFunctionExtra);
}

// The process watcher: events of a released plug-in are dropped (no plug-in is made here).
void ProcessWatcher(int event, const char16_t*, int, void*) {
  Velmora::Singleton<CShoreTelCommunicator>::WithInstance([&](CShoreTelCommunicator& engine) { engine.OnProcessEvent(event); });
}

}  // namespace

// ---- CTrilloTapiLine ----

void CTrilloTapiLine::OnCallInfoChange(HCALL call, DWORD infoState) {
  // The handler is read once into a local, so the test and the call use the same pointer even if
  // SetEventHandler(nullptr) runs in between. The two methods below do the same. Without a handler
  // the event is dropped.
  if (ITapiEventHandler* handler = m_handler) handler->OnCallInfoChange(this, call, infoState);
}

void CTrilloTapiLine::OnCallStateChange(HCALL call, DWORD state, DWORD detail, DWORD privilege) {
  if (ITapiEventHandler* handler = m_handler) handler->OnCallStateChange(this, call, state, detail, privilege);
}

void CTrilloTapiLine::OnNewCall(const std::shared_ptr<CTapiCall>& call) {
  if (ITapiEventHandler* handler = m_handler) handler->OnNewCall(this, call);
}

// Tells whether the device still answers by opening it a second time for a moment, apart from the
// handle the engine monitors with. lineTimer_Elapsed uses it on lines that have no call.
bool CTrilloTapiLine::TestLine() {
  const char* function = "CTrilloTapiLine::TestLine";
  Velmora::LogDebug("Inside test line", function, kFunctionExtra);
  Log(Velmora::kLogDebug, "TM: privilage " + std::to_string(kTestLinePrivileges), function);
  Log(Velmora::kLogDebug, "TM: mediaMode " + std::to_string(LINEMEDIAMODE_INTERACTIVEVOICE), function);
  const Snapshot caps = GetDevCaps(kApiVersion, 0, false);
  const auto* devCaps = As<LINEDEVCAPS>(caps);
  // The capabilities can be missing and the line can have lost its connection. Either one counts
  // as a failed test, and LineApp() below needs the connection.
  if (devCaps == nullptr || Connection() == nullptr) return false;
  Log(Velmora::kLogDebug, "TM: lpLineCaps " + std::to_string(devCaps->dwMediaModes), function);
  // Asks only for what the device offers: capabilities of 0x14 masked with interactive voice (4)
  // give 4, while 0x10 gives 0. lineOpenW then decides whether the result can be opened.
  const DWORD mediaModes = LINEMEDIAMODE_INTERACTIVEVOICE & devCaps->dwMediaModes;
  Log(Velmora::kLogDebug, "TM: mediaMode after check" + std::to_string(mediaModes), function);
  HLINE temporary = 0;
  const LONG result = lineOpenW(Connection()->LineApp(), DeviceId(), &temporary, kTestLineApiVersion, 0, 0, kTestLinePrivileges,
                                mediaModes, nullptr);
  Log(Velmora::kLogDebug, "TM: lineOpen Result " + std::to_string(result), function);
  if (result != 0) return false;
  // The test handle must be closed on success, or each timer round would leave one more open
  // handle on the device.
  lineClose(temporary);
  return true;
}

// ---- OneShotTimer ----

OneShotTimer::OneShotTimer(std::function<void()> callback) : m_callback(std::move(callback)) {
  // The thread starts in the constructor body, after all members are built, because Run uses the
  // lock, the condition and the callback at once. It then sleeps until the first Start.
  m_thread = std::thread([this] { Run(); });
}

// Drops a run that is still waiting, lets one in progress finish and joins the thread. The timer
// must therefore not be destroyed from its own callback, nor by a thread holding a lock that the
// callback needs.
OneShotTimer::~OneShotTimer() {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_ending = true;
    m_pending = false;
  }
  m_changed.notify_all();
  if (m_thread.joinable()) m_thread.join();
}

// Arms the timer, or moves it when already armed: there is one due time, not a queue. Start(3000)
// followed one second later by Start(10000) gives a single run, 11 seconds after the first call.
void OneShotTimer::Start(std::int64_t dueMs) {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_due = Clock::Deadline(std::chrono::milliseconds(dueMs));
    m_pending = true;
  }
  m_changed.notify_all();
}

// Cancels a run that is not yet due. It does not wait for a callback already in progress, so
// callers need their own flag to stop what that callback does next; the engine has m_detached for
// this.
void OneShotTimer::Stop() {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_pending = false;
  }
  m_changed.notify_all();
}

bool OneShotTimer::Pending() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_pending;
}

// The timer thread: sleeps without limit while nothing is armed, otherwise until the due time, and
// runs the callback with the lock released.
void OneShotTimer::Run() {
  Velmora::SetThreadName(0xFFFFFFFF, "TapiLineTimer");
  std::unique_lock<std::mutex> lock(m_lock);
  while (!m_ending) {
    if (!m_pending) {
      m_changed.wait(lock, [&] { return m_ending || m_pending; });
      continue;
    }
    // The due time is copied so that a Start during the wait can be noticed: m_due then differs
    // from the copy, the wait ends and the loop begins again with the new time.
    const Clock::time_point due = m_due;
    Clock::WaitUntil(lock, m_changed, due, [&] { return m_ending || !m_pending || m_due != due; });
    // A wake-up counts as due only when nothing has changed and the time has truly passed. A stop,
    // a new due time or an early wake goes back to the top, where the state is looked at afresh.
    if (m_ending || !m_pending || m_due != due || Clock::now() < due) continue;
    // Cleared before the callback runs, so a Start made during the callback stays armed. Clearing
    // it afterwards would wipe out that new request.
    m_pending = false;
    lock.unlock();
    // An exception leaving the thread function would end the whole process, so it stops here and
    // the timer remains usable.
    try {
      m_callback();
    } catch (...) {
    }
    lock.lock();
  }
}

// ---- CTapiSoftphone ----

struct CTapiSoftphone::TapiEventArgs final : Velmora::PostedRecord {
  // Serves only as an identity while the record is queued, since the line may be gone by then. The
  // handlers pass it to Selected, which compares it without following it, and work with the shared
  // pointer they get back.
  CTrilloTapiLine* line = nullptr;
  std::shared_ptr<CTapiCall> call;  // OnNewCall only
  HCALL callHandle = 0;
  DWORD callState = 0;
  DWORD stateDetail = 0;
  DWORD privilege = 0;
  DWORD infoState = 0;
};

// The ids are known only at run time, which is why Handle compares them in an if chain and not in
// a switch.
CTapiSoftphone::Messages::Messages()
    : callStateChanged(Platform::RegisterWindowMessage(u"CALL_STATE_CHANGED_MSG")),
      attach(Platform::RegisterWindowMessage(u"ATTACH_MSG")),
      updateTapiLines(Platform::RegisterWindowMessage(u"UPDATE_TAPI_LINES_MSG")),
      lineActiveResetTimer(Platform::RegisterWindowMessage(u"LINE_ACTIVE_RESET_TIMER")),
      attachProcess(Platform::RegisterWindowMessage(u"ATTACH_PROCESS_MSG")),
      detach(Platform::RegisterWindowMessage(u"DETATCH_MSG")),
      internalCall(Platform::RegisterWindowMessage(u"INTERNAL_CALL_MSG")),
      exit(Platform::RegisterWindowMessage(u"EXIT_MSG")),
      tapiCall(Platform::RegisterWindowMessage(u"TAPI_CALL_MSG")),
      tapiCallInfo(Platform::RegisterWindowMessage(u"TAPI_CALL_INFO_MSG")),
      tapiNewCall(Platform::RegisterWindowMessage(u"TAPI_NEW_CALL_MSG")) {}

// Compares TAPI handles and not object addresses, so two wrappers of one call count as the same
// call. An instance without a line or a call equals nothing, not even another empty one.
bool CTapiSoftphone::LineCallInstance::SameCall(const LineCallInstance& other) const {
  return line && other.line && call && other.call && line->Handle() == other.line->Handle() &&
         call->Handle() == other.call->Handle();
}

// The timer's thread exists from here on, but its callback cannot run before the worker first arms
// it through StartLineTimer.
CTapiSoftphone::CTapiSoftphone(int pluginId, std::u16string displayName, std::u16string processName)
    : m_pluginId(pluginId),
      m_displayName(std::move(displayName)),
      m_processName(std::move(processName)),
      m_lineTimer([this] { lineTimer_Elapsed(); }) {}

CTapiSoftphone::~CTapiSoftphone() {
  // The line timer's thread ends (a run in progress first) before the members it uses go.
  m_lineTimer.Stop();
}

bool CTapiSoftphone::Post(std::uint32_t message, Velmora::PostedRecord* record) {
  return Velmora::PostRecord(m_workerThreadId, message, record);
}

// Sets the logger, starts the worker and then asks for process events; the attachment itself
// begins only when such an event arrives. An engine that still has a worker starts no second one.
int CTapiSoftphone::init(ISessionManager* sessionManager, ISessionManagerInt* host) {
  m_sessionManager = sessionManager;
  m_host = host;
  if (host != nullptr) Velmora::SetLogger(host->getLogCallback());
  if (!m_worker) {
    try {
      m_worker = Velmora::PluginWorker::Start([this](Velmora::PluginWorker& worker) { ThreadMainLoop(worker); });
    } catch (const std::system_error& error) {
      LogLine(Velmora::kLogError, "CTapiSoftphone::init") << "the worker thread could not be started: " << error.what();
      // Returns before m_started is set and before the watcher is added, so Release neither calls
      // exit nor waits for a thread that was never there.
      return -1;
    }
  }
  m_started = true;
  AddProcessWatcher(m_processName);
  return 0;
}

// Stops process events first, then posts the exit message and waits a limited time for the worker
// to detach and end. It returns 0 even when the wait runs out; m_worker then stays set, and
// Release uses that.
int CTapiSoftphone::exit() {
  const char* function = "CTapiSoftphone::exit";
  Velmora::LogDebug("Start CTapiSoftphone::exit()", function, kFunctionExtra);
  RemoveProcessWatcher(m_processName);
  Velmora::LogDebug("POST MESSAGE CTapiSoftphone::exit()", function, kFunctionExtra);
  // A copy of its own keeps the worker object alive through the wait, also when m_worker is reset
  // below.
  const std::shared_ptr<Velmora::PluginWorker> worker = m_worker;
  if (worker) {
    Post(m_messages.exit);
    Velmora::LogDebug("Start waiting CTapiSoftphone::exit()", function, kFunctionExtra);
  }
  if (worker && worker->WaitForEnd(std::chrono::milliseconds(kExitWaitMs))) {
    m_worker.reset();
  } else if (worker) {
    // Not ended by force: the worker keeps the engine (see Release).
    Velmora::LogError("CTapiSoftphone::exit() the worker thread did not complete within 10000 ms", function, kFunctionExtra);
  }
  m_started = false;
  Velmora::LogDebug("Completed CTapiSoftphone::exit()", function, kFunctionExtra);
  return 0;
}

// Takes over the engine, which the caller must not touch afterwards. Without a worker, or when the
// worker's Release returns true, it is deleted here. Otherwise the function handed over is left to
// do it, because a running worker still uses the engine's members.
void CTapiSoftphone::Release(CTapiSoftphone* engine) {
  if (engine == nullptr) return;
  if (engine->m_started) engine->exit();
  const std::shared_ptr<Velmora::PluginWorker> worker = engine->m_worker;
  if (!worker || worker->Release([engine] { delete engine; })) delete engine;
}

// The size counts characters including the terminating zero, so a size of 5 copies at most 4
// characters of the name. A longer name is cut; a null buffer or a size below 1 leaves everything
// untouched. The result is 0 in each case.
int CTapiSoftphone::getPluginName(char16_t* buffer, int size) {
  if (buffer == nullptr || size <= 0) return 0;
  const std::size_t count = std::min<std::size_t>(m_displayName.size(), static_cast<std::size_t>(size - 1));
  std::copy_n(m_displayName.begin(), count, buffer);
  buffer[count] = 0;
  return 0;
}

// Any event other than the end of the process counts as a sign that it runs. The work is left to
// the worker, so the watcher's thread does not wait for TAPI or for the engine lock.
void CTapiSoftphone::OnProcessEvent(int event) {
  Post(event == ProcessWatcher_Ended ? m_messages.detach : m_messages.attachProcess);
}

// ---- the worker ----

void CTapiSoftphone::ThreadMainLoop(Velmora::PluginWorker& worker) {
  Velmora::SetThreadName(0xFFFFFFFF, "TapiSoftphone");
  Platform::ThreadMessageQueue queue;
  // The queue exists and the id is stored before Ready is called, so a thread released by Ready
  // can post at once.
  m_workerThreadId = Platform::CurrentThreadId();
  worker.Ready();
  Platform::ThreadMessage message;
  {
    for (;;) {
      if (queue.GetMessage(message) == 0) break;  // WM_QUIT: nothing is detached
      // The exit message ends the loop even when its handling throws.
      bool exit = message.message == m_messages.exit;
      // A handler's exception is logged and the loop goes on with the next message.
      try {
        exit = Handle(message.message, message.lParam) || exit;
        Platform::DispatchMessage(message);
      } catch (const std::exception& error) {
        LogLine(Velmora::kLogDebug, "CTapiSoftphone::ThreadMainLoop") << "ThreadMainLoop failed. Exception: " << error.what();
      } catch (...) {
        Velmora::LogDebug("ThreadMainLoop failed.", "CTapiSoftphone::ThreadMainLoop", kFunctionExtra);
      }
      // Handlers only borrow the posted record. It is freed here once per message, also after an
      // exception, so a handler that needs data for longer must copy it.
      Velmora::FreePostedRecord(message);
      if (exit) break;
    }
    // Records still queued are freed.
    m_workerThreadId = 0;
    while (queue.PeekMessage(message, Platform::PM_REMOVE)) Velmora::FreePostedRecord(message);
  }
}

// Carries out one message on the worker thread and returns true only for the exit message, which
// ends the loop. Messages it does not know are ignored.
bool CTapiSoftphone::Handle(std::uint32_t message, std::int64_t lParam) {
  const char* function = "CTapiSoftphone::ThreadMainLoop";
  if (message == m_messages.attachProcess) {
    {
      std::lock_guard<std::recursive_mutex> engine(m_engineLock);
      // Only opens the way and arms the timer. After 3 seconds lineTimer_Elapsed finds no selected
      // line and posts attach, which gives the softphone time to start up.
      m_attachRetries = kAttachRetries;
      m_detached = false;
    }
    StartLineTimer(kFirstLineCheckMs);
  } else if (message == m_messages.detach) {
    // The timer is stopped first, but its callback may already be running or waiting for the
    // engine lock. m_detached, set under that lock, keeps it from starting a new attachment, and
    // the retry count of -1 makes an attach message still in the queue do nothing.
    StopLineTimer();
    {
      std::lock_guard<std::recursive_mutex> engine(m_engineLock);
      m_attachRetries = -1;
      m_detached = true;
    }
    DetachFromTAPISoftphone();
  } else if (message == m_messages.exit) {
    Velmora::LogDebug("CTapiSoftphone::ThreadMainLoop() EXIT_MSG. Try to stop timer", function, kFunctionExtra);
    StopLineTimer();
    Velmora::LogDebug("CTapiSoftphone::ThreadMainLoop() EXIT_MSG. Timer stopped", function, kFunctionExtra);
    {
      std::lock_guard<std::recursive_mutex> engine(m_engineLock);
      m_detached = true;
    }
    DetachFromTAPISoftphone();
    return true;
  } else if (message == m_messages.attach) {
    internalAttachToTAPI();
  } else if (message == m_messages.updateTapiLines) {
    internalUpdateTAPILines();
  } else if (message == m_messages.lineActiveResetTimer) {
    StopLineTimer();
    StartLineTimer(kLineCheckMs);
  } else if (message == m_messages.callStateChanged) {
    if (const auto* record = Velmora::PostedRecordOf<CallStateEventArgs>(lParam)) {
      const int state = record->callState;
      // Other states sent by the runtime are dropped here, so they never cause a lookup or a
      // request for ownership of the call.
      if (state == Accept || state == Terminate || state == HoldAction || state == Resume || state == Ended) {
        internalProcessCall_Trillo(record->callId, state);
      }
    }
  } else if (message == m_messages.internalCall) {
    if (const auto* record = Velmora::PostedRecordOf<CallRequestEventArgs>(lParam)) {
      // The record is read-only and is freed after handling, while the call request needs a
      // Contact it can hand on as changeable.
      Contact contact(*record);
      internalCallRequest(contact);
    }
  } else if (message == m_messages.tapiNewCall || message == m_messages.tapiCall || message == m_messages.tapiCallInfo) {
    // The pointer was posted as a PostedRecord*, so it must be read back as that same type before
    // it is narrowed. The dynamic_cast gives null for a null pointer or another kind of record,
    // and the event is then skipped.
    if (const auto* event = dynamic_cast<TapiEventArgs*>(reinterpret_cast<Velmora::PostedRecord*>(lParam))) {
      if (message == m_messages.tapiNewCall) handle_OnNewCall(*event);
      else if (message == m_messages.tapiCall) handle_OnCallStateChange(*event);
      else handle_OnCallInfoChange(*event);
    }
  }
  return false;
}

// ---- attachment and the lines ----

void CTapiSoftphone::internalAttachToTAPI() {
  std::lock_guard<std::recursive_mutex> engine(m_engineLock);
  const char* function = "CTapiSoftphone::internalAttachToTAPI";
  // A negative count means detached or out of attempts. An attach message that arrives while a
  // connection exists goes straight on to the line update.
  if (m_attachRetries >= 0) {
    try {
      if (!m_connection) {
        auto connection = std::make_shared<CTapiConnection>();
        TapiClasses classes;
        // The connection builds its lines and calls through these factories.
        // internalUpdateTAPILines relies on it when it casts each line to CTrilloTapiLine.
        classes.line = [] { return new CTrilloTapiLine; };
        classes.call = [] { return new CTrilloTapiCall; };
        const LONG result = connection->Init(m_displayName, std::move(classes), kApiVersion);
        // The connection is kept even when Init returned an error code. Later timer rounds then
        // see a connection and post a line update, not another attach; only an exception leads to
        // a retry.
        m_connection = std::move(connection);
        if (result == 0) {
          Velmora::LogInfo("TAPI manager initialized", function, kFunctionExtra);
        } else {
          // Not tried again while the softphone runs: the one line that says why its calls are not seen.
          char code[16];
          // The signed result goes through DWORD so that an error prints as eight hex digits:
          // LINEERR_NODRIVER appears as 0x80000043. That takes 11 characters with the terminating
          // zero and fits the buffer.
          std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(static_cast<DWORD>(result)));
          LogLine(Velmora::kLogError, function)
              << "TAPI could not be started: error " << code
              << (result == LINEERR_NODRIVER || result == PHONEERR_NODRIVER ? " (no telephony provider)" : "")
              << "; the softphone's lines are not followed";
        }
      }
    } catch (...) {
      // Uses up one attempt, drops a half-made connection and posts the message again instead of
      // looping here, so a detach or exit already queued is handled before the next attempt.
      --m_attachRetries;
      m_connection.reset();
      Clock::SleepFor(std::chrono::milliseconds(kAttachRetryMs));
      Post(m_messages.attach);
      return;
    }
    Post(m_messages.updateTapiLines);
  } else if (!m_connection) {
    Velmora::LogError("TAPI manager unable to get TAPI connection", function, kFunctionExtra);
  }
}

// Builds the list of followed lines anew: closes the old ones, picks those IsTapiLine accepts,
// registers with the runtime if needed, opens the lines to monitor them and arms the next check.
void CTapiSoftphone::internalUpdateTAPILines() {
  std::lock_guard<std::recursive_mutex> engine(m_engineLock);
  const char* function = "CTapiSoftphone::internalUpdateTAPILines";
  if (!m_connection) return;
  StopLineTimer();
  for (const auto& line : m_selectedLines) {
    if (!line->IsValid()) continue;
    Velmora::LogDebug("CTapiSoftphone::internalUpdateTAPILines() try to close line", function, kFunctionExtra);
    if (IsError(line->Close())) {
      Velmora::LogError("CTapiSoftphone::internalUpdateTAPILines unable to close call line", function, kFunctionExtra);
      continue;
    }
    Velmora::LogDebug("CTapiSoftphone::internalUpdateTAPILines() line is closed", function, kFunctionExtra);
  }
  // Handlers come off all old lines, also those that failed to close, before the list lets go of
  // them. A line that is not picked again would otherwise go on posting events.
  for (const auto& line : m_selectedLines) line->SetEventHandler(nullptr);
  m_selectedLines.clear();
  for (int i = 0; i < m_connection->GetLineCount(); ++i) {
    auto line = std::dynamic_pointer_cast<CTrilloTapiLine>(m_connection->GetLine(i));
    if (line && IsTapiLine(line.get()) && line->IsValid()) {
      line->SetEventHandler(this);
      m_selectedLines.push_back(std::move(line));
    }
  }
  // The runtime sees a session only once at least one line was found, and an existing session is
  // kept. After a failed line check the timer has already unregistered it, so it is registered
  // again here.
  if (!m_selectedLines.empty() && m_session == nullptr && m_host != nullptr) {
    try {
      ISession* session = nullptr;
      if (m_host->registerSession(m_displayName.c_str(), m_pluginId, &session) == 0 && session != nullptr) {
        m_session = session;
        ICallCommand* callCommand = nullptr;
        if (session->getCallCommand(&callCommand) == 0 && callCommand != nullptr) {
          // Stored before the callback is registered, so the command object is in place when the
          // runtime begins to send requests.
          m_callCommand = callCommand;
          session->registerCallback(this);
          if (m_sessionManager != nullptr) m_sessionManager->setPluginStatus(m_pluginId, kStatusAttached);
        }
      }
    } catch (...) {
      Velmora::LogError("Error in getting CallCommand from Trillo 3G.", function, kFunctionExtra);
      UnregisterTrillo();
      return;
    }
  }
  bool failed = false;
  for (const auto& line : m_selectedLines) {
    if (line->IsOpen()) continue;
    // Opened for monitoring only. Ownership is asked for per call in AdjustCallPrivilege, when the
    // runtime wants to act on one.
    const LONG result = line->Open(LINECALLPRIVILEGE_MONITOR, LINEMEDIAMODE_UNKNOWN, 0, 0, nullptr);
    if (IsError(result)) {
      LogLine(Velmora::kLogError, function) << "CTapiSoftphone::internalUpdateTAPILines Error in opening line." << result;
      failed = true;
    }
  }
  // One line that cannot be opened gives up the whole connection. The list is then empty and
  // m_connection null, so the check 10 seconds later posts attach and everything is built from the
  // start.
  if (failed) DisconnectTAPIConnection();
  StartLineTimer(kLineCheckMs);
}

void CTapiSoftphone::StartLineTimer(std::int64_t dueMs) {
  Velmora::LogDebug("CTapiSoftphone::StartLineTimer()", "CTapiSoftphone::StartLineTimer", kFunctionExtra);
  m_lineTimer.Start(dueMs);
  Velmora::LogDebug("End CTapiSoftphone::StartLineTimer()", "CTapiSoftphone::StartLineTimer", kFunctionExtra);
}

void CTapiSoftphone::StopLineTimer() {
  Velmora::LogDebug("CTapiSoftphone::StopLineTimer()", "CTapiSoftphone::StopLineTimer", kFunctionExtra);
  m_lineTimer.Stop();
  Velmora::LogDebug("End CTapiSoftphone::StopLineTimer()", "CTapiSoftphone::StopLineTimer", kFunctionExtra);
}

// Runs on the timer's thread under the engine lock. One line that has a call or passes TestLine is
// enough to keep the attachment, and the worker then arms the next check; lines after it are not
// looked at.
void CTapiSoftphone::lineTimer_Elapsed() {
  std::lock_guard<std::recursive_mutex> engine(m_engineLock);
  const char* function = "CTapiSoftphone::lineTimer_Elapsed";
  for (const auto& line : m_selectedLines) {
    try {
      // A line with a call is taken as working without a test open, so the device is left alone
      // during a call.
      if (line->GetCallCount() > 0) {
        Log(Velmora::kLogInfo, "Line Check timer Line: " + Utf8(line->GetLineName()) + " in a call", function);
        Post(m_messages.lineActiveResetTimer);
        return;
      }
    } catch (...) {
      Velmora::LogInfo("Line Check timer Exception on getting calls ", function, kFunctionExtra);
    }
    Log(Velmora::kLogDebug, "lineTimer_Elapsed(): line " + Utf8(line->GetLineName()) + " Check IsValid", function);
    if (line->TestLine()) {
      Velmora::LogInfo("Line Check timer Line Active", function, kFunctionExtra);
      Post(m_messages.lineActiveResetTimer);
      return;
    }
  }
  // Reached when no line is usable, which includes an empty list. Detach sets the flag under the
  // same lock, so a run that was waiting for the lock sees it and ends quietly.
  if (!m_detached) {
    UnregisterTrillo();
    // An existing connection only needs its lines read again; without one the attachment starts
    // over.
    Post(m_connection ? m_messages.updateTapiLines : m_messages.attach);
  }
}

// Gives back the call command and the session and clears both pointers, so a second call does
// nothing. It is reached from the timer, from a failed registration and from detaching, hence the
// lock of its own.
void CTapiSoftphone::UnregisterTrillo() {
  std::lock_guard<std::recursive_mutex> engine(m_engineLock);
  const char* function = "CTapiSoftphone::UnregisterTrillo";
  if (m_callCommand != nullptr) {
    Velmora::LogDebug("m_pCallCommand->Release() CTapiSoftphone::UnregisterTrillo()", function, kFunctionExtra);
    m_callCommand->release();
    m_callCommand = nullptr;
  }
  if (m_session != nullptr) {
    if (m_sessionManager != nullptr) {
      m_sessionManager->setPluginStatus(m_pluginId, kStatusDetached);
      m_sessionManager->unregisterSession(m_session);
    }
    m_session->unregisterCallback(this);
    m_session->release();
    m_session = nullptr;
    Velmora::LogDebug("m_pSession->Release() CTapiSoftphone::DetachFromTAPISoftphone()", function, kFunctionExtra);
  }
}

void CTapiSoftphone::DetachFromTAPISoftphone() {
  const char* function = "CTapiSoftphone::DetachFromTAPISoftphone";
  Velmora::LogDebug("Start CTapiSoftphone::DetachFromTAPISoftphone()", function, kFunctionExtra);
  {
    // This lock is released before the engine lock is taken, so the two are not held together
    // here. The calls are forgotten without a TerminateCall each, since the session itself ends
    // next.
    std::lock_guard<std::recursive_mutex> dictionary(m_dictionaryLock);
    Velmora::LogDebug("clear calldictionary CTapiSoftphone::DetachFromTAPISoftphone()", function, kFunctionExtra);
    m_callDictionary.clear();
  }
  std::lock_guard<std::recursive_mutex> engine(m_engineLock);
  UnregisterTrillo();
  DisconnectTAPIConnection();
  Velmora::LogInfo("TapiPlugin detached", function, kFunctionExtra);
}

// Closes the lines and shuts TAPI down. Errors are logged and passed over, so the engine ends up
// without lines and without a connection, ready for a new attach.
void CTapiSoftphone::DisconnectTAPIConnection() {
  std::lock_guard<std::recursive_mutex> engine(m_engineLock);
  const char* function = "CTapiSoftphone::DisconnectTAPIConnection";
  if (!m_connection) return;
  try {
    for (const auto& line : m_selectedLines) {
      // Comes before the validity check, so a line that is no longer valid loses its handler as
      // well and posts nothing during the shutdown.
      line->SetEventHandler(nullptr);
      if (!line->IsValid()) continue;
      Velmora::LogDebug("CTapiSoftphone::DisconnectTAPIConnection() try to close line", function, kFunctionExtra);
      if (IsError(line->Close())) {
        Velmora::LogError("CTapiSoftphone::DisconnectTAPIConnection unable to close call line", function, kFunctionExtra);
      } else {
        Velmora::LogDebug("CTapiSoftphone::DisconnectTAPIConnection() line is closed", function, kFunctionExtra);
      }
    }
  } catch (...) {
    Velmora::LogError("CTapiSoftphone::DisconnectTAPIConnection exception", function, kFunctionExtra);
  }
  m_selectedLines.clear();
  Velmora::LogDebug("CTapiSoftphone::DisconnectTAPIConnection done", function, kFunctionExtra);
  try {
    Velmora::LogDebug("CTapiSoftphone::DisconnectTAPIConnection() try to shutdown connection", function, kFunctionExtra);
    m_connection->Shutdown();
    Velmora::LogDebug("CTapiSoftphone::DisconnectTAPIConnection() shutdowned connection", function, kFunctionExtra);
  } catch (...) {
    Velmora::LogError("CTapiSoftphone::DisconnectTAPIConnection TAPI connection shutdown threw exception", function, kFunctionExtra);
  }
  Velmora::LogDebug("CTapiSoftphone::DisconnectTAPIConnection() delete connection ", function, kFunctionExtra);
  // Outside the try block, so it also happens after Shutdown threw. A connection left here would
  // make the next attach skip its Init.
  m_connection.reset();
  Velmora::LogDebug("CTapiSoftphone::DisconnectTAPIConnection shut down Tapi Connection", function, kFunctionExtra);
}

// Turns the raw pointer of a queued event into an owning one, or null when the line is no longer
// followed. The owning pointer keeps the line alive for the handler even if the timer thread
// clears the list meanwhile.
std::shared_ptr<CTrilloTapiLine> CTapiSoftphone::Selected(CTrilloTapiLine* line) {
  std::lock_guard<std::recursive_mutex> engine(m_engineLock);
  for (const auto& selected : m_selectedLines) {
    if (selected.get() == line) return selected;
  }
  return nullptr;
}

// ---- events in (foreign threads): copied and posted ----

bool CTapiSoftphone::OnCallStateChanged(const CallStateEventArgs& args) {
  // The arguments belong to the caller and are only sure to exist during the call, so a copy
  // travels in the message. The result is true whatever comes of the action later.
  Post(m_messages.callStateChanged, new Velmora::PostedCopy<CallStateEventArgs>(args));
  return true;
}

bool CTapiSoftphone::OnCallRequest(const CallRequestEventArgs& args) {
  Post(m_messages.internalCall, new Velmora::PostedCopy<CallRequestEventArgs>(args));
  return true;
}

void CTapiSoftphone::OnCallInfoChange(CTrilloTapiLine* line, HCALL call, DWORD infoState) {
  auto* event = new TapiEventArgs;
  event->line = line;
  // Only the handle travels; the worker looks the call up on the line when the message is handled.
  event->callHandle = call;
  event->infoState = infoState;
  Post(m_messages.tapiCallInfo, event);
}

void CTapiSoftphone::OnCallStateChange(CTrilloTapiLine* line, HCALL call, DWORD state, DWORD detail, DWORD privilege) {
  auto* event = new TapiEventArgs;
  event->line = line;
  event->callHandle = call;
  event->callState = state;
  event->stateDetail = detail;
  event->privilege = privilege;
  Post(m_messages.tapiCall, event);
}

void CTapiSoftphone::OnNewCall(CTrilloTapiLine* line, const std::shared_ptr<CTapiCall>& call) {
  auto* event = new TapiEventArgs;
  event->line = line;
  // The shared pointer keeps the new call alive while the message waits in the queue.
  event->call = call;
  event->callHandle = call ? call->Handle() : 0;
  Post(m_messages.tapiNewCall, event);
}

// ---- the calls (worker) ----

template <class Operation>
void CTapiSoftphone::CallCommand(Operation operation) {
  // Under the engine lock: the line timer may unregister (and release the call command) meanwhile.
  std::lock_guard<std::recursive_mutex> engine(m_engineLock);
  // Without a registered session the command is silently left out. The operation runs under the
  // lock, so it must not wait for another thread that needs the engine.
  if (m_callCommand != nullptr) operation(*m_callCommand);
}

// Searches by handles through SameCall and returns 0 for a call without an entry, so 0 must never
// be used as an id.
int CTapiSoftphone::knownCallId(const LineCallInstance& instance) {
  std::lock_guard<std::recursive_mutex> dictionary(m_dictionaryLock);
  for (const auto& [id, held] : m_callDictionary) {
    if (held.SameCall(instance)) return id;
  }
  return 0;
}

// Returns the id of a call and adds an entry when there is none. Search and insertion happen under
// one hold of the lock, so a call cannot get two ids; knownCallId takes the lock again, which
// needs the recursive mutex.
int CTapiSoftphone::locateCallId(const LineCallInstance& instance) {
  std::lock_guard<std::recursive_mutex> dictionary(m_dictionaryLock);
  const char* function = "CTapiSoftphone::locateCallId";
  if (const int id = knownCallId(instance); id != 0) {
    Log(Velmora::kLogDebug, " +++++++++++ Found the local call ID  ++++++++ = " + std::to_string(id), function);
    return id;
  }
  Log(Velmora::kLogDebug,
      " +++++++++++ ADDING the local call ID  ++++ = " + std::to_string(m_callIdCounter) + " linecallinstance " + InstanceText(instance),
      function);
  // Raised before use: with 7 in the counter the new call gets id 8. Entries are erased later but
  // the counter does not go back, so a late request for an old call cannot hit a new one.
  ++m_callIdCounter;
  m_callDictionary[m_callIdCounter] = instance;
  return m_callIdCounter;
}

// Copies the entry out, so its shared pointers keep the line and the call alive after the lock is
// gone. On false the caller's instance is left as it was.
bool CTapiSoftphone::locateLineCall(int callId, LineCallInstance* instance) {
  Log(Velmora::kLogDebug, "locateLineCall(): callid " + std::to_string(callId), "CTapiSoftphone::locateLineCall");
  std::lock_guard<std::recursive_mutex> dictionary(m_dictionaryLock);
  const auto it = m_callDictionary.find(callId);
  if (it == m_callDictionary.end()) return false;
  *instance = it->second;
  return true;
}

std::string CTapiSoftphone::InstanceText(const LineCallInstance& instance) {
  if (!instance.call) return "<++++++++++ no call ++++++++++>";
  CTapiCall& call = *instance.call;
  return "<++++++++++ Call State = " + call.GetCallStateString() + " Caller Name = " + Utf8(call.GetCallerIDName()) +
         " Caller ID = " + Utf8(call.GetCallerIDNumber()) + " Called ID = " + Utf8(call.GetCalledIDNumber()) + " ++++++++++>";
}

void CTapiSoftphone::handle_OnNewCall(const TapiEventArgs& event) {
  const char* function = "CTapiSoftphone::handle_OnNewCall";
  Velmora::LogInfo("+++++++++++ OnNewCall +++++++++++", function, kFunctionExtra);
  // Events of a line that is no longer selected (its connection was shut down) are dropped.
  const std::shared_ptr<CTrilloTapiLine> line = Selected(event.line);
  const std::shared_ptr<CTapiCall> call = event.call;
  if (!line || !call || !call->GetCallInfo()) return;
  // The origin may not be known yet when the call is announced. The worker waits 500 ms and reads
  // the call information again; other messages stay queued meanwhile. A call whose origin is still
  // unknown is not announced.
  if (call->IsOriginUnknown()) {
    Clock::SleepFor(std::chrono::milliseconds(kOriginWaitMs));
    call->GetCallInfo(true);
    Log(Velmora::kLogInfo,
        std::string("++++++++++++Call origin was *None* and now after waiting it is *") +
            (call->IsOriginUnknown() ? "None" : "Known") + "* ++++++++++",
        function);
  }
  Log(Velmora::kLogDebug, "++++++++++++ New Call - Call Origin , user info ++++++++++" + std::to_string(call->GetUserInfo()), function);
  if (call->IsOriginUnknown()) return;
  if (call->IsConference()) {
    Velmora::LogDebug(" ++++++++++ confCall->IsConference()  +++++++++++ : m_bIsConference = true", function, kFunctionExtra);
    // The conference call itself is not announced to the runtime. The flag makes the next outbound
    // call join the conference, until processCall sees a known call end and clears it.
    m_bIsConference = true;
    return;
  }
  const int id = locateCallId({line, call});
  CallID callId(id);
  // A call already in the conferenced state is treated as outgoing whatever its origin. An inbound
  // one in that state is therefore put into the conference and announced with the called party's
  // name and number.
  const bool outgoing = call->IsOriginOutbound() || call->GetCallState() == LINECALLSTATE_CONFERENCED;
  if (call->IsOriginOutbound()) {
    // The conference must be set before the call is announced below, because processConference
    // changes callId and that same object is then handed over.
    if (m_bIsConference) processConference(callId);
  } else if (outgoing) {
    processConference(callId);
  }
  Contact contact;
  if (outgoing) {
    contact.setName(call->GetCalledIDName().c_str());
    contact.setPhone(call->GetCalledIDNumber().c_str());
    CallCommand([&](ICallCommand& command) { command.OutgoingCall(&callId, &contact, 0); });
  } else {
    contact.setName(call->GetCallerIDName().c_str());
    contact.setPhone(call->GetCallerIDNumber().c_str());
    CallCommand([&](ICallCommand& command) { command.IncomingCall(&callId, &contact, 0, 0); });
  }
}

void CTapiSoftphone::handle_OnCallStateChange(const TapiEventArgs& event) {
  const std::shared_ptr<CTrilloTapiLine> line = Selected(event.line);
  if (!line) return;
  std::shared_ptr<CTapiCall> call = line->FindCall(event.callHandle);
  // A call the line does not hold yet, such as one begun before the line was opened, is fetched by
  // its handle.
  if (!call) call = line->GetCallFromHandle(event.callHandle);
  if (!call) return;
  // Must come first: the state read below and in processCall is the one the call object holds,
  // which this updates from the event.
  call->OnStateChange(event.callState, event.stateDetail, event.privilege);
  Log(Velmora::kLogDebug, " +++++++++++ OnCallStateChanged ++++++++ " + std::to_string(call->GetCallState()),
      "CTapiSoftphone::handle_OnCallStateChange");
  const LineCallInstance instance{line, call};
  // A call that is over and that the runtime no longer knows (its entry went when it disconnected)
  // gets no new id: the runtime ended it once already. An idle one is only let go.
  const DWORD state = call->GetCallState();
  if ((state == LINECALLSTATE_IDLE || state == LINECALLSTATE_DISCONNECTED) && knownCallId(instance) == 0) {
    if (state == LINECALLSTATE_IDLE) {
      Velmora::LogDebug(" +++++++++++ call->Deallocate() ++++++++ ", "CTapiSoftphone::handle_OnCallStateChange", kFunctionExtra);
      call->Deallocate();
    }
    return;
  }
  // A live call that was never announced gets its id here, on its first state change.
  processCall(locateCallId(instance), instance);
}

void CTapiSoftphone::handle_OnCallInfoChange(const TapiEventArgs& event) {
  const std::shared_ptr<CTrilloTapiLine> line = Selected(event.line);
  if (!line) return;
  // Only updates a call the line already holds. The runtime is not told, and no id is given out.
  if (const auto call = line->FindCall(event.callHandle)) call->OnInfoChange(event.infoState);
}

// Translates the state of a call into runtime commands. States not listed, such as dialing or
// ringing back, cause none.
void CTapiSoftphone::processCall(int id, const LineCallInstance& instance) {
  const char* function = "CTapiSoftphone::processCall";
  CallID callId(id);
  const DWORD state = instance.call->GetCallState();
  Log(Velmora::kLogDebug, " +++++++++++ ProcessCall = ++++++++ " + std::to_string(state), function);
  switch (state) {
    case LINECALLSTATE_ACCEPTED:
    case LINECALLSTATE_CONNECTED:
      Velmora::LogDebug(" +++++++++++ m_pCallCommand->resumeCall() ++++++++ ", function, kFunctionExtra);
      CallCommand([&](ICallCommand& command) { command.ResumeCall(&callId); });
      break;
    case LINECALLSTATE_CONFERENCED:
      processConference(callId);
      Velmora::LogDebug(" +++++++++++ m_pCallCommand->resumeCall() ++++++++ ", function, kFunctionExtra);
      CallCommand([&](ICallCommand& command) { command.ResumeCall(&callId); });
      break;
    case LINECALLSTATE_IDLE:
    case LINECALLSTATE_DISCONNECTED: {
      if (state == LINECALLSTATE_IDLE) {
        Velmora::LogDebug(" +++++++++++ call->Deallocate() ++++++++ ", function, kFunctionExtra);
        instance.call->Deallocate();
      }
      // A call normally passes through disconnected and then idle. The first tells the runtime and
      // erases the entry; at the second knownCallId gives 0, so handle_OnCallStateChange only
      // deallocates and no second TerminateCall is sent.
      m_bIsConference = false;
      CallCommand([&](ICallCommand& command) { command.TerminateCall(&callId); });
      std::lock_guard<std::recursive_mutex> dictionary(m_dictionaryLock);
      m_callDictionary.erase(id);
      break;
    }
    case LINECALLSTATE_ONHOLD:
    case LINECALLSTATE_ONHOLDPENDCONF:
      Velmora::LogDebug(" +++++++++++ holdCall() = ++++++++ ", function, kFunctionExtra);
      CallCommand([&](ICallCommand& command) { command.HoldCall(&callId); });
      break;
    case LINECALLSTATE_ONHOLDPENDTRANSFER:
      // A call held for a transfer gets a conference id of its own but is marked as not in a
      // conference. This is sent before the hold, and the same callId then goes along with
      // HoldCall.
      callId.setInConference(false);
      callId.setConferenceId(kTransferConferenceId);
      Velmora::LogDebug(" +++++++++++ _callId.setConferenceID() = ++++++++ ", function, kFunctionExtra);
      CallCommand([&](ICallCommand& command) { command.SetConferenceId(&callId); });
      Velmora::LogDebug(" +++++++++++ m_pCallCommand->setConferenceId() = ++++++++ ", function, kFunctionExtra);
      Velmora::LogDebug(" +++++++++++ holdCall() = ++++++++ ", function, kFunctionExtra);
      CallCommand([&](ICallCommand& command) { command.HoldCall(&callId); });
      break;
    default:
      break;
  }
}

// Changes the caller's callId as well as telling the runtime, so the command that follows carries
// the conference too. All conferenced calls get the same id, 254, which is what joins them.
void CTapiSoftphone::processConference(CallID& callId) {
  const char* function = "CTapiSoftphone::processConference";
  Velmora::LogDebug(" +++++++++++ processConference() = ++++++++ ", function, kFunctionExtra);
  callId.setConferenceId(kConferenceId);
  callId.setInConference(true);
  CallCommand([&](ICallCommand& command) { command.SetConferenceId(&callId); });
  Velmora::LogDebug(" +++++++++++ m_pCallCommand->setConferenceId() = ++++++++ ", function, kFunctionExtra);
}

// Asks for ownership, since the lines are opened only to monitor. A refusal that arrives as an
// exception becomes false, so the caller can skip this call and go on with another.
bool CTapiSoftphone::AdjustCallPrivilege(CTapiCall& call) {
  try {
    call.SetPrivilege(LINECALLPRIVILEGE_OWNER);
    return true;
  } catch (const std::exception& error) {
    LogLine(Velmora::kLogDebug, "CTapiSoftphone::AdjustCallPrivilege") << "TapiPlugin::AdjustCallPrivilege Exception: " << error.what();
  } catch (...) {
    Velmora::GetLogger()(1, "TapiPlugin::AdjustCallPrivilege Exception", "CTapiSoftphone::AdjustCallPrivilege", kFunctionExtra);
  }
  return false;
}

// Carries a runtime action out on the phone. The dictionary is left alone: the state change TAPI
// reports afterwards comes back through processCall, which informs the runtime and removes an
// ended call.
void CTapiSoftphone::internalProcessCall_Trillo(int callId, int action) {
  const char* function = "CTapiSoftphone::internalProcessCall_Trillo";
  try {
    LineCallInstance instance;
    if (!locateLineCall(callId, &instance) || !instance.call) {
      Log(Velmora::kLogError, "TapiPlugin::internalProcessCall_Trillo noo instance for call, event : " + std::to_string(action), function);
      return;
    }
    CTapiCall& call = *instance.call;
    if (!AdjustCallPrivilege(call)) {
      Velmora::LogError("TapiPlugin::internalProcessCall_Trillo AdjustCallPrivilege failed", function, kFunctionExtra);
      return;
    }
    std::vector<std::shared_ptr<CTapiCall>> related;
    call.GetConfRelatedCalls(related);
    // When the call belongs to a conference, the action goes to the conference call instead of the
    // single one. Answering always concerns the call itself.
    if (action != Accept && !related.empty()) {
      bool conferenceHeld = false;
      for (const auto& confCall : related) {
        if (!AdjustCallPrivilege(*confCall)) continue;
        Velmora::LogDebug(" ++++++++++ confCall->IsConference()  +++++++++++", function, kFunctionExtra);
        // Ordinary members are passed over and the loop ends after the first conference call. With
        // a member followed by the conference in the list, only the second is dropped, held or
        // resumed.
        if (!confCall->IsConference()) continue;
        if (action == Terminate) {
          confCall->Drop();
        } else if (action == HoldAction) {
          const DWORD state = confCall->GetCallState();
          // A conference already held in one of these three ways is not held again; conferenceHeld
          // then stays false, and the hold goes to the call itself after the loop.
          if (state != LINECALLSTATE_ONHOLDPENDCONF && state != LINECALLSTATE_ONHOLD && state != LINECALLSTATE_ONHOLDPENDTRANSFER) {
            confCall->Hold();
            conferenceHeld = true;
          }
        } else if (action == Resume) {
          confCall->Unhold();
        } else {
          Log(Velmora::kLogDebug, " ++++++++++ internalProcessCall_Trillo: unknown state - " + std::to_string(action), function);
        }
        break;
      }
      if (action == HoldAction && !conferenceHeld) call.Hold();
      return;
    }
    switch (action) {
      case Accept:
        call.Answer();
        Velmora::LogDebug(" ++++++++++ Told the Softphone to ANSWER the call +++++++++++", function, kFunctionExtra);
        break;
      case Terminate:
      case Ended:
        call.Drop();
        CallCommand([&](ICallCommand& command) { command.MuteCall(false); });
        Velmora::LogDebug(" ++++++++++ Told the Softphone to TERMINATE/DROP the call  +++++++++++", function, kFunctionExtra);
        break;
      case HoldAction:
        call.Hold();
        Velmora::LogDebug(" ++++++++++ Told the Softphone to HOLD the call +++++++++++", function, kFunctionExtra);
        break;
      case Resume:
        call.Unhold();
        Velmora::LogDebug(" ++++++++++ Told the Softphone to RESUME the conference call +++++++++++", function, kFunctionExtra);
        break;
      default:
        break;
    }
  } catch (const std::exception& error) {
    LogLine(Velmora::kLogError, function) << "TapiPlugin::internalProcessCall_Trillo Exception: " << error.what();
  } catch (...) {
    Velmora::GetLogger()(1, ("TapiPlugin::internalProcessCall_Trillo Exception event : " + std::to_string(action)).c_str(), function,
                         kFunctionExtra);
  }
}

// Dials on the first selected line and announces the new call to the runtime. With no line, or
// when MakeCall gives an error or no call, nothing is announced.
void CTapiSoftphone::internalCallRequest(Contact& contact) {
  const char* function = "CTapiSoftphone::internalCallRequest";
  std::shared_ptr<CTrilloTapiLine> line;
  {
    std::lock_guard<std::recursive_mutex> engine(m_engineLock);
    // Only the pointer is taken under the lock. The copy keeps the line alive, and the timer is
    // not held up while the call is being made.
    if (!m_selectedLines.empty()) line = m_selectedLines.front();
  }
  if (!line) return;
  try {
    const std::u16string number = contact.getPhone();
    std::shared_ptr<CTapiCall> call;
    if (line->MakeCall(number, 0, nullptr, &call) != 0 || !call) return;
    // Gives the same id whether this or TAPI's own event for the call is handled first, because
    // the entry is found by its handles.
    CallID callId(locateCallId({line, call}));
    CallCommand([&](ICallCommand& command) { command.InsertCall(&callId, &contact); });
  } catch (const std::exception& error) {
    LogLine(Velmora::kLogError, function) << "CTapiSoftphone::internalCallRequest Make call exception: " << error.what();
  } catch (...) {
    Velmora::LogError("CTapiSoftphone::internalCallRequest Make call exception", function, kFunctionExtra);
  }
}

// ---- CShoreTelCommunicator ----

CShoreTelCommunicator::CShoreTelCommunicator()
    : CTapiSoftphone(2000, Velmora::kDisplayNameShoreTelCommunicator, Velmora::kProcessNameShoreTel) {}

CShoreTelCommunicator::~CShoreTelCommunicator() = default;

bool CShoreTelCommunicator::IsTapiLine(CTapiLine* line) {
  // Matches the text anywhere in the name, with case: "Desk IP Phone 12" is accepted, "ip phone"
  // is not. A null line is refused.
  return line != nullptr && line->GetLineName().find(u"IP Phone") != std::u16string::npos;
}

void CShoreTelCommunicator::AddProcessWatcher(const std::u16string& processName) {
  // Without a host there are no process events, so the attachment is never begun by them. Removal
  // below must name the same process and the same function as given here.
  if (Host() != nullptr) Host()->addProcessWatcher(processName.c_str(), &ProcessWatcher);
}

void CShoreTelCommunicator::RemoveProcessWatcher(const std::u16string& processName) {
  if (Host() != nullptr) Host()->removeProcessWatcher(processName.c_str(), &ProcessWatcher);
}

}  // namespace TapiBridge
