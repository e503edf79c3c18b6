/*
 * Keeps a registry of keys and typed values in JSON store files. An open RegistryKey is only a
 * hive, a path and the granted rights; a read loads the store again, or uses the copy in the
 * thread's open batch, and walks down to the key. A change is a function on the JSON tree that
 * goes through Modify. Outside a batch it runs at once under a file lock; inside a RegistryBatch
 * it runs on the batch's copy and again on the current file when the outermost batch ends. Readers
 * take no lock. Volatile keys live in stores of their own.
 */
#include "platform/Registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>

#include "platform/AtomicFile.h"
#include "platform/Folders.h"
#include "platform/Text.h"

namespace Velmora::Platform {

namespace {

// Written into a store whenever it is rewritten. LoadStore refuses a higher number, so raising it
// locks programs with the old number out of the new stores.
constexpr int kFormatVersion = 1;
constexpr int kLevelError = 2;
constexpr int kLevelWarning = 3;

int WriteToStandardError(int, const char* text, const char* function, const char*) {
  std::fprintf(stderr, "%s: %s\n", function, text);
  return 0;
}

// Atomic, so that the sink can be exchanged while other threads report.
std::atomic<RegistryLogSink> g_sink{&WriteToStandardError};

void Report(int level, const std::string& text) {
  RegistryLogSink sink = g_sink.load();
  if (sink != nullptr) sink(level, text.c_str(), "Velmora::Platform::RegistryStore", "<>");
}

std::string SystemError(int error) { return std::strerror(error); }

// --- names ---------------------------------------------------------------------------------

char16_t FoldUnit(char16_t unit) {
  // Only a to z and the Latin-1 letters are folded, without regard to the locale. Names in other
  // scripts, such as Greek, therefore match only in the same case.
  if (unit >= u'a' && unit <= u'z') return static_cast<char16_t>(unit - 0x20);
  // é (0xE9) becomes É (0xC9). 0xF7 is the division sign, and 0x20 below it is the multiplication
  // sign, not its capital.
  if (unit >= 0xE0 && unit <= 0xFE && unit != 0xF7) return static_cast<char16_t>(unit - 0x20);
  return unit;
}

std::u16string Fold(std::u16string_view name) {
  std::u16string folded(name);
  std::transform(folded.begin(), folded.end(), folded.begin(), FoldUnit);
  return folded;
}

// Empty parts are dropped, so a leading, doubled or closing backslash makes no difference. An
// empty path gives no parts and stands for the root of the hive.
std::vector<std::u16string> SplitKeyPath(std::u16string_view path) {
  std::vector<std::u16string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    // Without a further backslash, find gives npos and the end of the path is used; start then
    // lies beyond the size and ends the loop.
    const std::size_t end = std::min(path.find(u'\\', start), path.size());
    if (end > start) parts.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// The member of `node[section]` whose name matches `name` without regard to case.
std::optional<std::string> MemberName(const Json::Value& node, const char* section, std::u16string_view name) {
  // On a const value, operator[] gives null for a missing member instead of adding it.
  const Json::Value& members = node[section];
  if (!members.isObject()) return std::nullopt;
  const std::u16string wanted = Fold(name);
  for (auto it = members.begin(); it != members.end(); ++it) {
    std::string member = it.name();
    // Returns the spelling found in the file, since JSON lookups are exact and the caller's
    // spelling might miss.
    if (Fold(ToUtf16(member)) == wanted) return member;
  }
  return std::nullopt;
}

std::vector<std::u16string> SortedNames(const Json::Value& members) {
  std::vector<std::u16string> names;
  if (members.isObject()) {
    for (const std::string& member : members.getMemberNames()) names.push_back(ToUtf16(member));
  }
  // Sorts without regard to case: "alpha" comes before "Beta", although "B" has the lower code.
  // The plain comparison settles names that fold alike and so keeps the order fixed.
  std::sort(names.begin(), names.end(), [](const std::u16string& a, const std::u16string& b) {
    const std::u16string foldedA = Fold(a), foldedB = Fold(b);
    return foldedA != foldedB ? foldedA < foldedB : a < b;
  });
  return names;
}

// --- values --------------------------------------------------------------------------------

bool IsLowerHex(const std::string& text) {
  // Upper-case digits are refused because HexDigit cannot read them. Empty text passes and stands
  // for an empty binary value.
  if (text.size() % 2 != 0) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Needs text that IsLowerHex has accepted. Digits come before letters in ASCII, so one comparison
// parts them: "c" gives 12.
int HexDigit(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

// ValidKey runs this for the values of a tree when a store is loaded, which lets ValueFromJson
// convert without checks of its own.
bool ValidValue(const Json::Value& value) {
  if (!value.isObject() || !value["type"].isString()) return false;
  const std::string type = value["type"].asString();
  const Json::Value& data = value["data"];
  if (type == "REG_SZ") return data.isString();
  // Refuses negative numbers and those above 4294967295.
  if (type == "REG_DWORD") return data.isUInt();
  if (type == "REG_BINARY") return data.isString() && IsLowerHex(data.asString());
  if (type == "REG_MULTI_SZ") {
    if (!data.isArray()) return false;
    for (const Json::Value& item : data) {
      if (!item.isString()) return false;
    }
    return true;
  }
  // An unknown type makes ValidKey fail, and with it the whole store counts as corrupt.
  return false;
}

// The reader's depth limit bounds this recursion.
bool ValidKey(const Json::Value& node) {
  if (!node.isObject()) return false;
  // Both sections may be missing: CreateKey makes a key as an empty object, and the sections
  // appear with their first entry.
  if (node.isMember("keys")) {
    const Json::Value& keys = node["keys"];
    if (!keys.isObject()) return false;
    for (const Json::Value& child : keys) {
      if (!ValidKey(child)) return false;
    }
  }
  if (node.isMember("values")) {
    const Json::Value& values = node["values"];
    if (!values.isObject()) return false;
    for (const Json::Value& value : values) {
      if (!ValidValue(value)) return false;
    }
  }
  return true;
}

// Expects a value that passed ValidValue; whatever is not one of the three types tested here is
// then a REG_MULTI_SZ list.
RegistryValue ValueFromJson(const Json::Value& value) {
  const std::string type = value["type"].asString();
  const Json::Value& data = value["data"];
  if (type == "REG_SZ") return RegistryValue::String(ToUtf16(data.asString()));
  if (type == "REG_DWORD") return RegistryValue::Dword(data.asUInt());
  if (type == "REG_BINARY") {
    const std::string hex = data.asString();
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
      // "3f" gives 3 * 16 + 15 = 63.
      bytes.push_back(static_cast<std::uint8_t>(HexDigit(hex[i]) * 16 + HexDigit(hex[i + 1])));
    }
    return RegistryValue::Binary(std::move(bytes));
  }
  std::vector<std::u16string> texts;
  for (const Json::Value& item : data) texts.push_back(ToUtf16(item.asString()));
  return RegistryValue::MultiString(std::move(texts));
}

// The reverse of ValueFromJson. A value of type None has no stored form and gives an empty result,
// which SetValue answers with InvalidArgument.
std::optional<Json::Value> ValueToJson(const RegistryValue& value) {
  Json::Value json(Json::objectValue);
  switch (value.type) {
    case RegistryValueType::String:
      json["type"] = "REG_SZ";
      json["data"] = ToUtf8(value.text);
      return json;
    case RegistryValueType::Dword:
      json["type"] = "REG_DWORD";
      json["data"] = Json::UInt(value.dword);
      return json;
    case RegistryValueType::Binary: {
      static const char kDigits[] = "0123456789abcdef";
      std::string hex;
      for (std::uint8_t byte : value.binary) {
        // High half first and in lower case, as IsLowerHex demands: 63 becomes "3f".
        hex.push_back(kDigits[byte >> 4]);
        hex.push_back(kDigits[byte & 0x0F]);
      }
      json["type"] = "REG_BINARY";
      json["data"] = hex;
      return json;
    }
    case RegistryValueType::MultiString: {
      Json::Value list(Json::arrayValue);
      for (const std::u16string& text : value.strings) list.append(ToUtf8(text));
      json["type"] = "REG_MULTI_SZ";
      json["data"] = list;
      return json;
    }
    case RegistryValueType::None:
      break;
  }
  return std::nullopt;
}

// --- store files ---------------------------------------------------------------------------

struct Store {
  std::string folder;
  std::string file;
  unsigned folderMode = 0755;
  unsigned fileMode = 0644;
};

bool InThirtyTwoBitView(std::uint32_t access) { return (access & KEY_WOW64_32KEY) != 0; }

Store StoreFor(RegistryHive hive, std::uint32_t access, const std::vector<std::u16string>& path);

// The store of a hive's volatile keys: the run folder is emptied at log-out.
Store VolatileStoreFor(RegistryHive hive) {
  Store store;
  store.folderMode = 0700;
  store.fileMode = 0600;
  // The variable moves the stores to another root. It counts only as an absolute path; a relative
  // one would depend on the current folder and is ignored.
  const char* root = std::getenv("VLM_REGISTRY_ROOT");
  if (root != nullptr && root[0] == '/') {
    store.folder = std::string(root) + "/volatile";
  } else {
    const std::string run = RunFolder();
    // Leaves the file name empty, which the callers take as "no store".
    if (run.empty()) return store;
    store.folder = run + "/registry";
  }
  // Volatile keys have one file per hive, with no separate 32-bit view.
  store.file = store.folder + (hive == RegistryHive::CurrentUser ? "/HKCU-volatile.json" : "/HKLM-volatile.json");
  return store;
}

Store StoreFor(RegistryHive hive, std::uint32_t access, const std::vector<std::u16string>& path, bool isVolatile) {
  return isVolatile ? VolatileStoreFor(hive) : StoreFor(hive, access, path);
}

Store StoreFor(RegistryHive hive, std::uint32_t access, const std::vector<std::u16string>& path) {
  Store store;
  const char* root = std::getenv("VLM_REGISTRY_ROOT");
  const bool moved = root != nullptr && root[0] == '/';
  if (hive == RegistryHive::CurrentUser) {
    store.folderMode = 0700;
    store.fileMode = 0600;
    if (moved) {
      store.folder = root;
    } else {
      const std::string config = UserConfigFolder();
      // Without a config folder the file name stays empty, and loading or writing reports the
      // error.
      if (config.empty()) return store;
      store.folder = config + "/velmora/registry";
    }
    store.file = store.folder + "/HKCU.json";
    return store;
  }
  store.folder = moved ? std::string(root) : std::string("/etc/velmora/registry");
  // Only the SOFTWARE branch of the machine hive has a 32-bit twin. With KEY_WOW64_32KEY,
  // "Software\Tool" goes to HKLM-32.json, while "System\Tool" and the hive's root stay in
  // HKLM.json.
  const bool redirected = InThirtyTwoBitView(access) && !path.empty() && Fold(path.front()) == u"SOFTWARE";
  store.file = store.folder + (redirected ? "/HKLM-32.json" : "/HKLM.json");
  return store;
}

Json::Value EmptyStore() {
  Json::Value doc(Json::objectValue);
  doc["version"] = kFormatVersion;
  return doc;
}

// The results differ in what may follow. Missing and Corrupt read as empty and may be written
// anew, a corrupt file only after a copy is kept. NotRegular reads as empty but is not written
// over. Unreadable stops both reading and writing.
enum class Loaded { Ok, Missing, Corrupt, Unreadable, NotRegular };

// On false, errno holds the reason. read may return less than asked for, so only a count of 0
// means the end.
bool ReadWholeFile(int fd, std::string& text) {
  char buffer[65536];
  for (;;) {
    const ssize_t count = read(fd, buffer, sizeof buffer);
    if (count == 0) return true;
    if (count < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.append(buffer, static_cast<std::size_t>(count));
  }
}

Loaded LoadStore(const Store& store, Json::Value& doc) {
  if (store.file.empty()) {
    Report(kLevelError, "no folder for the registry store (no home folder)");
    return Loaded::Unreadable;
  }
  // O_NONBLOCK and the type check: a FIFO or folder in the store's place is refused, not waited on.
  const int fd = open(store.file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return Loaded::Missing;
    Report(kLevelError, "cannot read registry store " + store.file + ": " + SystemError(errno));
    return Loaded::Unreadable;
  }
  struct stat info {};
  const int flags = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) ? fcntl(fd, F_GETFL) : -1;
  // O_NONBLOCK was needed only for the open and is taken off again before the reading.
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    close(fd);
    Report(kLevelError, "registry store " + store.file + " is not a regular file and is read as empty");
    return Loaded::NotRegular;
  }
  std::string text;
  const bool read = ReadWholeFile(fd, text);
  // Saved because close can change errno before the message is made.
  const int readError = errno;
  close(fd);
  if (!read) {
    Report(kLevelError, "cannot read registry store " + store.file + ": " + SystemError(readError));
    return Loaded::Unreadable;
  }
  Json::CharReaderBuilder builder;
  // Strict mode refuses comments, repeated member names and text after the document, so a name
  // cannot stand for two values.
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  bool parsed = false;
  try {
    parsed = reader->parse(text.data(), text.data() + text.size(), &doc, &errors);
  } catch (const std::exception& error) {
    errors = error.what();  // nesting beyond the reader's depth limit throws
  }
  if (!parsed) {
    Report(kLevelError, "registry store " + store.file + " is corrupt and is read as empty: " + errors);
    return Loaded::Corrupt;
  }
  // Read through a const reference, so that looking up a missing member does not add it to doc.
  const Json::Value& tree = doc;
  const Json::Value& version = tree.isObject() ? tree["version"] : Json::Value::nullSingleton();
  // Checked before the shape of the tree: a newer format may well fail ValidKey, and as Corrupt it
  // would be set aside and replaced by the next write.
  if (version.isInt() && version.asInt() > kFormatVersion) {
    // A newer program's store: neither read nor replaced.
    Report(kLevelError, "registry store " + store.file + " has the unknown format " + std::to_string(version.asInt()));
    return Loaded::Unreadable;
  }
  // A missing version is accepted; one that is not an integer is not.
  if (!ValidKey(tree) || (tree.isMember("version") && !version.isInt())) {
    Report(kLevelError, "registry store " + store.file + " is corrupt and is read as empty: not a registry tree");
    return Loaded::Corrupt;
  }
  return Loaded::Ok;
}

// Loads the store for reading; a missing or corrupt file reads as an empty store.
bool LoadForReading(const Store& store, Json::Value& doc) {
  const Loaded loaded = LoadStore(store, doc);
  if (loaded == Loaded::Unreadable) return false;
  // Also clears what a failed parse may have left in doc.
  if (loaded != Loaded::Ok) doc = EmptyStore();
  return true;
}

// Keeps a corrupt file under a name of its own before the store is rewritten.
bool SetAside(const std::string& file) {
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  const std::string base = file + ".corrupt-" + stamp + "-" + std::to_string(getpid());
  // The name is made of the time and the process id; if it is taken, endings from .1 to .99 are
  // tried. The link adds a second name, so the corrupt file also stays in its place until the new
  // store is committed.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string aside = attempt == 0 ? base : base + "." + std::to_string(attempt);
    // link(2) never replaces an existing file, so an earlier copy is never lost either.
    if (link(file.c_str(), aside.c_str()) == 0) {
      Report(kLevelWarning, "corrupt registry store " + file + " kept as " + aside);
      return true;
    }
    if (errno != EEXIST) {
      Report(kLevelError, "cannot keep corrupt registry store " + file + ": " + SystemError(errno));
      return false;
    }
  }
  return false;
}

// Hands the text to a temporary file first, and only when that succeeded is it committed under the
// store's name. An empty temporary name signals failure.
bool WriteStore(const Store& store, const Json::Value& doc) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "  ";
  builder["emitUTF8"] = true;
  const std::string text = Json::writeString(builder, doc) + "\n";
  std::string error;
  const std::string temporary = AtomicFile::WriteTemporary(store.file, text, &error, store.fileMode);
  if (temporary.empty() || !AtomicFile::Commit(temporary, store.file, &error)) {
    Report(kLevelError, "cannot write registry store " + store.file + ": " + error);
    return false;
  }
  return true;
}

// An exclusive lock between the writers of a store, held for the life of the object. It sits on a
// separate ".lock" file because a write puts a new file in the store's place, and a lock on the
// old one would no longer keep anyone out. The lock file is left behind: if it were removed, two
// writers could lock two different files.
class FileLock {
 public:
  explicit FileLock(const Store& store) {
    const std::string name = store.file + ".lock";
    m_fd = open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, store.fileMode);
    if (m_fd < 0) {
      Report(kLevelError, "cannot lock registry store " + store.file + ": " + SystemError(errno));
      return;
    }
    // flock waits until the lock is free; a signal can break the wait, which then starts again.
    while (flock(m_fd, LOCK_EX) != 0) {
      if (errno != EINTR) {
        Report(kLevelError, "cannot lock registry store " + store.file + ": " + SystemError(errno));
        close(m_fd);
        m_fd = -1;
        return;
      }
    }
  }
  ~FileLock() {
    if (m_fd >= 0) close(m_fd);  // releases the lock
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // The constructor only reports its failure, so callers must ask here before they touch the
  // store.
  bool Held() const { return m_fd >= 0; }

 private:
  int m_fd = -1;
};

using Change = std::function<RegistryStatus(Json::Value&)>;

// Read-modify-write under the store's lock; the file is rewritten only when `change` succeeds.
RegistryStatus WriteChange(const Store& store, const Change& change) {
  if (store.file.empty()) {
    Report(kLevelError, "no folder for the registry store (no home folder)");
    return RegistryStatus::StoreError;
  }
  // The folder has to exist before FileLock can create its file in it.
  if (!MakeFolders(store.folder, store.folderMode)) {
    Report(kLevelError, "cannot create registry folder " + store.folder + ": " + SystemError(errno));
    return RegistryStatus::StoreError;
  }
  // Taken before the load and kept until the write is done. Otherwise another writer's change
  // could fall between the two and be lost.
  FileLock lock(store);
  if (!lock.Held()) return RegistryStatus::StoreError;
  Json::Value doc;
  const Loaded loaded = LoadStore(store, doc);
  // Whatever stands in place of the store is not replaced.
  if (loaded == Loaded::Unreadable || loaded == Loaded::NotRegular) return RegistryStatus::StoreError;
  if (loaded != Loaded::Ok) doc = EmptyStore();
  const RegistryStatus status = change(doc);
  // A failed change ends here with the file untouched, even a corrupt one.
  if (status != RegistryStatus::Ok) return status;
  // Set aside only now that the store is really to be replaced. If the copy cannot be kept,
  // nothing is written.
  if (loaded == Loaded::Corrupt && !SetAside(store.file)) return RegistryStatus::StoreError;
  doc["version"] = kFormatVersion;
  return WriteStore(store, doc) ? RegistryStatus::Ok : RegistryStatus::StoreError;
}

// A batch's changes to one store: `doc` is the store as this thread sees it (read when the batch
// first changed it, with every change since), `changes` are made again on the store as it is when
// the batch ends, under its lock.
struct PendingStore {
  Store store;
  Json::Value doc;
  std::vector<Change> changes;
};

struct Batch {
  // Counts the nested RegistryBatch objects of the thread; the stores are written when it falls
  // back to 0.
  int depth = 0;
  std::vector<PendingStore> stores;
};

// The batches open on each thread. Batches are rare (registrations): outside one, a change or a
// read costs one atomic load. They are not kept in thread-local storage: this code lives in
// libraries that are loaded and unloaded while their threads run, and the leak checker cannot
// walk a thread's storage of a library that is gone.
std::atomic<int> g_openBatches{0};
std::mutex g_batchLock;
std::map<std::thread::id, Batch> g_batches;

// This thread's open batch, or null. Only its own thread touches a batch's contents; the map's
// nodes stay where they are while others come and go.
Batch* ThisThreadsBatch() {
  // A thread with an open batch always sees at least its own count here, so 0 surely means that it
  // has none.
  if (g_openBatches.load(std::memory_order_acquire) == 0) return nullptr;
  std::lock_guard<std::mutex> guard(g_batchLock);
  const auto found = g_batches.find(std::this_thread::get_id());
  return found == g_batches.end() ? nullptr : &found->second;
}

// Stores are told apart by file, so keys that live in the same file share one copy and see each
// other's changes.
PendingStore* Pending(Batch& batch, const std::string& file) {
  for (PendingStore& pending : batch.stores) {
    if (pending.store.file == file) return &pending;
  }
  return nullptr;
}

// Every change to a store goes through here. Outside a batch the store is written at once; in a
// batch the change is made on the batch's copy and kept for the batch's one write. A change that
// fails leaves the document as it was.
RegistryStatus Modify(const Store& store, Change change) {
  Batch* batch = ThisThreadsBatch();
  // A store without a file also goes to WriteChange, which reports the error.
  if (batch == nullptr || store.file.empty()) return WriteChange(store, change);
  PendingStore* pending = Pending(*batch, store.file);
  if (pending == nullptr) {
    Json::Value doc;
    const Loaded loaded = LoadStore(store, doc);
    // Fails at once rather than at the end of the batch, where WriteChange would refuse the store
    // as well.
    if (loaded == Loaded::Unreadable || loaded == Loaded::NotRegular) return RegistryStatus::StoreError;
    if (loaded != Loaded::Ok) doc = EmptyStore();
    // Adding a store can move the earlier ones in the vector, so pointers from Pending must not be
    // kept across a change.
    pending = &batch->stores.emplace_back(PendingStore{store, std::move(doc), {}});
  }
  // The change runs now and again at the end of the batch. It must therefore own what it uses, as
  // the RegistryKey may be gone by then, and must not count on running once.
  const RegistryStatus status = change(pending->doc);
  // A failed change is not repeated later; its caller has already been told.
  if (status == RegistryStatus::Ok) pending->changes.push_back(std::move(change));
  return status;
}

// Writes each store a batch changed, once.
RegistryStatus WriteBatch(std::vector<PendingStore> stores) {
  RegistryStatus result = RegistryStatus::Ok;
  for (const PendingStore& pending : stores) {
    // The store was loaded but no change to it succeeded, so there is nothing to write.
    if (pending.changes.empty()) continue;
    const RegistryStatus status = WriteChange(pending.store, [&](Json::Value& doc) {
      std::size_t lost = 0;
      // The comparison adds 1 for each change that fails. The rest still take effect, in the order
      // in which they were made.
      for (const Change& change : pending.changes) lost += change(doc) != RegistryStatus::Ok;
      // Another process changed the store meanwhile (deleted a key this batch writes into).
      if (lost > 0) {
        Report(kLevelWarning, std::to_string(lost) + " change(s) to registry store " + pending.store.file +
                                  " no longer applied: another process changed it meanwhile");
      }
      // Ok even if some changes were lost, since another status would keep WriteChange from
      // writing those that did apply.
      return RegistryStatus::Ok;
    });
    // A failure does not stop the other stores from being written; the last one is returned.
    if (status != RegistryStatus::Ok) result = status;
  }
  return result;
}

// --- tree ----------------------------------------------------------------------------------

const Json::Value* FindKey(const Json::Value& root, const std::vector<std::u16string>& path) {
  // An empty path gives the root itself. The first missing part ends the walk with null.
  const Json::Value* node = &root;
  for (const std::u16string& name : path) {
    const std::optional<std::string> member = MemberName(*node, "keys", name);
    if (!member) return nullptr;
    node = &(*node)["keys"][*member];
  }
  return node;
}

Json::Value* FindKey(Json::Value& root, const std::vector<std::u16string>& path) {
  // Casting const away is allowed because root itself came in as a non-const reference.
  return const_cast<Json::Value*>(FindKey(static_cast<const Json::Value&>(root), path));
}

// Adds whatever levels are missing and leaves the present ones as they are. Present names keep
// their spelling: creating "software\New" where "Software" exists adds "New" under "Software".
void CreateKey(Json::Value& root, const std::vector<std::u16string>& path) {
  Json::Value* node = &root;
  for (const std::u16string& name : path) {
    const std::optional<std::string> member = MemberName(*node, "keys", name);
    Json::Value& child = (*node)["keys"][member ? *member : ToUtf8(name)];
    // Looking up a missing member on a non-const value adds it as null. It must become an object,
    // or ValidKey would refuse the store at the next load.
    if (child.isNull()) child = Json::Value(Json::objectValue);
    node = &child;
  }
}

// The two view flags exclude each other; giving neither is fine.
bool ValidAccess(std::uint32_t access) {
  return (access & (KEY_WOW64_32KEY | KEY_WOW64_64KEY)) != (KEY_WOW64_32KEY | KEY_WOW64_64KEY);
}

// Loads the key's store and finds the key; `node` points into `doc` (or into the batch's copy).
RegistryStatus ReadKey(RegistryHive hive, std::uint32_t access, const std::vector<std::u16string>& path,
                       Json::Value& doc, const Json::Value*& node, bool isVolatile = false) {
  const Store store = StoreFor(hive, access, path, isVolatile);
  // In a batch that changed the store, `node` points into the batch's copy (valid until this
  // thread's next change).
  Batch* batch = ThisThreadsBatch();
  const PendingStore* pending = batch != nullptr ? Pending(*batch, store.file) : nullptr;
  // The file is loaded only if the batch has no copy. Reading it then would miss the batch's own
  // changes, which are not written yet.
  if (pending == nullptr && !LoadForReading(store, doc)) return RegistryStatus::StoreError;
  // node may point into doc, so the caller must keep doc as long as it uses node.
  node = FindKey(pending != nullptr ? pending->doc : static_cast<const Json::Value&>(doc), path);
  return node == nullptr ? RegistryStatus::NotFound : RegistryStatus::Ok;
}

// Low byte first: 0x20AC gives AC 20.
void AppendUnit(std::vector<std::uint8_t>& bytes, char16_t unit) {
  bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
  bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
}

void AppendText(std::vector<std::uint8_t>& bytes, const std::u16string& text) {
  for (char16_t unit : text) AppendUnit(bytes, unit);
  // The closing zero belongs to the data, so an empty text still gives two bytes.
  AppendUnit(bytes, 0);
}

}  // namespace

