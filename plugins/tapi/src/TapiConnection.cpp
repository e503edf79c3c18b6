// The TAPI connection: initialisation, the line and phone message threads, the device objects and
// the request tracker.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <system_error>

#include "TapiLayer.h"
#include "framework/PluginWorker.h"
#include "platform/Clock.h"
#include "platform/ThreadMessages.h"

namespace TapiBridge {

using namespace Velmora::Platform::Tapi;
using Velmora::Platform::Clock;
namespace Platform = Velmora::Platform;

namespace {

// The line thread wakes at least this often even when no message comes, so that finished requests
// are still purged on an idle system.
constexpr DWORD kLineWaitMs = 5000;
constexpr std::int64_t kPurgeAgeMs = 5000;
// Longer than the purge age, so an entry this old is normally gone already. It matters when the
// same id turns up again before the line thread has purged.
constexpr std::int64_t kReuseAgeMs = 10000;
constexpr std::int64_t kThreadEndMs = 5000;
constexpr DWORD kProviderListVersion = 0x10004;
// The first sizes for the provider list and translate caps are only starting points, because
// ReadGrowing enlarges the buffer when more is needed. kLineIdFirstSize is used as a fixed size:
// VARSTRING's 24-byte header leaves 20 bytes for the four-byte device id.
constexpr DWORD kProviderListFirstSize = 144;
constexpr DWORD kLineIdFirstSize = 44;
constexpr DWORD kTranslateCapsFirstSize = 1024;

// A completion time is never 0 (0 means "none yet").
std::int64_t Tick() { return std::max<std::int64_t>(Clock::TickMs(), 1); }

}  // namespace

// Copies one text out of a variable-size TAPI structure and cuts it at its first terminator. A
// text that does not lie wholly inside the filled part comes back empty instead of shortened. An
// odd size loses its last byte: size 7 gives at most three characters.
std::u16string VarText(const Snapshot& snapshot, DWORD size, DWORD offset) {
  if (!snapshot || size == 0 || offset == 0) return {};
  const auto* head = reinterpret_cast<const VarHeader*>(snapshot->data());
  // dwUsedSize is the provider's own claim, so the real buffer length caps it.
  const std::size_t filled = std::min<std::size_t>(snapshot->size(), head->dwUsedSize);
  // Testing the offset first keeps the subtraction from going below zero, and subtracting avoids a
  // 32-bit sum of offset and size that could wrap round to a small number.
  if (offset > filled || size > filled - offset) return {};
  std::u16string text(size / sizeof(char16_t), u'\0');
  std::memcpy(text.data(), snapshot->data() + offset, text.size() * sizeof(char16_t));
  const std::size_t end = text.find(u'\0');
  if (end != std::u16string::npos) text.resize(end);
  return text;
}

// Splits a block of texts, each closed by a terminator and the whole by an empty text. Unlike
// VarText it cuts a block that runs past the filled part down to what is there. Sizes of 4096
// bytes and more give an empty list.
std::vector<std::u16string> VarTextList(const Snapshot& snapshot, DWORD size, DWORD offset) {
  std::vector<std::u16string> texts;
  if (size == 0 || size >= 4096) return texts;
  if (!snapshot || offset == 0) return texts;
  const auto* head = reinterpret_cast<const VarHeader*>(snapshot->data());
  const std::size_t filled = std::min<std::size_t>(snapshot->size(), head->dwUsedSize);
  if (offset > filled) return texts;
  std::u16string list(std::min<std::size_t>(size, filled - offset) / sizeof(char16_t), u'\0');
  std::memcpy(list.data(), snapshot->data() + offset, list.size() * sizeof(char16_t));
  // For "A", 0, "B", 0, 0 the starts are 0, 2 and 4: the first two yield "A" and "B", and at 4 the
  // terminator stands at the start itself, which ends the list. A last text without terminator
  // runs to the end of the block.
  for (std::size_t at = 0; at < list.size();) {
    const std::size_t end = std::min(list.find(u'\0', at), list.size());
    if (end == at) break;
    texts.push_back(list.substr(at, end - at));
    at = end + 1;
  }
  return texts;
}

// Calls read with a zeroed buffer and repeats it with a larger one while the provider reports a
// greater dwNeededSize. With a first size of 144 and a need of 300, the second call gets 300
// bytes. Null means failure, with the reason in result if the caller passed one. The buffer is
// never smaller than a VarHeader, which is why readers can look at the header without a length
// check.
Snapshot ReadGrowing(DWORD firstSize, const std::function<LONG(void* buffer)>& read, LONG* result) {
  DWORD size = std::max<DWORD>(firstSize, sizeof(VarHeader));
  // The need may change between two calls, so one retry might not do; the limit ends the loop for
  // a provider that asks for more each time.
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto buffer = std::make_shared<std::vector<std::uint8_t>>(size, 0);
    reinterpret_cast<VarHeader*>(buffer->data())->dwTotalSize = size;
    const LONG answer = read(buffer->data());
    if (result != nullptr) *result = answer;
    if (IsError(answer)) return nullptr;
    const DWORD needed = reinterpret_cast<const VarHeader*>(buffer->data())->dwNeededSize;
    if (needed <= size) return buffer;
    // Asked for more: never more than 1 MiB from a provider.
    if (needed > (1u << 20)) break;
    size = needed;
  }
  // Overwrites the provider's last answer, which was a success code even though the data never
  // fitted.
  if (result != nullptr) *result = LINEERR_NOMEM;
  return nullptr;
}

