/*
 * Reads and writes named headset settings in the chip's persistent store and converts them to and
 * from files. PSMapCache turns an XML key map into setting records and remembers each setting's
 * options, so a map has to be loaded before values can be translated. PSKeyStore takes such a
 * record with an engine handle, finds the key number, and packs or unpacks the key's 16-bit words
 * by the record's storage format. The handle comes from OpenTestEngine and goes back through
 * CloseTestEngine. The last functions save settings as a JSON object and read them back.
 */
#include "bluetooth/PsKeys.h"

#include <json/json.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include "csrkit/TestEngine.h"
#include "foundation/Log.h"
#include "platform/Folders.h"
#include "platform/Text.h"

namespace Velmora::Bluetooth {

namespace {

using Velmora::Platform::ToUtf16;
using Velmora::Platform::ToUtf8;

constexpr int kUsbTransport = 2;
constexpr char kFirstChip[] = "\\\\.\\CSR0";
constexpr int kOpenTries = 60;
constexpr std::uint16_t kReadStore = 7;
constexpr std::uint16_t kWriteStore = 128;
constexpr std::uint16_t kShadowStore = 1;
// Key table t is read from key 1200 + t, and its entry i stands for key 1208 + 64 * t + i.
// MapKeyAddress does this sum.
constexpr int kKeyTableBase = 1200;
constexpr int kShadowBase = 1208;
constexpr int kKeyTableWords = 64;
// The longest text a record field takes; the fields have 256 units, the last kept for the
// terminating zero.
constexpr std::size_t kTextUnits = 255;
// The largest key map and settings file read.
constexpr std::size_t kMaxFileBytes = 1 << 20;
constexpr char kSettingsFileName[] = "CSRsettings.json";
// The settings file's member naming the product the settings were read from.
constexpr char kProductMember[] = "productId";

void Log(int level, const std::string& text, const char* function) {
  switch (level) {
    case kLogError: LogError(text.c_str(), function, kLogExtra); break;
    case kLogInfo: LogInfo(text.c_str(), function, kLogExtra); break;
    default: LogDebug(text.c_str(), function, kLogExtra); break;
  }
}

// Text past 1023 characters is cut. The arguments go through C varargs, so they must match the
// format and cannot be std::string objects.
template <class... Args>
std::string Format(const char* format, Args... args) {
  char text[1024];
  std::snprintf(text, sizeof text, format, args...);
  return text;
}

// Stops at the first zero or after 256 units, so a field without a terminator is not read past its
// end.
std::u16string Field(const char16_t* field) {
  std::size_t length = 0;
  while (length < 256 && field[length] != 0) ++length;
  return std::u16string(field, length);
}
std::string Narrow(const char16_t* field) { return ToUtf8(Field(field)); }

// The field must have room for 256 units; longer text is cut to 255 and a zero is always added.
void SetField(char16_t* field, std::u16string_view text) {
  const std::size_t length = std::min(text.size(), kTextUnits);
  std::copy_n(text.begin(), length, field);
  field[length] = 0;
}
void SetField(char16_t* field, const std::string& text) { SetField(field, ToUtf16(text)); }

// Cuts by bytes. If a two-byte character sits at bytes 254 and 255, the cut at 255 would split it,
// so the length steps back to 254 and the whole character is left out.
void SetText(char* field, const std::string& text) {
  std::size_t length = std::min(text.size(), kTextUnits);
  // Never cut inside a UTF-8 sequence.
  while (length > 0 && length < text.size() && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
  std::copy_n(text.begin(), length, field);
  field[length] = 0;
}

std::string Text(const char* field) { return std::string(field, strnlen(field, 256)); }

// The table of settings saved by product: each model line with the CSR chip keeps its own.
const std::map<int, std::vector<std::string>>& SettingsTable() {
  // Built on first use and never changed, so HciSettingsOf can hand out references into it.
  static const std::map<int, std::vector<std::string>> table = [] {
    const std::vector<std::string> announcing = {"enableIncomingCallerAnnouncement", "language", "enableMuteVoicePrompt",
                                                 "muteReminderTimeout", "enableDonDoff", "enableA2DP",
                                                 "enableAnswerIgnoreVR", "enablemSBCWidebandMobile"};
    const std::vector<std::string> plain = {"language", "enableUnMuteVoicePrompt", "SetMuteOnFrequency", "enableDonDoff"};
    const std::vector<std::string> withPhone = {"language", "parlixPhoneNumber", "enableDonDoff", "enableA2DP",
                                                "enableUnMuteVoicePrompt"};
    return std::map<int, std::vector<std::string>>{{0xA355, plain}, {0xA356, withPhone}, {0xA357, announcing}};
  }();
  return table;
}

// ---- XML ----

struct XmlFree {
  // Frees the document on each way out of LoadPSMapText. The node pointers used there belong to
  // the document and end with it.
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};

// The type is tested first because white space between elements appears as text nodes in the same
// sibling list.
bool Named(const xmlNode* node, const char* name) {
  return node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

const xmlNode* Child(const xmlNode* parent, const char* name) {
  for (const xmlNode* node = parent->children; node != nullptr; node = node->next) {
    if (Named(node, name)) return node;
  }
  return nullptr;
}

// An attribute's text; false when there is none.
bool Attribute(const xmlNode* node, const char* name, std::string* value) {
  // A null node counts as having no attributes. LoadPSMapText relies on this for a setting whose
  // key is not in the map.
  if (node == nullptr) return false;
  // xmlGetProp returns an allocated copy, which has to be freed once its text has been taken over.
  xmlChar* text = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
  if (text == nullptr) return false;
  *value = reinterpret_cast<const char*>(text);
  xmlFree(text);
  return true;
}
// The fallback stands in for an absent attribute only; one that is present but empty gives "".
std::string AttributeOr(const xmlNode* node, const char* name, const std::string& fallback) {
  std::string value;
  return Attribute(node, name, &value) ? value : fallback;
}

// Reads the text as hex with or without "0x", so "10" is 16. At most eight digits are accepted,
// which keeps the result within 32 bits, and *value is left alone on failure.
bool ParseHex(const std::string& text, std::int64_t* value) {
  std::string digits = text;
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits = digits.substr(2);
  if (digits.empty() || digits.size() > 8) return false;
  std::int64_t result = 0;
  for (char c : digits) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return false;
    result = result * 16 + digit;
  }
  *value = result;
  return true;
}

// The read and write code take wordStringWithLength as their final else branch. A new format added
// here needs its own branch in both, or it would be handled as that one.
const std::set<std::string>& StorageFormats() {
  static const std::set<std::string> formats = {"word", "bitField", "littleEndianPackedString", "wordString",
                                                "wordStringWithLength"};
  return formats;
}

// Why a described setting cannot be used ("" when it can): the key's number and word count, the
// format, and for bit fields the word and the bit range, all within the key.
std::string CheckDescription(const std::string& address, const std::string& nWords, const std::string& format,
                             const std::string& wordN, const std::string& highBit, const std::string& lowBit,
                             std::int64_t* key, std::int64_t* words) {
  // The address is hex even without a prefix, whereas the word count and the bit numbers go
  // through ParseNumber, where bare digits are decimal.
  if (!ParseHex(address, key) || *key > 0xFFFF) return "key address \"" + address + "\" is not a 16-bit hex number";
  if (!ParseNumber(nWords, words) || *words < 1 || *words > kMaxKeyWords) {
    return "word count \"" + nWords + "\" is not 1 to 256";
  }
  if (StorageFormats().count(format) == 0) return "storage format \"" + format + "\" is unknown";
  if (format == "bitField") {
    std::int64_t word = 0, high = 0, low = 0;
    // Words are counted from 1 and bits from 0 to 15. Equal high and low bits are allowed and
    // describe a single bit.
    if (!ParseNumber(wordN, &word) || word < 1 || word > *words) return "bit field word \"" + wordN + "\" is outside the key";
    if (!ParseNumber(highBit, &high) || !ParseNumber(lowBit, &low) || low < 0 || high < low || high > 15) {
      return "bit range " + lowBit + ".." + highBit + " is not within a word";
    }
  }
  return {};
}

}  // namespace

// ---- tables and numbers ----

const std::vector<std::string>& HciSettingsOf(int productId) {
  // The return value is a reference, so an unknown product needs an empty list that outlives the
  // call.
  static const std::vector<std::string> none;
  const auto found = SettingsTable().find(productId);
  return found != SettingsTable().end() ? found->second : none;
}

bool IsSettingSupported(int productId, std::string_view name) {
  const auto& names = HciSettingsOf(productId);
  return std::find(names.begin(), names.end(), name) != names.end();
}

// These settings skip the option lookup in both directions: their text is stored and shown as it
// is.
bool IsPassThroughSetting(std::string_view name) {
  return name == "language" || name == "SetMuteOnFrequency" || name == "muteReminderTimeout";
}

// Accepts decimal with an optional sign, or unsigned hex after "0x"; "-0x10" is refused because x
// is no decimal digit. On failure *value keeps what it had, which NumberOrZero uses.
bool ParseNumber(std::string_view text, std::int64_t* value) {
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    return ParseHex(std::string(text), value);
  }
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // A lone sign is refused here too. Ten digits cannot overflow 64 bits, so the 32-bit limit can
  // be checked after the loop; leading zeros count towards the ten.
  if (text.empty() || text.size() > 10) return false;
  std::int64_t result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    result = result * 10 + (c - '0');
  }
  if (result > 0xFFFFFFFFll) return false;
  *value = negative ? -result : result;
  return true;
}

