/*
 * Links a softphone client to the call runtime, translating calls, holds, mutes and dials in both
 * directions. A worker thread owns the binding: process watchers count client processes and post
 * attach or detach, and runtime callbacks queue records and post a wake-up message. Client events
 * arrive as messages too and become ICallCommand calls, while queued runtime records become calls
 * on the client interface. The mute flag and the call map link the two directions. init must start
 * the worker before adding watchers, and exit removes the watchers before stopping the worker.
 */
#include "OneXPlugin.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <future>
#include <utility>

#include "foundation/Log.h"
#include "foundation/SoftphoneNames.h"
#include "framework/PluginLog.h"
#include "platform/Clock.h"
#include "platform/Text.h"
#include "platform/WindowMessages.h"

namespace OneXBridge {

using Velmora::LogLine;
using Velmora::Platform::Clock;
using namespace Velmora::Com;

namespace {

constexpr int kDebug = Velmora::kLogDebug;
constexpr int kInfo = Velmora::kLogInfo;
constexpr int kError = Velmora::kLogError;
constexpr int kFailure = 1;

// A failed attach spends this pause twice, before the try and before the cleanup, so repeated
// tries are at least 10000 ms apart.
constexpr std::chrono::milliseconds kAttachPause{5000};
constexpr std::chrono::milliseconds kCallStatePause{500};

// The text of the thread's last error ("Success" for none).
std::string ErrorText() { return std::strerror(errno); }

}  // namespace

// The table is a function-local static, so it is built once on first use and the returned pointers
// stay valid afterwards. The row order is a contract: the subclass constructors pass the fixed
// indexes 0 to 4, and OneXPlugin dereferences the result without a null check.
const PluginRow* RowAt(int index) {
  static const PluginRow rows[] = {
      {1100, Velmora::kDisplayNameAvayaOneXAgent, u"CAvayaOneXAgent", Velmora::kProcessNameOneXAgentUi},
      {1000, Velmora::kDisplayNameAvayaOneXCommunicator, u"CAvayaOneXCommunicator", Velmora::kProcessNameOneXcUi},
      {3000, Velmora::kDisplayNameAvayaAuraAgentDesktop, u"CAvayaAuraAgent", Velmora::kProcessNameCcad},
      {3200, Velmora::kDisplayNameAvayaCommunicator, u"CAvayaCommunicator", Velmora::kProcessNameAvayaCommunicator},
      {3400, Velmora::kDisplayNameAvayaCommunicatorForLync, u"CAvayaACA", Velmora::kProcessNameCommunicatorForLync2013},
  };
  // The bound repeats the number of rows by hand; a row added to the table is unreachable until
  // the 5 is raised with it.
  return index >= 0 && index < 5 ? &rows[index] : nullptr;
}

std::vector<std::u16string> CAvayaOneXAgent::ProcessNames() { return {Velmora::kProcessNameOneXAgentUi}; }
std::vector<std::u16string> CAvayaOneXCommunicator::ProcessNames() { return {Velmora::kProcessNameOneXcUi}; }
std::vector<std::u16string> CAvayaAuraAgent::ProcessNames() { return {Velmora::kProcessNameCcad}; }
std::vector<std::u16string> CAvayaCommunicator::ProcessNames() { return {Velmora::kProcessNameAvayaCommunicator}; }
// All four names feed one process counter. If two of these processes run, the first start attaches
// and only the end of the second one detaches, whichever order they end in.
std::vector<std::u16string> CAvayaACA::ProcessNames() {
  return {Velmora::kProcessNameCommunicatorForLync2013, Velmora::kProcessNameLyncAddin, Velmora::kProcessNameLync2013Addin,
          Velmora::kProcessNameCommunicatorForLync2010};
}

// Registering the same name gives the same number, so the plug-ins share these values; what
// separates them is the worker thread a message is posted to. The event number is taken from the
// receiver, so the sender and Handle agree on it.
Messages::Messages()
    : callStateChanged(Velmora::Platform::RegisterWindowMessage(u"CALL_STATE_CHANGED_MSG")),
      internalCall(Velmora::Platform::RegisterWindowMessage(u"INTERNAL_CALL_MSG")),
      exit(Velmora::Platform::RegisterWindowMessage(u"EXIT_MSG")),
      internalEvent(AvayaReceiver::EventMessage()),
      attach(Velmora::Platform::RegisterWindowMessage(u"ATTACH_MSG")),
      detach(Velmora::Platform::RegisterWindowMessage(u"DETACH_MSG")) {}

// ---- AvayaPlugin: life ----------------------------------------------------------------------------

AvayaPlugin::AvayaPlugin(std::int32_t pluginId, std::u16string displayName, std::u16string processName)
    : m_pluginId(pluginId), m_displayName(std::move(displayName)), m_processName(std::move(processName)) {}

// A std::thread that is destroyed while joinable terminates the program, so the dial thread has to
// be joined before the members go.
AvayaPlugin::~AvayaPlugin() {
  // A dial still under way ends: its call to the worker's apartment is gone with the worker.
  if (m_dialThread.joinable()) m_dialThread.join();
}

bool AvayaPlugin::Post(std::uint32_t message, std::uint64_t wParam, std::int64_t lParam) {
  // The atomic is read once, so the test for zero and the post use the same thread id. Zero means
  // that the loop has not started or has ended, and the post then reports false.
  const std::uint32_t worker = m_workerThreadId;
  return worker != 0 && Velmora::Platform::PostThreadMessage(worker, message, wParam, lParam);
}

bool AvayaPlugin::Start(ISessionManager* sessionManager, ISessionManagerInt* host) {
  m_sessionManager = sessionManager;
  m_host = host;
  // The log sink is set before the first log line below, so that this line already goes to the
  // host's callback.
  if (host != nullptr) Velmora::SetLogger(host->getLogCallback());
  LogLine(kDebug, "AvayaPlugin::init") << "In Init()";
  // A repeated init refreshes the runtime pointers above but keeps the one worker.
  if (m_worker) return true;
  try {
    // If the thread cannot be created, the assignment never happens and m_worker stays null, so a
    // later Start can try again.
    m_worker = Velmora::PluginWorker::Start([this](Velmora::PluginWorker& worker) { ThreadMainLoop(worker); });
  } catch (const std::system_error& error) {
    LogLine(kError, "AvayaPlugin::init") << "the worker thread could not be started: " << error.what();
    return false;
  }
  return true;
}

bool AvayaPlugin::Stop() {
  {
    // The count is zeroed in a scope of its own, so the process lock is not held during the wait
    // below. An end report that still comes in finds zero and posts nothing.
    std::lock_guard<std::mutex> guard(m_processLock);
    m_processCount = 0;
  }
  if (!m_worker) return true;
  LogLine(kDebug, "AvayaPlugin::exit") << "AvayaPlugin::exit() started...";
  Post(m_messages.exit);
  // The wait is bounded. On a timeout the worker still uses this object, so false must not be
  // followed by a plain delete; ReleaseWorker settles who deletes it.
  const bool ended = m_worker->WaitForEnd(std::chrono::milliseconds(ExitWaitMs()));
  if (!ended) {
    LogLine(kError, "AvayaPlugin::exit") << "AvayaPlugin::exit() the worker thread did not end in "
                                          << ExitWaitMs() << " ms; it goes on alone";
  }
  LogLine(kDebug, "AvayaPlugin::exit") << "AvayaPlugin::exit() ended";
  return ended;
}

bool AvayaPlugin::ReleaseWorker(std::function<void()> orphan) {
  return !m_worker || m_worker->Release(std::move(orphan));
}

void AvayaPlugin::OnProcessEvent(int event) {
  // The messages are posted while the lock is held, so they enter the worker's queue in the order
  // of the count changes. For the events start, start, end, end the count goes 1, 2, 1, 0: one
  // attach at the first and one detach at the last. Any event other than 1 counts as a start.
  std::lock_guard<std::mutex> guard(m_processLock);
  if (event == 1) {
    // An end without a start is not counted below zero.
    if (m_processCount == 0) return;
    if (--m_processCount == 0) Post(m_messages.detach);
  } else if (m_processCount++ == 0) {
    Post(m_messages.attach);
  }
}

void AvayaPlugin::ThreadMainLoop(Velmora::PluginWorker& worker) {
  Velmora::Platform::ThreadMessageQueue queue;
  m_queue = &queue;
  // The id is published once the queue exists and before Ready() is signalled, so whoever waits
  // for that signal can post at once.
  m_workerThreadId = Velmora::Platform::CurrentThreadId();
  worker.Ready();
  Velmora::RunMessageLoop(
      queue, m_messages.exit,
      [this] {
        {
          std::lock_guard<std::mutex> guard(m_callMapLock);
          m_attachWanted = false;
        }
        DetachFromAvayaOneX();
      },
      [this](const Velmora::Platform::ThreadMessage& message) { Handle(message); }, "AvayaPlugin::ThreadMainLoop",
      "ThreadMainLoop failed - exception", false);  // no records are posted: the queues hold them
  // From here on Post returns false. The queue is a local of this method, so the pointer to it
  // must be cleared before it goes out of scope.
  m_workerThreadId = 0;
  m_queue = nullptr;
}

void AvayaPlugin::Handle(const Velmora::Platform::ThreadMessage& message) {
  if (message.message == m_messages.attach) {
    // Both conditions are needed: a client binding without a call command is not a usable
    // attachment, and such a state goes through the full attach again.
    if (m_attached && m_callCommand != nullptr) {
      // A repeated start report keeps the binding the plug-in has.
      LogLine(kDebug, "AvayaPlugin::ThreadMainLoop") << "already attached to Avaya OneX: the binding is kept";
      return;
    }
    {
      // The lock covers only the flag. It must be free before the call below, because attaching
      // and detaching take the same non-recursive mutex themselves.
      std::lock_guard<std::mutex> guard(m_callMapLock);
      m_attachWanted = true;
    }
    internalAttachToAvaya();
  } else if (message.message == m_messages.detach) {
    {
      std::lock_guard<std::mutex> guard(m_callMapLock);
      m_attachWanted = false;
    }
    DetachFromAvayaOneX();
  } else if (message.message == m_messages.internalCall) {
    DrainCallRequests();
  } else if (message.message == m_messages.callStateChanged) {
    DrainCallStates();
  } else if (message.message == m_messages.internalEvent) {
    // The value is cut to 16 signed bits here. A mute value of 65535 becomes -1 and is turned back
    // into 65535 by the unsigned cast in OnClientEvent.
    OnClientEvent(static_cast<std::int16_t>(message.wParam), message.lParam);
  }
}

// ---- attaching -----------------------------------------------------------------------------------

void AvayaPlugin::internalAttachToAvaya() {
  constexpr const char* kFunction = "AvayaPlugin::internalAttachToAvaya";
  try {
    m_attached = false;
    Clock::SleepFor(kAttachPause);
    m_attached = Receiver().AttachAvaya(m_pluginId, m_workerThreadId);
    m_lastDialled.clear();
    m_shouldMuteOnTerminate = m_displayName == Velmora::kDisplayNameAvayaOneXCommunicator;
    LogLine(kDebug, kFunction) << "AvayaPlugin::internalAttachToAvaya():: ShouldMuteOnTerminate() returns " << m_shouldMuteOnTerminate;
    LogLine(kInfo, kFunction) << "AvayaPlugin Connected to Avaya OneX.";
    // The short circuit keeps the plug-in from registering a session with the runtime when the
    // client could not be bound. m_avaya is filled only when both steps worked; until then the
    // runtime's call states end in RuntimeState with a log line.
    if (m_attached && registerTrillo()) {
      m_avaya = Receiver().GetAvayaInterface();
      return;
    }
    LogLine(kDebug, kFunction) << "AvayaPlugin::internalAttachToAvaya():: FAILed registration in Trillo or attaching to Avaya OneX.";
    Clock::SleepFor(kAttachPause);
    m_attached = false;
    m_lastDialled.clear();
    // This undoes whichever half succeeded. It also runs when nothing was bound or registerTrillo
    // has already cleaned up, which works because UnregisterTrillo skips null pointers.
    DetachFromAvayaOneX();
    // The lock is taken only after the detach, which locks the same mutex to clear the call map;
    // taking it earlier would deadlock the worker.
    std::lock_guard<std::mutex> guard(m_callMapLock);
    if (m_attachWanted) {
      LogLine(kDebug, kFunction) << "AvayaPlugin::internalAttachToAvaya():: send attach message one more time";
      // The retry goes through the message queue instead of a loop here, so messages already
      // waiting are handled before the next try.
      Post(m_messages.attach);
    }
  } catch (const std::exception& error) {
    LogLine(kFailure, kFunction) << "Unable attach to avaya interface: " << error.what();
  }
}

bool AvayaPlugin::registerTrillo() {
  constexpr const char* kFunction = "AvayaPlugin::registerTrillo";
  // Without a host the result is -1, which leads into the same failure path as a refused
  // registration.
  int result = m_host != nullptr ? m_host->registerSession(m_displayName.c_str(), m_pluginId, &m_session) : -1;
  LogLine(kDebug, kFunction) << "AvayaPlugin::registerTrillo(): registerSession returns " << result;
  if (result == 0 && m_session != nullptr) {
    result = m_session->getCallCommand(&m_callCommand);
    LogLine(kDebug, kFunction) << "AvayaPlugin::registerTrillo(): getCallCommand returns " << result;
  } else if (result == 0) {
    // A reported success that delivered no session is turned into a failure, so the code below
    // never uses a null m_session.
    result = -1;
  }
  if (result != 0 || m_callCommand == nullptr) {
    LogLine(kFailure, kFunction) << "Error in getting CallCommand from Trillo 3G: result: " << result
                                 << ". Additional info: " << ErrorText();
    // The session may exist although the call command does not, so the partial registration is
    // taken back before returning.
    UnregisterTrillo();
    return false;
  }
  // The results of this call and of setPluginStatus are only logged; from here on the registration
  // counts as successful.
  const int registered = m_session->registerCallback(this);
  LogLine(kDebug, kFunction) << "AvayaPlugin::registerTrillo(): registerCallback returns " << registered;
  const int status = m_sessionManager != nullptr ? m_sessionManager->setPluginStatus(m_pluginId, 2) : -1;
  LogLine(kDebug, kFunction) << "AvayaPlugin::registerTrillo(): setActive returns " << status;
  LogLine(kInfo, kFunction) << "Attached to Trillo3G succesfully";
  return true;
}

void AvayaPlugin::UnregisterTrillo() {
  constexpr const char* kFunction = "AvayaPlugin::UnregisterTrillo";
  LogLine(kDebug, kFunction) << "AvayaPlugin::UnregisterTrillo() start...";
  // The order matters: the call command goes first, then the callback and the session are
  // unregistered, and the session's own reference is released last because the calls before still
  // use it. Each released pointer is set to null, so a second run does not release it twice.
  if (m_callCommand != nullptr) {
    m_callCommand->release();
    LogLine(kDebug, kFunction) << "AvayaPlugin::UnregisterTrillo() release callCommand";
    m_callCommand = nullptr;
  }
  if (m_sessionManager != nullptr) {
    m_sessionManager->setPluginStatus(m_pluginId, 5);
    if (m_session != nullptr) {
      m_session->unregisterCallback(this);
      m_sessionManager->unregisterSession(m_session);
      LogLine(kDebug, kFunction) << "AvayaPlugin::UnregisterTrillo() unregisterSession";
    }
  }
  if (m_session != nullptr) {
    m_session->release();
    LogLine(kDebug, kFunction) << "AvayaPlugin::UnregisterTrillo() release session";
    m_session = nullptr;
  }
  LogLine(kDebug, kFunction) << "AvayaPlugin::UnregisterTrillo() ended.";
}

void AvayaPlugin::DetachFromAvayaOneX() {
  constexpr const char* kFunction = "AvayaPlugin::DetachFromAvayaOneX";
  try {
    Receiver().DetachAvaya(m_pluginId);
    m_avaya = nullptr;
    // The lock ends with the try block, so UnregisterTrillo calls the runtime without holding it.
    std::lock_guard<std::mutex> guard(m_callMapLock);
    if (!m_callMap.empty()) {
      m_callMap.clear();
      LogLine(kDebug, kFunction) << "AvayaPlugin::DetachFromAvayaOneX(): CallMap cleared";
    }
  } catch (const std::exception& error) {
    LogLine(kFailure, kFunction) << "AvayaPlugin Detach Exception: " << error.what();
  }
  m_attached = false;
  LogLine(kDebug, kFunction) << "AvayaPlugin::DetachFromAvayaOneX(): call UnregisterTrillo()";
  // This stands outside the try block, so the session is given back even when detaching from the
  // client threw an exception.
  UnregisterTrillo();
  LogLine(kInfo, kFunction) << "AvayaPlugin detached from Avaya OneX.";
}

std::map<std::int16_t, std::int32_t> AvayaPlugin::CallMapForTesting() {
  std::lock_guard<std::mutex> guard(m_callMapLock);
  return m_callMap;
}

// ---- the runtime's records ----------------------------------------------------------------------

bool AvayaPlugin::OnCallStateChanged(const CallStateEventArgs& args) {
  LogLine(kDebug, "AvayaPlugin::OnCallStateChanged") << "OnCallStateChanged";
  {
    // The record is queued before the message is posted, as the message carries no data of its
    // own. If the post fails, the record stays in the queue and a later drain picks it up; the
    // runtime gets true either way.
    std::lock_guard<std::mutex> guard(m_stateLock);
    m_states.push_back(args);
  }
  Post(m_messages.callStateChanged);
  return true;
}

bool AvayaPlugin::OnCallRequest(const CallRequestEventArgs& args) {
  LogLine(kDebug, "AvayaPlugin::OnCallRequest") << "OnCallRequest";
  {
    std::lock_guard<std::mutex> guard(m_requestLock);
    m_requests.push_back(args);
  }
  Post(m_messages.internalCall);
  return true;
}

void AvayaPlugin::DrainCallRequests() {
  for (;;) {
    std::unique_ptr<Velmora::Contact> contact;
    {
      // The lock is held only while one record is taken out, so runtime threads can add more
      // during the dial. One message may empty the whole queue; the messages posted for the other
      // records then find nothing and return.
      std::lock_guard<std::mutex> guard(m_requestLock);
      if (m_requests.empty()) return;
      contact = std::make_unique<Velmora::Contact>(m_requests.front());
      m_requests.pop_front();
    }
    internalCallRequest(std::move(contact));
  }
}

void AvayaPlugin::DrainCallStates() {
  for (;;) {
    CallStateEventArgs record;
    {
      std::lock_guard<std::mutex> guard(m_stateLock);
      if (m_states.empty()) return;
      record = m_states.front();
      m_states.pop_front();
    }
    Velmora::CallID call(record.callId);
    call.setConferenceId(record.conferenceId);
    call.setInConference(record.inConference != 0);
    // States without a case are dropped, but they still cost the pause below. Three queued records
    // therefore occupy the worker for at least 1500 ms, whatever they hold.
    switch (record.callState) {
      case 1: internalAnswer(call); break;
      case 2: internalTerminate(call); break;
      case 3: internalHold(call); break;
      case 4: internalResume(call); break;
      case 11: internalCallMuteOn(&call); break;
      case 12: internalCallMuteOff(&call); break;
      default: break;
    }
    Clock::SleepFor(kCallStatePause);
  }
}

// ---- the client's events to the runtime ----------------------------------------------------------

void AvayaPlugin::OnClientEvent(std::int16_t value, std::int64_t code) {
  // The lParam selects the handler and the wParam is its argument: a call id, or the mute value
  // for code 2. Code 5 has no case and is ignored like any unknown code.
  switch (code) {
    case 0: CAvaya_EstablishedEvent(value); break;
    case 1: CAvaya_IncomingSessionEvent(value); break;
    case 2: CAvaya_MuteStateEvent(static_cast<std::uint16_t>(value)); break;
    case 3: CAvaya_SessionCreatedEvent(value); break;
    case 4: CAvaya_SessionEndedEvent(value); break;
    case 6: CAvaya_UnheldEvent(value); break;
    case 7: CAvaya_HeldEvent(value); break;
    default: break;
  }
}

void AvayaPlugin::Report(const char* function, const char* command, std::int16_t id, int result) {
  // The line is a named object so that the optional return code joins the same log entry.
  LogLine line(kDebug, function);
  line << function << "(): " << (result == 0 ? "SUCCESS " : "FAIL ") << command << " for callid " << id;
  if (result != 0) line << ". Returned code: " << result;
}

void AvayaPlugin::SendMute(const char* function, const std::string& detail) {
  // The flag is copied so that the log shows the value that was sent. m_callCommand is not checked
  // here: callers must run inside ClientEvent, which has done so.
  const bool muted = m_muted;
  const int result = m_callCommand->MuteCall(muted);
  LogLine line(kDebug, function);
  line << function << "(): " << (result == 0 ? "SUCCESS " : "FAIL ") << "muteCall" << detail;
  if (result == 0) {
    line << ". Sent mute " << muted;
  } else {
    line << ". Returned code: " << result;
  }
}

namespace {

// Runs one event handler: the start line, the check for a call command, the exception line.
template <class Body>
void ClientEvent(const char* function, const char* name, long long value, ICallCommand* command, Body body) {
  LogLine(kDebug, function) << function << "(): handles callid " << value;
  // An event that arrives before the registration or after the session was given back ends here,
  // so the handler bodies can use m_callCommand unchecked.
  if (command == nullptr) {
    LogLine(kError, function) << "Call Command is nullptr, return";
    return;
  }
  try {
    body();
  } catch (const std::exception& error) {
    LogLine(kFailure, function) << "AvayaPlugin CAvaya_" << name << " Exception: " << error.what();
  }
}

// The client's event brings only an id, so the contact gets a fixed name; the caller adds a number
// where it has one.
std::unique_ptr<Velmora::Contact> AvayaContact() {
  auto contact = std::make_unique<Velmora::Contact>();
  contact->setFriendlyName(u"Avaya Call");
  return contact;
}

}  // namespace

void AvayaPlugin::CAvaya_EstablishedEvent(std::int16_t id) {
  constexpr const char* kFunction = "AvayaPlugin::CAvaya_EstablishedEvent";
  ClientEvent(kFunction, "EstablishedEvent", id, m_callCommand, [&] {
    Velmora::CallID call(id);
    Report(kFunction, "answeredCall", id, m_callCommand->AnsweredCall(&call));
    SendMute(kFunction, " for callid " + std::to_string(id));
    // The map is locked only after the runtime calls, so no foreign code runs under the lock. An
    // incoming call 12 is entered as 7 and becomes 6 here, which CAvaya_SessionEndedEvent looks
    // for; if it is never answered it stays 7.
    std::lock_guard<std::mutex> guard(m_callMapLock);
    m_callMap[id] = 6;
    LogLine(kDebug, kFunction) << "put CALL_STATE_CALL_IN_PROGRESS in CallMap for callId " << id;
  });
}

void AvayaPlugin::CAvaya_IncomingSessionEvent(std::int16_t id) {
  constexpr const char* kFunction = "AvayaPlugin::CAvaya_IncomingSessionEvent";
  ClientEvent(kFunction, "IncomingSessionEvent", id, m_callCommand, [&] {
    Velmora::CallID call(id);
    const auto contact = AvayaContact();
    Report(kFunction, "incomingCall", id, m_callCommand->IncomingCall(&call, contact.get(), 0, 0));
    SendMute(kFunction, " for callid " + std::to_string(id));
    std::lock_guard<std::mutex> guard(m_callMapLock);
    m_callMap[id] = 7;
    LogLine(kDebug, kFunction) << "put CALL_STATE_CALL_RINGING in CallMap for callId " << id;
  });
}

void AvayaPlugin::CAvaya_MuteStateEvent(std::uint16_t value) {
  constexpr const char* kFunction = "AvayaPlugin::CAvaya_MuteStateEvent";
  ClientEvent(kFunction, "MuteStateEvent", value, m_callCommand, [&] {
    // Only the value 1 means muted. The client already has this state, so only the runtime is
    // told.
    m_muted = value == 1;
    LogLine(kDebug, kFunction) << "mute state " << value;
    SendMute(kFunction, "");
  });
}

void AvayaPlugin::CAvaya_SessionCreatedEvent(std::int16_t id) {
  constexpr const char* kFunction = "AvayaPlugin::CAvaya_SessionCreatedEvent";
  ClientEvent(kFunction, "SessionCreatedEvent", id, m_callCommand, [&] {
    Velmora::CallID call(id);
    const auto contact = AvayaContact();
    // The number comes from the last dial request. When none is pending the string is empty and
    // the contact goes out without a number.
    contact->setPhone(m_lastDialled.c_str());
    // The number of a dial request belongs to the one session it created.
    m_lastDialled.clear();
    Report(kFunction, "outgoingCall", id, m_callCommand->OutgoingCall(&call, contact.get(), 0));
    SendMute(kFunction, " for callid " + std::to_string(id));
    {
      std::lock_guard<std::mutex> guard(m_callMapLock);
      m_callMap[id] = 6;
    }
    // E_FAIL only marks the missing interface for the log line. The result does not change
    // m_muted, unlike in internalCallMuteOff.
    const HRESULT hr = m_avaya ? m_avaya->UnmuteCall(0, 0) : E_FAIL;
    LogLine(kDebug, kFunction) << "AvayaReceiver::GetAvayaInterface()->UnmuteCall(0, 0) returns " << Velmora::HresultText(hr);
  });
}

void AvayaPlugin::CAvaya_SessionEndedEvent(std::int16_t id) {
  constexpr const char* kFunction = "AvayaPlugin::CAvaya_SessionEndedEvent";
  ClientEvent(kFunction, "SessionEndedEvent", id, m_callCommand, [&] {
    bool inProgress = false;
    {
      // The state is read before anything is reported, since the entry is erased at the end. An id
      // that is not in the map counts as not in progress, and erasing it later does nothing.
      std::lock_guard<std::mutex> guard(m_callMapLock);
      const auto found = m_callMap.find(id);
      inProgress = found != m_callMap.end() && found->second == 6;
    }
    // The flag is set only for the plug-in with the one-X Communicator display name. For that one,
    // a call in state 6 gets the client unmuted before the runtime hears of the end; a call still
    // ringing, state 7, does not.
    if (m_shouldMuteOnTerminate && inProgress && m_avaya) {
      const HRESULT hr = m_avaya->UnmuteCall(1, 0);
      LogLine(kDebug, kFunction) << "AvayaReceiver::GetAvayaInterface()->UnmuteCall(1, 0) returns " << Velmora::HresultText(hr);
    }
    Velmora::CallID call(id);
    Report(kFunction, "terminateCall", id, m_callCommand->TerminateCall(&call));
    std::lock_guard<std::mutex> guard(m_callMapLock);
    m_callMap.erase(id);
    LogLine(kDebug, kFunction) << "remove from CallMap callId " << id;
  });
}

// Holding leaves the call map alone, so a call that ends while held still counts as in progress.
void AvayaPlugin::CAvaya_HeldEvent(std::int16_t id) {
  constexpr const char* kFunction = "AvayaPlugin::CAvaya_HeldEvent";
  ClientEvent(kFunction, "HeldEvent", id, m_callCommand, [&] {
    Velmora::CallID call(id);
    Report(kFunction, "holdCall", id, m_callCommand->HoldCall(&call));
  });
}

void AvayaPlugin::CAvaya_UnheldEvent(std::int16_t id) {
  constexpr const char* kFunction = "AvayaPlugin::CAvaya_UnheldEvent";
  ClientEvent(kFunction, "UnheldEvent", id, m_callCommand, [&] {
    Velmora::CallID call(id);
    Report(kFunction, "resumeCall", id, m_callCommand->ResumeCall(&call));
    // The client's mute follows the plug-in's state.
    if (m_muted) {
      // These two log and return when the client interface is missing, so no check is needed here.
      internalCallMuteOn(&call);
    } else {
      internalCallMuteOff(&call);
    }
  });
}

// ---- the runtime's call states to the client -------------------------------------------------------

namespace {

template <class Body>
void RuntimeState(const char* function, const char* name, bool ready, Body body) {
  LogLine(kDebug, function) << function << "()";
  // The body dereferences m_avaya, and the mute bodies also the call pointer, so it must not run
  // unless the caller's check passed. An exception is logged here and does not stop the worker
  // from taking the next record.
  if (!ready) {
    LogLine(kDebug, function) << "no call or no Avaya client interface";
    return;
  }
  try {
    body();
  } catch (const std::exception& error) {
    LogLine(kFailure, function) << "AvayaPlugin " << name << " Exception: " << error.what();
  }
}

void Outcome(const char* function, const char* method, HRESULT hr, int callId) {
  LogLine line(kDebug, function);
  line << function << "(): AvayaReceiver::GetAvayaInterface()->" << method << "() ";
  // SUCCEEDED accepts every non-negative HRESULT, so S_FALSE is logged as a success too.
  if (SUCCEEDED(hr)) {
    line << "SUCCESS ";
  } else {
    line << "FAILURE for callid " << callId << " with HRESULT " << Velmora::HresultText(hr);
  }
}

}  // namespace

// The result is only logged. This method and its siblings leave the call map alone; it changes
// when the client's own events arrive, or on a detach.
void AvayaPlugin::internalAnswer(Velmora::CallID& call) {
  RuntimeState("AvayaPlugin::internalAnswer", "internalAnswer", static_cast<bool>(m_avaya),
               [&] { Outcome("AvayaPlugin::internalAnswer", "AnswerCall", m_avaya->AnswerCall(call.getId()), call.getId()); });
}

void AvayaPlugin::internalTerminate(Velmora::CallID& call) {
  RuntimeState("AvayaPlugin::internalTerminate", "internalTerminate", static_cast<bool>(m_avaya),
               [&] { Outcome("AvayaPlugin::internalTerminate", "HangupCall", m_avaya->HangupCall(call.getId()), call.getId()); });
}

void AvayaPlugin::internalHold(Velmora::CallID& call) {
  RuntimeState("AvayaPlugin::internalHold", "internalHold", static_cast<bool>(m_avaya),
               [&] { Outcome("AvayaPlugin::internalHold", "HoldCall", m_avaya->HoldCall(call.getId()), call.getId()); });
}

void AvayaPlugin::internalResume(Velmora::CallID& call) {
  RuntimeState("AvayaPlugin::internalResume", "internalResume", static_cast<bool>(m_avaya),
               [&] { Outcome("AvayaPlugin::internalResume", "UnholdCall", m_avaya->UnholdCall(call.getId()), call.getId()); });
}

void AvayaPlugin::internalCallMuteOn(Velmora::CallID* call) {
  RuntimeState("AvayaPlugin::internalCallMuteOn", "internalCallMuteOn", call != nullptr && m_avaya, [&] {
    const HRESULT hr = m_avaya->MuteCall(1, 0);
    Outcome("AvayaPlugin::internalCallMuteOn", "MuteCall", hr, call->getId());
    // The flag changes only when the client accepted the call, so a refused mute is not passed on
    // to the runtime by the next SendMute.
    if (SUCCEEDED(hr)) m_muted = true;
  });
}

void AvayaPlugin::internalCallMuteOff(Velmora::CallID* call) {
  RuntimeState("AvayaPlugin::internalCallMuteOff", "internalCallMuteOff", call != nullptr && m_avaya, [&] {
    const HRESULT hr = m_avaya->UnmuteCall(1, 0);
    Outcome("AvayaPlugin::internalCallMuteOff", "UnmuteCall", hr, call->getId());
    if (SUCCEEDED(hr)) m_muted = false;
  });
}

// ---- dialling ------------------------------------------------------------------------------------

void AvayaPlugin::internalCallRequest(std::unique_ptr<Velmora::Contact> contact) {
  constexpr const char* kFunction = "AvayaPlugin::internalCallRequest";
  LogLine(kDebug, kFunction) << "AvayaPlugin::internalCallRequest()";
  if (!contact) return;
  try {
    std::u16string number = contact->getPhone();
    // The number is stored before the dial starts, so it is in place when the client reports the
    // new session. It is a copy, because the original is moved into the dial thread.
    m_lastDialled = number;
    if (!m_avaya) {
      LogLine(kDebug, kFunction) << "no Avaya client interface: the request is dropped";
      return;
    }
    // Assigning to a std::thread that is still joinable terminates the program, so the previous
    // dial has to be finished first. The wait reads the old m_dialDone, which is why the new flag
    // is stored only afterwards.
    WaitForDialThread();
    auto done = std::make_shared<std::atomic<bool>>(false);
    m_dialDone = done;
    // The thread gets its own copies of the id, the number and the flag, so it touches no member
    // of the plug-in.
    const std::uint32_t apartment = m_workerThreadId;
    m_dialThread = std::thread([number = std::move(number), done, apartment] {
      // The client's object lives in the worker's apartment: the call is made there, while this
      // thread waits for it, so the worker is held up no longer than the call itself takes.
      auto result = std::make_shared<std::promise<HRESULT>>();
      std::future<HRESULT> answer = result->get_future();
      const bool queued = Velmora::Platform::PostThreadCall(apartment, [result, number] {
        // The interface is fetched anew when the call runs, since the client may have been
        // detached after the request was queued. Without one the answer is S_FALSE, for which
        // nothing is logged below.
        const ComPtr<OneX::IAvayaHeadsetInterface> client = Receiver().GetAvayaInterface();
        std::int32_t value = 0;
        result->set_value(client ? client->MakeCall(number.c_str(), &value) : S_FALSE);
      });
      if (queued) {
        try {
          const HRESULT hr = answer.get();
          if (hr == S_OK) {
            LogLine(kDebug, "AvayaPlugin::internalCallRequest")
                << "AvayaPlugin::internalCallRequest():: AvayaReceiver::GetAvayaInterface()->MakeCall() return S_OK";
          } else if (hr != S_FALSE) {
            LogLine(kDebug, "AvayaPlugin::internalCallRequest")
                << "AvayaPlugin::internalCallRequest():: AvayaReceiver::GetAvayaInterface()->MakeCall() return FAIL with HRESULT "
                << Velmora::HresultText(hr);
          }
        } catch (const std::exception&) {
          LogLine(kDebug, "AvayaPlugin::internalCallRequest") << "the worker ended before the call was made";
        }
      }
      *done = true;
    });
  } catch (const std::exception& error) {
    LogLine(kFailure, kFunction) << "AvayaPlugin internalCallRequest Exception: " << error.what();
  }
}

void AvayaPlugin::WaitForDialThread() {
  if (!m_dialThread.joinable()) return;
  // The previous dial waits for this apartment: its call runs here while we wait for it.
  while (m_dialDone && !*m_dialDone) {
    // Joining straight away would deadlock: the dial thread waits for a call that only this thread
    // can run. The queue is therefore served in short steps until the flag is set; the pointer is
    // null when no loop is running.
    if (m_queue != nullptr) m_queue->RunQueuedCalls();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The flag is the last thing the dial thread sets, so this join returns almost at once.
  m_dialThread.join();
}

// ---- CAvayaOneX ----------------------------------------------------------------------------------

CAvayaOneX::CAvayaOneX(const PluginRow& row)
    : m_plugin(std::make_unique<AvayaPlugin>(row.id, row.displayName, row.processName)), m_displayName(row.displayName) {}

CAvayaOneX::~CAvayaOneX() = default;

int CAvayaOneX::init(ISessionManager* sessionManager, ISessionManagerInt* host) {
  m_host = host;
  // The worker runs before the watchers are added, so a report made from inside
  // addProcessWatcher (a client already running) reaches it.
  if (!m_plugin->Start(sessionManager, host)) return 0;
  // A second init does not add the watchers again, which would count each process twice. When the
  // worker could not start, init has already returned 0 with m_started still false, so a later
  // init can try again.
  if (!m_started && host != nullptr) AddProcessWatchers();
  m_started = true;
  return 0;
}

int CAvayaOneX::exit() {
  // The watchers go first, so the host is told to stop reporting before Stop resets the process
  // count and ends the worker.
  if (m_started) RemoveProcessWatchers();
  m_plugin->Stop();
  m_started = false;
  return 0;
}

int CAvayaOneX::getPluginName(char16_t* buffer, int count) {
  // The count includes the terminating zero: a name of 5 characters needs room for 6. Negative
  // counts are refused before the cast, which would turn -1 into a huge size. On failure nothing
  // is written.
  if (buffer == nullptr || count < 0 || static_cast<std::size_t>(count) < m_displayName.size() + 1) return 1;
  std::copy(m_displayName.begin(), m_displayName.end(), buffer);
  buffer[m_displayName.size()] = 0;
  return 0;
}

void CAvayaOneX::Release(CAvayaOneX* plugin) {
  if (plugin == nullptr) return;
  // The worker must be asked to end before its release is tried. After a regular exit m_started is
  // false and the step is skipped.
  if (plugin->m_started) plugin->exit();
  // A worker that still runs deletes the plug-in when it ends; the library then stays loaded.
  if (plugin->m_plugin->ReleaseWorker([plugin] { delete plugin; })) delete plugin;
}

}  // namespace OneXBridge
