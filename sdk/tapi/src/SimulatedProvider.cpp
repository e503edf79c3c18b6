/*
 * Keeps lines, phones, calls and applications in tables and turns each scenario step or request
 * into messages on the applications' queues. A call change goes through ChangeState and ToOpens to
 * Post, which queues it for every open of the line; GetMessage takes it out again and also moves
 * delayed replies into the queues once they are due. A request that is accepted gets a positive
 * id, is recorded, and is answered by Reply according to the reply mode, while its effect on the
 * call happens at once. The private helpers expect the caller to hold m_lock, except GetMessage
 * and Async, which take it themselves. One condition variable serves all waiters, so each of them
 * checks its own condition again after waking.
 */
#include "tapi_sim/SimulatedProvider.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <sstream>
#include <thread>

#include "platform/Text.h"

namespace TapiSim {

using namespace Velmora::Platform::Tapi;
using Velmora::Platform::Clock;

namespace {

// The version limits for lines and phones share this lower end. Negotiation refuses a range that
// lies wholly outside them and otherwise answers the highest version both sides know.
constexpr DWORD kLowestVersion = 0x10003;
constexpr DWORD kLineHighestVersion = 0x30001;
constexpr DWORD kPhoneHighestVersion = 0x20001;
// Answered both as the "tapi/providerid" of lines and phones and in the provider list, so an
// application can match the two.
constexpr DWORD kProviderId = 1;
constexpr char16_t kProviderFile[] = u"simtel.tsp";
constexpr char16_t kProviderInfo[] = u"Simulated telephony provider";
constexpr char16_t kSwitchInfo[] = u"Simulated switch";
// A list of texts, each ended by a NUL, with one more NUL to end the list: the last is the
// literal's own terminator. It must be copied by sizeof, since anything that reads it as a plain
// string stops after the first class.
constexpr char16_t kDeviceClasses[] = u"tapi/line\0tapi/phone\0wave/in\0wave/out\0";
constexpr char16_t kPhoneDeviceClasses[] = u"tapi/phone\0wave/in\0wave/out\0";
constexpr DWORD kCallInfoOrigin = 0x100;  // LINECALLINFOSTATE_ORIGIN
// Result codes of the telephony API that only the switch gives.
constexpr LONG kInvalCallPrivilege = static_cast<LONG>(0x8000001A);  // LINEERR_INVALCALLPRIVILEGE
constexpr LONG kNotOwner = static_cast<LONG>(0x80000046);            // LINEERR_NOTOWNER

// The privilege an open of a line gets on a call that appears on it: owner when it opened the line
// with owner privilege, monitor otherwise.
DWORD PrivilegeOf(DWORD openPrivileges) {
  // Tests the bit and not the whole value, because an open may combine several privileges.
  return (openPrivileges & LINECALLPRIVILEGE_OWNER) != 0 ? LINECALLPRIVILEGE_OWNER : LINECALLPRIVILEGE_MONITOR;
}

// Fills a variable-size structure: the fixed part first, then each piece appended while it fits.
// When anything does not fit, the needed size says how much would.
class VarWriter {
 public:
  // The buffer must hold at least `fixed` bytes, which callers check first, since the clearing
  // below does not. Only the header is spared, because it carries the caller's total size; every
  // other fixed field becomes 0, so callers must set theirs after constructing the writer.
  VarWriter(void* buffer, std::size_t fixed) : m_base(static_cast<std::uint8_t*>(buffer)) {
    auto* head = static_cast<VarHeader*>(buffer);
    m_total = head->dwTotalSize;
    std::memset(m_base + sizeof(VarHeader), 0, fixed - sizeof(VarHeader));
    m_needed = fixed;
    m_used = fixed;
  }
  // Appends `bytes`; writes its size and offset (0, 0 when it did not fit).
  void Add(const void* bytes, std::size_t count, DWORD* size, DWORD* offset) {
    // Pieces are packed without padding, each starting where the needed size stood. With 100 bytes
    // in total and 80 fixed, a piece of 16 lands at 80; a following piece of 10 would need 106 and
    // is left out.
    const std::size_t at = m_needed;
    m_needed += count;
    if (m_needed <= m_total && m_fits) {
      std::memcpy(m_base + at, bytes, count);
      *size = static_cast<DWORD>(count);
      *offset = static_cast<DWORD>(at);
      m_used = m_needed;
    } else {
      // Once a piece is left out, later ones are too, even if they are small enough: their offsets
      // would assume the missing piece. The needed size keeps growing, so one retry with that size
      // holds everything.
      m_fits = false;
      *size = 0;
      *offset = 0;
    }
  }
  // The terminating NUL is stored and counted in the size: "Ready" takes 12 bytes. An empty text
  // adds nothing and leaves the size and offset at the 0 the constructor wrote.
  void Text(const std::u16string& text, DWORD* size, DWORD* offset) {
    if (text.empty()) return;
    Add(text.c_str(), (text.size() + 1) * sizeof(char16_t), size, offset);
  }
  // Must follow the last piece, as the sizes are final only then. A needed size above the used
  // size tells the application to come back with a larger buffer.
  void Done() {
    auto* head = reinterpret_cast<VarHeader*>(m_base);
    head->dwNeededSize = static_cast<DWORD>(m_needed);
    head->dwUsedSize = static_cast<DWORD>(m_used);
  }

