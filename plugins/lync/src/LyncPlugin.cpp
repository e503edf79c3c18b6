/*
 * Binds a headset to a running softphone and, when the communicator is that softphone, mirrors its
 * presence on the device. Process watchers, the session manager and most runtime callbacks copy
 * their arguments and post them to one worker thread, whose loop hands each message to its
 * handler. An attach request starts a timer, and its expiry makes the worker drop the old binding
 * and build a new one: messenger object, event sink, runtime session, then device. The worker's
 * apartment also receives the communicator's events. State that other threads touch has its own
 * lock, the device lock guarding the bound device and its command pointer.
 */
#include "LyncPlugin.h"

#include <algorithm>
#include <system_error>

#include "foundation/Products.h"
#include "foundation/SoftphoneNames.h"
#include "framework/PluginLog.h"
#include "framework/PluginWorker.h"
#include "platform/Clock.h"
#include "platform/Text.h"
#include "platform/ThreadMessages.h"
#include "platform/WindowMessages.h"

namespace Lync {

using namespace Velmora::Com;
using Velmora::LogLine;
using Velmora::Platform::Clock;
namespace Platform = Velmora::Platform;

namespace {

// Milliseconds from an attach request to the binding, and again between tries while the user is
// not signed in.
constexpr std::int64_t kAttachDelayMs = 3000;
constexpr int kButtonAction = 34;
// Counts the terminator too, so a path of at most 255 units fits.
constexpr int kDevicePathUnits = 256;

// These two ids live at file level because SessionMgrCallbacks posts them with nothing but a
// thread id, without a Messages object. Registering the same text again yields the same id.
const std::uint32_t g_sessionCallState = Platform::RegisterWindowMessage(u"WM_TRILLO_SM_CSC_EVT_MSG");
const std::uint32_t g_sessionDeviceState = Platform::RegisterWindowMessage(u"WM_TRILLO_SM_DSC_EVT_MSG");

using Velmora::PostedCopy;
using Velmora::PostRecord;

// The record stays owned by the message, and the loop frees it after Handle returns, so a handler
// must copy what it wants to keep.
template <class Record>
const Record* RecordOf(std::int64_t lParam) {
  return Velmora::PostedRecordOf<Record>(lParam);
}

std::string Utf8(const std::u16string& text) { return Platform::ToUtf8(text); }

// The presence code shown on the device for the user's own status; 0: none.
int PresenceCode(int status) {
  // Several statuses share one code: Busy and InACall both give 3, and BeRightBack, Idle and Away
  // all give 2. A status outside the list gives 0, and DisplayUserStatusOnDevice then sends
  // nothing.
  switch (status) {
    case Messenger::Status_Offline: return 6;
    case Messenger::Status_Online: return 1;
    case Messenger::Status_Busy:
    case Messenger::Status_InACall: return 3;
    case Messenger::Status_BeRightBack:
    case Messenger::Status_Idle:
    case Messenger::Status_Away: return 2;
    case Messenger::Status_DoNotDisturb: return 4;
    default: return 0;
  }
}

}  // namespace

// The ids are assigned at run time and are not constants, which is why Handle compares them in an
// if chain and not in a switch.
Messages::Messages()
    : exit(Platform::RegisterWindowMessage(u"EXIT_MSG")),
      attach(Platform::RegisterWindowMessage(u"ATTACH_MSG")),
      attachLync(Platform::RegisterWindowMessage(u"ATTACH_LYNC_MSG")),
      detach(Platform::RegisterWindowMessage(u"DETACH_MSG")),
      callRequest(Platform::RegisterWindowMessage(u"WM_TRILLO_CALL_REQ_EVT_MSG")),
      callState(Platform::RegisterWindowMessage(u"WM_TRILLO_CSC_EVT_MSG")),
      mocEvent(Platform::RegisterWindowMessage(u"WM_TRILLO_DM_EVT_MSG")),
      talkButton(Platform::RegisterWindowMessage(u"WM_TRILLO_DM_TBP_EVT_MSG")),
      displayData(Platform::RegisterWindowMessage(u"WM_TRILLO_DM_DDR_EVT_MSG")),
      imWindowClosed(Platform::RegisterWindowMessage(u"WM_TWC_EVT_MSG")),
      speaker(Platform::RegisterWindowMessage(u"WM_STH_EVT_MSG")),
      hookTimer(Platform::RegisterWindowMessage(u"WM_HOOK_TIMER_EVT_MSG")) {}

std::uint32_t Messages::SessionCallState() { return g_sessionCallState; }
std::uint32_t Messages::SessionDeviceState() { return g_sessionDeviceState; }

// ---- SessionMgrCallbacks ----

bool SessionMgrCallbacks::OnCallStateChanged(const CallStateEventArgs& args) {
  // The worker reads the arguments after this callback has returned, so they travel as a heap
  // copy. m_worker is the thread id that InitTrillo3G passed in on the worker itself.
  PostRecord(m_worker, g_sessionCallState, new PostedCopy<CallStateEventArgs>(args));
  return true;
}

bool SessionMgrCallbacks::OnDeviceStateChanged(const DeviceStateEventArgs& args) {
  PostRecord(m_worker, g_sessionDeviceState, new PostedCopy<DeviceStateEventArgs>(args));
  return true;
}

// ---- the communicator's event sink ----

class TEventHandler final : public IDispatch {
 public:
  // Subscribes to the messenger's events while being built. A failure is only logged: the object
  // stays usable, the cookie stays 0, and Disconnect then has nothing to unadvise.
  TEventHandler(LyncPluginCore* owner, IDispatch* messenger) : m_owner(owner) {
    ComPtr<IConnectionPointContainer> container;
    HRESULT hr = messenger->QueryInterface(IConnectionPointContainer::kIid, container.PutVoid());
    if (SUCCEEDED(hr)) hr = container->FindConnectionPoint(Messenger::DMessengerEvents::kIid, m_point.Put());
    if (SUCCEEDED(hr)) hr = m_point->Advise(static_cast<IUnknown*>(this), &m_cookie);
    if (FAILED(hr)) {
      LogLine(Velmora::kLogError, "Lync2010Plugin::TEventHandler") << "OC plugin failed: Advise(), hr = " << Velmora::HresultText(hr);
    }
  }

  // The event interface is a dispatch interface, so its id is answered with the plain IDispatch
  // pointer and the events come in through Invoke.
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (iid != IUnknown::kIid && iid != IDispatch::kIid && iid != Messenger::DMessengerEvents::kIid) return E_NOINTERFACE;
    *out = static_cast<IDispatch*>(this);
    // The pointer handed out carries its own reference, which the receiver gives back with
    // Release.
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++m_references; }
  ULONG Release() override {
    const ULONG left = --m_references;
    // Disconnect usually ran earlier, from detach; here it covers a sink whose last reference goes
    // without that call.
    if (left == 0) {
      Disconnect();
      delete this;
    }
    return left;
  }
  HRESULT GetTypeInfoCount(std::uint32_t*) override { return E_NOTIMPL; }
  HRESULT GetTypeInfo(std::uint32_t, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, OLECHAR**, std::uint32_t, LCID, DISPID*) override { return E_NOTIMPL; }
  // An event that arrives after Disconnect finds no owner and is answered with S_OK, so the sender
  // sees no error.
  HRESULT Invoke(DISPID member, REFIID, LCID, std::uint16_t, DISPPARAMS* params, VARIANT*, EXCEPINFO*,
                 std::uint32_t*) override {
    return m_owner != nullptr ? m_owner->OnEventFiringObjectInvoke(member, params) : S_OK;
  }

