// The SP350 softphone's automation interface as the softphone's double serves it, declared here
// from the softphone's own interface description and nowhere else: its class, interface and event
// interface identities, ISp30Interface with every method in its vtable place, the DISPIDs and
// parameters of the methods the double serves, and _ISp30InterfaceEvents' events with their
// parameter types in declared order. The plug-in keeps its own declarations; a test compares the
// two, so that a plug-in calling a method in the wrong place or with other arguments shows.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/com/Dispatch.h"

namespace NecSp350::Softphone {

using Velmora::Com::BSTR;
using Velmora::Com::DISPID;
using Velmora::Com::HRESULT;
using Velmora::Com::VARTYPE;

// The softphone's class, created in process.
inline constexpr Velmora::Com::CLSID kClsid = Velmora::Com::MakeGuid("7B5A6CAF-E962-4884-9DD6-EFDE770D30C4");
// _ISp30InterfaceEvents, the outgoing dispinterface.
inline constexpr Velmora::Com::IID kEventsIid = Velmora::Com::MakeGuid("CFF93CA4-8926-40E2-858B-EF070A94FE8E");

// ISp30Interface, a dual interface: after IDispatch's methods, one method per DISPID from 1 to 61
// in DISPID order. Every method returns an HRESULT and writes its result (0 accepted) through its
// last parameter. The methods the double serves carry their parameters; the others only hold
// their places (the double records a call through one under its name and answers E_NOTIMPL).
struct ISp30Interface : Velmora::Com::IDispatch {
  using Base = Velmora::Com::IDispatch;
  static constexpr Velmora::Com::IID kIid = Velmora::Com::MakeGuid("ECB32F33-3417-46A2-828A-059CCB96BC82");
  virtual HRESULT Start(std::int32_t* pdwResult) = 0;                                        // 1
  virtual HRESULT End(std::int32_t* pdwResult) = 0;                                          // 2
  virtual HRESULT Initialize(std::int32_t* pdwResult) = 0;                                   // 3
  virtual HRESULT DialCall(BSTR bstrNumber, std::int32_t* pdwResult) = 0;                    // 4
  virtual HRESULT AnswerCall() = 0;                                                          // 5
  virtual HRESULT DropCall(std::int32_t* pdwResult) = 0;                                     // 6
  virtual HRESULT HoldCall(std::int32_t* pdwResult) = 0;                                     // 7
  virtual HRESULT RetrieveCall(std::int32_t* pdwResult) = 0;                                 // 8
  virtual HRESULT TransferCall() = 0;                                                        // 9
  virtual HRESULT BlindTransfer() = 0;                                                       // 10
  virtual HRESULT ChangeCall() = 0;                                                          // 11
  virtual HRESULT ConferenceCall() = 0;                                                      // 12
  virtual HRESULT ReDialCall() = 0;                                                          // 13
  virtual HRESULT SendDigits(BSTR bstrDigits, std::int32_t* pdwResult) = 0;                  // 14
  virtual HRESULT PushVariableFunc() = 0;                                                    // 15
  virtual HRESULT SendShortMessage() = 0;                                                    // 16
  virtual HRESULT SetOwnPresenceStatus() = 0;                                                // 17
  virtual HRESULT QueryPresenceStatus() = 0;                                                 // 18
  virtual HRESULT get_PresenceStatus() = 0;                                                  // 19
  virtual HRESULT AddPresenceMember() = 0;                                                   // 20
  virtual HRESULT DelPresenceMember() = 0;                                                   // 21
  virtual HRESULT MakeShortMessage() = 0;                                                    // 22
  virtual HRESULT AcdLogOn() = 0;                                                            // 23
  virtual HRESULT AcdLogOff() = 0;                                                           // 24
  virtual HRESULT AcdStrokeCount() = 0;                                                      // 25
  virtual HRESULT AcdDndSet() = 0;                                                           // 26
  virtual HRESULT AcdBreakSet() = 0;                                                         // 27
  virtual HRESULT AcdBreakReset() = 0;                                                       // 28
  virtual HRESULT AcdAssist() = 0;                                                           // 29
  virtual HRESULT AcdEmergencyRec() = 0;                                                     // 30
  virtual HRESULT AcdMonitorSet() = 0;                                                       // 31
  virtual HRESULT AcdMonitorReset() = 0;                                                     // 32
  virtual HRESULT AcdIntMonitorSet() = 0;                                                    // 33
  virtual HRESULT AcdIntMonitorReset() = 0;                                                  // 34
  virtual HRESULT AcdNightModeSet() = 0;                                                     // 35
  virtual HRESULT AcdNightModeReset() = 0;                                                   // 36
  virtual HRESULT AcdNightTransSet() = 0;                                                    // 37
  virtual HRESULT AcdLineStateReport() = 0;                                                  // 38
  virtual HRESULT AcdAutoAnswerSet() = 0;                                                    // 39
  virtual HRESULT AcdGetWaitInfo() = 0;                                                      // 40
  virtual HRESULT GetIpAddressReq() = 0;                                                     // 41
  virtual HRESULT PlaySoundForWave() = 0;                                                    // 42
  virtual HRESULT StopSoundForWave() = 0;                                                    // 43
  virtual HRESULT SendShortMessageForIp() = 0;                                               // 44
  virtual HRESULT get_PresenceWatchCount() = 0;                                              // 45
  virtual HRESULT PushVariableFuncBtn(std::int32_t dwType, BSTR bstrCode, std::int32_t* pdwResult) = 0;  // 46
  virtual HRESULT AutoDialCall() = 0;                                                        // 47
  virtual HRESULT GetCallerInfo(std::int32_t dwLineNumber, std::int32_t* pdwResult) = 0;     // 48
  virtual HRESULT GetLineStatus(std::int32_t dwLineNumber, std::int32_t* pdwResult) = 0;     // 49
  virtual HRESULT GetDispInfo() = 0;                                                         // 50
  virtual HRESULT GetLampInfo() = 0;                                                         // 51
  virtual HRESULT GetFuncBtnInfo() = 0;                                                      // 52
  virtual HRESULT SetRecvVolume() = 0;                                                       // 53
  virtual HRESULT SetSendVolume(BSTR bstrVolume, std::int32_t* pdwResult) = 0;               // 54
  virtual HRESULT get_PbxType() = 0;                                                         // 55
  virtual HRESULT SetBtnCtrl() = 0;                                                          // 56
  virtual HRESULT OtherPartyListInquiry() = 0;                                               // 57
  virtual HRESULT OtherPartyInfoInquiry() = 0;                                               // 58
  virtual HRESULT SetUnreadShortMessage() = 0;                                               // 59
  virtual HRESULT StartConnectedNotify() = 0;                                                // 60
  virtual HRESULT RawGetLampInfo() = 0;                                                      // 61

