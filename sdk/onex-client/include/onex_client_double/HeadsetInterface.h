// The automation object that the one-X family of desktop clients installs for headset
// integrations, as the client's double serves it, declared here from the client's own interface
// description and nowhere else: its class, interface and event interface identities, the
// interface's methods in their vtable order with their parameters, and
// _IAvayaHeadsetInterfaceEvents' events with their parameter types in declared order. The
// plug-ins keep their own declarations; a test compares the two, so that a plug-in calling a
// method in the wrong place or with other arguments, or reading an event otherwise, shows.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/com/Dispatch.h"

namespace OneX::Client {

using Velmora::Com::DISPID;
using Velmora::Com::HRESULT;
using Velmora::Com::VARTYPE;

// The client's class, created in process.
inline constexpr Velmora::Com::CLSID kClsid = Velmora::Com::MakeGuid("DBF9752A-B1DA-40D4-9C8D-C7CC9D4196E1");
// _IAvayaHeadsetInterfaceEvents, the outgoing dispinterface.
inline constexpr Velmora::Com::IID kEventsIid = Velmora::Com::MakeGuid("07088456-70F9-443E-B960-E5016F644E7B");

// The client's interface: after IUnknown's and IDispatch's methods, these ten in this order, each
// returning an HRESULT. MakeCall takes the number as wide text and writes a result; the sixth
// method is one no headset integration calls (the double records it and answers E_NOTIMPL).
struct IAvayaHeadsetInterface : Velmora::Com::IDispatch {
  using Base = Velmora::Com::IDispatch;
  static constexpr Velmora::Com::IID kIid = Velmora::Com::MakeGuid("99CA6755-3502-4CDF-ACAF-2260D144ABC9");
  virtual HRESULT Register() = 0;
  virtual HRESULT Unregister() = 0;
  virtual HRESULT MakeCall(const char16_t* number, std::int32_t* result) = 0;
  virtual HRESULT AnswerCall(std::int32_t connectionId) = 0;
  virtual HRESULT HangupCall(std::int32_t connectionId) = 0;
  virtual HRESULT NotForHeadsets() = 0;
  virtual HRESULT HoldCall(std::int32_t connectionId) = 0;
  virtual HRESULT UnholdCall(std::int32_t connectionId) = 0;
  virtual HRESULT MuteCall(std::int32_t first, std::int32_t second) = 0;
  virtual HRESULT UnmuteCall(std::int32_t first, std::int32_t second) = 0;

 protected:
  ~IAvayaHeadsetInterface() = default;
};

// The events' DISPIDs: 1 to 8 are the event interface's own; newer clients also send 9 and 10, the
// extended events, on the same interface.
enum EventId : DISPID {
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

struct EventShape {
  DISPID id;
  const char* name;
  std::size_t count;
  VARTYPE params[2];
};

// Each event's parameter types in declared order: the connection id is a short, the mute value an
// unsigned short; the two extended events add a VARIANT_BOOL.
inline constexpr EventShape kEvents[] = {
    {kSessionCreatedEvent, "SessionCreatedEvent", 1, {Velmora::Com::VT_I2}},
    {kEstablishedEvent, "EstablishedEvent", 1, {Velmora::Com::VT_I2}},
    {kIncomingSessionEvent, "IncomingSessionEvent", 1, {Velmora::Com::VT_I2}},
    {kSessionEndedEvent, "SessionEndedEvent", 1, {Velmora::Com::VT_I2}},
    {kHeldEvent, "HeldEvent", 1, {Velmora::Com::VT_I2}},
    {kUnheldEvent, "UnheldEvent", 1, {Velmora::Com::VT_I2}},
    {kMuteStateEvent, "MuteStateEvent", 1, {Velmora::Com::VT_UI2}},
    {kSessionUpdatedEvent, "SessionUpdatedEvent", 1, {Velmora::Com::VT_I2}},
    {kSessionCreatedEventEx, "SessionCreatedEventEx", 2, {Velmora::Com::VT_I2, Velmora::Com::VT_BOOL}},
    {kIncomingSessionEventEx, "IncomingSessionEventEx", 2, {Velmora::Com::VT_I2, Velmora::Com::VT_BOOL}},
};

}  // namespace OneX::Client
