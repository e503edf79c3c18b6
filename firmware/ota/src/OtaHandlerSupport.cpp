/*
 * Turns outside input into values an update sequence can use, and keeps the note that lets a later
 * run find a transfer left open. Version text, the update file, rule parameters and marker JSON
 * are checked while read, and bad input is refused through the return value. Saving, restoring and
 * removing a marker all take its name from ResumeMarkerPath, so the same serial leads to the same
 * file; MarkerIsFor then tells whether a marker belongs to the device at hand. A device is found
 * again by serial, or by its USB ids when no serial is known.
 */
#include "ota/OtaHandlerSupport.h"

#include <json/reader.h>
#include <json/writer.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include "firmware/DevicePath.h"
#include "foundation/Log.h"
#include "foundation/Strings.h"
#include "platform/AtomicFile.h"
#include "platform/Folders.h"
#include "platform/Text.h"

namespace Velmora::Dfu {

namespace {

constexpr int kDeviceTextCapacity = 256;
// A marker is a few dozen bytes; anything much larger is not one.
constexpr std::streamsize kMaxMarkerBytes = 64 * 1024;
// Of a marker's file name made from a serial (file names end at 255 bytes).
constexpr std::size_t kMaxMarkerNameChars = 160;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Reads one text property through a member pointer; a failed read gives an empty string. The last
// unit is set to zero so that the conversion to a string ends inside the buffer.
std::u16string DeviceText(IDevice* device, int (IDevice::*read)(char16_t*, int)) {
  char16_t text[kDeviceTextCapacity] = {};
  if ((device->*read)(text, kDeviceTextCapacity) != 0) return {};
  text[kDeviceTextCapacity - 1] = 0;
  return text;
}

struct EnumeratorRelease {
  void operator()(IDeviceEnumerator* enumerator) const { enumerator->release(); }
};

}  // namespace

// Lower levels are the more severe ones, so whatever lies strictly between error and debug is
// logged as information.
void LogAt(int level, const std::string& text, const char* function) {
  if (level <= kLogError) {
    LogError(text.c_str(), function, kLogExtra);
  } else if (level >= kLogDebug) {
    LogDebug(text.c_str(), function, kLogExtra);
  } else {
    LogInfo(text.c_str(), function, kLogExtra);
  }
}

// Reads tokens separated by blanks as hex, each pushing the earlier ones up by one byte: "01 2A"
// gives 1, then 1 * 256 + 42 = 298 (0x012A). With more than two byte-sized tokens the last two
// remain. A token is read up to its first character that is no hex digit, and empty text succeeds
// with 0.
bool ParseUpdateVersion(const std::u16string& text, std::uint16_t& out, const char* function) {
  out = 0;
  std::istringstream tokens(ToAsciiString(text));
  std::string token;
  while (tokens >> token) {
    if (HexDigit(token[0]) < 0) {
      LogAt(kLogError, "Error in language ID or version number in rules.json file", function);
      return false;
    }
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < token.size() && HexDigit(token[i]) >= 0; ++i) {
      // Only the low 16 bits of the result count, so the value may wrap the same way.
      value = (value << 4) | static_cast<std::uint32_t>(HexDigit(token[i]));
    }
    out = static_cast<std::uint16_t>((out * 256u + value) & 0xFFFFu);
  }
  return true;
}

// The size comes from seeking to the end, and a short read counts as failure. The content is left
// empty on each failure, so a partial image is not handed on; an empty file succeeds with no
// bytes.
bool ReadUpdateFile(const std::u16string& path, std::vector<std::uint8_t>& content, const char* function) {
  content.clear();
  std::ifstream file(Platform::ToUtf8(path), std::ios::binary);
  if (!file) return false;
  file.seekg(0, std::ios::end);
  const std::streamoff size = file.tellg();
  file.seekg(0, std::ios::beg);
  if (size < 0 || !file) return false;
  content.resize(static_cast<std::size_t>(size));
  LogAt(kLogDebug, "Reading " + std::to_string(size) + " characters... ", function);
  file.read(reinterpret_cast<char*>(content.data()), size);
  const std::streamsize got = file.gcount();
  if (got != size) {
    LogAt(kLogError, "error: only " + std::to_string(got) + " could be read", function);
    content.clear();
    return false;
  }
  LogAt(kLogDebug, "all characters read successfully.", function);
  return true;
}

// The sum is kept in 32 bits and wraps modulo 2^32.
std::uint32_t ByteSum(const std::vector<std::uint8_t>& bytes) {
  std::uint32_t sum = 0;
  for (std::uint8_t byte : bytes) sum += byte;
  return sum;
}

// ---- the resume marker ----

