/*
 * Attaches one plug-in at a time to the client's COM object and turns the object's events into
 * thread messages for that plug-in's worker. AttachAvaya prepares the per-user registry key,
 * creates the object, builds the sink, advises it and then registers; DetachAvaya undoes this in
 * reverse and must run on the attaching thread, because COM initialization is counted per thread.
 * Events pass from the sink's lambdas through OnPlain, OnFiltered or OnExtended to
 * RetranslateMessage, which posts to the stored thread id. m_attachLock covers a whole attach or
 * detach, while m_interfaceLock is taken briefly inside it to guard the interface and thread id.
 */
#include "AvayaReceiver.h"

#include <exception>
#include <memory>
#include <vector>

#include "AvayaSinkMap.h"
#include "foundation/Log.h"
#include "framework/PluginLog.h"
#include "platform/Registry.h"
#include "platform/Text.h"
#include "platform/ThreadMessages.h"
#include "platform/WindowMessages.h"

namespace OneXBridge {

using namespace Velmora::Com;
using Velmora::LogLine;
using Velmora::Platform::RegistryKey;
using Velmora::Platform::RegistryStatus;
using Velmora::Platform::RegistryValue;
using Velmora::Platform::RegistryValueType;

namespace {

constexpr int kDebug = Velmora::kLogDebug;
constexpr int kError = Velmora::kLogError;
constexpr int kFailure = 1;

// This library runs natively: there is no 32-bit emulation whose class keys live elsewhere.
bool RunsUnderEmulation() { return false; }

// The connection id (or mute value) and the flag of event `id`, read as the sink map declares them.
std::int32_t Value(DISPID id, const std::vector<Variant>& args) {
  // The arguments are coerced to the types declared in kSinkMap, so reading lVal is valid here; an
  // empty result reads as 0.
  const std::vector<Variant> declared = Velmora::DeclaredArguments(kSinkMap, id, args, 0);
  return declared.empty() ? 0 : declared[0].lVal;
}
bool Flag(DISPID id, const std::vector<Variant>& args) {
  const std::vector<Variant> declared = Velmora::DeclaredArguments(kSinkMap, id, args, 0);
  // The size check comes first because eight of the ten events declare a single argument; a
  // missing flag reads as false. The flag is compared with VARIANT_FALSE because a true
  // VARIANT_BOOL is -1, not 1.
  return declared.size() > 1 && declared[1].boolVal != VARIANT_FALSE;
}

// Built during this unit's dynamic initialization, so ThreadModelKey must not be called from
// another unit's static initializers.
const std::u16string kClassPath = u"CLSID\\" + GuidToString16(OneX::kClientClsid) + u"\\InprocServer32";

}  // namespace

// The path is relative to a hive, which lets KeepMachineServer open the same path under both
// HKEY_CURRENT_USER and HKEY_LOCAL_MACHINE.
std::u16string ThreadModelKey() {
  return RunsUnderEmulation() ? u"Software\\Classes\\Wow6432Node\\" + kClassPath : u"Software\\Classes\\" + kClassPath;
}

// Windows returns the same id for the same string throughout a session, so a worker can recognize
// these messages by comparing with this value. The static keeps the registration to one call.
std::uint32_t AvayaReceiver::EventMessage() {
  static const std::uint32_t message = Velmora::Platform::RegisterWindowMessage(u"INTERNAL_EVENT_MSG");
  return message;
}

AvayaReceiver& Receiver() {
  static AvayaReceiver receiver;
  return receiver;
}

AvayaReceiver::AvayaReceiver() = default;

// The sink lives while a plug-in is attached only, so an idle library holds no object and can be
// unloaded.
void AvayaReceiver::MakeSink() {
  // A fresh sink is built for each new client object, and it must be complete before AdviseSink
  // hands it out. The handlers capture this, and DetachAvaya drops the sink after unadvising it.
  m_sink = DispatchSink::Make(OneX::kEventsIid);
  auto plain = [this](DISPID id, const char* function, const char* text, std::int64_t code) {
    // The function and text pointers are captured as they are, which works because the callers
    // pass string literals that live as long as the library.
    return [this, id, function, text, code](std::vector<Variant>& args) { return OnPlain(function, text, Value(id, args), code); };
  };
  // Shares m_createdLock and m_createdEx with the extended handler for the same kind of event
  // below; the incoming pair shares its own lock and map. Pairing an event with the other map
  // would suppress the wrong announcements.
  m_sink->On(OneX::kSessionCreatedEvent, [this](std::vector<Variant>& args) {
    return OnFiltered("AvayaReceiver::Receiver_SessionCreatedEvent", "Avaya: Session created event", Value(OneX::kSessionCreatedEvent, args),
                      3, m_createdLock, m_createdEx);
  });
  m_sink->On(OneX::kEstablishedEvent, plain(OneX::kEstablishedEvent, "AvayaReceiver::Receiver_EstablishedEvent", "Avaya: Session established event", 0));
  m_sink->On(OneX::kIncomingSessionEvent, [this](std::vector<Variant>& args) {
    return OnFiltered("AvayaReceiver::Receiver_IncomingSessionEvent", "Avaya: Incoming session event", Value(OneX::kIncomingSessionEvent, args),
                      1, m_incomingLock, m_incomingEx);
  });
  m_sink->On(OneX::kSessionEndedEvent, plain(OneX::kSessionEndedEvent, "AvayaReceiver::Receiver_SessionEndedEvent", "Avaya: Session ended event", 4));
  m_sink->On(OneX::kHeldEvent, plain(OneX::kHeldEvent, "AvayaReceiver::Receiver_HeldEvent", "Avaya: Held event", 7));
  m_sink->On(OneX::kUnheldEvent, plain(OneX::kUnheldEvent, "AvayaReceiver::Receiver_UnheldEvent", "Avaya: Unheld event", 6));
  // Captures nothing and posts through the shared Receiver(). The value is not sign-extended as
  // connection ids are: -1 is posted as 65535.
  m_sink->On(OneX::kMuteStateEvent, [](std::vector<Variant>& args) {
    LogLine(kDebug, "AvayaReceiver::Receiver_MuteStateEvent") << "Avaya: Mute state event";
    // The mute value travels as an unsigned 16-bit value.
    Receiver().RetranslateMessage(static_cast<std::uint16_t>(Value(OneX::kMuteStateEvent, args)), 2);
    return S_OK;
  });
  // Logged without posting, so the worker gets no message for session updates.
  m_sink->On(OneX::kSessionUpdatedEvent, [](std::vector<Variant>&) {
    LogLine(kDebug, "AvayaReceiver::Receiver_SessionUpdatedEvent") << "Avaya: Session updated event";
    return S_OK;
  });
  // The extended events post nothing themselves; they record a flag that decides whether the
  // matching plain event is posted.
  m_sink->On(OneX::kSessionCreatedEventEx, [this](std::vector<Variant>& args) {
    return OnExtended("AvayaReceiver::Receiver_SessionCreatedEventEx", "Avaya: Session created event ex",
                      Value(OneX::kSessionCreatedEventEx, args), Flag(OneX::kSessionCreatedEventEx, args), m_createdLock, m_createdEx);
  });
  m_sink->On(OneX::kIncomingSessionEventEx, [this](std::vector<Variant>& args) {
    return OnExtended("AvayaReceiver::Receiver_IncomingSessionEventEx", "Avaya: Incoming session event ex",
                      Value(OneX::kIncomingSessionEventEx, args), Flag(OneX::kIncomingSessionEventEx, args), m_incomingLock, m_incomingEx);
  });
}

AvayaReceiver::~AvayaReceiver() = default;

bool AvayaReceiver::KeepMachineServer() {
  using namespace Velmora::Platform;
  // The user's classes hide the machine's for this key: a per-user key without the server's path
  // (made by an earlier attach, before the client was installed for the machine) takes the
  // machine's, so the class can still be created.
  RegistryKey user;
  RegistryValue server;
  // A per-user default value that can be read is left as it is. Full access is requested because
  // the same handle is used for the write at the end.
  if (user.Open(HKEY_CURRENT_USER, ThreadModelKey(), KEY_ALL_ACCESS) != RegistryStatus::Ok ||
      user.QueryValue(u"", server) == RegistryStatus::Ok) {
    return false;
  }
  RegistryKey machine;
  if (machine.Open(HKEY_LOCAL_MACHINE, ThreadModelKey(), KEY_QUERY_VALUE) != RegistryStatus::Ok ||
      machine.QueryValue(u"", server) != RegistryStatus::Ok) {
    return false;
  }
  return user.SetValue(u"", server) == RegistryStatus::Ok;
}

HRESULT AvayaReceiver::OnPlain(const char* function, const char* text, std::int32_t value, std::int64_t code) {
  LogLine(kDebug, function) << text;
  // The connection id is a signed 16-bit value (65535 is -1); it travels as the message's wParam.
  RetranslateMessage(static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int16_t>(value))), code);
  return S_OK;
}

