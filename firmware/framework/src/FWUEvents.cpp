/*
 * Builds the event records that a handler passes to notify: a shared helper zeroes the record and
 * fills in type and message, then the public builders add what their own type needs. Numbers left
 * unset, such as result, therefore read 0.
 */
#include "firmware/FWUEvents.h"

#include <algorithm>

#include "framework/RecordText.h"

namespace Velmora::Dfu {

namespace {

FWUEventArgs Event(std::int32_t type, std::u16string_view text) {
  FWUEventArgs event{};
  event.type = type;
  SetFieldText(event.message, text);
  return event;
}

}  // namespace

FWUEventArgs ProgressEvent(int percentage) {
  FWUEventArgs event = Event(FWUEvent_Progress, kWritingText);
  event.state = kFWUStateWriting;
  // Out-of-range input is pulled in, not refused: 140 becomes 100 and -5 becomes 0.
  event.percentage = std::clamp(percentage, 0, 100);
  return event;
}

FWUEventArgs CompletedEvent(std::u16string_view text) { return Event(FWUEvent_Completed, text); }

FWUEventArgs StartedEvent(int productId, int vendorId, std::u16string_view productName, std::u16string_view updateFile,
                          std::u16string_view text) {
  FWUEventArgs event = Event(FWUEvent_Started, text);
  event.productId = productId;
  event.vendorId = vendorId;
  SetFieldText(event.productName, productName);
  SetFieldText(event.updateFileText, updateFile);
  return event;
}

FWUEventArgs FailedEvent(std::u16string_view text) {
  FWUEventArgs event = Event(FWUEvent_Failed, text);
  event.result = kFWUResultFailed;
  return event;
}

}  // namespace Velmora::Dfu
