/*
 * Turns the runtime's fixed-size event records into plain strings and a string into the ordered
 * button presses that dial it, keeping no state between calls.
 */
#include "Dialing.h"

#include <algorithm>
#include <cstring>

namespace Cipc {

namespace {
constexpr std::size_t kDtmfTextBytes = 64;

// Stops at the first null or at capacity, so a completely filled array needs no terminator.
std::u16string Bounded(const char16_t* text, std::size_t capacity) {
  return std::u16string(text, std::find(text, text + capacity, u'\0'));
}
}  // namespace

std::string DtmfTextOf(const CallStateEventArgs& record) {
  const char* text = record.properties[0].value;
  return std::string(text, strnlen(text, std::min(kDtmfTextBytes, sizeof record.properties[0].value)));
}

std::string DialNumberOf(const CallRequestEventArgs& request) {
  std::u16string number = Bounded(request.phone, std::size(request.phone));
  if (number.empty()) number = Bounded(request.name, std::size(request.name));
  std::string narrow;
  // A surrogate pair becomes two question marks, which DtmfPresses would skip.
  for (char16_t unit : number) narrow += unit < 0x80 ? static_cast<char>(unit) : '?';
  return narrow;
}

// With hookSwitch set, "1a#" gives down and up for 1, the same for #, then HookSwitchUp, and
// appends "a" to skipped.
std::vector<DtmfPress> DtmfPresses(const std::string& text, bool hookSwitch, std::string& skipped) {
  std::vector<DtmfPress> presses;
  for (char key : text) {
    if ((key >= '0' && key <= '9') || key == '*' || key == '#') {
      presses.emplace_back(DtmfAction::KeyDown, key);
      presses.emplace_back(DtmfAction::KeyUp, key);
    } else {
      skipped += key;
    }
  }
  if (hookSwitch) presses.emplace_back(DtmfAction::HookSwitchUp, 0);
  return presses;
}

}  // namespace Cipc