HRESULT AvayaReceiver::OnFiltered(const char* function, const char* text, std::int32_t value, std::int64_t code,
                                  std::mutex& lock, std::map<std::int16_t, bool>& extended) {
  LogLine(kDebug, function) << text;
  const auto id = static_cast<std::int16_t>(value);
  {
    // The lock ends with this block, so posting happens without holding it.
    std::lock_guard<std::mutex> guard(lock);
    const auto found = extended.find(id);
    // A true entry suppresses one plain event and is then erased; a false entry stays and lets the
    // event through. For example, an extended event with id 5 and flag true swallows the next
    // plain event for id 5, and a further plain event for id 5 is posted with its code.
    if (found != extended.end() && found->second) {
      // Announced by its extended event as one the client handles itself.
      extended.erase(found);
      return S_OK;
    }
  }
  // Sign-extended as in OnPlain: id 40000 becomes -25536, which travels as 0xFFFFFFFFFFFF9C40, so
  // a reader should narrow wParam to 16 bits.
  RetranslateMessage(static_cast<std::uint64_t>(static_cast<std::int64_t>(id)), code);
  return S_OK;
}

HRESULT AvayaReceiver::OnExtended(const char* function, const char* text, std::int32_t value, bool flag, std::mutex& lock,
                                  std::map<std::int16_t, bool>& extended) {
  LogLine(kDebug, function) << text;
  std::lock_guard<std::mutex> guard(lock);
  // Suppression depends on order: this entry must be stored before the plain event for the same id
  // reaches OnFiltered, otherwise that event is posted.
  extended.emplace(static_cast<std::int16_t>(value), flag);  // an id present keeps its entry
  return S_OK;
}

