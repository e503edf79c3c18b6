// The client's events the receiver sinks, as the plug-ins declare them: each event's DISPID and the
// types of the arguments the receiver reads (the connection id or mute value as a 32-bit integer,
// the extended events' flag as a VARIANT_BOOL). The receiver coerces each argument to its declared
// type before it reads it.
#pragma once

#include "framework/SinkMap.h"

namespace OneXBridge {

inline constexpr Velmora::SinkEntry kSinkMap[] = {
    {1, 1, {Velmora::Com::VT_I4}},                          // SessionCreatedEvent
    {2, 1, {Velmora::Com::VT_I4}},                          // EstablishedEvent
    {3, 1, {Velmora::Com::VT_I4}},                          // IncomingSessionEvent
    {4, 1, {Velmora::Com::VT_I4}},                          // SessionEndedEvent
    {5, 1, {Velmora::Com::VT_I4}},                          // HeldEvent
    {6, 1, {Velmora::Com::VT_I4}},                          // UnheldEvent
    {7, 1, {Velmora::Com::VT_I4}},                          // MuteStateEvent
    {8, 1, {Velmora::Com::VT_I4}},                          // SessionUpdatedEvent
    {9, 2, {Velmora::Com::VT_I4, Velmora::Com::VT_BOOL}},   // SessionCreatedEventEx
    {10, 2, {Velmora::Com::VT_I4, Velmora::Com::VT_BOOL}},  // IncomingSessionEventEx
};

}  // namespace OneXBridge
