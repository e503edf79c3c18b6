// A telephony service provider that tests drive: the lines, phones and calls of a softphone's
// switch behind the TAPI stand-in (platform/Tapi.h). Applications initialise, open lines, read
// their message queues and send requests exactly as against a real provider; the scenario side
// adds and removes lines, makes calls appear and change state, and chooses how requests are
// answered (at once, after a delay on the process's clock, or never). Requests change the calls as
// a switch would (answer connects, drop disconnects and idles, hold and unhold, make call dials),
// and every request is recorded for the test to read.
//
// All state is under one lock; every operation may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/Tapi.h"

namespace TapiSim {

namespace Tapi = Velmora::Platform::Tapi;
using Tapi::DWORD;
using Tapi::HCALL;
using Tapi::LONG;

// A call as the scenario side sees it.
struct CallView {
  HCALL call = 0;
  int line = 0;
  DWORD state = 0;
  DWORD origin = 0;
  std::string callerName, callerNumber, calledName, calledNumber;
};

class SimulatedProvider : public Tapi::TelephonyProvider {
 public:
  // How requests are answered.
  enum class ReplyMode { Now, Delayed, Never };

  SimulatedProvider();
  ~SimulatedProvider() override;

  // ---- scenario ----
  // A line device; answers its device id. Applications initialised before get LINE_CREATE.
  int AddLine(const std::string& name, int addresses = 1);
  // LINE_REMOVE to every application; the device id stays taken. False for an unknown line.
  bool RemoveLine(int line);
  // LINE_CLOSE to every application that has the line open; those opens end.
  bool CloseLine(int line);
  // Whether the line may be opened with owner privilege (the check a monitoring application makes).
  bool SetLineOwnable(int line, bool ownable);
  int AddPhone(const std::string& name);
  bool RemovePhone(int phone);
  // A call on the line: LINE_APPNEWCALL to each open of it, then LINE_CALLSTATE with `state`.
  // An open with owner privilege on the line owns the call; a monitoring one only watches it and
  // must take owner privilege (lineSetCallPrivilege) before it answers, drops, holds or unholds it
  // (LINEERR_NOTOWNER otherwise). A call made with lineMakeCallW belongs to its maker.
  // Inbound and unknown calls carry the remote party as caller, outbound and conference calls as
  // called party. Answers the call handle, 0 for an unknown or removed line.
  HCALL NewCall(int line, DWORD origin, const std::string& name, const std::string& number,
                DWORD state = Tapi::LINECALLSTATE_OFFERING);
  // LINE_CALLSTATE(state, mode) to each open of its line. An idle call stays known until it is
  // deallocated.
  bool SetCallState(HCALL call, DWORD state, DWORD mode = 0);
  // Changes the origin; LINE_CALLINFO (origin changed) to each open.
  bool SetCallOrigin(HCALL call, DWORD origin);
  // The calls lineGetConfRelatedCalls answers for `call` (the call itself first, as TAPI lists it).
  bool SetRelatedCalls(HCALL call, const std::vector<HCALL>& related);
  // LINE_ADDRESSSTATE(address, state) to each open of the line.
  bool SetAddressState(int line, DWORD addressId, DWORD state);
  void SetReplyMode(ReplyMode mode, std::int64_t delayMs = 0);
  // The id the next asynchronous request gets (ids then count up from it).
  void SetNextRequestId(LONG id);
  // The next `times` calls of `function` (its TAPI name) answer `result` and do nothing else.
  void Fail(const std::string& function, LONG result, int times = 1);

  // What was asked: one line per request ("lineAnswer call=3 id=5", "lineMakeCallW line=0
  // destination=123 call=4 id=6", ...), in order.
  std::vector<std::string> Requests() const;
  void ClearRequests();
  // Waits (real time, at most `limitMs`) until a request line contains `text`.
  bool WaitForRequest(const std::string& text, std::int64_t limitMs) const;
  std::vector<CallView> Calls() const;
  // Waits (real time, at most `limitMs`) until every application has taken the messages queued
  // for it and is waiting for the next one (so it is done with the ones before).
  bool WaitDelivered(std::int64_t limitMs) const;
  // Line applications initialised and not shut down.
  int LineApplications() const;

