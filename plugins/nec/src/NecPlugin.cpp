/*
 * Runs the plug-in's life: it starts and stops the worker thread, creates and releases the
 * softphone's COM object, and opens and closes the session with the runtime. Process reports,
 * runtime callbacks, timer expiries and softphone events all become messages to the worker, where
 * Handle picks the step for each. An attach creates the object and arms a one-shot check; a
 * positive init response sets _isInitialized and registers the session; a detach undoes both.
 * m_stateLock guards _isInitialized between worker and timer thread, and m_processLock guards the
 * process count.
 */
#include "NecPlugin.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <system_error>
#include <utility>

#include "NecSinkMap.h"
#include "foundation/Log.h"
#include "foundation/SoftphoneNames.h"
#include "framework/PluginLog.h"
#include "platform/Registry.h"
#include "platform/Text.h"
#include "platform/ThreadMessages.h"
#include "platform/WindowMessages.h"

namespace Nec {

using Velmora::LogLine;
using namespace Velmora::Com;

namespace {

// registerSession and setPluginStatus both receive this id, so a change here reaches both.
constexpr std::int32_t kPluginId = 1700;
// The wait for one attach attempt; each new attach arms it afresh.
constexpr std::int64_t kInitCheckMs = 3000;

const std::u16string& PluginName() { return Velmora::kDisplayNameNecSp350; }

// A registry text of at most 1024 units; empty when it cannot be read.
std::u16string ReadText(const std::u16string& key, const std::u16string& name) {
  using namespace Velmora::Platform;
  RegistryKey handle;
  RegistryValue value;
  if (handle.Open(HKEY_LOCAL_MACHINE, key, KEY_QUERY_VALUE) != RegistryStatus::Ok ||
      handle.QueryValue(name, value) != RegistryStatus::Ok || value.type != RegistryValueType::String) {
    return {};
  }
  // Cuts at the first NUL or after 1023 units, whichever comes first: "abc", NUL, "def" gives
  // "abc". Without a NUL, find returns npos, the minimum is 1023, and substr shortens that to the
  // text's real length.
  return value.text.substr(0, std::min<std::size_t>(value.text.find(u'\0'), 1023));
}

}  // namespace

// The ids are only known at run time, which is why Handle compares them in an if chain: case
// labels would need constants.
NECPlugin::Messages::Messages()
    : exit(Velmora::Platform::RegisterWindowMessage(u"EXIT_MSG")),
      attach(Velmora::Platform::RegisterWindowMessage(u"ATTACH_MSG")),
      detach(Velmora::Platform::RegisterWindowMessage(u"DETACH_MSG")),
      callRequest(Velmora::Platform::RegisterWindowMessage(u"CALL_REQUEST_MSG")),
      callState(Velmora::Platform::RegisterWindowMessage(u"CALL_STATE_MSG")),
      necRequest(Velmora::Platform::RegisterWindowMessage(u"NEC_REQUEST_MSG")) {}

// ---- the receiver ------------------------------------------------------------------------------

NECReceiver::~NECReceiver() = default;

// Runs inside the softphone's event call. The indexes are not checked here, so the vector must
// hold the declared arguments in declared order, for example three for kOnCommandResponse and two
// for kOnCidNotify. A new event needs both an entry in kSinkMap and a case here.
void NECReceiver::Receive(DISPID id, const std::vector<Variant>& a) {
  switch (id) {
    case NecSp350::kOnCommandResponse: Receiver_OnCommandResponse(a[0].lVal, a[1].lVal, a[2].lVal); break;
    case NecSp350::kOnInitResponse: Receiver_OnInitResponse(a[0].lVal); break;
    case NecSp350::kOnCidNotify: Receiver_OnCidNotify(a[0].TextValue(), a[1].lVal); break;
    case NecSp350::kOnEndNotify: Receiver_OnEndNotify(a[0].lVal); break;
    case NecSp350::kOnLineStatusChange: Receiver_OnLineStatusChange(a[0].lVal, a[1].lVal); break;
    case NecSp350::kOnCommandResponseString: Receiver_OnCommandResponseString(a[0].lVal, a[1].lVal, a[2].TextValue()); break;
    default: break;
  }
}

void NECReceiver::AttachToNEC() {
  constexpr const char* kFunction = "NECReceiver::AttachToNEC";
  // S_FALSE, meaning COM was already initialised on this thread, also counts as success and also
  // needs a matching CoUninitialize. A failed call must not be balanced, so the flag records which
  // case applied.
  if (SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) m_comInitialized = true;
  const HRESULT created = CoCreateInstance(NecSp350::kClsid, nullptr, CLSCTX_INPROC_SERVER, NecSp350::ISp30Interface::kIid,
                                           p_NECinterface.PutVoid());
  if (FAILED(created)) {
    LogLine(kError, kFunction) << "CoCreateInstance failed with HRESULT " << Velmora::HresultText(created);
    p_NECinterface = nullptr;
  }
  if (!p_NECinterface) return;
  HRESULT advised = E_FAIL;
  if (m_cookie == 0) {
    // The sink map: the events the plug-in handles; every other DISPID is accepted and ignored.
    m_sink = DispatchSink::Make(NecSp350::kEventsIid);
    for (const Velmora::SinkEntry& entry : kSinkMap) {
      const DISPID id = entry.id;
      // The id is captured by value because the handler outlives the loop. It also holds a plain
      // this, so the sink has to be unadvised before the receiver is destroyed; DetachNEC does
      // that.
      m_sink->On(id, [this, id](std::vector<Variant>& args) {
        Receive(id, Velmora::DeclaredArguments(kSinkMap, id, args, 1));
        return S_OK;
      });
    }
    advised = AdviseSink(p_NECinterface.Get(), NecSp350::kEventsIid, m_sink->Identity(), &m_cookie);
    if (FAILED(advised)) m_cookie = 0;
  }
  if (FAILED(advised)) LogLine(kError, kFunction) << "DispEventAdvise failed with HRESULT " << Velmora::HresultText(advised);
  struct Step {
    HRESULT (NecSp350::ISp30Interface::*call)(std::int32_t*);
    const char* name;
  };
  // The sink is advised before these two calls, so an event raised while they run already has a
  // receiver. Initialize is tried even when Start fails. A failed HRESULT means the COM call
  // itself failed, while a nonzero result is the softphone's own answer; here 0 is success, the
  // reverse of the init response.
  for (const Step& step : {Step{&NecSp350::ISp30Interface::Start, "Start"}, Step{&NecSp350::ISp30Interface::Initialize, "Initialize"}}) {
    std::int32_t result = 0;
    const HRESULT hr = (p_NECinterface.Get()->*step.call)(&result);
    if (FAILED(hr)) {
      LogLine(kError, kFunction) << step.name << " failed with HRESULT " << Velmora::HresultText(hr);
    } else if (result != 0) {
      LogLine(kError, kFunction) << step.name << " failed with result " << result;
    }
  }
}

// Must run on the thread that ran AttachToNEC, since COM initialisation is counted per thread.
// Each released item is reset, so a second call finds nothing to release and only logs.
void NECReceiver::DetachNEC() {
  constexpr const char* kFunction = "NECReceiver::DetachNEC";
  try {
    if (p_NECinterface) {
      std::int32_t result = 0;
      const HRESULT hr = p_NECinterface->End(&result);
      if (FAILED(hr)) {
        LogLine(kError, kFunction) << "End failed with HRESULT " << Velmora::HresultText(hr);
      } else if (result != 0) {
        LogLine(kError, kFunction) << "End failed with result " << result;
      }
      if (m_cookie != 0) {
        const HRESULT unadvised = UnadviseSink(p_NECinterface.Get(), NecSp350::kEventsIid, m_cookie);
        if (FAILED(unadvised)) LogLine(kError, kFunction) << "DispEventUnadvise failed with HRESULT " << Velmora::HresultText(unadvised);
      }
      m_cookie = 0;
      m_sink = nullptr;
      // The last use of the interface has to come before CoUninitialize, which may unload the
      // in-process server behind the pointer.
      p_NECinterface = nullptr;
    }
    // Stands outside the interface check because COM may have been initialised even though
    // CoCreateInstance failed; that initialisation still needs its balance.
    if (m_comInitialized) {
      CoUninitialize();
      m_comInitialized = false;
    }
    LogLine(kInfo, kFunction) << "done";
  } catch (...) {
    LogLine(kFailure, kFunction) << "Exception";
  }
}

// Each handled event becomes a record for the worker; nothing else happens on the event's call.
void NECPlugin::Receiver_OnCommandResponse(std::int32_t command, std::int32_t result, std::int32_t line) {
  PostEvent(0, result, {}, command, line, 0);
}
void NECPlugin::Receiver_OnInitResponse(std::int32_t result) { PostEvent(1, result, {}, 0, 0, 0); }
void NECPlugin::Receiver_OnCidNotify(const std::u16string& number, std::int32_t line) { PostEvent(2, 0, number, 0, line, 0); }
// The end result goes into c, and the record's result field stays 0.
void NECPlugin::Receiver_OnEndNotify(std::int32_t result) { PostEvent(3, 0, {}, 0, 0, result); }
void NECPlugin::Receiver_OnLineStatusChange(std::int32_t state, std::int32_t line) { PostEvent(4, 0, {}, state, line, 0); }
void NECPlugin::Receiver_OnCommandResponseString(std::int32_t command, std::int32_t result, const std::u16string& data) {
  PostEvent(5, result, data, command, 0, 0);
}

// Copies the event into a heap record and gives it up with the post; Handle only reads the record
// and does not delete it. Because the event is queued, an init response raised during Initialize
// is handled after the attach step has finished and its timer is armed.
void NECPlugin::PostEvent(std::int32_t kind, std::int32_t result, std::u16string text, std::int32_t a, std::int32_t b,
                          std::int32_t c) {
  auto* record = new NECEventRecord;
  record->kind = kind;
  record->result = result;
  record->text = std::move(text);
  record->a = a;
  record->b = b;
  record->c = c;
  Velmora::PostRecord(m_workerThreadId, m_messages.necRequest, record);
}

// ---- the plug-in's life ----------------------------------------------------------------------------

NECPlugin::NECPlugin() = default;

NECPlugin::~NECPlugin() {
  // Stopped before anything else is torn down, because the timer's callback uses this object and
  // its lock.
  m_initTimer.Stop();
  if (!m_callMap.empty()) {
    LogLine(kDebug, "NECPlugin::~NECPlugin") << "desctructor NECPlugin callMap is not empty";
    m_callMap.clear();
    LogLine(kDebug, "NECPlugin::~NECPlugin") << "desctructor NECPlugin callMap is cleared";
  }
}

// The logger is set first so that the driver check can already report through the host. The worker
// is started before the watcher is registered, because a process report is of use only with a
// thread to post to. If the thread cannot be created, m_started stays false and Release skips
// exit.
int NECPlugin::init(ISessionManager* sessionManager, ISessionManagerInt* host) {
  VLM_TRACE_SCOPE();
  m_sessionManager = sessionManager;
  m_host = host;
  if (host != nullptr) Velmora::SetLogger(host->getLogCallback());
  // Decided once per init, before the worker starts, so the worker can read it without a lock. An
  // adapter installed later is noticed at the next init.
  m_adapterPresent = CheckForHeadsetDriver();
  if (m_adapterPresent) LogLine(kDebug, "NECPlugin::init") << "HeadsetDriver is Present";
  if (!m_worker) {
    try {
      m_worker = Velmora::PluginWorker::Start([this](Velmora::PluginWorker& worker) { ThreadMainLoop(worker); });
    } catch (const std::system_error&) {
      LogLine(kError, "NECPlugin::init") << "Sync event was not created successfully. Thread synchronization was broken.";
      return 0;
    }
  }
  LogLine(kDebug, "NECPlugin::init") << "Add process watcher Callback";
  if (host != nullptr) host->addProcessWatcher(Velmora::kProcessNameClientPhone32.c_str(), &NECPlugin::ProcessWatcherCallback);
  m_started = true;
  return 0;
}

// The order matters: the watcher goes first so that it brings no new attach, then the count is
// cleared, and only then is the worker told to end. If the wait of ExitWaitMs (10 s) runs out, the
// method still returns, and Release settles who deletes the object.
int NECPlugin::exit() {
  VLM_TRACE_SCOPE();
  LogLine(kDebug, "NECPlugin::exit") << "Remove process watcher Callback";
  if (m_host != nullptr && m_started) {
    m_host->removeProcessWatcher(Velmora::kProcessNameClientPhone32.c_str(), &NECPlugin::ProcessWatcherCallback);
  }
  {
    std::lock_guard<std::mutex> guard(m_processLock);
    m_processCount = 0;
  }
  if (m_worker) {
    Velmora::Platform::PostThreadMessage(m_workerThreadId, m_messages.exit);
    if (!m_worker->WaitForEnd(std::chrono::milliseconds(ExitWaitMs()))) {
      LogLine(kError, "NECPlugin::exit") << "Working plug-in thread was not completed successfully. Terminated with ExitCode  = " << 0;
    }
  }
  // A late expiry finds nothing to do: the timer is stopped, waiting for a running callback.
  m_initTimer.Stop();
  m_started = false;
  return 0;
}

// Exactly one side deletes the plug-in. Without a worker, or when the worker's Release returns
// true, it is deleted here; otherwise the worker runs the given function once it no longer needs
// the object. The plug-in must not be touched after this call.
void NECPlugin::Release(NECPlugin* plugin) {
  if (plugin == nullptr) return;
  if (plugin->m_started) plugin->exit();
  if (!plugin->m_worker || plugin->m_worker->Release([plugin] { delete plugin; })) delete plugin;
}

int NECPlugin::getPluginName(char16_t* buffer, int capacity) {
  if (buffer == nullptr || capacity <= 0) return 0;
  // One unit is kept for the terminator: with capacity 5 at most 4 units are copied and the 0 goes
  // to buffer[4] at the latest. A longer name is cut without an error.
  const std::size_t count = std::min<std::size_t>(PluginName().size(), static_cast<std::size_t>(capacity - 1));
  std::copy_n(PluginName().begin(), count, buffer);
  buffer[count] = 0;
  return 0;
}

// The arguments are copied because the worker reads them after this call has returned. True
// therefore means that the change was handed on, not that it has been handled.
bool NECPlugin::OnCallStateChanged(const CallStateEventArgs& args) {
  Velmora::PostRecord(m_workerThreadId, m_messages.callState, new Velmora::PostedCopy<CallStateEventArgs>(args));
  return true;
}

bool NECPlugin::OnCallRequest(const CallRequestEventArgs& args) {
  Velmora::PostRecord(m_workerThreadId, m_messages.callRequest, new Velmora::PostedCopy<CallRequestEventArgs>(args));
  return true;
}

// The watcher takes a plain function pointer without an instance, so the plug-in is found through
// the singleton. The process name is ignored because init registers a single one.
void NECPlugin::ProcessWatcherCallback(int event, const char16_t*, int, void*) {
  // A report that comes while no plug-in exists (before getPlugin, after releasePlugin) is dropped.
  Velmora::Singleton<NECPlugin>::WithInstance([event](NECPlugin& plugin) { plugin.OnProcessEvent(event); });
}

// Only the first start and the last end reach the worker. Two starts and two ends take the count
// through 1, 2, 1, 0 and post one attach and one detach. Posting under the lock keeps the messages
// in the order of the count changes. The logged count is the one before the event.
void NECPlugin::OnProcessEvent(int event) {
  std::lock_guard<std::mutex> guard(m_processLock);
  LogLine(kDebug, "NECPlugin::ProcessWatcherCallback") << "Process count: " << m_processCount;
  if (event == 0) {
    LogLine(kDebug, "NECPlugin::ProcessWatcherCallback") << "ATTACH_MSG";
    if (m_processCount++ == 0) Velmora::Platform::PostThreadMessage(m_workerThreadId, m_messages.attach);
  } else if (event == 1) {
    LogLine(kDebug, "NECPlugin::ProcessWatcherCallback") << "DETACH_MSG";
    // An end without a start is not counted below zero.
    if (m_processCount == 0) return;
    if (m_processCount-- == 1) Velmora::Platform::PostThreadMessage(m_workerThreadId, m_messages.detach);
  }
}

void NECPlugin::ThreadMainLoop(Velmora::PluginWorker& worker) {
  LogLine(kDebug, "NECPlugin::ProcessThread") << "Start main loop";
  Velmora::Platform::ThreadMessageQueue queue;
  // The queue exists before the id is published, and the id before Ready, so whoever waits for
  // Ready can post to this thread at once.
  m_workerThreadId = Velmora::Platform::CurrentThreadId();
  worker.Ready();
  Velmora::RunMessageLoop(
      queue, m_messages.exit,
      [this] {
        // Also an object still attaching (created, not yet initialised) is ended and released.
        bool initialized = false;
        {
          // The flag is copied and the lock dropped before DetachFromNECSp, which takes
          // m_stateLock itself; a std::mutex held across that call would deadlock.
          std::lock_guard<std::mutex> guard(m_stateLock);
          initialized = _isInitialized;
        }
        if (initialized || p_NECinterface) DetachFromNECSp();
        deleteInitTimer();
      },
      [this](const Velmora::Platform::ThreadMessage& message) { Handle(message); }, "NECPlugin::ThreadMainLoop",
      "ThreadMainLoop failed. System exception", true);
  m_workerThreadId = 0;
}

void NECPlugin::Handle(const Velmora::Platform::ThreadMessage& message) {
  if (message.message == m_messages.attach) {
    AttachToNECSp();
  } else if (message.message == m_messages.detach) {
    DetachFromNECSp();
  } else if (message.message == m_messages.callRequest) {
    if (const auto* record = Velmora::PostedRecordOf<CallRequestEventArgs>(message.lParam)) handle_callRequest(*record);
  } else if (message.message == m_messages.callState) {
    if (const auto* record = Velmora::PostedRecordOf<CallStateEventArgs>(message.lParam)) handle_callStateChanged(*record);
  } else if (message.message == m_messages.necRequest) {
    // lParam is read back as the base PostedRecord pointer first, and dynamic_cast then checks the
    // real type. A null pointer or another kind of record gives null and is skipped.
    const auto* record = dynamic_cast<const NECEventRecord*>(reinterpret_cast<Velmora::PostedRecord*>(message.lParam));
    if (record != nullptr) handle_NECevent(*record);
  }
}

// The timer is armed whether or not AttachToNEC succeeded, so a failed creation is retried just
// like a missing confirmation. With an adapter present neither happens, and no retry starts.
void NECPlugin::AttachToNECSp() {
  VLM_TRACE_SCOPE();
  if (m_adapterPresent) {
    LogLine(kInfo, "NECPlugin::AttachToNECSp") << "NEC hack is presented. Attach to NEC is terminated";
    return;
  }
  LogLine(kDebug, "NECPlugin::AttachToNECSp") << "attachToNEC";
  AttachToNEC();
  deleteInitTimer();
  LogLine(kDebug, "NECPlugin::AttachToNECSp") << "Start init_timer";
  armInitTimer();
}

// Stopping first leaves at most one expiry pending. The callback runs on the timer's thread, not
// on the worker.
void NECPlugin::armInitTimer() {
  m_initTimer.Stop();
  m_initTimer.StartOnce([this] { init_timer_Elapsed(); }, kInitCheckMs);
  m_initTimerArmed = true;
}

// Must not be called with m_stateLock held: Stop waits for a running callback, and that callback
// takes the same lock. The flag stays true after an expiry, so it tells that the timer was armed
// since the last delete, not that it is still running.
void NECPlugin::deleteInitTimer() {
  if (!m_initTimerArmed) return;
  LogLine(kDebug, "NECPlugin::deleteInitTimer") << "Delete init_timer";
  m_initTimer.Stop();
  m_initTimerArmed = false;
}

void NECPlugin::init_timer_Elapsed() {
  {
    std::lock_guard<std::mutex> guard(m_stateLock);
    if (_isInitialized) return;
  }
  // The softphone has not confirmed its initialisation: start over.
  LogLine(kDebug, "NECPlugin::init_timer_Elapsed") << "send detach message";
  // The detach is posted before the attach, so the worker releases the old object before creating
  // the next. That attach arms the timer again, which makes the retry repeat: attach at 0 s,
  // expiry at 3 s, next attempt, expiry about 3 s later.
  Velmora::Platform::PostThreadMessage(m_workerThreadId, m_messages.detach);
  LogLine(kDebug, "NECPlugin::init_timer_Elapsed") << "send attach message";
  Velmora::Platform::PostThreadMessage(m_workerThreadId, m_messages.attach);
}

// The softphone is ended first so that it raises no further events while the calls and the session
// are taken down. It also works on a half-finished attach, since each step skips what is not
// there.
void NECPlugin::DetachFromNECSp() {
  VLM_TRACE_SCOPE();
  DetachNEC();
  ClearCalls();
  deleteInitTimer();
  LogLine(kDebug, "NECPlugin::DetachFromNECSp") << "Unregister Trillo";
  UnregisterTrillo();
  LogLine(kDebug, "NECPlugin::DetachFromNECSp") << "_isInitialized = false";
  // Taken only now, after deleteInitTimer has waited for the callback and after the calls into the
  // runtime, none of which may run under this lock.
  std::lock_guard<std::mutex> guard(m_stateLock);
  _isInitialized = false;
}

// Frees the entries with their contacts, so NECCall pointers obtained earlier are invalid
// afterwards. The runtime is not told about the single calls here.
void NECPlugin::ClearCalls() {
  if (m_callMap.empty()) return;
  LogLine(kDebug, "NECPlugin::DetachFromNECSp") << "callMap is not empty: start clear";
  for (std::size_t i = 0; i < m_callMap.size(); ++i) LogLine(kDebug, "NECPlugin::DetachFromNECSp") << "delete call from callMap";
  LogLine(kDebug, "NECPlugin::DetachFromNECSp") << "m_callMap.clear()";
  m_callMap.clear();
}

void NECPlugin::handle_OnInitResponse(std::int32_t result) {
  LogLine(kInfo, "NECPlugin::handle_OnInitResponse") << "result = " << (result != 0 ? "true" : "false");
  // Here 0 means refusal. _isInitialized stays false, so the pending timer will start the next
  // attempt.
  if (result == 0) {
    LogLine(kInfo, "NECPlugin::handle_OnInitResponse") << "Unable to connect to NECSp. ErrorCode: " << result;
    return;
  }
  {
    std::lock_guard<std::mutex> guard(m_stateLock);
    if (_isInitialized) {
      // Initialised already (and registered, or refused by the runtime): another confirmation
      // must not register a second session over the first.
      LogLine(kDebug, "NECPlugin::handle_OnInitResponse") << "Initialized already";
      return;
    }
    // Set before registering, and the lock is released before the runtime is called. The flag
    // stays true even if registerTrillo fails, so a refusal by the runtime does not make the timer
    // restart the softphone.
    _isInitialized = true;
  }
  registerTrillo();
  LogLine(kInfo, "NECPlugin::handle_OnInitResponse") << "Connected to NECSp.";
}

// Builds up in steps: session, call command, callback, status. The value -1 stands for a missing
// host or a session that came back null. A failure in the first two steps undoes what was already
// obtained; the results of the last two are only logged.
bool NECPlugin::registerTrillo() {
  constexpr const char* kFunction = "NECPlugin::registerTrillo";
  int result = m_host != nullptr ? m_host->registerSession(PluginName().c_str(), kPluginId, &m_session) : -1;
  LogLine(kDebug, kFunction) << "registerSession returns " << result;
  if (result == 0 && m_session != nullptr) {
    result = m_session->getCallCommand(&m_callCommand);
    LogLine(kDebug, kFunction) << "getCallCommand returns " << result;
  } else if (result == 0) {
    result = -1;
  }
  if (result != 0 || m_callCommand == nullptr) {
    LogLine(kFailure, kFunction) << "Error in getting CallCommand from Trillo 3G: result: " << result;
    UnregisterTrillo();
    return false;
  }
  // The call sits inside the log expression and runs whatever the log level, so removing this line
  // would also remove the registration. It comes after the call command is obtained, so a request
  // from the runtime finds one.
  LogLine(kDebug, kFunction) << "registerCallback returns " << m_session->registerCallback(this);
  LogLine(kDebug, kFunction) << "setActive returns "
                             << (m_sessionManager != nullptr ? m_sessionManager->setPluginStatus(kPluginId, 2) : -1);
  LogLine(kInfo, kFunction) << "Attached to Trillo3G succesfully";
  return true;
}

// Takes down whatever registerTrillo achieved, including a session without a call command. Each
// pointer is cleared after its release, so a repeated call releases nothing twice.
void NECPlugin::UnregisterTrillo() {
  constexpr const char* kFunction = "NECPlugin::UnregisterTrillo";
  if (m_callCommand != nullptr) {
    LogLine(kDebug, kFunction) << "release callCommand";
    m_callCommand->release();
    m_callCommand = nullptr;
  }
  if (m_sessionManager != nullptr) {
    // The status is reported even when no session was registered, for instance on a detach before
    // the init response. As above, the logged expression is what makes the call.
    LogLine(kDebug, kFunction) << "setPluginStatus returns " << m_sessionManager->setPluginStatus(kPluginId, 5);
    if (m_session != nullptr) {
      LogLine(kDebug, kFunction) << "unregisterSession";
      // The callback is removed while the session is still registered, and the session is released
      // only after both steps because both still use it.
      m_session->unregisterCallback(this);
      m_sessionManager->unregisterSession(m_session);
    }
  }
  if (m_session != nullptr) {
    LogLine(kDebug, kFunction) << "release session";
    m_session->release();
    m_session = nullptr;
  }
}

// Two independent tests, either of which is enough: the installed product in the registry, or a
// driver file in the softphone's folder.
bool NECPlugin::CheckForHeadsetDriver() {
  constexpr const char* kFunction = "NECPlugin::CheckForHeadsetDriver";
  using namespace Velmora::Platform;
  bool found = false;
  try {
    const std::u16string key = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{7748E64B-AC71-466E-B728-6CAE76741E3A}";
    RegistryKey product;
    if (product.Open(HKEY_LOCAL_MACHINE, key, KEY_QUERY_VALUE) == RegistryStatus::Ok) {
      LogLine(kError, kFunction) << "Installed product " << ToUtf8(key) << " found";
      const std::u16string name = ReadText(key, u"DisplayName");
      // The key alone does not count; its DisplayName must match exactly, including case.
      if (!name.empty() && name == u"NEC Softphone Headset Adapters") {
        LogLine(kError, kFunction) << "Installed product " << ToUtf8(name) << " found";
        found = true;
      }
    }
  } catch (...) {
    LogLine(kDebug, kFunction) << "Exception";
  }
  // The headset driver in the softphone's folder (a library named as this system names its own).
  const std::u16string folder = ReadText(u"SOFTWARE\\NEC\\SP350\\Env", u"InstallDir");
  // An empty folder would turn the path into a relative one and test the current directory
  // instead.
  if (!folder.empty()) {
    const std::filesystem::path driver = std::filesystem::path(ToUtf8(folder)) / "libVelmoraDriver.so";
    std::error_code error;
    // With the error_code form a path that cannot be examined gives false rather than an
    // exception, so it counts as no driver.
    if (std::filesystem::exists(driver, error)) {
      LogLine(kDebug, kFunction) << "File " << driver.string() << " found";
      found = true;
    }
  }
  return found;
}

}  // namespace Nec
