// _IAvayaHeadsetInterfaceEvents as the one-X client fires its events, declared for the client's
// double from the client's interface description (not from the plug-ins): each event's DISPID, name
// and parameter types in declared order. The connection id is a short, the mute value an unsigned
// short; the two extended events of newer clients add a VARIANT_BOOL. The plug-ins declare the
// events they sink on their own; a test compares the two.
#pragma once

#include <cstddef>

#include "platform/com/Types.h"

namespace OneX::Client {

struct EventShape {
  Velmora::Com::DISPID id;
  const char* name;
  std::size_t count;
  Velmora::Com::VARTYPE params[2];
};

inline constexpr EventShape kEvents[] = {
    {1, "SessionCreatedEvent", 1, {Velmora::Com::VT_I2}},
    {2, "EstablishedEvent", 1, {Velmora::Com::VT_I2}},
    {3, "IncomingSessionEvent", 1, {Velmora::Com::VT_I2}},
    {4, "SessionEndedEvent", 1, {Velmora::Com::VT_I2}},
    {5, "HeldEvent", 1, {Velmora::Com::VT_I2}},
    {6, "UnheldEvent", 1, {Velmora::Com::VT_I2}},
    {7, "MuteStateEvent", 1, {Velmora::Com::VT_UI2}},
    {8, "SessionUpdatedEvent", 1, {Velmora::Com::VT_I2}},
    {9, "SessionCreatedEventEx", 2, {Velmora::Com::VT_I2, Velmora::Com::VT_BOOL}},
    {10, "IncomingSessionEventEx", 2, {Velmora::Com::VT_I2, Velmora::Com::VT_BOOL}},
};

}  // namespace OneX::Client