// ---- CTapiRequest ----

bool CTapiRequest::IsPending() const {
  // Signalled covers both a reply and a discard, so "not pending" alone does not prove that a
  // result arrived; a completion tick other than 0 does.
  std::lock_guard<std::mutex> guard(m_lock);
  return !m_signalled;
}

LONG CTapiRequest::Result() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_result;
}

std::int64_t CTapiRequest::CompletionTick() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_completed;
}

// Result, tick and flag change under one lock, so a waiter that sees the flag also sees the result
// that belongs to it.
void CTapiRequest::Complete(LONG result, std::int64_t tick) {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_result = result;
    m_completed = tick;
    m_signalled = true;
  }
  m_changed.notify_all();
}

void CTapiRequest::Reset() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_signalled = false;
  m_completed = 0;
  m_result = -1;
}

// Wakes the waiters without a reply: the result stays as it was and the completion tick is not
// set.
void CTapiRequest::Signal() {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_signalled = true;
  }
  m_changed.notify_all();
}

// Waits for the reply while keeping the calling thread's message queue moving. Returns the stored
// result, or -1 when the time runs out or a quit message arrives first.
LONG CTapiRequest::WaitForReply(DWORD timeoutMs) {
  // A timeout of 0 means no limit here, the same as INFINITE_WAIT, and not "return at once".
  const Clock::time_point deadline = timeoutMs == 0 || timeoutMs == INFINITE_WAIT
                                         ? Clock::time_point::max()
                                         : Clock::Deadline(std::chrono::milliseconds(timeoutMs));
  Platform::ThreadMessageQueue queue;
  std::vector<Platform::ThreadMessage> kept;
  const auto pump = [&] {
    Platform::ThreadMessage message;
    while (queue.PeekMessage(message, Platform::PM_REMOVE)) {
      // Call messages run during the wait, so a call directed at this thread need not wait for the
      // TAPI reply. Other messages are set aside, as handling them here would run the thread's
      // ordinary work in the middle of this call.
      if (message.message == Platform::kCallMessage) {
        Platform::DispatchMessage(message);
        continue;
      }
      kept.push_back(message);
      if (message.message == Platform::kQuitMessage) return true;
    }
    return false;
  };
  bool answered = false;
  // The flag is tested before the deadline, so a reply that is already there counts even if the
  // time is up. m_lock is free while messages are pumped; a handler may take any time, and
  // Complete needs the lock.
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(m_lock);
      if (m_signalled) {
        answered = true;
        break;
      }
      if (Clock::now() >= deadline) break;
    }
    if (pump()) break;
    std::unique_lock<std::mutex> lock(m_lock);
    // A new thread message does not signal m_changed, so the wait is cut into slices of at most 5
    // ms, after which the queue is looked at again.
    Clock::WaitUntil(lock, m_changed, std::min(deadline, Clock::Deadline(std::chrono::milliseconds(5))),
                     [&] { return m_signalled; });
  }
  // The thread's own messages go back into its queue in the order they came, after any that
  // arrived since.
  pump();
  for (const auto& message : kept) {
    // A record that finds no room in the queue any more is freed, as the loop would have.
    if (!Platform::PostThreadMessage(Platform::CurrentThreadId(), message.message, message.wParam, message.lParam)) {
      Velmora::FreePostedRecord(message);
    }
  }
  if (!answered) return -1;
  std::lock_guard<std::mutex> guard(m_lock);
  return m_result;
}