// --- RegistryValue -------------------------------------------------------------------------

RegistryValue RegistryValue::String(std::u16string text) {
  // The four factories set type together with the one field that belongs to it; ValueToJson and
  // Bytes look only at that field.
  RegistryValue value;
  value.type = RegistryValueType::String;
  value.text = std::move(text);
  return value;
}

RegistryValue RegistryValue::Dword(std::uint32_t number) {
  RegistryValue value;
  value.type = RegistryValueType::Dword;
  value.dword = number;
  return value;
}

RegistryValue RegistryValue::Binary(std::vector<std::uint8_t> bytes) {
  RegistryValue value;
  value.type = RegistryValueType::Binary;
  value.binary = std::move(bytes);
  return value;
}

RegistryValue RegistryValue::MultiString(std::vector<std::u16string> texts) {
  RegistryValue value;
  value.type = RegistryValueType::MultiString;
  value.strings = std::move(texts);
  return value;
}

// Lays the value out as raw little-endian bytes, with texts in UTF-16 and their closing zeros. A
// value of type None gives no bytes.
std::vector<std::uint8_t> RegistryValue::Bytes() const {
  std::vector<std::uint8_t> bytes;
  switch (type) {
    case RegistryValueType::String:
      AppendText(bytes, text);
      break;
    case RegistryValueType::Dword:
      // 0x12345678 gives 78 56 34 12.
      for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::uint8_t>(dword >> shift));
      break;
    case RegistryValueType::Binary:
      bytes = binary;
      break;
    case RegistryValueType::MultiString:
      for (const std::u16string& item : strings) AppendText(bytes, item);
      // A further zero ends the list: the single text "a" gives 61 00 00 00 00 00, and an empty
      // list two zero bytes.
      AppendUnit(bytes, 0);
      break;
    case RegistryValueType::None:
      break;
  }
  return bytes;
}