  // Unadvises and lets the connection point go; the sink calls its owner no more.
  void Disconnect() {
    // Cleared before Unadvise, so an event delivered while that call is under way no longer
    // reaches the owner.
    m_owner = nullptr;
    // Both tests make a second Disconnect a no-op: detach calls it, and the last Release calls it
    // again.
    if (m_point && m_cookie != 0) m_point->Unadvise(m_cookie);
    m_cookie = 0;
    m_point.Reset();
  }

 private:
  // Private, so the object can't sit on the stack or be deleted from outside; Release is the way
  // to end it.
  ~TEventHandler() = default;

  // Starts at 1 for the creator. That reference is held in m_eventSink and dropped by detach.
  std::atomic<ULONG> m_references{1};
  LyncPluginCore* m_owner;
  ComPtr<IConnectionPoint> m_point;
  DWORD m_cookie = 0;
};

// ---- the worker ----

LyncPluginCore::LyncPluginCore(WatchKind watch) : m_watch(watch), m_lastSpeakerOffTick(Clock::TickMs()) { ++s_live; }

// The timers stop first, because their callbacks use this object. The device reference is released
// here only if no detach has done so already.
LyncPluginCore::~LyncPluginCore() {
  --s_live;
  m_hookTimer.Stop();
  m_attachTimer.Stop();
  m_delayedSpeakerTimer.Stop();
  DeviceLock guard(m_deviceLock);
  if (m_device != nullptr) m_device->release();
  m_device = nullptr;
}

void LyncPluginCore::SetPluginInfo(int id, const std::u16string& name) {
  m_pluginId = id;
  // Maps the plug-in id to the kind sent along with each presence code: 3800 gives 19, for
  // instance, and an id outside the three gives 0.
  m_clientKind = id == 2100 ? 1 : id == 3800 ? 19 : id == 4400 ? 23 : 0;
  if (&name != &m_pluginName) m_pluginName = name;
}

// Posts to the worker and returns false when none is running. The record is not freed here on
// failure, so a caller that passes one still has to deal with it.
bool LyncPluginCore::Post(std::uint32_t message, std::uint64_t wParam, void* record) {
  // Read once, so that the test and the post use the same id even if the worker sets the member to
  // 0 in between.
  const std::uint32_t worker = m_workerThreadId;
  if (worker == 0) return false;
  return Platform::PostThreadMessage(worker, message, wParam, reinterpret_cast<std::int64_t>(record));
}

template <class Record>
void LyncPluginCore::PostCopy(std::uint32_t message, const Record& record) {
  // The copy is made on the calling thread, before the callback returns; the worker frees it once
  // the message has been handled.
  PostRecord(m_workerThreadId, message, new PostedCopy<Record>(record));
}

void LyncPluginCore::PostDelayedSpeaker(bool value) { Post(m_messages.speaker, value ? 1 : 0); }

// Starts the worker, then the process watchers. Without a session manager it returns -1 although
// the worker already runs; m_started is set by then, so Release still goes through exit and ends
// the thread.
int LyncPluginCore::init(ISessionManager* sessionManager, ISessionManagerInt* host) {
  m_sessionManager = sessionManager;
  m_host = host;
  if (host != nullptr) Velmora::SetLogger(host->getLogCallback());
  VLM_TRACE_SCOPE();
  // The communicator's interfaces, so its objects and events reach this process over the bus.
  Messenger::RegisterInterfaces();
  // A repeated init keeps the worker that is already there.
  if (!m_worker) {
    try {
      m_worker = Velmora::PluginWorker::Start([this](Velmora::PluginWorker& worker) { ThreadMainLoop(worker); });
    } catch (const std::system_error& error) {
      LogLine(Velmora::kLogError, "Lync2010Plugin::init") << "CreateThread is failed, error= " << error.code().value();
      return -1;
    }
    m_started = true;
  }
  if (sessionManager == nullptr) {
    Velmora::LogError("Lync2010Plugin::init(): Did not retrieve Session Manager from Trillo3G.", "Lync2010Plugin::init",
                      Velmora::kLogExtra);
    return -1;
  }
  // The pair (1, 1) is also what detach sends; AttachDevice sends (1, 0) while it binds a device.
  sessionManager->setClientState(1, 1);
  {
    std::lock_guard<std::mutex> guard(m_sessionLock);
    m_imWindowCount = 0;
  }
  // Comes last because a watcher event posts attach to the worker, and the attach path needs the
  // session manager stored above.
  AddProcessWatchers();
  return 0;
}

// Shuts down in a fixed order: no more watcher events, a last detach, the exit message, a bounded
// wait, then the timers.
int LyncPluginCore::exit() {
  VLM_TRACE_SCOPE();
  // With the watchers gone first, no process start can queue a new attach behind the exit message.
  RemoveProcessWatchers();
  {
    std::lock_guard<std::mutex> guard(m_processLock);
    m_processCount = 0;
    if (m_softphoneRunning) {
      // Queued ahead of the exit message, so the worker handles it first. The exit branch runs
      // detach once more and then finds the pointers already null.
      Post(m_messages.detach);
      m_softphoneRunning = false;
    }
  }
  const std::shared_ptr<Velmora::PluginWorker> worker = m_worker;
  bool ended = true;
  if (worker) {
    Post(m_messages.exit);
    // The wait is limited, since a job may hang in a call to another process; ended is false when
    // the time runs out.
    ended = worker->WaitForEnd(std::chrono::milliseconds(ExitWaitMs()));
  }
  // Stopped after the wait because a job still running on the worker could start a timer again.
  m_hookTimer.Stop();
  m_delayedSpeakerTimer.Stop();
  m_attachTimer.Stop();
  // After a timeout m_worker is kept, because Release needs it to hand the deletion of this object
  // to the thread.
  if (worker && ended) {
    m_worker.reset();
  } else if (worker) {
    // The worker is stuck in a job: it is not ended by force; it keeps the object (see Release).
    Velmora::LogError("OC Plugin failed: WaitForSingleObject returned WAIT_TIMEOUT; the worker thread goes on alone",
                      "Lync2010Plugin::exit", Velmora::kLogExtra);
  }
  // Keeps Release from running exit a second time.
  m_started = false;
  return 0;
}

void LyncPluginCore::Release(LyncPluginCore* plugin) {
  if (plugin == nullptr) return;
  if (plugin->m_started) plugin->exit();
  // A worker that still runs deletes the plug-in when it ends, and the library stays loaded.
  const std::shared_ptr<Velmora::PluginWorker> worker = plugin->m_worker;
  // One of two paths deletes the plug-in: this one when there is no worker or its Release returns
  // true, else the callback that the worker runs at its end.
  if (!worker || worker->Release([plugin] { delete plugin; })) delete plugin;
}

int LyncPluginCore::getPluginName(char16_t* buffer, int length) {
  if (buffer == nullptr || length <= 0) return 0;
  // Leaves room for the terminator and cuts a longer name: with length 4 and a name of 10 units, 3
  // units and a zero are written. The return value is 0 in that case too.
  const std::size_t count = std::min<std::size_t>(m_pluginName.size(), static_cast<std::size_t>(length - 1));
  std::copy_n(m_pluginName.begin(), count, buffer);
  buffer[count] = 0;
  return 0;
}