// Copies the thread id under the lock and posts outside it. The post is asynchronous, so the event
// handler does not wait for the worker; a failed post is logged and the event is dropped without a
// retry.
void AvayaReceiver::RetranslateMessage(std::uint64_t value, std::int64_t code) {
  std::uint32_t thread = 0;
  {
    std::lock_guard<std::mutex> guard(m_interfaceLock);
    thread = m_thread;
  }
  // A thread id of 0 means nobody is attached, and the post is then skipped. The logged code is
  // chosen here, 1444 for no thread and 1816 for a failed post, rather than read from the system.
  if (thread == 0 || !Velmora::Platform::PostThreadMessage(thread, EventMessage(), value, code)) {
    LogLine(kDebug, "AvayaReceiver::RetranslateMessage")
        << "AvayaReceiver::RetranslateMessage() unable to post message " << static_cast<std::int64_t>(value)
        << " Error code = " << (thread == 0 ? 1444 : 1816);
  }
}

// The returned pointer holds its own reference, so a caller can finish a call while a detach
// clears the member. It is null when no client is bound. The mutex is not recursive, so this must
// not be called with m_interfaceLock held.
ComPtr<OneX::IAvayaHeadsetInterface> AvayaReceiver::GetAvayaInterface() {
  std::lock_guard<std::mutex> guard(m_interfaceLock);
  return m_interface;
}

