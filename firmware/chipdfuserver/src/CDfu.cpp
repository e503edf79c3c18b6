#include "CDfu.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>

#include "platform/Clock.h"
#include "platform/Registry.h"
#include "platform/Text.h"

namespace Velmora::ChipDfu {

namespace {

using Platform::Clock;

std::atomic<bool> g_made{false};

// The one-shot timers of the process (the multimedia timer service): one thread waits on the
// suite's clock for the earliest timer and posts kTimerMessage to the thread that started it.
// Killing a timer takes it out under the lock, so once Kill returns it posts nothing more.
class OneShotTimers {
 public:
  static OneShotTimers& Instance() {
    static OneShotTimers timers;
    return timers;
  }
  std::uint64_t Start(std::uint32_t milliseconds, std::uint32_t thread, CDfu* owner) {
    std::lock_guard<std::mutex> guard(m_lock);
    const std::uint64_t id = ++m_lastId;
    m_timers[id] = {Clock::Deadline(std::chrono::milliseconds(milliseconds)), thread, owner};
    if (!m_worker.joinable()) m_worker = std::thread([this] { Run(); });
    m_changed.notify_all();
    return id;
  }
  // True when the timer was still waiting.
  bool Kill(std::uint64_t id) {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_timers.erase(id) > 0;
  }
  ~OneShotTimers() {
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_stop = true;
      m_changed.notify_all();
    }
    if (m_worker.joinable()) m_worker.join();
  }

 private:
  struct Entry {
    Clock::time_point due;
    std::uint32_t thread;
    CDfu* owner;
  };
  void Run() {
    std::unique_lock<std::mutex> guard(m_lock);
    while (!m_stop) {
      auto first = std::min_element(m_timers.begin(), m_timers.end(),
                                    [](const auto& a, const auto& b) { return a.second.due < b.second.due; });
      if (first == m_timers.end()) {
        m_changed.wait(guard, [this] { return m_stop || !m_timers.empty(); });
        continue;
      }
      const Clock::time_point due = first->second.due;
      const std::size_t count = m_timers.size();
      const std::uint64_t lastId = m_lastId;
      // Woken early by a new, killed or earlier timer, or by the clock reaching `due`.
      Clock::WaitUntil(guard, m_changed, due, [&] { return m_stop || m_timers.size() != count || m_lastId != lastId; });
      const Clock::time_point now = Clock::now();
      for (auto it = m_timers.begin(); it != m_timers.end();) {
        if (it->second.due <= now) {
          // Stays in the owner's list until the owner's thread takes the message (the id names it).
          Platform::PostThreadMessage(it->second.thread, kTimerMessage, it->first,
                                      static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(it->second.owner)));
          it = m_timers.erase(it);
        } else {
          ++it;
        }
      }
    }
  }

  std::mutex m_lock;
  std::condition_variable m_changed;
  std::map<std::uint64_t, Entry> m_timers;
  std::uint64_t m_lastId = 0;
  bool m_stop = false;
  std::thread m_worker;
};

// The engines' running timers (the id each started last), as the message loop checks them.
std::mutex g_runningLock;
std::map<CDfu*, std::uint64_t>& Running() {
  static std::map<CDfu*, std::uint64_t> running;
  return running;
}

HRESULT PutBytes(VARIANT* info, const void* bytes, std::size_t length) {
  if (info == nullptr) return E_POINTER;
  VariantClear(info);
  Variant value = ByteArray(static_cast<const std::uint8_t*>(bytes), length);
  *info = value.Detach();
  return S_OK;
}

}  // namespace

std::uint32_t ReadFlags() {
  Platform::RegistryKey key;
  if (key.Create(Platform::HKEY_CURRENT_USER, kSettingsKey, Platform::KEY_ALL_ACCESS) != Platform::RegistryStatus::Ok) return 0;
  Platform::RegistryValue value;
  if (key.QueryValue(kFlagsValue, value) == Platform::RegistryStatus::Ok && value.type == Platform::RegistryValueType::Dword) {
    return value.dword;
  }
  key.SetValue(kFlagsValue, Platform::RegistryValue::Dword(0));
  return 0;
}

void WriteTrace(const std::string& line) {
  const auto now = Clock::WallNow();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto milliseconds =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%02u:%02u:%02u:%03u: ", static_cast<unsigned>(local.tm_hour),
                static_cast<unsigned>(local.tm_min), static_cast<unsigned>(local.tm_sec),
                static_cast<unsigned>(milliseconds));
  std::string text = stamp + line;
  if (text.size() > 1024) text.resize(1024);
  std::fputs(text.c_str(), stderr);
}

CDfu::CDfu() {
  g_made = true;
  m_events = &AddConnectionPoint(IDfuEvents::kIid);
  AddConnectionPoint(IPropertyNotifySink::kIid);
  const std::uint32_t flags = ReadFlags();
  if ((flags & kFlagTrace) != 0) {
    char line[64];
    std::snprintf(line, sizeof line, "ChipDfuServer v%u.%02u.\n", kVersionMajor, kVersionMinor);
    WriteTrace(line);
  }
  m_engine = std::make_unique<DfuProtocol>(static_cast<DfuEvents&>(*this), flags, &WriteTrace);
}

CDfu::~CDfu() {
  m_engine->Reset();
  m_engine.reset();
}

bool CDfu::AnyMade() { return g_made; }

HRESULT CDfu::SetMode(LONG mode) {
  m_engine->SetMode(mode);
  return S_OK;
}

HRESULT CDfu::SetPath(BSTR path) {
  m_engine->SetPath(Platform::ToUtf8(BstrView(path)));
  return S_OK;
}