// ---- CTapiConnection ----

struct CTapiConnection::Thread {
  std::thread thread;
  std::mutex lock;
  std::condition_variable changed;
  bool ended = false;

  void End() {
    {
      std::lock_guard<std::mutex> guard(lock);
      ended = true;
    }
    changed.notify_all();
  }
};

CTapiConnection::CTapiConnection() = default;

CTapiConnection::~CTapiConnection() { Shutdown(); }

// Starts lines first, then phones, and leaves nothing running if the phones fail. It refuses while
// either side is still open, so Shutdown must come before another Init. Factories the caller left
// empty get the plain device classes.
LONG CTapiConnection::Init(const std::u16string& appName, TapiClasses classes, DWORD apiVersion) {
  if (m_lineApp != 0 || m_phoneApp != 0) return LINEERR_NOMULTIPLEINSTANCE;
  if (!classes.line) classes.line = [] { return new CTapiLine; };
  if (!classes.address) classes.address = [] { return new CTapiAddress; };
  if (!classes.call) classes.call = [] { return new CTapiCall; };
  if (!classes.phone) classes.phone = [] { return new CTapiPhone; };
  m_classes = std::move(classes);
  const LONG lines = StartLines(appName, apiVersion);
  if (IsError(lines)) return lines;
  const LONG phones = StartPhones(appName, apiVersion);
  if (IsError(phones)) {
    Shutdown();
    return phones;
  }
  return 0;
}

LONG CTapiConnection::StartLines(const std::u16string& appName, DWORD apiVersion) {
  LINEINITIALIZEEXPARAMS params{};
  params.dwTotalSize = sizeof params;
  // With the event option TAPI hands messages out through lineGetMessage, which LineThread relies
  // on; a missing event handle is therefore treated as a failed start.
  params.dwOptions = LINEINITIALIZEEXOPTION_USEEVENT;
  HLINEAPP app = 0;
  DWORD count = 0;
  DWORD version = apiVersion;
  LONG result = 0;
  // LINEERR_REINIT reports a TAPI that is about to restart, so the call is repeated until it gives
  // another answer.
  do {
    result = lineInitializeExW(&app, appName.c_str(), &count, &version, &params);
  } while (result == LINEERR_REINIT);
  if (IsError(result)) return result;
  if (params.hEvent == 0) {
    lineShutdown(app);
    return LINEERR_NOMEM;
  }
  // Held to the end of the method: the new thread may receive LINE_CREATE at once, and its handler
  // has to wait until the initial devices 0 to count - 1 stand in the list in order.
  std::lock_guard<std::recursive_mutex> lines(m_lineLock);
  // Must be set before the thread starts, because LineThread takes its handle from here.
  m_lineApp = app;
  m_lineEvent = params.hEvent;
  auto state = std::make_shared<Thread>();
  try {
    // The running thread owns a reference to a connection that is held by shared_ptr. Dropping the
    // last outside pointer then does not end it; Shutdown does.
    std::shared_ptr<CTapiConnection> self = weak_from_this().lock();
    state->thread = std::thread([this, self, state] { LineThread(state); });
  } catch (const std::system_error&) {
    lineShutdown(app);
    m_lineApp = 0;
    return LINEERR_OPERATIONFAILED;
  }
  {
    std::lock_guard<std::mutex> guard(m_threadLock);
    m_lineThread = state;
  }
  m_lineCount = count;
  for (DWORD id = 0; id < count; ++id) {
    std::shared_ptr<CTapiLine> line(m_classes.line());
    line->Initialize(this, id);
    m_lines.push_back(std::move(line));
  }
  return 0;
}