// Waits for an attach or detach in progress, since both hold this mutex throughout. Code they call
// must read m_attachedPlugin directly, as Register does, or it would deadlock.
std::int32_t AvayaReceiver::AttachedPlugin() {
  std::lock_guard<std::mutex> guard(m_attachLock);
  return m_attachedPlugin;
}

bool AvayaReceiver::AttachAvaya(std::int32_t pluginId, std::uint32_t thread) {
  constexpr const char* kFunction = "AvayaReceiver::AttachAvaya";
  std::lock_guard<std::mutex> guard(m_attachLock);
  try {
    // 0 marks the receiver as free, so plug-in ids must be nonzero.
    if (m_attachedPlugin != 0) {
      LogLine(kDebug, kFunction) << "AvayaReceiver::AttachAvaya() pluginID " << pluginId << " is trying to connect. Refused. Plugin "
                                 << m_attachedPlugin << "is connected";
      return false;
    }
    // Assigned before the steps that can fail, so the caller's DetachAvaya passes its id check and
    // can clean up whatever a failed attach left behind.
    m_attachedPlugin = pluginId;
    const HRESULT apartment = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    // S_OK and S_FALSE both need a matching CoUninitialize. RPC_E_CHANGED_MODE means the thread
    // already belongs to another apartment type and no reference was added, so uninitializing then
    // would unbalance someone else's count.
    if (apartment != RPC_E_CHANGED_MODE) m_comInitialized = true;
    if (!GetAvayaInterface()) {
      // This must precede CoCreateInstance, which reads the class key. With the model "Apartment",
      // COM creates the object directly in this single-threaded apartment. If the setup fails,
      // creation is still tried with the registry as it stands.
      if (IsThreadModelSetup() || SetupThreadModel()) {
        // Runs after the setup because SetupThreadModel may just have created a per-user key with
        // no server path. The result is ignored: false also covers the ordinary case where a path
        // is already there.
        KeepMachineServer();
        LogLine(kDebug, kFunction) << "AvayaReceiver::AttachAvaya() setup thread model STA ";
      } else {
        LogLine(kDebug, kFunction) << "AvayaReceiver::AttachAvaya() thread model was NOT changed successfuly";
      }
      ComPtr<OneX::IAvayaHeadsetInterface> created;
      const HRESULT hr = CoCreateInstance(OneX::kClientClsid, nullptr, CLSCTX_INPROC_SERVER, OneX::IAvayaHeadsetInterface::kIid,
                                          created.PutVoid());
      if (FAILED(hr) || !created) {
        LogLine(kDebug, kFunction) << "AvayaReceiver::AttachAvaya() CoCreateInstance returns " << Velmora::HresultText(hr) << " FAIL";
        return false;
      }
      LogLine(kDebug, kFunction) << "AvayaReceiver::AttachAvaya() CoCreateInstance returns " << Velmora::HresultText(hr);
      {
        std::lock_guard<std::mutex> held(m_interfaceLock);
        m_interface = created;
      }
      MakeSink();
      const HRESULT advised = AdviseSink(created.Get(), OneX::kEventsIid, m_sink->Identity(), &m_cookie);
      // A cookie of 0 means there is no connection to undo, which DetachAvaya checks. A failed
      // advise is logged and registration still goes ahead.
      if (FAILED(advised)) m_cookie = 0;
      LogLine(kDebug, kFunction) << "AvayaReceiver::AttachAvaya() DispEventAdvise returns " << Velmora::HresultText(advised);
      // Events that arrive during Register already go to the caller's worker.
      {
        std::lock_guard<std::mutex> held(m_interfaceLock);
        m_thread = thread;
      }
      // The interface, sink and cookie stay in place on this failure; DetachAvaya releases them.
      if (FAILED(Register())) return false;
    }
    std::lock_guard<std::mutex> held(m_interfaceLock);
    m_thread = thread;
    return true;
  } catch (const std::exception& error) {
    LogLine(kFailure, kFunction) << "AvayaPlugin Attach COM Exception" << error.what();
  } catch (...) {
    LogLine(kFailure, kFunction) << "AvayaPlugin Attach COM Exception";
  }
  return false;
}

