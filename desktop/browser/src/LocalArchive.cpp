/*
 * Checks an update archive by unpacking its rules.json into a private temporary folder and turning
 * the text into a rules record. uiDecodeRulesFile drives the run: it creates the folder, calls
 * ExtractFileFromZip, parses the result and, for firmware, fills in the pid and a duration taken
 * either from a product set or from EstimateUpdateDuration. During unpacking the error is set to
 * the failure that the next step could have, so a bare return of false already carries its reason.
 * The TemporaryFolder on the stack deletes the unpacked file when the check returns, on success
 * and failure alike.
 */
#include "browser/LocalArchive.h"

#include <fcntl.h>
#include <minizip/unzip.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "foundation/JsonDeSerializer.h"
#include "foundation/Log.h"
#include "foundation/Paths.h"
#include "foundation/Products.h"

namespace {

constexpr std::size_t kCopyBlockSize = 10240;
// General-purpose flag bit of an encrypted entry.
constexpr unsigned long kEncryptedFlag = 0x1;
// "Made by" system of entries whose external attributes carry a Unix file mode.
constexpr unsigned kMadeByUnix = 3;

void Warn(const char* text) { Velmora::LogWarning(text, "uiDecodeRulesFile", Velmora::kLogExtra); }

void SetError(ArchiveCheckError* error, ArchiveCheckError value) {
  if (error != nullptr) *error = value;
}

// A unique_ptr calls its deleter only for a non-null pointer, so a failed unzOpen never reaches
// unzClose.
struct ZipCloser {
  void operator()(void* zip) const { unzClose(zip); }
};
using ZipFile = std::unique_ptr<void, ZipCloser>;

// A private temporary folder and what was unpacked into it, removed when the check ends.
class TemporaryFolder {
 public:
  bool Create() { return Velmora::CreateUniqueTempFolder(m_path); }
  const std::string& Path() const { return m_path; }
  // Registers a file for the destructor to unlink. A file left unregistered would stay behind and
  // keep the folder from being removed.
  void Forget(const std::string& file) { m_files.push_back(file); }
  // The files go first because rmdir refuses a folder that is not empty. An empty path means there
  // is no folder to remove.
  ~TemporaryFolder() {
    for (const auto& file : m_files) unlink(file.c_str());
    if (!m_path.empty()) rmdir(m_path.c_str());
  }

 private:
  std::string m_path;
  std::vector<std::string> m_files;
};

// The high byte of version names the system that made the entry, and for Unix the upper 16 bits of
// external_fa hold the file mode. A link with mode 0120777 masks to 0120000 and is refused, while
// 0100644 masks to S_IFREG and passes.
bool IsRegularEntry(const unz_file_info& info) {
  if ((info.flag & kEncryptedFlag) != 0) return false;
  if ((info.version >> 8) != kMadeByUnix) return true;  // no Unix mode recorded: an ordinary file
  const unsigned long mode = (info.external_fa >> 16) & S_IFMT;
  // Zero means the entry records permissions at most and no file type, which counts as a regular
  // file.
  return mode == 0 || mode == S_IFREG;
}

}  // namespace

const char* ArchiveCheckErrorText(ArchiveCheckError error) {
  switch (error) {
    case ArchiveCheckError::None: return "";
    case ArchiveCheckError::NoTemporaryFolder: return "No temporary folder to unpack the archive into.";
    case ArchiveCheckError::NotAnArchive: return "The file is not a zip archive.";
    case ArchiveCheckError::NoRulesFile: return "The archive holds no rules.json.";
    case ArchiveCheckError::RulesNotRegular: return "The archive's rules.json is not a regular file.";
    case ArchiveCheckError::RulesTooLarge: return "The archive's rules.json is too large.";
    case ArchiveCheckError::RulesUnreadable: return "The archive's rules.json cannot be read.";
    case ArchiveCheckError::InvalidPid: return "The archive's rules.json names no component.";
  }
  return "";
}

