// The automation object that the one-X family of desktop clients installs for headset integrations:
// its identities, its interface as the plug-ins call it (by vtable) and its event interface (by
// DISPID), as AvayaOneXBridge declares them. The client's double declares the same interface on its
// own (onex_client_double/HeadsetInterface.h).
#pragma once

#include <cstdint>

#include "platform/com/Dispatch.h"

namespace OneX {

using Velmora::Com::HRESULT;

// The client's class, created in process.
inline constexpr Velmora::Com::CLSID kClientClsid = Velmora::Com::MakeGuid("DBF9752A-B1DA-40D4-9C8D-C7CC9D4196E1");
// The outgoing event interface (a dispinterface).
inline constexpr Velmora::Com::IID kEventsIid = Velmora::Com::MakeGuid("07088456-70F9-443E-B960-E5016F644E7B");

// The client's interface. Vtable after IUnknown and IDispatch: Register, Unregister, MakeCall,
// AnswerCall, HangupCall, one method the plug-ins never call, HoldCall, UnholdCall, MuteCall,
// UnmuteCall; each returns an HRESULT.
struct IAvayaHeadsetInterface : Velmora::Com::IDispatch {
  using Base = Velmora::Com::IDispatch;
  static constexpr Velmora::Com::IID kIid = Velmora::Com::MakeGuid("99CA6755-3502-4CDF-ACAF-2260D144ABC9");
  virtual HRESULT Register() = 0;
  virtual HRESULT Unregister() = 0;
  virtual HRESULT MakeCall(const char16_t* number, std::int32_t* result) = 0;
  virtual HRESULT AnswerCall(std::int32_t callId) = 0;
  virtual HRESULT HangupCall(std::int32_t callId) = 0;
  virtual HRESULT Reserved() = 0;
  virtual HRESULT HoldCall(std::int32_t callId) = 0;
  virtual HRESULT UnholdCall(std::int32_t callId) = 0;
  virtual HRESULT MuteCall(std::int32_t first, std::int32_t second) = 0;
  virtual HRESULT UnmuteCall(std::int32_t first, std::int32_t second) = 0;

 protected:
  ~IAvayaHeadsetInterface() = default;
};

// The events' DISPIDs. 1 to 8 are the event interface's own; 9 and 10, the extended events, carry
// a second argument (a VARIANT_BOOL) and are sent by newer clients on the same interface.
enum EventId : Velmora::Com::DISPID {
  kSessionCreatedEvent = 1,
  kEstablishedEvent = 2,
  kIncomingSessionEvent = 3,
  kSessionEndedEvent = 4,
  kHeldEvent = 5,
  kUnheldEvent = 6,
  kMuteStateEvent = 7,
  kSessionUpdatedEvent = 8,
  kSessionCreatedEventEx = 9,
  kIncomingSessionEventEx = 10,
};

}  // namespace OneX