void AvayaReceiver::DetachAvaya(std::int32_t pluginId) {
  constexpr const char* kFunction = "AvayaReceiver::DetachAvaya";
  std::lock_guard<std::mutex> guard(m_attachLock);
  if (pluginId != m_attachedPlugin) {
    LogLine(kDebug, kFunction) << "AvayaReceiver::DetachAvaya() connected pluginID " << m_attachedPlugin << ". Plugin id " << pluginId
                               << " is calling disconnect.";
    return;
  }
  try {
    // Must come before the interface is moved out, because Unregister fetches it through
    // GetAvayaInterface. Its result is ignored so that the teardown continues when the client
    // fails.
    Unregister();
    ComPtr<OneX::IAvayaHeadsetInterface> released;
    {
      std::lock_guard<std::mutex> held(m_interfaceLock);
      // Taken out under the lock but unadvised and released outside it, since an event delivered
      // during those calls enters RetranslateMessage, which takes the same mutex. With m_thread at
      // 0, such an event is logged and dropped.
      released = std::move(m_interface);
      m_interface = nullptr;
      m_thread = 0;
    }
    if (released) {
      if (m_cookie != 0) UnadviseSink(released.Get(), OneX::kEventsIid, m_cookie);
      m_cookie = 0;
      // Released explicitly because the local would otherwise live to the end of the try block,
      // past CoUninitialize, and a COM object must be let go before its apartment closes.
      released.Reset();
    }
    m_sink.Reset();
    if (m_comInitialized) {
      CoUninitialize();
      m_comInitialized = false;
    }
    LogLine(kDebug, kFunction) << "AvayaReceiver::DetachAvaya() pluginID " << pluginId << " is disconnected successfuly.";
  } catch (const std::exception& error) {
    LogLine(kFailure, kFunction) << "AvayaPlugin Detach COM Exception" << error.what();
  } catch (...) {
    LogLine(kFailure, kFunction) << "AvayaPlugin Detach COM Exception";
  }
  // Reached after a caught exception too, so a failed teardown still frees the receiver for the
  // next plug-in.
  m_attachedPlugin = 0;
  {
    // Flags from this attachment are dropped so that a later client reusing an id is not filtered
    // by them. The two map locks are taken one after the other, never together.
    std::lock_guard<std::mutex> held(m_incomingLock);
    m_incomingEx.clear();
  }
  std::lock_guard<std::mutex> held(m_createdLock);
  m_createdEx.clear();
}

HRESULT AvayaReceiver::Register() {
  constexpr const char* kFunction = "AvayaReceiver::Register";
  // The local pointer keeps the object alive during the call without holding m_interfaceLock, so
  // events raised while registering can still be posted.
  const ComPtr<OneX::IAvayaHeadsetInterface> client = GetAvayaInterface();
  if (!client) {
    LogLine(kError, kFunction) << "AvayaReceiver::Register(): pAvayaInterface is nullptr";
    return E_FAIL;
  }
  try {
    const HRESULT hr = client->Register();
    if (FAILED(hr)) {
      LogLine(kDebug, kFunction) << "AvayaReceiver::Register(): Avaya Client " << m_attachedPlugin << " registration FAILED with HRESULT "
                                 << Velmora::HresultText(hr);
    } else {
      LogLine(kDebug, kFunction) << "AvayaReceiver::Register(): Avaya Client " << m_attachedPlugin
                                 << " is attached and registered successfuly.";
    }
    return hr;
  } catch (...) {
    LogLine(kDebug, kFunction) << "AvayaReceiver::Register(): unable register: the client is not respond";
    return E_FAIL;
  }
}

