// What the CIPC plug-in reads from the runtime's records to press the softphone's keys: the DTMF
// text of a call state, the number of a dial request, and the key presses a text makes.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "trillo/Records.h"

namespace Cipc {

// A key press of the softphone's device manager: key down, key up (of a key), hook switch up.
enum class DtmfAction { KeyDown = 1, KeyUp = 2, HookSwitchUp = 3 };
using DtmfPress = std::pair<DtmfAction, char>;

// The DTMF text of a call state (the first property's value): at most 64 bytes, up to its first zero.
std::string DtmfTextOf(const CallStateEventArgs& record);
// The number of a dial request (its phone, else its name), each up to its first zero and never past
// its field, narrowed to the characters a key can press (others become '?').
std::string DialNumberOf(const CallRequestEventArgs& request);
// The presses for `text`: key down and up for each of "0" to "9", "*" and "#", then the hook switch
// when asked; the characters skipped are appended to `skipped`.
std::vector<DtmfPress> DtmfPresses(const std::string& text, bool hookSwitch, std::string& skipped);

}  // namespace Cipc
