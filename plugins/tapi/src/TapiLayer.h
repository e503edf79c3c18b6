// The TAPI class layer: the connection (application handles, one message thread per device class,
// the device objects, the tracker of asynchronous requests) and the line, address, call and phone
// objects, whose virtual operations receive the TAPI messages of their device.
//
// Results are TAPI's (platform/Tapi.h). An asynchronous operation registers its request id with
// the connection's tracker before it returns it; an awaited one also waits for the reply
// (kAwaitMs) and answers the reply's result, -1 when the wait ends first. Variable-size
// structures are read with a growing buffer and kept as immutable snapshots, so a reader keeps
// the one it got while another thread reads the device afresh.
//
// Ownership: the connection owns its lines and phones, a line its addresses and calls. Lines,
// phones and calls are shared, so a message thread or the plug-in's worker that holds one keeps it
// alive while the connection drops it. The connection itself is always made by make_shared: its
// message threads hold it until they end.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Tapi.h"

namespace TapiBridge {

namespace Tapi = Velmora::Platform::Tapi;
using Tapi::DWORD;
using Tapi::HCALL;
using Tapi::HLINE;
using Tapi::HPHONE;
using Tapi::LONG;
using Tapi::LINECALLPARAMS;
using Tapi::VARSTRING;
using Tapi::VarHeader;

class CTapiConnection;
class CTapiLine;
class CTapiAddress;
class CTapiCall;
class CTapiPhone;

// How long an awaited operation waits for TAPI's reply.
inline constexpr std::int64_t kAwaitMs = 60000;

// A variable-size TAPI structure as read: its bytes, never changed after the read.
using Snapshot = std::shared_ptr<const std::vector<std::uint8_t>>;

template <class T>
const T* As(const Snapshot& snapshot) {
  return snapshot && snapshot->size() >= sizeof(T) ? reinterpret_cast<const T*>(snapshot->data()) : nullptr;
}
// Not from a temporary: the structure would go with it (keep the snapshot while reading it).
template <class T>
const T* As(Snapshot&& snapshot) = delete;

// The text at (offset, size in bytes) of a structure, when it lies inside the bytes the provider
// filled; empty otherwise. A closing NUL is not part of the text.
std::u16string VarText(const Snapshot& snapshot, DWORD size, DWORD offset);

// The NUL-separated texts at (offset, size in bytes); none when the size is 0 or 4096 or more.
std::vector<std::u16string> VarTextList(const Snapshot& snapshot, DWORD size, DWORD offset);

// Reads a variable-size structure: `read` fills the zeroed buffer whose total size it is given.
// Null when TAPI answers an error (in `result`).
Snapshot ReadGrowing(DWORD firstSize, const std::function<LONG(void* buffer)>& read, LONG* result = nullptr);

// Base of every device object: one 32-bit user value.
class CTapiObject {
 public:
  virtual const char* ClassName() const { return "CTapiObject"; }
  virtual ~CTapiObject() = default;

  DWORD GetUserInfo() const { return m_userInfo; }
  void SetUserInfo(DWORD value) { m_userInfo = value; }

 private:
  std::atomic<DWORD> m_userInfo{0};
};

// One asynchronous request that waits for TAPI's reply.
class CTapiRequest {
 public:
  explicit CTapiRequest(LONG id) : m_id(id) {}
  // Signals the event first, so nothing waits on a destroyed record.
  ~CTapiRequest() { Signal(); }

  LONG Id() const { return m_id; }
  bool IsPending() const;
  LONG Result() const;
  std::int64_t CompletionTick() const;
  // Waits until the reply (0 or INFINITE: no time limit) and answers its result, -1 when the time
  // limit passed or a quit message reached the waiting thread's queue. The wait keeps the calling
  // thread's queue going: calls queued to the thread run, and thread messages taken out of the
  // queue meanwhile are posted again, in order, when the wait ends (none is lost).
  LONG WaitForReply(DWORD timeoutMs);

  void Complete(LONG result, std::int64_t tick);
  void Reset();
  void Signal();

