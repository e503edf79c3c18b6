// The line, address, call and phone objects of the TAPI class layer.
#include <algorithm>
#include <chrono>
#include <cstring>

#include "TapiLayer.h"
#include "framework/PluginLog.h"
#include "platform/Clock.h"

namespace TapiBridge {

using namespace Velmora::Platform::Tapi;
using Velmora::LogLine;
using Velmora::Platform::Clock;

namespace {

// Both ends of each range go to version negotiation, with the major version in the high word and
// the minor in the low word: 0x10003 is 1.3 and 0x30001 is 3.1. The version that comes back
// becomes the default for later calls on that device.
constexpr DWORD kLineLowVersion = 0x10003;
constexpr DWORD kLineHighVersion = 0x30001;
constexpr DWORD kPhoneLowVersion = 0x10003;
constexpr DWORD kPhoneHighVersion = 0x20001;
// The sizes from here to kAgentStatusFirstSize are only the starting buffer sizes handed to
// ReadGrowing, one per kind of structure.
constexpr DWORD kDevCapsFirstSize = 1292;
constexpr DWORD kDevStatusFirstSize = 1112;
constexpr DWORD kCallListFirstSize = 1048;
constexpr DWORD kCallInfoFirstSize = 1348;
constexpr DWORD kCallStatusFirstSize = 1080;
constexpr DWORD kPhoneCapsFirstSize = 1220;
constexpr DWORD kPhoneStatusFirstSize = 1128;
constexpr DWORD kAddressCapsFirstSize = 1252;
constexpr DWORD kAddressStatusFirstSize = 1088;
constexpr DWORD kAgentCapsFirstSize = 1096;
constexpr DWORD kAgentStatusFirstSize = 1080;
// Answer() blocks its calling thread for this long when requests are still pending.
constexpr std::int64_t kAnswerPauseMs = 500;

// The handles a LINECALLLIST carries (only those inside what the provider filled).
std::vector<HCALL> ListedCalls(const Snapshot& list) {
  std::vector<HCALL> calls;
  // A missing list, or one whose calls offset is zero, gives an empty vector, so callers can loop
  // over the result without testing the snapshot first.
  const auto* head = As<LINECALLLIST>(list);
  if (head == nullptr || head->dwCallsOffset == 0) return calls;
  // dwUsedSize is the provider's own figure, so it is capped by the real buffer size before any
  // entry is read.
  const std::size_t filled = std::min<std::size_t>(list->size(), head->dwUsedSize);
  for (DWORD i = 0; i < head->dwCallsNumEntries; ++i) {
    // Widening the index first keeps the multiplication in size_t instead of DWORD. With 4-byte
    // handles, an offset of 24 and 32 bytes filled, entries 0 and 1 end at 28 and 32 and are read;
    // a third would end at 36 and stops the loop.
    const std::size_t at = head->dwCallsOffset + std::size_t{i} * sizeof(HCALL);
    if (at + sizeof(HCALL) > filled) break;
    HCALL call = 0;
    // Copying the bytes avoids assuming that the provider's offset is aligned for an HCALL.
    std::memcpy(&call, list->data() + at, sizeof call);
    calls.push_back(call);
  }
  return calls;
}

}  // namespace

// ---- CTapiAddress ----

void CTapiAddress::Initialize(CTapiLine* line, DWORD addressId) {
  // The back pointer does not own the line. The line owns its addresses and clears them in its
  // destructor.
  m_line = line;
  m_addressId = addressId;
}

// Refreshes only the snapshots somebody has already asked for; anything never read stays unread
// until its getter is called.
void CTapiAddress::OnStateChange(DWORD state) {
  bool capsCached = false, statusCached = false;
  {
    // The lock covers just this check. The getters below take the same non-recursive mutex, so
    // calling them with it held would deadlock.
    std::lock_guard<std::mutex> guard(m_cacheLock);
    capsCached = m_addressCaps != nullptr;
    statusCached = m_addressStatus != nullptr;
  }
  // The two tests are independent: a state that carries the caps bit together with some other bit
  // refreshes both snapshots.
  if ((state & LINEADDRESSSTATE_CAPSCHANGE) != 0 && capsCached) GetAddressCaps(0, true);
  if ((state & ~LINEADDRESSSTATE_CAPSCHANGE) != 0 && statusCached) GetAddressStatus(true);
}

// Returns the cached snapshot unless a refresh is asked for. The cache is not keyed by version, so
// apiVersion matters only when a read really takes place; zero then means the line's negotiated
// version.
Snapshot CTapiAddress::GetAddressCaps(DWORD apiVersion, bool refresh) {
  {
    std::lock_guard<std::mutex> guard(m_cacheLock);
    if (m_addressCaps && !refresh) return m_addressCaps;
  }
  if (m_line == nullptr || m_line->Connection() == nullptr) return nullptr;
  const Tapi::HLINEAPP app = m_line->Connection()->LineApp();
  const DWORD version = apiVersion != 0 ? apiVersion : m_line->ApiVersion();
  // The provider is called without the cache lock, so other threads can still fetch the old
  // snapshot meanwhile. If the read fails, that older snapshot stays in the cache and this call
  // returns null.
  Snapshot caps = ReadGrowing(kAddressCapsFirstSize, [&](void* buffer) {
    return lineGetAddressCapsW(app, m_line->DeviceId(), m_addressId, version, 0, static_cast<VarHeader*>(buffer));
  });
  if (!caps) return nullptr;
  std::lock_guard<std::mutex> guard(m_cacheLock);
  m_addressCaps = caps;
  return caps;
}

Snapshot CTapiAddress::GetAddressStatus(bool refresh) {
  {
    std::lock_guard<std::mutex> guard(m_cacheLock);
    if (m_addressStatus && !refresh) return m_addressStatus;
  }
  // Status is read through the open line handle, whereas the caps need just the application handle
  // and device ID. On a closed line this returns null unless a snapshot is cached and no refresh
  // was requested.
  if (m_line == nullptr || !m_line->IsOpen()) return nullptr;
  const HLINE line = m_line->Handle();
  Snapshot status = ReadGrowing(kAddressStatusFirstSize, [&](void* buffer) {
    return lineGetAddressStatusW(line, m_addressId, static_cast<VarHeader*>(buffer));
  });
  if (!status) return nullptr;
  std::lock_guard<std::mutex> guard(m_cacheLock);
  m_addressStatus = status;
  return status;
}

// Serves the cached copy until m_agentCapsStale is set, then reads again and clears the flag after
// the new snapshot is stored.
Snapshot CTapiAddress::GetAgentCaps() {
  {
    std::lock_guard<std::mutex> guard(m_cacheLock);
    if (m_agentCaps && !m_agentCapsStale) return m_agentCaps;
  }
  if (m_line == nullptr || m_line->Connection() == nullptr) return nullptr;
  CTapiConnection* connection = m_line->Connection();
  Snapshot caps = ReadGrowing(kAgentCapsFirstSize, [&](void* buffer) {
    // The TAPI call only starts a request. Awaiting it inside the callback keeps the buffer alive
    // until the reply and hands ReadGrowing the final result instead of a request ID.
    return connection->Await(lineGetAgentCapsW(connection->LineApp(), m_line->DeviceId(), m_addressId, m_line->ApiVersion(),
                                               static_cast<VarHeader*>(buffer)));
  });
  if (!caps) return nullptr;
  std::lock_guard<std::mutex> guard(m_cacheLock);
  m_agentCaps = caps;
  m_agentCapsStale = false;
  return caps;
}

// Unlike the caps, the status is not cached: each call asks the provider again, and the line must
// be open.
Snapshot CTapiAddress::GetAgentStatus() {
  if (m_line == nullptr || !m_line->IsOpen() || m_line->Connection() == nullptr) return nullptr;
  CTapiConnection* connection = m_line->Connection();
  const HLINE line = m_line->Handle();
  Snapshot status = ReadGrowing(kAgentStatusFirstSize, [&](void* buffer) {
    return connection->Await(lineGetAgentStatusW(line, m_addressId, static_cast<VarHeader*>(buffer)));
  });
  if (status) m_agentStatusStale = false;
  return status;
}

void CTapiAddress::OnAgentStateChange(DWORD, DWORD state) {
  if ((state & LINEAGENTSTATUS_CAPSCHANGE) != 0) m_agentCapsStale = true;
  if ((state & ~LINEAGENTSTATUS_CAPSCHANGE) != 0) m_agentStatusStale = true;
}

// ---- CTapiLine ----

CTapiLine::~CTapiLine() {
  // Closing comes first, while the addresses and calls still exist, because a successful close
  // runs OnClose(), which deallocates the calls.
  Close();
  {
    std::lock_guard<std::recursive_mutex> guard(m_addressLock);
    m_addresses.clear();
  }
  // Holds whatever OnClose() did not take, for example after a failed close. The vector is
  // declared outside the locked block, so the call destructors, which call into TAPI, run after
  // m_callLock is released.
  std::vector<std::shared_ptr<CTapiCall>> calls;
  {
    std::lock_guard<std::recursive_mutex> guard(m_callLock);
    calls.swap(m_calls);
  }
}

// Must succeed before the line is used. A negotiation error returns early, leaving the device ID
// and version unset. If only the caps cannot be read, the result is still success, but the line
// has no addresses.
LONG CTapiLine::Initialize(CTapiConnection* connection, DWORD deviceId) {
  m_connection = connection;
  DWORD version = 0;
  LINEEXTENSIONID extension{};
  const LONG result = lineNegotiateAPIVersion(connection->LineApp(), deviceId, kLineLowVersion, kLineHighVersion, &version, &extension);
  if (IsError(result)) return result;
  m_deviceId = deviceId;
  m_apiVersion = version;
  // This read uses m_connection, m_deviceId and m_apiVersion, so it has to come after all three
  // are assigned.
  const Snapshot caps = GetDevCaps(0, 0, true);
  if (const auto* devCaps = As<LINEDEVCAPS>(caps)) {
    std::lock_guard<std::recursive_mutex> guard(m_addressLock);
    // IDs run from 0 and are pushed in order, so an address's ID is also its index, which
    // GetAddress() relies on. Two addresses give IDs 0 and 1; a reported count above 1024 is cut
    // to 1024. Entries are appended, so this should run once per object.
    for (DWORD id = 0; id < devCaps->dwNumAddresses && id < 1024; ++id) {
      std::unique_ptr<CTapiAddress> address(connection->NewAddress());
      address->Initialize(this, id);
      m_addresses.push_back(std::move(address));
    }
  }
  return result;
}

// Routes one TAPI message to its handler. What device means depends on the message: for call
// messages it is the call handle, for address state it is the line handle.
void CTapiLine::Dispatch(DWORD device, DWORD message, std::uintptr_t p1, std::uintptr_t p2, std::uintptr_t p3) {
  // Parameters arrive pointer-sized, but the handlers take 32-bit values, so each one is narrowed
  // here.
  const auto d = [](std::uintptr_t value) { return static_cast<DWORD>(value); };
  switch (message) {
    case LINE_ADDRESSSTATE:
      // Address events carrying a handle other than the one currently open are ignored, which
      // includes events that arrive after OnClose() has zeroed m_handle.
      if (device == m_handle) OnAddressStateChange(d(p1), d(p2));
      break;
    case LINE_AGENTSTATUS: OnAgentStateChange(d(p1), d(p2), d(p3)); break;
    case LINE_CALLINFO: OnCallInfoChange(device, d(p1)); break;
    case LINE_CALLSTATE: OnCallStateChange(device, d(p1), d(p2), d(p3)); break;
    case LINE_DEVSPECIFIC: OnDevSpecific(device, d(p1), d(p2), d(p3)); break;
    case LINE_DEVSPECIFICFEATURE: OnDevSpecificFeature(device, d(p1), d(p2), d(p3)); break;
    case LINE_GATHERDIGITS: OnGatherDigitsComplete(device, d(p1)); break;
    case LINE_GENERATE: OnGenerateComplete(device, d(p1)); break;
    case LINE_LINEDEVSTATE: OnDeviceStateChange(d(p1), d(p2), d(p3)); break;
    case LINE_MONITORDIGITS: OnDigitDetected(device, d(p1), d(p2)); break;
    case LINE_MONITORMEDIA: OnMediaModeDetected(device, d(p1)); break;
    case LINE_MONITORTONE: OnToneDetected(device, d(p1)); break;
    // The new call's handle is in the second parameter. The lookup is made for its side effect of
    // creating and listing the call object.
    case LINE_APPNEWCALL: GetCallFromHandle(d(p2)); break;
    default: break;
  }
}

void CTapiLine::OnAddressStateChange(DWORD addressId, DWORD state) {
  if (CTapiAddress* address = GetAddress(addressId)) address->OnStateChange(state);
}

void CTapiLine::OnAgentStateChange(DWORD addressId, DWORD statusFields, DWORD state) {
  if (CTapiAddress* address = GetAddress(addressId)) address->OnAgentStateChange(statusFields, state);
}

// Uses FindCall(), so an event for a call that is not listed is dropped without creating an
// object. The digit, tone, media and generate handlers do the same.
void CTapiLine::OnCallInfoChange(HCALL call, DWORD infoState) {
  if (const auto found = FindCall(call)) found->OnInfoChange(infoState);
}

// A state event may be the first sign of a call, so this one goes through GetCallFromHandle(),
// which creates the object when the handle is new.
void CTapiLine::OnCallStateChange(HCALL call, DWORD state, DWORD detail, DWORD privilege) {
  if (const auto found = GetCallFromHandle(call)) found->OnStateChange(state, detail, privilege);
}

// Forgets the handle and releases every listed call. It does not call lineClose() itself; Close()
// does that first.
void CTapiLine::OnClose() {
  m_handle = 0;
  std::lock_guard<std::recursive_mutex> guard(m_callLock);
  std::vector<std::shared_ptr<CTapiCall>> calls;
  // Emptying m_calls first matters because Deallocate() calls back into RemoveCall(). That call
  // finds nothing to erase, so the loop's vector cannot change under it, and the recursive mutex
  // lets the same thread lock again.
  calls.swap(m_calls);
  for (const auto& call : calls) call->Deallocate();
}

// Empty at this level: Dispatch() still delivers the event, but it has no effect here.
void CTapiLine::OnDevSpecific(DWORD, DWORD, DWORD, DWORD) {}
void CTapiLine::OnDevSpecificFeature(DWORD, DWORD, DWORD, DWORD) {}

void CTapiLine::OnGatherDigitsComplete(HCALL call, DWORD termination) {
  if (const auto found = FindCall(call)) found->OnGatherDigitsComplete(termination);
}

void CTapiLine::OnGenerateComplete(HCALL call, DWORD termination) {
  if (const auto found = FindCall(call)) found->OnGenerateComplete(termination);
}

// Only a capabilities change matters here, and only if the caps were read before; other device
// states are ignored.
void CTapiLine::OnDeviceStateChange(DWORD state, DWORD, DWORD) {
  if ((state & LINEDEVSTATE_CAPSCHANGE) == 0) return;
  bool cached = false;
  {
    std::lock_guard<std::mutex> guard(m_cacheLock);
    cached = m_devCaps != nullptr;
  }
  if (cached) GetDevCaps(0, 0, true);
}

void CTapiLine::OnDigitDetected(HCALL call, DWORD digit, DWORD mode) {
  if (const auto found = FindCall(call)) found->OnDigitDetected(digit, mode);
}

void CTapiLine::OnMediaModeDetected(HCALL call, DWORD mediaMode) {
  if (const auto found = FindCall(call)) found->OnMediaModeDetected(mediaMode);
}

void CTapiLine::OnToneDetected(HCALL call, DWORD appSpecific) {
  if (const auto found = FindCall(call)) found->OnToneDetected(appSpecific);
}

void CTapiLine::OnNewCall(const std::shared_ptr<CTapiCall>&) {}
void CTapiLine::OnCreate() {}
void CTapiLine::OnRemove() {}
// Resets the object's state without calling lineClose().
void CTapiLine::OnForceClose() { OnClose(); }

// Needs a successful Initialize() first. If the line is already open this returns 0 and ignores
// the arguments, so changing privileges or media modes means closing first.
LONG CTapiLine::Open(DWORD privileges, DWORD mediaModes, DWORD apiVersion, DWORD extVersion, const LINECALLPARAMS* params) {
  if (m_handle != 0) return 0;
  if (apiVersion == 0) apiVersion = m_apiVersion;
  HLINE handle = 0;
  // The object's own address is registered as the callback instance, so the object must stay alive
  // and in place while the line is open. This is another reason the destructor closes it.
  const LONG result = lineOpenW(m_connection->LineApp(), m_deviceId, &handle, apiVersion, extVersion,
                                reinterpret_cast<std::uintptr_t>(this), privileges, mediaModes, params);
  if (!IsError(result)) m_handle = handle;
  return result;
}

// Closing a closed line succeeds and does nothing. If lineClose() fails, the handle and calls are
// kept, so the close can be tried again.
LONG CTapiLine::Close() {
  const HLINE handle = m_handle;
  if (handle == 0) return 0;
  const LONG result = lineClose(handle);
  if (!IsError(result)) OnClose();
  return result;
}

// Cached like the address caps: the version arguments count only when the provider is actually
// asked, and a failed refresh leaves the earlier snapshot in place.
Snapshot CTapiLine::GetDevCaps(DWORD apiVersion, DWORD extVersion, bool refresh) {
  {
    std::lock_guard<std::mutex> guard(m_cacheLock);
    if (m_devCaps && !refresh) return m_devCaps;
  }
  if (m_connection == nullptr) return nullptr;
  const DWORD version = apiVersion != 0 ? apiVersion : m_apiVersion;
  const Tapi::HLINEAPP app = m_connection->LineApp();
  const DWORD device = m_deviceId;
  Snapshot caps = ReadGrowing(kDevCapsFirstSize, [&](void* buffer) {
    auto* devCaps = static_cast<LINEDEVCAPS*>(buffer);
    // The size is saved before the call because the provider writes into this same structure.
    const DWORD total = devCaps->dwTotalSize;
    const LONG result = lineGetDevCapsW(app, device, version, extVersion, devCaps);
    // What the provider did not fill is zero.
    if (!IsError(result) && devCaps->dwUsedSize < total) {
      // With a total of 1292 and 300 bytes used, the 992 bytes from offset 300 are cleared, so a
      // field beyond the provider's data reads as zero.
      std::memset(static_cast<std::uint8_t*>(buffer) + devCaps->dwUsedSize, 0, total - devCaps->dwUsedSize);
    }
    return result;
  });
  if (!caps) return nullptr;
  std::lock_guard<std::mutex> guard(m_cacheLock);
  m_devCaps = caps;
  return caps;
}

// Asks the provider every time. m_devStatus keeps the last successful answer, while a failure
// returns null and leaves that copy alone.
Snapshot CTapiLine::GetLineDevStatus(LONG* result) {
  const HLINE handle = m_handle;
  Snapshot status = ReadGrowing(
      kDevStatusFirstSize, [&](void* buffer) { return lineGetLineDevStatusW(handle, static_cast<LINEDEVSTATUS*>(buffer)); }, result);
  std::lock_guard<std::mutex> guard(m_cacheLock);
  if (status) m_devStatus = status;
  return status;
}

std::u16string CTapiLine::GetLineName() {
  const Snapshot caps = GetDevCaps();
  const auto* devCaps = As<LINEDEVCAPS>(caps);
  // The two fallback texts differ on purpose of meaning: this one says the caps could not be read,
  // the next that they were read but hold no name.
  if (devCaps == nullptr) return u"Line unavailable";
  if (devCaps->dwLineNameSize == 0 || devCaps->dwLineNameOffset == 0) return u"Line unnamed";
  return VarText(caps, devCaps->dwLineNameSize, devCaps->dwLineNameOffset);
}

std::u16string CTapiLine::GetProviderInfo() {
  const Snapshot caps = GetDevCaps();
  const auto* devCaps = As<LINEDEVCAPS>(caps);
  std::u16string text = devCaps != nullptr ? VarText(caps, devCaps->dwProviderInfoSize, devCaps->dwProviderInfoOffset) : u"";
  // Missing caps and an empty field both end up as an empty string here, so they share one
  // fallback text.
  return text.empty() ? u"Provider unknown" : text;
}

std::u16string CTapiLine::GetSwitchInfo() {
  const Snapshot caps = GetDevCaps();
  const auto* devCaps = As<LINEDEVCAPS>(caps);
  std::u16string text = devCaps != nullptr ? VarText(caps, devCaps->dwSwitchInfoSize, devCaps->dwSwitchInfoOffset) : u"";
  return text.empty() ? u"Switch information unavailable" : text;
}

int CTapiLine::GetAddressCount() const {
  std::lock_guard<std::recursive_mutex> guard(m_addressLock);
  return static_cast<int>(m_addresses.size());
}

// Returns null for an ID out of range. The lock protects only the lookup; the pointer stays owned
// by the line and must not be used after the line is destroyed.
CTapiAddress* CTapiLine::GetAddress(DWORD addressId) const {
  std::lock_guard<std::recursive_mutex> guard(m_addressLock);
  return addressId < m_addresses.size() ? m_addresses[addressId].get() : nullptr;
}

// More than a getter: it first asks TAPI for calls this application has not yet been given,
// creates objects for them, then counts. With one call listed and two new handles reported, it
// returns 3.
int CTapiLine::GetCallCount() {
  const HLINE handle = m_handle;
  const Snapshot list = ReadGrowing(kCallListFirstSize, [&](void* buffer) {
    // LINECALLSELECT_LINE selects calls on the whole line, so the address ID of 0 does not
    // restrict the result.
    return lineGetNewCalls(handle, 0, LINECALLSELECT_LINE, static_cast<LINECALLLIST*>(buffer));
  });
  for (const HCALL call : ListedCalls(list)) GetCallFromHandle(call);
  std::lock_guard<std::recursive_mutex> guard(m_callLock);
  return static_cast<int>(m_calls.size());
}

// An index is only a current position. RemoveCall() shifts later calls down, so a loop over
// indexes must be ready for null.
std::shared_ptr<CTapiCall> CTapiLine::GetCall(int index) const {
  std::lock_guard<std::recursive_mutex> guard(m_callLock);
  return index >= 0 && index < static_cast<int>(m_calls.size()) ? m_calls[index] : nullptr;
}

std::shared_ptr<CTapiCall> CTapiLine::FindCall(HCALL call) const {
  // Zero marks a call that has been deallocated, so it must never match a listed object.
  if (call == 0) return nullptr;
  std::lock_guard<std::recursive_mutex> guard(m_callLock);
  for (const auto& candidate : m_calls) {
    if (candidate->Handle() == call) return candidate;
  }
  return nullptr;
}

// Finds or creates the object for a handle. Search and insertion happen under one lock, so two
// threads reporting the same handle get the same object.
std::shared_ptr<CTapiCall> CTapiLine::GetCallFromHandle(HCALL call) {
  if (call == 0) return nullptr;
  std::shared_ptr<CTapiCall> created;
  {
    std::lock_guard<std::recursive_mutex> guard(m_callLock);
    for (const auto& candidate : m_calls) {
      if (candidate->Handle() == call) return candidate;
    }
    created.reset(m_connection->NewCall());
    // The handle is set before the call is listed, so later searches can match it.
    created->Initialize(this, call);
    m_calls.push_back(created);
  }
  // Reached only for a newly created call, since a match returns earlier. This function's own lock
  // is released first, so the hook does not run under it.
  OnNewCall(created);
  return created;
}

// Blocks until the request completes. On failure *call is left untouched, and the error comes
// either from starting the request or from its reply.
LONG CTapiLine::MakeCall(const std::u16string& destination, DWORD countryCode, const LINECALLPARAMS* params,
                         std::shared_ptr<CTapiCall>* call) {
  HCALL handle = 0;
  const LONG id = lineMakeCallW(m_handle, &handle, destination.c_str(), countryCode, params);
  if (IsError(id)) return id;
  // TAPI fills in the handle as the request completes, so it is not used until the wait reports
  // success, and the local variable must live that long.
  const LONG result = m_connection->Await(id);
  if (result == 0) {
    // A state event may already have created the object during the wait; the lookup then returns
    // that one instead of a duplicate.
    const auto created = GetCallFromHandle(handle);
    if (call != nullptr) *call = created;
  }
  return result;
}

void CTapiLine::RemoveCall(const CTapiCall* call) {
  // Declared before the guard, so it is destroyed after the unlock. If this was the last
  // reference, the call's destructor runs without m_callLock held by this function.
  std::shared_ptr<CTapiCall> removed;
  std::lock_guard<std::recursive_mutex> guard(m_callLock);
  const auto it = std::find_if(m_calls.begin(), m_calls.end(), [&](const auto& held) { return held.get() == call; });
  // Only an idle call leaves the list; a call in another state stays listed.
  if (it == m_calls.end() || (*it)->GetCallState() != LINECALLSTATE_IDLE) return;
  removed = *it;
  m_calls.erase(it);
}

// ---- CTapiCall ----

CTapiCall::~CTapiCall() {
  // A zero handle means Deallocate() has already released the call. Otherwise an active call is
  // dropped before its handle is given up, since the drop needs that handle.
  if (m_handle != 0) {
    if (m_lastState != LINECALLSTATE_IDLE) lineDrop(m_handle, nullptr, 0);
    lineDeallocateCall(m_handle);
  }
}

void CTapiCall::Initialize(CTapiLine* line, HCALL call) {
  m_line = line;
  m_handle = call;
}

CTapiConnection* CTapiCall::Connection() const { return m_line != nullptr ? m_line->Connection() : nullptr; }

// Reports the outcome of starting a request to the connection and passes it back unchanged, so it
// can wrap a TAPI call within a return statement. Without a connection nothing is recorded.
LONG CTapiCall::Registered(LONG result) {
  if (CTapiConnection* connection = Connection()) connection->RegisterRequest(result);
  return result;
}

void CTapiCall::OnInfoChange(DWORD) {
  bool cached = false;
  {
    std::lock_guard<std::mutex> guard(m_cacheLock);
    cached = m_callInfo != nullptr;
  }
  if (cached) GetCallInfo(true);
}

void CTapiCall::OnStateChange(DWORD state, DWORD detail, DWORD) {
  // Stored before the handlers run, so a handler that asks GetCallState() sees the new state.
  // States without a handler are recorded too.
  m_lastState = state;
  switch (state) {
    case LINECALLSTATE_IDLE: OnIdle(); break;
    case LINECALLSTATE_OFFERING: OnOffering(detail); break;
    case LINECALLSTATE_ACCEPTED: OnAccepted(); break;
    case LINECALLSTATE_DIALTONE: OnDialtone(detail); break;
    case LINECALLSTATE_DIALING: OnDialing(); break;
    case LINECALLSTATE_RINGBACK: OnRingback(); break;
    case LINECALLSTATE_BUSY: OnBusy(detail); break;
    case LINECALLSTATE_SPECIALINFO: OnSpecialInfo(detail); break;
    case LINECALLSTATE_CONNECTED: OnConnected(detail); break;
    case LINECALLSTATE_PROCEEDING: OnProceeding(); break;
    case LINECALLSTATE_ONHOLD: OnHold(); break;
    case LINECALLSTATE_CONFERENCED: OnConferenced(); break;
    case LINECALLSTATE_ONHOLDPENDCONF: OnHoldPendingConference(); break;
    case LINECALLSTATE_ONHOLDPENDTRANSFER: OnHoldPendingTransfer(); break;
    case LINECALLSTATE_DISCONNECTED: OnDisconnected(detail); break;
    default: break;
  }
}

Snapshot CTapiCall::GetCallInfo(bool refresh) {
  {
    std::lock_guard<std::mutex> guard(m_cacheLock);
    // The cache is checked before the handle, so information read earlier stays available after
    // the call has been deallocated.
    if (m_callInfo && !refresh) return m_callInfo;
  }
  const HCALL handle = m_handle;
  if (handle == 0) return nullptr;
  Snapshot info = ReadGrowing(kCallInfoFirstSize, [&](void* buffer) { return lineGetCallInfoW(handle, static_cast<LINECALLINFO*>(buffer)); });
  if (!info) return nullptr;
  std::lock_guard<std::mutex> guard(m_cacheLock);
  m_callInfo = info;
  return info;
}

// Always queries TAPI. The cached copy is replaced only by a successful read.
Snapshot CTapiCall::GetCallStatus(LONG* result) {
  const HCALL handle = m_handle;
  Snapshot status = ReadGrowing(
      kCallStatusFirstSize, [&](void* buffer) { return lineGetCallStatus(handle, static_cast<LINECALLSTATUS*>(buffer)); }, result);
  std::lock_guard<std::mutex> guard(m_cacheLock);
  if (status) m_callStatus = status;
  return status;
}

DWORD CTapiCall::GetCallState() {
  // Zero means no state has been seen yet, so the provider is asked once. A failed query stores
  // LINECALLSTATE_UNKNOWN, which is not zero, so it is not repeated; a later state event replaces
  // it.
  if (m_lastState == 0) {
    const Snapshot statusSnapshot = GetCallStatus();
    const auto* status = As<LINECALLSTATUS>(statusSnapshot);
    m_lastState = status != nullptr ? status->dwCallState : LINECALLSTATE_UNKNOWN;
  }
  return m_lastState;
}

// The origin tests all return false when no call information can be read, so false here does not
// prove that the call is inbound.
bool CTapiCall::IsOriginOutbound() {
  const Snapshot infoSnapshot = GetCallInfo();
  const auto* info = As<LINECALLINFO>(infoSnapshot);
  return info != nullptr && (info->dwOrigin & LINECALLORIGIN_OUTBOUND) != 0;
}

bool CTapiCall::IsConference() {
  const Snapshot infoSnapshot = GetCallInfo();
  const auto* info = As<LINECALLINFO>(infoSnapshot);
  return info != nullptr && (info->dwOrigin & LINECALLORIGIN_CONFERENCE) != 0;
}

bool CTapiCall::IsOriginUnknown() {
  const Snapshot infoSnapshot = GetCallInfo();
  const auto* info = As<LINECALLINFO>(infoSnapshot);
  // Compared for equality, unlike the bit tests above: the origin counts as unknown only when no
  // other origin bit is set.
  return info != nullptr && info->dwOrigin == LINECALLORIGIN_UNKNOWN;
}

// Shared reader for all the party getters. The member pointers choose which flags, size and offset
// fields to use, and kind says which flag must be set. If only the name flag is set, the number
// getter returns an empty string whatever the size field says.
std::u16string CTapiCall::Party(DWORD LINECALLINFO::*flags, DWORD LINECALLINFO::*size, DWORD LINECALLINFO::*offset, DWORD kind) {
  const Snapshot snapshot = GetCallInfo();
  const auto* info = As<LINECALLINFO>(snapshot);
  if (info == nullptr || (info->*flags & kind) == 0 || info->*size == 0) return {};
  return VarText(snapshot, info->*size, info->*offset);
}

std::u16string CTapiCall::GetCallerIDNumber() {
  return Party(&LINECALLINFO::dwCallerIDFlags, &LINECALLINFO::dwCallerIDSize, &LINECALLINFO::dwCallerIDOffset, LINECALLPARTYID_ADDRESS);
}
std::u16string CTapiCall::GetCallerIDName() {
  return Party(&LINECALLINFO::dwCallerIDFlags, &LINECALLINFO::dwCallerIDNameSize, &LINECALLINFO::dwCallerIDNameOffset, LINECALLPARTYID_NAME);
}
std::u16string CTapiCall::GetCalledIDNumber() {
  return Party(&LINECALLINFO::dwCalledIDFlags, &LINECALLINFO::dwCalledIDSize, &LINECALLINFO::dwCalledIDOffset, LINECALLPARTYID_ADDRESS);
}
std::u16string CTapiCall::GetCalledIDName() {
  return Party(&LINECALLINFO::dwCalledIDFlags, &LINECALLINFO::dwCalledIDNameSize, &LINECALLINFO::dwCalledIDNameOffset, LINECALLPARTYID_NAME);
}
std::u16string CTapiCall::GetConnectedIDNumber() {
  return Party(&LINECALLINFO::dwConnectedIDFlags, &LINECALLINFO::dwConnectedIDSize, &LINECALLINFO::dwConnectedIDOffset,
               LINECALLPARTYID_ADDRESS);
}
std::u16string CTapiCall::GetConnectedIDName() {
  return Party(&LINECALLINFO::dwConnectedIDFlags, &LINECALLINFO::dwConnectedIDNameSize, &LINECALLINFO::dwConnectedIDNameOffset,
               LINECALLPARTYID_NAME);
}
// In TAPI the redirection party is the one the call was diverted to, while the redirecting party,
// read further down, is the one that diverted it.
std::u16string CTapiCall::GetRedirectionIDNumber() {
  return Party(&LINECALLINFO::dwRedirectionIDFlags, &LINECALLINFO::dwRedirectionIDSize, &LINECALLINFO::dwRedirectionIDOffset,
               LINECALLPARTYID_ADDRESS);
}
std::u16string CTapiCall::GetRedirectionIDName() {
  return Party(&LINECALLINFO::dwRedirectionIDFlags, &LINECALLINFO::dwRedirectionIDNameSize,
               &LINECALLINFO::dwRedirectionIDNameOffset, LINECALLPARTYID_NAME);
}
std::u16string CTapiCall::GetRedirectingIDNumber() {
  return Party(&LINECALLINFO::dwRedirectingIDFlags, &LINECALLINFO::dwRedirectingIDSize, &LINECALLINFO::dwRedirectingIDOffset,
               LINECALLPARTYID_ADDRESS);
}
std::u16string CTapiCall::GetRedirectingIDName() {
  return Party(&LINECALLINFO::dwRedirectingIDFlags, &LINECALLINFO::dwRedirectingIDNameSize,
               &LINECALLINFO::dwRedirectingIDNameOffset, LINECALLPARTYID_NAME);
}

// Joins the state and its mode: state 0x100 with mode 1 gives "Connected (Active)", and 0x40 with
// mode 2 gives "Busy (Trunk)". The separating space is always added, so an idle call gives "Idle "
// with a trailing space.
std::string CTapiCall::GetCallStateString() {
  static const std::pair<DWORD, const char*> names[] = {
      {0x1, "Idle"}, {0x2, "Offering"}, {0x4, "Accepted"}, {0x8, "Dialtone"}, {0x10, "Dialing"},
      {0x20, "Ringback"}, {0x40, "Busy"}, {0x80, "SpecialInfo"}, {0x100, "Connected"}, {0x200, "Proceeding"},
      {0x400, "On Hold"}, {0x800, "Conferenced"}, {0x1000, "On Hold Pending Conference"},
      {0x2000, "On Hold Pending Transfer"}, {0x4000, "Disconnected"}};
  // Mode values overlap between states: 1 is "(Active)" for an offering call but "(Station)" for a
  // busy one. Each state therefore needs its own table.
  static const std::pair<DWORD, const char*> offering[] = {{1, "(Active)"}, {2, "(Inactive)"}};
  static const std::pair<DWORD, const char*> dialtone[] = {{1, "(Normal)"}, {2, "(Special)"}, {4, "(Internal)"}, {8, "(External)"}};
  static const std::pair<DWORD, const char*> busy[] = {{1, "(Station)"}, {2, "(Trunk)"}};
  static const std::pair<DWORD, const char*> connected[] = {
      {1, "(Active)"}, {2, "(Inactive)"}, {4, "(ActiveHeld)"}, {8, "(InactiveHeld)"}, {16, "(Confirmed)"}};
  static const std::pair<DWORD, const char*> disconnected[] = {
      {0x1, "(Normal)"}, {0x4, "(Reject)"}, {0x8, "(Pickup)"}, {0x10, "(Fwd)"}, {0x20, "(Busy)"},
      {0x40, "(NoAnswer)"}, {0x80, "(BadAddress)"}, {0x100, "(Unreachable)"}, {0x200, "(Congestion)"},
      {0x400, "(Incompatible)"}, {0x1000, "(No Dialtone)"}, {0x2000, "(Number Changed)"},
      {0x4000, "(Out of Order)"}, {0x8000, "(Temp Failure)"}, {0x10000, "(QOS Unavalable)"},
      {0x20000, "(Blocked)"}, {0x40000, "(Do Not Disturb)"}, {0x80000, "(Canceled)"}};
  const DWORD state = GetCallState();
  std::string text = "Unknown";
  for (const auto& [value, name] : names) {
    if (value == state) text = name;
  }
  std::string mode;
  // The mode comes from a fresh query, whereas the state may be the one remembered from the last
  // event. If the query fails, only the state name is shown.
  const Snapshot statusSnapshot = GetCallStatus();
  if (const auto* status = As<LINECALLSTATUS>(statusSnapshot)) {
    const auto pick = [&](const auto& table) {
      for (const auto& [value, name] : table) {
        // A mode missing from the table leaves the text empty instead of failing.
        if (value == status->dwCallStateMode) mode = name;
      }
    };
    switch (state) {
      case LINECALLSTATE_OFFERING: pick(offering); break;
      case LINECALLSTATE_DIALTONE: pick(dialtone); break;
      case LINECALLSTATE_BUSY: pick(busy); break;
      case LINECALLSTATE_CONNECTED: pick(connected); break;
      case LINECALLSTATE_DISCONNECTED: pick(disconnected); break;
      default: break;
    }
  }
  return text + " " + mode;
}

// Clears the way for the answer request: waits once if others are pending, discards what is left,
// then answers. The result is a request ID or an error, so success means the request was started,
// not that the call is connected.
LONG CTapiCall::Answer(const char* userUserInfo, DWORD size) {
  const char* function = "CTapiCall::Answer";
  Velmora::LogDebug(function, function, Velmora::kLogExtra);
  CTapiConnection* connection = Connection();
  if (connection != nullptr && connection->GetPendingRequestCount() > 0) {
    LogLine(Velmora::kLogDebug, function) << "CTapiCall::Answer BEFORE sleep CTAPIREQUEST COUNT = " << connection->GetPendingRequestCount();
    // A single pause, not a loop: requests still pending afterwards are not waited for again.
    Clock::SleepFor(std::chrono::milliseconds(kAnswerPauseMs));
    LogLine(Velmora::kLogDebug, function) << "CTapiCall::Answer AFTER sleep CTAPIREQUEST COUNT = " << connection->GetPendingRequestCount();
  }
  Velmora::LogDebug("CTapiCall::Answer kill all pending request", function, Velmora::kLogExtra);
  // Must come before lineAnswer(), or the answer's own request would be discarded along with the
  // old ones.
  if (connection != nullptr) connection->DiscardRequests();
  Velmora::LogDebug("CTapiCall::Answer create answer request", function, Velmora::kLogExtra);
  const LONG result = Registered(lineAnswer(m_handle, userUserInfo, size));
  if (!IsError(result) && connection != nullptr) {
    LogLine(Velmora::kLogDebug, function) << "CTAPIREQUEST COUNT = " << connection->GetPendingRequestCount();
  }
  Velmora::LogDebug("Leaving CTapiCall::Answer", function, Velmora::kLogExtra);
  return result;
}

LONG CTapiCall::Drop(const char* userUserInfo, DWORD size) {
  // Tests the remembered state without querying, so a call whose state is not yet known still gets
  // a drop request.
  if (m_lastState == LINECALLSTATE_IDLE) return 0;
  return Registered(lineDrop(m_handle, userUserInfo, size));
}

// Like Unhold() below, this returns once the request is started; a positive result is its request
// ID.
LONG CTapiCall::Hold() { return Registered(lineHold(m_handle)); }

LONG CTapiCall::Unhold() { return Registered(lineUnhold(m_handle)); }

// Not registered as a request because lineSetCallPrivilege() completes before it returns.
LONG CTapiCall::SetPrivilege(DWORD privilege) { return lineSetCallPrivilege(m_handle, privilege); }

// Appends to the caller's vector without clearing it. Related calls not yet known to the line get
// objects and are listed there as a side effect.
LONG CTapiCall::GetConfRelatedCalls(std::vector<std::shared_ptr<CTapiCall>>& calls) {
  const HCALL handle = m_handle;
  LONG result = 0;
  const Snapshot list = ReadGrowing(
      kCallListFirstSize, [&](void* buffer) { return lineGetConfRelatedCalls(handle, static_cast<LINECALLLIST*>(buffer)); }, &result);
  if (m_line == nullptr) return result;
  for (const HCALL call : ListedCalls(list)) {
    if (auto found = m_line->GetCallFromHandle(call)) calls.push_back(std::move(found));
  }
  return result;
}

// Gives the handle back to TAPI and asks the line to forget the call. If TAPI refuses, the handle
// is kept and the call stays listed.
LONG CTapiCall::Deallocate() {
  const HCALL handle = m_handle;
  if (handle == 0) return 0;
  const LONG result = lineDeallocateCall(handle);
  if (IsError(result)) return result;
  // Zeroed before RemoveCall(), so a destructor triggered by it does not release the handle a
  // second time.
  m_handle = 0;
  // The line may hold the last reference, in which case this object is destroyed during the call.
  // No member may be touched afterwards; only the local result is returned.
  if (m_line != nullptr) m_line->RemoveCall(this);
  return result;
}

// ---- CTapiPhone ----

CTapiPhone::~CTapiPhone() { Close(); }

// Negotiates the version and stores it with the device ID on success only. Caps are not read here
// but on the first GetCaps().
LONG CTapiPhone::Initialize(CTapiConnection* connection, DWORD deviceId) {
  m_connection = connection;
  DWORD version = 0;
  LINEEXTENSIONID extension{};
  const LONG result = phoneNegotiateAPIVersion(connection->PhoneApp(), deviceId, kPhoneLowVersion, kPhoneHighVersion, &version, &extension);
  if (IsError(result)) return result;
  m_deviceId = deviceId;
  m_apiVersion = version;
  return result;
}

// Only button, device-specific and state messages are handled; other messages are ignored. The
// device value is passed on just for device-specific events.
void CTapiPhone::Dispatch(DWORD device, DWORD message, std::uintptr_t p1, std::uintptr_t p2, std::uintptr_t p3) {
  const auto d = [](std::uintptr_t value) { return static_cast<DWORD>(value); };
  switch (message) {
    case PHONE_BUTTON: OnButton(d(p1), d(p2), d(p3)); break;
    case PHONE_DEVSPECIFIC: OnDevSpecific(device, d(p1), d(p2), d(p3)); break;
    case PHONE_STATE: OnStateChange(d(p1), d(p2)); break;
    default: break;
  }
}

// Clears the handle only, so caps and status read earlier stay cached after the phone is closed.
void CTapiPhone::OnClose() { m_handle = 0; }
void CTapiPhone::OnDevSpecific(DWORD, DWORD, DWORD, DWORD) {}
void CTapiPhone::OnButton(DWORD, DWORD, DWORD) {}

// Works like the address version: notes under the lock what is cached, then refreshes after
// unlocking because the getters lock the same mutex. Caps and status are refreshed separately,
// according to the bits set.
void CTapiPhone::OnStateChange(DWORD state, DWORD) {
  bool capsCached = false, statusCached = false;
  {
    std::lock_guard<std::mutex> guard(m_cacheLock);
    capsCached = m_caps != nullptr;
    statusCached = m_status != nullptr;
  }
  if ((state & PHONESTATE_CAPSCHANGE) != 0 && capsCached) GetCaps(0, 0, true);
  if ((state & ~PHONESTATE_CAPSCHANGE) != 0 && statusCached) GetStatus(true);
}

void CTapiPhone::OnCreate() {}
void CTapiPhone::OnRemove() {}
void CTapiPhone::OnForceClose() { OnClose(); }

// Needs a successful Initialize(). An already open phone returns 0 and keeps its existing
// privilege; a zero apiVersion selects the negotiated one.
LONG CTapiPhone::Open(DWORD privilege, DWORD apiVersion, DWORD extVersion) {
  if (m_handle != 0) return 0;
  HPHONE handle = 0;
  const LONG result = phoneOpen(m_connection->PhoneApp(), m_deviceId, &handle, apiVersion != 0 ? apiVersion : m_apiVersion,
                                extVersion, reinterpret_cast<std::uintptr_t>(this), privilege);
  if (!IsError(result)) m_handle = handle;
  return result;
}

LONG CTapiPhone::Close() {
  const HPHONE handle = m_handle;
  if (handle == 0) return 0;
  const LONG result = phoneClose(handle);
  // The handle is forgotten only once phoneClose() has succeeded, so a failed close can be
  // repeated.
  if (!IsError(result)) OnClose();
  return result;
}

// A cached snapshot is returned whatever versions are passed; they take effect only on a first
// read or a refresh.
Snapshot CTapiPhone::GetCaps(DWORD apiVersion, DWORD extVersion, bool refresh) {
  {
    std::lock_guard<std::mutex> guard(m_cacheLock);
    if (m_caps && !refresh) return m_caps;
  }
  if (m_connection == nullptr) return nullptr;
  const DWORD version = apiVersion != 0 ? apiVersion : m_apiVersion;
  const Tapi::HPHONEAPP app = m_connection->PhoneApp();
  const DWORD device = m_deviceId;
  Snapshot caps = ReadGrowing(kPhoneCapsFirstSize, [&](void* buffer) {
    return phoneGetDevCapsW(app, device, version, extVersion, static_cast<PHONECAPS*>(buffer));
  });
  if (!caps) return nullptr;
  std::lock_guard<std::mutex> guard(m_cacheLock);
  m_caps = caps;
  return caps;
}

// A cached status is returned without checking that the phone is still open. State events refresh
// it once it has been read; pass refresh to force a new query.
Snapshot CTapiPhone::GetStatus(bool refresh) {
  {
    std::lock_guard<std::mutex> guard(m_cacheLock);
    if (m_status && !refresh) return m_status;
  }
  const HPHONE handle = m_handle;
  Snapshot status = ReadGrowing(kPhoneStatusFirstSize, [&](void* buffer) { return phoneGetStatusW(handle, static_cast<PHONESTATUS*>(buffer)); });
  if (!status) return nullptr;
  std::lock_guard<std::mutex> guard(m_cacheLock);
  m_status = status;
  return status;
}

std::u16string CTapiPhone::GetPhoneName() {
  const Snapshot caps = GetCaps();
  const auto* phoneCaps = As<PHONECAPS>(caps);
  // Unreadable caps and a phone without a name are reported with different texts, as for lines.
  if (phoneCaps == nullptr) return u"Phone unavailable";
  if (phoneCaps->dwPhoneNameSize == 0 || phoneCaps->dwPhoneNameOffset == 0) return u"Phone unnamed";
  return VarText(caps, phoneCaps->dwPhoneNameSize, phoneCaps->dwPhoneNameOffset);
}

std::u16string CTapiPhone::GetProviderInfo() {
  const Snapshot caps = GetCaps();
  const auto* phoneCaps = As<PHONECAPS>(caps);
  std::u16string text = phoneCaps != nullptr ? VarText(caps, phoneCaps->dwProviderInfoSize, phoneCaps->dwProviderInfoOffset) : u"";
  return text.empty() ? u"Provider unknown" : text;
}

}  // namespace TapiBridge