std::string ResumeMarkerPath(const std::string& serial, const char* function) {
  const std::string folder = Platform::UserDataFolder();
  if (folder.empty()) {
    LogAt(kLogError, "Failed to get user app directory.", function);
    return {};
  }
  // With no serial the name is the shared one, which RestoreResumeMarker also looks at for a
  // device that has no file of its own.
  if (serial.empty()) return folder + "/FWUpgrade/handle.json";
  // The serial comes from the device: it never chooses the folder, and the name stays short.
  static const char kDigits[] = "0123456789ABCDEF";
  // Other bytes become "~" and two hex digits, so "A/1" gives "A~2F1". The "~" is itself escaped,
  // which keeps a serial containing it from taking the name of another.
  std::string name;
  for (unsigned char c : serial) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_') {
      name += static_cast<char>(c);
    } else {
      name += '~';
      name += kDigits[c >> 4];
      name += kDigits[c & 15];
    }
  }
  // A long name keeps its first 143 characters, then "~" and 16 hash digits, 160 in all. The hash
  // is taken over the whole serial, so serials that differ only after the cut still get different
  // names, barring a hash collision.
  if (name.size() > kMaxMarkerNameChars) {
    std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (unsigned char c : serial) hash = (hash ^ c) * 1099511628211ull;
    char text[20];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    name = name.substr(0, kMaxMarkerNameChars - 17) + "~" + text;
  }
  return folder + "/FWUpgrade/handle_" + name + ".json";
}

// A failure to save is logged and not returned, so the caller carries on without a marker.
void SaveResumeMarker(const ResumeMarker& marker, const char* function) {
  const std::string path = ResumeMarkerPath(marker.serial, function);
  if (path.empty()) return;
  Json::Value object(Json::objectValue);
  object["crc"] = Json::UInt(marker.crc);
  object["fileHandle"] = Json::UInt(marker.fileHandle);
  object["serial"] = marker.serial;
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "\t";
  const std::string text = Json::writeString(builder, object) + "\n";
  std::string error;
  const std::string folder = path.substr(0, path.rfind('/'));
  if (!Platform::MakeFolders(folder, 0700) || !Platform::AtomicFile::Write(path, text, &error)) {
    LogAt(kLogError, "Failed to save the resume marker to " + path + ": " + error, function);
  }
}

// Returns 0 with the marker filled in, or 1 with the caller's marker untouched.
int RestoreResumeMarker(const std::string& serial, ResumeMarker& marker, const char* function) {
  const std::string path = ResumeMarkerPath(serial, function);
  if (path.empty()) return 1;
  std::ifstream file(path, std::ios::binary);
  if (!file && !serial.empty()) {
    // A marker of the one-per-user kind earlier versions kept: this device's once it names its
    // serial, and from now on kept under the device's own name.
    ResumeMarker shared;
    // The inner call passes an empty serial and so cannot enter this branch again. The marker is
    // handed over only after the rename has succeeded.
    if (RestoreResumeMarker("", shared, function) == 0 && shared.serial == serial &&
        std::rename(ResumeMarkerPath("", function).c_str(), path.c_str()) == 0) {
      marker = shared;
      return 0;
    }
    return 1;
  }
  if (!file) {
    LogAt(kLogInfo, "Marker file does not exist.", function);
    return 1;
  }
  // One byte more than the limit is asked for, so that a file of exactly 65536 bytes passes while
  // a longer one shows itself by filling the extra byte.
  std::string text(static_cast<std::size_t>(kMaxMarkerBytes) + 1, '\0');
  file.read(text.data(), kMaxMarkerBytes + 1);
  text.resize(static_cast<std::size_t>(file.gcount()));
  Json::Value object;
  std::string error;
  const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  const bool parsed = text.size() <= static_cast<std::size_t>(kMaxMarkerBytes) &&
                      reader->parse(text.data(), text.data() + text.size(), &object, &error);
  // The convertibility test refuses negative numbers and those above 32 bits, for which asUInt
  // would raise an error.
  const auto unsignedMember = [&](const char* name) {
    return object.isMember(name) && object[name].isIntegral() && object[name].isConvertibleTo(Json::uintValue);
  };
  // The object test comes before the member tests because looking up a member in a JSON array or
  // number raises an error.
  if (!parsed || !object.isObject() || !unsignedMember("crc") || !unsignedMember("fileHandle") ||
      (object.isMember("serial") && !object["serial"].isString())) {
    LogAt(kLogError, "Deserializing from file failed.", function);
    // An unreadable marker is deleted so that later runs do not stumble over it again.
    std::remove(path.c_str());
    return 1;
  }
  marker.crc = object["crc"].asUInt();
  marker.fileHandle = object["fileHandle"].asUInt();
  // A marker without a serial is still restored, but MarkerIsFor matches it to no device.
  marker.serial = object.get("serial", "").asString();
  return 0;
}