void LyncPluginCore::ThreadMainLoop(Velmora::PluginWorker& worker) {
  Velmora::SetThreadName(0xFFFFFFFF, "Lync2010Plugin");
  {
    // The queue has to exist before the thread id is published, or a message posted at once would
    // have nowhere to go. Ready is signalled after both.
    Platform::ThreadMessageQueue queue;
    m_workerThreadId = Platform::CurrentThreadId();
    worker.Ready();
    // In a single-threaded apartment, calls from other processes come in through this thread's
    // message loop, so the event sink and the jobs share one thread.
    const HRESULT apartment = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    Platform::ThreadMessage message;
    for (;;) {
      const int got = queue.GetMessage(message);
      if (got == 0) {
        Velmora::LogInfo("ThreadMainLoop::closing down connection", "Lync2010Plugin::ThreadMainLoop", Velmora::kLogExtra);
        break;
      }
      if (message.message == m_messages.exit) {
        // The exit message ends the loop for good, so the wish to attach is withdrawn before the
        // binding is taken down.
        m_attachRequested = false;
        {
          // The timer and its counter change together under this lock.
          std::lock_guard<std::mutex> guard(m_hookLock);
          m_hookTimer.Stop();
          m_hookSeenCount = 0;
        }
        try {
          // Has to run on this thread and before CoUninitialize, because the messenger pointers
          // belong to this apartment. An exception is caught so that the clean-up below still
          // takes place.
          detach();
        } catch (const std::exception& error) {
          LogLine(Velmora::kLogError, "Lync2010Plugin::ThreadMainLoop") << "detach failed: " << error.what();
        }
        break;
      }
      // A job's exception is logged and the loop goes on.
      try {
        // Each message goes to both calls: Handle ignores ids it does not know, and
        // DispatchMessage delivers the apartment's own messages.
        Handle(message.message, message.wParam, message.lParam);
        Platform::DispatchMessage(message);
      } catch (const std::exception& error) {
        LogLine(Velmora::kLogError, "Lync2010Plugin::ThreadMainLoop") << "a job failed: " << error.what();
      } catch (...) {
        Velmora::LogError("a job failed", "Lync2010Plugin::ThreadMainLoop", Velmora::kLogExtra);
      }
      // Reached after a failed job as well, since both catch blocks fall through to here;
      // otherwise the record of that job would leak.
      Velmora::FreePostedRecord(message);
    }
    // Records still queued are freed; calls queued to the apartment run no more.
    while (queue.PeekMessage(message, Platform::PM_REMOVE)) Velmora::FreePostedRecord(message);
    // From here on Post returns false.
    m_workerThreadId = 0;
    // Balances CoInitializeEx only if that succeeded, as COM requires.
    if (SUCCEEDED(apartment)) CoUninitialize();
  }
}

// Runs on the worker. The record pointers are valid for the length of this call, and a message
// without a record of the expected type is skipped.
void LyncPluginCore::Handle(std::uint32_t message, std::uint64_t wParam, std::int64_t lParam) {
  if (message == m_messages.attach) {
    m_attachRequested = true;
    // Nothing is bound yet: the timer posts attachLync 3000 ms later, which gives the softphone
    // time to come up.
    StartAttachTimer();
  } else if (message == m_messages.attachLync) {
    Velmora::LogDebug("Lync 2010 starts attach process", "Lync2010Plugin::ThreadMainLoop", Velmora::kLogExtra);
    AttachToOfficeCommunicator();
  } else if (message == m_messages.detach) {
    // The timer may already have posted attachLync; with the flag cleared,
    // AttachToOfficeCommunicator returns early when that message is handled.
    m_attachRequested = false;
    detach();
  } else if (message == g_sessionDeviceState) {
    if (const auto* record = RecordOf<DeviceStateEventArgs>(lParam)) internalSMDeviceStateChanged(*record);
  } else if (message == m_messages.callState) {
    const auto* record = RecordOf<CallStateEventArgs>(lParam);
    // With the communicator bound, call commands are let through only while the user's own contact
    // is known, that is, while signed in.
    if (record != nullptr && CallControlOpen()) RuntimeCallCommand(*record);
  } else if (message == g_sessionCallState) {
    if (const auto* record = RecordOf<CallStateEventArgs>(lParam)) internalSMCallStateChanged(*record);
  } else if (message == m_messages.callRequest) {
    if (const auto* record = RecordOf<CallRequestEventArgs>(lParam)) {
      // The contact is built from the record as an object of its own, because the record is freed
      // when Handle returns.
      internalCallRequest(std::make_unique<Velmora::Contact>(*record));
    }
  } else if (message == m_messages.mocEvent) {
    if (const auto* record = RecordOf<MOCEventArgs>(lParam)) OnMOCEvent(*record);
  } else if (message == m_messages.talkButton) {
    if (const auto* record = RecordOf<DeviceEventArgs>(lParam)) DeviceTalkPressed(*record);
  } else if (message == m_messages.displayData) {
    if (const auto* record = RecordOf<MOCDisplayData>(lParam)) m_calls.MOCDisplayDataReceived(*record);
  } else if (message == m_messages.imWindowClosed) {
    // The id was widened through uint32, so the cast back restores a negative one: -1 travels as
    // 4294967295 and is -1 again here.
    OnImWindowClosed(static_cast<int>(wParam));
  } else if (message == m_messages.speaker) {
    process_Speaker_internal();
  } else if (message == m_messages.hookTimer) {
    HookTimerExpired();
  }
}

void LyncPluginCore::StartAttachTimer() {
  // A timer that already runs keeps its deadline: requests at 0 ms and 1000 ms lead to one attach
  // at 3000 ms.
  if (m_attachTimer.IsRunning()) return;
  m_attachTimer.Stop();
  m_attachTimer.StartOnce([this] { AttachTimerCallback(); }, kAttachDelayMs);
  Velmora::LogDebug("Lync 2010 starts the attach timer", "Lync2010Plugin::StartAttachTimer", Velmora::kLogExtra);
}

void LyncPluginCore::AttachTimerCallback() {
  Velmora::LogDebug("Lync 2010 sents ATTACH_LYNC_MSG", "Lync2010Plugin::AttachTimerCallback", Velmora::kLogExtra);
  // Only posts, because the COM objects must be created in the worker's apartment.
  Post(m_messages.attachLync);
}

// ---- runtime callbacks: copy and post ----

bool LyncPluginCore::OnCallStateChanged(const CallStateEventArgs& args) {
  PostCopy(m_messages.callState, args);
  return true;
}

bool LyncPluginCore::OnCallRequest(const CallRequestEventArgs& args) {
  // The pause holds the calling thread, and the copy is made after it, so args must stay valid for
  // that long.
  Clock::SleepFor(std::chrono::milliseconds(700));
  PostCopy(m_messages.callRequest, args);
  return true;
}

void LyncPluginCore::onTalkButtonPressed(const DeviceEventArgs& args) { PostCopy(m_messages.talkButton, args); }

// Unlike the other device callbacks this one acts directly on the calling thread, without a
// message, and therefore needs the device lock.
void LyncPluginCore::onButtonPressed(const DeviceEventArgs& args) {
  if (args.eventType != kButtonAction || m_sessionManager == nullptr) return;
  IUserPreference* preference = nullptr;
  if (m_sessionManager->getUserPreference(&preference) != 0 || preference == nullptr) return;
  const int softphone = preference->getDefaultSoftphone();
  // The button counts only when one of these two softphones is the user's default; 4400, which
  // SetPluginInfo also knows, is not among them.
  if (softphone != 2100 && softphone != 3800) return;
  DeviceLock guard(m_deviceLock);
  // detach clears this pointer under the same lock before it releases the device, so the command
  // can't go away in the middle of the call.
  if (m_mocCommand != nullptr) m_mocCommand->ButtonAction();
}

void LyncPluginCore::onMOCEvent(const MOCEventArgs& args) { PostCopy(m_messages.mocEvent, args); }

void LyncPluginCore::onMOCKeyEvent(const MOCEventArgs& args) {
  // An acknowledgement is not posted: it would lie in the queue behind the very job that waits for
  // it.
  if (args.event != MOCEvent_KeyAck) {
    PostCopy(m_messages.mocEvent, args);
    return;
  }
  // The key acknowledgement wakes the key sender on the worker.
  {
    // Setting the flag under the lock, before the notify, keeps a waiter that tests it under the
    // same lock from missing the wake-up.
    std::lock_guard<std::mutex> guard(m_signalLock);
    m_mocSignal = true;
  }
  m_signalChanged.notify_all();
}