// --- RegistryKey ---------------------------------------------------------------------------

RegistryKey::RegistryKey(RegistryKey&& other) noexcept { *this = std::move(other); }

// A key holds no file or lock, so nothing has to be released before it is overwritten. The source
// is closed last, because Close clears the fields that are copied here.
RegistryKey& RegistryKey::operator=(RegistryKey&& other) noexcept {
  if (this != &other) {
    m_open = other.m_open;
    m_hive = other.m_hive;
    m_access = other.m_access;
    m_path = std::move(other.m_path);
    m_volatile = other.m_volatile;
    other.Close();
  }
  return *this;
}

// Turns a path under ClassesRoot into one under Software\Classes of a real hive. The user's hive
// is asked first, so a key there hides the machine's key of the same name. If neither has it, a
// key to be created goes to the user's hive. An error other than NotFound ends the search, since
// the answer would be uncertain.
RegistryStatus RegistryKey::ResolveClassesRoot(std::u16string_view subKey, std::uint32_t access, bool creating,
                                               RegistryHive& hive, std::u16string& path) {
  path = u"Software\\Classes";
  if (!subKey.empty()) path += u"\\" + std::u16string(subKey);
  for (RegistryHive candidate : {RegistryHive::CurrentUser, RegistryHive::LocalMachine}) {
    // The probe opens real hives only, so Open does not come back here.
    RegistryKey probe;
    const RegistryStatus status = probe.Open(candidate, path, access);
    if (status == RegistryStatus::Ok) {
      hive = candidate;
      return status;
    }
    if (status != RegistryStatus::NotFound) return status;
  }
  hive = RegistryHive::CurrentUser;
  return creating ? RegistryStatus::Ok : RegistryStatus::NotFound;
}

