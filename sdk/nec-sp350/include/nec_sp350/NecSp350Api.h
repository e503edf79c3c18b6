// The SP350 softphone's automation object as NecBridge declares it: its identities, its interface as
// the plug-in calls it (by vtable) and its event interface (by DISPID). The softphone's double
// declares the same interface on its own (nec_sp350_double/Sp30Interface.h).
#pragma once

#include <cstdint>

#include "platform/com/Dispatch.h"

namespace NecSp350 {

using Velmora::Com::BSTR;
using Velmora::Com::HRESULT;

// The softphone's class, created in process.
inline constexpr Velmora::Com::CLSID kClsid = Velmora::Com::MakeGuid("7B5A6CAF-E962-4884-9DD6-EFDE770D30C4");
// The outgoing event interface (a dispinterface).
inline constexpr Velmora::Com::IID kEventsIid = Velmora::Com::MakeGuid("CFF93CA4-8926-40E2-858B-EF070A94FE8E");

// The softphone's dual interface. Its methods follow IDispatch's in the vtable in the order of their
// DISPIDs 1 to 61, each writing its result (0 accepted) through its last parameter. Those this
// system calls are declared with their parameters: Start 1, End 2, Initialize 3, DialCall 4,
// DropCall 6, HoldCall 7, RetrieveCall 8, SendDigits 14, PushVariableFuncBtn 46, GetCallerInfo 48,
// GetLineStatus 49, SetSendVolume 54; every other method only holds its place, so that each call
// reaches the softphone's method of that DISPID.
#define VLM_NEC_SP350_PLACE(name) \
  virtual HRESULT name() { return Velmora::Com::E_NOTIMPL; }
struct ISp30Interface : Velmora::Com::IDispatch {
  using Base = Velmora::Com::IDispatch;
  static constexpr Velmora::Com::IID kIid = Velmora::Com::MakeGuid("ECB32F33-3417-46A2-828A-059CCB96BC82");
  virtual HRESULT Start(std::int32_t* result) = 0;
  virtual HRESULT End(std::int32_t* result) = 0;
  virtual HRESULT Initialize(std::int32_t* result) = 0;
  virtual HRESULT DialCall(BSTR number, std::int32_t* result) = 0;
  VLM_NEC_SP350_PLACE(AnswerCall)
  virtual HRESULT DropCall(std::int32_t* result) = 0;
  virtual HRESULT HoldCall(std::int32_t* result) = 0;
  virtual HRESULT RetrieveCall(std::int32_t* result) = 0;
  VLM_NEC_SP350_PLACE(TransferCall) VLM_NEC_SP350_PLACE(BlindTransfer) VLM_NEC_SP350_PLACE(ChangeCall)
  VLM_NEC_SP350_PLACE(ConferenceCall) VLM_NEC_SP350_PLACE(ReDialCall)
  virtual HRESULT SendDigits(BSTR digits, std::int32_t* result) = 0;
  VLM_NEC_SP350_PLACE(PushVariableFunc) VLM_NEC_SP350_PLACE(SendShortMessage) VLM_NEC_SP350_PLACE(SetOwnPresenceStatus)
  VLM_NEC_SP350_PLACE(QueryPresenceStatus) VLM_NEC_SP350_PLACE(get_PresenceStatus) VLM_NEC_SP350_PLACE(AddPresenceMember)
  VLM_NEC_SP350_PLACE(DelPresenceMember) VLM_NEC_SP350_PLACE(MakeShortMessage) VLM_NEC_SP350_PLACE(AcdLogOn)
  VLM_NEC_SP350_PLACE(AcdLogOff) VLM_NEC_SP350_PLACE(AcdStrokeCount) VLM_NEC_SP350_PLACE(AcdDndSet)
  VLM_NEC_SP350_PLACE(AcdBreakSet) VLM_NEC_SP350_PLACE(AcdBreakReset) VLM_NEC_SP350_PLACE(AcdAssist)
  VLM_NEC_SP350_PLACE(AcdEmergencyRec) VLM_NEC_SP350_PLACE(AcdMonitorSet) VLM_NEC_SP350_PLACE(AcdMonitorReset)
  VLM_NEC_SP350_PLACE(AcdIntMonitorSet) VLM_NEC_SP350_PLACE(AcdIntMonitorReset) VLM_NEC_SP350_PLACE(AcdNightModeSet)
  VLM_NEC_SP350_PLACE(AcdNightModeReset) VLM_NEC_SP350_PLACE(AcdNightTransSet) VLM_NEC_SP350_PLACE(AcdLineStateReport)
  VLM_NEC_SP350_PLACE(AcdAutoAnswerSet) VLM_NEC_SP350_PLACE(AcdGetWaitInfo) VLM_NEC_SP350_PLACE(GetIpAddressReq)
  VLM_NEC_SP350_PLACE(PlaySoundForWave) VLM_NEC_SP350_PLACE(StopSoundForWave) VLM_NEC_SP350_PLACE(SendShortMessageForIp)
  VLM_NEC_SP350_PLACE(get_PresenceWatchCount)
  virtual HRESULT PushVariableFuncBtn(std::int32_t type, BSTR code, std::int32_t* result) = 0;
  VLM_NEC_SP350_PLACE(AutoDialCall)
  virtual HRESULT GetCallerInfo(std::int32_t line, std::int32_t* result) = 0;
  virtual HRESULT GetLineStatus(std::int32_t line, std::int32_t* result) = 0;
  VLM_NEC_SP350_PLACE(GetDispInfo) VLM_NEC_SP350_PLACE(GetLampInfo) VLM_NEC_SP350_PLACE(GetFuncBtnInfo)
  VLM_NEC_SP350_PLACE(SetRecvVolume)
  virtual HRESULT SetSendVolume(BSTR volume, std::int32_t* result) = 0;
  VLM_NEC_SP350_PLACE(get_PbxType) VLM_NEC_SP350_PLACE(SetBtnCtrl) VLM_NEC_SP350_PLACE(OtherPartyListInquiry)
  VLM_NEC_SP350_PLACE(OtherPartyInfoInquiry) VLM_NEC_SP350_PLACE(SetUnreadShortMessage)
  VLM_NEC_SP350_PLACE(StartConnectedNotify) VLM_NEC_SP350_PLACE(RawGetLampInfo)

 protected:
  ~ISp30Interface() = default;
};
#undef VLM_NEC_SP350_PLACE

// The events' DISPIDs; each event's first argument is the softphone's interface (the source).
enum EventId : Velmora::Com::DISPID {
  kOnLineStatusChange = 1,        // source, line state, line
  kOnCommandResponse = 2,         // source, command, result, line
  kOnToneChange = 3,              // source, tone kind
  kOnInitResponse = 4,            // source, result
  kOnCidNotify = 5,               // source, sender number, line
  kOnEndNotify = 6,               // source, result
  kOnCommandResponseString = 10,  // source, command, result, data
};

}  // namespace NecSp350