  // ---- TelephonyProvider ----
  LONG lineInitializeExW(Tapi::HLINEAPP* app, const char16_t* appName, DWORD* numDevs, DWORD* apiVersion,
                         Tapi::LINEINITIALIZEEXPARAMS* params) override;
  LONG lineShutdown(Tapi::HLINEAPP app) override;
  LONG lineGetMessage(Tapi::HLINEAPP app, Tapi::LINEMESSAGE* message, DWORD timeoutMs) override;
  LONG lineNegotiateAPIVersion(Tapi::HLINEAPP app, DWORD deviceId, DWORD low, DWORD high, DWORD* version,
                               Tapi::LINEEXTENSIONID* extension) override;
  LONG lineGetDevCapsW(Tapi::HLINEAPP app, DWORD deviceId, DWORD apiVersion, DWORD extVersion,
                       Tapi::LINEDEVCAPS* caps) override;
  LONG lineGetLineDevStatusW(Tapi::HLINE line, Tapi::LINEDEVSTATUS* status) override;
  LONG lineOpenW(Tapi::HLINEAPP app, DWORD deviceId, Tapi::HLINE* line, DWORD apiVersion, DWORD extVersion,
                 std::uintptr_t callbackInstance, DWORD privileges, DWORD mediaModes,
                 const Tapi::LINECALLPARAMS* params) override;
  LONG lineClose(Tapi::HLINE line) override;
  LONG lineGetIDW(Tapi::HLINE line, DWORD addressId, HCALL call, DWORD select, Tapi::VARSTRING* id,
                  const char16_t* deviceClass) override;
  LONG lineGetNewCalls(Tapi::HLINE line, DWORD addressId, DWORD select, Tapi::LINECALLLIST* calls) override;
  LONG lineGetCallInfoW(HCALL call, Tapi::LINECALLINFO* info) override;
  LONG lineGetCallStatus(HCALL call, Tapi::LINECALLSTATUS* status) override;
  LONG lineAnswer(HCALL call, const char* userUserInfo, DWORD size) override;
  LONG lineDrop(HCALL call, const char* userUserInfo, DWORD size) override;
  LONG lineHold(HCALL call) override;
  LONG lineUnhold(HCALL call) override;
  LONG lineSetCallPrivilege(HCALL call, DWORD privilege) override;
  LONG lineGetConfRelatedCalls(HCALL call, Tapi::LINECALLLIST* calls) override;
  LONG lineDeallocateCall(HCALL call) override;
  LONG lineMakeCallW(Tapi::HLINE line, HCALL* call, const char16_t* destination, DWORD countryCode,
                     const Tapi::LINECALLPARAMS* params) override;
  LONG lineGetProviderListW(DWORD apiVersion, Tapi::LINEPROVIDERLIST* list) override;
  LONG lineGetTranslateCapsW(Tapi::HLINEAPP app, DWORD apiVersion, Tapi::LINETRANSLATECAPS* caps) override;
  LONG lineSetCurrentLocation(Tapi::HLINEAPP app, DWORD location) override;
  // An address's capabilities and status: the header only (the switch has nothing to tell).
  LONG lineGetAddressCapsW(Tapi::HLINEAPP app, DWORD deviceId, DWORD addressId, DWORD apiVersion, DWORD extVersion,
                           Tapi::VarHeader* caps) override;
  LONG lineGetAddressStatusW(Tapi::HLINE line, DWORD addressId, Tapi::VarHeader* status) override;
  LONG phoneInitializeExW(Tapi::HPHONEAPP* app, const char16_t* appName, DWORD* numDevs, DWORD* apiVersion,
                          Tapi::PHONEINITIALIZEEXPARAMS* params) override;
  LONG phoneShutdown(Tapi::HPHONEAPP app) override;
  LONG phoneGetMessage(Tapi::HPHONEAPP app, Tapi::PHONEMESSAGE* message, DWORD timeoutMs) override;
  LONG phoneNegotiateAPIVersion(Tapi::HPHONEAPP app, DWORD deviceId, DWORD low, DWORD high, DWORD* version,
                                Tapi::LINEEXTENSIONID* extension) override;
  LONG phoneGetDevCapsW(Tapi::HPHONEAPP app, DWORD deviceId, DWORD apiVersion, DWORD extVersion,
                        Tapi::PHONECAPS* caps) override;
  LONG phoneGetStatusW(Tapi::HPHONE phone, Tapi::PHONESTATUS* status) override;
  LONG phoneOpen(Tapi::HPHONEAPP app, DWORD deviceId, Tapi::HPHONE* phone, DWORD apiVersion, DWORD extVersion,
                 std::uintptr_t callbackInstance, DWORD privilege) override;
  LONG phoneClose(Tapi::HPHONE phone) override;
  // Of a phone's ids only its provider's ("tapi/providerid") is offered.
  LONG phoneGetIDW(Tapi::HPHONE phone, Tapi::VARSTRING* id, const char16_t* deviceClass) override;