// Sets where the key is without looking whether it exists. m_open stays false until Open or Create
// has made sure, and bad access flags leave the key closed.
RegistryStatus RegistryKey::Locate(RegistryHive hive, std::u16string_view subKey, std::uint32_t access) {
  Close();
  if (!ValidAccess(access)) return RegistryStatus::InvalidArgument;
  m_hive = hive;
  m_access = access;
  m_path = SplitKeyPath(subKey);
  return RegistryStatus::Ok;
}

RegistryStatus RegistryKey::Open(RegistryHive hive, std::u16string_view subKey, std::uint32_t access) {
  if (hive == RegistryHive::ClassesRoot) {
    RegistryHive real = RegistryHive::CurrentUser;
    std::u16string path;
    const RegistryStatus status = ResolveClassesRoot(subKey, access, false, real, path);
    if (status != RegistryStatus::Ok) {
      Close();
      return status;
    }
    return Open(real, path, access);
  }
  RegistryStatus status = Locate(hive, subKey, access);
  if (status != RegistryStatus::Ok) return status;
  Json::Value doc;
  const Json::Value* node = nullptr;
  status = ReadKey(m_hive, m_access, m_path, doc, node);
  // Only a key missing from the lasting store is looked for among the volatile ones. m_volatile
  // remembers the place, so that later reads and changes go to the same file.
  if (status == RegistryStatus::NotFound) {
    status = ReadKey(m_hive, m_access, m_path, doc, node, true);
    if (status == RegistryStatus::Ok) m_volatile = true;
  }
  if (status == RegistryStatus::Ok) m_open = true;
  return status;
}