// Walks the entries in order and lets the first one named entryName decide the result, so a later
// duplicate is never looked at. outPath is set as soon as the file has been created, even if
// unpacking then fails, so that the caller can delete a partial file.
bool ExtractFileFromZip(const std::string& entryName, const std::string& zipPath, const std::string& destFolder,
                        std::string* outPath, const std::string& password, ArchiveCheckError* error) {
  SetError(error, ArchiveCheckError::NotAnArchive);
  ZipFile zip(unzOpen(zipPath.c_str()));
  if (!zip || unzGoToFirstFile(zip.get()) != UNZ_OK) return false;
  SetError(error, ArchiveCheckError::NoRulesFile);
  for (;;) {
    unz_file_info info{};
    char name[260] = {};
    // A name of 260 bytes or more fills the buffer without a terminating NUL, so its length is
    // tested before the comparison reads it.
    if (unzGetCurrentFileInfo(zip.get(), &info, name, sizeof(name), nullptr, 0, nullptr, 0) == UNZ_OK &&
        info.size_filename < sizeof(name) && entryName == name) {
      if (!IsRegularEntry(info)) {
        SetError(error, ArchiveCheckError::RulesNotRegular);
        return false;
      }
      // The recorded size allows a refusal before anything is created on disk.
      if (info.uncompressed_size > kMaxRulesFileSize) {
        SetError(error, ArchiveCheckError::RulesTooLarge);
        return false;
      }
      SetError(error, ArchiveCheckError::RulesUnreadable);
      const int opened = password.empty() ? unzOpenCurrentFile(zip.get())
                                          : unzOpenCurrentFilePassword(zip.get(), password.c_str());
      if (opened != UNZ_OK) return false;
      const std::string path = destFolder + "/" + entryName;
      // A file planted under the name (or a link) is never written through.
      const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0) {
        unzCloseCurrentFile(zip.get());
        return false;
      }
      if (outPath != nullptr) *outPath = path;
      std::uint64_t total = 0;
      bool ok = true;
      char block[kCopyBlockSize];
      for (;;) {
        const int read = unzReadCurrentFile(zip.get(), block, sizeof(block));
        if (read == 0) break;
        // A negative read is an error code, and adding it unclamped would wrap the unsigned total.
        // The current block is counted before it is written, so the file never grows past the
        // limit.
        total += static_cast<std::uint64_t>(std::max(read, 0));
        // The recorded size may lie: the bytes themselves are counted too.
        if (read < 0 || total > kMaxRulesFileSize) {
          SetError(error, read < 0 ? ArchiveCheckError::RulesUnreadable : ArchiveCheckError::RulesTooLarge);
          ok = false;
          break;
        }
        // A short write also counts as a failure, and the error stays at RulesUnreadable as set
        // above.
        if (write(fd, block, static_cast<std::size_t>(read)) != read) {
          ok = false;
          break;
        }
      }
      close(fd);
      // A damaged entry is reported here (its checksum does not match).
      if (unzCloseCurrentFile(zip.get()) != UNZ_OK && ok) ok = false;
      if (ok) SetError(error, ArchiveCheckError::None);
      return ok;
    }
    if (unzGoToNextFile(zip.get()) != UNZ_OK) return false;
  }
}

