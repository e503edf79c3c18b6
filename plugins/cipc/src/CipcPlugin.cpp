/*
 * Links a softphone's handset object to the host's call session in both directions. Handset
 * events, runtime callbacks, process events and timers become Internal records posted to one
 * worker thread, whose loop passes them to Handle. Handset events change the hook, speaker, ring
 * and mute flags and the call queue and are reported through m_callCommand; runtime requests go
 * the other way as button presses on m_manager. The start of the softphone process runs attach,
 * which sets up both ends, and its end runs detach. init has to come first, and exit posts the
 * record that ends the loop.
 */
#include "CipcPlugin.h"

#include "Dialing.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <system_error>

#include "foundation/SoftphoneNames.h"
#include "framework/PluginLog.h"
#include "platform/ThreadMessages.h"
#include "platform/WindowMessages.h"

namespace Cipc {

using Velmora::Contact;
using Velmora::Platform::Clock;
namespace Platform = Velmora::Platform;

namespace {

constexpr int kPluginId = 1400;
// Delay in milliseconds between a ringer-on event and the report of an incoming call by
// internalRingerOn.
constexpr std::int64_t kRingerOnMs = 100;
// Time in milliseconds from a ringer-off event until internalRingerOff ends a front call that is
// still Ringing.
constexpr std::int64_t kElapsedMs = 3000;
// Pause in milliseconds between answering or placing a call and the HookSwitchUp press that moves
// its audio to the headset.
constexpr std::int64_t kMoveAudioMs = 200;
// Delay in milliseconds before queued key presses are dialled; presses added meanwhile go out in
// the same run.
constexpr std::int64_t kDtmfMs = 50;
constexpr std::int64_t kMuteOffGuardMs = 2500;
// Window in milliseconds after a mute change from the runtime. A contrary event from the handset
// within it is answered by pressing the runtime's choice again.
constexpr std::int64_t kMuteEchoTicks = 1000;

const char* Bool01(bool value) { return value ? "1" : "0"; }

std::string CallText(const CIPCCall& call) {
  return std::to_string(call.cid) + " " + std::to_string(call.state) + " " + (call.incoming ? "incoming" : "outgoing");
}

// The hex form has no prefix, so callers write the 0x themselves. The longest decimal result,
// -2147483648, takes 11 characters and a terminator and fits the 16 bytes.
std::string HrText(HRESULT hr, bool hex) {
  char text[16];
  std::snprintf(text, sizeof text, hex ? "%08X" : "%d", hex ? static_cast<unsigned>(hr) : static_cast<int>(hr));
  return text;
}

}  // namespace

// A worker message's record: the kind and the copies it carries.
struct CCipcPlugin::Internal final : Velmora::PostedRecord {
  explicit Internal(int k) : kind(k) {}
  int kind;
  // Set for kCallState records, as request is for kCallRequest, and null otherwise; Handle tests
  // both before use. The record owns these copies because the worker reads them after the
  // runtime's callback has returned.
  std::unique_ptr<CallStateEventArgs> state;
  int callId = 0;
  std::unique_ptr<CallRequestEventArgs> request;
};

// The subscriber to the handset's events: each event the plug-in acts on becomes a worker message.
class CCipcPlugin::Receiver {
 public:
  Receiver(CCipcPlugin* owner) : m_owner(owner) {}
  ~Receiver() { Unsubscribe(); }

  // Keeps the handset manager and subscribes to its events.
  void Subscribe(ComPtr<IDispatch> manager) {
    m_manager = std::move(manager);
    m_sink = DispatchSink::Make(_IVlmHandsetEvents::kIid);
    if (!m_sink) return;
    const std::pair<DISPID, int> posted[] = {
        {DISPID_OnDeviceOnHook, kOnHook}, {DISPID_OnDeviceOffHook, kOffHook}, {DISPID_OnMuteOff, kMuteOff},
        {DISPID_OnMuteOn, kMuteOn},       {DISPID_OnRingerOn, kRingerOn},     {DISPID_OnRingerOff, kRingerOff},
        {DISPID_OnSpeakerOn, kSpeakerOn}, {DISPID_OnSpeakerOff, kSpeakerOff}};
    for (const auto& [event, kind] : posted) {
      // The handler keeps the plug-in as a plain pointer, so the subscription must end before the
      // plug-in does; the Receiver's destructor sees to that. It does no work itself but posts the
      // kind, which leaves the call state to the worker.
      m_sink->On(event, [owner = m_owner, kind = kind](std::vector<Variant>&) {
        owner->PostKind(kind);
        return S_OK;
      });
    }
    // Subscribed and answered, nothing posted.
    for (DISPID quiet : {DISPID_OnInitDevice, DISPID_OnStartDevice, DISPID_OnStopDevice}) {
      m_sink->On(quiet, [](std::vector<Variant>&) { return S_OK; });
    }
    // Advising comes after the handlers are set, so the first event already finds its handler.
    const HRESULT hr = AdviseSink(m_manager.Get(), _IVlmHandsetEvents::kIid, static_cast<IDispatch*>(m_sink.Get()), &m_cookie);
    if (FAILED(hr)) {
      // A zero cookie makes Unsubscribe skip the unadvise. The manager is kept, so buttons can
      // still be pressed although no events come in.
      m_cookie = 0;
      Velmora::LogLine(Velmora::kLogError, "CCipcPlugin::attach") << "Advise of the handset events FAILED: 0x" << HrText(hr, true);
    }
  }
  // May run more than once, since the cookie and both pointers are cleared. The unadvise goes
  // through the manager and therefore has to come before the manager is reset.
  void Unsubscribe() {
    if (m_manager && m_cookie != 0) UnadviseSink(m_manager.Get(), _IVlmHandsetEvents::kIid, m_cookie);
    m_cookie = 0;
    m_sink.Reset();
    m_manager.Reset();
  }
  const ComPtr<IDispatch>& Manager() const { return m_manager; }