// Text that is no number becomes 0 and cannot be told from a real "0", so callers that must refuse
// bad input use ParseNumber.
std::int64_t NumberOrZero(std::string_view text) {
  std::int64_t value = 0;
  return ParseNumber(text, &value) ? value : 0;
}

// The version's hex digits are read as if they were decimal, up to the first letter: 0x0123 gives
// 123, 0x12A gives 12 and 0xA12 gives 0. Product 0xA355 with version 0x0123 is therefore looked up
// as "psmap_a355_123.xml".
std::string PsMapFileName(int productId, int versionNumber) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(versionNumber & 0xFFFF));
  long long version = 0;
  for (const char* c = hex; *c >= '0' && *c <= '9'; ++c) version = version * 10 + (*c - '0');
  char name[64];
  std::snprintf(name, sizeof name, "psmap_%x_%lld.xml", static_cast<unsigned>(productId & 0xFFFF), version);
  return name;
}

// ---- the key map ----

std::string ShippedKeyMapFolder() {
  static const char anchor = 0;  // an object of this library, to ask where the library is
  Dl_info info{};
  if (::dladdr(&anchor, &info) == 0 || info.dli_fname == nullptr) return {};
  const std::string library = info.dli_fname;
  const std::size_t slash = library.rfind('/');
  // A library at "lib/handler.so" gives "lib/keymaps"; a name without a slash gives "./keymaps".
  return (slash == std::string::npos ? std::string(".") : library.substr(0, slash)) + "/keymaps";
}