 private:
  struct Line {
    std::string name;
    int addresses = 1;
    bool removed = false;
    bool ownable = true;
  };
  struct Phone {
    std::string name;
    bool removed = false;
  };
  struct Application {
    std::deque<Tapi::LINEMESSAGE> queue;
    bool phone = false;
    int waiting = 0;  // threads waiting in its message function
  };
  struct Open {
    Tapi::HLINEAPP app = 0;
    int device = 0;
    std::uintptr_t instance = 0;
    DWORD privileges = 0;
  };
  struct Call {
    int line = 0;
    DWORD state = 0;
    DWORD mode = 0;
    DWORD origin = 0;
    DWORD privilege = Tapi::LINECALLPRIVILEGE_MONITOR;
    std::u16string callerName, callerNumber, calledName, calledNumber;
    std::vector<HCALL> related;
  };
  struct DelayedReply {
    Velmora::Platform::Clock::time_point due;
    std::uint32_t app = 0;
    DWORD message = 0;
    LONG id = 0;
    LONG result = 0;
  };
  using Lock = std::unique_lock<std::mutex>;

  bool Failing(const std::string& function, LONG* result);
  void Record(const std::string& line);
  LONG NextRequest();
  void Reply(std::uint32_t app, DWORD message, LONG id, LONG result);
  void Post(std::uint32_t app, const Tapi::LINEMESSAGE& message);
  void ToOpens(int line, DWORD hDevice, DWORD message, std::uintptr_t p1, std::uintptr_t p2, std::uintptr_t p3,
               bool lineHandle);
  void ChangeState(HCALL call, DWORD state, DWORD mode);
  Call* FindCall(HCALL call);
  const Open* FindOpen(Tapi::HLINE line) const;
  LONG GetMessage(std::uint32_t app, Tapi::LINEMESSAGE* message, DWORD timeoutMs, bool phone);
  // Answers the application of the call's line open that sends a request (the first open of it).
  std::uint32_t RequestingApp(const Call& call) const;
  LONG Async(HCALL handle, const char* function, DWORD fromStates, DWORD toState);

  mutable std::mutex m_lock;
  mutable std::condition_variable m_changed;
  std::vector<Line> m_lines;
  std::vector<Phone> m_phones;
  std::map<std::uint32_t, Application> m_apps;
  std::map<Tapi::HLINE, Open> m_opens;
  std::map<Tapi::HPHONE, Open> m_phoneOpens;
  std::map<HCALL, Call> m_calls;
  std::vector<DelayedReply> m_delayed;
  std::map<std::string, std::deque<LONG>> m_failures;
  std::vector<std::string> m_requests;
  ReplyMode m_replyMode = ReplyMode::Now;
  std::int64_t m_delayMs = 0;
  std::uint32_t m_nextHandle = 0x100;
  LONG m_nextRequest = 1;
  HCALL m_nextCall = 1;
};

// The text of a call state ("connected", "onholdpendtransfer", ...) and back (0 for an unknown text).
std::string StateName(DWORD state);
DWORD StateFromName(const std::string& name);

}  // namespace TapiSim
