// The SP350 softphone's automation object: its identities, its interface as the plug-in calls it
// (by vtable) and its event interface (by DISPID). Shared by NecBridge and the softphone's double.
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

// The softphone's dual interface. Its methods follow IDispatch's in the order of their DISPIDs 1
// to 61; only those this system calls are declared, in that order, each writing its result
// (0 accepted) through its last parameter: Start 1, End 2, Initialize 3, DialCall 4, DropCall 6,
// HoldCall 7, RetrieveCall 8, SendDigits 14, PushVariableFuncBtn 46, GetCallerInfo 48,
// GetLineStatus 49, SetSendVolume 54.
struct ISp30Interface : Velmora::Com::IDispatch {
  using Base = Velmora::Com::IDispatch;
  static constexpr Velmora::Com::IID kIid = Velmora::Com::MakeGuid("ECB32F33-3417-46A2-828A-059CCB96BC82");
  virtual HRESULT Start(std::int32_t* result) = 0;
  virtual HRESULT End(std::int32_t* result) = 0;
  virtual HRESULT Initialize(std::int32_t* result) = 0;
  virtual HRESULT DialCall(BSTR number, std::int32_t* result) = 0;
  virtual HRESULT DropCall(std::int32_t* result) = 0;
  virtual HRESULT HoldCall(std::int32_t* result) = 0;
  virtual HRESULT RetrieveCall(std::int32_t* result) = 0;
  virtual HRESULT SendDigits(BSTR digits, std::int32_t* result) = 0;
  virtual HRESULT PushVariableFuncBtn(std::int32_t type, BSTR code, std::int32_t* result) = 0;
  virtual HRESULT GetCallerInfo(std::int32_t line, std::int32_t* result) = 0;
  virtual HRESULT GetLineStatus(std::int32_t line, std::int32_t* result) = 0;
  virtual HRESULT SetSendVolume(BSTR volume, std::int32_t* result) = 0;

 protected:
  ~ISp30Interface() = default;
};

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