LONG CTapiConnection::StartPhones(const std::u16string& appName, DWORD apiVersion) {
  PHONEINITIALIZEEXPARAMS params{};
  params.dwTotalSize = sizeof params;
  params.dwOptions = PHONEINITIALIZEEXOPTION_USEEVENT;
  HPHONEAPP app = 0;
  DWORD count = 0;
  DWORD version = apiVersion;
  LONG result = 0;
  do {
    result = phoneInitializeExW(&app, appName.c_str(), &count, &version, &params);
  } while (result == PHONEERR_REINIT);
  if (IsError(result)) return result;
  if (params.hEvent == 0) {
    phoneShutdown(app);
    return PHONEERR_NOMEM;
  }
  // As with the lines, the lock keeps PHONE_CREATE out until the initial phones are listed by
  // device id.
  std::lock_guard<std::recursive_mutex> phones(m_phoneLock);
  m_phoneApp = app;
  m_phoneEvent = params.hEvent;
  auto state = std::make_shared<Thread>();
  try {
    std::shared_ptr<CTapiConnection> self = weak_from_this().lock();
    state->thread = std::thread([this, self, state] { PhoneThread(state); });
  } catch (const std::system_error&) {
    phoneShutdown(app);
    m_phoneApp = 0;
    return PHONEERR_OPERATIONFAILED;
  }
  {
    std::lock_guard<std::mutex> guard(m_threadLock);
    m_phoneThread = state;
  }
  m_phoneCount = count;
  for (DWORD id = 0; id < count; ++id) {
    std::shared_ptr<CTapiPhone> phone(m_classes.phone());
    phone->Initialize(this, id);
    m_phones.push_back(std::move(phone));
  }
  return 0;
}

// Fetches line messages, completes requests and passes the rest to the line objects. It ends only
// when the application handle becomes invalid, which lineShutdown brings about.
void CTapiConnection::LineThread(std::shared_ptr<Thread> state) {
  // A copy, since Shutdown sets the member to 0 before it closes the handle; the loop has to go on
  // asking with the real one.
  const HLINEAPP app = m_lineApp;
  for (;;) {
    LINEMESSAGE message{};
    const LONG result = lineGetMessage(app, &message, kLineWaitMs);
    if (result == LINEERR_INVALAPPHANDLE) break;
    if (result == 0) {
      try {
        switch (message.dwMessageID) {
          case LINE_REPLY:
            // The parameter may be 64 bits wide while the result is a signed 32-bit code. Going
            // through DWORD keeps the low half, so 0x80000044 becomes -2147483580 and is
            // recognised as an error.
            CompleteRequest(static_cast<LONG>(message.dwParam1), static_cast<LONG>(static_cast<DWORD>(message.dwParam2)));
            break;
          case LINE_CREATE: {
            // The mutex is recursive, so OnCreate can call the connection's own lookups on this
            // thread while the lock is held.
            std::lock_guard<std::recursive_mutex> lines(m_lineLock);
            std::shared_ptr<CTapiLine> line(m_classes.line());
            line->Initialize(this, static_cast<DWORD>(message.dwParam1));
            m_lines.push_back(line);
            ++m_lineCount;
            line->OnCreate();
            break;
          }
          case LINE_REMOVE:
            if (const auto line = LineByDeviceId(static_cast<DWORD>(message.dwParam1))) {
              // The object is marked before its hook runs and keeps its place in m_lines; erasing
              // it would shift later lines away from the index that equals their device id.
              line->SetRemoved();
              line->OnRemove();
              std::lock_guard<std::recursive_mutex> lines(m_lineLock);
              if (m_lineCount > 0) --m_lineCount;
            }
            break;
          case LINE_CLOSE:
            if (const auto line = LineByInstance(message.dwCallbackInstance)) line->OnForceClose();
            break;
          default:
            // Other messages carry the line object's address as callback instance, and it is
            // looked up in the list before use.
            if (const auto line = LineByInstance(message.dwCallbackInstance)) {
              line->Dispatch(message.hDevice, message.dwMessageID, message.dwParam1, message.dwParam2, message.dwParam3);
            }
            break;
        }
      } catch (...) {
        // A device object's failure ends neither the message nor the thread.
      }
    }
    // Runs after each message and each timeout. Phone replies land in the same request list, so
    // this call cleans up for both threads.
    PurgeRequests(kPurgeAgeMs);
  }
  state->End();
}