RegistryStatus RegistryKey::Create(RegistryHive hive, std::u16string_view subKey, std::uint32_t access) {
  return Create(hive, subKey, access, REG_OPTION_NON_VOLATILE);
}

RegistryStatus RegistryKey::Create(RegistryHive hive, std::u16string_view subKey, std::uint32_t access,
                                   std::uint32_t options) {
  if (hive == RegistryHive::ClassesRoot) {
    RegistryHive real = RegistryHive::CurrentUser;
    std::u16string path;
    const RegistryStatus status = ResolveClassesRoot(subKey, access, true, real, path);
    if (status != RegistryStatus::Ok) {
      Close();
      return status;
    }
    return Create(real, path, access, options);
  }
  // An existing key is opened as it is, whatever options say. On NotFound, Open has already set
  // the hive, access and path, and the code below builds on them.
  RegistryStatus status = Open(hive, subKey, access);
  if (status != RegistryStatus::NotFound) return status;
  m_volatile = (options & REG_OPTION_VOLATILE) != 0;
  // The path is copied into the change because a batch may run it after this key is closed or
  // gone.
  status = Modify(StoreFor(m_hive, m_access, m_path, m_volatile), [path = m_path](Json::Value& doc) {
    CreateKey(doc, path);
    return RegistryStatus::Ok;
  });
  if (status == RegistryStatus::Ok) m_open = true;
  return status;
}