 private:
  CCipcPlugin* m_owner;
  ComPtr<IDispatch> m_manager;
  ComPtr<DispatchSink> m_sink;
  DWORD m_cookie = 0;
};

// The registered message number is what the worker's loop uses to tell the plug-in's records from
// other messages of its thread.
CCipcPlugin::CCipcPlugin() : m_message(Platform::RegisterWindowMessage(u"INTERNAL_MSG")) { ++s_live; }

// The timers' callbacks hold this object and post through it, so they are stopped before its
// members go.
CCipcPlugin::~CCipcPlugin() {
  --s_live;
  m_ringerOnTimer.Stop();
  m_elapsedTimer.Stop();
  m_moveAudioTimer.Stop();
  m_dtmfTimer.Stop();
}

void CCipcPlugin::Log(int level, const char* function, const std::string& text) {
  Velmora::GetLogger()(level, text.c_str(), function, Velmora::kLogExtra);
}

std::string CCipcPlugin::StateString() {
  std::string text = std::string(" : ring=") + Bool01(m_ring) + ", offhook=" + Bool01(m_offhook) + ", speaker=" + Bool01(m_speaker);
  for (const CIPCCall& call : m_calls.GetItems()) text += " , " + CallText(call);
  return text;
}

// ---- IPlugin ----

namespace {
// The process watcher: a released plug-in is not found, so its events are dropped.
void ProcessWatcher(int event, const char16_t*, int, void*) {
  Velmora::Singleton<CCipcPlugin>::WithInstance([&](CCipcPlugin& plugin) { plugin.OnProcessEvent(event); });
}
}  // namespace

// The host's logger is installed early so that later failures reach its log. The worker is started
// before the process watcher is added, because the watcher's events are posted to it. A worker
// left over from an exit that timed out is not started a second time. The answer is 0 even when an
// exception was caught and logged.
int CCipcPlugin::init(ISessionManager* sessionManager, ISessionManagerInt* host) {
  Log(Velmora::kLogInfo, "CCipcPlugin::init", "CCipcPlugin::init()");
  try {
    m_sessionManager = sessionManager;
    m_host = host;
    if (host != nullptr) Velmora::SetLogger(host->getLogCallback());
    RegisterHandsetInterfaces();
    if (!m_worker) m_worker = Velmora::PluginWorker::Start([this](Velmora::PluginWorker& worker) { ThreadProcessor(worker); });
    m_started = true;
    if (host != nullptr) host->addProcessWatcher(Velmora::kProcessNameCommunicatorK9.c_str(), &ProcessWatcher);
  } catch (const std::exception& error) {
    Velmora::LogLine(1, "CCipcPlugin::init") << "CCipcPlugin::init() : " << error.what();
  }
  return 0;
}

// The watcher is removed first, so that no new process event is queued behind the exit record.
// kExit waits its turn after the records already queued, and the worker then detaches on its own
// thread before the loop ends.
int CCipcPlugin::exit() {
  Log(Velmora::kLogInfo, "CCipcPlugin::exit", "CCipcPlugin::exit()");
  if (m_host != nullptr) m_host->removeProcessWatcher(Velmora::kProcessNameCommunicatorK9.c_str(), &ProcessWatcher);
  const std::shared_ptr<Velmora::PluginWorker> worker = m_worker;
  bool ended = true;
  if (worker) {
    Post(std::make_unique<Internal>(kExit));
    ended = worker->WaitForEnd(std::chrono::milliseconds(ExitWaitMs()));
  }
  m_ringerOnTimer.Stop();
  m_elapsedTimer.Stop();
  m_moveAudioTimer.Stop();
  m_dtmfTimer.Stop();
  m_started = false;
  if (!ended) {
    // The worker is not ended by force; what it uses stays as it is (it keeps the plug-in).
    Log(Velmora::kLogError, "CCipcPlugin::exit", "CCipcPlugin::exit() : the worker thread did not end within 10000 ms");
    return 0;
  }
  // The worker has ended, so its members can be cleared from this thread. With m_worker empty, a
  // later init starts a new worker, and the counter begins at 0 again.
  m_worker.reset();
  m_receiver.reset();
  m_manager.Reset();
  m_callCounter = 0;
  m_calls.Clear();
  return 0;
}

void CCipcPlugin::Release(CCipcPlugin* plugin) {
  if (plugin == nullptr) return;
  if (plugin->m_started) plugin->exit();
  // A worker still running keeps the plug-in and deletes it at its end.
  const std::shared_ptr<Velmora::PluginWorker> worker = plugin->m_worker;
  // When exit succeeded, m_worker is empty and the plug-in is deleted here. Otherwise the worker
  // is offered the deletion: a true answer leaves it to this line, a false one means that the
  // worker will run the lambda. The local shared pointer keeps the worker alive while the plug-in
  // and its m_worker are destroyed.
  if (!worker || worker->Release([plugin] { delete plugin; })) delete plugin;
}

// The length counts char16_t units and must have room for the terminator, so a name of 10 units
// needs 11. When the name does not fit, the answer is 1 and the buffer stays untouched; nothing is
// cut short.
int CCipcPlugin::getPluginName(char16_t* buffer, int length) {
  const std::u16string& name = Velmora::kDisplayNameCiscoIpCommunicator;
  if (buffer == nullptr || length <= 0 || name.size() + 1 > static_cast<std::size_t>(length)) return 1;
  std::copy(name.begin(), name.end(), buffer);
  buffer[name.size()] = 0;
  return 0;
}

// ---- runtime events and posts ----

bool CCipcPlugin::Post(std::unique_ptr<Internal> record) {
  // release() gives the record up; the worker frees it with FreePostedRecord after handling it or
  // when it empties the queue at its end.
  return Velmora::PostRecord(m_workerThreadId, m_message, record.release());
}

void CCipcPlugin::PostKind(int kind) { Post(std::make_unique<Internal>(kind)); }

// Called by the runtime on its own thread, so it just copies the arguments and posts them.
// RuntimeCallState acts on the copy later, on the worker. The answer is true whatever became of
// the post.
bool CCipcPlugin::OnCallStateChanged(const CallStateEventArgs& args) {
  Log(Velmora::kLogDebug, "CCipcPlugin::OnCallStateChanged", "CCipcPlugin::OnCallStateChanged() : In StateString = ");
  auto record = std::make_unique<Internal>(kCallState);
  record->state = std::make_unique<CallStateEventArgs>(args);
  record->callId = args.callId;
  Post(std::move(record));
  Log(Velmora::kLogDebug, "CCipcPlugin::OnCallStateChanged", "CCipcPlugin::OnCallStateChanged() : Out of; StateString = ");
  return true;
}

// Follows the same path as OnCallStateChanged; the worker's CallRequest picks the copy up and
// starts the dialling.
bool CCipcPlugin::OnCallRequest(const CallRequestEventArgs& args) {
  Log(Velmora::kLogDebug, "CCipcPlugin::OnCallRequest", "CCipcPlugin::OnCallRequest() : StateString = ");
  auto record = std::make_unique<Internal>(kCallRequest);
  record->request = std::make_unique<CallRequestEventArgs>(args);
  Post(std::move(record));
  return true;
}

// An event of 0 leads to attach and any other value to detach. Neither runs here, because the
// handset object has to be created and released on the worker's thread.
void CCipcPlugin::OnProcessEvent(int event) {
  Log(Velmora::kLogInfo, "CCipcPlugin::ProcWatcher_Callback", "CCipcPlugin::ProcWatcher_Callback()");
  PostKind(event == 0 ? kProcessStarted : kProcessEnded);
}

// ---- the worker ----

void CCipcPlugin::ThreadProcessor(Velmora::PluginWorker& worker) {
  Velmora::SetThreadName(0xFFFFFFFF, "CCipcPlugin");
  // The queue and the thread id must both be in place before Ready() announces the worker, since
  // Post addresses its records to this thread.
  Platform::ThreadMessageQueue queue;
  m_workerThreadId = Platform::CurrentThreadId();
  worker.Ready();
  const HRESULT apartment = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  Platform::ThreadMessage message;
  while (queue.GetMessage(message) != 0) {
    if (message.message != m_message) {
      // A single-threaded apartment relies on its thread to pump messages, so whatever is not a
      // record of the plug-in is dispatched and not dropped.
      Platform::DispatchMessage(message);
      continue;
    }
    // lParam holds a pointer to the PostedRecord base, so it is turned back into that type first
    // and then cast down. A direct cast to Internal would be wrong if the base did not start at
    // the same address.
    auto* record = static_cast<Internal*>(reinterpret_cast<Velmora::PostedRecord*>(message.lParam));
    if (record->kind == kExit) {
      // The record is freed here because the break below passes by the free at the end of the
      // loop. Detaching now releases the handset on the thread that created it, with the apartment
      // still open.
      Velmora::FreePostedRecord(message);
      if (m_attached) detach();
      break;
    }
    // A handler's exception is logged and the loop goes on.
    try {
      Handle(*record);
    } catch (const std::exception& error) {
      Velmora::LogLine(Velmora::kLogError, "CCipcPlugin::ThreadProcessor") << "CCipcPlugin::ThreadProcessor() : " << error.what();
    } catch (...) {
      Log(Velmora::kLogError, "CCipcPlugin::ThreadProcessor", "CCipcPlugin::ThreadProcessor() : unknown exception");
    }
    Velmora::FreePostedRecord(message);
  }
  // Records still queued are freed.
  while (queue.PeekMessage(message, Platform::PM_REMOVE)) Velmora::FreePostedRecord(message);
  m_workerThreadId = 0;
  // COM pointers have to be released before CoUninitialize closes the apartment they belong to.
  m_receiver.reset();
  m_manager.Reset();
  // CoInitializeEx must be balanced whenever it succeeded, and S_FALSE counts as success too.
  if (SUCCEEDED(apartment)) CoUninitialize();
}

void CCipcPlugin::Handle(Internal& record) {
  // The table is indexed by the record's kind, so its order must follow the values of the kind
  // constants. A null entry means that no line is logged here. kDialDtmf serves as the last valid
  // index, so a kind added after it needs both a new entry and a new bound.
  static const char* const texts[] = {nullptr,       nullptr,         nullptr,          nullptr,      nullptr,
                                      "Ringer Off",  "Ringer On",     "Mute Off",       "Mute On",    "Hook Off",
                                      "Hook On",     "Speaker Off",   "Speaker On",     "Internal Ringer On",
                                      "Internal Ringer Off", nullptr, "Transfer Audio to Headset", nullptr,
                                      "Dial DTMF number"};
  if (record.kind > 0 && record.kind <= kDialDtmf && texts[record.kind] != nullptr) {
    Log(Velmora::kLogDebug, "CCipcPlugin::ThreadProcessor", std::string("CCipcPlugin::ThreadProcessor() : ") + texts[record.kind]);
  }
  switch (record.kind) {
    case kCallState:
      if (record.state) RuntimeCallState(*record.state);
      break;
    case kProcessStarted: attach(); break;
    case kProcessEnded: detach(); break;
    case kRingerOff: OnRingerOff(); break;
    case kRingerOn: OnRingerOn(); break;
    case kMuteOff: OnMuteOff(); break;
    case kMuteOn: OnMuteOn(); break;
    case kOffHook: OnDeviceOffHook(); break;
    case kOnHook: OnDeviceOnHook(); break;
    case kSpeakerOff: OnSpeakerOff(); break;
    case kSpeakerOn: OnSpeakerOn(); break;
    case kInternalRingerOn: internalRingerOn(); break;
    case kInternalRingerOff: internalRingerOff(); break;
    case kCallRequest:
      if (record.request) CallRequest(*record.request);
      break;
    case kMoveAudio: TransferAudioToHeadset(); break;
    case kTerminateCall:
      // Posted by Terminate as a record of its own, so the hang-up press comes after the records
      // that were already waiting. By then a detach may have taken the manager, hence the test.
      if (m_manager) {
        Log(Velmora::kLogDebug, "CCipcPlugin::ThreadProcessor", "CCipcPlugin::ThreadProcessor() : TERMINATE_CIPC_CALL");
        std::lock_guard<std::recursive_mutex> guard(m_stateLock);
        Press(DISPID_HookSwitchDown);
      }
      break;
    case kDialDtmf: dialDTMF(); break;
    default: break;
  }
}

// ---- attach and detach ----

void CCipcPlugin::attach() {
  if (m_attached) {
    // A second softphone start while attached keeps the binding it has (no second session).
    Log(Velmora::kLogInfo, "CCipcPlugin::attach", "CCipcPlugin::attach() : already attached");
    return;
  }
  auto receiver = std::make_unique<Receiver>(this);
  try {
    ComPtr<IDispatch> manager;
    // CLSCTX_LOCAL_SERVER means that the handset object lives in another process. If it cannot be
    // created, the error is logged, the receiver stays without a manager and attach goes on.
    const HRESULT hr = CoCreateInstance(CLSID_VlmHandset, nullptr, CLSCTX_LOCAL_SERVER, IHidDeviceManager::kIid, manager.PutVoid());
    if (SUCCEEDED(hr) && manager) {
      receiver->Subscribe(manager);
    } else {
      Velmora::LogLine(Velmora::kLogError, "CCipcPlugin::attach") << "the handset object cannot be created: 0x" << HrText(hr, true);
    }
  } catch (const std::exception& error) {
    Log(Velmora::kLogError, "CCipcPlugin::attach", error.what());
  }
  Log(Velmora::kLogInfo, "CCipcPlugin::attach", "CCipcPlugin::attach()");
  {
    std::lock_guard<std::recursive_mutex> guard(m_stateLock);
    // A new softphone process begins with no speaker, ring, hook or mute state, whatever the last
    // one left behind. Call numbers start over as well.
    m_speaker = m_ring = m_offhook = m_mute = false;
    m_attached = false;
    m_callCounter = 0;
  }
  m_receiver = std::move(receiver);
  m_manager = m_receiver->Manager();
  if (m_manager) {
    // Init is invoked after Subscribe, so the events it may raise find their handlers.
    InvokeDispatch(m_manager.Get(), DISPID_Init, DISPATCH_METHOD, {});
    const auto failed = [&](const char* text) { Log(Velmora::kLogError, "CCipcPlugin::attach", text); };
    // The steps build on each other: registerSession supplies m_session, which registering the
    // callback and fetching the command object both need. A failed step is logged and the next one
    // is still tried, which is why each tests its own pointers.
    if (m_host == nullptr || m_host->registerSession(Velmora::kDisplayNameCiscoIpCommunicator.c_str(), kPluginId, &m_session) != 0) {
      failed("CCipcPlugin::attach() : registerSession FAILED");
    }
    if (m_session == nullptr || m_session->registerCallback(this) != 0) failed("CCipcPlugin::attach() : registerCallback FAILED");
    if (m_sessionManager == nullptr || m_sessionManager->setPluginStatus(kPluginId, 2) != 0) {
      failed("CCipcPlugin::attach() : setActive FAILED");
    }
    if (m_session == nullptr || m_session->getCallCommand(&m_callCommand) != 0) {
      // Null is the mark the handlers look for: they test m_callCommand before using it and log an
      // error when it is missing.
      m_callCommand = nullptr;
      failed("CCipcPlugin::attach() : getCallCommand FAILED");
    }
  } else {
    Log(Velmora::kLogError, "CCipcPlugin::attach", "CCipcPlugin::attach() : a pointer for CIPC Hid Device Manager is empty.");
  }
  {
    std::lock_guard<std::recursive_mutex> guard(m_stateLock);
    // Set even if the manager is empty or a step failed. A further process start is then ignored
    // until detach has cleared the flag, after which attach tries everything again.
    m_attached = true;
  }
  Log(Velmora::kLogInfo, "CCipcPlugin::attach", "CCipcPlugin::attach() : Out of;  attached = 1");
}

void CCipcPlugin::detach() {
  Log(Velmora::kLogInfo, "CCipcPlugin::detach", "CCipcPlugin::detach()");
  Log(Velmora::kLogDebug, "CCipcPlugin::detach", std::string("CCipcPlugin::detach() : attached_= ") + (m_attached ? "true" : "false"));
  // Makes a second detach harmless, for instance a process end followed by the exit record, or a
  // process end without a start before it.
  if (!m_attached) return;
  {
    std::lock_guard<std::recursive_mutex> guard(m_stateLock);
    // The handset goes before the session, so its events stop before the objects they would be
    // reported to are released.
    m_attached = false;
    m_callCounter = 0;
    m_receiver.reset();  // unsubscribes and lets the handset go
    m_manager.Reset();
  }
  if (m_sessionManager != nullptr) m_sessionManager->setPluginStatus(kPluginId, 5);
  if (m_session != nullptr) {
    // The callback is withdrawn while the session still exists, then the session is unregistered
    // and released. Setting the pointers to null sends handlers that run later down their logged
    // error path.
    m_session->unregisterCallback(this);
    if (m_sessionManager != nullptr) m_sessionManager->unregisterSession(m_session);
    m_session->release();
    m_session = nullptr;
  }
  if (m_callCommand != nullptr) {
    m_callCommand->release();
    m_callCommand = nullptr;
  }
}

// ---- calls, hook, speaker and audio ----

HRESULT CCipcPlugin::Press(DISPID button, std::vector<Variant> args) {
  // Without a handset, after a failed creation or a detach, the press does nothing and answers
  // E_POINTER.
  if (!m_manager) return E_POINTER;
  return InvokeDispatch(m_manager.Get(), button, DISPATCH_METHOD, std::move(args));
}

// Hands out the front call and moves it to the back of the queue. With calls 1 and 2 queued it
// gives 1 and leaves 2, 1, so the next rotation gives 2; with one call the queue looks the same
// afterwards. The lock is held over both steps, so the call is not missing from the queue for
// other holders of it. An empty queue gives false.
bool CCipcPlugin::RotateFront(CIPCCall& out) {
  std::lock_guard<std::recursive_mutex> guard(m_stateLock);
  if (!m_calls.DequeueNonblocking(out)) return false;
  m_calls.Enqueue(out);
  return true;
}

// A new ring first hangs up every queued call and then arms a timer; the new call is not queued
// until that timer's record reaches internalRingerOn. A timer already running is left alone, so
// two ringer-on events within its 100 ms lead to one incoming call.
void CCipcPlugin::OnRingerOn() {
  Log(Velmora::kLogDebug, "CCipcPlugin::OnRingerOn", "CCipcPlugin::OnRingerOn() : In; StateString = " + StateString());
  m_offhook = false;
  TerminateAllCalls();
  if (!m_ringerOnTimer.IsRunning()) m_ringerOnTimer.StartOnce([this] { PostKind(kInternalRingerOn); }, kRingerOnMs);
  Log(Velmora::kLogDebug, "CCipcPlugin::OnRingerOn", "CCipcPlugin::OnRingerOn() : Out of; StateString = " + StateString());
}

void CCipcPlugin::OnRingerOff() {
  Log(Velmora::kLogDebug, "CCipcPlugin::OnRingerOff", "CCipcPlugin::OnRingerOff() : In; StateString = " + StateString());
  m_ringerOnTimer.Stop();  // a ringer on for less than 100 ms reports no call
  // The 3000 ms count from the first ringer-off event; later ones do not extend a timer that is
  // already running.
  if (!m_elapsedTimer.IsRunning()) m_elapsedTimer.StartOnce([this] { PostKind(kInternalRingerOff); }, kElapsedMs);
  Log(Velmora::kLogDebug, "CCipcPlugin::OnRingerOff", "CCipcPlugin::OnRingerOff() : Out of; StateString = " + StateString());
}

void CCipcPlugin::internalRingerOn() {
  Log(Velmora::kLogDebug, "CCipcPlugin::internalRingerOn", "CCipcPlugin::internalRingerOn() : In; StateString = " + StateString());
  // The counter is raised before use, so after attach has set it to 0 the first call gets cid 1.
  // Calls placed from the phone draw their numbers from the same counter.
  const CIPCCall call{CIPCCall::Ringing, true, ++m_callCounter};
  {
    std::lock_guard<std::recursive_mutex> guard(m_stateLock);
    m_ring = true;
    m_calls.Enqueue(call);
  }
  if (m_callCommand == nullptr) {
    Log(Velmora::kLogError, "CCipcPlugin::internalRingerOn", "CCipcPlugin::internalRingerOn() : callCommand is NULL");
    return;
  }
  Log(Velmora::kLogInfo, "CCipcPlugin::internalRingerOn",
      "CCipcPlugin::internalRingerOn() : _session IncomingCall cid = " + CallText(call) + " tospeaker=" + Bool01(m_speaker));
  Velmora::CallID id(call.cid);
  // The last argument tells the runtime whether the audio starts on the speaker. The call was
  // queued before this report, so a later off-hook event finds it Ringing and answers it.
  m_callCommand->IncomingCall(&id, nullptr, 0, m_speaker ? 1 : 0);
  Log(Velmora::kLogInfo, "CCipcPlugin::internalRingerOn", "CCipcPlugin::internalRingerOn() : call muteCall(false)");
  m_callCommand->MuteCall(false);
  Log(Velmora::kLogDebug, "CCipcPlugin::internalRingerOn", "CCipcPlugin::internalRingerOn() : Out of; StateString = " + StateString());
}

void CCipcPlugin::internalRingerOff() {
  Log(Velmora::kLogDebug, "CCipcPlugin::internalRingerOff", "CCipcPlugin::internalRingerOff() : StateString = " + StateString());
  // Cleared even when the method returns early, because UpdateAudio does not place a new speaker
  // call while m_ring is set.
  m_ring = false;
  if (m_offhook || m_speaker) return;  // the call was taken
  if (m_calls.getCount() == 0) return;
  {
    std::lock_guard<std::recursive_mutex> guard(m_stateLock);
    CIPCCall call;
    // This looks at the front call alone. If it is Ringing it is reported as ended and stays out
    // of the queue; in another state it is put back, at the end.
    if (m_calls.DequeueNonblocking(call)) {
      if (call.state == CIPCCall::Ringing) {
        Log(Velmora::kLogInfo, "CCipcPlugin::internalRingerOff",
            "CCipcPlugin::internalRingerOff() : TerminateCall because call is ringing when timer elapsed; cid = " + CallText(call));
        if (m_callCommand == nullptr) {
          Log(Velmora::kLogError, "CCipcPlugin::internalRingerOff", "CCipcPlugin::internalRingerOff() : callCommand is NULL");
          return;
        }
        Velmora::CallID id(call.cid);
        m_callCommand->TerminateCall(&id);
        m_speaker = m_ring = m_offhook = m_mute = false;
      } else {
        m_calls.Enqueue(call);
      }
    }
  }
  Log(Velmora::kLogDebug, "CCipcPlugin::internalRingerOff", "CCipcPlugin::internalRingerOff() : Out of; StateString = " + StateString());
}

// Empties the queue, with one HookSwitchDown press and one TerminateCall for each call. It empties
// even if m_callCommand is null, in which case the runtime is not told. m_offhook is not changed
// here; OnRingerOn has cleared it beforehand.
void CCipcPlugin::TerminateAllCalls() {
  Log(Velmora::kLogDebug, "CCipcPlugin::TerminateAllCalls", "CCipcPlugin::TerminateAllCalls() : In");
  std::lock_guard<std::recursive_mutex> guard(m_stateLock);
  CIPCCall call;
  while (m_calls.DequeueNonblocking(call)) {
    Log(Velmora::kLogInfo, "CCipcPlugin::TerminateAllCalls", "CCipcPlugin::TerminateAllCalls() : CIPC_manager_ HookSwitchDown.");
    Press(DISPID_HookSwitchDown);
    Log(Velmora::kLogInfo, "CCipcPlugin::TerminateAllCalls",
        "CCipcPlugin::TerminateAllCalls() : TerminateCall because they're too many(?); call = " + CallText(call));
    if (m_callCommand != nullptr) {
      Velmora::CallID id(call.cid);
      m_callCommand->TerminateCall(&id);
    }
    m_speaker = m_ring = m_mute = false;
  }
  Log(Velmora::kLogDebug, "CCipcPlugin::TerminateAllCalls", "CCipcPlugin::TerminateAllCalls() : Out");
}

// Called when the speaker is switched on while already on. A full pass leaves the queue empty:
// Connected calls are hung up and reported, while others leave it without a report.
void CCipcPlugin::TerminateAllConnectedCalls() {
  Log(Velmora::kLogDebug, "CCipcPlugin::TerminateAllConnectedCalls", "CCipcPlugin::TerminateAllConnectedCalls() : In");
  std::lock_guard<std::recursive_mutex> guard(m_stateLock);
  const int count = m_calls.getCount();
  for (int i = 0; i < count; ++i) {
    CIPCCall call;
    if (!m_calls.DequeueNonblocking(call)) break;
    if (call.state != CIPCCall::Connected) continue;  // dropped
    Log(Velmora::kLogInfo, "CCipcPlugin::TerminateAllConnectedCalls", "CIPC_manager_ HookSwitchDown.");
    Press(DISPID_HookSwitchDown);
    Log(Velmora::kLogInfo, "CCipcPlugin::TerminateAllConnectedCalls",
        "_session TerminateCall in TerminateAllConnectedCalls because there are too many(?). cid=" + std::to_string(call.cid));
    if (m_callCommand == nullptr) {
      Log(Velmora::kLogError, "CCipcPlugin::TerminateAllConnectedCalls", "CCipcPlugin::TerminateAllConnectedCalls() : callCommand is NULL");
      return;
    }
    Velmora::CallID id(call.cid);
    m_callCommand->TerminateCall(&id);
    m_speaker = m_ring = m_mute = false;
  }
  Log(Velmora::kLogDebug, "CCipcPlugin::TerminateAllConnectedCalls", "CCipcPlugin::TerminateAllConnectedCalls() : Out");
}

void CCipcPlugin::OnDeviceOffHook() {
  if (m_callCommand == nullptr) {
    Log(Velmora::kLogError, "CCipcPlugin::OnDeviceOffHook", "CCipcPlugin::OnDeviceOffHook() : callCommand is NULL");
    return;
  }
  Log(Velmora::kLogDebug, "CCipcPlugin::OnDeviceOffHook", "CCipcPlugin::OnDeviceOffHook() : In; StateString = " + StateString());
  // Unmutes on the change from on hook to off hook; a repeated off-hook event leaves the mute
  // state of the running call alone.
  if (!m_offhook) {
    Log(Velmora::kLogDebug, "CCipcPlugin::OnDeviceOffHook", "CCipcPlugin::OnDeviceOffHook() : call muteCall(nullptr, false)");
    m_callCommand->MuteCall(false);
  }
  m_offhook = true;
  UpdateActive();
  Log(Velmora::kLogDebug, "CCipcPlugin::OnDeviceOffHook", "CCipcPlugin::OnDeviceOffHook() : Out of; StateString = " + StateString());
}

// The flag has to change before UpdateActive, which decides from it. If the speaker is off, the
// front call ends; if it is on, a Connected front call lives on there.
void CCipcPlugin::OnDeviceOnHook() {
  Log(Velmora::kLogDebug, "CCipcPlugin::OnDeviceOnHook", "CCipcPlugin::OnDeviceOnHook() : In; StateString = " + StateString());
  m_offhook = false;
  UpdateActive();
  Log(Velmora::kLogDebug, "CCipcPlugin::OnDeviceOnHook", "CCipcPlugin::OnDeviceOnHook() : Out of; StateString = " + StateString());
}

// Compares the hook and speaker flags with the front call and tells the runtime what follows. With
// either flag set, a Ringing front call is answered and an empty queue means a new outgoing call;
// with both clear, the front call is ended. Example: call 3 is Ringing and the handset is lifted,
// so AnsweredCall goes out for 3, the call becomes Connected, its audio is routed to the headset
// and the move-audio timer starts.
void CCipcPlugin::UpdateActive() {
  if (m_callCommand == nullptr) {
    Log(Velmora::kLogError, "CCipcPlugin::UpdateActive", "CCipcPlugin::UpdateActive() : callCommand is NULL");
    return;
  }
  Log(Velmora::kLogDebug, "CCipcPlugin::UpdateActive", "CCipcPlugin::UpdateActive() : In StateString = " + StateString());
  if (m_offhook || m_speaker) {
    CIPCCall front;
    // Peek leaves the call in the queue. What it fills is a local copy, whose state stays Ringing
    // after the queued call has been changed below.
    if (m_calls.getCount() != 0 && m_calls.Peek(front)) {
      if (front.state == CIPCCall::Ringing) {
        Log(Velmora::kLogInfo, "CCipcPlugin::UpdateActive", "CCipcPlugin::UpdateActive() : AnsweredCall;  cid = " + CallText(front));
        Velmora::CallID id(front.cid);
        m_callCommand->AnsweredCall(&id);
        {
          std::lock_guard<std::recursive_mutex> guard(m_stateLock);
          CIPCCall taken;
          // The state is changed by taking the call out, editing the copy and queueing it again,
          // so an answered call moves to the back of the queue.
          if (m_calls.DequeueNonblocking(taken)) {
            taken.state = CIPCCall::Connected;
            m_calls.Enqueue(taken);
          }
        }
        StartMoveAudioTimer();
      }
      // While the speaker is on, the route is left as it is; the timer's TransferAudioToHeadset
      // moves the audio later. Route 0 is the headset.
      if (!m_speaker) {
        Log(Velmora::kLogInfo, "CCipcPlugin::UpdateActive", "CCipcPlugin::UpdateActive() : SetAudioRoute to headset;  cid = " + CallText(front));
        Velmora::CallID id(front.cid);
        m_callCommand->SetAudioRoute(&id, 0);
      }
    } else {
      // A call placed from the softphone.
      const CIPCCall call{CIPCCall::Outgoing, false, ++m_callCounter};
      {
        std::lock_guard<std::recursive_mutex> guard(m_stateLock);
        m_calls.Enqueue(call);
      }
      Log(Velmora::kLogInfo, "CCipcPlugin::UpdateActive",
          "CCipcPlugin::UpdateActive() : OutgoingCall;  cid = " + CallText(call) + "; ToSpeaker = " + Bool01(m_speaker));
      Velmora::CallID id(call.cid);
      // CallRequest leaves the contact when the runtime asked for the call; for a number dialled
      // on the phone itself the pointer is null. It is reset straight afterwards so that the next
      // call does not carry the same contact.
      m_callCommand->OutgoingCall(&id, m_pendingContact.get(), m_speaker ? 1 : 0);
      m_pendingContact.reset();
      Log(Velmora::kLogDebug, "CCipcPlugin::UpdateActive", "CCipcPlugin::UpdateActive() : call muteCall(false)");
      m_callCommand->MuteCall(false);
      StartMoveAudioTimer();
    }
  } else {
    CIPCCall call;
    bool taken = false;
    {
      std::lock_guard<std::recursive_mutex> guard(m_stateLock);
      // The call is taken under the lock, but the report to the runtime is made after the lock has
      // been let go.
      taken = m_calls.DequeueNonblocking(call);
    }
    if (taken) {
      Log(Velmora::kLogInfo, "CCipcPlugin::UpdateActive",
          "CCipcPlugin::UpdateActive() : TerminateCall in UpdateActive because no active call;  cid = " + CallText(call));
      Velmora::CallID id(call.cid);
      m_callCommand->TerminateCall(&id);
    }
  }
  Log(Velmora::kLogDebug, "CCipcPlugin::UpdateActive", "CCipcPlugin::UpdateActive() : Out of StateString = " + StateString());
}

void CCipcPlugin::OnSpeakerOn() {
  Log(Velmora::kLogDebug, "CCipcPlugin::OnSpeakerOn", "CCipcPlugin::OnSpeakerOn() : In; StateString = " + StateString());
  // A speaker-on event while the speaker is already on makes room for a new call: the Connected
  // ones are hung up first, so UpdateAudio can find an empty queue. That step may clear m_speaker,
  // which is set again below.
  if (m_speaker) TerminateAllConnectedCalls();
  m_offhook = false;
  m_speaker = true;
  UpdateAudio(1);
  Log(Velmora::kLogDebug, "CCipcPlugin::OnSpeakerOn", "CCipcPlugin::OnSpeakerOn() : Out of; StateString = " + StateString());
}

void CCipcPlugin::OnSpeakerOff() {
  Log(Velmora::kLogDebug, "CCipcPlugin::OnSpeakerOff", "CCipcPlugin::OnSpeakerOff() : In; StateString = " + StateString());
  UpdateAudio(0);
  Log(Velmora::kLogDebug, "CCipcPlugin::OnSpeakerOff", "CCipcPlugin::OnSpeakerOff() : Out of; StateString = " + StateString());
}

// Direction 1 is the speaker and 0 the headset. A queued call is routed, and answered if it is
// Ringing; then either a new speaker call is placed or the current call is ended. Example:
// direction 0 arrives with the handset on hook and call 2 Connected, so no route is set,
// TerminateCall goes out for 2 and it leaves the queue.
void CCipcPlugin::UpdateAudio(int direction) {
  Log(Velmora::kLogDebug, "CCipcPlugin::UpdateAudio",
      "CCipcPlugin::UpdateAudio() : Audio = " + std::to_string(direction) + " In StateString = " + StateString());
  m_speaker = direction == 1;
  CIPCCall current;
  // RotateFront leaves the call in the queue, and the answer is kept in hasCall because the code
  // below needs to know whether there was a call before a new one is added.
  const bool hasCall = m_calls.getCount() != 0 && RotateFront(current);
  if (m_callCommand == nullptr) {
    Log(Velmora::kLogError, "CCipcPlugin::UpdateAudio", "CCipcPlugin::UpdateAudio() : callCommand is NULL");
    return;
  }
  if (hasCall) {
    Log(Velmora::kLogInfo, "CCipcPlugin::UpdateAudio",
        "CCipcPlugin::UpdateAudio() : SetAudioRoute ; cid = " + CallText(current) + " dir = " + std::to_string(direction));
    Velmora::CallID id(current.cid);
    // With the speaker off and the handset on hook there is nowhere to route to, and the branch at
    // the end is going to end the call.
    if (m_speaker || m_offhook) m_callCommand->SetAudioRoute(&id, direction);
    if (current.state == CIPCCall::Ringing) {
      Log(Velmora::kLogInfo, "CCipcPlugin::UpdateAudio", "CCipcPlugin::UpdateAudio() : AnsweredCall ; cid = " + CallText(current));
      {
        std::lock_guard<std::recursive_mutex> guard(m_stateLock);
        CIPCCall taken;
        if (m_calls.DequeueNonblocking(taken)) {
          taken.state = CIPCCall::Connected;
          m_calls.Enqueue(taken);
        }
      }
      m_callCommand->AnsweredCall(&id);
      StartMoveAudioTimer();
    }
  }
  if (m_speaker) {
    // A ring in progress or a call still queued keeps a speaker-on event from being taken for a
    // new outgoing call.
    if (!m_ring && m_calls.getCount() == 0) {
      // A call placed on the speaker.
      const CIPCCall call{CIPCCall::Connected, false, ++m_callCounter};
      {
        std::lock_guard<std::recursive_mutex> guard(m_stateLock);
        m_calls.Enqueue(call);
      }
      Log(Velmora::kLogInfo, "CCipcPlugin::UpdateAudio", "CCipcPlugin::UpdateAudio() : OutgoingCall (tospeaker); cid = " + CallText(call));
      Velmora::CallID id(call.cid);
      m_callCommand->OutgoingCall(&id, m_pendingContact.get(), 1);
      m_pendingContact.reset();
      Log(Velmora::kLogDebug, "CCipcPlugin::UpdateAudio", "CCipcPlugin::UpdateAudio() : call muteCall(false)");
      m_callCommand->MuteCall(false);
      StartMoveAudioTimer();
    }
  } else if (!m_offhook && hasCall) {
    Log(Velmora::kLogInfo, "CCipcPlugin::UpdateAudio",
        "CCipcPlugin::UpdateAudio() : TerminateCall in UpdateAudio because speaker=false, hook=false; cid = " + CallText(current));
    Velmora::CallID id(current.cid);
    m_callCommand->TerminateCall(&id);
    // The rotation above put the call back in the queue, so it has to be removed by value once its
    // end has been reported.
    m_calls.Remove(current);
  }
  Log(Velmora::kLogDebug, "CCipcPlugin::UpdateAudio", "CCipcPlugin::UpdateAudio() : Out of; StateString = " + StateString());
}

// Answering and placing a call both end up here. A timer already running is left alone, so several
// requests within 200 ms lead to one kMoveAudio record. The lock keeps the test and the start
// together.
void CCipcPlugin::StartMoveAudioTimer() {
  std::lock_guard<std::mutex> guard(m_moveAudioLock);
  if (m_moveAudioTimer.IsRunning()) return;
  m_moveAudioTimer.Stop();
  m_moveAudioTimer.StartOnce([this] { PostKind(kMoveAudio); }, kMoveAudioMs);
}

void CCipcPlugin::TransferAudioToHeadset() {
  Log(Velmora::kLogInfo, "CCipcPlugin::TransferAudioToHeadset", "In TransferAudioToHeadset. CIPC_manager_ HookSwitchUp.");
  {
    std::lock_guard<std::recursive_mutex> guard(m_stateLock);
    Press(DISPID_HookSwitchUp);
  }
  m_speaker = false;
  // The flags are set by hand before the audio is updated. With m_offhook true, UpdateAudio(0)
  // routes the current call to the headset; were it still false, the same call would be ended as
  // one with neither speaker nor handset.
  m_offhook = true;
  UpdateAudio(0);
  Log(Velmora::kLogInfo, "CCipcPlugin::TransferAudioToHeadset", "Out TransferAudioToHeadset");
}

void CCipcPlugin::RuntimeCallState(const CallStateEventArgs& record) {
  const char* const function = "CCipcPlugin::ThreadProcessor";
  switch (record.callState) {
    case 1:
      Log(Velmora::kLogDebug, function, "CCipcPlugin::ThreadProcessor() : Call State-Accept Call");
      if (m_manager) {
        Log(Velmora::kLogInfo, function, "CCipcPlugin::ThreadProcessor() : CIPC_manager.HookSwitchUp().");
        // Accepting presses the button and leaves the queue alone. The call is marked Connected
        // when an off-hook event from the handset reaches UpdateActive.
        Press(DISPID_HookSwitchUp);
      } else {
        Log(Velmora::kLogError, function, "CCipcPlugin::ThreadProcessor() : CIPC_manager is NULL.");
      }
      break;
    case 2:
      Log(Velmora::kLogDebug, function, "CCipcPlugin::ThreadProcessor() : Call State-Terminate Call");
      Terminate();
      break;
    case 8:
      Log(Velmora::kLogDebug, function, "CCipcPlugin::ThreadProcessor() : Call State-Call Ended");
      Terminate();
      break;
    case 9:
      Log(Velmora::kLogDebug, function, "CCipcPlugin::ThreadProcessor() : Call State-Transfer to Headset");
      TransferAudioToHeadset();
      break;
    case 11:
      Log(Velmora::kLogDebug, function, "CCipcPlugin::ThreadProcessor() : Call State-Mute On");
      // A repeated mute request changes nothing and so does not press the button again.
      if (!m_mute) UpdateMute(true, true);
      break;
    case 12:
      Log(Velmora::kLogDebug, function, "CCipcPlugin::ThreadProcessor() : Call State-Mute Off");
      // The deadline is renewed by every unmute from the runtime, even if the phone was not muted;
      // Terminate waits for it before hanging up.
      m_muteGuardDue = Clock::Deadline(std::chrono::milliseconds(kMuteOffGuardMs));
      if (m_mute) UpdateMute(false, true);
      break;
    case 22:
      // Digits sent during a call go out without a hook press; the dial request in CallRequest
      // passes true to have one at the end.
      StartDTMFDialing(DtmfTextOf(record), false);
      break;
    default: break;
  }
}

void CCipcPlugin::Terminate() {
  if (!m_manager) {
    Log(Velmora::kLogError, "CCipcPlugin::Terminate", "CCipcPlugin::Terminate() : CIPC_manager is NULL");
    return;
  }
  Log(Velmora::kLogDebug, "CCipcPlugin::Terminate", "CCipcPlugin::Terminate() : In StateString = " + StateString());
  // On the speaker HookSwitchUp is pressed first; the HookSwitchDown that hangs up follows later
  // through the kTerminateCall record.
  if (m_speaker) {
    Log(Velmora::kLogInfo, "CCipcPlugin::Terminate", "CCipcPlugin::Terminate() : CIPC_manager_.HookSwitchUp()");
    Press(DISPID_HookSwitchUp);
  }
  {
    std::lock_guard<std::recursive_mutex> guard(m_stateLock);
    CIPCCall call;
    // Taking the call out here keeps one hang-up from being pressed twice: if state 2 is followed
    // by state 8 for a single call, the second pass finds an empty queue and posts nothing. The
    // wait is the rest of the guard time, so a hang-up 1000 ms after an unmute sleeps about 1500
    // ms. It runs on the worker with m_stateLock held, so other records wait as well.
    if (m_calls.DequeueNonblocking(call)) {
      // A hang-up comes at least 2500 ms after the runtime's last unmute.
      if (m_muteGuardDue) Clock::SleepUntil(*m_muteGuardDue);
      PostKind(kTerminateCall);
    }
    m_speaker = m_ring = m_offhook = m_mute = false;
  }
  Log(Velmora::kLogDebug, "CCipcPlugin::Terminate", "CCipcPlugin::Terminate() : Out of StateString = " + StateString());
}

// ---- mute, DTMF and dialling ----

void CCipcPlugin::UpdateMute(bool mute, bool fromRuntime) {
  Log(Velmora::kLogDebug, "CCipcPlugin::UpdateMute", "CCipcPlugin::UpdateMute() : In; Start StateString = " + StateString());
  // The new state is noted even if nothing is sent, as when no call is queued or the handset is on
  // hook. Otherwise fromRuntime sets the direction: true presses MuteOn or MuteOff on the handset,
  // false passes the change to the runtime through MuteCall.
  m_mute = mute;
  CIPCCall call;
  if (m_calls.getCount() == 0 || !RotateFront(call)) return;
  try {
    if (!m_offhook) {
      Log(Velmora::kLogDebug, "CCipcPlugin::UpdateMute", "CCipcPlugin::UpdateMute() : No call");
    } else if (!fromRuntime) {
      Log(Velmora::kLogDebug, "CCipcPlugin::UpdateMute",
          std::string("CCipcPlugin::UpdateMute() event from CIPC : mute = ") + Bool01(mute) + "; call = " + CallText(call));
      if (m_callCommand == nullptr) {
        Log(Velmora::kLogError, "CCipcPlugin::UpdateMute", "CCipcPlugin::UpdateMute() : callCommand is NULL");
        return;
      }
      Log(Velmora::kLogDebug, "CCipcPlugin::UpdateMute", "CCipcPlugin::UpdateMute() : call muteCall");
      m_callCommand->MuteCall(mute);
    } else {
      // Value and time are kept together so that OnMuteOn and OnMuteOff can recognise a handset
      // event that contradicts this change shortly afterwards.
      m_lastRuntimeMute = mute;
      m_lastRuntimeMuteTick = Clock::TickMs();
      Log(Velmora::kLogDebug, "CCipcPlugin::UpdateMute", "CCipcPlugin::UpdateMute() : event from Trillo");
      if (m_manager) {
        const HRESULT hr = Press(mute ? DISPID_MuteOn : DISPID_MuteOff);
        Log(Velmora::kLogDebug, "CCipcPlugin::UpdateMute",
            std::string(mute ? "CCipcPlugin::UpdateMute() : CIPC_manager.MuteOn result =  " : "CCipcPlugin::UpdateMute() : CIPC_manager.MuteOff result =  ") +
                HrText(hr, false));
      }
    }
  } catch (const std::exception& error) {
    Log(Velmora::kLogError, "CCipcPlugin::UpdateMute", std::string("CCipcPlugin::UpdateMute() : ") + error.what());
  }
  Log(Velmora::kLogDebug, "CCipcPlugin::UpdateMute", "CCipcPlugin::UpdateMute() : Out of; StateString = " + StateString());
}

void CCipcPlugin::OnMuteOn() {
  Log(Velmora::kLogDebug, "CCipcPlugin::OnMuteOn", "CCipcPlugin::OnMuteOn() : In; StateString = " + StateString());
  const std::int64_t now = Clock::TickMs();
  // Example: the runtime unmutes at tick 5000. A mute-on event at 5400 is 400 ms old, so MuteOff
  // is pressed again and the runtime hears nothing; at 6000 the difference is no longer below 1000
  // and the event counts as the user's. The tick has no value until the runtime's first change, so
  // the window cannot apply before that.
  if (!m_lastRuntimeMute && m_lastRuntimeMuteTick && now - *m_lastRuntimeMuteTick < kMuteEchoTicks) {
    // The softphone's mute contradicts the runtime's unmute just made: sent again.
    Log(Velmora::kLogDebug, "CCipcPlugin::OnMuteOn", "CCipcPlugin::OnMuteOn() : sent MUTEOFF event as from Trillo");
    UpdateMute(false, true);
    return;
  }
  // If m_mute is already set, the event repeats a known state, such as the echo of a press made by
  // UpdateMute. Reporting it would send the runtime its own change back.
  if (!m_mute) {
    Log(Velmora::kLogDebug, "CCipcPlugin::OnMuteOn", "CCipcPlugin::OnMuteOn() : sent MUTEON event as from CIPC");
    UpdateMute(true, false);
  }
  Log(Velmora::kLogDebug, "CCipcPlugin::OnMuteOn", "CCipcPlugin::OnMuteOn() : Out of; StateString = " + StateString());
}

// The mirror image of OnMuteOn: a mute-off event within 1000 ms of the runtime's mute makes the
// plug-in press MuteOn again, and a later one is passed on if the phone counted as muted.
void CCipcPlugin::OnMuteOff() {
  Log(Velmora::kLogDebug, "CCipcPlugin::OnMuteOff", "CCipcPlugin::OnMuteOff() : StateString = " + StateString());
  const std::int64_t now = Clock::TickMs();
  if (m_lastRuntimeMute && m_lastRuntimeMuteTick && now - *m_lastRuntimeMuteTick < kMuteEchoTicks) {
    Log(Velmora::kLogDebug, "CCipcPlugin::OnMuteOff", "CCipcPlugin::OnMuteOff() : sent MUTEON event as from Trillo");
    UpdateMute(true, true);
    return;
  }
  if (m_mute) {
    Log(Velmora::kLogDebug, "CCipcPlugin::OnMuteOff", "CCipcPlugin::OnMuteOff() : sent MUTEOFF event as from CIPC");
    UpdateMute(false, false);
  }
  Log(Velmora::kLogDebug, "CCipcPlugin::OnMuteOff", "CCipcPlugin::OnMuteOff() : Out of; StateString = " + StateString());
}

void CCipcPlugin::StartDTMFDialing(const std::string& text, bool hookSwitch) {
  std::lock_guard<std::mutex> guard(m_dtmfLock);
  std::string skipped;
  // Each dial key becomes a press and a release, so "1#" gives down 1, up 1, down #, up #,
  // followed by the hook switch if it was asked for. New presses go to the end, which keeps two
  // requests in the order they came. Characters without a key are left out and logged.
  for (const DtmfPress& press : DtmfPresses(text, hookSwitch, skipped)) m_dtmfActions.push_back(press);
  for (char key : skipped) {
    Velmora::LogLine(Velmora::kLogInfo, "CCipcPlugin::StartDTMFDialing") << "Unexpected DTMF character: " << Velmora::PeerText(std::string(1, key));
  }
  // A timer still running will dial these presses too, so no second one is started.
  if (!m_dtmfTimer.IsRunning()) {
    m_dtmfTimer.Stop();
    m_dtmfTimer.StartOnce([this] { PostKind(kDialDtmf); }, kDtmfMs);
  }
}

// Runs on the worker when the timer's record arrives and works until the queue is empty, so a
// further kDialDtmf record finds nothing and ends at once. A failed press is logged and the rest
// are still sent. The lock covers the taking of one action and is not held during the call to the
// handset.
void CCipcPlugin::dialDTMF() {
  const char* const function = "CCipcPlugin::dialDTMF";
  Log(Velmora::kLogDebug, function, "CCipcPlugin::DTMF_timer_elapsed_handler():   start dialing");
  for (;;) {
    DtmfPress action;
    {
      std::lock_guard<std::mutex> guard(m_dtmfLock);
      if (m_dtmfActions.empty()) break;
      action = m_dtmfActions.front();
      m_dtmfActions.pop_front();
    }
    if (!m_manager) continue;  // consumed all the same
    // The key travels as the character's code in one unsigned byte, so '5' is sent as 53. The hook
    // switch takes no argument and leaves this unused.
    const std::vector<Variant> key = {Variant::UInt8(static_cast<std::uint8_t>(action.second))};
    HRESULT hr = S_OK;
    if (action.first == DtmfAction::KeyDown) {
      Log(Velmora::kLogDebug, function, std::string("CIPC_manager_.DtmfKeyDown key: ") + action.second);
      hr = Press(DISPID_DtmfKeyDown, key);
      if (FAILED(hr)) Log(Velmora::kLogError, function, "Failed to call DtmfKeyDown HRESULT 0x: " + HrText(hr, true));
    } else if (action.first == DtmfAction::KeyUp) {
      Log(Velmora::kLogDebug, function, std::string("CIPC_manager_.DtmfKeyUp key: ") + action.second);
      hr = Press(DISPID_DtmfKeyUp, key);
      if (FAILED(hr)) Log(Velmora::kLogError, function, "Failed to call DtmfKeyUp HRESULT 0x: " + HrText(hr, true));
    } else {
      // For a dial request this is the last action, so the number is complete before the phone
      // goes off hook: "12" makes four key presses and then this one.
      Log(Velmora::kLogDebug, function, "CIPC_manager_.HookSwitchUp");
      hr = Press(DISPID_HookSwitchUp);
      if (FAILED(hr)) Log(Velmora::kLogError, function, "Failed to call HookSwitchUp HRESULT 0x: " + HrText(hr, true));
    }
  }
  Log(Velmora::kLogDebug, function, "CCipcPlugin::DTMF_timer_elapsed_handler():  end dialing");
}

void CCipcPlugin::CallRequest(const CallRequestEventArgs& request) {
  // The contact is stored before the dialling starts because the call itself comes later: the hook
  // press should bring an off-hook event, and UpdateActive then hands the contact to OutgoingCall.
  // A newer request replaces a contact that has not been used yet.
  m_pendingContact = std::make_unique<Contact>(request);
  StartDTMFDialing(DialNumberOf(request), true);
}

}  // namespace Cipc