void CTapiConnection::PhoneThread(std::shared_ptr<Thread> state) {
  const HPHONEAPP app = m_phoneApp;
  for (;;) {
    PHONEMESSAGE message{};
    // No timeout is needed here, because purging is left to the line thread; phoneShutdown ends
    // the wait by invalidating the handle.
    const LONG result = phoneGetMessage(app, &message, INFINITE_WAIT);
    if (result == PHONEERR_INVALAPPHANDLE) break;
    if (result != 0) continue;
    try {
      switch (message.dwMessageID) {
        case PHONE_REPLY:
          CompleteRequest(static_cast<LONG>(message.dwParam1), static_cast<LONG>(static_cast<DWORD>(message.dwParam2)));
          break;
        case PHONE_CREATE: {
          std::lock_guard<std::recursive_mutex> phones(m_phoneLock);
          std::shared_ptr<CTapiPhone> phone(m_classes.phone());
          phone->Initialize(this, static_cast<DWORD>(message.dwParam1));
          m_phones.push_back(phone);
          ++m_phoneCount;
          phone->OnCreate();
          break;
        }
        case PHONE_REMOVE:
          if (const auto phone = PhoneByDeviceId(static_cast<DWORD>(message.dwParam1))) {
            phone->SetRemoved();
            phone->OnRemove();
            std::lock_guard<std::recursive_mutex> phones(m_phoneLock);
            if (m_phoneCount > 0) --m_phoneCount;
          }
          break;
        case PHONE_CLOSE:
          if (const auto phone = PhoneByInstance(message.dwCallbackInstance)) phone->OnForceClose();
          break;
        default:
          if (const auto phone = PhoneByInstance(message.dwCallbackInstance)) {
            phone->Dispatch(message.hDevice, message.dwMessageID, message.dwParam1, message.dwParam2, message.dwParam3);
          }
          break;
      }
    } catch (...) {
    }
  }
  state->End();
}

// Waits up to five seconds for the thread to report its end, then joins it. On timeout, or when
// called on that very thread, which cannot join itself, it detaches. Callers hold no connection
// lock, since the thread may need one to finish its message.
void CTapiConnection::EndThread(std::shared_ptr<Thread>& thread) {
  if (!thread) return;
  bool ended = false;
  {
    std::unique_lock<std::mutex> lock(thread->lock);
    if (thread->thread.get_id() != std::this_thread::get_id()) {
      ended = Clock::WaitFor(lock, thread->changed, std::chrono::milliseconds(kThreadEndMs), [&] { return thread->ended; });
    }
  }
  if (thread->thread.joinable()) {
    // A thread that is still busy goes on alone: it holds the connection until it ends.
    if (ended) thread->thread.join();
    else thread->thread.detach();
  }
  thread.reset();
}

// The order matters: waiters are released first, then each handle is closed so that its thread
// leaves its loop, and the device lists are emptied last because the threads use them. Can be
// called again: the handles are then 0 and the thread pointers empty.
LONG CTapiConnection::Shutdown() {
  DiscardRequests();
  LONG result = 0;
  // The exchange lets only one caller obtain the handle, so it is not shut down twice.
  if (const HLINEAPP app = m_lineApp.exchange(0); app != 0) result = lineShutdown(app);
  std::shared_ptr<Thread> lineThread, phoneThread;
  {
    std::lock_guard<std::mutex> guard(m_threadLock);
    lineThread = std::move(m_lineThread);
  }
  EndThread(lineThread);
  if (const HPHONEAPP app = m_phoneApp.exchange(0); app != 0) result = phoneShutdown(app);
  {
    std::lock_guard<std::mutex> guard(m_threadLock);
    phoneThread = std::move(m_phoneThread);
  }
  EndThread(phoneThread);
  {
    std::lock_guard<std::recursive_mutex> lines(m_lineLock);
    m_lines.clear();
    m_lineCount = 0;
  }
  {
    std::lock_guard<std::recursive_mutex> phones(m_phoneLock);
    m_phones.clear();
    m_phoneCount = 0;
  }
  return result;
}