void RegistryKey::Close() {
  m_open = false;
  m_access = 0;
  m_path.clear();
  m_volatile = false;
}

// Gives the names as the caller spelled them when opening, not as the store has them.
std::u16string RegistryKey::Path() const {
  std::u16string path;
  for (const std::u16string& part : m_path) {
    if (!path.empty()) path += u'\\';
    path += part;
  }
  return path;
}

// The common entry of the reading methods. Rights are those asked for at opening. The store is
// looked up anew, so a key that was deleted since then gives NotFound although it is still open
// here.
RegistryStatus RegistryKey::Read(std::uint32_t right, Json::Value& doc, const Json::Value*& node) const {
  if (!m_open) return RegistryStatus::InvalidArgument;
  if ((m_access & right) == 0) return RegistryStatus::AccessDenied;
  return ReadKey(m_hive, m_access, m_path, doc, node, m_volatile);
}

RegistryStatus RegistryKey::QueryValue(std::u16string_view name, RegistryValue& out) const {
  Json::Value doc;
  const Json::Value* node = nullptr;
  const RegistryStatus status = Read(KEY_QUERY_VALUE, doc, node);
  if (status != RegistryStatus::Ok) return status;
  // out is written only when the value is found, so on failure it keeps what it held.
  const std::optional<std::string> member = MemberName(*node, "values", name);
  if (!member) return RegistryStatus::NotFound;
  out = ValueFromJson((*node)["values"][*member]);
  return RegistryStatus::Ok;
}