 private:
  const LONG m_id;
  mutable std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_signalled = false;
  LONG m_result = -1;
  std::int64_t m_completed = 0;
};

// The runtime classes the connection creates its device objects from.
struct TapiClasses {
  std::function<CTapiLine*()> line;
  std::function<CTapiAddress*()> address;
  std::function<CTapiCall*()> call;
  std::function<CTapiPhone*()> phone;
};

class CTapiConnection : public std::enable_shared_from_this<CTapiConnection> {
 public:
  CTapiConnection();
  virtual ~CTapiConnection();
  CTapiConnection(const CTapiConnection&) = delete;
  CTapiConnection& operator=(const CTapiConnection&) = delete;

  // Starts lines, then phones. Classes left empty take the defaults.
  LONG Init(const std::u16string& appName, TapiClasses classes, DWORD apiVersion);
  LONG Shutdown();

  Tapi::HLINEAPP LineApp() const { return m_lineApp; }
  Tapi::HPHONEAPP PhoneApp() const { return m_phoneApp; }

  int GetLineCount() const;
  std::shared_ptr<CTapiLine> GetLine(int index) const;
  std::shared_ptr<CTapiLine> LineByDeviceId(DWORD deviceId) const;
  int GetPhoneCount() const;
  std::shared_ptr<CTapiPhone> GetPhone(int index) const;
  std::shared_ptr<CTapiPhone> PhoneByDeviceId(DWORD deviceId) const;
  // The device counts as TAPI last reported them.
  DWORD LineDeviceCount() const;
  DWORD PhoneDeviceCount() const;

  LONG OpenByLineMapper(DWORD privileges, DWORD mediaModes, DWORD apiVersion, DWORD extVersion,
                        const Tapi::LINECALLPARAMS* params, std::shared_ptr<CTapiLine>* line);

  bool FirstProvider(DWORD* id, std::u16string* fileName);
  bool NextProvider(DWORD* id, std::u16string* fileName);
  Snapshot GetTranslateCaps(DWORD apiVersion, LONG* result = nullptr);
  LONG SetCurrentLocation(DWORD location);

  std::shared_ptr<CTapiRequest> RegisterRequest(LONG id);
  // An awaited operation's request: registered, then waited for (kAwaitMs); 0 and errors unchanged.
  LONG Await(LONG id);
  LONG WaitForRequest(LONG id, DWORD timeoutMs);
  int GetPendingRequestCount() const;
  void DiscardRequests();
  // For the message threads (and tests).
  void CompleteRequest(LONG id, LONG result);
  void PurgeRequests(std::int64_t ageMs);

  CTapiAddress* NewAddress() const;
  CTapiCall* NewCall() const;

 private:
  struct Thread;
  LONG StartLines(const std::u16string& appName, DWORD apiVersion);
  LONG StartPhones(const std::u16string& appName, DWORD apiVersion);
  void LineThread(std::shared_ptr<Thread> state);
  void PhoneThread(std::shared_ptr<Thread> state);
  std::shared_ptr<CTapiLine> LineByInstance(std::uintptr_t instance) const;
  std::shared_ptr<CTapiPhone> PhoneByInstance(std::uintptr_t instance) const;
  static void EndThread(std::shared_ptr<Thread>& thread);

  TapiClasses m_classes;
  std::atomic<Tapi::HLINEAPP> m_lineApp{0};
  std::atomic<Tapi::HPHONEAPP> m_phoneApp{0};
  std::uint32_t m_lineEvent = 0;
  std::uint32_t m_phoneEvent = 0;

  mutable std::recursive_mutex m_lineLock;
  DWORD m_lineCount = 0;
  std::vector<std::shared_ptr<CTapiLine>> m_lines;
  mutable std::recursive_mutex m_phoneLock;
  DWORD m_phoneCount = 0;
  std::vector<std::shared_ptr<CTapiPhone>> m_phones;

  std::mutex m_providerLock;
  std::vector<std::pair<DWORD, std::u16string>> m_providers;
  std::size_t m_providerCursor = 0;

  mutable std::mutex m_requestLock;
  std::list<std::shared_ptr<CTapiRequest>> m_requests;

