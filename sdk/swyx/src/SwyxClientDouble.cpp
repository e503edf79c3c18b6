/*
 * Plays the client's side of the COM conversation for tests: one apartment thread serves the line
 * manager and the volume-control collection and holds the loaded add-in, while the test works them
 * through SwyxClient. Both sides meet in one State behind a mutex: the add-in's calls change it
 * and append to the journal, and the test's calls change it, read it or wait on the journal.
 * Changes the add-in causes are posted back as events, while changes the test causes are fired
 * inside a call the test waits for. Until Start has succeeded, calls that need the client's thread
 * return their failure or empty defaults, but the state itself can already be set and read.
 */
#include "swyx_client/SwyxClientDouble.h"

#include <algorithm>

#include "platform/Registry.h"
#include "platform/Text.h"
#include "platform/ThreadMessages.h"
#include "platform/com/Dispatch.h"
#include "platform/com/Runtime.h"

using Velmora::Com::FAILED;
using Velmora::Com::SUCCEEDED;

namespace Swyx::Double {

using Velmora::Com::Bstr;
using Velmora::Com::ComObject;
using Velmora::Com::ComPtr;
using Velmora::Com::ConnectionPointContainerImpl;
using Velmora::Com::DispatchImpl;
using Velmora::Com::DispatchMap;
using Velmora::Com::DispInterface;
using Velmora::Com::DWORD;
using Velmora::Com::E_FAIL;
using Velmora::Com::E_INVALIDARG;
using Velmora::Com::E_NOTIMPL;
using Velmora::Com::E_POINTER;
using Velmora::Com::S_OK;
using Velmora::Com::Variant;
using Velmora::Platform::ToUtf16;
using Velmora::Platform::ToUtf8;

// Held through a shared_ptr by SwyxClient and by every COM object made here, so a line or volume
// control that an add-in still holds finds its data even after the SwyxClient is gone.
struct SwyxClient::State {
  struct Line {
    std::int32_t state = LineState_Inactive;
    std::u16string number;
    std::u16string name;
  };

  // Guards the lines, selection, microphone, lookup switch, journal and audio devices. It is not
  // recursive, so it must be free when Note is called and when an event is fired, because a sink
  // may call straight back into the line manager.
  std::mutex lock;
  std::condition_variable changed;
  Line lines[kLines];
  std::int32_t selected = 0;
  bool microphone = true;
  bool failLookups = false;
  std::deque<std::string> journal;
  std::map<std::string, std::vector<VolumeControl>> audioDevices;
  // The target of PostNotification. ThreadMain sets it before Start returns, and it is read
  // without the lock.
  std::uint32_t clientThread = 0;

  // Takes the lock itself, so callers release theirs first. Each entry wakes the waiters in
  // WaitFor, which then search the journal again.
  void Note(const std::string& entry) {
    std::lock_guard<std::mutex> guard(lock);
    journal.push_back(entry);
    changed.notify_all();
  }
};

namespace {

using State = SwyxClient::State;

// The range is 0 to 63 with kLines at 64. The methods that index State::lines by a number from
// outside check it here first; a CLine relies on the check made before it was created.
bool ValidLine(std::int32_t line) { return line >= 0 && line < SwyxClient::kLines; }

class CLineManager;

// The line manager's event to every advised sink, on the client's thread (posted: the client tells
// its add-ins of a change after the call that caused it has returned). `keepAlive` holds the manager.
void PostNotification(const std::shared_ptr<State>& state, CLineManager* manager, ComPtr<IUnknown> keepAlive,
                      std::int32_t message, std::int32_t parameter);

// A line object holds only its number and looks up everything else in the shared state at each
// call. Two objects for the same line therefore show the same state, and an object kept by the
// add-in follows later changes.
class CLine final : public ComObject<CLine, ILine> {
 public:
  CLine(std::shared_ptr<State> state, CLineManager* manager, IUnknown* managerIdentity, std::int32_t line)
      : m_state(std::move(state)), m_manager(manager), m_keepAlive(managerIdentity), m_line(line) {}