void LyncPluginCore::onMOCDisplayData(const MOCDisplayData& data) { PostCopy(m_messages.displayData, data); }

// ---- process watchers ----

void LyncPluginCore::OnProcessEvent(int event, const char16_t* processName, bool lyncSide) {
  // Held across the posts as well, so that the order of the messages matches the order in which
  // the counts changed.
  std::lock_guard<std::mutex> guard(m_processLock);
  if (m_watch == WatchKind::Common) {
    if (event == ProcessWatcher_Started) {
      // Only the first process attaches and only the last one detaches. Two starts followed by two
      // ends take the count through 1, 2, 1, 0 and post one attach and one detach.
      if (++m_processCount <= 1) {
        // Taken from the first process only. The comparison is exact, so the name has to arrive in
        // lower case; a null name counts as a different softphone.
        m_isCommunicator = processName != nullptr && std::u16string(processName) == Velmora::kProcessNameCommunicatorLower;
        m_softphoneRunning = true;
        Post(m_messages.attach);
      }
    } else if (event == ProcessWatcher_Ended && m_processCount > 0) {
      if (--m_processCount == 0) {
        Post(m_messages.detach);
        m_softphoneRunning = false;
      }
    }
    return;
  }
  // In this mode two counts decide who has the headset. If Teams starts, Lync starts, Lync ends
  // and Teams ends, the posts are attach, detach, attach, detach.
  if (!lyncSide) {
    if (event == ProcessWatcher_Started) {
      ++m_teamsProcessCount;
      // Teams gets the headset only while no Lync process is counted; otherwise just its count
      // goes up, for use when Lync ends.
      if (m_processCount == 0 && m_teamsProcessCount == 1 && !m_softphoneRunning) {
        m_softphoneRunning = true;
        Post(m_messages.attach);
      }
    } else if (event == ProcessWatcher_Ended && m_teamsProcessCount > 0) {
      // If Lync took over in the meantime, m_softphoneRunning is already false and no second
      // detach is posted.
      if (--m_teamsProcessCount == 0 && m_softphoneRunning) {
        Post(m_messages.detach);
        m_softphoneRunning = false;
      }
    }
    return;
  }
  // Lync or the communicator takes the headset over from Teams, and gives it back when it ends.
  if (event == ProcessWatcher_Started) {
    ++m_processCount;
    if (m_softphoneRunning) {
      Post(m_messages.detach);
      m_softphoneRunning = false;
    }
  } else if (event == ProcessWatcher_Ended && m_processCount > 0) {
    if (--m_processCount == 0 && m_teamsProcessCount > 0 && !m_softphoneRunning) {
      m_softphoneRunning = true;
      Post(m_messages.attach);
    }
  }
}

// ---- the communicator binding (worker thread) ----

bool LyncPluginCore::CallControlOpen() const { return !m_messanger || m_advancedContact; }

// Builds the whole binding afresh on the worker. The messenger part is optional: without it the
// session and the device are still bound, and CallControlOpen is true.
void LyncPluginCore::AttachToOfficeCommunicator() {
  VLM_TRACE_SCOPE();
  static const char* const kFunction = "Lync2010Plugin::AttachToOfficeCommunicator";
  {
    std::lock_guard<std::mutex> guard(m_sessionLock);
    m_imWindowCount = 0;
  }
  Velmora::LogDebug("Lync2010Plugin::AttachToOfficeCommunicator() calls detach", kFunction, Velmora::kLogExtra);
  // Drops what an earlier attempt left behind, so the steps below start from null pointers. It
  // does not touch m_attachRequested, which is tested next.
  detach();
  Velmora::LogDebug("Lync2010Plugin::AttachToOfficeCommunicator() completed detach", kFunction, Velmora::kLogExtra);
  if (!m_attachRequested) {
    Velmora::LogDebug("Lync2010Plugin::AttachToOfficeCommunicator() returns cause start falg is false", kFunction,
                      Velmora::kLogExtra);
    return;
  }
  bool isCommunicator = false;
  {
    // The flag is copied out so the lock is not held during CoCreateInstance, where it would block
    // the process watchers.
    std::lock_guard<std::mutex> guard(m_processLock);
    isCommunicator = m_isCommunicator && m_watch == WatchKind::Common;
  }
  if (isCommunicator) {
    Velmora::LogDebug("Lync2010Plugin::AttachToOfficeCommunicator() tryes to create COM", kFunction, Velmora::kLogExtra);
    IDispatch* messenger = nullptr;
    const HRESULT hr = CoCreateInstance(Messenger::CLSID_Messenger, nullptr, CLSCTX_LOCAL_SERVER, Messenger::IMessenger::kIid,
                                        reinterpret_cast<void**>(&messenger));
    // The failure is not fatal: m_messanger stays null and the method goes on to the session and
    // the device.
    if (FAILED(hr)) {
      LogLine(Velmora::kLogWarning, kFunction)
          << "OC plugin failed : Lync2010Plugin::AttachToOfficeCommunicator: CoCreateInstance() Messenger object was not created, hr = "
          << Velmora::HresultText(hr);
    } else {
      // Takes over the reference that CoCreateInstance returned, without adding another.
      m_messanger = ComPtr<IDispatch>::Attach(messenger);
    }
  }
  if (m_messanger) {
    Velmora::LogDebug("Lync2010Plugin::AttachToOfficeCommunicator() set signinName", kFunction, Velmora::kLogExtra);
    std::u16string signinName;
    std::u16string serviceId;
    HRESULT hr = Messenger::GetText(m_messanger.Get(), Messenger::DISPID_MySigninName, signinName);
    if (FAILED(hr)) {
      LogLine(Velmora::kLogError, kFunction)
          << "OC plugin failed : Lync2010Plugin::AttachToOfficeCommunicator: get_MySigninName(), hr = " << Velmora::HresultText(hr);
    }
    // Only this error leads to a new try. The messenger is kept until the detach at the start of
    // the next attempt, and with no contact yet CallControlOpen is false until then. Other errors
    // are logged and the binding continues with an empty name.
    if (hr == Messenger::MSGR_E_NOT_LOGGED_ON) {
      Velmora::LogInfo("OC plugin: User not signed in, reconnecting...", kFunction, Velmora::kLogExtra);
      StartAttachTimer();
      return;
    }
    Velmora::LogDebug("Lync2010Plugin::AttachToOfficeCommunicator() set Service ID", kFunction, Velmora::kLogExtra);
    hr = Messenger::GetText(m_messanger.Get(), Messenger::DISPID_MyServiceId, serviceId);
    if (FAILED(hr)) {
      LogLine(Velmora::kLogError, kFunction)
          << "OC plugin failed : Lync2010Plugin::AttachToOfficeCommunicator: get_MyServiceId(), hr = " << Velmora::HresultText(hr);
    }
    Velmora::LogDebug("Lync2010Plugin::AttachToOfficeCommunicator() gets contact", kFunction, Velmora::kLogExtra);
    ComPtr<IDispatch> contact;
    hr = Messenger::GetObject(m_messanger.Get(), Messenger::DISPID_GetContact, DISPATCH_METHOD,
                              {Variant::Text(signinName), Variant::Text(serviceId)}, contact.Put());
    if (FAILED(hr)) {
      LogLine(Velmora::kLogError, kFunction) << "OC plugin failed : Lync2010Plugin::AttachToOfficeCommunicator: GetContact(), hr = "
                                             << Velmora::HresultText(hr);
    } else if (contact) {
      // Success here is what opens call control; if it fails, communicator_OnSignin tries again at
      // the next sign-in.
      hr = contact->QueryInterface(Messenger::IMessengerContactAdvanced::kIid, m_advancedContact.PutVoid());
      if (FAILED(hr)) {
        LogLine(Velmora::kLogError, kFunction)
            << "OC plugin failed : Lync2010Plugin::AttachToOfficeCommunicator: QueryInterface(), hr = " << Velmora::HresultText(hr);
      }
    }
    Velmora::LogInfo("OC Messenger object created.", kFunction, Velmora::kLogExtra);
    Velmora::LogDebug("Lync2010Plugin::AttachToOfficeCommunicator() Instantiate an IEventFiringObjectEventHandler object", kFunction,
                      Velmora::kLogExtra);
    // m_eventSink holds the sink's first reference. It was null before, because detach ran above.
    m_eventSink = new TEventHandler(this, m_messanger.Get());
  }
  if (!m_sessionRegistered && !InitTrillo3G()) {
    Velmora::LogDebug("Lync2010Plugin::AttachToOfficeCommunicator() the runtime session is not initialised", kFunction,
                      Velmora::kLogExtra);
    return;
  }
  IDevice* device = nullptr;
  // The device comes with a reference: AttachDevice keeps it in m_device on success, and on
  // failure it is released below.
  if (m_session->getActiveDevice(&device) != 0 || device == nullptr) return;
  if (!AttachDevice(device)) {
    Velmora::LogDebug("Lync2010Plugin::AttachToOfficeCommunicator() unable attach to device", kFunction, Velmora::kLogExtra);
    device->release();
    return;
  }
  if (m_messanger) ShowMyStatus("OC plugin failed : Lync2010Plugin::AttachToOfficeCommunicator: get_MyStatus(), hr = ");
  Velmora::LogInfo("Connected to OfficeCommunicator.", kFunction, Velmora::kLogExtra);
}