RegistryStatus RegistryKey::SetValue(std::u16string_view name, const RegistryValue& value) {
  if (!m_open) return RegistryStatus::InvalidArgument;
  if ((m_access & KEY_SET_VALUE) == 0) return RegistryStatus::AccessDenied;
  // Converted before Modify, so a value without a type is refused before a store is locked or
  // loaded.
  const std::optional<Json::Value> json = ValueToJson(value);
  if (!json) return RegistryStatus::InvalidArgument;
  return Modify(StoreFor(m_hive, m_access, m_path, m_volatile),
                [path = m_path, name = std::u16string(name), json = *json](Json::Value& doc) {
    Json::Value* node = FindKey(doc, path);
    // The key is not created again if someone deleted it after it was opened.
    if (node == nullptr) return RegistryStatus::NotFound;
    // An existing value is replaced under its stored spelling, so "Name" and "name" cannot stand
    // side by side.
    const std::optional<std::string> member = MemberName(*node, "values", name);
    (*node)["values"][member ? *member : ToUtf8(name)] = json;
    return RegistryStatus::Ok;
  });
}

RegistryStatus RegistryKey::DeleteValue(std::u16string_view name) {
  if (!m_open) return RegistryStatus::InvalidArgument;
  if ((m_access & KEY_SET_VALUE) == 0) return RegistryStatus::AccessDenied;
  return Modify(StoreFor(m_hive, m_access, m_path, m_volatile), [path = m_path, name = std::u16string(name)](Json::Value& doc) {
    Json::Value* node = FindKey(doc, path);
    if (node == nullptr) return RegistryStatus::NotFound;
    const std::optional<std::string> member = MemberName(*node, "values", name);
    // The change fails here, so the store file is not rewritten for a value that is not there.
    if (!member) return RegistryStatus::NotFound;
    (*node)["values"].removeMember(*member);
    return RegistryStatus::Ok;
  });
}