  HRESULT HookOff() override {
    return Noted("hookoff", Change([](std::int32_t current) {
      if (current == LineState_Ringing || current == LineState_OnHold || current == LineState_Knocking) {
        return static_cast<std::int32_t>(LineState_Active);
      }
      if (current == LineState_Inactive || current == LineState_Terminated) {
        return static_cast<std::int32_t>(LineState_HookOffInternal);
      }
      if (current == LineState_ConferenceOnHold) return static_cast<std::int32_t>(LineState_ConferenceActive);
      // States such as dialling, busy or active stay as they are. The call still succeeds and is
      // journalled, but no event follows.
      return current;
    }));
  }
  HRESULT HookOn() override {
    return Noted("hookon", Change([](std::int32_t current) {
      // An inactive line has nothing to end and stays inactive. A terminated line stays
      // terminated, so hanging up twice gives two journal entries but one event.
      return current == LineState_Inactive ? current : static_cast<std::int32_t>(LineState_Terminated);
    }));
  }
  HRESULT Unused5() override { return E_NOTIMPL; }
  HRESULT Unused6() override { return E_NOTIMPL; }
  HRESULT Hold() override {
    // Only the two active states can be held: 8 becomes 9 and 10 becomes 11. HookOff leads back
    // the same way.
    return Noted("hold", Change([](std::int32_t current) {
      if (current == LineState_Active) return static_cast<std::int32_t>(LineState_OnHold);
      if (current == LineState_ConferenceActive) return static_cast<std::int32_t>(LineState_ConferenceOnHold);
      return current;
    }));
  }
  HRESULT Unused8() override { return E_NOTIMPL; }
  HRESULT Unused9() override { return E_NOTIMPL; }
  HRESULT Unused10() override { return E_NOTIMPL; }
  HRESULT Unused11() override { return E_NOTIMPL; }
  HRESULT Unused12() override { return E_NOTIMPL; }
  HRESULT GetState(std::int32_t* state) override {
    if (state == nullptr) return E_POINTER;
    std::lock_guard<std::mutex> guard(m_state->lock);
    *state = m_state->lines[m_line].state;
    return S_OK;
  }
  HRESULT GetPeerData(PeerData* peer) override {
    if (peer == nullptr) return E_POINTER;
    std::lock_guard<std::mutex> guard(m_state->lock);
    peer->kind = 0;
    // Both strings are fresh allocations that pass to the caller, who must free them. They are
    // made under the lock so that number and name belong to the same call.
    peer->number = Velmora::Com::SysAllocString(m_state->lines[m_line].number);
    peer->name = Velmora::Com::SysAllocString(m_state->lines[m_line].name);
    return S_OK;
  }

 private:
  // What the add-in did goes to the journal once the client has acted on it.
  HRESULT Noted(const char* operation, HRESULT result) {
    m_state->Note(std::string(operation) + " " + std::to_string(m_line));
    return result;
  }
  template <typename Next>
  HRESULT Change(Next next) {
    bool changed = false;
    {
      // The new state is worked out and stored under one lock, so no other change can slip in
      // between. `next` runs while the lock is held and must not touch the shared state itself.
      std::lock_guard<std::mutex> guard(m_state->lock);
      State::Line& line = m_state->lines[m_line];
      const std::int32_t state = next(line.state);
      changed = state != line.state;
      line.state = state;
    }
    // Posted after the lock is released and only for a real change. The event carries the line
    // number, from which the sink can fetch the line and read its state.
    if (changed) PostNotification(m_state, m_manager, m_keepAlive, kLineMgrMsgLineStateChanged, m_line);
    return S_OK;
  }