// Needs a bound messenger, which the callers check first. The failure text is the caller's own, so
// the log shows where the request came from.
void LyncPluginCore::ShowMyStatus(const char* failure) {
  LONG status = 0;
  const HRESULT hr = Messenger::GetLong(m_messanger.Get(), Messenger::DISPID_MyStatus, status);
  if (FAILED(hr)) {
    LogLine(Velmora::kLogError, "Lync2010Plugin::ShowMyStatus") << failure << Velmora::HresultText(hr);
    return;
  }
  DisplayUserStatusOnDevice(status, false);
}

// Sets up the runtime session step by step. A step whose result exists is skipped, so a call after
// a partial failure carries on where the last one stopped.
bool LyncPluginCore::InitTrillo3G() {
  VLM_TRACE_SCOPE();
  if (m_sessionRegistered) return true;
  if (m_sessionManager == nullptr || m_host == nullptr) return false;
  if (!m_sessionMgrCallbacks) {
    // Created here, on the worker, once the thread id that the callbacks post to is known.
    m_sessionMgrCallbacks = std::make_unique<SessionMgrCallbacks>(m_workerThreadId);
    Velmora::LogDebug("in SessionMgrCallbacks::RegisterSessionMgr", "Lync2010Plugin::InitTrillo3G", Velmora::kLogExtra);
    m_sessionManager->registerCallback(m_sessionMgrCallbacks.get());
  }
  if (m_session == nullptr) {
    if (m_host->registerSession(m_pluginName.c_str(), m_pluginId, &m_session) != 0 || m_session == nullptr) {
      m_session = nullptr;
      return false;
    }
    m_session->registerCallback(this);
  }
  if (m_callCommand == nullptr && (m_session->getCallCommand(&m_callCommand) != 0 || m_callCommand == nullptr)) {
    m_callCommand = nullptr;
    Velmora::LogError("Error in getting CallCommand from Trillo 3G.", "Lync2010Plugin::InitTrillo3G", Velmora::kLogExtra);
    return false;
  }
  // The call list only borrows the command; detach takes it back before releasing it.
  m_calls.SetCallCommand(m_callCommand);
  m_sessionManager->setPluginStatus(m_pluginId, 2);
  m_sessionRegistered = true;
  return true;
}

// Undoes the registrations made by attach. It has to run while m_device is still set and
// m_displayDevice still describes that device.
void LyncPluginCore::UnregisterDeviceFaces() {
  if (m_device == nullptr) return;
  IDeviceEvents* events = nullptr;
  if (m_device->getDeviceEvents(&events) != 0 || events == nullptr) return;
  events->unregisterCallback(static_cast<IDeviceEventsCallback*>(this));
  IMOCEvents* mocEvents = nullptr;
  // Mind the two conventions: getDeviceEvents returns 0 on success, whereas the getters behind
  // getInterfaces return true.
  if (events->getInterfaces()->getMOCEvents(&mocEvents) && mocEvents != nullptr) {
    mocEvents->unregisterCallback(static_cast<IMOCEventsCallback*>(this));
  }
  IMOCEventsExt* display = nullptr;
  if (m_displayDevice && events->getInterfaces()->getMOCEventsExt(&display) && display != nullptr) {
    display->unregisterCallback(static_cast<IMOCEventsExtCallback*>(this));
  }
}

// Takes the whole binding down on the worker. Each step tests its pointer and clears it
// afterwards, so the method can run when nothing is bound or several times in a row.
void LyncPluginCore::detach() {
  VLM_TRACE_SCOPE();
  {
    DeviceLock guard(m_deviceLock);
    // First of all, so that onButtonPressed on another thread stops using the command before the
    // device it came from is released.
    m_mocCommand = nullptr;
  }
  if (m_device != nullptr) {
    // Done before the lock is taken, because onButtonPressed takes the same lock inside a device
    // callback.
    UnregisterDeviceFaces();
    DeviceLock guard(m_deviceLock);
    m_device->release();
    m_device = nullptr;
    m_devicePath.clear();
  }
  if (m_sessionManager != nullptr) {
    m_sessionManager->setClientState(1, 1);
    if (m_session != nullptr) m_sessionManager->unregisterSession(m_session);
  }
  if (m_session != nullptr) {
    m_session->unregisterCallback(this);
    m_session->release();
    m_session = nullptr;
  }
  // The plug-in reports 5 from here, 2 when the session is set up, 3 at sign-in and 4 at sign-out.
  if (m_sessionManager != nullptr) m_sessionManager->setPluginStatus(m_pluginId, 5);
  if (m_sessionMgrCallbacks) {
    Velmora::LogDebug("SessionMgrCallbacks::UnRegisterSessionMgr", "Lync2010Plugin::detach", Velmora::kLogExtra);
    if (m_sessionManager != nullptr) m_sessionManager->unregisterCallback(m_sessionMgrCallbacks.get());
    m_sessionMgrCallbacks.reset();
  }
  // The call list must let go of the command before its reference is dropped.
  m_calls.SetCallCommand(nullptr);
  if (m_callCommand != nullptr) m_callCommand->release();
  m_callCommand = nullptr;
  m_sessionRegistered = false;
  if (m_eventSink != nullptr) {
    // Release alone would not end the sink, since the connection point holds a reference of its
    // own until Unadvise.
    m_eventSink->Disconnect();
    m_eventSink->Release();
    m_eventSink = nullptr;
  }
  m_messanger.Reset();
  m_advancedContact.Reset();
  ReleaseImContacts();
  m_calls.Clear();
  // Cancels an attach that is still waiting. AttachToOfficeCommunicator relies on this too when it
  // starts a fresh timer after its detach.
  m_attachTimer.Stop();
}