HRESULT CDfu::SetFile(BSTR path) {
  m_engine->SetFile(Platform::ToUtf8(BstrView(path)));
  return S_OK;
}

HRESULT CDfu::GetFileSuffix(VARIANT* info) { return PutBytes(info, &m_engine->Suffix(), sizeof(DfuFileSuffixType)); }
HRESULT CDfu::GetDfuDevice(VARIANT* info) { return PutBytes(info, &m_engine->Device(), sizeof(DfuDeviceType)); }
HRESULT CDfu::GetDfuFunctional(VARIANT* info) {
  return PutBytes(info, &m_engine->Functional(), sizeof(DfuFunctionalDfuType));
}
HRESULT CDfu::GetDfuStatus(VARIANT* info) { return PutBytes(info, &m_engine->Status(), sizeof(DfuGetStatusType)); }
HRESULT CDfu::GetDfuVersion(VARIANT* info) {
  if (info == nullptr) return E_POINTER;
  const std::vector<std::uint8_t>& version = m_engine->Version();
  if (version.empty()) return S_OK;
  return PutBytes(info, version.data(), version.size());
}

HRESULT CDfu::RxMessage(VARIANT message) {
  if (message.vt != (VT_ARRAY | VT_UI1)) return kNotByteArray;
  std::vector<std::uint8_t> bytes;
  if (!BytesOf(message, bytes)) return S_OK;  // not an array of single bytes: ignored
  m_engine->Receive(bytes.data(), bytes.size());
  return S_OK;
}

HRESULT CDfu::GetClassInfo(ITypeInfo** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  return E_NOTIMPL;  // the type library is the DISPID tables, not an ITypeInfo
}

HRESULT CDfu::GetGUID(DWORD kind, GUID* out) {
  if (out == nullptr) return E_POINTER;
  if (kind != GUIDKIND_DEFAULT_SOURCE_DISP_IID) {
    *out = GUID{};
    return E_INVALIDARG;
  }
  *out = IDfuEvents::kIid;
  return S_OK;
}

void CDfu::OnTxMessage(const std::uint8_t* bytes, std::size_t length) {
  m_events->Fire(DISPID_TxMessage, {ByteArray(bytes, length)});
}

void CDfu::OnProgress(DfuProgressType progress, std::uint8_t status, std::uint32_t percentage) {
  m_events->Fire(DISPID_Progress, {Variant::Int32(progress), Variant::Int32(status), Variant::UInt32(percentage)});
}

void CDfu::StartTimer(std::uint32_t milliseconds) {
  StopTimer();
  if ((m_engine->Flags() & kFlagNoTimeouts) != 0) return;
  std::lock_guard<std::mutex> guard(g_runningLock);
  Running()[this] = OneShotTimers::Instance().Start(milliseconds, Platform::CurrentThreadId(), this);
}

void CDfu::StopTimer() {
  std::lock_guard<std::mutex> guard(g_runningLock);
  const auto running = Running().find(this);
  if (running == Running().end()) return;
  OneShotTimers::Instance().Kill(running->second);
  Running().erase(running);
}

bool CDfu::HandleThreadMessage(const Platform::ThreadMessage& message) {
  if (message.message != kTimerMessage) return false;
  CDfu* owner = reinterpret_cast<CDfu*>(static_cast<std::intptr_t>(message.lParam));
  {
    std::lock_guard<std::mutex> guard(g_runningLock);
    const auto running = Running().find(owner);
    // A timer stopped (or started anew) meanwhile: its message is ignored.
    if (running == Running().end() || running->second != message.wParam) return true;
    Running().erase(running);
  }
  owner->m_engine->Timeout();
  return true;
}

const DispatchMap<CDfu>& CDfu::Handlers() {
  using Getter = HRESULT (CDfu::*)(VARIANT*);
  static const auto getter = [](Getter member) {
    return [member](CDfu& self, DispCall& call) -> HRESULT {
      Variant out;
      const HRESULT hr = (self.*member)(&out);
      call.args[0] = std::move(out);
      return hr;
    };
  };
  static const DispatchMap<CDfu> handlers{
      {{DISPID_SetMode, DISPATCH_METHOD}, [](CDfu& self, DispCall& call) { return self.SetMode(call.args[0].lVal); }},
      {{DISPID_SetPath, DISPATCH_METHOD}, [](CDfu& self, DispCall& call) { return self.SetPath(call.args[0].bstrVal); }},
      {{DISPID_SetFile, DISPATCH_METHOD}, [](CDfu& self, DispCall& call) { return self.SetFile(call.args[0].bstrVal); }},
      {{DISPID_GetFileSuffix, DISPATCH_METHOD},
       [](CDfu& self, DispCall& call) { return getter(&CDfu::GetFileSuffix)(self, call); }},
      {{DISPID_GetDfuDevice, DISPATCH_METHOD},
       [](CDfu& self, DispCall& call) { return getter(&CDfu::GetDfuDevice)(self, call); }},
      {{DISPID_GetDfuFunctional, DISPATCH_METHOD},
       [](CDfu& self, DispCall& call) { return getter(&CDfu::GetDfuFunctional)(self, call); }},
      {{DISPID_GetDfuStatus, DISPATCH_METHOD},
       [](CDfu& self, DispCall& call) { return getter(&CDfu::GetDfuStatus)(self, call); }},
      {{DISPID_GetDfuVersion, DISPATCH_METHOD},
       [](CDfu& self, DispCall& call) { return getter(&CDfu::GetDfuVersion)(self, call); }},
      {{DISPID_RxMessage, DISPATCH_METHOD}, [](CDfu& self, DispCall& call) { return self.RxMessage(call.args[0]); }},
  };
  return handlers;
}

}  // namespace Velmora::ChipDfu