  std::mutex m_threadLock;
  std::shared_ptr<Thread> m_lineThread;
  std::shared_ptr<Thread> m_phoneThread;
};

class CTapiAddress : public CTapiObject {
 public:
  const char* ClassName() const override { return "CTapiAddress"; }
  ~CTapiAddress() override = default;

  virtual void OnStateChange(DWORD state);
  virtual void OnAgentStateChange(DWORD statusFields, DWORD state);

  void Initialize(CTapiLine* line, DWORD addressId);
  CTapiLine* Line() const { return m_line; }
  DWORD AddressId() const { return m_addressId; }
  // LINEADDRESSCAPS (API version 0: the line's), cached; read again when none is or on refresh.
  Snapshot GetAddressCaps(DWORD apiVersion = 0, bool refresh = false);
  // LINEADDRESSSTATUS, only while the line is open; cached like the capabilities.
  Snapshot GetAddressStatus(bool refresh = false);
  // LINEAGENTCAPS (awaited), cached until marked stale; LINEAGENTSTATUS (awaited, only while the
  // line is open), read each time.
  Snapshot GetAgentCaps();
  Snapshot GetAgentStatus();
  bool AgentCapsStale() const { return m_agentCapsStale; }

  // The address's text ("Address unknown" without one) and device classes, from its capabilities.
  std::u16string GetAddressText();
  std::vector<std::u16string> GetDeviceClasses();
  // Its id of a device class; LINEERR_NODEVICE while the line is not open.
  LONG GetID(const char16_t* deviceClass, Snapshot* id);
  // Takes the address's calls that the line does not hold yet.
  LONG GetNewCalls();
  struct AgentGroup {
    DWORD id[4] = {};
    std::u16string name;
  };
  struct AgentActivity {
    DWORD id = 0;
    std::u16string name;
  };
  LONG GetAgentGroupList(std::vector<AgentGroup>* groups);
  LONG GetAgentActivityList(std::vector<AgentActivity>* activities);
  // Awaited; the list is built from the groups (a 24-byte head, 536 bytes per group).
  LONG SetAgentGroup(const std::vector<AgentGroup>& groups);
  // The groups the agent is in; LINEERR_INVALAGENTGROUP when none.
  LONG GetCurrentAgentGroups(std::vector<AgentGroup>* groups);
  // LINEAGENTSTATE_UNKNOWN when the status cannot be read.
  DWORD GetCurrentAgentState();
  // Whether the provider offers agents on this address (asked with a handle of its own when the
  // line is closed).
  bool IsAgentSupported();

  // The TAPI functions of an address that the plug-in does not use, on its line and address id.
  // Asynchronous: DevSpecific, SetTerminal, SetAgentActivity, SetAgentState. Awaited: Pickup and
  // Unpark, whose call the line takes (and creates when it is new).
  LONG DevSpecific(void* params, DWORD size);
  LONG GetNumRings(DWORD* numRings);
  LONG SetNumRings(DWORD numRings);
  LONG Pickup(const char16_t* destination, const char16_t* groupId, std::shared_ptr<CTapiCall>* call = nullptr);
  LONG Unpark(const char16_t* destination, std::shared_ptr<CTapiCall>* call = nullptr);
  LONG SetMediaControl(const void* digitList, DWORD digitEntries, const void* mediaList, DWORD mediaEntries,
                       const void* toneList, DWORD toneEntries, const void* callStateList, DWORD callStateEntries);
  LONG SetTerminal(DWORD terminalModes, DWORD terminalId, DWORD enable);
  LONG SetAgentActivity(DWORD activityId);
  LONG SetAgentState(DWORD agentState, DWORD nextAgentState);
  bool AgentStatusStale() const { return m_agentStatusStale; }