void LyncPluginCore::ReleaseImContacts() {
  // The same lock covers the window handlers, which add and remove names.
  std::lock_guard<std::mutex> guard(m_contactLock);
  m_imContacts.clear();
}

// On true, m_device has taken over the caller's reference; on false, the caller still owns the
// device and must release it.
bool LyncPluginCore::AttachDevice(IDevice* device) {
  VLM_TRACE_SCOPE();
  if (device == nullptr || !device->isReady() || !device->hasFeature(DeviceFeature_Moc)) return false;
  {
    DeviceLock guard(m_deviceLock);
    // A different device that is still bound gives its reference back before it is replaced.
    if (m_device != nullptr && m_device != device) m_device->release();
    m_device = device;
  }
  // The result is ignored, so a device without a MOC command is bound as well. The call must come
  // before the groups, which use the m_displayDevice it sets.
  attach();
  const int productId = device->getProductId();
  using Velmora::ProductGroup;
  DeviceGroups groups;
  groups.a = Velmora::IsInProductGroup(ProductGroup::LyncGroupA, productId);
  groups.b = Velmora::IsInProductGroup(ProductGroup::LyncGroupB, productId);
  groups.c = Velmora::IsInProductGroup(ProductGroup::LyncGroupC, productId);
  groups.d = Velmora::IsInProductGroup(ProductGroup::LyncGroupD, productId);
  groups.e = Velmora::IsInProductGroup(ProductGroup::LyncGroupE, productId);
  groups.f = Velmora::IsInProductGroup(ProductGroup::LyncGroupF, productId);
  IHostCommand* host = nullptr;
  const bool hasHost = device->getHostCommand(&host) == 0 && host != nullptr;
  groups.keyAck = hasHost && host->hasCapability(HostCapability_MocKeyAck);
  // A device outside the native group also counts as native when it acknowledges keys and has no
  // display. With keyAck true, a display turns this part to false.
  groups.nativeLync = Velmora::IsInProductGroup(ProductGroup::LyncNative, productId) || (!m_displayDevice && groups.keyAck);
  m_groups = groups;
  LogLine(Velmora::kLogDebug, "Lync2010Plugin::AttachDevice")
      << "device 0x" << std::hex << productId << std::dec << " groups " << (groups.a ? "A" : "") << (groups.b ? "B" : "")
      << (groups.c ? "C" : "") << (groups.d ? "D" : "") << (groups.e ? "E" : "") << (groups.f ? "F" : "")
      << (groups.nativeLync ? " native" : "") << (groups.keyAck ? " keyack" : "") << (m_displayDevice ? " display" : "");
  m_sessionManager->setClientState(1, 0);
  char16_t path[kDevicePathUnits] = {};
  if (device->getDevicePath(path, kDevicePathUnits) != 0) {
    // The caller releases a device that fails to bind: it must not stay bound, its faces registered.
    UnregisterDeviceFaces();
    DeviceLock guard(m_deviceLock);
    m_device = nullptr;
    m_devicePath.clear();
    m_mocCommand = nullptr;
    return false;
  }
  // Ends the string even if the path fills the whole buffer.
  path[kDevicePathUnits - 1] = 0;
  DeviceLock guard(m_deviceLock);
  m_devicePath = path;
  return true;
}

// Reads the device's current state and registers for its events; AttachDevice has set m_device
// beforehand. Returns whether a MOC command was found.
bool LyncPluginCore::attach() {
  VLM_TRACE_SCOPE();
  static const char* const kFunction = "Lync2010Plugin::attach";
  IHostCommand* host = nullptr;
  IMOCCommand* moc = nullptr;
  // Reset first, so a device without a host command does not inherit the value of the one before
  // it.
  m_displayDevice = false;
  if (m_device->getHostCommand(&host) != 0 || host == nullptr) {
    Velmora::LogDebug("Lync2010Plugin::attach(): Couldn't get Host Command from Trillo3G", kFunction, Velmora::kLogExtra);
  } else {
    m_displayDevice = host->hasCapability(HostCapability_Display);
    if (host->getInterfaces()->getMOCCommand(&moc) && moc != nullptr) {
      // The states start from what the device reports, because it may be bound while a call or a
      // ring is already under way.
      m_hookState = moc->getHook();
      m_muteState = moc->getMute();
      m_mocFlag16 = moc->getFlag16();
      m_ringState = moc->getRing();
      m_speakerState = moc->getSpeaker();
      ILyncRunningState* running = nullptr;
      // The running flag is only logged; nothing below depends on it.
      if (!host->getInterfaces()->getLyncRunningState(&running) || running == nullptr) {
        Velmora::LogInfo("******************** Device does not support LyncRunning flag *************", kFunction, Velmora::kLogExtra);
      } else if (running->isLyncRunning()) {
        Velmora::LogInfo("******************** Lync Is RUNNING *************", kFunction, Velmora::kLogExtra);
      } else {
        Velmora::LogInfo("******************** Lync Is NOT RUNNING *************", kFunction, Velmora::kLogExtra);
      }
    }
    IDeviceEvents* events = nullptr;
    if (m_device->getDeviceEvents(&events) == 0 && events != nullptr) {
      // This object is registered under up to three interfaces. Each cast picks the same base
      // pointer that UnregisterDeviceFaces passes later.
      events->registerCallback(static_cast<IDeviceEventsCallback*>(this));
      IMOCEvents* mocEvents = nullptr;
      if (events->getInterfaces()->getMOCEvents(&mocEvents) && mocEvents != nullptr) {
        mocEvents->registerCallback(static_cast<IMOCEventsCallback*>(this));
      }
      IMOCEventsExt* display = nullptr;
      if (m_displayDevice && events->getInterfaces()->getMOCEventsExt(&display) && display != nullptr) {
        // On a display device the hook starts as false, whatever getHook returned above.
        m_hookState = false;
        display->registerCallback(static_cast<IMOCEventsExtCallback*>(this));
      }
    }
  }
  m_holdState = false;
  m_mocFlag0 = false;
  m_mocFlag64 = false;
  m_mocFlag128 = false;
  m_calls.pendingHook = false;
  DeviceLock guard(m_deviceLock);
  // Published last and under the lock, so a button press on another thread finds the command only
  // after the states above are set.
  m_mocCommand = moc;
  return moc != nullptr;
}

// Drops the device alone; session, messenger and sink stay, so another device can be bound at
// once. Connected calls are ended on request even if the device is not the bound one.
void LyncPluginCore::DetachFromDevice(IDevice* device, bool terminateConnected) {
  VLM_TRACE_SCOPE();
  if (terminateConnected) m_calls.TerminateConnectedCalls();
  if (device == nullptr || device != m_device) return;
  UnregisterDeviceFaces();
  DeviceLock guard(m_deviceLock);
  m_device->release();
  m_device = nullptr;
  m_devicePath.clear();
  m_mocCommand = nullptr;
}

void LyncPluginCore::internalSMDeviceStateChanged(const DeviceStateEventArgs& record) {
  VLM_TRACE_SCOPE();
  // Stops at the first zero or at the end of the array, so a path without a terminator is not read
  // past its end.
  std::u16string path(record.devicePath, std::find(std::begin(record.devicePath), std::end(record.devicePath), u'\0'));
  if (record.state == DeviceState_Added && m_session != nullptr) {
    // A repeated report for the device already bound changes nothing.
    if (path != m_devicePath) {
      IDevice* device = nullptr;
      // getDevice hands over a reference, and each branch accounts for it: AttachDevice keeps it,
      // or it is released.
      if (m_sessionManager->getDevice(path.c_str(), &device) == 0 && device != nullptr) {
        if (device != m_device) {
          // The old device goes first, and its connected calls end with it unless the record asks
          // to keep them. If the new one then fails to bind, no device is left bound.
          if (m_device != nullptr) DetachFromDevice(m_device, record.keepCalls == 0);
          if (!AttachDevice(device)) device->release();
        } else {
          device->release();
        }
      }
      if (m_messanger) ShowMyStatus("OC plugin failed : get_MyStatus(), hr = ");
    }
  } else if (record.state == DeviceState_Removed && m_device != nullptr) {
    // The path has to name the bound device; the removal of another device, or an empty path, is
    // ignored.
    if (!path.empty() && path == m_devicePath) DetachFromDevice(m_device, record.keepCalls == 0);
  }
}