// Counts list entries, removed lines included. With three lines of which one was removed this
// gives 3, while LineDeviceCount gives 2.
int CTapiConnection::GetLineCount() const {
  std::lock_guard<std::recursive_mutex> lines(m_lineLock);
  return static_cast<int>(m_lines.size());
}

std::shared_ptr<CTapiLine> CTapiConnection::GetLine(int index) const {
  std::lock_guard<std::recursive_mutex> lines(m_lineLock);
  return index >= 0 && index < static_cast<int>(m_lines.size()) ? m_lines[index] : nullptr;
}

std::shared_ptr<CTapiLine> CTapiConnection::LineByDeviceId(DWORD deviceId) const {
  std::lock_guard<std::recursive_mutex> lines(m_lineLock);
  // The device id serves directly as index into m_lines. Ids outside the current count or the
  // list, such as 0xFFFFFFFF, give null.
  return deviceId < m_lineCount && deviceId < m_lines.size() ? m_lines[deviceId] : nullptr;
}

int CTapiConnection::GetPhoneCount() const {
  std::lock_guard<std::recursive_mutex> phones(m_phoneLock);
  return static_cast<int>(m_phones.size());
}

std::shared_ptr<CTapiPhone> CTapiConnection::GetPhone(int index) const {
  std::lock_guard<std::recursive_mutex> phones(m_phoneLock);
  return index >= 0 && index < static_cast<int>(m_phones.size()) ? m_phones[index] : nullptr;
}

std::shared_ptr<CTapiPhone> CTapiConnection::PhoneByDeviceId(DWORD deviceId) const {
  std::lock_guard<std::recursive_mutex> phones(m_phoneLock);
  return deviceId < m_phoneCount && deviceId < m_phones.size() ? m_phones[deviceId] : nullptr;
}

DWORD CTapiConnection::LineDeviceCount() const {
  std::lock_guard<std::recursive_mutex> lines(m_lineLock);
  return m_lineCount;
}

DWORD CTapiConnection::PhoneDeviceCount() const {
  std::lock_guard<std::recursive_mutex> phones(m_phoneLock);
  return m_phoneCount;
}

// Compares addresses only and never dereferences the instance, so a late message for an object no
// longer listed gives null. The returned pointer keeps the line alive after the lock is released.
std::shared_ptr<CTapiLine> CTapiConnection::LineByInstance(std::uintptr_t instance) const {
  if (instance == 0) return nullptr;
  std::lock_guard<std::recursive_mutex> lines(m_lineLock);
  for (const auto& line : m_lines) {
    if (reinterpret_cast<std::uintptr_t>(line.get()) == instance) return line;
  }
  return nullptr;
}

std::shared_ptr<CTapiPhone> CTapiConnection::PhoneByInstance(std::uintptr_t instance) const {
  if (instance == 0) return nullptr;
  std::lock_guard<std::recursive_mutex> phones(m_phoneLock);
  for (const auto& phone : m_phones) {
    if (reinterpret_cast<std::uintptr_t>(phone.get()) == instance) return phone;
  }
  return nullptr;
}