 private:
  CTapiLine* m_line = nullptr;
  DWORD m_addressId = 0;
  std::atomic<bool> m_agentCapsStale{true};
  std::atomic<bool> m_agentStatusStale{true};
  std::mutex m_cacheLock;
  Snapshot m_addressCaps;
  Snapshot m_addressStatus;
  Snapshot m_agentCaps;
};

class CTapiLine : public CTapiObject {
 public:
  CTapiLine() = default;
  const char* ClassName() const override { return "CTapiLine"; }
  ~CTapiLine() override;
  CTapiLine(const CTapiLine&) = delete;
  CTapiLine& operator=(const CTapiLine&) = delete;

  // ---- virtual operations, in slot order ----
  virtual void OnAddressStateChange(DWORD addressId, DWORD state);
  virtual void OnAgentStateChange(DWORD addressId, DWORD statusFields, DWORD state);
  virtual void OnCallInfoChange(HCALL call, DWORD infoState);
  virtual void OnCallStateChange(HCALL call, DWORD state, DWORD detail, DWORD privilege);
  virtual void OnClose();
  virtual void OnDevSpecific(DWORD device, DWORD p1, DWORD p2, DWORD p3);
  virtual void OnDevSpecificFeature(DWORD device, DWORD p1, DWORD p2, DWORD p3);
  virtual void OnGatherDigitsComplete(HCALL call, DWORD termination);
  virtual void OnGenerateComplete(HCALL call, DWORD termination);
  virtual void OnDeviceStateChange(DWORD state, DWORD p2, DWORD p3);
  virtual void OnDigitDetected(HCALL call, DWORD digit, DWORD mode);
  virtual void OnMediaModeDetected(HCALL call, DWORD mediaMode);
  virtual void OnToneDetected(HCALL call, DWORD appSpecific);
  virtual void OnNewCall(const std::shared_ptr<CTapiCall>& call);
  virtual void OnCreate();
  virtual void OnRemove();
  virtual void OnForceClose();

  // Negotiates the API version (0x10003 to 0x30001) and makes the addresses.
  LONG Initialize(CTapiConnection* connection, DWORD deviceId);
  // A message of this line from the connection's line thread.
  void Dispatch(DWORD device, DWORD message, std::uintptr_t p1, std::uintptr_t p2, std::uintptr_t p3);

  CTapiConnection* Connection() const { return m_connection; }
  DWORD DeviceId() const { return m_deviceId; }
  DWORD ApiVersion() const { return m_apiVersion; }
  HLINE Handle() const { return m_handle; }
  LONG Open(DWORD privileges, DWORD mediaModes, DWORD apiVersion = 0, DWORD extVersion = 0,
            const Tapi::LINECALLPARAMS* params = nullptr);
  bool IsOpen() const { return m_handle != 0; }
  bool IsValid() const { return (m_flags & 1u) == 0; }
  void SetRemoved() { m_flags |= 1u; }
  LONG Close();
  std::u16string GetLineName();
  std::u16string GetProviderInfo();
  std::u16string GetSwitchInfo();
  Snapshot GetDevCaps(DWORD apiVersion = 0, DWORD extVersion = 0, bool refresh = false);
  Snapshot GetLineDevStatus(LONG* result = nullptr);
  int GetAddressCount() const;
  CTapiAddress* GetAddress(DWORD addressId) const;

  int GetCallCount();
  std::shared_ptr<CTapiCall> GetCall(int index) const;
  std::shared_ptr<CTapiCall> FindCall(HCALL call) const;
  std::shared_ptr<CTapiCall> GetCallFromHandle(HCALL call);
  LONG MakeCall(const std::u16string& destination, DWORD countryCode, const Tapi::LINECALLPARAMS* params,
                std::shared_ptr<CTapiCall>* call);
  // Drops an idle call object from the line (CTapiCall::Deallocate).
  void RemoveCall(const CTapiCall* call);