// Called by the event sink on the worker. It returns S_OK even if an event could not be used, and
// the failure goes to the log instead.
HRESULT LyncPluginCore::OnEventFiringObjectInvoke(DISPID member, DISPPARAMS* params) {
  VLM_TRACE_SCOPE();
  static const char* const kFunction = "Lync2010Plugin::OnEventFiringObjectInvoke";
  // The event's argument as the communicator sends it (IDispatch hands arguments over reversed:
  // rgvarg[0] is the last declared one, the status of OnMyStatusChange(hr, status)).
  const VARIANT* argument = Messenger::EventArgumentOf(member, params);
  // Turns the event's untyped window into the interface the handler needs. The raw pointer is
  // borrowed from the arguments, while out holds a reference of its own.
  auto windowArgument = [&](REFIID iid, const char* nullText, ComPtr<IDispatch>& out) {
    IUnknown* window = argument != nullptr ? argument->punkVal : nullptr;
    if (window == nullptr) {
      Velmora::LogError(nullText, kFunction, Velmora::kLogExtra);
      return false;
    }
    const HRESULT hr = window->QueryInterface(iid, out.PutVoid());
    if (FAILED(hr)) {
      LogLine(Velmora::kLogError, kFunction) << "OC plugin failed: Lync2010Plugin::OnEventFiringObjectInvoke: QueryInterface() hr = "
                                             << Velmora::HresultText(hr);
      return false;
    }
    return true;
  };
  switch (member) {
    case Messenger::DISPID_OnSignin: communicator_OnSignin(); break;
    case Messenger::DISPID_OnSignout: communicator_OnSignout(); break;
    case Messenger::DISPID_OnMyStatusChange:
      if (argument != nullptr) DisplayUserStatusOnDevice(argument->lVal, false);
      break;
    case Messenger::DISPID_OnIMWindowCreated: {
      ComPtr<IDispatch> window;
      if (windowArgument(Messenger::IMessengerConversationWnd::kIid,
                         "OC plugin failed : Lync2010Plugin::OnEventFiringObjectInvoke:  null pointer has been detected", window)) {
        communicator_OnIMWindowCreated(window.Get());
      }
      break;
    }
    case Messenger::DISPID_OnIMWindowDestroyed: {
      ComPtr<IDispatch> window;
      // A closed window is asked for a different interface than a new one.
      if (windowArgument(Messenger::IMessengerConversationWndClosed::kIid,
                         "OC plugin failed: Lync2010Plugin::OnEventFiringObjectInvoke: null pointer has been detected", window)) {
        communicator_OnIMWindowDestroyed(window.Get());
      }
      break;
    }
    default: break;
  }
  return S_OK;
}

void LyncPluginCore::communicator_OnSignin() {
  VLM_TRACE_SCOPE();
  static const char* const kFunction = "Lync2010Plugin::communicator_OnSignin";
  m_sessionManager->setPluginStatus(m_pluginId, 3);
  // The contact is missing here after a sign-out, which resets it; fetching it again reopens call
  // control.
  if (!m_advancedContact && m_messanger) {
    std::u16string name;
    std::u16string serviceId;
    HRESULT hr = Messenger::GetText(m_messanger.Get(), Messenger::DISPID_MySigninName, name);
    if (FAILED(hr)) {
      LogLine(Velmora::kLogError, kFunction) << "OC plugin failed: Lync2010Plugin::communicator_OnSignin: get_MySigninName(), hr = "
                                             << Velmora::HresultText(hr);
    } else {
      LogLine(Velmora::kLogInfo, kFunction) << "OC plugin Sign in: " << Velmora::PeerText(Utf8(name));
    }
    hr = Messenger::GetText(m_messanger.Get(), Messenger::DISPID_MyServiceId, serviceId);
    if (FAILED(hr)) {
      LogLine(Velmora::kLogError, kFunction) << "OC plugin failed: Lync2010Plugin::communicator_OnSignin: get_MyServiceId(), hr = "
                                             << Velmora::HresultText(hr);
    } else {
      LogLine(Velmora::kLogInfo, kFunction) << "OC plugin Service Name: " << Velmora::PeerText(Utf8(serviceId));
    }
    ComPtr<IDispatch> contact;
    hr = Messenger::GetObject(m_messanger.Get(), Messenger::DISPID_GetContact, DISPATCH_METHOD,
                              {Variant::Text(name), Variant::Text(serviceId)}, contact.Put());
    if (FAILED(hr) || !contact) {
      LogLine(Velmora::kLogError, kFunction) << "OC plugin failed: Lync2010Plugin::communicator_OnSignin: GetContact(), hr = " << Velmora::HresultText(hr);
    } else {
      hr = contact->QueryInterface(Messenger::IMessengerContactAdvanced::kIid, m_advancedContact.PutVoid());
      if (FAILED(hr)) {
        LogLine(Velmora::kLogError, kFunction) << "OC plugin failed: Lync2010Plugin::communicator_OnSignin: QueryInterface(), hr = "
                                               << Velmora::HresultText(hr);
      }
    }
  }
  IUserPreference* preference = nullptr;
  // Auto presence is tested here before the status is even requested, sparing the call to the
  // communicator when it is off.
  if (m_messanger && m_sessionManager->getUserPreference(&preference) == 0 && preference != nullptr &&
      preference->getAutoPresence()) {
    ShowMyStatus("OC plugin failed: Lync2010Plugin::communicator_OnSignin: get_MyStatus(), hr = ");
  }
}

void LyncPluginCore::communicator_OnSignout() {
  VLM_TRACE_SCOPE();
  try {
    // Shown before the contact and the plug-in status change, while the messenger can still be
    // asked.
    if (m_messanger) ShowMyStatus("OC plugin failed: Lync2010Plugin::communicator_OnSignout: get_MyStatus(), hr = ");
    if (m_advancedContact) {
      Velmora::LogInfo("OC plugin Sign out", "Lync2010Plugin::communicator_OnSignout", Velmora::kLogExtra);
      // With the messenger bound and no contact, CallControlOpen turns false, and call-state
      // commands are dropped until the next sign-in.
      m_advancedContact.Reset();
    }
    m_sessionManager->setPluginStatus(m_pluginId, 4);
  } catch (const std::exception& error) {
    LogLine(Velmora::kLogError, "Lync2010Plugin::communicator_OnSignout") << "OC plugin Sign out exception: " << error.what();
  }
}