HRESULT AvayaReceiver::Unregister() {
  constexpr const char* kFunction = "AvayaReceiver::Unregister";
  const ComPtr<OneX::IAvayaHeadsetInterface> client = GetAvayaInterface();
  if (!client) {
    LogLine(kError, kFunction) << "AvayaReceiver::Unregister(): pAvayaInterface is nullptr";
    return E_FAIL;
  }
  try {
    const HRESULT hr = client->Unregister();
    if (FAILED(hr)) {
      LogLine(kDebug, kFunction) << "AvayaReceiver::Unregister(): Unregister FAILED with HRESULT " << Velmora::HresultText(hr);
    } else {
      LogLine(kDebug, kFunction) << "AvayaReceiver::Unregister(): Unregister OK";
    }
    return hr;
  } catch (...) {
    LogLine(kDebug, kFunction) << "AvayaReceiver::Unregister(): unable unregister: the client is not respond";
    return E_FAIL;
  }
}

// Reads without changing anything; a missing key, a missing value or a failed read all answer
// false, which makes AttachAvaya go on to SetupThreadModel.
bool AvayaReceiver::IsThreadModelSetup() {
  using namespace Velmora::Platform;
  constexpr const char* kFunction = "AvayaReceiver::IsThreadModelSetup";
  LogLine(kDebug, kFunction) << "AvayaReceiver::IsThreadModelSetup() check ThreadingModel under HKCU";
  RegistryKey key;
  if (key.Open(HKEY_CURRENT_USER, ThreadModelKey(), KEY_QUERY_VALUE | KEY_WOW64_32KEY) != RegistryStatus::Ok) return false;
  LogLine(kDebug, kFunction) << "AvayaReceiver::IsThreadModelSetup() key is opened";
  RegistryValue value;
  const RegistryStatus status = key.QueryValue(u"ThreadingModel", value);
  if (status == RegistryStatus::NotFound) {
    LogLine(kDebug, kFunction) << "AvayaReceiver::IsThreadModelSetup() the value ThreadingModel does not exist";
    return false;
  }
  // Values above 2048 bytes are treated as not set up.
  if (status != RegistryStatus::Ok || value.Bytes().size() > 2048) return false;
  // The match is exact and case-sensitive: "apartment" or "Both" answers false, and the setup then
  // overwrites it.
  if (value.type == RegistryValueType::String && value.text == u"Apartment") {
    LogLine(kDebug, kFunction) << "AvayaReceiver::IsThreadModelSetup() thread model is STA";
    return true;
  }
  LogLine(kDebug, kFunction) << "AvayaReceiver::IsThreadModelSetup() thread model isn't setup to STA";
  return false;
}

bool AvayaReceiver::SetupThreadModel() {
  using namespace Velmora::Platform;
  constexpr const char* kFunction = "AvayaReceiver::SetupThreadModel";
  const std::u16string path = ThreadModelKey();
  if (RunsUnderEmulation()) LogLine(kDebug, kFunction) << "AvayaReceiver::SetupThreadModel() The OS is 64";
  LogLine(kDebug, kFunction) << "AvayaReceiver::SetupThreadModel() Try to open " << Velmora::Platform::ToUtf8(path);
  RegistryKey key;
  // Opens the key if it exists and creates it otherwise. A newly created volatile key is lost when
  // the user's hive is unloaded, which is why each new binding checks the setup again. Writing
  // below HKEY_CURRENT_USER leaves the machine-wide registration unchanged.
  const RegistryStatus opened = key.Create(HKEY_CURRENT_USER, path, KEY_ALL_ACCESS, REG_OPTION_VOLATILE);
  if (opened != RegistryStatus::Ok) {
    LogLine(kDebug, kFunction) << "AvayaReceiver::SetupThreadModel() HKCU key is not opened, error " << static_cast<int>(opened);
    return false;
  }
  LogLine(kDebug, kFunction) << "AvayaReceiver::SetupThreadModel() hKeyCU is opened";
  const RegistryStatus set = key.SetValue(u"ThreadingModel", RegistryValue::String(u"Apartment"));
  if (set != RegistryStatus::Ok) {
    LogLine(kDebug, kFunction) << "AvayaReceiver::SetupThreadModel() setting ThreadingModel failed, error " << static_cast<int>(set);
    return false;
  }
  LogLine(kDebug, kFunction) << "AvayaReceiver::SetupThreadModel() ThreadingModel is set as Apartment";
  return true;
}

}  // namespace OneXBridge