 private:
  std::uint8_t* m_base;
  std::size_t m_total = 0;
  std::size_t m_needed = 0;
  std::size_t m_used = 0;
  bool m_fits = true;
};

// The size check every variable-size structure gets first.
template <class T>
LONG Fits(const T* structure) {
  // Only the fixed part has to fit here. Room for the texts behind it is VarWriter's concern and
  // never makes the call fail.
  if (structure == nullptr) return LINEERR_INVALPOINTER;
  if (structure->dwTotalSize < sizeof(T)) return LINEERR_STRUCTURETOOSMALL;
  return 0;
}

// Both directions read this one table, so a state added here gets its name and can be given by
// name at once.
const std::pair<DWORD, const char*> kStateNames[] = {
    {LINECALLSTATE_IDLE, "idle"},
    {LINECALLSTATE_OFFERING, "offering"},
    {LINECALLSTATE_ACCEPTED, "accepted"},
    {LINECALLSTATE_DIALTONE, "dialtone"},
    {LINECALLSTATE_DIALING, "dialing"},
    {LINECALLSTATE_RINGBACK, "ringback"},
    {LINECALLSTATE_BUSY, "busy"},
    {LINECALLSTATE_SPECIALINFO, "specialinfo"},
    {LINECALLSTATE_CONNECTED, "connected"},
    {LINECALLSTATE_PROCEEDING, "proceeding"},
    {LINECALLSTATE_ONHOLD, "onhold"},
    {LINECALLSTATE_CONFERENCED, "conferenced"},
    {LINECALLSTATE_ONHOLDPENDCONF, "onholdpendconf"},
    {LINECALLSTATE_ONHOLDPENDTRANSFER, "onholdpendtransfer"},
    {LINECALLSTATE_DISCONNECTED, "disconnected"},
    {LINECALLSTATE_UNKNOWN, "unknown"},
};

}  // namespace

// A state without a name comes out as its decimal number, which StateFromName does not read back.
std::string StateName(DWORD state) {
  for (const auto& [value, name] : kStateNames) {
    if (value == state) return name;
  }
  return std::to_string(state);
}

DWORD StateFromName(const std::string& name) {
  for (const auto& [value, text] : kStateNames) {
    if (name == text) return value;
  }
  return 0;
}

SimulatedProvider::SimulatedProvider() = default;
SimulatedProvider::~SimulatedProvider() = default;

// ---- scenario ----

int SimulatedProvider::AddLine(const std::string& name, int addresses) {
  // The device id is the index in m_lines. Entries are never erased, so ids stay valid and are not
  // used again after a removal.
  Lock lock(m_lock);
  m_lines.push_back({name, std::max(addresses, 0), false, true});
  const int device = static_cast<int>(m_lines.size()) - 1;
  for (auto& [handle, app] : m_apps) {
    // Line events go to line applications only; phone applications share m_apps and are told apart
    // by the flag.
    if (!app.phone) Post(handle, {0, LINE_CREATE, 0, static_cast<std::uintptr_t>(device), 0, 0});
  }
  return device;
}

bool SimulatedProvider::RemoveLine(int line) {
  Lock lock(m_lock);
  if (line < 0 || line >= static_cast<int>(m_lines.size()) || m_lines[line].removed) return false;
  // Only the flag changes: opens and calls of the line stay, and later calls to NewCall, lineOpenW
  // or lineGetDevCapsW for it are refused. A second removal answers false, so the message is sent
  // once.
  m_lines[line].removed = true;
  for (auto& [handle, app] : m_apps) {
    if (!app.phone) Post(handle, {0, LINE_REMOVE, 0, static_cast<std::uintptr_t>(line), 0, 0});
  }
  return true;
}

// True even when nobody has the line open. The calls stay known, and an application may open the
// line again afterwards.
bool SimulatedProvider::CloseLine(int line) {
  Lock lock(m_lock);
  if (line < 0 || line >= static_cast<int>(m_lines.size())) return false;
  for (auto it = m_opens.begin(); it != m_opens.end();) {
    if (it->second.device == line) {
      // Posted before the erase, as the message needs the handle and the callback instance of the
      // open that ends.
      Post(it->second.app, {it->first, LINE_CLOSE, it->second.instance, 0, 0, 0});
      it = m_opens.erase(it);
    } else {
      ++it;
    }
  }
  return true;
}

bool SimulatedProvider::SetLineOwnable(int line, bool ownable) {
  Lock lock(m_lock);
  if (line < 0 || line >= static_cast<int>(m_lines.size())) return false;
  // Looked at only when a line is opened: opens that already have owner privilege keep it.
  m_lines[line].ownable = ownable;
  return true;
}

int SimulatedProvider::AddPhone(const std::string& name) {
  Lock lock(m_lock);
  m_phones.push_back({name, false});
  const int device = static_cast<int>(m_phones.size()) - 1;
  for (auto& [handle, app] : m_apps) {
    // The counterpart of AddLine for phones: device ids are indexes into m_phones, and only phone
    // applications hear of it.
    if (app.phone) Post(handle, {0, PHONE_CREATE, 0, static_cast<std::uintptr_t>(device), 0, 0});
  }
  return device;
}

bool SimulatedProvider::RemovePhone(int phone) {
  Lock lock(m_lock);
  if (phone < 0 || phone >= static_cast<int>(m_phones.size()) || m_phones[phone].removed) return false;
  m_phones[phone].removed = true;
  for (auto& [handle, app] : m_apps) {
    if (app.phone) Post(handle, {0, PHONE_REMOVE, 0, static_cast<std::uintptr_t>(phone), 0, 0});
  }
  return true;
}

// Works in a fixed order under one lock: the call is stored, each open hears of it, then its state
// is set. Applications thus see LINE_APPNEWCALL before the first LINE_CALLSTATE, and nobody can
// look the call up before it has a state.
HCALL SimulatedProvider::NewCall(int line, DWORD origin, const std::string& name, const std::string& number, DWORD state) {
  Lock lock(m_lock);
  if (line < 0 || line >= static_cast<int>(m_lines.size()) || m_lines[line].removed) return 0;
  const HCALL handle = m_nextCall++;
  Call call;
  call.line = line;
  call.origin = origin;
  // The remote party is the caller unless the origin has the outbound or conference bit. An
  // inbound call from "Ann" fills callerName and leaves calledName empty.
  const bool remoteCalls = (origin & (LINECALLORIGIN_OUTBOUND | LINECALLORIGIN_CONFERENCE)) == 0;
  (remoteCalls ? call.callerName : call.calledName) = Velmora::Platform::ToUtf16(name);
  (remoteCalls ? call.callerNumber : call.calledNumber) = Velmora::Platform::ToUtf16(number);
  // A call holds a single privilege for all opens of its line, so one open with owner privilege is
  // enough to make the call owned.
  for (const auto& [hLine, open] : m_opens) {
    if (open.device == line && PrivilegeOf(open.privileges) == LINECALLPRIVILEGE_OWNER) call.privilege = LINECALLPRIVILEGE_OWNER;
  }
  m_calls.emplace(handle, std::move(call));
  for (const auto& [hLine, open] : m_opens) {
    if (open.device == line) {
      // Here each open is told the privilege that follows from its own way of opening the line;
      // the state message that comes next carries the call's shared one.
      Post(open.app, {hLine, LINE_APPNEWCALL, open.instance, 0, handle, PrivilegeOf(open.privileges)});
    }
  }
  ChangeState(handle, state, 0);
  return handle;
}

bool SimulatedProvider::SetCallState(HCALL call, DWORD state, DWORD mode) {
  Lock lock(m_lock);
  if (FindCall(call) == nullptr) return false;
  // Any state may follow any other, and setting the same state again sends the message again; the
  // scenario decides what is plausible.
  ChangeState(call, state, mode);
  return true;
}

bool SimulatedProvider::SetCallOrigin(HCALL handle, DWORD origin) {
  Lock lock(m_lock);
  Call* call = FindCall(handle);
  if (call == nullptr) return false;
  call->origin = origin;
  // The message names the call, not the line, as its device, so the last argument is false.
  ToOpens(call->line, handle, LINE_CALLINFO, kCallInfoOrigin, 0, 0, false);
  return true;
}

bool SimulatedProvider::SetRelatedCalls(HCALL handle, const std::vector<HCALL>& related) {
  Lock lock(m_lock);
  Call* call = FindCall(handle);
  if (call == nullptr) return false;
  // Replaces the earlier list. The handles are not looked up, so the list may name calls that
  // don't exist or that go away later.
  call->related = related;
  return true;
}

bool SimulatedProvider::SetAddressState(int line, DWORD addressId, DWORD state) {
  Lock lock(m_lock);
  // Address ids count from 0: a line with 2 addresses takes 0 and 1, and one with none takes no id
  // at all.
  if (line < 0 || line >= static_cast<int>(m_lines.size()) || addressId >= static_cast<DWORD>(m_lines[line].addresses)) return false;
  ToOpens(line, 0, LINE_ADDRESSSTATE, addressId, state, 0, true);
  return true;
}

// Applies to replies made from now on. Those already delayed keep the due time they were given.
void SimulatedProvider::SetReplyMode(ReplyMode mode, std::int64_t delayMs) {
  Lock lock(m_lock);
  m_replyMode = mode;
  m_delayMs = std::max<std::int64_t>(delayMs, 0);
}

void SimulatedProvider::SetNextRequestId(LONG id) {
  Lock lock(m_lock);
  // Zero and negative values would read as success or as an error code in a request's result, so
  // they become 1.
  m_nextRequest = id > 0 ? id : 1;
}

void SimulatedProvider::Fail(const std::string& function, LONG result, int times) {
  Lock lock(m_lock);
  // Repeated calls add to the queue: two failures with one result and then one with another are
  // answered in that order.
  auto& queue = m_failures[function];
  for (int i = 0; i < times; ++i) queue.push_back(result);
}

std::vector<std::string> SimulatedProvider::Requests() const {
  Lock lock(m_lock);
  return m_requests;
}

void SimulatedProvider::ClearRequests() {
  Lock lock(m_lock);
  m_requests.clear();
}

// Looks at the recorded requests first, so one that is already there answers at once. Record wakes
// the wait; other wake-ups of the shared condition variable just run the search again.
bool SimulatedProvider::WaitForRequest(const std::string& text, std::int64_t limitMs) const {
  Lock lock(m_lock);
  return m_changed.wait_for(lock, std::chrono::milliseconds(limitMs), [&] {
    return std::any_of(m_requests.begin(), m_requests.end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
  });
}

bool SimulatedProvider::WaitDelivered(std::int64_t limitMs) const {
  // Measured on the steady clock and not on the process's Clock, so the limit passes even when
  // that clock is not moving.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  for (;;) {
    {
      Lock lock(m_lock);
      // An empty queue alone isn't enough: the application may still be handling the message it
      // took last. Only a thread back in its message function shows that it is done. With no
      // applications the answer is true at once, and replies still waiting in m_delayed don't
      // count.
      const bool delivered = std::all_of(m_apps.begin(), m_apps.end(),
                                         [](const auto& app) { return app.second.queue.empty() && app.second.waiting > 0; });
      if (delivered) return true;
    }
    if (std::chrono::steady_clock::now() >= end) return false;
    // Polls, because a thread that starts to wait for a message does not notify anyone. The lock
    // is released before the sleep so that the applications can go on.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::vector<CallView> SimulatedProvider::Calls() const {
  Lock lock(m_lock);
  std::vector<CallView> calls;
  // The map is ordered by handle and handles count up, so the calls come out in the order they
  // were made.
  for (const auto& [handle, call] : m_calls) {
    calls.push_back({handle, call.line, call.state, call.origin, Velmora::Platform::ToUtf8(call.callerName),
                     Velmora::Platform::ToUtf8(call.callerNumber), Velmora::Platform::ToUtf8(call.calledName),
                     Velmora::Platform::ToUtf8(call.calledNumber)});
  }
  return calls;
}

int SimulatedProvider::LineApplications() const {
  Lock lock(m_lock);
  return static_cast<int>(std::count_if(m_apps.begin(), m_apps.end(), [](const auto& app) { return !app.second.phone; }));
}

// ---- helpers (under the lock) ----

bool SimulatedProvider::Failing(const std::string& function, LONG* result) {
  const auto it = m_failures.find(function);
  // The queue may exist and be empty, once its failures are used up or after Fail with a count of
  // 0.
  if (it == m_failures.end() || it->second.empty()) return false;
  *result = it->second.front();
  it->second.pop_front();
  Record(function + " failed");
  return true;
}

void SimulatedProvider::Record(const std::string& line) {
  m_requests.push_back(line);
  m_changed.notify_all();
}

// Wraps from 0x7FFFFFFF to 1, so an id is never 0 or negative.
LONG SimulatedProvider::NextRequest() {
  const LONG id = m_nextRequest;
  m_nextRequest = m_nextRequest >= 0x7FFFFFFF ? 1 : m_nextRequest + 1;
  return id;
}

// Only the reply depends on the mode; the callers change the call's state in any case. In the
// delayed mode the state messages therefore reach the queue before the reply does.
void SimulatedProvider::Reply(std::uint32_t app, DWORD message, LONG id, LONG result) {
  switch (m_replyMode) {
    case ReplyMode::Now:
      // The result goes through DWORD before it is widened, so a negative code such as 0x80000046
      // does not arrive with its upper 32 bits set where uintptr_t has 64.
      Post(app, {0, message, 0, static_cast<std::uintptr_t>(id), static_cast<std::uintptr_t>(static_cast<DWORD>(result)), 0});
      break;
    case ReplyMode::Delayed:
      m_delayed.push_back({Clock::Deadline(std::chrono::milliseconds(m_delayMs)), app, message, id, result});
      // Wakes threads in GetMessage, which then work out again how long they may sleep, since this
      // reply may be due sooner than what they wait for.
      m_changed.notify_all();
      break;
    case ReplyMode::Never:
      break;
  }
}

// A message for an application that has shut down is dropped here, so callers needn't check that
// it is still there.
void SimulatedProvider::Post(std::uint32_t app, const LINEMESSAGE& message) {
  const auto it = m_apps.find(app);
  if (it == m_apps.end()) return;
  it->second.queue.push_back(message);
  m_changed.notify_all();
}

void SimulatedProvider::ToOpens(int line, DWORD hDevice, DWORD message, std::uintptr_t p1, std::uintptr_t p2,
                                std::uintptr_t p3, bool lineHandle) {
  for (const auto& [hLine, open] : m_opens) {
    // With lineHandle each open gets its own line handle in the message, otherwise all get the
    // same device handle. The callback instance is always that open's own. An application that has
    // the line open twice gets the message twice.
    if (open.device == line) Post(open.app, {lineHandle ? hLine : hDevice, message, open.instance, p1, p2, p3});
  }
}

// The new state is stored before the messages go out, and both happen under the lock, so an
// application that asks for the status after reading the message finds this state or a later one.
void SimulatedProvider::ChangeState(HCALL handle, DWORD state, DWORD mode) {
  Call* call = FindCall(handle);
  if (call == nullptr) return;
  call->state = state;
  call->mode = mode;
  ToOpens(call->line, handle, LINE_CALLSTATE, state, mode, call->privilege, false);
}

// The pointer holds until the call is erased from the map, so it may be used only while the caller
// keeps the lock.
SimulatedProvider::Call* SimulatedProvider::FindCall(HCALL call) {
  const auto it = m_calls.find(call);
  return it == m_calls.end() ? nullptr : &it->second;
}

const SimulatedProvider::Open* SimulatedProvider::FindOpen(HLINE line) const {
  const auto it = m_opens.find(line);
  return it == m_opens.end() ? nullptr : &it->second;
}

// A request names only the call, not who sends it, so the open with the lowest handle stands for
// the sender. 0 means that nobody has the line open; real handles start at 0x100 and can't collide
// with it.
std::uint32_t SimulatedProvider::RequestingApp(const Call& call) const {
  for (const auto& [hLine, open] : m_opens) {
    if (open.device == call.line) return open.app;
  }
  return 0;
}

// Each round moves due replies into the queues, then takes a message, gives up or sleeps. With a
// timeout of 1000 ms and a reply due after 200 ms, the first round sleeps until the reply is due,
// and the second queues it and returns it.
LONG SimulatedProvider::GetMessage(std::uint32_t app, LINEMESSAGE* message, DWORD timeoutMs, bool phone) {
  const LONG invalid = phone ? PHONEERR_INVALAPPHANDLE : LINEERR_INVALAPPHANDLE;
  if (message == nullptr) return phone ? PHONEERR_INVALPARAM : LINEERR_INVALPOINTER;
  const Clock::time_point end =
      timeoutMs == INFINITE_WAIT ? Clock::time_point::max() : Clock::Deadline(std::chrono::milliseconds(timeoutMs));
  Lock lock(m_lock);
  for (;;) {
    // Replies that fell due join their queues.
    const Clock::time_point now = Clock::now();
    // Starts at the caller's own deadline and moves down to the earliest reply still outstanding,
    // so the sleep ends at whichever comes first.
    Clock::time_point next = end;
    // Due replies of every application are handed out here, not just those of the caller, so
    // whichever thread gets here first does it for all.
    for (auto it = m_delayed.begin(); it != m_delayed.end();) {
      if (it->due <= now) {
        // Copied because the erase destroys the entry before it is posted.
        const DelayedReply reply = *it;
        it = m_delayed.erase(it);
        Post(reply.app, {0, reply.message, 0, static_cast<std::uintptr_t>(reply.id),
                         static_cast<std::uintptr_t>(static_cast<DWORD>(reply.result)), 0});
      } else {
        next = std::min(next, it->due);
        ++it;
      }
    }
    // Looked up anew each round, since the application can shut down while this thread sleeps; the
    // thread then returns the invalid handle error. A line handle given to the phone function, or
    // the reverse, ends here too.
    const auto found = m_apps.find(app);
    if (found == m_apps.end() || found->second.phone != phone) return invalid;
    // Tested before the deadline, so a timeout of 0 still fetches a message that is ready.
    if (!found->second.queue.empty()) {
      *message = found->second.queue.front();
      found->second.queue.pop_front();
      return 0;
    }
    if (now >= end) return phone ? PHONEERR_OPERATIONFAILED : LINEERR_OPERATIONFAILED;
    // A changed count means a reply was added or removed, which makes `next` out of date, so the
    // sleep has to end and the loop start over.
    const std::size_t delayed = m_delayed.size();
    ++found->second.waiting;
    Clock::WaitUntil(lock, m_changed, next, [&] {
      const auto it = m_apps.find(app);
      return it == m_apps.end() || !it->second.queue.empty() || m_delayed.size() != delayed;
    });
    // The entry may be gone by now, so the count is lowered only if a new search finds it.
    if (const auto it = m_apps.find(app); it != m_apps.end()) --it->second.waiting;
  }
}

// The common path of answer, drop, hold and unhold. A negative result refuses the request at once,
// with no id and no reply; a positive one is the id that a later LINE_REPLY carries. The order of
// the checks decides which error is seen: scripted failure, unknown call, line not open,
// privilege.
LONG SimulatedProvider::Async(HCALL handle, const char* function, DWORD fromStates, DWORD toState) {
  Lock lock(m_lock);
  LONG result = 0;
  if (Failing(function, &result)) return result;
  Call* call = FindCall(handle);
  if (call == nullptr) return LINEERR_INVALCALLHANDLE;
  // Only an application with the call's line open reaches the call.
  const std::uint32_t app = RequestingApp(*call);
  if (app == 0) return LINEERR_INVALCALLHANDLE;
  // Controlling a call takes owner privilege on it: a monitor is refused at once.
  if (call->privilege != LINECALLPRIVILEGE_OWNER) return kNotOwner;
  const LONG id = NextRequest();
  Record(std::string(function) + " call=" + std::to_string(handle) + " id=" + std::to_string(id));
  // A wrong state is reported through the reply and not by the return value: holding a call that
  // is ringing returns an id, and the LINE_REPLY with that id carries LINEERR_INVALCALLSTATE. The
  // call itself does not change.
  if ((call->state & fromStates) == 0) {
    Reply(app, LINE_REPLY, id, LINEERR_INVALCALLSTATE);
    return id;
  }
  // Sent before the state changes. For a drop of a connected call with id 5 and immediate replies,
  // the queue gets LINE_REPLY for 5, then disconnected, then idle.
  Reply(app, LINE_REPLY, id, 0);
  // A drop passes through disconnected and ends idle in one go. The call stays in m_calls, so its
  // data can still be read until lineDeallocateCall.
  if (toState == LINECALLSTATE_DISCONNECTED) {
    ChangeState(handle, LINECALLSTATE_DISCONNECTED, 0x1);
    ChangeState(handle, LINECALLSTATE_IDLE, 0);
  } else {
    ChangeState(handle, toState, 0);
  }
  return id;
}

// ---- TelephonyProvider: lines ----

LONG SimulatedProvider::lineInitializeExW(HLINEAPP* app, const char16_t*, DWORD* numDevs, DWORD* apiVersion,
                                          LINEINITIALIZEEXPARAMS* params) {
  Lock lock(m_lock);
  LONG result = 0;
  if (Failing("lineInitializeExW", &result)) return result;
  if (app == nullptr || numDevs == nullptr || apiVersion == nullptr || params == nullptr) return LINEERR_INVALPOINTER;
  if (params->dwTotalSize < sizeof(LINEINITIALIZEEXPARAMS)) return LINEERR_STRUCTURETOOSMALL;
  // Messages can be fetched only through lineGetMessage, so the event option must be given, alone;
  // any other value is refused.
  if (params->dwOptions != LINEINITIALIZEEXOPTION_USEEVENT) return LINEERR_INVALPARAM;
  // Applications, line opens and phone opens draw from one counter, so a handle value names just
  // one of them.
  const std::uint32_t handle = m_nextHandle++;
  m_apps[handle] = Application{};
  *app = handle;
  *numDevs = static_cast<DWORD>(m_lines.size());
  *apiVersion = std::min(*apiVersion, kLineHighestVersion);
  // The numbers reported just above include removed lines, because device ids run up to that
  // count; asking about a removed one answers LINEERR_NODEVICE.
  params->dwNeededSize = params->dwUsedSize = sizeof(LINEINITIALIZEEXPARAMS);
  params->hEvent = handle;
  Record("lineInitializeExW app=" + std::to_string(handle));
  return 0;
}

LONG SimulatedProvider::lineShutdown(HLINEAPP app) {
  Lock lock(m_lock);
  const auto it = m_apps.find(app);
  if (it == m_apps.end() || it->second.phone) return LINEERR_INVALAPPHANDLE;
  m_apps.erase(it);
  // The application's opens end with it, without LINE_CLOSE messages, as there is no queue left to
  // take them. Calls stay, since they belong to the switch.
  for (auto open = m_opens.begin(); open != m_opens.end();) open = open->second.app == app ? m_opens.erase(open) : std::next(open);
  m_delayed.erase(std::remove_if(m_delayed.begin(), m_delayed.end(), [&](const DelayedReply& reply) { return reply.app == app; }),
                  m_delayed.end());
  Record("lineShutdown app=" + std::to_string(app));
  // Threads blocked in lineGetMessage wake, no longer find the application and return the invalid
  // handle error.
  m_changed.notify_all();
  return 0;
}

LONG SimulatedProvider::lineGetMessage(HLINEAPP app, LINEMESSAGE* message, DWORD timeoutMs) {
  return GetMessage(app, message, timeoutMs, false);
}

LONG SimulatedProvider::lineNegotiateAPIVersion(HLINEAPP app, DWORD deviceId, DWORD low, DWORD high, DWORD* version,
                                                LINEEXTENSIONID* extension) {
  Lock lock(m_lock);
  LONG result = 0;
  if (Failing("lineNegotiateAPIVersion", &result)) return result;
  if (m_apps.count(app) == 0) return LINEERR_INVALAPPHANDLE;
  // An id that was never given out and one whose line was removed get different errors, so an
  // application can tell the two apart.
  if (deviceId >= m_lines.size()) return LINEERR_BADDEVICEID;
  if (m_lines[deviceId].removed) return LINEERR_NODEVICE;
  if (version == nullptr) return LINEERR_INVALPOINTER;
  // Highest common version: an application that knows up to 0x20000 gets 0x20000, one that knows
  // up to 0x40000 gets 0x30001. A range that is upside down is refused as well.
  if (high < kLowestVersion || low > kLineHighestVersion || low > high) return LINEERR_INCOMPATIBLEAPIVERSION;
  *version = std::min(high, kLineHighestVersion);
  if (extension != nullptr) *extension = LINEEXTENSIONID{};
  return 0;
}

LONG SimulatedProvider::lineGetDevCapsW(HLINEAPP app, DWORD deviceId, DWORD, DWORD, LINEDEVCAPS* caps) {
  Lock lock(m_lock);
  LONG result = 0;
  if (Failing("lineGetDevCapsW", &result)) return result;
  if (m_apps.count(app) == 0) return LINEERR_INVALAPPHANDLE;
  if (deviceId >= m_lines.size()) return LINEERR_BADDEVICEID;
  if (m_lines[deviceId].removed) return LINEERR_NODEVICE;
  if (const LONG size = Fits(caps); size != 0) return size;
  const Line& line = m_lines[deviceId];
  // Clears the fixed fields, so the plain values are set after it. The order of the texts below
  // also decides which ones survive in a small buffer: the device classes are the first to be
  // lost.
  VarWriter writer(caps, sizeof(LINEDEVCAPS));
  writer.Text(kProviderInfo, &caps->dwProviderInfoSize, &caps->dwProviderInfoOffset);
  writer.Text(kSwitchInfo, &caps->dwSwitchInfoSize, &caps->dwSwitchInfoOffset);
  writer.Text(Velmora::Platform::ToUtf16(line.name), &caps->dwLineNameSize, &caps->dwLineNameOffset);
  // Uses Add with the array's size, because Text would measure only up to the first NUL inside the
  // list.
  writer.Add(kDeviceClasses, sizeof kDeviceClasses, &caps->dwDeviceClassesSize, &caps->dwDeviceClassesOffset);
  writer.Done();
  caps->dwPermanentLineID = 1000 + deviceId;
  caps->dwStringFormat = STRINGFORMAT_UNICODE;
  caps->dwNumAddresses = static_cast<DWORD>(line.addresses);
  caps->dwMaxNumActiveCalls = 4;
  caps->dwMediaModes = LINEMEDIAMODE_INTERACTIVEVOICE | LINEMEDIAMODE_UNKNOWN;
  return 0;
}

LONG SimulatedProvider::lineGetLineDevStatusW(HLINE line, LINEDEVSTATUS* status) {
  Lock lock(m_lock);
  const Open* open = FindOpen(line);
  if (open == nullptr) return LINEERR_INVALLINEHANDLE;
  if (const LONG size = Fits(status); size != 0) return size;
  // Nothing is appended, but the writer sets the counters to 0, and the loops below count up from
  // there.
  VarWriter writer(status, sizeof(LINEDEVSTATUS));
  writer.Done();
  for (const auto& [handle, other] : m_opens) status->dwNumOpens += other.device == open->device ? 1 : 0;
  for (const auto& [handle, call] : m_calls) {
    if (call.line != open->device) continue;
    // Held calls count as active too: one connected call and one on hold give 2 active calls and 1
    // on hold.
    if ((call.state & (LINECALLSTATE_IDLE | LINECALLSTATE_DISCONNECTED)) == 0) ++status->dwNumActiveCalls;
    if ((call.state & (LINECALLSTATE_ONHOLD | LINECALLSTATE_ONHOLDPENDCONF | LINECALLSTATE_ONHOLDPENDTRANSFER)) != 0) {
      ++status->dwNumOnHoldCalls;
    }
  }
  return 0;
}

LONG SimulatedProvider::lineOpenW(HLINEAPP app, DWORD deviceId, HLINE* line, DWORD apiVersion, DWORD,
                                  std::uintptr_t callbackInstance, DWORD privileges, DWORD mediaModes,
                                  const LINECALLPARAMS*) {
  Lock lock(m_lock);
  LONG result = 0;
  if (Failing("lineOpenW", &result)) return result;
  if (m_apps.count(app) == 0) return LINEERR_INVALAPPHANDLE;
  if (line == nullptr) return LINEERR_INVALPOINTER;
  // The application leaves the choice of line to the provider. The id is first set past the end,
  // so if the loop finds no line that is present, the comparison after it sees that.
  if (deviceId == LINEMAPPER) {
    // The first line that is present.
    deviceId = static_cast<DWORD>(m_lines.size());
    for (std::size_t i = 0; i < m_lines.size(); ++i) {
      if (!m_lines[i].removed) {
        deviceId = static_cast<DWORD>(i);
        break;
      }
    }
    if (deviceId == m_lines.size()) return LINEERR_NODEVICE;
  }
  if (deviceId >= m_lines.size()) return LINEERR_BADDEVICEID;
  if (m_lines[deviceId].removed) return LINEERR_NODEVICE;
  if (apiVersion < kLowestVersion || apiVersion > kLineHighestVersion) return LINEERR_INCOMPATIBLEAPIVERSION;
  // Owner privilege needs a line that allows it and at least one media mode. An open that only
  // monitors passes in either case, so a line set to not ownable can still be watched.
  if ((privileges & LINECALLPRIVILEGE_OWNER) != 0 && (!m_lines[deviceId].ownable || mediaModes == 0)) {
    return LINEERR_OPERATIONUNAVAIL;
  }
  // Calls already on the line are not announced to the new open and keep their privilege; the
  // application finds them with lineGetNewCalls.
  const HLINE handle = m_nextHandle++;
  m_opens[handle] = {static_cast<std::uint32_t>(app), static_cast<int>(deviceId), callbackInstance, privileges};
  *line = handle;
  Record("lineOpenW line=" + std::to_string(deviceId) + " privileges=" + std::to_string(privileges) +
         " handle=" + std::to_string(handle));
  return 0;
}

LONG SimulatedProvider::lineClose(HLINE line) {
  Lock lock(m_lock);
  LONG result = 0;
  if (Failing("lineClose", &result)) return result;
  const auto it = m_opens.find(line);
  if (it == m_opens.end()) return LINEERR_INVALLINEHANDLE;
  // Written before the erase, which destroys the entry that the device id is read from. The
  // application closes the line itself, so it gets no LINE_CLOSE.
  Record("lineClose line=" + std::to_string(it->second.device) + " handle=" + std::to_string(line));
  m_opens.erase(it);
  return 0;
}

LONG SimulatedProvider::lineGetIDW(HLINE line, DWORD, HCALL call, DWORD select, VARSTRING* id, const char16_t* deviceClass) {
  Lock lock(m_lock);
  const Open* open = nullptr;
  if (select == LINECALLSELECT_CALL) {
    // A call's ids: the line handle is not looked at, the call is (it needs an open of its line).
    const Call* found = FindCall(call);
    if (found == nullptr) return LINEERR_INVALCALLHANDLE;
    // Any open of the line will do, as only its device id is used below, and that is the same for
    // all of them.
    for (const auto& [handle, candidate] : m_opens) {
      if (candidate.device == found->line) open = &candidate;
    }
    if (open == nullptr) return LINEERR_INVALCALLHANDLE;
  } else {
    open = FindOpen(line);
    if (open == nullptr) return LINEERR_INVALLINEHANDLE;
  }
  if (const LONG size = Fits(id); size != 0) return size;
  if (deviceClass == nullptr) return LINEERR_INVALPOINTER;
  const std::u16string wanted = deviceClass;
  DWORD value = 0;
  if (wanted == u"tapi/line") {
    value = static_cast<DWORD>(open->device);
  } else if (wanted == u"tapi/providerid") {
    value = kProviderId;
  } else {
    return LINEERR_OPERATIONUNAVAIL;
  }
  // The id is stored as a binary DWORD behind the structure. In a buffer that holds only the fixed
  // part the call still succeeds, with a string size of 0 and the needed size set.
  VarWriter writer(id, sizeof(VARSTRING));
  writer.Add(&value, sizeof value, &id->dwStringSize, &id->dwStringOffset);
  writer.Done();
  id->dwStringFormat = STRINGFORMAT_BINARY;
  return 0;
}

LONG SimulatedProvider::lineGetNewCalls(HLINE line, DWORD, DWORD, LINECALLLIST* calls) {
  Lock lock(m_lock);
  const Open* open = FindOpen(line);
  if (open == nullptr) return LINEERR_INVALLINEHANDLE;
  if (const LONG size = Fits(calls); size != 0) return size;
  std::vector<HCALL> handles;
  // Lists every call on the line, also those already announced, and uses neither the address nor
  // the selection.
  for (const auto& [handle, call] : m_calls) {
    if (call.line == open->device) handles.push_back(handle);
  }
  VarWriter writer(calls, sizeof(LINECALLLIST));
  if (!handles.empty()) writer.Add(handles.data(), handles.size() * sizeof(HCALL), &calls->dwCallsSize, &calls->dwCallsOffset);
  writer.Done();
  // The handles are written all together or not at all, so the size shows whether they fit. For
  // three handles that don't, the count is 0 and the needed size tells how much room to bring.
  calls->dwCallsNumEntries = calls->dwCallsSize != 0 ? static_cast<DWORD>(handles.size()) : 0;
  return 0;
}

LONG SimulatedProvider::lineGetCallInfoW(HCALL handle, LINECALLINFO* info) {
  Lock lock(m_lock);
  LONG result = 0;
  if (Failing("lineGetCallInfoW", &result)) return result;
  const Call* call = FindCall(handle);
  if (call == nullptr) return LINEERR_INVALCALLHANDLE;
  if (const LONG size = Fits(info); size != 0) return size;
  VarWriter writer(info, sizeof(LINECALLINFO));
  // The caller's texts are stored first, so in a small buffer the called party's go missing before
  // them.
  writer.Text(call->callerNumber, &info->dwCallerIDSize, &info->dwCallerIDOffset);
  writer.Text(call->callerName, &info->dwCallerIDNameSize, &info->dwCallerIDNameOffset);
  writer.Text(call->calledNumber, &info->dwCalledIDSize, &info->dwCalledIDOffset);
  writer.Text(call->calledName, &info->dwCalledIDNameSize, &info->dwCalledIDNameOffset);
  writer.Done();
  info->dwLineDeviceID = static_cast<DWORD>(call->line);
  info->dwMediaMode = LINEMEDIAMODE_INTERACTIVEVOICE;
  info->dwCallID = handle;
  info->dwOrigin = call->origin;
  // The flags follow from what the call knows, not from what fitted, so a flag can be set beside a
  // size of 0 when the buffer was too small.
  info->dwCallerIDFlags = (call->callerNumber.empty() ? 0 : LINECALLPARTYID_ADDRESS) | (call->callerName.empty() ? 0 : LINECALLPARTYID_NAME);
  info->dwCalledIDFlags = (call->calledNumber.empty() ? 0 : LINECALLPARTYID_ADDRESS) | (call->calledName.empty() ? 0 : LINECALLPARTYID_NAME);
  return 0;
}

LONG SimulatedProvider::lineGetCallStatus(HCALL handle, LINECALLSTATUS* status) {
  Lock lock(m_lock);
  const Call* call = FindCall(handle);
  if (call == nullptr) return LINEERR_INVALCALLHANDLE;
  if (const LONG size = Fits(status); size != 0) return size;
  VarWriter writer(status, sizeof(LINECALLSTATUS));
  writer.Done();
  status->dwCallState = call->state;
  status->dwCallStateMode = call->mode;
  // This is the call's shared privilege, the same one Async checks before it lets a request
  // through.
  status->dwCallPrivilege = call->privilege;
  return 0;
}

LONG SimulatedProvider::lineAnswer(HCALL call, const char*, DWORD) {
  // A call that is already connected or held gets an error in the reply instead of being connected
  // again.
  return Async(call, "lineAnswer", LINECALLSTATE_OFFERING | LINECALLSTATE_ACCEPTED, LINECALLSTATE_CONNECTED);
}

LONG SimulatedProvider::lineDrop(HCALL call, const char*, DWORD) {
  // The complement admits every state but idle and disconnected, so a call can be dropped while it
  // still rings or dials, and dropping it twice gives an error in the second reply.
  return Async(call, "lineDrop", ~(LINECALLSTATE_IDLE | LINECALLSTATE_DISCONNECTED), LINECALLSTATE_DISCONNECTED);
}

LONG SimulatedProvider::lineHold(HCALL call) { return Async(call, "lineHold", LINECALLSTATE_CONNECTED, LINECALLSTATE_ONHOLD); }

LONG SimulatedProvider::lineUnhold(HCALL call) {
  // All three kinds of hold lead back to connected, including those a scenario has set for a
  // pending conference or transfer.
  return Async(call, "lineUnhold", LINECALLSTATE_ONHOLD | LINECALLSTATE_ONHOLDPENDCONF | LINECALLSTATE_ONHOLDPENDTRANSFER,
               LINECALLSTATE_CONNECTED);
}

// Completes at once: the result is 0 and not a request id, and no LINE_REPLY follows. This is the
// step a monitoring application takes before lineAnswer, lineDrop, lineHold or lineUnhold.
LONG SimulatedProvider::lineSetCallPrivilege(HCALL handle, DWORD privilege) {
  Lock lock(m_lock);
  LONG result = 0;
  if (Failing("lineSetCallPrivilege", &result)) return result;
  Call* call = FindCall(handle);
  if (call == nullptr) return LINEERR_INVALCALLHANDLE;
  if (RequestingApp(*call) == 0) return LINEERR_INVALCALLHANDLE;
  // Compared as whole values, so owner and monitor combined are refused, unlike in lineOpenW.
  if (privilege != LINECALLPRIVILEGE_MONITOR && privilege != LINECALLPRIVILEGE_OWNER) return kInvalCallPrivilege;
  // Nobody becomes the owner of a call that is over.
  if (privilege == LINECALLPRIVILEGE_OWNER && call->state == LINECALLSTATE_IDLE) return LINEERR_INVALCALLSTATE;
  // Changes the privilege for all opens of the line. No message is sent now; later state messages
  // carry the new value.
  call->privilege = privilege;
  Record("lineSetCallPrivilege call=" + std::to_string(handle) + " privilege=" + std::to_string(privilege));
  return 0;
}

LONG SimulatedProvider::lineGetConfRelatedCalls(HCALL handle, LINECALLLIST* calls) {
  Lock lock(m_lock);
  const Call* call = FindCall(handle);
  if (call == nullptr) return LINEERR_INVALCALLHANDLE;
  if (const LONG size = Fits(calls); size != 0) return size;
  VarWriter writer(calls, sizeof(LINECALLLIST));
  // Answers exactly the list given to SetRelatedCalls and adds nothing, so a call whose list was
  // never set answers 0 entries.
  if (!call->related.empty()) {
    writer.Add(call->related.data(), call->related.size() * sizeof(HCALL), &calls->dwCallsSize, &calls->dwCallsOffset);
  }
  writer.Done();
  calls->dwCallsNumEntries = calls->dwCallsSize != 0 ? static_cast<DWORD>(call->related.size()) : 0;
  return 0;
}

LONG SimulatedProvider::lineDeallocateCall(HCALL handle) {
  Lock lock(m_lock);
  const auto it = m_calls.find(handle);
  if (it == m_calls.end()) return LINEERR_INVALCALLHANDLE;
  // Recorded for live calls as well, although only an idle one is then erased. After that its
  // handle is unknown to every application, and handles are not used again.
  Record("lineDeallocateCall call=" + std::to_string(handle));
  // The switch forgets the call once it is over; a live call goes on without this application.
  if (it->second.state == LINECALLSTATE_IDLE) m_calls.erase(it);
  return 0;
}

LONG SimulatedProvider::lineMakeCallW(HLINE line, HCALL* handle, const char16_t* destination, DWORD, const LINECALLPARAMS*) {
  Lock lock(m_lock);
  LONG result = 0;
  if (Failing("lineMakeCallW", &result)) return result;
  const Open* open = FindOpen(line);
  if (open == nullptr) return LINEERR_INVALLINEHANDLE;
  if (handle == nullptr) return LINEERR_INVALPOINTER;
  // The handle is stored for the caller before any message is queued, and the lock is held until
  // the return, so no message about the call can be read before it exists.
  const HCALL created = m_nextCall++;
  Call call;
  call.line = open->device;
  call.origin = LINECALLORIGIN_OUTBOUND;
  // The maker owns the call even if it opened the line for monitoring only, so it can hold or drop
  // the call without asking for privilege first.
  call.privilege = LINECALLPRIVILEGE_OWNER;
  call.calledNumber = destination != nullptr ? destination : u"";
  // Copied and not moved, since the record below still reads the called number.
  m_calls.emplace(created, call);
  *handle = created;
  const LONG id = NextRequest();
  Record("lineMakeCallW line=" + std::to_string(open->device) + " destination=" + Velmora::Platform::ToUtf8(call.calledNumber) +
         " call=" + std::to_string(created) + " id=" + std::to_string(id));
  // The reply goes to the application whose line handle was used, so RequestingApp is not needed
  // here.
  Reply(open->app, LINE_REPLY, id, 0);
  // Both states are passed through at once, and the call then rings until the scenario or a drop
  // changes it. No LINE_APPNEWCALL is sent: the maker has the handle from the result, and other
  // opens first hear of the call through these state messages.
  ChangeState(created, LINECALLSTATE_DIALING, 0);
  ChangeState(created, LINECALLSTATE_RINGBACK, 0);
  return id;
}

LONG SimulatedProvider::lineGetProviderListW(DWORD, LINEPROVIDERLIST* list) {
  Lock lock(m_lock);
  if (const LONG size = Fits(list); size != 0) return size;
  // One entry whose file name follows the entry table.
  struct {
    LINEPROVIDERENTRY entry;
    char16_t name[sizeof kProviderFile / sizeof(char16_t)];
  } table{};
  // The offset counts from the start of the list structure. It is right only because the entry is
  // added first and the name directly after it, so the two Add calls must keep their order.
  const DWORD nameAt = static_cast<DWORD>(sizeof(LINEPROVIDERLIST) + sizeof(LINEPROVIDERENTRY));
  table.entry = {kProviderId, static_cast<DWORD>(sizeof kProviderFile), nameAt};
  std::memcpy(table.name, kProviderFile, sizeof kProviderFile);
  VarWriter writer(list, sizeof(LINEPROVIDERLIST));
  DWORD ignored = 0;
  writer.Add(&table.entry, sizeof table.entry, &list->dwProviderListSize, &list->dwProviderListOffset);
  // The entry already says where the name is and how long, so the size and offset that Add reports
  // are not kept.
  writer.Add(table.name, sizeof table.name, &ignored, &ignored);
  writer.Done();
  list->dwNumProviders = list->dwProviderListSize != 0 ? 1 : 0;
  return 0;
}

LONG SimulatedProvider::lineGetTranslateCapsW(HLINEAPP app, DWORD, LINETRANSLATECAPS* caps) {
  Lock lock(m_lock);
  if (m_apps.count(app) == 0) return LINEERR_INVALAPPHANDLE;
  if (const LONG size = Fits(caps); size != 0) return size;
  VarWriter writer(caps, sizeof(LINETRANSLATECAPS));
  writer.Done();
  // The one location has id 0, the only id that lineSetCurrentLocation accepts.
  caps->dwNumLocations = 1;
  caps->dwCurrentLocationID = 0;
  return 0;
}

LONG SimulatedProvider::lineSetCurrentLocation(HLINEAPP app, DWORD location) {
  Lock lock(m_lock);
  if (m_apps.count(app) == 0) return LINEERR_INVALAPPHANDLE;
  return location == 0 ? 0 : LINEERR_INVALPARAM;
}

LONG SimulatedProvider::lineGetAddressCapsW(HLINEAPP app, DWORD deviceId, DWORD addressId, DWORD, DWORD, VarHeader* caps) {
  Lock lock(m_lock);
  if (m_apps.count(app) == 0) return LINEERR_INVALAPPHANDLE;
  if (deviceId >= m_lines.size() || addressId >= static_cast<DWORD>(m_lines[deviceId].addresses)) return LINEERR_BADDEVICEID;
  if (const LONG size = Fits(caps); size != 0) return size;
  // Nothing beyond the header is cleared or added, so needed and used size both come out as the
  // size of the header.
  VarWriter(caps, sizeof(VarHeader)).Done();
  Record("lineGetAddressCapsW line=" + std::to_string(deviceId) + " address=" + std::to_string(addressId));
  return 0;
}

LONG SimulatedProvider::lineGetAddressStatusW(HLINE line, DWORD addressId, VarHeader* status) {
  Lock lock(m_lock);
  const Open* open = FindOpen(line);
  if (open == nullptr) return LINEERR_INVALLINEHANDLE;
  // The line is known from the handle, so only the address can be wrong here; lineGetAddressCapsW
  // reports the same mistake as LINEERR_BADDEVICEID.
  if (addressId >= static_cast<DWORD>(m_lines[open->device].addresses)) return LINEERR_INVALPARAM;
  if (const LONG size = Fits(status); size != 0) return size;
  VarWriter(status, sizeof(VarHeader)).Done();
  Record("lineGetAddressStatusW line=" + std::to_string(open->device) + " address=" + std::to_string(addressId));
  return 0;
}

// ---- TelephonyProvider: phones ----

LONG SimulatedProvider::phoneInitializeExW(HPHONEAPP* app, const char16_t*, DWORD* numDevs, DWORD* apiVersion,
                                           PHONEINITIALIZEEXPARAMS* params) {
  Lock lock(m_lock);
  LONG result = 0;
  if (Failing("phoneInitializeExW", &result)) return result;
  if (app == nullptr || numDevs == nullptr || apiVersion == nullptr || params == nullptr) return PHONEERR_INVALPARAM;
  // A structure that is too small and an unsupported option give the same error, where the line
  // functions tell them apart.
  if (params->dwTotalSize < sizeof(PHONEINITIALIZEEXPARAMS) || params->dwOptions != PHONEINITIALIZEEXOPTION_USEEVENT) {
    return PHONEERR_INVALPARAM;
  }
  const std::uint32_t handle = m_nextHandle++;
  Application application;
  // The flag sends PHONE_CREATE and PHONE_REMOVE to this queue, keeps line events out of it, and
  // lets only phoneGetMessage and phoneShutdown accept the handle.
  application.phone = true;
  m_apps[handle] = application;
  *app = handle;
  *numDevs = static_cast<DWORD>(m_phones.size());
  *apiVersion = std::min(*apiVersion, kPhoneHighestVersion);
  params->dwNeededSize = params->dwUsedSize = sizeof(PHONEINITIALIZEEXPARAMS);
  params->hEvent = handle;
  return 0;
}

LONG SimulatedProvider::phoneShutdown(HPHONEAPP app) {
  Lock lock(m_lock);
  const auto it = m_apps.find(app);
  if (it == m_apps.end() || !it->second.phone) return PHONEERR_INVALAPPHANDLE;
  m_apps.erase(it);
  for (auto open = m_phoneOpens.begin(); open != m_phoneOpens.end();) {
    open = open->second.app == app ? m_phoneOpens.erase(open) : std::next(open);
  }
  // Lets a thread waiting in phoneGetMessage notice that its application is gone and return.
  m_changed.notify_all();
  return 0;
}

LONG SimulatedProvider::phoneGetMessage(HPHONEAPP app, PHONEMESSAGE* message, DWORD timeoutMs) {
  return GetMessage(app, message, timeoutMs, true);
}

LONG SimulatedProvider::phoneNegotiateAPIVersion(HPHONEAPP app, DWORD deviceId, DWORD low, DWORD high, DWORD* version,
                                                 LINEEXTENSIONID* extension) {
  Lock lock(m_lock);
  if (m_apps.count(app) == 0) return PHONEERR_INVALAPPHANDLE;
  // Unknown and removed phones share one error, unlike lines.
  if (deviceId >= m_phones.size() || m_phones[deviceId].removed) return PHONEERR_BADDEVICEID;
  if (version == nullptr) return PHONEERR_INVALPARAM;
  if (high < kLowestVersion || low > kPhoneHighestVersion || low > high) return PHONEERR_OPERATIONFAILED;
  *version = std::min(high, kPhoneHighestVersion);
  if (extension != nullptr) *extension = LINEEXTENSIONID{};
  return 0;
}

LONG SimulatedProvider::phoneGetDevCapsW(HPHONEAPP app, DWORD deviceId, DWORD, DWORD, PHONECAPS* caps) {
  Lock lock(m_lock);
  if (m_apps.count(app) == 0) return PHONEERR_INVALAPPHANDLE;
  if (deviceId >= m_phones.size() || m_phones[deviceId].removed) return PHONEERR_BADDEVICEID;
  // Checked by hand and not with Fits, which answers line error codes.
  if (caps == nullptr || caps->dwTotalSize < sizeof(PHONECAPS)) return PHONEERR_INVALPARAM;
  VarWriter writer(caps, sizeof(PHONECAPS));
  writer.Text(kProviderInfo, &caps->dwProviderInfoSize, &caps->dwProviderInfoOffset);
  writer.Text(Velmora::Platform::ToUtf16(m_phones[deviceId].name), &caps->dwPhoneNameSize, &caps->dwPhoneNameOffset);
  writer.Add(kPhoneDeviceClasses, sizeof kPhoneDeviceClasses, &caps->dwDeviceClassesSize, &caps->dwDeviceClassesOffset);
  writer.Done();
  // Counted from 2000, where permanent line ids count from 1000: phone 0 gets 2000.
  caps->dwPermanentPhoneID = 2000 + deviceId;
  return 0;
}

LONG SimulatedProvider::phoneGetStatusW(HPHONE phone, PHONESTATUS* status) {
  Lock lock(m_lock);
  if (m_phoneOpens.count(phone) == 0) return PHONEERR_INVALPHONEHANDLE;
  if (status == nullptr || status->dwTotalSize < sizeof(PHONESTATUS)) return PHONEERR_INVALPARAM;
  VarWriter writer(status, sizeof(PHONESTATUS));
  // A display that says it is ready, and two lamps (off, steady).
  writer.Text(u"Ready", &status->dwDisplaySize, &status->dwDisplayOffset);
  // Two lamp modes of one DWORD each, so the size reported is 8 bytes. The answer is the same for
  // every phone.
  const DWORD lamps[] = {0x1, 0x2};
  writer.Add(lamps, sizeof lamps, &status->dwLampModesSize, &status->dwLampModesOffset);
  writer.Done();
  status->dwNumOwners = 1;
  return 0;
}

LONG SimulatedProvider::phoneOpen(HPHONEAPP app, DWORD deviceId, HPHONE* phone, DWORD, DWORD, std::uintptr_t callbackInstance,
                                  DWORD privilege) {
  Lock lock(m_lock);
  if (m_apps.count(app) == 0) return PHONEERR_INVALAPPHANDLE;
  if (deviceId >= m_phones.size() || m_phones[deviceId].removed) return PHONEERR_BADDEVICEID;
  if (phone == nullptr) return PHONEERR_INVALPARAM;
  const HPHONE handle = m_nextHandle++;
  // Kept apart from m_opens, so line messages never go to a phone open and a phone handle is not
  // accepted as a line handle.
  m_phoneOpens[handle] = {static_cast<std::uint32_t>(app), static_cast<int>(deviceId), callbackInstance, privilege};
  *phone = handle;
  return 0;
}

LONG SimulatedProvider::phoneGetIDW(HPHONE phone, VARSTRING* id, const char16_t* deviceClass) {
  Lock lock(m_lock);
  LONG result = 0;
  if (Failing("phoneGetIDW", &result)) return result;
  if (m_phoneOpens.count(phone) == 0) return PHONEERR_INVALPHONEHANDLE;
  if (id == nullptr || deviceClass == nullptr || id->dwTotalSize < sizeof(VARSTRING)) return PHONEERR_INVALPARAM;
  // The handle and the buffer are checked before the class, so an unsupported class is reported
  // only for an open phone and a usable structure.
  if (std::u16string(deviceClass) != u"tapi/providerid") return PHONEERR_OPERATIONUNAVAIL;
  const DWORD value = kProviderId;
  VarWriter writer(id, sizeof(VARSTRING));
  writer.Add(&value, sizeof value, &id->dwStringSize, &id->dwStringOffset);
  writer.Done();
  id->dwStringFormat = STRINGFORMAT_BINARY;
  return 0;
}

LONG SimulatedProvider::phoneClose(HPHONE phone) {
  Lock lock(m_lock);
  // erase tells how many entries it removed, so closing a handle twice, or one that was never
  // given out, answers the error.
  return m_phoneOpens.erase(phone) == 1 ? 0 : PHONEERR_INVALPHONEHANDLE;
}

}  // namespace TapiSim
