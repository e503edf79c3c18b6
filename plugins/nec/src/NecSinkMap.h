// The softphone's events the plug-in's receiver sinks, as the plug-in declares them: each event's
// DISPID and the types of its arguments after the source (the softphone's interface, ignored).
// The receiver coerces each argument to its declared type before it reads it.
#pragma once

#include "framework/SinkMap.h"

namespace Nec {

// The arguments after the source.
inline constexpr Velmora::SinkEntry kSinkMap[] = {
    {2, 3, {Velmora::Com::VT_I4, Velmora::Com::VT_I4, Velmora::Com::VT_I4}},    // OnCommandResponse
    {4, 1, {Velmora::Com::VT_I4}},                                              // OnInitResponse
    {5, 2, {Velmora::Com::VT_BSTR, Velmora::Com::VT_I4}},                       // OnCidNotify
    {6, 1, {Velmora::Com::VT_I4}},                                              // OnEndNotify
    {1, 2, {Velmora::Com::VT_I4, Velmora::Com::VT_I4}},                         // OnLineStatusChange
    {10, 3, {Velmora::Com::VT_I4, Velmora::Com::VT_I4, Velmora::Com::VT_BSTR}},  // OnCommandResponseString
};

}  // namespace Nec