namespace {

// The contacts of an IM window: its collection and count; false (logged) on a failure.
bool WindowContacts(IDispatch* window, const char* function, const std::string& prefix, ComPtr<IDispatch>& contacts, LONG& count) {
  // The window property yields a general object that is then queried for the contacts interface.
  // count is meaningful only when true is returned.
  ComPtr<IDispatch> collection;
  HRESULT hr = Messenger::GetObject(window, Messenger::DISPID_Window_Contacts, DISPATCH_PROPERTYGET, {}, collection.Put());
  if (FAILED(hr) || !collection) {
    LogLine(Velmora::kLogError, function) << prefix << "get_Contacts(), hr = " << Velmora::HresultText(hr);
    return false;
  }
  hr = collection->QueryInterface(Messenger::IMessengerContacts::kIid, contacts.PutVoid());
  if (FAILED(hr)) {
    LogLine(Velmora::kLogError, function) << prefix << "QueryInterface(), hr = " << Velmora::HresultText(hr);
    return false;
  }
  hr = Messenger::GetLong(contacts.Get(), Messenger::DISPID_Contacts_Count, count);
  if (FAILED(hr)) {
    LogLine(Velmora::kLogError, function) << prefix << "get_Count(), hr = " << Velmora::HresultText(hr);
    return false;
  }
  return true;
}

// Item(index) of the collection as a contact; false (logged) on a failure.
bool ContactAt(IDispatch* contacts, LONG index, const char* function, const std::string& prefix, ComPtr<IDispatch>& contact) {
  // The index starts at 0, so the last contact is count - 1.
  ComPtr<IDispatch> item;
  HRESULT hr = Messenger::GetObject(contacts, Messenger::DISPID_Contacts_Item, DISPATCH_METHOD, {Variant::Int32(index)}, item.Put());
  if (FAILED(hr) || !item) {
    LogLine(Velmora::kLogError, function) << prefix << "Item(), hr = " << Velmora::HresultText(hr);
    return false;
  }
  hr = item->QueryInterface(Messenger::IMessengerContact::kIid, contact.PutVoid());
  if (FAILED(hr)) {
    LogLine(Velmora::kLogError, function) << prefix << "QueryInterface(), hr = " << Velmora::HresultText(hr);
    return false;
  }
  return true;
}

}  // namespace

void LyncPluginCore::communicator_OnIMWindowCreated(IDispatch* window) {
  VLM_TRACE_SCOPE();
  static const char* const kFunction = "Lync2010Plugin::communicator_OnIMWindowCreated";
  const std::string prefix = "OC plugin failed: Lync2010Plugin::communicator_OnIMWindowCreated: ";
  {
    std::lock_guard<std::mutex> guard(m_sessionLock);
    // Counted before any test, so windows that are skipped below are included.
    ++m_imWindowCount;
  }
  ComPtr<IDispatch> contacts;
  LONG count = 0;
  // Only a window with exactly one contact can be tied to a call; an empty or a group window is
  // left out.
  if (!WindowContacts(window, kFunction, prefix, contacts, count) || count != 1) return;
  ComPtr<IDispatch> contact;
  if (!ContactAt(contacts.Get(), 0, kFunction, prefix, contact)) return;
  bool self = false;
  HRESULT hr = Messenger::GetBool(contact.Get(), Messenger::DISPID_Contact_IsSelf, self);
  if (FAILED(hr)) {
    LogLine(Velmora::kLogError, kFunction) << prefix << "get_IsSelf(), hr = " << Velmora::HresultText(hr);
    return;
  }
  if (self) return;
  std::u16string name;
  hr = Messenger::GetText(contact.Get(), Messenger::DISPID_Contact_SigninName, name);
  if (FAILED(hr)) {
    LogLine(Velmora::kLogError, kFunction) << prefix << "get_SigninName() , hr = " << Velmora::HresultText(hr);
    return;
  }
  std::lock_guard<std::mutex> guard(m_contactLock);
  // A contact crosses the bus as a new proxy each time: the contact is known by its sign-in name.
  m_imContacts[name] = Clock::TickMs();
  LogLine(Velmora::kLogDebug, kFunction) << "IM window with " << Velmora::PeerText(Utf8(name)) << " (" << m_imContacts.size()
                                         << " contacts)";
  // Called with the contact lock still held. When the window closes, its call is looked up by this
  // name.
  m_calls.AssignImName(name);
}

void LyncPluginCore::communicator_OnIMWindowDestroyed(IDispatch* window) {
  VLM_TRACE_SCOPE();
  static const char* const kFunction = "Lync2010Plugin::communicator_OnIMWindowDestroyed";
  const std::string prefix = "OC plugin failed: Lync2010Plugin::communicator_OnIMWindowDestroyed: ";
  {
    std::lock_guard<std::mutex> guard(m_sessionLock);
    // Stays at zero because an attach resets the count while windows may be open: one opened
    // before the reset can close after it.
    if (m_imWindowCount > 0) --m_imWindowCount;
  }
  ComPtr<IDispatch> contacts;
  LONG count = 0;
  if (!WindowContacts(window, kFunction, prefix, contacts, count) || count < 1) return;
  ComPtr<IDispatch> contact;
  // Takes the last contact in the window: with a count of 2 that is index 1.
  if (!ContactAt(contacts.Get(), count - 1, kFunction, prefix, contact)) return;
  std::u16string name;
  const HRESULT hr = Messenger::GetText(contact.Get(), Messenger::DISPID_Contact_SigninName, name);
  if (FAILED(hr)) {
    LogLine(Velmora::kLogError, kFunction) << prefix << "get_SigninName(), hr = " << Velmora::HresultText(hr);
    return;
  }
  std::lock_guard<std::mutex> guard(m_contactLock);
  // A name that was never stored, such as one from a group window, is simply not found.
  m_imContacts.erase(name);
  LogLine(Velmora::kLogDebug, kFunction) << "IM window with " << Velmora::PeerText(Utf8(name)) << " closed ("
                                         << m_imContacts.size() << " contacts)";
  // The call the window belonged to: the one with the contact's name, else the only call.
  const auto calls = m_calls.Calls();
  CallPtr call;
  for (const CallPtr& candidate : calls) {
    if (!candidate->name.empty() && candidate->name == name) {
      call = candidate;
      break;
    }
  }
  // With one call and no match by name, that call is taken. With two or more the window can't be
  // assigned, and nothing is posted.
  if (!call && calls.size() == 1) call = calls.front();
  if (call) {
    // A later window with the same contact will then not match this call by name again.
    call->name.clear();
    // Only the id is posted, so the call is looked up afresh when the message is handled, after
    // the contact lock is released.
    Post(m_messages.imWindowClosed, static_cast<std::uint64_t>(static_cast<std::uint32_t>(call->callId)));
  }
}

// Passes the user's status to the active device, provided the session exists, auto presence is on
// and this plug-in is the user's default softphone.
void LyncPluginCore::DisplayUserStatusOnDevice(int status, bool delay) {
  VLM_TRACE_SCOPE();
  if (m_sessionManager == nullptr || m_session == nullptr) return;
  try {
    IUserPreference* preference = nullptr;
    if (m_sessionManager->getUserPreference(&preference) != 0 || preference == nullptr) return;
    if (!preference->getAutoPresence() || preference->getDefaultSoftphone() != m_pluginId) return;
    IDevice* device = nullptr;
    if (m_session->getActiveDevice(&device) != 0 || device == nullptr) return;
    IDeviceListener* listener = nullptr;
    if (device->getDeviceListener(&listener) == 0 && listener != nullptr) {
      // The delay would hold the calling thread for two seconds; both calls in this code pass
      // false.
      if (delay) Clock::SleepFor(std::chrono::milliseconds(2000));
      const int code = PresenceCode(status);
      ISoftphonePresence* presence = nullptr;
      // Code 0 skips the call, so the device keeps the presence it showed before.
      if (code != 0 && listener->getInterfaces()->getSoftphonePresence(&presence) && presence != nullptr) {
        presence->setSoftphonePresence(m_clientKind, code);
      }
    }
    // Gives back the reference from getActiveDevice, also when the device had no listener.
    device->release();
  } catch (const std::exception& error) {
    LogLine(Velmora::kLogError, "Lync2010Plugin::DisplayUserStatusOnDevice")
        << "VelmoraQVO OCPlugin DisplayUserStatusOnDevice exception" << error.what();
  }
}

}  // namespace Lync