  std::shared_ptr<State> m_state;
  // A plain pointer, valid because m_keepAlive holds a reference to the same object. An add-in
  // that keeps a line thereby keeps the line manager too.
  CLineManager* m_manager;
  ComPtr<IUnknown> m_keepAlive;
  std::int32_t m_line;
};

// One object carries the line manager, its dial face and the event source, so a caller reaches the
// dial face and the connection points through QueryInterface on the manager.
class CLineManager final : public ComObject<CLineManager, DispatchImpl<CLineManager, IClientLineMgr>,
                                            IClientLineMgrDial, ConnectionPointContainerImpl<CLineManager>> {
 public:
  explicit CLineManager(std::shared_ptr<State> state) : m_state(std::move(state)) {
    m_events = &AddConnectionPoint(DIID_IClientLineMgrEventsDisp);
  }

  static const DispInterface& Description() {
    static const DispInterface description{"IClientLineMgr", IClientLineMgr::kIid, {}, "CLMGRLib"};
    return description;
  }
  static const DispatchMap<CLineManager>& Handlers() {
    static const DispatchMap<CLineManager> handlers;
    return handlers;
  }

  HRESULT Unused7() override { return E_NOTIMPL; }
  HRESULT GetLine(std::int32_t line, ILine** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    {
      std::lock_guard<std::mutex> guard(m_state->lock);
      // A lookup failure set by the test and a number out of range give the same result here,
      // whereas GetSelectedLine answers E_FAIL. `out` is already null in both cases.
      if (m_state->failLookups || !ValidLine(line)) return E_INVALIDARG;
    }
    return MakeLine(line, out);
  }
  HRESULT Unused9() override { return E_NOTIMPL; }
  HRESULT SelectLine(std::int32_t line) override {
    m_state->Note("select " + std::to_string(line));
    std::lock_guard<std::mutex> guard(m_state->lock);
    if (!ValidLine(line)) return E_INVALIDARG;
    m_state->selected = line;
    return S_OK;
  }
  HRESULT GetSelectedLine(ILine** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    std::int32_t line = 0;
    {
      std::lock_guard<std::mutex> guard(m_state->lock);
      if (m_state->failLookups) return E_FAIL;
      line = m_state->selected;
    }
    // The lock is released before the line object is made; the number was copied under it, so a
    // later selection does not change which line the caller gets.
    return MakeLine(line, out);
  }
  HRESULT Unused12() override { return E_NOTIMPL; }
  HRESULT Unused13() override { return E_NOTIMPL; }
  HRESULT Unused14() override { return E_NOTIMPL; }
  HRESULT GetMicrophoneState(std::int32_t* on) override {
    if (on == nullptr) return E_POINTER;
    std::lock_guard<std::mutex> guard(m_state->lock);
    *on = m_state->microphone ? 1 : 0;
    return S_OK;
  }
  HRESULT SetMicrophone(std::int32_t on) override {
    bool changed = false;
    {
      std::lock_guard<std::mutex> guard(m_state->lock);
      changed = m_state->microphone != (on != 0);
      m_state->microphone = on != 0;
    }
    // Each call is journalled, even one that changes nothing, but only a real change is followed
    // by an event. Muting a microphone that is already off gives "microphone 0" and no event.
    m_state->Note("microphone " + std::to_string(on));
    if (changed) PostNotification(m_state, this, ComPtr<IUnknown>(Identity()), kLineMgrMsgMicrophoneChanged, 0);
    return S_OK;
  }

  HRESULT Dial(BSTR number, std::int32_t callId, std::int32_t flags, const char16_t* extra) override {
    // Copied before the lock is taken, because both the line and the journal entry need the text.
    const std::u16string dialled(Velmora::Com::BstrView(number));
    std::int32_t line = 0;
    {
      std::lock_guard<std::mutex> guard(m_state->lock);
      line = m_state->selected;
      State::Line& selected = m_state->lines[line];
      // Dialling takes over the selected line whatever its state was, and the old peer's name goes
      // with it. `callId` and `flags` reach only the journal and do not choose the line.
      selected.state = LineState_Dialing;
      selected.number = dialled;
      selected.name.clear();
    }
    // The extra text stands in quotes, so an empty one can still be seen: call id 1, number 200,
    // flags 0 and no text give the entry dial 1 200 0 "". A null `extra` is noted like an empty
    // one.
    m_state->Note("dial " + std::to_string(callId) + " " + ToUtf8(dialled) + " " + std::to_string(flags) + " \"" +
                  ToUtf8(extra == nullptr ? u"" : extra) + "\"");
    PostNotification(m_state, this, ComPtr<IUnknown>(Identity()), kLineMgrMsgLineStateChanged, line);
    return S_OK;
  }

  // Calls the sinks directly on the current thread, so it belongs on the client's thread, without
  // the state's lock held. Both callers get there through a posted call.
  void Fire(std::int32_t message, std::int32_t parameter) {
    m_events->Fire(kDispidLineMgrNotification, {Variant::Int32(message), Variant::Int32(parameter)});
  }
  void ClearSinks() { m_events->Clear(); }

 private:
  HRESULT MakeLine(std::int32_t line, ILine** out) {
    // Each lookup makes a new object, so comparing pointers does not tell whether two lines are
    // the same. Detach passes the one reference on to the caller.
    ComPtr<CLine> object = CLine::Make(m_state, this, Identity(), line);
    if (!object) return Velmora::Com::E_OUTOFMEMORY;
    *out = object.Detach();
    return S_OK;
  }

  std::shared_ptr<State> m_state;
  Velmora::Com::ConnectionPoint* m_events = nullptr;
};

void PostNotification(const std::shared_ptr<State>& state, CLineManager* manager, ComPtr<IUnknown> keepAlive,
                      std::int32_t message, std::int32_t parameter) {
  // The posted call holds its own reference to the manager, so the raw pointer stays valid until
  // the event has run, even if the client has let go of the manager meanwhile. Once the sinks are
  // cleared, such a late event reaches nobody.
  Velmora::Platform::PostThreadCall(state->clientThread, [manager, keepAlive, message, parameter] {
    manager->Fire(message, parameter);
  });
}

class CVolumeControl final : public ComObject<CVolumeControl, DispatchImpl<CVolumeControl, IAudioVolumeControl>> {
 public:
  CVolumeControl(std::shared_ptr<State> state, VolumeControl control)
      : m_state(std::move(state)), m_control(std::move(control)) {}
  static const DispInterface& Description() {
    static const DispInterface description{"IAudioVolumeControl", IAudioVolumeControl::kIid, {}, "AudioVolumeControl"};
    return description;
  }
  static const DispatchMap<CVolumeControl>& Handlers() {
    static const DispatchMap<CVolumeControl> handlers;
    return handlers;
  }
  HRESULT Unused7() override { return E_NOTIMPL; }
  HRESULT Unused8() override { return E_NOTIMPL; }
  HRESULT GetKind(std::int32_t* kind) override {
    if (kind == nullptr) return E_POINTER;
    *kind = m_control.kind;
    return S_OK;
  }
  HRESULT Unused10() override { return E_NOTIMPL; }
  HRESULT GetDirection(std::int32_t* direction) override {
    if (direction == nullptr) return E_POINTER;
    *direction = m_control.direction;
    return S_OK;
  }
  HRESULT Unused12() override { return E_NOTIMPL; }
  HRESULT Unused13() override { return E_NOTIMPL; }
  HRESULT SetSwitch(bool value) override {
    // The entry names only the control, so controls that a test must tell apart need different
    // names. The switch value is not kept anywhere else.
    m_state->Note("switch " + m_control.name + " " + (value ? "1" : "0"));
    return S_OK;
  }
  HRESULT Unused15() override { return E_NOTIMPL; }
  HRESULT Unused16() override { return E_NOTIMPL; }
  HRESULT Unused17() override { return E_NOTIMPL; }
  HRESULT Unused18() override { return E_NOTIMPL; }
  HRESULT Unused19() override { return E_NOTIMPL; }
  HRESULT Unused20() override { return E_NOTIMPL; }
  HRESULT GetName(BSTR* name) override {
    if (name == nullptr) return E_POINTER;
    *name = Velmora::Com::SysAllocString(ToUtf16(m_control.name));
    return S_OK;
  }