  // The first call whose last state is in `stateMask` and, with a feature mask, whose status
  // shares a feature with it; null when none.
  std::shared_ptr<CTapiCall> FindCallByState(DWORD stateMask, DWORD featureMask = 0);
  // Of the two calls, the held one (on hold, or pending a conference or a transfer) goes as the
  // held call.
  LONG SwapHold(CTapiCall& first, CTapiCall& second);
  // Awaited; the conference and consultation calls are ones the line holds.
  LONG SetupConference(DWORD numParties, const LINECALLPARAMS* params, std::shared_ptr<CTapiCall>* conference,
                       std::shared_ptr<CTapiCall>* consultation);
  // The id of a device class (VARSTRING) of the line, of one of its addresses
  // (LINECALLSELECT_ADDRESS) or of a call (LINECALLSELECT_CALL); null on failure.
  Snapshot GetID(const char16_t* deviceClass, DWORD select = Tapi::LINECALLSELECT_LINE, DWORD addressId = 0,
                 HCALL call = 0);
  // The phone device of the line, 0xFFFFFFFF on failure.
  DWORD GetPhoneId();
  // The provider of the line (by its "tapi/providerid"); false when it has none or is not listed.
  bool GetProviderEntry(DWORD* providerId, std::u16string* fileName);
  // The device classes of LINEDEVCAPS.
  std::vector<std::u16string> GetDeviceClasses();

  // Thin wrappers of the TAPI functions of the line (and its addresses) that the plug-in does not use.
  LONG DevSpecific(DWORD addressId, HCALL call, void* params, DWORD size);
  LONG DevSpecificFeature(DWORD feature, void* params, DWORD size);
  LONG SetTerminal(DWORD addressId, HCALL call, DWORD select, DWORD terminalModes, DWORD terminalId, DWORD enable);
  LONG SetLineDevStatus(DWORD statusToChange, bool on);
  LONG SetDevConfig(const void* config, DWORD size, const char16_t* deviceClass);
  LONG UncompleteCall(DWORD completionId);
  LONG SetAgentActivity(DWORD addressId, DWORD activityId);
  LONG SetAgentState(DWORD addressId, DWORD agentState, DWORD nextAgentState);
  // Awaited; address id 0xFFFFFFFF forwards all addresses; the consultation call is one the line
  // holds (not created here).
  LONG Forward(DWORD addressId, const void* forwardList, DWORD numRingsNoAnswer, std::shared_ptr<CTapiCall>* consultation,
               const LINECALLPARAMS* params);
  LONG CancelForward(DWORD addressId);
  LONG Pickup(DWORD addressId, HCALL* call, const char16_t* destination, const char16_t* groupId);
  LONG Unpark(DWORD addressId, HCALL* call, const char16_t* destination);
  LONG GetAgentCaps(DWORD addressId, DWORD apiVersion, VarHeader* agentCaps);
  LONG GetAgentStatus(DWORD addressId, VarHeader* agentStatus);
  LONG GetAgentGroupList(DWORD addressId, VarHeader* groupList);
  LONG GetAgentActivityList(DWORD addressId, VarHeader* activityList);
  LONG SetAgentGroup(DWORD addressId, const void* groupList);
  LONG GetStatusMessages(DWORD* lineStates, DWORD* addressStates);
  LONG SetStatusMessages(DWORD lineStates, DWORD addressStates);
  LONG ConfigDialog(std::uintptr_t owner, const char16_t* deviceClass);
  LONG ConfigDialogEdit(std::uintptr_t owner, const char16_t* deviceClass, const void* configIn, DWORD size, VARSTRING* configOut);
  // The device configuration, copied into `config` (at most `size` bytes).
  LONG GetDevConfig(const char16_t* deviceClass, void* config, DWORD size);
  LONG GetIcon(const char16_t* deviceClass, std::uintptr_t* icon);
  LONG SetMediaControl(DWORD addressId, HCALL call, DWORD select, const void* digitList, DWORD digitEntries, const void* mediaList, DWORD mediaEntries, const void* toneList, DWORD toneEntries, const void* callStateList, DWORD callStateEntries);
  LONG SetTollList(const char16_t* addressIn, DWORD tollListOption);
  LONG GetAddressID(DWORD* addressId, DWORD addressMode, const char16_t* address, DWORD size);
  // The address object of a dialable address (LINEADDRESSMODE_DIALABLEADDR); null while the line is
  // not open or when TAPI knows none.
  CTapiAddress* GetAddressByDialable(const std::u16string& dialable);
  LONG TranslateAddress(DWORD apiVersion, const char16_t* addressIn, DWORD card, DWORD translateOptions, VarHeader* translateOutput);
  LONG TranslateDialog(DWORD apiVersion, std::uintptr_t owner, const char16_t* addressIn);
  LONG GetAddressCaps(DWORD addressId, DWORD apiVersion, DWORD extVersion, VarHeader* addressCaps);
  LONG GetAddressStatus(DWORD addressId, VarHeader* addressStatus);
  LONG GetNumRings(DWORD addressId, DWORD* numRings);
  LONG SetNumRings(DWORD addressId, DWORD numRings);

