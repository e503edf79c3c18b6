// A file-backed registry store in place of the Windows registry (RegOpenKeyEx, RegCreateKeyEx,
// RegQueryValueEx, RegSetValueEx, RegDeleteValue, RegDeleteKeyEx, RegEnumKeyEx, RegEnumValue,
// RegQueryInfoKey, RegCloseKey).
//
// Where the store lives:
//   VLM_REGISTRY_ROOT (absolute path) set: both hives in that folder;
//   otherwise HKEY_LOCAL_MACHINE in /etc/velmora/registry and HKEY_CURRENT_USER in
//   <user configuration>/velmora/registry (~/.config unless XDG_CONFIG_HOME moves it).
// One file per hive and view:
//   "HKLM.json"     HKEY_LOCAL_MACHINE: the 64-bit view, and every key outside "Software" in both views
//   "HKLM-32.json"  HKEY_LOCAL_MACHINE\Software as the 32-bit view (KEY_WOW64_32KEY) sees it
//   "HKCU.json"     HKEY_CURRENT_USER, one store for both views (Windows shares nearly all of it)
// Only "Software" is split by view because that is the subtree Windows redirects for 32-bit
// programs; the default view is the 64-bit one, as for a 64-bit Windows program.
//
// HKEY_CLASSES_ROOT is the merged view Windows gives: "X" there is HKCU\Software\Classes\X when
// the user has that key, else HKLM\Software\Classes\X. A key created through it that exists in
// neither goes to the user's classes (per-user registration, which needs no rights), and an open
// key stays in the hive it was found in (Hive() names it).
//
// Volatile keys (REG_OPTION_VOLATILE) live in a store of their own in the user's run folder
// ("<hive>-volatile.json"; <VLM_REGISTRY_ROOT>/volatile when that is set), which the system empties
// at log-out as Windows drops volatile keys; a key is looked up in the lasting store first.
//
// File format, JSON in UTF-8; the document is the hive's root key with a format number:
//   {"version": 1, "keys": {<name>: <key>, ...}, "values": {<name>: <value>, ...}}
//   <key>   = {"keys": {...}, "values": {...}}   (either member may be missing)
//   <value> = {"type": "REG_SZ",       "data": "text"}
//           | {"type": "REG_DWORD",    "data": 4294967295}
//           | {"type": "REG_BINARY",   "data": "00ff10"}          (lower-case hexadecimal)
//           | {"type": "REG_MULTI_SZ", "data": ["one", "two"]}
// Key and value names keep the case they were created with and are matched without regard to
// case (ASCII and Latin-1 letters); "" names a key's default value. Subkeys are separated by "\".
//
// Reads take no lock: every write (one change, or a RegistryBatch's changes together) replaces
// the file whole (temporary file in the same folder, fsync, rename), so a reader sees the old or
// the new store. Writers in any process serialise
// their read-modify-write on an flock of "<file>.lock". A file that is not a valid store is
// reported to the log sink and read as empty; the next write first keeps it beside itself as
// "<file>.corrupt-<date>-<pid>" so nothing is lost silently.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Json {
class Value;
}

namespace Velmora::Platform {

enum class RegistryHive { LocalMachine, CurrentUser, ClassesRoot };
inline constexpr RegistryHive HKEY_LOCAL_MACHINE = RegistryHive::LocalMachine;
inline constexpr RegistryHive HKEY_CURRENT_USER = RegistryHive::CurrentUser;
inline constexpr RegistryHive HKEY_CLASSES_ROOT = RegistryHive::ClassesRoot;

// RegCreateKeyEx's options.
inline constexpr std::uint32_t REG_OPTION_NON_VOLATILE = 0x0000;
inline constexpr std::uint32_t REG_OPTION_VOLATILE = 0x0001;

// Access rights and view flags, with the Windows numbers.
inline constexpr std::uint32_t KEY_QUERY_VALUE = 0x0001;
inline constexpr std::uint32_t KEY_SET_VALUE = 0x0002;
inline constexpr std::uint32_t KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr std::uint32_t KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr std::uint32_t KEY_WOW64_64KEY = 0x0100;
inline constexpr std::uint32_t KEY_WOW64_32KEY = 0x0200;
inline constexpr std::uint32_t KEY_DELETE = 0x10000;
inline constexpr std::uint32_t KEY_READ = 0x20019;
inline constexpr std::uint32_t KEY_WRITE = 0x20006;
inline constexpr std::uint32_t KEY_ALL_ACCESS = 0xF003F;

enum class RegistryStatus {
  Ok,               // ERROR_SUCCESS
  NotFound,         // ERROR_FILE_NOT_FOUND: no such key or value
  AccessDenied,     // ERROR_ACCESS_DENIED: the handle was not opened for this
  HasSubkeys,       // a key with subkeys cannot be deleted (Windows: ERROR_ACCESS_DENIED)
  InvalidArgument,  // closed handle, both views asked, or no name where one is needed
  StoreError,       // the store file could not be read or written
};

// The REG_* type numbers.
enum class RegistryValueType : std::uint32_t { None = 0, String = 1, Binary = 3, Dword = 4, MultiString = 7 };

struct RegistryValue {
  RegistryValueType type = RegistryValueType::None;
  std::u16string text;                  // String
  std::uint32_t dword = 0;              // Dword
  std::vector<std::uint8_t> binary;     // Binary
  std::vector<std::u16string> strings;  // MultiString

