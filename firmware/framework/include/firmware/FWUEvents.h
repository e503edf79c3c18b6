// The event records a handler reports to the firmware-update manager: builders for the started,
// progress, completed and failed records, and the texts they carry.
#pragma once

#include <string_view>

#include "trillo/Firmware.h"

namespace Velmora::Dfu {

// The message of every progress record.
inline constexpr std::u16string_view kWritingText = u"Writing";
// Completed and started texts (each handler library gives its own where it differs).
inline constexpr std::u16string_view kUpdateCompletedText = u"Update completed.";
inline constexpr std::u16string_view kFirmwareUpdateSucceededText = u"Firmware update succeeded.";
inline constexpr std::u16string_view kFirmwareUpdateStartedText = u"Firmware update started.";
inline constexpr std::u16string_view kTuningUpdateStartedText = u"Tuning update started.";
// What a failure text of most handler libraries starts with.
inline constexpr std::u16string_view kFirmwareUpdateFailedPrefix = u"Firmware update failed: ";

// The longest message, product name and file text of a record, in UTF-16 units.
inline constexpr int kFWUTextMaxUnits = kFWUTextLength - 1;

// type 2, state 2, the percentage, "Writing". A percentage outside 0..100 is the caller's mistake;
// the record carries it clamped.
FWUEventArgs ProgressEvent(int percentage);
// type 3 with the text.
FWUEventArgs CompletedEvent(std::u16string_view text = kUpdateCompletedText);
// type 1 with the device's ids, product name and the update file's path.
FWUEventArgs StartedEvent(int productId, int vendorId, std::u16string_view productName, std::u16string_view updateFile,
                          std::u16string_view text = kFirmwareUpdateStartedText);
// type 4, result 2, the text cut to 255 units (never inside a surrogate pair).
FWUEventArgs FailedEvent(std::u16string_view text);

// Whether the record ends an update (completed or failed).
inline bool IsFinalEvent(const FWUEventArgs& event) {
  return event.type == FWUEvent_Completed || event.type == FWUEvent_Failed;
}

}  // namespace Velmora::Dfu