 private:
  CTapiConnection* m_connection = nullptr;
  std::atomic<DWORD> m_deviceId{0xFFFFFFFF};
  DWORD m_apiVersion = 0;
  std::atomic<HLINE> m_handle{0};
  std::atomic<DWORD> m_flags{0};
  mutable std::recursive_mutex m_addressLock;
  std::vector<std::unique_ptr<CTapiAddress>> m_addresses;
  mutable std::recursive_mutex m_callLock;
  std::vector<std::shared_ptr<CTapiCall>> m_calls;
  mutable std::mutex m_cacheLock;
  Snapshot m_devCaps;
  Snapshot m_devStatus;
};

class CTapiCall : public CTapiObject {
 public:
  CTapiCall() = default;
  const char* ClassName() const override { return "CTapiCall"; }
  // Drops the call unless it is idle and deallocates it.
  ~CTapiCall() override;
  CTapiCall(const CTapiCall&) = delete;
  CTapiCall& operator=(const CTapiCall&) = delete;

  // ---- virtual operations, in slot order ----
  virtual void OnInfoChange(DWORD infoState);
  virtual void OnStateChange(DWORD state, DWORD detail, DWORD privilege);
  virtual void OnGatherDigitsComplete(DWORD) {}
  virtual void OnGenerateComplete(DWORD) {}
  virtual void OnDigitDetected(DWORD, DWORD) {}
  virtual void OnMediaModeDetected(DWORD) {}
  virtual void OnToneDetected(DWORD) {}
  virtual void OnIdle() {}
  virtual void OnOffering(DWORD) {}
  virtual void OnAccepted() {}
  virtual void OnDialtone(DWORD) {}
  virtual void OnDialing() {}
  virtual void OnRingback() {}
  virtual void OnBusy(DWORD) {}
  virtual void OnConnected(DWORD) {}
  virtual void OnProceeding() {}
  virtual void OnHold() {}
  virtual void OnHoldPendingConference() {}
  virtual void OnHoldPendingTransfer() {}
  virtual void OnSpecialInfo(DWORD) {}
  virtual void OnDisconnected(DWORD) {}
  virtual void OnConferenced() {}

  void Initialize(CTapiLine* line, HCALL call);
  CTapiLine* Line() const { return m_line; }
  HCALL Handle() const { return m_handle; }

  Snapshot GetCallInfo(bool refresh = false);
  Snapshot GetCallStatus(LONG* result = nullptr);
  DWORD GetCallState();
  bool IsOriginOutbound();
  bool IsConference();
  bool IsOriginUnknown();
  std::u16string GetCallerIDNumber();
  std::u16string GetCallerIDName();
  std::u16string GetCalledIDNumber();
  std::u16string GetCalledIDName();
  std::u16string GetConnectedIDNumber();
  std::u16string GetConnectedIDName();
  std::u16string GetRedirectionIDNumber();
  std::u16string GetRedirectionIDName();
  std::u16string GetRedirectingIDNumber();
  std::u16string GetRedirectingIDName();
  std::string GetCallStateString();

  LONG Answer(const char* userUserInfo = nullptr, DWORD size = 0);
  LONG Drop(const char* userUserInfo = nullptr, DWORD size = 0);
  LONG Hold();
  LONG Unhold();
  LONG SetPrivilege(DWORD privilege);
  LONG GetConfRelatedCalls(std::vector<std::shared_ptr<CTapiCall>>& calls);
  LONG Deallocate();