// Also returns 1 when there was no marker to remove.
int RemoveResumeMarker(const std::string& serial, const char* function) {
  const std::string path = ResumeMarkerPath(serial, function);
  if (path.empty()) return 1;
  if (std::remove(path.c_str()) != 0) return 1;
  LogAt(kLogInfo, "Remove handle marker file successfull.", function);
  return 0;
}

bool MarkerIsFor(const ResumeMarker& marker, const std::u16string& serial) {
  return !marker.serial.empty() && !serial.empty() && marker.serial == Platform::ToUtf8(serial);
}

// ---- finding a device again ----

std::u16string FindReturnedDevice(IDeviceManager* manager, const std::vector<int>& vendors, const std::u16string& oldPath,
                                  const std::u16string& serial) {
  // Uses the first vendor whose enumeration succeeds, and returns an empty path when nothing fits.
  if (manager == nullptr) return {};
  IDeviceEnumerator* raw = nullptr;
  for (int vendor : vendors) {
    raw = nullptr;
    if (manager->enumerateDevicesByVendor(vendor, &raw) == 0 && raw != nullptr) break;
  }
  if (raw == nullptr) return {};
  const std::unique_ptr<IDeviceEnumerator, EnumeratorRelease> enumerator(raw);
  const DevicePathIds old = IdsOfDevicePath(oldPath);
  std::u16string bySerial;
  std::vector<std::u16string> byIds;
  while (enumerator->hasNext()) {
    IDevice* device = enumerator->next();
    if (device == nullptr) break;
    const std::u16string path = DeviceText(device, &IDevice::getDevicePath);
    if (!serial.empty() && bySerial.empty() && DeviceText(device, &IDevice::getSerialNumber) == serial) bySerial = path;
    if (old.vendorId != 0 && device->getVendorId() == old.vendorId && device->getProductId() == old.productId) {
      byIds.push_back(path);
    }
    device->release();
  }
  // A known serial is decisive: if it was not seen, the ids are not tried, since they could name
  // another headset of the same model.
  if (!serial.empty()) return bySerial;
  // Without a serial the ids must fit exactly one device; two of the same model give no answer
  // rather than a guess.
  return byIds.size() == 1 ? byIds.front() : std::u16string();
}

// ---- rule parameters ----

const DfuParameter* FindParameter(const std::vector<DfuParameter>& params, const char16_t* name) {
  // The result points into params, so it is valid only while that vector stays unchanged.
  for (const DfuParameter& parameter : params) {
    if (std::u16string_view(parameter.name) == name) return &parameter;
  }
  return nullptr;
}

// A value that fills its whole array has no terminating zero, hence the bound on the index.
std::u16string ParameterValue(const DfuParameter& parameter) {
  std::u16string value;
  for (int i = 0; i < kDfuParameterValueLength && parameter.value[i] != 0; ++i) value += parameter.value[i];
  return value;
}

// Base 0 follows the C prefixes: "0x409" and "1033" both give 1033, while "010" gives 8. Signs,
// leading blanks and trailing characters are refused.
std::optional<long> ParseCNumber(const std::u16string& text) {
  const std::string narrow = ToAsciiString(text);
  if (narrow.empty() || narrow.size() != text.size() || IsBlank(narrow[0]) || narrow[0] == '+' || narrow[0] == '-') {
    return std::nullopt;
  }
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(narrow.c_str(), &end, 0);
  if (errno != 0 || end == nullptr || *end != '\0') return std::nullopt;
  return value;
}

// Unlike ParseCNumber this takes a minus sign and reads "010" as 10; "0x10" is refused because
// parsing stops at the x.
std::optional<int> ParseDecimal(const std::u16string& text) {
  const std::string narrow = ToAsciiString(text);
  if (narrow.empty() || narrow.size() != text.size() || IsBlank(narrow[0]) || narrow[0] == '+') return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(narrow.c_str(), &end, 10);
  if (errno != 0 || end == nullptr || *end != '\0' || value < INT_MIN || value > INT_MAX) return std::nullopt;
  return static_cast<int>(value);
}

std::optional<int> LanguageParameter(const DfuParameter& parameter, const char* function) {
  // A value outside 0 to 0xFFFF is logged and dropped, and the US English alias is replaced, so
  // callers need to compare with one id only.
  const std::optional<long> value = ParseCNumber(ParameterValue(parameter));
  if (!value || *value < 0 || *value > 0xFFFF) {
    LogAt(kLogError, "The language parameter \"" + ToAsciiString(ParameterValue(parameter)) + "\" is not a language; it is ignored.",
          function);
    return std::nullopt;
  }
  return *value == kUsEnglishAlias ? kUsEnglish : static_cast<int>(*value);
}

}  // namespace Velmora::Dfu
