// The user settings a CSR Bluetooth chip keeps in its persistent store, and how BluetoothDfu
// carries them across a firmware update: which settings each product saves, the per-product and
// per-version key maps ("psmap_<product id>_<version>.xml") that say in which key and where in it
// a setting sits, the key reader and writer over the chip maker's test engine, and the saved
// settings file "CSRsettings.json".
//
// Everything read from a key map, a key or the settings file is checked before it indexes a
// buffer or decides a word count: a setting whose description or value does not fit is refused on
// its own (logged at level 2) and the others are still handled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace Velmora::Bluetooth {

// One setting as the handler keeps it between reading and writing back, 512 bytes.
struct HciSetting {
  char name[256];
  char value[256];
};
static_assert(sizeof(HciSetting) == 512, "HciSetting layout");

// The capacity of the handler's settings array and of a key map's table.
inline constexpr int kMaxSettings = 30;

// One setting as a key map describes it, 4612 bytes; texts are NUL-terminated.
struct BTDeviceSettingParams {
  char16_t name[256];
  char16_t value[256];                    // read into, or written from
  std::int32_t keyValSize;                // read buffer size in words; 0 for a write
  char16_t address[256];                  // the key number, decimal
  char16_t storageFormat[256];
  char16_t nWords[256];
  char16_t foundInKeyTableInHidMode[256]; // "1": shadowed through a key table
  char16_t wordN[256];
  char16_t highBit[256];
  char16_t lowBit[256];
};
static_assert(sizeof(BTDeviceSettingParams) == 4612, "BTDeviceSettingParams layout");
static_assert(offsetof(BTDeviceSettingParams, value) == 512, "BTDeviceSettingParams layout");
static_assert(offsetof(BTDeviceSettingParams, keyValSize) == 1024, "BTDeviceSettingParams layout");
static_assert(offsetof(BTDeviceSettingParams, address) == 1028, "BTDeviceSettingParams layout");
static_assert(offsetof(BTDeviceSettingParams, storageFormat) == 1540, "BTDeviceSettingParams layout");
static_assert(offsetof(BTDeviceSettingParams, nWords) == 2052, "BTDeviceSettingParams layout");
static_assert(offsetof(BTDeviceSettingParams, foundInKeyTableInHidMode) == 2564, "BTDeviceSettingParams layout");
static_assert(offsetof(BTDeviceSettingParams, wordN) == 3076, "BTDeviceSettingParams layout");
static_assert(offsetof(BTDeviceSettingParams, highBit) == 3588, "BTDeviceSettingParams layout");
static_assert(offsetof(BTDeviceSettingParams, lowBit) == 4100, "BTDeviceSettingParams layout");

// ---- the fixed tables ----

// The settings saved for a product, in order; empty for a product that saves none.
const std::vector<std::string>& HciSettingsOf(int productId);
// True when the product saves the setting (exact name).
bool IsSettingSupported(int productId, std::string_view name);
// "language", "SetMuteOnFrequency", "muteReminderTimeout": kept as text, without option mapping.
bool IsPassThroughSetting(std::string_view name);

// ---- numbers in texts ----

// Hexadecimal with "0x", else decimal, the whole text; false for anything else or past 32 bits.
bool ParseNumber(std::string_view text, std::int64_t* value);
// As ParseNumber, with 0 for text that is not a number.
std::int64_t NumberOrZero(std::string_view text);

// ---- the key map ----

// "psmap_<product id in lower-case hex>_<version>.xml": the version's hexadecimal digits read as a
// decimal number up to the first letter (0x0211 gives 211).
std::string PsMapFileName(int productId, int versionNumber);
// The folder of the key maps shipped with the suite: "keymaps" beside the library (or program)
// this code is part of.
std::string ShippedKeyMapFolder();

class PSMapCache {
 public:
  // 0 and the path of the product's key map; 1 no folder; 4 no such file.
  static int PSCacheFileLocation(int productId, int versionNumber, std::string* path);
  // Reads the product's key map into `table` (at most `count` records, kMaxSettings at most):
  // 0 and count = the records filled; 1 a file that is not a key map; 4 no file.
  int LoadPSMap(int productId, int versionNumber, BTDeviceSettingParams* table, int& count);
  // The same from the file's text.
  int LoadPSMapText(const std::string& text, BTDeviceSettingParams* table, int& count);

  // The option name of a raw value read from a key (pass-through settings: the raw value).
  std::string ValueFromOption(const std::string& name, const std::string& raw) const;
  // The raw value of an option name (pass-through settings: the text itself).
  std::string OptionFromValue(const std::string& name, const std::string& option) const;

 private:
  std::map<std::string, std::map<std::string, std::string>> m_options;  // setting -> option id -> value
};

// ---- the persistent store through the test engine ----

// The test engine's functions (the chip maker's library, or a test's own).
struct TestEngineFunctions {
  std::uint32_t (*open)(int transport, const char* device, std::uint32_t options, int dataTimeoutMs,
                        int retryTimeoutMs);
  void (*close)(std::uint32_t handle);
  int (*psRead)(std::uint32_t handle, std::uint16_t key, std::uint16_t store, std::uint16_t words,
                std::uint16_t* buffer, std::uint16_t* wordsRead);
  int (*psWrite)(std::uint32_t handle, std::uint16_t key, std::uint16_t store, std::uint16_t words,
                 const std::uint16_t* buffer);
  int (*lastError)(std::uint32_t handle);
};

// The chip maker's test engine (libTestEngine.so).
const TestEngineFunctions& ChipTestEngine();

// The largest key the reader takes, in words.
inline constexpr int kMaxKeyWords = 256;

class PSKeyStore {
 public:
  explicit PSKeyStore(const TestEngineFunctions& engine) : m_engine(engine) {}

  // Up to 60 tries; the handle, or 0.
  std::uint32_t OpenTestEngine();
  void CloseTestEngine(std::uint32_t handle);
  // The shadow key of `key` in key table `tableIndex`, or -1.
  int MapKeyAddress(std::uint32_t handle, int key, int tableIndex);
  // Reads the setting's key into its value: 0, or -1 (value left empty).
  int ReadPSKeyStore(std::uint32_t handle, BTDeviceSettingParams& setting, int tableIndex);
  // Writes the setting's value into its key: 0, or -1 (nothing written).
  int WritePStoreKey(std::uint32_t handle, BTDeviceSettingParams& setting, int tableIndex);
  int WritePSKeyStore(std::uint32_t handle, int store, int key, const std::uint16_t* words, int count);

 private:
  // Whether the setting's description fits its key (logged when not), and its word count.
  static bool Usable(const BTDeviceSettingParams& setting, std::int64_t* words, const char* function);
  // The key to use for the setting (shadowed or not); -1 when the setting names none.
  int KeyOf(std::uint32_t handle, const BTDeviceSettingParams& setting, int tableIndex);

  const TestEngineFunctions& m_engine;
};

// ---- the saved settings file ----

// <user data folder>/FWUpgrade/CSRsettings.json; "" when the folder is unknown.
std::string SettingsFilePath();
// The file's text for the settings (a later one of the same name replaces the earlier) and the
// product they were read from.
std::string SettingsFileText(const HciSetting* settings, int count, int productId);
// Reads a file's text: 0 and the settings (count = how many) and their product (0 when the file
// names none); 1 not a JSON object; 2 more settings than count. Members that are not a setting's
// text of at most 255 bytes are left out (logged).
int ParseSettingsFileText(const std::string& text, HciSetting* settings, int& count, int* productId);

}  // namespace Velmora::Bluetooth