  // The address of LINECALLINFO's address id; null when unknown.
  CTapiAddress* GetAddress();
  LONG CancelGatherDigits();
  LONG CancelGenerateDigits();
  LONG CancelGenerateTone();
  // The call's device of a class ("wave/in", "wave/out", "midi/in", "midi/out",
  // "comm/datamodem"), 0 on failure; the "comm" device's name, empty on failure.
  DWORD GetDeviceId(const char16_t* deviceClass);
  std::u16string GetCommName();
  // The call's id of a device class (VARSTRING), null on failure.
  Snapshot GetID(const char16_t* deviceClass);
  // lineDevSpecific with the call's address id; asynchronous.
  LONG DevSpecific(void* params, DWORD size);
  LONG SetTerminal(DWORD terminalModes, DWORD terminalId, DWORD enable);
  LONG SetMediaControl(const void* digitList, DWORD digitEntries, const void* mediaList, DWORD mediaEntries,
                       const void* toneList, DWORD toneEntries, const void* callStateList, DWORD callStateEntries);

  // Thin wrappers of the TAPI functions of the call that the plug-in does not use.
  LONG Accept(const char* userUserInfo, DWORD size);
  LONG AddToConference(HCALL consultationCall);
  LONG BlindTransfer(const char16_t* destination, DWORD countryCode);
  LONG CompleteCall(DWORD* completionId, DWORD completionMode, DWORD messageId);
  LONG Dial(const char16_t* destination, DWORD countryCode);
  LONG Handoff(const char16_t* fileName, DWORD mediaMode);
  LONG Redirect(const char16_t* destination, DWORD countryCode);
  LONG ReleaseUserUserInfo();
  LONG RemoveFromConference();
  LONG SecureCall();
  LONG SendUserUserInfo(const char* userUserInfo, DWORD size);
  LONG SetCallData(void* data, DWORD size);
  LONG SetCallParams(DWORD bearerMode, DWORD minRate, DWORD maxRate, const void* dialParams);
  LONG SetCallQualityOfService(void* sendingFlowSpec, DWORD sendingSize, void* receivingFlowSpec, DWORD receivingSize);
  LONG GatherDigits(DWORD digitModes, char16_t* digits, DWORD numDigits, const char16_t* terminationDigits, DWORD firstDigitTimeout, DWORD interDigitTimeout);
  LONG GenerateDigits(DWORD digitMode, const char16_t* digits, DWORD duration);
  LONG GenerateTone(DWORD toneMode, DWORD duration, DWORD numTones, const void* tones);
  LONG MonitorDigits(DWORD digitModes);
  LONG MonitorMedia(DWORD mediaModes);
  LONG MonitorTones(const void* toneList, DWORD numEntries);
  // Awaited; the conference call is asked for (and taken through the line) only when the mode
  // is a conference.
  LONG CompleteTransfer(CTapiCall& consultation, DWORD transferMode, std::shared_ptr<CTapiCall>* conference = nullptr);
  // Awaited; the park address (ASCII) is copied into `nondirected` (at most `size` bytes).
  LONG Park(DWORD parkMode, const char16_t* directedAddress, char* nondirected = nullptr, DWORD size = 0);
  LONG PrepareAddToConference(std::shared_ptr<CTapiCall>* consultation, const LINECALLPARAMS* params);
  LONG SetupConference(DWORD numParties, const LINECALLPARAMS* params, std::shared_ptr<CTapiCall>* conference,
                       std::shared_ptr<CTapiCall>* consultation);
  LONG SetupTransfer(std::shared_ptr<CTapiCall>* consultation, const LINECALLPARAMS* params);
  LONG SetAppSpecific(DWORD appSpecific);
  LONG SetMediaMode(DWORD mediaModes);

 private:
  CTapiConnection* Connection() const;
  LONG Registered(LONG result);
  std::u16string Party(DWORD Tapi::LINECALLINFO::*flags, DWORD Tapi::LINECALLINFO::*size,
                       DWORD Tapi::LINECALLINFO::*offset, DWORD kind);

