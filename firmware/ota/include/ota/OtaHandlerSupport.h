// What the two over-the-air handlers (OverTheAirDfu's OTADFU, OrvikDfu's OrvikDFU) share besides
// the file-transfer operations: the reading of the update file and of its version text, the byte
// sum the device checks, the resume markers "handle_<serial>.json" that remember the device-side handle of
// a transfer in progress, the search for a device that came back from a reboot under a new path,
// the numbers of the package's rule parameters, and the suite's waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "trillo/Device.h"
#include "trillo/Firmware.h"

namespace Velmora::Dfu {

// One log line at `level` (kLogError and below as errors, else as information).
void LogAt(int level, const std::string& text, const char* function);

// The update's version text (hexadecimal byte values separated by white space) as one number:
// each token's value shifted in from the right, modulo 65536 ("1 4" gives 0x0104; "" gives 0). A
// token is read from its leading hexadecimal digits ("1.2.A.10" reads as 1); a token that does not
// begin with one logs "Error in language ID or version number in rules.json file" and answers
// false.
bool ParseUpdateVersion(const std::u16string& text, std::uint16_t& out, const char* function);

// The whole update file; false when it cannot be opened or is not read whole (a file that shrank
// while it was read would be written with the whole file's CRC).
bool ReadUpdateFile(const std::u16string& path, std::vector<std::uint8_t>& content, const char* function);

// The sum of the bytes modulo 2^32, as the device computes it.
std::uint32_t ByteSum(const std::vector<std::uint8_t>& bytes);

// The resume marker: the device-side file handle of a transfer in progress, the CRC its close
// takes, and the serial number of the device it is open on ("" when unknown). Each device has a
// marker of its own, so that one device's transfer never hides another's open handle.
struct ResumeMarker {
  std::uint32_t fileHandle = 0;
  std::uint32_t crc = 0;
  std::string serial;
};

// The marker of the device with this serial: <local application data>/Velmora/Trillo3G/FWUpgrade/
// handle_<serial>.json (characters other than letters, digits, '-' and '_' written as "~XX", a
// very long serial shortened by a hash of it), or handle.json when the serial is unknown. "" and
// the log line "Failed to get user app directory." when the folder cannot be determined.
std::string ResumeMarkerPath(const std::string& serial, const char* function);
// Writes the marker to its device's file (the folder made when missing), styled: "crc",
// "fileHandle" and "serial", one a line, tab-indented. A failed write is logged.
void SaveResumeMarker(const ResumeMarker& marker, const char* function);
// 0 and the marker of the device with this serial when it was read. A missing file logs "Marker
// file does not exist."; a file that is not a JSON object with unsigned numbers logs
// "Deserializing from file failed." and is removed: a marker that cannot be read names no handle.
// A device without a marker of its own takes over the shared handle.json that names its serial.
int RestoreResumeMarker(const std::string& serial, ResumeMarker& marker, const char* function);
// 0 when the marker of the device with this serial was there and is deleted ("Remove handle
// marker file successfull.").
int RemoveResumeMarker(const std::string& serial, const char* function);
// Whether a marker belongs to the device with this serial: both known and equal.
bool MarkerIsFor(const ResumeMarker& marker, const std::u16string& serial);

// A device that came back under a new path: among the devices of the first vendor whose
// enumeration succeeds, the one with this serial; with no serial known, the one device with the
// vendor and product id of the old path when exactly one has them. "" when none (never a device
// found by an empty serial).
std::u16string FindReturnedDevice(IDeviceManager* manager, const std::vector<int>& vendors, const std::u16string& oldPath,
                                  const std::u16string& serial);

// The rule parameter with that name (exact), or none.
const DfuParameter* FindParameter(const std::vector<DfuParameter>& params, const char16_t* name);
std::u16string ParameterValue(const DfuParameter& parameter);
// A number in C notation (decimal, 0x hexadecimal, leading-0 octal), whole text; none otherwise.
std::optional<long> ParseCNumber(const std::u16string& text);
// A decimal number, whole text, within int; none otherwise.
std::optional<int> ParseDecimal(const std::u16string& text);
// "dfuparamLang": its language (0x8001 is US English, 1033); none, with a level-2 line, when the
// value is not a number.
std::optional<int> LanguageParameter(const DfuParameter& parameter, const char* function);

inline constexpr int kUsEnglish = 1033;
inline constexpr int kUsEnglishAlias = 0x8001;

}  // namespace Velmora::Dfu
