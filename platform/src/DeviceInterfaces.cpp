/*
 * Keeps a list of device interfaces as one JSON file, read afresh on each query, and serves HID
 * handles from it. Publishing turns the entries into text and hands it to AtomicFile; listing
 * reads the file, parses it and filters by class. Opening a HID path looks it up in that list and
 * copies its ids and product name into a process-wide table under a new handle. Later queries on
 * the handle use only that table, so they keep answering after the list changes or is withdrawn.
 */
#include "platform/DeviceInterfaces.h"

#include <unistd.h>

#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>

#include "platform/AtomicFile.h"
#include "platform/Folders.h"
#include "platform/Text.h"

namespace Velmora::Platform {

namespace {

constexpr int kVersion = 1;
// A list of a few hundred interfaces is a few dozen KiB; anything far larger is not ours.
constexpr std::streamoff kMaxFileBytes = 4 * 1024 * 1024;

// Changes ASCII letters only, whatever the locale, so the bytes of multi-byte UTF-8 characters
// pass through unchanged.
std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return text;
}

// A missing key reads as a null value and fails the integer test. The range test comes before the
// cast: 65535 is accepted, while 65536 is refused instead of becoming 0. On failure *out keeps its
// old value.
bool ReadId(const Json::Value& entry, const char* key, std::uint16_t* out) {
  const Json::Value& value = entry[key];
  if (!value.isInt64() || value.asInt64() < 0 || value.asInt64() > 0xFFFF) return false;
  *out = static_cast<std::uint16_t>(value.asInt64());
  return true;
}

}  // namespace

std::string DeviceInterfaceListPath() {
  const char* moved = std::getenv("VLM_DEVICE_INTERFACES");
  // The variable names the list file itself, not its folder. A relative or empty value is ignored,
  // and the run folder is used instead.
  if (moved != nullptr && moved[0] == '/') return moved;
  const std::string run = RunFolder();
  return run.empty() ? std::string() : run + "/device-interfaces.json";
}

std::string DeviceInterfaceListText(const std::vector<DeviceInterface>& interfaces) {
  Json::Value doc(Json::objectValue);
  doc["version"] = kVersion;
  // A reference into the document, so the entries appended below land in `doc` itself.
  Json::Value& list = doc["interfaces"] = Json::Value(Json::arrayValue);
  for (const DeviceInterface& each : interfaces) {
    Json::Value entry(Json::objectValue);
    entry["path"] = ToUtf8(each.path);
    entry["class"] = Lower(each.interfaceClass);
    entry["installState"] = each.installState;
    entry["vendorId"] = each.vendorId;
    entry["productId"] = each.productId;
    entry["product"] = ToUtf8(each.product);
    list.append(entry);
  }
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, doc) + "\n";
}

bool ParseDeviceInterfaceList(const std::string& text, std::vector<DeviceInterface>* interfaces, std::string* error) {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  // A valid list nests three levels deep (document, array, entry), so this limit only stops input
  // that is no list of ours.
  builder["stackLimit"] = 20;
  Json::Value doc;
  std::string parseError;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  bool parsed = false;
  try {
    parsed = reader->parse(text.data(), text.data() + text.size(), &doc, &parseError);
  } catch (const std::exception& failure) {  // the reader throws past its nesting limit
    parseError = failure.what();
  }
  if (!parsed) {
    *error = "the device-interface list is not JSON: " + parseError;
    return false;
  }
  // The object test must come first, since looking up a key in any other kind of JSON value is an
  // error in the library. Another version refuses the whole list.
  if (!doc.isObject() || !doc["version"].isInt64() || doc["version"].asInt64() != kVersion ||
      !doc["interfaces"].isArray()) {
    *error = "the device-interface list is not a version 1 list";
    return false;
  }
  // Cleared only once the document is accepted, so a refused text leaves the caller's vector as it
  // was.
  interfaces->clear();
  for (const Json::Value& entry : doc["interfaces"]) {
    // A malformed entry is skipped without failing the rest, so the result may be true with fewer
    // entries than the file has, or none.
    if (!entry.isObject() || !entry["path"].isString() || !entry["class"].isString() ||
        !entry["installState"].isInt64() || !entry["product"].isString()) {
      continue;
    }
    DeviceInterface item;
    const std::string path = entry["path"].asString();
    item.path = ToUtf16(path);
    if (item.path.empty() || ToUtf8(item.path) != path) continue;  // empty or not UTF-8
    item.interfaceClass = Lower(entry["class"].asString());
    const Json::Int64 state = entry["installState"].asInt64();
    // Checked before the cast, because 4294967296 would turn into 0, the one state that
    // OpenHidInterface accepts.
    if (state < 0 || state > 0xFFFFFFFFLL) continue;
    item.installState = static_cast<std::uint32_t>(state);
    if (!ReadId(entry, "vendorId", &item.vendorId) || !ReadId(entry, "productId", &item.productId)) continue;
    item.product = ToUtf16(entry["product"].asString());
    interfaces->push_back(std::move(item));
  }
  return true;
}