// Lets TAPI's line mapper pick a suitable line, asks for its device id, closes that temporary
// handle and opens the same device through the connection's own line object, so that messages
// reach that object.
LONG CTapiConnection::OpenByLineMapper(DWORD privileges, DWORD mediaModes, DWORD apiVersion, DWORD extVersion,
                                       const LINECALLPARAMS* params, std::shared_ptr<CTapiLine>* line) {
  // TAPI versions hold the major number in the high word and the minor in the low one, so this is
  // 1.3.
  if (apiVersion == 0) apiVersion = 0x10003;
  HLINE temporary = 0;
  LONG result = lineOpenW(m_lineApp, LINEMAPPER, &temporary, apiVersion, extVersion, 0, privileges, mediaModes, params);
  if (IsError(result)) return result;
  std::vector<std::uint8_t> buffer(kLineIdFirstSize, 0);
  auto* id = reinterpret_cast<VARSTRING*>(buffer.data());
  id->dwTotalSize = kLineIdFirstSize;
  result = lineGetIDW(temporary, 0, 0, LINECALLSELECT_LINE, id, u"tapi/line");
  lineClose(temporary);
  if (IsError(result)) return result;
  DWORD deviceId = 0xFFFFFFFF;
  // Four bytes must fit behind the offset: in the 44-byte buffer the last valid offset is 40.
  // Otherwise deviceId keeps a value that matches no line and the call ends with
  // LINEERR_LINEMAPPERFAILED.
  if (id->dwStringSize >= sizeof(DWORD) && id->dwStringOffset <= buffer.size() - sizeof(DWORD)) {
    std::memcpy(&deviceId, buffer.data() + id->dwStringOffset, sizeof deviceId);
  }
  const std::shared_ptr<CTapiLine> found = LineByDeviceId(deviceId);
  if (!found) return LINEERR_LINEMAPPERFAILED;
  result = found->Open(privileges, mediaModes, apiVersion, extVersion, params);
  // Handed out even when Open failed, so the caller has to go by the result and not by the
  // pointer.
  if (line != nullptr) *line = found;
  return result;
}

// Reads the whole provider list into m_providers and returns its first entry. The connection has
// one cursor, so a new call restarts an enumeration that is still under way.
bool CTapiConnection::FirstProvider(DWORD* id, std::u16string* fileName) {
  {
    std::lock_guard<std::mutex> guard(m_providerLock);
    m_providers.clear();
    m_providerCursor = 0;
    const Snapshot list = ReadGrowing(kProviderListFirstSize, [](void* buffer) {
      return lineGetProviderListW(kProviderListVersion, static_cast<LINEPROVIDERLIST*>(buffer));
    });
    if (const auto* head = As<LINEPROVIDERLIST>(list)) {
      const std::size_t filled = std::min<std::size_t>(list->size(), head->dwUsedSize);
      for (DWORD i = 0; i < head->dwNumProviders; ++i) {
        const std::size_t at = head->dwProviderListOffset + std::size_t{i} * sizeof(LINEPROVIDERENTRY);
        // The provider's count is not relied on. With 12-byte entries from offset 24 and 48 bytes
        // filled, entries at 24 and 36 are taken, and a third would end at 60 and stops the loop.
        if (head->dwProviderListOffset == 0 || at + sizeof(LINEPROVIDERENTRY) > filled) break;
        LINEPROVIDERENTRY entry{};
        std::memcpy(&entry, list->data() + at, sizeof entry);
        m_providers.emplace_back(entry.dwPermanentProviderID,
                                 VarText(list, entry.dwProviderFilenameSize, entry.dwProviderFilenameOffset));
      }
    }
  }
  // Called after the block has released m_providerLock; that mutex is not recursive and
  // NextProvider takes it again.
  return NextProvider(id, fileName);
}

bool CTapiConnection::NextProvider(DWORD* id, std::u16string* fileName) {
  std::lock_guard<std::mutex> guard(m_providerLock);
  // Reaching the end drops the list, so further calls return false until FirstProvider reads it
  // anew.
  if (m_providerCursor >= m_providers.size()) {
    m_providers.clear();
    m_providerCursor = 0;
    return false;
  }
  const auto& entry = m_providers[m_providerCursor++];
  if (id != nullptr) *id = entry.first;
  if (fileName != nullptr) *fileName = entry.second;
  return true;
}

Snapshot CTapiConnection::GetTranslateCaps(DWORD apiVersion, LONG* result) {
  const HLINEAPP app = m_lineApp;
  return ReadGrowing(
      kTranslateCapsFirstSize,
      [&](void* buffer) { return lineGetTranslateCapsW(app, apiVersion, static_cast<LINETRANSLATECAPS*>(buffer)); }, result);
}

