/*
 * Relays call state between the Swyx client and the plug-in at the other end of a pipe. Outward,
 * the event sink calls DispOnLineMgrNotification, which reads the line or microphone state and
 * sends it through the adapter and the proxy as a fixed-size record. Inward, the pipe's callback
 * checks a block, the adapter sorts it by kind, and HandleTrilloStates or HandleTrilloDial acts on
 * the client. Both directions reach the line manager through m_cookie, which Initialize sets and
 * UnInitialize clears; while it is 0, events and commands are dropped. The announcement marks link
 * the directions: what was reported for a line decides whether a later answer command takes it off
 * hook.
 */
#include "SwyxAddIn.h"

#include <array>
#include <chrono>
#include <cstring>

#include "foundation/Log.h"
#include "foundation/Paths.h"
#include "framework/PluginLog.h"
#include "framework/RecordText.h"
#include "logwriter/LogWriter.h"
#include "platform/Clock.h"

using Velmora::Com::FAILED;
using Velmora::Com::SUCCEEDED;

namespace SwyxAddIn {

using Velmora::kLogDebug;
using Velmora::kLogError;
using Velmora::LogLine;
using Velmora::Com::Bstr;
using Velmora::Com::E_FAIL;
using Velmora::Com::E_POINTER;
using Velmora::Com::S_OK;
using Velmora::Com::Variant;

namespace {

// These names label trace and log entries. Announce logs under kLineStateChanged as well, so its
// entries appear as part of the line event that led to them.
constexpr const char* kProxyConstructor = "CSwyxProxy::CSwyxProxy";
constexpr const char* kProxyDestructor = "CSwyxProxy::~CSwyxProxy";
constexpr const char* kProxySend = "CSwyxProxy::Send";
constexpr const char* kProxySendMute = "CSwyxProxy::SendMute";
constexpr const char* kDecodeAndFire = "CSwyxProxy::DecodeAndFire";
constexpr const char* kInitialize = "CClientLineMgrEventsImpl::Initialize";
constexpr const char* kUnInitialize = "CClientLineMgrEventsImpl::UnInitialize";
constexpr const char* kNotification = "CClientLineMgrEventsImpl::DispOnLineMgrNotification";
constexpr const char* kLineStateChanged = "CClientLineMgrEventsImpl::OnLineStateChanged";
constexpr const char* kTrilloStates = "CClientLineMgrEventsImpl::HandleTrilloStates";

constexpr int kPipeIntervalMs = 2000;
// A hold on the Swyx line settles before the next command from the plug-in is carried out.
constexpr auto kHoldSettle = std::chrono::milliseconds(700);
// Command 9 for a line above this number asks for the dial tone on the selected line.
constexpr std::int32_t kHighestLineForCommands = 50;

// A function-local static is built on first use, and that initialisation is thread-safe. The
// elements are atomic because client events and commands from the pipe's thread both touch them
// without a common lock.
std::array<std::atomic<std::uint8_t>, Announcements::kLines>& Marks() {
  static std::array<std::atomic<std::uint8_t>, Announcements::kLines> marks{};
  return marks;
}

bool HasMark(std::int32_t line) { return line >= 0 && line < Announcements::kLines; }

// The value of an event's integer argument (0 for any other type).
std::int32_t IntegerArgument(const std::vector<Variant>& args, std::size_t index) {
  // An event with too few arguments is read as if the absent ones were 0, so the handler needs no
  // count check of its own.
  if (index >= args.size()) return 0;
  const Variant& value = args[index];
  switch (value.vt) {
    case Velmora::Com::VT_I4: return value.lVal;
    // Values above 0x7FFFFFFF turn negative here; 0xFFFFFFFF, for instance, becomes -1.
    case Velmora::Com::VT_UI4: return static_cast<std::int32_t>(value.ulVal);
    case Velmora::Com::VT_I2: return value.iVal;
    case Velmora::Com::VT_UI2: return value.uiVal;
    case Velmora::Com::VT_UI1: return value.bVal;
    default: return 0;
  }
}

// Takes over the string: the text is copied first and the BSTR freed after, so the caller must
// neither use nor free it again.
std::u16string TakeText(BSTR text) {
  const std::u16string copy(Velmora::Com::BstrView(text));
  Velmora::Com::SysFreeString(text);
  return copy;
}

}  // namespace

// ---- announcement marks ----

namespace Announcements {
bool IsSet(std::int32_t line) { return HasMark(line) && Marks()[static_cast<std::size_t>(line)].load() != 0; }
void Set(std::int32_t line) {
  if (HasMark(line)) Marks()[static_cast<std::size_t>(line)].store(1);
}
void Clear(std::int32_t line) {
  if (HasMark(line)) Marks()[static_cast<std::size_t>(line)].store(0);
}
void ClearAll() {
  for (auto& mark : Marks()) mark.store(0);
}
}  // namespace Announcements

// ---- CSwyxProxy ----

CSwyxProxy::CSwyxProxy()
    : m_pipe(std::make_unique<Velmora::CClientPipe>(
          kSwyxPipeName, [this](const std::uint8_t* bytes, int size) { return DecodeAndFire(bytes, size); }, [] {},
          kPipeIntervalMs, Velmora::Platform::PipeMode::Message)) {
  // From here on the callback may run on another thread, so the start waits until m_pipe holds the
  // client.
  m_pipe->Start();
  LogLine(kLogDebug, kProxyConstructor) << "Swyx pipe started (swyx side).";
}

CSwyxProxy::~CSwyxProxy() {
  // The callback captures this object, so the pipe has to be stopped before any part of the proxy
  // is torn down.
  m_pipe->Stop();
  LogLine(kLogDebug, kProxyDestructor) << "Swyx pipe stoped (swyx side).";
  m_pipe.reset();
}

void CSwyxProxy::Write(std::int32_t command, std::int32_t callId, const std::u16string& name,
                       const std::u16string& number, std::int32_t kind) {
  // Value-initialised, so fields and text space that are not filled go out as zeros instead of
  // leftover stack bytes.
  SwyxPipeRecord record{};
  record.kind = kind;
  record.command = command;
  record.callId = callId;
  Velmora::SetFieldText(record.name, name);
  Velmora::SetFieldText(record.number, number);
  m_pipe->Send(&record, static_cast<int>(sizeof record));
}

void CSwyxProxy::Send(std::int32_t command, std::int32_t callId, const std::u16string& name,
                      const std::u16string& number, std::int32_t kind) {
  // Send and SendMute write the same record through Write; only the traced name tells them apart
  // in the log.
  Velmora::FunctionTracer trace(kProxySend);
  Write(command, callId, name, number, kind);
}

void CSwyxProxy::SendMute(std::int32_t command, std::int32_t callId, const std::u16string& name,
                          const std::u16string& number, std::int32_t kind) {
  Velmora::FunctionTracer trace(kProxySendMute);
  Write(command, callId, name, number, kind);
}

int CSwyxProxy::DecodeAndFire(const std::uint8_t* bytes, int size) {
  Velmora::FunctionTracer trace(kDecodeAndFire);
  // The size must match exactly, neither shorter nor longer, because the copy below reads a whole
  // record from the block.
  if (bytes == nullptr || size != static_cast<int>(sizeof(SwyxPipeRecord))) return 1;
  SwyxPipeRecord record{};
  // Copying into a local record makes no demand on the alignment of the bytes, and subscribers get
  // a record that does not depend on the pipe's buffer.
  std::memcpy(&record, bytes, sizeof record);
  fire(&CCallEventsAdapter::OnPluginRecord, record);
  return 0;
}

// ---- CCallEventsAdapter ----

CCallEventsAdapter::CCallEventsAdapter() : m_proxy(std::make_unique<CSwyxProxy>()) { m_proxy->subscribe(this); }

CCallEventsAdapter::~CCallEventsAdapter() {
  // The subscription ends while the proxy still exists; the other order would leave nothing to
  // cancel it on.
  m_proxy->cancel_subscription(this);
  m_proxy.reset();
}

void CCallEventsAdapter::SendLineEvent(std::int32_t command, std::int32_t callId, const std::u16string& name,
                                       const std::u16string& number) {
  if (m_proxy) m_proxy->Send(command, callId, name, number, SwyxKind_CallCommand);
}

void CCallEventsAdapter::SendMuteEvent(std::int32_t command, std::int32_t callId, const std::u16string& name,
                                       const std::u16string& number) {
  if (m_proxy) m_proxy->SendMute(command, callId, name, number, SwyxKind_CallCommand);
}

// Each kind uses only part of the record: a call command takes the call id and command, a dial
// request the call id and number. The remaining fields are ignored.
void CCallEventsAdapter::OnPluginRecord(const SwyxPipeRecord& record) {
  switch (record.kind) {
    case SwyxKind_CallCommand:
      fire(&CClientLineMgrEventsImpl::HandleTrilloStates, TrilloCommand{record.callId, record.command});
      break;
    case SwyxKind_DialOut:
      fire(&CClientLineMgrEventsImpl::HandleTrilloDial, TrilloDial{record.callId, Velmora::FieldText(record.number)});
      break;
    default: break;
  }
}

// ---- CClientLineMgrEventsImpl ----

CClientLineMgrEventsImpl::CClientLineMgrEventsImpl()
    : m_adapter(std::make_unique<CCallEventsAdapter>()), m_sinkTarget(std::make_shared<SinkTarget>()) {
  InitLogWriter();
  m_adapter->subscribe(this);
  m_cookie = 0;
}

CClientLineMgrEventsImpl::~CClientLineMgrEventsImpl() {
  {
    // The sink holds this same lock for the whole of an event, so taking it waits for a running
    // handler. That must come before the adapter goes, as the handlers send through it.
    std::lock_guard<std::mutex> lock(m_sinkTarget->lock);
    m_sinkTarget->object = nullptr;
  }
  // No record reaches this object once its subscription is cancelled (a delivery in progress is
  // waited for); the adapter then stops the pipe.
  m_adapter->cancel_subscription(this);
  m_adapter.reset();
  // The exchange takes the cookie and leaves 0 in one step, so after an UnInitialize that already
  // cleared it there is nothing left to revoke.
  if (const DWORD cookie = m_cookie.exchange(0)) {
    // A client that released the add-in without UnInitialize: the sink leaves the line manager too.
    ComPtr<Swyx::IClientLineMgr> manager;
    if (SUCCEEDED(Velmora::Com::GetInterfaceFromGlobal(cookie, Swyx::IClientLineMgr::kIid, manager.PutVoid()))) {
      Unadvise(manager.Get());
    }
    Velmora::Com::RevokeInterfaceFromGlobal(cookie);
  }
}

void CClientLineMgrEventsImpl::InitLogWriter() {
  std::string local;
  std::string common;
  std::string configuration;
  std::string folder;
  // A result of 0 counts as success. With both folders found, configuration and log folder are
  // set; with only the local one, logs go straight into it and the configuration path stays empty;
  // without the local one, both stay empty and the common folder is not asked for.
  if (Velmora::GetLocalAppDataFolder(local) == 0) {
    if (Velmora::GetCommonAppDataFolder(common) == 0) {
      configuration = common + "/Velmora/Trillo3G/SwyxAddIn/Trillo_Swyx.log4cxx";
      folder = local + "/Velmora/logs";
    } else {
      folder = local;
    }
  }
  LogWriter_init(configuration.c_str(), folder.c_str(), "Trillo_Swyx", nullptr, false);
  // Log lines are routed to the writer only after it has been initialised.
  Velmora::SetLogger(&LogWriter_LogCallback);
}

// Creates the line manager, drops any earlier binding, registers the new one and then advises the
// sink. A failure to create it is logged but still answers S_OK, and an earlier binding then stays
// as it was; only a failed registration returns E_FAIL.
HRESULT CClientLineMgrEventsImpl::Initialize(IUnknown*) {
  Velmora::FunctionTracer trace(kInitialize);
  ComPtr<Swyx::IClientLineMgr> manager;
  if (FAILED(Velmora::Com::CoCreateInstance(Swyx::CLSID_ClientLineMgr, nullptr, Velmora::Com::CLSCTX_LOCAL_SERVER,
                                            Swyx::IClientLineMgr::kIid, manager.PutVoid())) ||
      !manager) {
    LogLine(kLogError, kInitialize) << "CoCreateInstance failed!";
    return S_OK;
  }
  if (const DWORD old = m_cookie.exchange(0)) {
    // Initialize again without UnInitialize: the earlier binding goes first.
    ComPtr<Swyx::IClientLineMgr> previous;
    if (SUCCEEDED(Velmora::Com::GetInterfaceFromGlobal(old, Swyx::IClientLineMgr::kIid, previous.PutVoid()))) {
      Unadvise(previous.Get());
    }
    Velmora::Com::RevokeInterfaceFromGlobal(old);
  }
  DWORD cookie = 0;
  // The global interface table lets other threads, such as the one delivering pipe records, fetch
  // a pointer valid for their own apartment instead of sharing this one.
  if (FAILED(Velmora::Com::RegisterInterfaceInGlobal(manager.Get(), Swyx::IClientLineMgr::kIid, &cookie))) {
    m_cookie = 0;
    LogLine(kLogError, kInitialize) << "CoRegisterInterfaceInGlobal failed!";
    return E_FAIL;
  }
  // Published before the sink is advised, so an event that arrives during the advise already finds
  // the line manager.
  m_cookie = cookie;
  {
    std::lock_guard<std::mutex> lock(m_sinkTarget->lock);
    m_sinkTarget->object = this;
  }
  m_sink = Velmora::Com::DispatchSink::Make(Swyx::DIID_IClientLineMgrEventsDisp);
  if (m_sink) {
    // The sink may outlive this object, since the line manager can hold a reference to it. It
    // therefore keeps only a weak pointer to the target, not to the add-in object itself.
    std::weak_ptr<SinkTarget> target = m_sinkTarget;
    m_sink->On(Swyx::kDispidLineMgrNotification, [target](std::vector<Variant>& args) {
      // Declared before the lock guard and so destroyed after it: the mutex stays alive until it
      // has been unlocked, even if the add-in object goes meanwhile.
      const std::shared_ptr<SinkTarget> held = target.lock();
      if (!held) return S_OK;
      // Held for the whole handler, so events run one at a time and the destructor cannot overtake
      // them. The mutex is not recursive: a handler must not cause this object's destruction on
      // its own thread.
      std::lock_guard<std::mutex> lock(held->lock);
      if (held->object != nullptr) {
        held->object->DispOnLineMgrNotification(IntegerArgument(args, 0), IntegerArgument(args, 1));
      }
      return S_OK;
    });
    // The result is not reported: the add-in works without events as well as it can.
    (void)Velmora::Com::AdviseSink(manager.Get(), Swyx::DIID_IClientLineMgrEventsDisp, m_sink->Identity(),
                                   &m_adviseCookie);
  }
  return S_OK;
}

// By COM convention the caller owns the returned string and frees it; the same holds for
// GetVersion.
HRESULT CClientLineMgrEventsImpl::GetName(BSTR* name) {
  if (name == nullptr) return E_POINTER;
  *name = Velmora::Com::SysAllocString(u"Velmora Plugin");
  return S_OK;
}

HRESULT CClientLineMgrEventsImpl::GetVersion(BSTR* version) {
  if (version == nullptr) return E_POINTER;
  *version = Velmora::Com::SysAllocString(u"1.0");
  return S_OK;
}

void CClientLineMgrEventsImpl::Unadvise(Swyx::IClientLineMgr* manager) {
  // A cookie of 0 means no advise is on record. The sink and cookie are dropped below even when
  // this call is skipped, so a null manager still clears the local state.
  if (m_adviseCookie != 0 && manager != nullptr) {
    Velmora::Com::UnadviseSink(manager, Swyx::DIID_IClientLineMgrEventsDisp, m_adviseCookie);
  }
  m_adviseCookie = 0;
  m_sink.Reset();
}

HRESULT CClientLineMgrEventsImpl::UnInitialize(IUnknown*) {
  Velmora::FunctionTracer trace(kUnInitialize);
  const DWORD cookie = m_cookie.load();
  // A second call finds 0 and does nothing, still answering S_OK.
  if (cookie != 0) {
    ComPtr<Swyx::IClientLineMgr> manager;
    if (FAILED(Velmora::Com::GetInterfaceFromGlobal(cookie, Swyx::IClientLineMgr::kIid, manager.PutVoid())) ||
        !manager) {
      LogLine(kLogError, kUnInitialize) << "CoGetInterfaceFromGlobal failed!";
    } else {
      Unadvise(manager.Get());
    }
    // Comes last because the table entry is what the manager was fetched from. It is revoked even
    // if that fetch failed.
    Velmora::Com::RevokeInterfaceFromGlobal(cookie);
    m_cookie = 0;
  }
  return S_OK;
}

// Returns null both when nothing is bound, which is silent, and when the fetch fails, which is
// logged only if failureText is given. Callers need to test just the pointer, and each call
// fetches a fresh one for the calling thread.
ComPtr<Swyx::IClientLineMgr> CClientLineMgrEventsImpl::FetchLineManager(const char* failureText,
                                                                         const char* function) {
  ComPtr<Swyx::IClientLineMgr> manager;
  const DWORD cookie = m_cookie.load();
  if (cookie == 0) return manager;
  if (FAILED(Velmora::Com::GetInterfaceFromGlobal(cookie, Swyx::IClientLineMgr::kIid, manager.PutVoid()))) {
    manager.Reset();
    if (failureText != nullptr) LogLine(kLogError, function) << failureText;
  }
  return manager;
}

void CClientLineMgrEventsImpl::DispOnLineMgrNotification(std::int32_t message, std::int32_t parameter) {
  // For this message the parameter is the number of the line that changed.
  if (message == Swyx::kLineMgrMsgLineStateChanged) {
    OnLineStateChanged(parameter);
    return;
  }
  if (message != Swyx::kLineMgrMsgMicrophoneChanged) return;
  ComPtr<Swyx::IClientLineMgr> manager =
      FetchLineManager("CoGetInterfaceFromGlobal in DispOnLineMgrNotification failed!", kNotification);
  if (!manager) return;
  // Starts at 0, so a state that could not be read is reported as muted.
  std::int32_t on = 0;
  (void)manager->GetMicrophoneState(&on);
  if (on != 0) {
    // The microphone belongs to the client as a whole, not to a line, so mute events carry call id
    // 0 and no name or number.
    m_adapter->SendMuteEvent(SwyxEvent_Unmuted, 0, u"", u"");
    LogLine(kLogDebug, kNotification) << "Mute OFF sent to Trillo...";
  } else {
    m_adapter->SendMuteEvent(SwyxEvent_Muted, 0, u"", u"");
    LogLine(kLogDebug, kNotification) << "Mute ON sent to Trillo...";
  }
}

void CClientLineMgrEventsImpl::Announce(std::int32_t line, const std::u16string& name, const std::u16string& number) {
  if (Announcements::IsSet(line)) return;
  Announcements::Set(line);
  m_adapter->SendLineEvent(SwyxEvent_Alerting, line, name, number);
  LogLine(kLogDebug, kLineStateChanged) << "Alerting call sent to Trillo... line:" << line;
}

void CClientLineMgrEventsImpl::OnLineStateChanged(std::int32_t line) {
  ComPtr<Swyx::IClientLineMgr> manager = FetchLineManager(nullptr, kLineStateChanged);
  if (!manager) return;
  ComPtr<Swyx::ILine> swyxLine;
  if (FAILED(manager->GetLine(line, swyxLine.Put())) || !swyxLine) return;
  std::int32_t state = -1;
  // An unreadable state becomes -1, which matches no case below, so nothing is sent for it.
  if (FAILED(swyxLine->GetState(&state))) state = -1;
  Swyx::PeerData peer;
  std::u16string number;
  std::u16string name;
  // Both branches free the two strings exactly once: TakeText does so on success, the other branch
  // directly. After a failure the event still goes out, with empty name and number.
  if (SUCCEEDED(swyxLine->GetPeerData(&peer))) {
    number = TakeText(peer.number);
    name = TakeText(peer.name);
  } else {
    Velmora::Com::SysFreeString(peer.number);
    Velmora::Com::SysFreeString(peer.name);
  }

  const auto send = [&](std::int32_t command, const char* text, const std::u16string& sentName,
                        const std::u16string& sentNumber) {
    m_adapter->SendLineEvent(command, line, sentName, sentNumber);
    LogLine(kLogDebug, kLineStateChanged) << text << line;
  };
  switch (state) {
    case Swyx::LineState_Inactive:
      // Without a mark, a later answer command may take this line off hook again.
      Announcements::Clear(line);
      send(SwyxEvent_Inactive, "Inactive call sent to Trillo... line:", name, number);
      break;
    case Swyx::LineState_HookOffInternal:
    case Swyx::LineState_HookOffExternal:
    case Swyx::LineState_Knocking:
    case Swyx::LineState_Busy:
    case Swyx::LineState_Alerting:
      // Set without asking IsSet first, so these states send Alerting on each event, unlike
      // Announce.
      Announcements::Set(line);
      send(SwyxEvent_Alerting, "Alerting call sent to Trillo... line:", name, number);
      break;
    // Leaves the mark alone on purpose of the answer path: HandleTrilloStates ignores an answer
    // for a marked line, so setting it here would keep a ringing call from being answered by the
    // plug-in.
    case Swyx::LineState_Ringing: send(SwyxEvent_Ringing, "Ringing sent to Trillo... line:", name, number); break;
    case Swyx::LineState_Dialing:
      Announcements::Set(line);
      send(SwyxEvent_Alerting, "Dialing sent to Trillo... line:", name, number);
      break;
    case Swyx::LineState_Active:
      // Has to run before the Active record so that the plug-in hears of the call first.
      Announce(line, name, number);
      send(SwyxEvent_Active, "Active call sent to Trillo... line:", name, number);
      break;
    case Swyx::LineState_OnHold:
    case Swyx::LineState_ConferenceOnHold:
      // Clearing the mark is what lets SwyxCommand_AnswerOrResume take the held call back. It also
      // means that the next active event announces the call again.
      Announcements::Clear(line);
      send(SwyxEvent_Held, "Hold call sent to Trillo... line:", name, number);
      break;
    case Swyx::LineState_ConferenceActive:
      // The peer's name and number read above are replaced, so the call appears as a conference
      // and not as one of its members.
      Announce(line, u"Conference", u"");
      send(SwyxEvent_Active, "Active call sent to Trillo... line:", u"Conference", u"");
      break;
    case Swyx::LineState_Terminated:
      Announcements::Clear(line);
      send(SwyxEvent_Terminated, "Terminated call sent to Trillo... line:", name, number);
      break;
    default: break;  // above 12, or the state could not be read
  }
}

void CClientLineMgrEventsImpl::HandleTrilloStates(const TrilloCommand& request) {
  const std::int32_t id = request.callId;
  const std::int32_t command = request.command;
  ComPtr<Swyx::IClientLineMgr> manager = FetchLineManager(nullptr, kTrilloStates);
  if (!manager) return;
  // Mute commands concern no line and leave the user's selection as it is. For the others the
  // result is ignored: the command acts on whatever line is selected afterwards, which need not be
  // id.
  if (command != SwyxCommand_MuteOn && command != SwyxCommand_MuteOff) (void)manager->SelectLine(id);
  ComPtr<Swyx::ILine> line;
  // Applies to mute commands too: with no selected line they are dropped before the switch.
  if (FAILED(manager->GetSelectedLine(line.Put())) || !line) return;
  switch (command) {
    case SwyxCommand_Terminate:
      LogLine(kLogDebug, kTrilloStates) << "TerminatedCall received from Trillo, id:" << id;
      (void)line->HookOn();
      break;
    case SwyxCommand_Hold:
      LogLine(kLogDebug, kTrilloStates) << "HoldCall received from Trillo, id:" << id;
      (void)line->Hold();
      // Sleeps on the thread that delivers the records, which is what holds the next command back.
      Velmora::Platform::Clock::SleepFor(kHoldSettle);
      break;
    case SwyxCommand_MuteOn:
      LogLine(kLogDebug, kTrilloStates) << "MuteOn received from Trillo, id:" << id;
      (void)manager->SetMicrophone(0);
      break;
    case SwyxCommand_MuteOff:
      LogLine(kLogDebug, kTrilloStates) << "MuteOff received from Trillo, id:" << id;
      (void)manager->SetMicrophone(1);
      break;
    case SwyxCommand_CallInProgress:
    case SwyxCommand_AnswerOrResume:
      // For CallInProgress, id 51 goes off hook whatever the marks say. Id 50 is not above the
      // limit but has no mark, so it goes off hook through the next branch. Id 3 does so only
      // while unmarked; once its call was reported as alerting, dialling or active, the command
      // does nothing.
      if (command == SwyxCommand_CallInProgress && id > kHighestLineForCommands) {
        LogLine(kLogDebug, kTrilloStates) << "Dial tone received from Trillo";
        (void)line->HookOff();
      } else if (!Announcements::IsSet(id)) {
        LogLine(kLogDebug, kTrilloStates) << "CallInProgress/ResumeCall received from Trillo, id:" << id;
        (void)line->HookOff();
      }
      break;
    // Acts on the line exactly as Terminate does; only the log text differs.
    case SwyxCommand_Reject:
      LogLine(kLogDebug, kTrilloStates) << "RejectCall received from Trillo, id:" << id;
      (void)line->HookOn();
      break;
    default: break;
  }
}

void CClientLineMgrEventsImpl::HandleTrilloDial(const TrilloDial& dial) {
  const DWORD cookie = m_cookie.load();
  if (cookie == 0) return;
  ComPtr<Swyx::IClientLineMgrDial> dialer;
  // Asks the same table entry for the dialling interface instead of the one it was registered
  // with. If that fails, the request is dropped without a log line.
  if (FAILED(Velmora::Com::GetInterfaceFromGlobal(cookie, Swyx::IClientLineMgrDial::kIid, dialer.PutVoid())) ||
      !dialer) {
    return;
  }
  // Owns the string until the function returns, so the pointer passed to Dial stays valid
  // throughout the call.
  Bstr number(dial.number);
  (void)dialer->Dial(number.Get(), dial.callId, 1, u"");
}

}  // namespace SwyxAddIn