std::vector<DeviceInterface> ListDeviceInterfaces(const std::string& interfaceClass, std::string* error) {
  std::string ignored;
  std::string& why = error != nullptr ? *error : ignored;
  // Cleared at the start, so an empty result with an empty text means that nothing matched, and
  // one with a text means that the list could not be used.
  why.clear();
  const std::string path = DeviceInterfaceListPath();
  if (path.empty()) {
    why = "there is no run folder for the device-interface list";
    return {};
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    why = "no device-interface list is published at " + path;
    return {};
  }
  file.seekg(0, std::ios::end);
  const std::streamoff size = file.tellg();
  // The size is checked before the buffer is allocated, so an oversized file costs no memory.
  if (size < 0 || size > kMaxFileBytes) {
    why = "the device-interface list " + path + " is too large";
    return {};
  }
  file.seekg(0);
  std::string text(static_cast<std::size_t>(size), '\0');
  // All `size` bytes must arrive: a file that shrank since it was measured fails here. An empty
  // file passes and is then refused by the parser.
  if (!file.read(text.data(), size)) {
    why = "cannot read the device-interface list " + path;
    return {};
  }
  std::vector<DeviceInterface> all;
  if (!ParseDeviceInterfaceList(text, &all, &why)) return {};
  // The parser has already lowered each entry's class, so lowering the wanted one too makes a
  // plain comparison ignore ASCII case.
  const std::string wanted = Lower(interfaceClass);
  std::vector<DeviceInterface> matching;
  for (DeviceInterface& each : all) {
    if (each.interfaceClass == wanted) matching.push_back(std::move(each));
  }
  return matching;
}

// `error` must not be null here, unlike in ListDeviceInterfaces.
bool PublishDeviceInterfaces(const std::vector<DeviceInterface>& interfaces, std::string* error) {
  const std::string path = DeviceInterfaceListPath();
  if (path.empty()) {
    *error = "there is no run folder for the device-interface list";
    return false;
  }
  return AtomicFile::Write(path, DeviceInterfaceListText(interfaces), error);
}

void WithdrawDeviceInterfaces() {
  const std::string path = DeviceInterfaceListPath();
  // The result is ignored, so withdrawing a list that was never published does nothing.
  if (!path.empty()) unlink(path.c_str());
}

// ---- HID interfaces ----

namespace {

struct OpenHid {
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
  std::u16string product;
};

// `lock` guards both the map and the counter; every function below takes it before touching
// either.
struct HidTable {
  std::mutex lock;
  std::map<HidHandle, OpenHid> open;
  // Closing does not give a number back: after 0x1000 is closed the next handle is still 0x1001,
  // so a stale handle finds nothing rather than another device.
  HidHandle next = 0x1000;
};

HidTable& Hids() {
  // Never destroyed, so code that runs during static destruction can still use the table.
  static auto* table = new HidTable();
  return *table;
}

std::u16string LowerPath(const std::u16string& path) {
  std::u16string lower = path;
  for (auto& unit : lower) {
    if (unit >= u'A' && unit <= u'Z') unit = static_cast<char16_t>(unit + 32);
  }
  return lower;
}

}  // namespace

HidHandle OpenHidInterface(const std::u16string& path) {
  const std::u16string wanted = LowerPath(path);
  // The file is read before the lock is taken, so a slow read does not hold up calls on handles
  // already open.
  for (const DeviceInterface& entry : ListDeviceInterfaces(kHidInterfaceClass)) {
    // Only state 0 can be opened, and the first matching entry wins. Opening the same path twice
    // gives two independent handles.
    if (entry.installState != 0 || LowerPath(entry.path) != wanted) continue;
    HidTable& table = Hids();
    std::lock_guard<std::mutex> guard(table.lock);
    const HidHandle handle = table.next++;
    table.open[handle] = OpenHid{entry.vendorId, entry.productId, entry.product};
    return handle;
  }
  return kInvalidHidHandle;
}

bool HidGetAttributes(HidHandle handle, std::uint16_t* vendorId, std::uint16_t* productId) {
  HidTable& table = Hids();
  std::lock_guard<std::mutex> guard(table.lock);
  const auto found = table.open.find(handle);
  if (found == table.open.end()) return false;
  if (vendorId != nullptr) *vendorId = found->second.vendorId;
  if (productId != nullptr) *productId = found->second.productId;
  return true;
}

bool HidGetProductString(HidHandle handle, std::size_t bufferBytes, std::u16string* product) {
  HidTable& table = Hids();
  std::lock_guard<std::mutex> guard(table.lock);
  const auto found = table.open.find(handle);
  const std::size_t units = bufferBytes / sizeof(char16_t);
  // Refusing a buffer with no room for one unit also keeps `units - 1` below from wrapping around.
  if (found == table.open.end() || units == 0) return false;
  // One unit is left for the terminator: 10 bytes hold 5 units, so at most 4 units of the name are
  // returned. A longer name is cut without an error.
  if (product != nullptr) *product = found->second.product.substr(0, units - 1);
  return true;
}

bool CloseHidInterface(HidHandle handle) {
  HidTable& table = Hids();
  std::lock_guard<std::mutex> guard(table.lock);
  // False for a handle that is unknown or already closed.
  return table.open.erase(handle) == 1;
}

std::size_t OpenHidInterfaceCount() {
  HidTable& table = Hids();
  std::lock_guard<std::mutex> guard(table.lock);
  return table.open.size();
}

}  // namespace Velmora::Platform