// Returns 0 with the path of the first candidate that opens, 1 when there is no user data folder,
// and 4 when neither candidate opens. With 4, *path still names the place in the user's folder;
// with 1 it is untouched.
int PSMapCache::PSCacheFileLocation(int productId, int versionNumber, std::string* path) {
  VLM_TRACE_SCOPE();
  const std::string folder = Velmora::Platform::UserDataFolder();
  if (folder.empty()) {
    Log(kLogError, "Failed to get ps map folder.", "PSMapCache::PSCacheFileLocation");
    return 1;
  }
  // The user's maps (those the firmware-update manager installs from packages) first, then those
  // shipped beside the handler library.
  const std::string name = PsMapFileName(productId, versionNumber);
  for (const std::string& candidate : {folder + "/FWUpgrade/" + name, ShippedKeyMapFolder() + "/" + name}) {
    // Opening the file is the test, so one that exists but cannot be read is passed over for the
    // next candidate.
    if (std::ifstream(candidate)) {
      *path = candidate;
      return 0;
    }
  }
  *path = folder + "/FWUpgrade/" + name;
  Log(kLogError, "PS key file for device not found.", "PSMapCache::PSCacheFileLocation");
  return 4;
}

// The codes of PSCacheFileLocation are passed on. When the file is not found or too large, count
// and the options of an earlier load stay as they were, because LoadPSMapText is what resets them.
int PSMapCache::LoadPSMap(int productId, int versionNumber, BTDeviceSettingParams* table, int& count) {
  VLM_TRACE_SCOPE();
  std::string path;
  if (const int located = PSCacheFileLocation(productId, versionNumber, &path); located != 0) return located;
  std::ifstream file(path, std::ios::binary);
  // The buffer is one byte larger than the limit: filling it shows that the file is too large
  // without asking for its size.
  std::string text(kMaxFileBytes + 1, '\0');
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(file.gcount()));
  if (text.size() > kMaxFileBytes) {
    Log(kLogError, "PS key file " + path + " is larger than 1 MiB.", "PSMapCache::LoadPSMap");
    return 1;
  }
  return LoadPSMapText(text, table, count);
}