LONG CTapiConnection::SetCurrentLocation(DWORD location) { return lineSetCurrentLocation(m_lineApp, location); }

// Returns the tracker entry for a request id, creating it if needed. An entry that already has its
// reply is returned as it is, so the wait on it ends at once. Id 0 and error codes give null, as
// no reply will follow them.
std::shared_ptr<CTapiRequest> CTapiConnection::RegisterRequest(LONG id) {
  if (id == 0 || IsError(id)) return nullptr;
  std::lock_guard<std::mutex> guard(m_requestLock);
  for (const auto& request : m_requests) {
    if (request->Id() != id) continue;
    const std::int64_t completed = request->CompletionTick();
    // TAPI can use an id again. An entry completed at 1000 and asked for at 12000 is 11000 ms old,
    // so it belongs to an earlier request and is made pending again.
    if (!request->IsPending() && completed != 0 && Tick() - completed > kReuseAgeMs) request->Reset();
    return request;
  }
  m_requests.push_back(std::make_shared<CTapiRequest>(id));
  return m_requests.back();
}

void CTapiConnection::CompleteRequest(LONG id, LONG result) {
  std::lock_guard<std::mutex> guard(m_requestLock);
  for (const auto& request : m_requests) {
    if (request->Id() == id) {
      request->Complete(result, Tick());
      return;
    }
  }
  // The reply came before the registration.
  m_requests.push_back(std::make_shared<CTapiRequest>(id));
  m_requests.back()->Complete(result, Tick());
}

// Turns the return value of an asynchronous TAPI call into its final result: 0 and errors pass
// straight through, and a positive value is the request id to wait for.
LONG CTapiConnection::Await(LONG id) {
  if (id == 0 || IsError(id)) return id;
  RegisterRequest(id);
  return WaitForRequest(id, kAwaitMs);
}

LONG CTapiConnection::WaitForRequest(LONG id, DWORD timeoutMs) {
  if (id == 0 || IsError(id)) return id;
  // The shared pointer is taken out under the lock and the wait happens without it.
  // CompleteRequest needs m_requestLock to deliver the reply, and the entry may be purged or
  // discarded meanwhile.
  std::shared_ptr<CTapiRequest> request;
  {
    std::lock_guard<std::mutex> guard(m_requestLock);
    for (const auto& candidate : m_requests) {
      if (candidate->Id() == id) request = candidate;
    }
  }
  if (!request) return LINEERR_INVALPARAM;
  return request->WaitForReply(timeoutMs);
}

int CTapiConnection::GetPendingRequestCount() const {
  std::lock_guard<std::mutex> guard(m_requestLock);
  return static_cast<int>(std::count_if(m_requests.begin(), m_requests.end(), [](const auto& request) { return request->IsPending(); }));
}

// Waiters hold their own references, so clearing the list does not destroy a request that a thread
// is still leaving.
void CTapiConnection::DiscardRequests() {
  std::lock_guard<std::mutex> guard(m_requestLock);
  for (const auto& request : m_requests) request->Signal();
  m_requests.clear();
}

// Drops requests whose reply is older than ageMs, whether or not it was collected. With an age
// limit of 5000, a reply 6000 ms old goes and one exactly 5000 ms old stays. Pending requests are
// kept however old they are.
void CTapiConnection::PurgeRequests(std::int64_t ageMs) {
  const std::int64_t now = Tick();
  std::lock_guard<std::mutex> guard(m_requestLock);
  m_requests.remove_if([&](const std::shared_ptr<CTapiRequest>& request) {
    const std::int64_t completed = request->CompletionTick();
    return !request->IsPending() && completed != 0 && now - completed > ageMs;
  });
}

// The caller owns the new object. The plain class serves a connection that was not initialised and
// so has no factories yet; NewCall works the same way.
CTapiAddress* CTapiConnection::NewAddress() const { return m_classes.address ? m_classes.address() : new CTapiAddress; }

CTapiCall* CTapiConnection::NewCall() const { return m_classes.call ? m_classes.call() : new CTapiCall; }

}  // namespace TapiBridge