// Takes the longest duration of each type and adds them up, then adds the largest per-headset sum
// of tuning durations and rounds up to a multiple of 5. With type a at 10 and 20, type b at 7, and
// tuning of 5 and 6 for one headset and 8 for another, this gives 20 + 7 + 11 = 38, returned as
// 40.
int EstimateUpdateDuration(const std::vector<Velmora::RulesComponent>& components) {
  // Sums of values from a file from outside: kept wide so that no total can overflow.
  std::map<std::string, long long> longestPerType;
  std::map<int, long long> tuningPerHeadset;
  std::vector<int> headsetOrder;
  for (const auto& component : components) {
    if (component.type == "tuning") {
      if (tuningPerHeadset.count(component.headsetId) == 0) headsetOrder.push_back(component.headsetId);
      tuningPerHeadset[component.headsetId] += component.maxDuration;
      continue;
    }
    const auto found = longestPerType.find(component.type);
    if (found == longestPerType.end()) {
      // The first value is stored as it is and not compared with zero, so a type with only
      // negative durations keeps the largest of them.
      longestPerType.emplace(component.type, component.maxDuration);
    } else if (component.maxDuration > found->second) {
      found->second = component.maxDuration;
    }
  }
  long long sum = 0;
  for (const auto& [type, duration] : longestPerType) sum += duration;
  long long tuning = 0;
  bool first = true;
  for (const int headset : headsetOrder) {
    const long long total = tuningPerHeadset[headset];
    if (first || total > tuning) tuning = total;
    first = false;
  }
  // Adding 4 before the integer division rounds a positive sum up: 38 becomes 42 / 5 * 5 = 40, and
  // 40 stays 40.
  const long long rounded = ((sum + tuning + 4) / 5) * 5;
  return static_cast<int>(std::clamp<long long>(rounded, INT_MIN, INT_MAX));
}

// Skips leading white space and an optional 0x, then reads hex digits up to the first other
// character, so " 0x1A2-b" gives 0x1A2. No digits or a value above 0xFFFF gives 0, which a caller
// can't tell from a real zero.
std::uint16_t ParseHexNumber(const std::string& text) {
  std::size_t index = 0;
  while (index < text.size() && std::isspace(static_cast<unsigned char>(text[index]))) ++index;
  if (index + 1 < text.size() && text[index] == '0' && (text[index + 1] == 'x' || text[index + 1] == 'X') &&
      index + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[index + 2]))) {
    index += 2;
  }
  unsigned long value = 0;
  bool digits = false;
  for (; index < text.size() && std::isxdigit(static_cast<unsigned char>(text[index])); ++index) {
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[index])));
    value = value * 16 + static_cast<unsigned long>(c <= '9' ? c - '0' : c - 'a' + 10);
    // Tested after each digit, so value never exceeds 0xFFFFF and a long run of digits cannot
    // overflow it.
    if (value > 0xFFFF) return 0;
    digits = true;
  }
  return digits ? static_cast<std::uint16_t>(value) : 0;
}

// Leaves out untouched when unpacking fails and overwrites it otherwise. A type other than
// firmware returns true with pid "0" and the duration as it was read. The error pointer may be
// null.
bool uiDecodeRulesFile(const std::string& archivePath, Velmora::RulesFile& out, ArchiveCheckError* error) {
  SetError(error, ArchiveCheckError::None);
  TemporaryFolder folder;
  if (!folder.Create()) {
    Warn("FW decoding: Could not retrieve temporary path to unzip archive");
    SetError(error, ArchiveCheckError::NoTemporaryFolder);
    return false;
  }
  std::string path;
  ArchiveCheckError extractError = ArchiveCheckError::None;
  const bool extracted = ExtractFileFromZip("rules.json", archivePath, folder.Path(), &path, "", &extractError);
  // Comes before the test of extracted, because a failed extraction may have left a partial file.
  if (!path.empty()) folder.Forget(path);
  if (!extracted) {
    Warn("FW decoding failed: Could not retrieve rules.json file. Invalid archive?");
    SetError(error, extractError);
    return false;
  }

  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  Json::Value root;
  Velmora::ParseJson(text.str(), root);  // not JSON: the null value, read as the default record
  out = Velmora::ReadRulesFile(root);
  out.pid = "0";
  if (out.type != "firmware") return true;
  if (out.components.empty()) {
    Warn("FW decoding: Invalid pid. invalid rules.json formatting");
    SetError(error, ArchiveCheckError::InvalidPid);
    return false;
  }
  out.pid = out.components.front().pid;
  // A pid that does not parse is looked up as 0, while out.pid keeps its text unchanged.
  const std::uint16_t id = ParseHexNumber(out.pid);
  out.duration = Velmora::IsInProductSet(Velmora::ProductSet::FixedUpdateDuration, id)
                     ? Velmora::kFixedUpdateDuration
                     : EstimateUpdateDuration(out.components);
  return true;
}