// On entry count is the room in the table, on return the number of records filled. A setting that
// is refused is logged and skipped, and the result is still 0; 1 means the document as a whole is
// no key map.
int PSMapCache::LoadPSMapText(const std::string& text, BTDeviceSettingParams* table, int& count) {
  const char* function = "PSMapCache::LoadPSMap";
  const int capacity = std::clamp(count, 0, kMaxSettings);
  count = 0;
  // Cleared before parsing, so after a failed load no options of another product's map remain.
  m_options.clear();
  // External resources are not fetched over the network, and libxml's own messages are silenced in
  // favour of the log lines below.
  std::unique_ptr<xmlDoc, XmlFree> doc(xmlReadMemory(text.data(), static_cast<int>(text.size()), "psmap.xml", nullptr,
                                                     XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  const xmlNode* root = doc != nullptr ? xmlDocGetRootElement(doc.get()) : nullptr;
  if (root == nullptr || !Named(root, "PStoreSettingConfiguration")) {
    Log(kLogError, "PS key file is not a key map.", function);
    return 1;
  }
  const xmlNode* settings = Child(root, "PStoreSettings");
  const xmlNode* keys = Child(root, "PSKeys");
  if (settings == nullptr || keys == nullptr) {
    Log(kLogError, "PS key file lacks PStoreSettings or PSKeys.", function);
    return 1;
  }
  // Keys are indexed by name so that each setting can find its own through psKey. Of two keys with
  // the same name the first one stays, since emplace does not replace.
  std::map<std::string, const xmlNode*> keysByName;
  for (const xmlNode* key = keys->children; key != nullptr; key = key->next) {
    std::string name;
    if (key->type == XML_ELEMENT_NODE && Attribute(key, "name", &name)) keysByName.emplace(name, key);
  }
  for (const xmlNode* setting = settings->children; setting != nullptr; setting = setting->next) {
    if (setting->type != XML_ELEMENT_NODE) continue;
    const std::string id = AttributeOr(setting, "id", "");
    // Tested before the setting is examined, so the load also stops at a surplus setting that
    // would have been refused.
    if (count == capacity) {
      Log(kLogError, "PS key file describes more than " + std::to_string(capacity) + " settings; \"" + id +
                         "\" and the rest are left out.", function);
      break;
    }
    // Gathered in a local map and stored once the setting has passed all checks, so a refused
    // setting leaves no options behind. A repeated option id keeps its last value.
    std::map<std::string, std::string> options;
    bool optionsGood = true;
    for (const xmlNode* option = setting->children; option != nullptr; option = option->next) {
      if (!Named(option, "Option")) continue;
      std::string optionId, value;
      if (!Attribute(option, "id", &optionId) || !Attribute(option, "value", &value)) optionsGood = false;
      options[optionId] = value;
    }
    const auto key = keysByName.find(AttributeOr(setting, "psKey", ""));
    // A setting whose psKey matches no key goes on with a null node. The defaults "0" and "256"
    // pass the checks, but the empty storage format does not, so the setting is refused there.
    const xmlNode* keyNode = key != keysByName.end() ? key->second : nullptr;
    const std::string address = AttributeOr(keyNode, "address", "0");
    const std::string nWords = AttributeOr(keyNode, "nWords", "256");
    const std::string format = AttributeOr(keyNode, "storageFormat", "");
    const std::string wordN = AttributeOr(setting, "wordN", "");
    const std::string highBit = AttributeOr(setting, "highBit", "");
    const std::string lowBit = AttributeOr(setting, "lowBit", "");
    std::int64_t keyNumber = 0, words = 0;
    std::string why = id.empty() ? "it has no id" : !optionsGood ? "an option lacks its id or value" : "";
    if (why.empty()) why = CheckDescription(address, nWords, format, wordN, highBit, lowBit, &keyNumber, &words);
    if (!why.empty()) {
      Log(kLogError, "PS key map setting \"" + id + "\" is refused: " + why + ".", function);
      continue;
    }
    if (!options.empty()) m_options[id] = options;
    BTDeviceSettingParams& record = table[count++];
    record = BTDeviceSettingParams{};
    SetField(record.name, id);
    // The word count is the limit ReadPSKeyStore compares with. WritePStoreKey demands 0 in this
    // field, so a record loaded here has to have it cleared before it is written.
    record.keyValSize = static_cast<std::int32_t>(words);
    // The map's hex address is stored as decimal text: "28a" becomes "650". Usable and KeyOf read
    // it back with ParseNumber, which takes bare digits as decimal.
    SetField(record.address, std::to_string(keyNumber));
    SetField(record.storageFormat, format);
    SetField(record.nWords, nWords);
    SetField(record.foundInKeyTableInHidMode, AttributeOr(keyNode, "foundInKeyTableInHidMode", ""));
    SetField(record.wordN, wordN);
    SetField(record.highBit, highBit);
    SetField(record.lowBit, lowBit);
  }
  return 0;
}

// Takes a value as stored and returns the id of the option that has it; OptionFromValue goes the
// other way. A value that matches no option comes back unchanged.
std::string PSMapCache::ValueFromOption(const std::string& name, const std::string& raw) const {
  VLM_TRACE_SCOPE();
  if (IsPassThroughSetting(name)) return raw;
  // The comparison is by number, so a stored "0x1" matches an option value of "1". Text that is no
  // number counts as 0. If several options share a value, the first in order of id is returned.
  const std::int64_t wanted = NumberOrZero(raw);
  const auto setting = m_options.find(name);
  if (setting != m_options.end()) {
    for (const auto& [option, value] : setting->second) {
      if (NumberOrZero(value) == wanted) return option;
    }
  }
  Log(kLogInfo, "None of predefined values matches. Using original value.", "PSMapCache::ValueFromOption");
  return raw;
}

// Takes an option id and returns the value text to store. The id must match exactly, and an
// unknown one is returned as it is, so a caller may also pass a raw value.
std::string PSMapCache::OptionFromValue(const std::string& name, const std::string& option) const {
  VLM_TRACE_SCOPE();
  if (IsPassThroughSetting(name)) return option;
  const auto setting = m_options.find(name);
  if (setting != m_options.end()) {
    const auto found = setting->second.find(option);
    if (found != setting->second.end()) return found->second;
  }
  Log(kLogInfo, "None of predefined values matches. Using original value.", "PSMapCache::OptionFromValue");
  return option;
}

// ---- the persistent store ----

const TestEngineFunctions& ChipTestEngine() {
  // The order has to follow the members of TestEngineFunctions. PSKeyStore reaches the engine
  // through such a table and not by calling these functions directly.
  static const TestEngineFunctions functions = {&openTestEngine, &closeTestEngine, &psRead, &psWrite, &teGetLastError};
  return functions;
}

// Tries up to 60 times with no pause of its own between tries. A handle of 0 means failure; any
// other has to be given to CloseTestEngine when the work is done.
std::uint32_t PSKeyStore::OpenTestEngine() {
  const char* function = "PSKeyStore::OpenTestEngine";
  for (int attempt = 0; attempt < kOpenTries; ++attempt) {
    const std::uint32_t handle = m_engine.open(kUsbTransport, kFirstChip, 0, 1000, 1000);
    if (handle != 0) {
      Log(kLogDebug, "\t\tSucceeded in opening engine for device: \\\\.\\CSR0", function);
      return handle;
    }
    Log(kLogDebug, "\t\tFailed openTestEngine for device: \\\\.\\CSR0 ...try again", function);
  }
  Log(kLogError, "\t\tFailed openTestEngine for device: \\\\.\\CSR0", function);
  return 0;
}

void PSKeyStore::CloseTestEngine(std::uint32_t handle) {
  Log(kLogDebug, "\tCalling PSKeyStore::CloseTestEngine", "PSKeyStore::CloseTestEngine");
  m_engine.close(handle);
}

// Looks the key up in the chip's key table and returns the number of the key that shadows it, or
// -1 when the table cannot be read or does not list it.
int PSKeyStore::MapKeyAddress(std::uint32_t handle, int key, int tableIndex) {
  const char* function = "MapKeyAddress";
  // Both sums must fit the 16-bit key numbers the engine takes, or the casts below would wrap
  // round to another key.
  if (tableIndex < 0 || kKeyTableBase + tableIndex > 0xFFFF || kShadowBase + kKeyTableWords * tableIndex > 0xFFFF) {
    return -1;
  }
  std::uint16_t buffer[kKeyTableWords] = {};
  std::uint16_t read = 0;
  if (m_engine.psRead(handle, static_cast<std::uint16_t>(kKeyTableBase + tableIndex), kReadStore, kKeyTableWords,
                      buffer, &read) != 1) {
    Log(kLogError, Format("\tFailed: MapKeyAddress psRead() - TE Error:%d", m_engine.lastError(handle)), function);
    return -1;
  }
  Log(kLogInfo, Format("\tSucceeded - MapKeyAddress psRead(), reading %d bytes", read), function);
  // The count reported by the engine is held to the buffer's size before it is used as the loop's
  // limit.
  const int entries = std::min<int>(read, kKeyTableWords);
  for (int i = 0; i < entries; ++i) {
    if (buffer[i] == key) {
      // The position in the table decides the number: table 2, entry 5 gives 1208 + 128 + 5 =
      // 1341.
      const int shadow = kShadowBase + kKeyTableWords * tableIndex + i;
      // The check at the top covers entry 0 only. Table 1005 starts at 65528, so its entry 7 is
      // the last that fits and entry 8 gives -1.
      return shadow <= 0xFFFF ? shadow : -1;
    }
  }
  Log(kLogError, Format("Didn't find entry for key with base addr: 0x%x in Key List", key), function);
  return -1;
}

// Repeats the key map's checks on the record, since a caller may have filled or changed it. When
// it returns true, *words is from 1 to kMaxKeyWords, which the buffers in the read and write code
// depend on.
bool PSKeyStore::Usable(const BTDeviceSettingParams& setting, std::int64_t* words, const char* function) {
  std::int64_t key = 0;
  std::string why = ParseNumber(Narrow(setting.address), &key) ? std::string() : "its key is no number";
  if (why.empty()) {
    // CheckDescription expects hex, so the decimal address is printed as hex first. A negative key
    // prints as 16 digits and is refused for its length.
    why = CheckDescription(Format("%llx", static_cast<long long>(key)), Narrow(setting.nWords),
                           Narrow(setting.storageFormat), Narrow(setting.wordN), Narrow(setting.highBit),
                           Narrow(setting.lowBit), &key, words);
  }
  if (why.empty()) return true;
  Log(kLogError, "\tFailed: the setting " + Narrow(setting.name) + " is refused: " + why, function);
  return false;
}

// Gives the key number to use with the engine, or -1 when the address is not a 16-bit number. A
// tableIndex of -1 means that no key table applies.
int PSKeyStore::KeyOf(std::uint32_t handle, const BTDeviceSettingParams& setting, int tableIndex) {
  std::int64_t key = 0;
  if (!ParseNumber(Narrow(setting.address), &key) || key < 0 || key > 0xFFFF) return -1;
  // Any text other than "1" is not shadowed.
  if (Field(setting.foundInKeyTableInHidMode) == u"1" && tableIndex != -1) {
    Log(kLogDebug, "\tWritePStoreKey: key is shadowed", "PSKeyStore::KeyOf");
    const int shadow = MapKeyAddress(handle, static_cast<int>(key), tableIndex);
    // If the table has no entry for the key, the key's own number stays in use.
    if (shadow != -1) key = shadow;
  }
  return static_cast<int>(key);
}

// Fills setting.value with the key's content as text and returns 0, or returns -1 with the value
// empty.
int PSKeyStore::ReadPSKeyStore(std::uint32_t handle, BTDeviceSettingParams& setting, int tableIndex) {
  const char* function = "PSKeyStore::ReadPSKeyStore";
  const std::string format = Narrow(setting.storageFormat);
  Log(kLogDebug,
      "PSKEY READ - Address: " + Narrow(setting.address) + ", Format " + format + ", Num Words " +
          Narrow(setting.nWords) + ", Word index " + Narrow(setting.wordN) + ", Low Bit " + Narrow(setting.lowBit) +
          ", High Bit " + Narrow(setting.highBit),
      function);
  // Cleared before anything can fail, so an old value is not taken for the result of this read.
  setting.value[0] = 0;
  std::int64_t words = 0;
  if (!Usable(setting, &words, function)) return -1;
  const int key = KeyOf(handle, setting, tableIndex);
  if (key < 0) return -1;
  std::uint16_t buffer[kMaxKeyWords] = {};
  std::uint16_t read = 0;
  if (m_engine.psRead(handle, static_cast<std::uint16_t>(key), kReadStore, static_cast<std::uint16_t>(words), buffer,
                      &read) != 1) {
    Log(kLogError, Format("\tFailed: TestEngine psRead() - TE Error:%d", m_engine.lastError(handle)), function);
    return -1;
  }
  Log(kLogDebug, Format("\tSuccess: TestEngine psRead() succeeded, reading %d bytes", read), function);
  // The record must announce room for what came back, so one with keyValSize 0 is refused as soon
  // as a word is read. The second test keeps the loops below within the words asked for.
  if (setting.keyValSize < read || read > words) {
    Log(kLogError, Format("\tFailed: PSKey read buffer size: %d < fetched PSKey size: %d", setting.keyValSize, read),
        function);
    return -1;
  }
  const int n = read;
  std::u16string value;
  if (format == "word") {
    // The comma expression logs first and then yields -1 as the result.
    if (n < 1) return Log(kLogError, "\tFailed: the key " + std::to_string(key) + " is empty", function), -1;
    value = ToUtf16(Format("0x%x", buffer[0]));
  } else if (format == "bitField") {
    const int word = static_cast<int>(NumberOrZero(Narrow(setting.wordN)));
    const int low = static_cast<int>(NumberOrZero(Narrow(setting.lowBit)));
    const int high = static_cast<int>(NumberOrZero(Narrow(setting.highBit)));
    if (word > n) return Log(kLogError, "\tFailed: the bit field's word is past the key's words", function), -1;
    // With low bit 2 and high bit 4 the mask is (1 << 3) - 1 = 7. A word of 0x34 shifted right by
    // 2 is 13, and 13 & 7 gives "0x5". A full 16-bit field still works, because the shift is done
    // in a wider unsigned.
    const unsigned mask = (1u << (high - low + 1)) - 1;
    value = ToUtf16(Format("0x%x", (buffer[word - 1] >> low) & mask));
  } else if (format == "littleEndianPackedString") {
    for (int i = 0; i < n; ++i) {
      // Two characters share a word, the low byte first: 0x6261 reads as "ab". The first zero byte
      // ends the text, even in the middle of a word.
      const char16_t low = buffer[i] & 0xFF, high = buffer[i] >> 8;
      if (low == 0) break;
      value += low;
      if (high == 0) break;
      value += high;
    }
  } else if (format == "wordString") {
    // Zero words are copied as well, but the text ends at the first of them for whoever reads the
    // field with Field.
    for (int i = 0; i < n; ++i) value += static_cast<char16_t>(buffer[i]);
  } else {  // wordStringWithLength
    // The first word is the length and the text follows it. An empty key gives -1 here and is
    // refused like a length that runs past the words read.
    const int length = n >= 1 ? buffer[0] : -1;
    if (length < 0 || length > n - 1) {
      return Log(kLogError, "\tFailed: the string's length is past the key's words", function), -1;
    }
    for (int i = 0; i < length; ++i) value += static_cast<char16_t>(buffer[1 + i]);
  }
  if (value.size() > kTextUnits) value.resize(kTextUnits);
  SetField(setting.value, value);
  return 0;
}

// Packs setting.value into words by the storage format and writes them, returning 0 or -1. All
// checks on the value come before the write, so a refused value leaves the key as it was.
int PSKeyStore::WritePStoreKey(std::uint32_t handle, BTDeviceSettingParams& setting, int tableIndex) {
  const char* function = "PSKeyStore::WritePSKeyStore";
  const std::string format = Narrow(setting.storageFormat);
  const std::u16string value = Field(setting.value);
  Log(kLogDebug,
      "PSKEY WRITE - Value: " + ToUtf8(value) + ", Address: " + Narrow(setting.address) + ", Format " + format +
          ", Num Words " + Narrow(setting.nWords) + ", Word index " + Narrow(setting.wordN) + ", Low Bit " +
          Narrow(setting.lowBit) + ", High Bit " + Narrow(setting.highBit),
      function);
  // Records from LoadPSMapText carry the word count here, so the caller has to set it to 0 before
  // writing.
  if (setting.keyValSize != 0) {
    Log(kLogError,
        Format("Failed: PSKey BTDeviceSettingParams keyValSize value: %d is not 0 for write", setting.keyValSize),
        function);
    return -1;
  }
  Log(kLogDebug,
      "WritePStoreKey: name:" + Narrow(setting.name) + " address:" + Narrow(setting.address) + " value:" +
          ToUtf8(value) + " format:" + format + " words:" + Narrow(setting.nWords),
      function);
  std::int64_t words = 0;
  if (!Usable(setting, &words, function)) return -1;
  // This is the same condition KeyOf uses to look for a shadow key; the two must be changed
  // together, because the store below is chosen by it.
  const bool shadowed = Field(setting.foundInKeyTableInHidMode) == u"1" && tableIndex != -1;
  const int key = KeyOf(handle, setting, tableIndex);
  if (key < 0) return -1;
  const int store = shadowed ? kShadowStore : kWriteStore;
  std::vector<std::uint16_t> out;
  const std::size_t length = value.size();
  if (format == "word") {
    std::int64_t number = 0;
    // Decimal and "0x" text are both accepted, so what ReadPSKeyStore produced for a word can be
    // written back unchanged.
    if (!ParseNumber(ToUtf8(value), &number) || number < 0 || number > 0xFFFF) {
      Log(kLogError, "\tFailed: the value \"" + ToUtf8(value) + "\" is not a 16-bit number", function);
      return -1;
    }
    out = {static_cast<std::uint16_t>(number)};
  } else if (format == "bitField") {
    const int word = static_cast<int>(NumberOrZero(Narrow(setting.wordN)));
    const int low = static_cast<int>(NumberOrZero(Narrow(setting.lowBit)));
    const int high = static_cast<int>(NumberOrZero(Narrow(setting.highBit)));
    const unsigned mask = (1u << (high - low + 1)) - 1;
    std::int64_t number = 0;
    // A value wider than the field is refused, not cut: a three-bit field takes 0 to 7.
    if (!ParseNumber(ToUtf8(value), &number) || number < 0 || static_cast<std::uint64_t>(number) > mask) {
      Log(kLogError, "\tFailed: the value \"" + ToUtf8(value) + "\" does not fit the bit field", function);
      return -1;
    }
    out.assign(static_cast<std::size_t>(words), 0);
    std::uint16_t read = 0;
    // The engine writes whole words, so the key is read first and the bits outside the field are
    // kept.
    if (m_engine.psRead(handle, static_cast<std::uint16_t>(key), kReadStore, static_cast<std::uint16_t>(words),
                        out.data(), &read) != 1) {
      Log(kLogError, Format("\tFailed: TestEngine psRead() - TE Error:%d", m_engine.lastError(handle)), function);
      return -1;
    }
    // The field's word must be among those read, or the index below would reach past them once the
    // vector is shrunk.
    if (read < word || read > words) {
      Log(kLogError, "\tFailed: the key holds no word " + std::to_string(word), function);
      return -1;
    }
    // Shrunk to the words that were read, so the write does not lengthen the key with zeros.
    out.resize(read);
    std::uint16_t& target = out[static_cast<std::size_t>(word - 1)];
    // With low bit 2, mask 7 and the value 3, a word of 0x34 is first cleared to 0x20 and then
    // becomes 0x2C.
    target = static_cast<std::uint16_t>((target & ~(mask << low)) | (static_cast<unsigned>(number) << low));
  } else if (format == "littleEndianPackedString") {
    // Rounded up to whole words: "abc" becomes 0x6261 and 0x0063, and the zero high byte ends the
    // text when it is read back. Only the low byte of each unit is stored.
    out.assign((length + 1) / 2, 0);
    for (std::size_t i = 0; i < length; ++i) {
      out[i / 2] |= static_cast<std::uint16_t>((value[i] & 0xFF) << (i % 2 == 0 ? 0 : 8));
    }
  } else if (format == "wordString") {
    out.assign(value.begin(), value.end());
  } else {  // wordStringWithLength
    out.push_back(static_cast<std::uint16_t>(length));
    out.insert(out.end(), value.begin(), value.end());
    // An empty text is written as two zero words, the length and one more, so the key needs room
    // for two.
    if (length == 0) out.push_back(0);
  }
  // Counts the length word too: a text of 10 units in wordStringWithLength needs a key of 11
  // words.
  if (out.size() > static_cast<std::size_t>(words)) {
    Log(kLogError, "\tFailed: the value of " + Narrow(setting.name) + " needs " + std::to_string(out.size()) +
                       " words, the key holds " + std::to_string(words), function);
    return -1;
  }
  return WritePSKeyStore(handle, store, key, out.data(), static_cast<int>(out.size()));
}

// Expects a key and count already checked by the caller, as both are narrowed to 16 bits. The
// engine reports success with 1, which is turned into 0 here, and failure into -1.
int PSKeyStore::WritePSKeyStore(std::uint32_t handle, int store, int key, const std::uint16_t* words, int count) {
  const char* function = "PSKeyStore::WritePSKeyStore";
  Log(kLogDebug, Format("\tcalling TestEngine psWrite: address:0x%x", key), function);
  if (m_engine.psWrite(handle, static_cast<std::uint16_t>(key), static_cast<std::uint16_t>(store),
                       static_cast<std::uint16_t>(count), words) == 1) {
    Log(kLogDebug, "\tSucceeded: TestEngine psWrite()", function);
    return 0;
  }
  Log(kLogError, Format("\tFailed: TestEngine psWrite() - TE Error:%d", m_engine.lastError(handle)), function);
  return -1;
}

// ---- the settings file ----

std::string SettingsFilePath() {
  // Empty when there is no user data folder. The path is only put together; whether the file
  // exists is not looked at.
  const std::string folder = Velmora::Platform::UserDataFolder();
  return folder.empty() ? std::string() : folder + "/FWUpgrade/" + kSettingsFileName;
}

std::string SettingsFileText(const HciSetting* settings, int count, int productId) {
  Json::Value object(Json::objectValue);
  // If a name occurs twice, the later value replaces the earlier one.
  for (int i = 0; i < count; ++i) object[Text(settings[i].name)] = Text(settings[i].value);
  // Set after the settings, so a setting of the same name cannot replace it. Product 0xA355 is
  // written as the text "0xa355", which ParseNumber reads back.
  object[kProductMember] = Format("0x%04x", static_cast<unsigned>(productId & 0xFFFF));
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "\t";
  return Json::writeString(builder, object) + "\n";
}

// On entry count is the room in settings, on return the number filled. Returns 1 when the text is
// too large or no JSON object, and 2 when the settings do not fit; in both cases settings and
// count are unchanged.
int ParseSettingsFileText(const std::string& text, HciSetting* settings, int& count, int* productId) {
  Json::Value object;
  std::string error;
  const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  if (text.size() > kMaxFileBytes || !reader->parse(text.data(), text.data() + text.size(), &object, &error) ||
      !object.isObject()) {
    return 1;
  }
  *productId = 0;
  // A product that is absent, not a text, or outside 1 to 0xFFFF leaves *productId at 0 and does
  // not fail the whole file.
  if (object.isMember(kProductMember)) {
    const Json::Value& product = object[kProductMember];
    std::int64_t id = 0;
    if (product.isString() && ParseNumber(product.asString(), &id) && id >= 1 && id <= 0xFFFF) {
      *productId = static_cast<int>(id);
    }
  }
  // A member that is not a setting's text is refused on its own.
  std::vector<std::pair<std::string, std::string>> members;
  for (const std::string& name : object.getMemberNames()) {
    if (name == kProductMember) continue;
    const Json::Value& value = object[name];
    const std::string textValue = value.isString() ? value.asString() : std::string();
    // The fields are zero-terminated, so an embedded zero would silently shorten a name or value;
    // such a member is refused, as is one too long for its field.
    if (!value.isString() || name.empty() || name.size() > kTextUnits || textValue.size() > kTextUnits ||
        name.find('\0') != std::string::npos || textValue.find('\0') != std::string::npos) {
      Log(kLogError, "The saved setting \"" + name.substr(0, kTextUnits) + "\" is refused: not a text of at most 255 bytes.",
          "BluetoothDfu::loadHCIsettings");
      continue;
    }
    members.emplace_back(name, textValue);
  }
  // Refused members are not counted. The test comes before the first record is written, so the
  // caller gets all the settings or none.
  if (static_cast<int>(members.size()) > count) return 2;
  for (std::size_t i = 0; i < members.size(); ++i) {
    // Emptied first, so nothing of an earlier record remains behind the new texts.
    settings[i] = HciSetting{};
    SetText(settings[i].name, members[i].first);
    SetText(settings[i].value, members[i].second);
  }
  count = static_cast<int>(members.size());
  return 0;
}

}  // namespace Velmora::Bluetooth