RegistryStatus RegistryKey::DeleteSubKey(std::u16string_view subKey) {
  if (!m_open) return RegistryStatus::InvalidArgument;
  std::vector<std::u16string> path = m_path;
  for (std::u16string& part : SplitKeyPath(subKey)) path.push_back(std::move(part));
  // An empty subkey, or one of backslashes only, would name the open key itself and is refused.
  // This also means that path has a last part for the change below.
  if (path.size() == m_path.size()) return RegistryStatus::InvalidArgument;
  // The subkey is in the lasting store or, failing that, among the volatile keys.
  RegistryStatus status = RegistryStatus::NotFound;
  for (bool isVolatile : {false, true}) {
    status = Modify(StoreFor(m_hive, m_access, path, isVolatile), [path](Json::Value& doc) {
      // The entry is removed from its parent, so the walk stops one level above the key.
      const std::vector<std::u16string> parentPath(path.begin(), path.end() - 1);
      Json::Value* parent = FindKey(doc, parentPath);
      if (parent == nullptr) return RegistryStatus::NotFound;
      const std::optional<std::string> member = MemberName(*parent, "keys", path.back());
      if (!member) return RegistryStatus::NotFound;
      const Json::Value& child = (*parent)["keys"][*member];
      // A key with subkeys stays; values do not hold it back and go with it.
      if (child.isMember("keys") && !child["keys"].empty()) return RegistryStatus::HasSubkeys;
      (*parent)["keys"].removeMember(*member);
      return RegistryStatus::Ok;
    });
    // Only NotFound leads on to the volatile store. Success, HasSubkeys and errors are final.
    if (status != RegistryStatus::NotFound) return status;
  }
  return status;
}

RegistryStatus RegistryKey::EnumSubKeys(std::vector<std::u16string>& names) const {
  Json::Value doc;
  const Json::Value* node = nullptr;
  const RegistryStatus status = Read(KEY_ENUMERATE_SUB_KEYS, doc, node);
  // names is replaced only on success. For a key without subkeys, SortedNames gets null and gives
  // an empty list.
  if (status == RegistryStatus::Ok) names = SortedNames((*node)["keys"]);
  return status;
}

RegistryStatus RegistryKey::EnumValueNames(std::vector<std::u16string>& names) const {
  Json::Value doc;
  const Json::Value* node = nullptr;
  const RegistryStatus status = Read(KEY_QUERY_VALUE, doc, node);
  if (status == RegistryStatus::Ok) names = SortedNames((*node)["values"]);
  return status;
}

RegistryStatus RegistryKey::SubKeyCount(std::uint32_t& count) const {
  Json::Value doc;
  const Json::Value* node = nullptr;
  // Needs the query right rather than the enumerate right, as RegQueryInfoKey does on Windows.
  const RegistryStatus status = Read(KEY_QUERY_VALUE, doc, node);
  if (status == RegistryStatus::Ok) {
    const Json::Value& keys = (*node)["keys"];
    // A key that has had no subkey has no "keys" member and counts 0.
    count = keys.isObject() ? keys.size() : 0;
  }
  return status;
}

// --- RegistryBatch -------------------------------------------------------------------------

RegistryBatch::RegistryBatch() {
  std::lock_guard<std::mutex> guard(g_batchLock);
  // The first batch of a thread adds its map entry here. Only that one raises g_openBatches, which
  // thus counts threads with batches, not nested batches.
  if (g_batches[std::this_thread::get_id()].depth++ == 0) g_openBatches.fetch_add(1, std::memory_order_release);
}

RegistryBatch::~RegistryBatch() { Commit(); }

// Ends this batch once: a further call, such as the destructor's after an explicit Commit, only
// returns the first result. Callers who want to learn of a failed write must call it themselves,
// as the destructor drops the status.
RegistryStatus RegistryBatch::Commit() {
  if (m_ended) return m_status;
  m_ended = true;
  std::vector<PendingStore> stores;
  {
    std::lock_guard<std::mutex> guard(g_batchLock);
    const auto found = g_batches.find(std::this_thread::get_id());
    // An inner batch writes nothing and returns its status as it stands; its changes wait for the
    // outermost batch, whose Commit reports the result of the writing.
    if (found == g_batches.end() || --found->second.depth > 0) return m_status;
    // The changes leave the map before they are written, so the files are locked and written
    // without holding g_batchLock, and other threads need not wait for the disk.
    stores = std::move(found->second.stores);
    g_batches.erase(found);
    g_openBatches.fetch_sub(1, std::memory_order_release);
  }
  m_status = WriteBatch(std::move(stores));
  return m_status;
}

// Null brings back the output to standard error.
void SetRegistryLogSink(RegistryLogSink sink) { g_sink.store(sink != nullptr ? sink : &WriteToStandardError); }

// Names the lasting store's file whether or not it exists, and does not look at volatile keys. The
// result is empty if the user has no config folder.
std::string RegistryStoreFile(RegistryHive hive, std::u16string_view subKey, std::uint32_t access) {
  return StoreFor(hive, access, SplitKeyPath(subKey)).file;
}

}  // namespace Velmora::Platform