 private:
  std::shared_ptr<State> m_state;
  VolumeControl m_control;
};

// Starts out empty: the count is 0 until BindToDevice succeeds. Each creation through the class
// factory gives a separate collection with its own binding.
class CVolumeCollection final
    : public ComObject<CVolumeCollection, DispatchImpl<CVolumeCollection, IAudioVolumeControlCollection>> {
 public:
  explicit CVolumeCollection(std::shared_ptr<State> state) : m_state(std::move(state)) {}
  static const DispInterface& Description() {
    static const DispInterface description{"IAudioVolumeControlCollection", IAudioVolumeControlCollection::kIid, {},
                                           "AudioVolumeControl"};
    return description;
  }
  static const DispatchMap<CVolumeCollection>& Handlers() {
    static const DispatchMap<CVolumeCollection> handlers;
    return handlers;
  }
  HRESULT BindToDevice(BSTR deviceName) override {
    const std::string name = ToUtf8(Velmora::Com::BstrView(deviceName));
    std::lock_guard<std::mutex> guard(m_state->lock);
    const auto found = m_state->audioDevices.find(name);
    if (found == m_state->audioDevices.end()) return E_FAIL;
    // A copy, so removing or replacing the device afterwards does not alter a collection already
    // bound. After a failed bind the controls of the previous one remain.
    m_controls = found->second;
    return S_OK;
  }
  HRESULT Unused8() override { return E_NOTIMPL; }
  HRESULT GetCount(std::int32_t* count) override {
    if (count == nullptr) return E_POINTER;
    *count = static_cast<std::int32_t>(m_controls.size());
    return S_OK;
  }
  HRESULT GetItem(std::int32_t index, IUnknown** control) override {
    if (control == nullptr) return E_POINTER;
    *control = nullptr;
    // Counts from 0, unlike the 1-based Item of the add-in's own device collection: with two
    // controls, 0 and 1 are valid and 2 is refused.
    if (index < 0 || static_cast<std::size_t>(index) >= m_controls.size()) return E_INVALIDARG;
    ComPtr<CVolumeControl> object = CVolumeControl::Make(m_state, m_controls[static_cast<std::size_t>(index)]);
    // Identity gives the pointer without passing on a reference; the Detach that follows leaves
    // the object's reference with the caller.
    if (!object) return Velmora::Com::E_OUTOFMEMORY;
    *control = object->Identity();
    object.Detach();
    return S_OK;
  }

 private:
  std::shared_ptr<State> m_state;
  std::vector<VolumeControl> m_controls;
};

bool WriteDefault(const std::u16string& key, const std::u16string& value) {
  using namespace Velmora::Platform;
  // The empty value name addresses the key's default value, which is where COM looks for the CLSID
  // of a ProgID.
  RegistryKey handle;
  return handle.Create(HKEY_CLASSES_ROOT, key, KEY_ALL_ACCESS) == RegistryStatus::Ok &&
         handle.SetValue(u"", RegistryValue::String(value)) == RegistryStatus::Ok;
}

// The client's thread and what it serves; lives on that thread.
struct ClientThread {
  ComPtr<CLineManager> manager;
  ComPtr<IClientAddInLoader> addIn;
  DWORD managerCookie = 0;
  DWORD collectionCookie = 0;
};
// Points to the ClientThread on ThreadMain's stack and is set on that thread alone. Code that uses
// it must therefore run through RunOnClientThread; on a test's thread it is null.
thread_local ClientThread* t_client = nullptr;

}  // namespace

SwyxClient::SwyxClient() : m_state(std::make_shared<State>()) {}

SwyxClient::~SwyxClient() { Stop(); }

bool SwyxClient::RegisterAddInClasses(const std::string& library, const std::vector<CLSID>& classes) {
  using namespace Velmora::Platform;
  // Stops at the first failure and leaves the classes written before it registered. Running it
  // again overwrites the same values.
  for (const CLSID& clsid : classes) {
    const std::u16string key = u"CLSID\\" + Velmora::Com::GuidToString16(clsid) + u"\\InprocServer32";
    RegistryKey handle;
    if (handle.Create(HKEY_CLASSES_ROOT, key, KEY_ALL_ACCESS) != RegistryStatus::Ok ||
        handle.SetValue(u"", RegistryValue::String(ToUtf16(library))) != RegistryStatus::Ok ||
        handle.SetValue(u"ThreadingModel", RegistryValue::String(u"Apartment")) != RegistryStatus::Ok) {
      return false;
    }
  }
  return true;
}

bool SwyxClient::Start(bool withLineManager) {
  // A client already running is left as it is, so a different `withLineManager` has no effect
  // until after Stop.
  if (m_thread.joinable()) return true;
  std::promise<bool> started;
  std::future<bool> ready = started.get_future();
  m_thread = std::thread(&SwyxClient::ThreadMain, this, withLineManager, &started);
  // Waits until the thread has registered its classes and set m_threadId, so calls can be posted
  // as soon as Start returns. It also keeps `started`, a local of this function, alive until the
  // thread has answered.
  const bool ok = ready.get();
  if (!ok) {
    // After a failed start the thread skips its loop and cleans up by itself. Joining it here
    // makes the thread object free for another Start.
    m_thread.join();
    return false;
  }
  return true;
}

void SwyxClient::ThreadMain(bool withLineManager, std::promise<bool>* started) {
  // The apartment must exist before classes are registered or the add-in is created on this
  // thread, and it is left last, after the served objects are released.
  Velmora::Com::CoInitializeEx(nullptr, Velmora::Com::COINIT_APARTMENTTHREADED);
  Velmora::Platform::ThreadMessageQueue queue;
  ClientThread client;
  t_client = &client;
  m_threadId = queue.Owner();
  m_state->clientThread = queue.Owner();
  bool ok = WriteDefault(std::u16string(kAudioVolumeControlCollectionProgId) + u"\\CLSID",
                         Velmora::Com::GuidToString16(CLSID_AudioVolumeControlCollection));
  std::shared_ptr<State> state = m_state;
  auto collections = Velmora::Com::ClassFactory::Make([state](Velmora::Com::REFIID iid, void** out) {
    ComPtr<CVolumeCollection> object = CVolumeCollection::Make(state);
    return object ? object->QueryInterface(iid, out) : Velmora::Com::E_OUTOFMEMORY;
  });
  ok = ok && SUCCEEDED(Velmora::Com::CoRegisterClassObject(CLSID_AudioVolumeControlCollection, collections->Identity(),
                                                            Velmora::Com::CLSCTX_INPROC_SERVER,
                                                            Velmora::Com::REGCLS_MULTIPLEUSE, &client.collectionCookie));
  if (withLineManager) {
    client.manager = CLineManager::Make(state);
    ComPtr<CLineManager> manager = client.manager;
    // The factory hands out the one manager for every creation, so all who create the class share
    // its lines and event sinks. The collection's factory above makes a new object each time.
    auto managers = Velmora::Com::ClassFactory::Make(
        [manager](Velmora::Com::REFIID iid, void** out) { return manager->QueryInterface(iid, out); });
    ok = ok && SUCCEEDED(Velmora::Com::CoRegisterClassObject(CLSID_ClientLineMgr, managers->Identity(),
                                                              Velmora::Com::CLSCTX_LOCAL_SERVER,
                                                              Velmora::Com::REGCLS_MULTIPLEUSE, &client.managerCookie));
  }
  // Start goes on from here and its promise goes out of scope, so `started` must not be used below
  // this line.
  started->set_value(ok);
  if (ok) {
    Velmora::Platform::ThreadMessage message;
    while (queue.GetMessage(message) > 0) Velmora::Platform::DispatchMessage(message);
  }
  // The add-in goes first, while the manager is still there for the calls it may make on its
  // release. Then the classes are revoked so that no new user arrives, and the sinks are dropped
  // before the manager. UnInitialize is not called here; a test that wants it uses UnloadAddIn
  // before Stop.
  client.addIn.Reset();
  if (client.managerCookie != 0) Velmora::Com::CoRevokeClassObject(client.managerCookie);
  if (client.collectionCookie != 0) Velmora::Com::CoRevokeClassObject(client.collectionCookie);
  if (client.manager) client.manager->ClearSinks();
  client.manager.Reset();
  // Calls posted meanwhile run before the queue goes, so nobody waits for them in vain.
  queue.RunQueuedCalls();
  t_client = nullptr;
  Velmora::Com::CoUninitialize();
}

void SwyxClient::RunOnClientThread(const std::function<void()>& call) {
  // Without a running thread the call is skipped silently, so callers set their result beforehand:
  // LoadAddIn then returns E_FAIL and AddInName an empty text.
  if (!m_thread.joinable()) return;
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  // Capturing by reference works because this function does not return before the call has run. It
  // must not be used on the client's own thread, where the wait would keep the message loop from
  // ever reaching the call.
  if (!Velmora::Platform::PostThreadCall(m_threadId, [&call, &done] {
        call();
        done.set_value();
      })) {
    return;
  }
  finished.wait();
}

HRESULT SwyxClient::LoadAddIn(const CLSID& addIn) {
  HRESULT result = E_FAIL;
  RunOnClientThread([&] {
    ComPtr<IClientAddInLoader> loader;
    result = Velmora::Com::CoCreateInstance(addIn, nullptr, Velmora::Com::CLSCTX_INPROC_SERVER,
                                            IClientAddInLoader::kIid, loader.PutVoid());
    if (FAILED(result)) return;
    // Stored before Initialize, so an add-in whose Initialize fails stays loaded and can still be
    // asked or unloaded. If the creation fails, an add-in loaded earlier stays in place.
    t_client->addIn = loader;
    result = loader->Initialize(nullptr);
  });
  return result;
}

HRESULT SwyxClient::UnInitializeAddIn() {
  HRESULT result = E_FAIL;
  RunOnClientThread([&] {
    if (t_client->addIn) result = t_client->addIn->UnInitialize(nullptr);
  });
  return result;
}

void SwyxClient::UnloadAddIn(bool uninitialize) {
  RunOnClientThread([&] {
    if (t_client->addIn && uninitialize) (void)t_client->addIn->UnInitialize(nullptr);
    t_client->addIn.Reset();
  });
}

std::string SwyxClient::AddInName() {
  std::string text;
  RunOnClientThread([&] {
    Bstr name;
    if (t_client->addIn && SUCCEEDED(t_client->addIn->GetName(name.Put()))) text = ToUtf8(name.View());
  });
  return text;
}

std::string SwyxClient::AddInVersion() {
  std::string text;
  RunOnClientThread([&] {
    Bstr version;
    if (t_client->addIn && SUCCEEDED(t_client->addIn->GetVersion(version.Put()))) text = ToUtf8(version.View());
  });
  return text;
}

void SwyxClient::Stop() {
  if (!m_thread.joinable()) return;
  // The quit message ends the loop in ThreadMain, which then does the clean-up. The shared state
  // survives, so lines and journal can still be read after Stop, and a later Start carries on with
  // them.
  Velmora::Platform::PostThreadMessage(m_threadId, Velmora::Platform::kQuitMessage);
  m_thread.join();
}

void SwyxClient::SetLine(std::int32_t line, std::int32_t state, const std::string& number, const std::string& name) {
  if (!ValidLine(line)) return;
  {
    std::lock_guard<std::mutex> guard(m_state->lock);
    // Replaces the whole line, so leaving out number and name clears them. The lock ends with this
    // block because the sink may read the line while the event is being fired.
    m_state->lines[line] = State::Line{state, ToUtf16(number), ToUtf16(name)};
  }
  RunOnClientThread([line] {
    // Fired directly inside the awaited call, unlike the posted events of the add-in's own
    // changes. It is sent even if the state is the same as before, and not at all without a line
    // manager.
    if (t_client->manager) t_client->manager->Fire(kLineMgrMsgLineStateChanged, line);
  });
}

void SwyxClient::SetMicrophoneByUser(bool on) {
  {
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->microphone = on;
  }
  RunOnClientThread([] {
    if (t_client->manager) t_client->manager->Fire(kLineMgrMsgMicrophoneChanged, 0);
  });
}

LineView SwyxClient::Line(std::int32_t line) {
  LineView view;
  // A number out of range gives the defaults: inactive, with no number and no name.
  if (!ValidLine(line)) return view;
  std::lock_guard<std::mutex> guard(m_state->lock);
  view.state = m_state->lines[line].state;
  view.number = ToUtf8(m_state->lines[line].number);
  view.name = ToUtf8(m_state->lines[line].name);
  return view;
}

bool SwyxClient::MicrophoneOn() {
  std::lock_guard<std::mutex> guard(m_state->lock);
  return m_state->microphone;
}

std::int32_t SwyxClient::SelectedLine() {
  std::lock_guard<std::mutex> guard(m_state->lock);
  return m_state->selected;
}

void SwyxClient::FailLineLookups(bool fail) {
  std::lock_guard<std::mutex> guard(m_state->lock);
  m_state->failLookups = fail;
}

void SwyxClient::AddAudioDevice(const std::string& name, std::vector<VolumeControl> controls) {
  std::lock_guard<std::mutex> guard(m_state->lock);
  m_state->audioDevices[name] = std::move(controls);
}

void SwyxClient::RemoveAudioDevice(const std::string& name) {
  std::lock_guard<std::mutex> guard(m_state->lock);
  m_state->audioDevices.erase(name);
}

std::vector<OfferedDevice> SwyxClient::OfferedDevices(const CLSID& collectionClass) {
  std::vector<OfferedDevice> devices;
  RunOnClientThread([&] {
    ComPtr<IAudioDeviceCollection> collection;
    if (FAILED(Velmora::Com::CoCreateInstance(collectionClass, nullptr, Velmora::Com::CLSCTX_INPROC_SERVER,
                                              IAudioDeviceCollection::kIid, collection.PutVoid()))) {
      return;
    }
    (void)collection->Initialize(0);
    std::int32_t count = 0;
    if (FAILED(collection->GetCount(&count))) return;
    // Item counts from 1, so with a count of 2 it is asked for 1 and 2. An entry that fails or is
    // not an audio device is left out, so the result can be shorter than the count.
    for (std::int32_t index = 1; index <= count; ++index) {
      Variant item;
      if (FAILED(collection->Item(Variant::Int32(index), &item)) || item.vt != Velmora::Com::VT_DISPATCH) continue;
      ComPtr<IAudioDevice> device;
      if (item.pdispVal == nullptr ||
          FAILED(item.pdispVal->QueryInterface(IAudioDevice::kIid, device.PutVoid()))) {
        continue;
      }
      OfferedDevice offered;
      Bstr name;
      if (SUCCEEDED(device->GetName(name.Put()))) offered.name = ToUtf8(name.View());
      Variant types;
      // The type is read only from an array of 32-bit integers, at index 0. In any other case it
      // stays 0.
      if (SUCCEEDED(device->GetTypes(&types)) && types.vt == (Velmora::Com::VT_ARRAY | Velmora::Com::VT_I4)) {
        const std::int32_t first = 0;
        Velmora::Com::SafeArrayGetElement(types.parray, &first, &offered.type);
      }
      Variant names;
      if (SUCCEEDED(device->GetControlNames(&names)) && names.vt == (Velmora::Com::VT_ARRAY | Velmora::Com::VT_BSTR)) {
        for (std::int32_t at = 0; at < 2; ++at) {
          // SafeArrayGetElement gives a copy of the string, which is freed here; freeing null
          // after a failed read does nothing. The names "Mic" and "Speaker" become "Mic|Speaker".
          BSTR text = nullptr;
          if (SUCCEEDED(Velmora::Com::SafeArrayGetElement(names.parray, &at, &text))) {
            offered.controlNames += (at == 0 ? "" : "|") + ToUtf8(Velmora::Com::BstrView(text));
          }
          Velmora::Com::SysFreeString(text);
        }
      }
      devices.push_back(offered);
    }
  });
  return devices;
}

bool SwyxClient::WaitFor(const std::string& entry, int timeoutMs, std::vector<std::string>* taken) {
  std::unique_lock<std::mutex> guard(m_state->lock);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  const auto holds = [&] {
    return std::find(m_state->journal.begin(), m_state->journal.end(), entry) != m_state->journal.end();
  };
  // An entry already in the journal is found at once, without waiting. On a timeout nothing is
  // taken and `taken` is left untouched.
  if (!m_state->changed.wait_until(guard, deadline, holds)) return false;
  const auto found = std::find(m_state->journal.begin(), m_state->journal.end(), entry);
  if (taken != nullptr) taken->assign(m_state->journal.begin(), found + 1);
  // Takes up to the first match and leaves the rest. With "select 0", "hookoff 0", "hookon 0" in
  // the journal, waiting for "hookoff 0" takes two entries and leaves "hookon 0"; waiting for
  // "select 0" next would time out unless a new one came. Successive waits therefore check the
  // order too.
  m_state->journal.erase(m_state->journal.begin(), found + 1);
  return true;
}

std::vector<std::string> SwyxClient::Take() {
  std::lock_guard<std::mutex> guard(m_state->lock);
  std::vector<std::string> taken(m_state->journal.begin(), m_state->journal.end());
  m_state->journal.clear();
  return taken;
}

}  // namespace Swyx::Double