 protected:
  ~ISp30Interface() = default;
};

// The DISPIDs of the methods the double serves (their vtable places follow from them).
enum MethodId : DISPID {
  kStart = 1,
  kEnd = 2,
  kInitialize = 3,
  kDialCall = 4,
  kDropCall = 6,
  kHoldCall = 7,
  kRetrieveCall = 8,
  kSendDigits = 14,
  kPushVariableFuncBtn = 46,
  kGetCallerInfo = 48,
  kGetLineStatus = 49,
  kSetSendVolume = 54,
};

// _ISp30InterfaceEvents' DISPIDs of the events the double fires.
enum EventId : DISPID {
  kOnLineStatusChange = 1,
  kOnCommandResponse = 2,
  kOnToneChange = 3,
  kOnInitResponse = 4,
  kOnCidNotify = 5,
  kOnEndNotify = 6,
  kOnCommandResponseString = 10,
};

struct EventShape {
  DISPID id;
  const char* name;
  std::size_t count;  // parameters, the source included
  VARTYPE params[4];
};

// Each event's parameter types in declared order, the source (the softphone's interface) first.
inline constexpr EventShape kEvents[] = {
    {kOnLineStatusChange, "OnLineStatusChange", 3, {Velmora::Com::VT_DISPATCH, Velmora::Com::VT_I4, Velmora::Com::VT_I4}},  // dwLineState, dwLineNumber
    {kOnCommandResponse, "OnCommandResponse", 4, {Velmora::Com::VT_DISPATCH, Velmora::Com::VT_I4, Velmora::Com::VT_I4, Velmora::Com::VT_I4}},  // dwCommandNumber, blResult, dwLineNumber
    {kOnToneChange, "OnToneChange", 2, {Velmora::Com::VT_DISPATCH, Velmora::Com::VT_I4}},  // dwToneKindNumber
    {kOnInitResponse, "OnInitResponse", 2, {Velmora::Com::VT_DISPATCH, Velmora::Com::VT_I4}},  // blResult
    {kOnCidNotify, "OnCidNotify", 3, {Velmora::Com::VT_DISPATCH, Velmora::Com::VT_BSTR, Velmora::Com::VT_I4}},  // bstrSenderNumber, dwLineNumber
    {kOnEndNotify, "OnEndNotify", 2, {Velmora::Com::VT_DISPATCH, Velmora::Com::VT_I4}},  // dwResult
    {kOnCommandResponseString, "OnCommandResponseString", 4, {Velmora::Com::VT_DISPATCH, Velmora::Com::VT_I4, Velmora::Com::VT_I4, Velmora::Com::VT_BSTR}},  // dwCommandNumber, blResult, bstrData
};

// The line states and command numbers the softphone reports.
enum LineState : int { kIdle = 0, kConnected = 5, kOnHold = 6, kIncoming = 9 };
enum CommandNumber : int { kPendingRequest = 0, kDrop = 3, kRetrieve = 6, kSendVolume = 301 };

}  // namespace NecSp350::Softphone