  CTapiLine* m_line = nullptr;
  std::atomic<HCALL> m_handle{0};
  std::atomic<DWORD> m_lastState{0};
  mutable std::mutex m_cacheLock;
  Snapshot m_callInfo;
  Snapshot m_callStatus;
};

class CTapiPhone : public CTapiObject {
 public:
  CTapiPhone() = default;
  const char* ClassName() const override { return "CTapiPhone"; }
  ~CTapiPhone() override;

  virtual void OnClose();
  virtual void OnDevSpecific(DWORD device, DWORD p1, DWORD p2, DWORD p3);
  virtual void OnButton(DWORD buttonId, DWORD mode, DWORD state);
  virtual void OnStateChange(DWORD state, DWORD p2);
  virtual void OnCreate();
  virtual void OnRemove();
  virtual void OnForceClose();

  // Negotiates the API version (0x10003 to 0x20001).
  LONG Initialize(CTapiConnection* connection, DWORD deviceId);
  void Dispatch(DWORD device, DWORD message, std::uintptr_t p1, std::uintptr_t p2, std::uintptr_t p3);

  DWORD DeviceId() const { return m_deviceId; }
  HPHONE Handle() const { return m_handle; }
  LONG Open(DWORD privilege, DWORD apiVersion = 0, DWORD extVersion = 0);
  LONG Close();
  bool IsOpen() const { return m_handle != 0; }
  bool IsValid() const { return (m_flags & 1u) == 0; }
  void SetRemoved() { m_flags |= 1u; }
  Snapshot GetCaps(DWORD apiVersion = 0, DWORD extVersion = 0, bool refresh = false);
  Snapshot GetStatus(bool refresh = false);
  std::u16string GetPhoneName();
  std::u16string GetProviderInfo();

  LONG GetButtonInfo(DWORD buttonId, DWORD* mode, DWORD* function, DWORD* state, std::u16string* text);
  // The lamp's mode from the status, PHONELAMPMODE_UNKNOWN for a lamp outside its list.
  DWORD GetLampMode(DWORD lampId);
  std::u16string GetDisplay();
  // The phone's line device, 0xFFFFFFFF on failure.
  DWORD GetLineId();
  // The text at row 0, column 0 (asynchronous).
  LONG SetDisplayText(const std::string& text);
  // The provider of the phone (by its "tapi/providerid"); false when it has none or is not listed.
  bool GetProviderEntry(DWORD* providerId, std::u16string* fileName);
  // The device classes of PHONECAPS.
  std::vector<std::u16string> GetDeviceClasses();

  // Thin wrappers of the TAPI functions of the phone that the plug-in does not use.
  LONG GetStatusMessages(DWORD* phoneStates, DWORD* buttonModes, DWORD* buttonStates);
  LONG SetStatusMessages(DWORD phoneStates, DWORD buttonModes, DWORD buttonStates);
  LONG GetID(VARSTRING* deviceId, const char16_t* deviceClass);
  LONG GetButtonInfo(DWORD buttonLampId, VarHeader* buttonInfo);
  LONG ConfigDialog(std::uintptr_t owner, const char16_t* deviceClass);
  LONG GetIcon(const char16_t* deviceClass, std::uintptr_t* icon);
  LONG DevSpecific(void* params, DWORD size);
  LONG SetVolume(DWORD hookSwitchDevice, DWORD volume);
  LONG SetGain(DWORD hookSwitchDevice, DWORD gain);
  LONG SetHookSwitch(DWORD hookSwitchDevices, DWORD hookSwitchMode);
  LONG SetRing(DWORD ringMode, DWORD volume);
  LONG SetDisplay(DWORD row, DWORD column, const char* display, DWORD size);

 private:
  CTapiConnection* m_connection = nullptr;
  std::atomic<DWORD> m_deviceId{0xFFFFFFFF};
  DWORD m_apiVersion = 0;
  std::atomic<HPHONE> m_handle{0};
  std::atomic<DWORD> m_flags{0};
  mutable std::mutex m_cacheLock;
  Snapshot m_caps;
  Snapshot m_status;
};

}  // namespace TapiBridge
