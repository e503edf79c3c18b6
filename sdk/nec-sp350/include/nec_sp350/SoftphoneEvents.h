// _ISp30InterfaceEvents as the SP350 softphone fires its events, declared for the softphone's
// double from the softphone's own interface description (not from the plug-in): each event's
// DISPID, name and parameter types in declared order, the source (the softphone's interface) first.
// The plug-in declares the events it sinks on its own; a test compares the two.
#pragma once

#include <cstddef>

#include "platform/com/Types.h"

namespace NecSp350::Softphone {

using Velmora::Com::DISPID;
using Velmora::Com::VARTYPE;

struct EventShape {
  DISPID id;
  const char* name;
  std::size_t count;  // parameters, the source included
  VARTYPE params[4];
};

inline constexpr EventShape kEvents[] = {
    {1, "OnLineStatusChange", 3, {Velmora::Com::VT_DISPATCH, Velmora::Com::VT_I4, Velmora::Com::VT_I4}},  // dwLineState, dwLineNumber
    {2, "OnCommandResponse", 4, {Velmora::Com::VT_DISPATCH, Velmora::Com::VT_I4, Velmora::Com::VT_I4, Velmora::Com::VT_I4}},  // dwCommandNumber, blResult, dwLineNumber
    {3, "OnToneChange", 2, {Velmora::Com::VT_DISPATCH, Velmora::Com::VT_I4}},  // dwToneKindNumber
    {4, "OnInitResponse", 2, {Velmora::Com::VT_DISPATCH, Velmora::Com::VT_I4}},  // blResult
    {5, "OnCidNotify", 3, {Velmora::Com::VT_DISPATCH, Velmora::Com::VT_BSTR, Velmora::Com::VT_I4}},  // bstrSenderNumber, dwLineNumber
    {6, "OnEndNotify", 2, {Velmora::Com::VT_DISPATCH, Velmora::Com::VT_I4}},  // dwResult
    {10, "OnCommandResponseString", 4, {Velmora::Com::VT_DISPATCH, Velmora::Com::VT_I4, Velmora::Com::VT_I4, Velmora::Com::VT_BSTR}},  // dwCommandNumber, blResult, bstrData
};

// The line states and command numbers the softphone reports.
enum LineState : int { kIdle = 0, kConnected = 5, kOnHold = 6, kIncoming = 9 };
enum CommandNumber : int { kPendingRequest = 0, kDrop = 3, kRetrieve = 6, kSendVolume = 301 };

}  // namespace NecSp350::Softphone