  static RegistryValue String(std::u16string text);
  static RegistryValue Dword(std::uint32_t number);
  static RegistryValue Binary(std::vector<std::uint8_t> bytes);
  static RegistryValue MultiString(std::vector<std::u16string> texts);

  // The bytes RegQueryValueEx hands out, for callers that read into a buffer of fixed size:
  // UTF-16LE text with its terminating NUL (a multi-string closed by one more), a DWORD in
  // little-endian order, binary data as stored.
  std::vector<std::uint8_t> Bytes() const;
};

// An open key (in place of HKEY). Holds only where the key is: every operation reads the store
// anew, so changes by other processes are seen, and a key deleted meanwhile answers NotFound.
class RegistryKey {
 public:
  RegistryKey() = default;
  RegistryKey(RegistryKey&& other) noexcept;
  RegistryKey& operator=(RegistryKey&& other) noexcept;
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;
  ~RegistryKey() = default;

  // Opens an existing key; NotFound when it does not exist (the existence test). An empty
  // `subKey` opens the hive's root. `access` carries the rights and at most one view flag.
  RegistryStatus Open(RegistryHive hive, std::u16string_view subKey, std::uint32_t access);
  // Opens the key, creating it and any missing parents first.
  RegistryStatus Create(RegistryHive hive, std::u16string_view subKey, std::uint32_t access);
  // The same with RegCreateKeyEx's options: REG_OPTION_VOLATILE makes a missing key (and its
  // missing parents) volatile; an existing key is opened as it is.
  RegistryStatus Create(RegistryHive hive, std::u16string_view subKey, std::uint32_t access, std::uint32_t options);
  bool IsVolatile() const { return m_volatile; }
  void Close();
  bool IsOpen() const { return m_open; }
  RegistryHive Hive() const { return m_hive; }
  // The key's path below its hive, "\"-separated, with the case the caller used.
  std::u16string Path() const;
  std::uint32_t Access() const { return m_access; }

  RegistryStatus QueryValue(std::u16string_view name, RegistryValue& out) const;
  RegistryStatus SetValue(std::u16string_view name, const RegistryValue& value);
  RegistryStatus DeleteValue(std::u16string_view name);
  // Deletes a subkey (a "\"-separated path below this key) that has no subkeys of its own.
  RegistryStatus DeleteSubKey(std::u16string_view subKey);
  // Names in case-insensitive order.
  RegistryStatus EnumSubKeys(std::vector<std::u16string>& names) const;
  RegistryStatus EnumValueNames(std::vector<std::u16string>& names) const;
  RegistryStatus SubKeyCount(std::uint32_t& count) const;

 private:
  RegistryStatus Locate(RegistryHive hive, std::u16string_view subKey, std::uint32_t access);
  // HKEY_CLASSES_ROOT: the hive and path below it that hold `subKey` (see above).
  static RegistryStatus ResolveClassesRoot(std::u16string_view subKey, std::uint32_t access, bool creating,
                                           RegistryHive& hive, std::u16string& path);
  // Checks the handle and `right`, loads the store and finds this key in it.
  RegistryStatus Read(std::uint32_t right, Json::Value& doc, const Json::Value*& node) const;

  bool m_open = false;
  RegistryHive m_hive = RegistryHive::LocalMachine;
  std::uint32_t m_access = 0;
  std::vector<std::u16string> m_path;
  bool m_volatile = false;
};

// Gathers this thread's writes into one write of each store they change, for a registration
// that sets many values: while a batch is open, changes are made on a copy of the store that
// this thread's reads see, and when the outermost batch ends (Commit, or its end of life) each
// changed store is read again under its lock, the changes are made on it in order and it is
// written once, whole, as any single write is. Nothing is held meanwhile, so other processes'
// readers and writers are never kept waiting; the store files show nothing of the batch before
// it ends, and nothing at all of it when the process dies first. A status of Ok from a call in
// the batch says the change was made on the copy; Commit says whether the stores were written.
class RegistryBatch {
 public:
  RegistryBatch();
  ~RegistryBatch();
  RegistryBatch(const RegistryBatch&) = delete;
  RegistryBatch& operator=(const RegistryBatch&) = delete;
  // Ends the batch: an inner one (opened while another is open) answers Ok and leaves the write
  // to the outermost; the outermost writes and answers StoreError when a store could not be
  // written. Later calls answer the same.
  RegistryStatus Commit();

 private:
  bool m_ended = false;
  RegistryStatus m_status = RegistryStatus::Ok;
};

// Where the store reports a corrupt or unwritable file: the shape of the foundation's log sink
// (level, text, function, extra), so a module can hand over its own. Until set, lines go to
// standard error.
using RegistryLogSink = int (*)(int level, const char* text, const char* function, const char* extra);
void SetRegistryLogSink(RegistryLogSink sink);

// The store file that holds `subKey` of `hive` in the view `access` selects (for tests, set-up
// scripts and diagnostics).
std::string RegistryStoreFile(RegistryHive hive, std::u16string_view subKey, std::uint32_t access);

}  // namespace Velmora::Platform
