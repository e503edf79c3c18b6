/*
 * Turns a folder or zip into a checked FirmwarePackage, and installs or clears away files that go
 * with such packages. ReadFirmwarePackage uses a folder as it stands, or lets Unpack copy a zip
 * into a new private folder that the FirmwarePackage object then owns; ReadRules next reads
 * rules.json there and fills in components, key maps and parameters. InstallKeyMap copies one key
 * map into the user's data folder, and InstallKeyMapArchive feeds it the maps found at the top of
 * a folder or zip. RemoveStaleUnpackFolders finds folders of ended processes by the process id in
 * their names. ReadFirmwarePackage and both installers answer with an error text, empty on
 * success.
 */
#include "firmware/Package.h"

#include <fcntl.h>
#include <minizip/unzip.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

#include "Model.h"
#include "rest/RestApiInternal.h"
#include "foundation/JsonDeSerializer.h"
#include "foundation/Paths.h"
#include "platform/Folders.h"
#include "platform/Text.h"

namespace TrilloSim {

namespace {

constexpr const char* kRulesName = "rules.json";
constexpr std::uint64_t kMaxRulesSize = 1 << 20;
constexpr std::size_t kMaxComponents = 64;
constexpr std::size_t kMaxParameters = 64;
constexpr std::size_t kMaxKeyMaps = 64;
constexpr std::uint64_t kMaxKeyMapSize = 1 << 20;
// Counted in bytes of UTF-8, not in characters. It bounds archive member names as well as the
// names written in rules.json.
constexpr std::size_t kMaxNameBytes = 1024;

// The manager unpacks archives into "<private temporary folder>/firmware/unpack-<pid>-XXXXXX", so
// that the folders a killed process left behind can be told from everything else there.
constexpr char kUnpackParent[] = "firmware";
// MakeUnpackFolder builds names of this shape and UnpackFolderOwner parses them, so the two have
// to change together. Process 4242 makes, for example, "unpack-4242-a1B2c3".
constexpr std::string_view kUnpackPrefix = "unpack-";
constexpr std::size_t kUnpackSuffixLength = 6;  // mkdtemp's XXXXXX

// Creates the folder when needed; an empty text means there is none to use. No separator is put
// between the two parts, so the temporary folder's path has to end in one.
std::string UnpackParent() {
  std::string temporary;
  if (!Velmora::GetTempFolder(temporary)) return {};
  const std::string parent = temporary + kUnpackParent;
  return Velmora::Platform::MakePrivateFolder(parent) ? parent : std::string();
}

// A new private folder to unpack an archive into.
bool MakeUnpackFolder(std::string& folder) {
  const std::string parent = UnpackParent();
  if (parent.empty()) return false;
  // mkdtemp replaces the X's in place, so the pattern has to be a writable string. The caller's
  // variable is set only after that succeeded.
  std::string pattern = parent + "/" + std::string(kUnpackPrefix) + std::to_string(::getpid()) + "-" +
                        std::string(kUnpackSuffixLength, 'X');
  if (::mkdtemp(pattern.data()) == nullptr) return false;
  folder = std::move(pattern);
  return true;
}

// The process id in an unpack folder's name; 0 for a name the manager does not give.
pid_t UnpackFolderOwner(std::string_view name) {
  if (name.substr(0, kUnpackPrefix.size()) != kUnpackPrefix) return 0;
  name.remove_prefix(kUnpackPrefix.size());
  const std::size_t dash = name.find('-');
  // A dash at index 9 at the latest leaves one to nine digits, so the largest number, 999999999,
  // fits a 32-bit pid_t.
  if (dash == 0 || dash == std::string_view::npos || dash > 9) return 0;
  const std::string_view digits = name.substr(0, dash);
  const std::string_view suffix = name.substr(dash + 1);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return 0;
  if (suffix.size() != kUnpackSuffixLength) return 0;
  if (!std::all_of(suffix.begin(), suffix.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      })) {
    return 0;
  }
  // The text is one to nine digits by now, so stol cannot throw. "unpack-0-a1B2c3" gives 0, the
  // answer for a foreign name; that matters because kill with process id 0 would address the
  // caller's own process group.
  const long pid = std::stol(std::string(digits));
  return pid > 0 ? static_cast<pid_t>(pid) : 0;
}
// What one archive may unpack to.
constexpr std::size_t kMaxMembers = 1024;
constexpr std::uint64_t kMaxUnpackedBytes = std::uint64_t{512} << 20;
constexpr std::size_t kCopyBlock = 64 * 1024;
// General-purpose flag of an encrypted member; "made by" system whose members carry a Unix mode.
constexpr unsigned long kEncryptedFlag = 0x1;
constexpr unsigned kMadeByUnix = 3;

// Closes the archive on each way out of Unpack. unique_ptr does not call it for a null handle, so
// a failed unzOpen64 needs no case of its own.
struct ZipCloser {
  void operator()(void* zip) const { unzClose(zip); }
};
using ZipFile = std::unique_ptr<void, ZipCloser>;

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// lstat looks at the entry itself, so a link to a folder answers false. MakeParents and Unpack use
// this to accept a folder that is already there, but not a file or link of the same name.
bool IsFolder(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Every component of `name` below `folder` is a real folder and the last a regular file; links
// are never followed.
bool IsPlainFileBelow(const std::string& folder, const std::string& name) {
  // For "maps/a.xml" the loop first needs <folder>/maps to be a folder, then <folder>/maps/a.xml
  // to be a regular file. `folder` itself is not examined, and ".." is not refused here, so the
  // name has to be checked before the call.
  std::string path = folder;
  std::size_t from = 0;
  for (;;) {
    const std::size_t slash = name.find('/', from);
    path += "/" + name.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return false;
    if (slash == std::string::npos) return S_ISREG(info.st_mode);
    if (!S_ISDIR(info.st_mode)) return false;
    from = slash + 1;
  }
}

// ---- zip archives ----

// The member's kind: a folder (a name ending in "/" with no content, or a recorded folder mode),
// a regular file, or something else (a link, a device: a recorded Unix mode says so). Members
// made elsewhere record no mode.
enum class MemberKind { kFile, kFolder, kOther };

MemberKind KindOf(const unz_file_info64& info, const std::string& name) {
  // The high byte of the version field names the system that made the member; for Unix the upper
  // 16 bits of external_fa hold its mode. 0xA1FF0000 gives 0xA1FF, masked to 0xA000, a symbolic
  // link and so kOther; 0x81A40000 gives 0x8000, a regular file. A mode of 0 means none is known,
  // and the name decides alone.
  const unsigned long mode = (info.version >> 8) == kMadeByUnix ? (info.external_fa >> 16) & S_IFMT : 0;
  if (mode != 0 && mode != S_IFREG && mode != S_IFDIR) return MemberKind::kOther;
  // The trailing "/" outweighs a recorded regular-file mode: an empty member of such a name is a
  // folder, and one with content fits neither kind, so ListMembers refuses it as kOther.
  if (!name.empty() && name.back() == '/') return info.uncompressed_size == 0 ? MemberKind::kFolder : MemberKind::kOther;
  return mode == S_IFDIR ? MemberKind::kFolder : MemberKind::kFile;
}

struct Member {
  std::string name;  // without a folder's trailing "/"
  MemberKind kind;
  std::uint64_t size;
};

// Reads the entry that `zip` stands on. size_filename is the recorded length, which may exceed the
// buffer, so it is checked before assign copies that many bytes. Assigning by length also keeps a
// NUL inside the name, which IsSafePackageName then refuses, where a plain C string would end
// early and hide the rest.
bool ReadMemberInfo(void* zip, unz_file_info64& info, std::string& name) {
  char buffer[kMaxNameBytes + 1] = {};
  if (unzGetCurrentFileInfo64(zip, &info, buffer, sizeof buffer, nullptr, 0, nullptr, 0) != UNZ_OK) return false;
  if (info.size_filename > kMaxNameBytes) return false;
  name.assign(buffer, info.size_filename);
  return true;
}

// Lists the archive's members, refusing the archive when one of them may not be unpacked.
std::string ListMembers(void* zip, std::vector<Member>& members) {
  // The whole list is checked before Unpack writes anything, so an archive refused here leaves its
  // unpack folder empty. The total adds up the recorded sizes; CopyMember later holds the real
  // bytes against the same figures.
  std::uint64_t total = 0;
  for (int status = unzGoToFirstFile(zip); status == UNZ_OK; status = unzGoToNextFile(zip)) {
    unz_file_info64 info{};
    std::string name;
    if (!ReadMemberInfo(zip, info, name)) return "the archive holds a member whose name cannot be read or is too long";
    const MemberKind kind = KindOf(info, name);
    // A trailing "/" would give IsSafePackageName an empty last part, which it refuses, so "maps/"
    // is checked and stored as "maps".
    const std::string bare = kind == MemberKind::kFolder && !name.empty() && name.back() == '/'
                                 ? name.substr(0, name.size() - 1)
                                 : name;
    if (Velmora::Platform::ToUtf8(Velmora::Platform::ToUtf16(name)) != name) {
      return "the archive holds a member whose name is not UTF-8";
    }
    if (!IsSafePackageName(bare)) return "the archive member " + Quoted(name) + " would be unpacked outside the package";
    if (kind == MemberKind::kOther) return "the archive member " + Quoted(name) + " is a link or a special file";
    if ((info.flag & kEncryptedFlag) != 0) return "the archive member " + Quoted(name) + " is encrypted";
    // Tested before the member is added: 1024 members pass and the 1025th is refused.
    if (members.size() == kMaxMembers) return "the archive holds more than " + std::to_string(kMaxMembers) + " members";
    total += info.uncompressed_size;
    if (total > kMaxUnpackedBytes) return "the archive unpacks to more than 512 MiB";
    members.push_back({bare, kind, info.uncompressed_size});
  }
  if (members.empty()) return "the archive is empty";
  return {};
}

// Creates the folders of `name` below `root` (0700); they are all ours, made in a private folder.
bool MakeParents(const std::string& root, const std::string& name) {
  // For "a/b/c.xml" this makes root/a, then root/a/b, and leaves the last part to the caller. An
  // archive may omit its folders or list them after their files, so a folder that is already there
  // is no error.
  for (std::size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
    const std::string folder = root + "/" + name.substr(0, slash);
    if (::mkdir(folder.c_str(), 0700) != 0 && !(errno == EEXIST && IsFolder(folder))) return false;
  }
  return true;
}

// `zip` has to stand on the entry that `member` describes. On an error the partly written file
// stays behind; it goes when the FirmwarePackage that owns the unpack folder is destroyed.
std::string CopyMember(void* zip, const std::string& target, const Member& member) {
  if (unzOpenCurrentFile(zip) != UNZ_OK) return "the archive member " + Quoted(member.name) + " cannot be read";
  // O_EXCL makes the second of two members with one name fail instead of overwriting the first.
  // The mode is fixed at 0600, whatever the archive recorded.
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    unzCloseCurrentFile(zip);
    return "the archive member " + Quoted(member.name) + " is there twice or cannot be written";
  }
  std::string error;
  std::uint64_t written = 0;
  std::vector<char> block(kCopyBlock);
  for (;;) {
    const int read = unzReadCurrentFile(zip, block.data(), static_cast<unsigned>(block.size()));
    if (read == 0) break;
    // The recorded size may lie: the bytes themselves are counted.
    if (read < 0 || (written += static_cast<std::uint64_t>(read)) > member.size) {
      error = "the archive member " + Quoted(member.name) + " is damaged";
      break;
    }
    // A write that takes fewer bytes than given counts as a failure and is not resumed.
    if (::write(fd, block.data(), static_cast<std::size_t>(read)) != read) {
      error = "the archive member " + Quoted(member.name) + " cannot be written";
      break;
    }
  }
  ::close(fd);
  // A damaged member shows here: its checksum does not match.
  if (unzCloseCurrentFile(zip) != UNZ_OK && error.empty()) error = "the archive member " + Quoted(member.name) + " is damaged";
  return error;
}

// Walks the archive twice: ListMembers checks it, then the second walk, in the same order, pairs
// the current entry with members[index]. The index is advanced in the loop header so that the
// `continue` for folders cannot put the two out of step.
std::string Unpack(const std::string& archive, const std::string& root) {
  ZipFile zip(unzOpen64(archive.c_str()));
  if (!zip) return "the package is neither a folder nor a zip archive";
  std::vector<Member> members;
  if (std::string error = ListMembers(zip.get(), members); !error.empty()) return error;
  std::size_t index = 0;
  for (int status = unzGoToFirstFile(zip.get()); status == UNZ_OK && index < members.size();
       status = unzGoToNextFile(zip.get()), ++index) {
    const Member& member = members[index];
    if (!MakeParents(root, member.name)) return "the archive member " + Quoted(member.name) + " cannot be unpacked";
    const std::string target = root + "/" + member.name;
    if (member.kind == MemberKind::kFolder) {
      // MakeParents may have made this folder for an earlier file: with "maps/a.xml" listed before
      // "maps/", mkdir ends in EEXIST here and the folder is accepted.
      if (::mkdir(target.c_str(), 0700) != 0 && !(errno == EEXIST && IsFolder(target))) {
        return "the archive member " + Quoted(member.name) + " cannot be unpacked";
      }
      continue;
    }
    if (std::string error = CopyMember(zip.get(), target, member); !error.empty()) return error;
  }
  return {};
}

// ---- rules ----

bool ReadSmallFile(const std::string& path, std::string& content) {
  // An empty file answers true with empty content and is left to the JSON parser. A file of
  // exactly 1 MiB still passes.
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  content = text.str();
  return content.size() <= kMaxRulesSize;
}

// The CRC-32 of a file; false when it cannot be read.
bool FileCrc(const std::string& path, std::uint32_t& crc) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  uLong value = crc32(0L, Z_NULL, 0);
  std::vector<char> block(kCopyBlock);
  // The last read usually comes up short and ends the stream, yet its bytes still count, hence
  // gcount. A file of 150000 bytes is taken as 65536, 65536 and 18928.
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    const std::streamsize got = in.gcount();
    if (got > 0) value = crc32(value, reinterpret_cast<const Bytef*>(block.data()), static_cast<uInt>(got));
  }
  if (in.bad()) return false;
  crc = static_cast<std::uint32_t>(value);
  return true;
}

// A member's text, or false when it is missing (`required`) or not a text.
bool TextMember(const Json::Value& object, const char* name, bool required, std::string& out, std::string& error,
                const std::string& where) {
  // A missing member and an explicit null look alike here. When the member is optional, `out` then
  // keeps the caller's value, which so serves as the default.
  const Json::Value& value = object[name];
  if (value.isNull() && !required) return true;
  if (!value.isString()) {
    error = where + " needs the text " + Quoted(name);
    return false;
  }
  out = value.asString();
  return true;
}

// Both bounds are inclusive: for "maxDuration" 1440 passes and 1441 is refused. `out` changes only
// when a valid number is present, so its value before the call is the default.
bool IntegerMember(const Json::Value& object, const char* name, int minimum, int maximum, int& out,
                   std::string& error, const std::string& where) {
  const Json::Value& value = object[name];
  if (value.isNull()) return true;
  if (!value.isInt() || value.asInt() < minimum || value.asInt() > maximum) {
    error = where + ": " + Quoted(name) + " must be a whole number from " + std::to_string(minimum) + " to " +
            std::to_string(maximum);
    return false;
  }
  out = value.asInt();
  return true;
}

// Checks one entry of "components" and stops at the first mistake, whose text counts components
// from 1. Version, language and component type go into both `descriptor` and `info`, so a change
// to one of them has to reach both.
std::string ReadComponent(const Json::Value& item, std::size_t index, const std::string& folder,
                          PackageComponent& component) {
  const std::string where = "component " + std::to_string(index + 1) + " of the rules";
  // Members are looked up by name below, which JsonCpp allows on an object or null but not on,
  // say, a number or a list.
  if (!item.isObject()) return where + " is not an object";
  std::string error;
  std::string pid, file, kind, version;
  int language = 0, stackVersion = 0;
  // The order matters: component.type has to be read before "file", because its value decides
  // whether the file may be left out. The chain stops at the first failure, so `error` describes
  // that one.
  if (!TextMember(item, "type", true, component.type, error, where) || !TextMember(item, "pid", true, pid, error, where) ||
      !TextMember(item, "file", component.type != "setid", file, error, where) ||
      !TextMember(item, "kind", false, kind, error, where) ||
      !TextMember(item, "version", false, version, error, where) ||
      !IntegerMember(item, "maxDuration", 0, 1440, component.maxDurationMinutes, error, where) ||
      !IntegerMember(item, "language", 0, 0xFFFF, language, error, where) ||
      !IntegerMember(item, "stackVersion", 0, 0x7FFFFFFF, stackVersion, error, where)) {
    return error;
  }
  if (component.type.empty() || component.type.size() >= kDfuComponentNameLength || !IsPlainText(component.type, 64)) {
    return where + ": the type has 1 to " + std::to_string(kDfuComponentNameLength - 1) + " characters";
  }
  const std::optional<int> productId = ParseProductId(pid);
  if (!productId) return where + ": " + Quoted(pid) + " is not a product id";
  component.productId = *productId;
  // A set-id component may come without a file: its handler then writes the set-id (its version
  // text) alone and is handed an empty file path.
  const bool fileless = component.type == "setid" && item["file"].isNull();
  // A "setid" that gives "file": "" is not fileless, since an empty text is not null; it is
  // refused here like any other empty name.
  if (!fileless && !IsSafePackageName(file)) {
    return where + ": the file " + Quoted(file) + " is not a name inside the package";
  }
  if (!fileless && !IsPlainFileBelow(folder, file)) return where + ": the package has no plain file " + Quoted(file);
  // An empty "kind" is treated like a missing one: the type "lang" then becomes a language and
  // other types an image.
  if (kind.empty()) kind = component.type == "lang" ? "language" : "image";
  if (kind != "image" && kind != "language") return where + ": the kind is \"image\" or \"language\"";
  if (version.size() >= kDfuVersionTextLength || !IsPlainText(version, 64)) {
    return where + ": the version has at most " + std::to_string(kDfuVersionTextLength - 1) + " characters";
  }
  const Json::Value& full = item["fullImage"];
  if (!full.isNull() && !full.isBool()) return where + ": \"fullImage\" is true or false";

  // The file has passed IsPlainFileBelow by now, so the checksum is not taken through a link
  // inside the package. Without a file the path stays empty and the CRC 0.
  component.path = fileless ? std::string() : folder + "/" + file;
  std::uint32_t crc = 0;
  if (!fileless && !FileCrc(component.path, crc)) return where + ": the file " + Quoted(file) + " cannot be read";
  const std::int32_t componentType = kind == "image" ? kDfuComponentImage : kDfuComponentLanguage;

  FileDescriptor& descriptor = component.descriptor;
  descriptor.componentType = componentType;
  descriptor.fileName = U16(component.path);
  descriptor.versionText = U16(version);
  descriptor.languageId = language;
  descriptor.fullImage = full.isBool() && full.asBool() ? 1 : 0;
  descriptor.stackVersion = stackVersion;

  DfuDeviceInfo& info = component.info;
  info = DfuDeviceInfo{};
  SetField(info.versionText, U16(version));
  info.languageId = language;
  info.productId = static_cast<std::uint16_t>(component.productId);
  info.crc = crc;
  info.componentType = componentType;
  SetField(info.componentName, U16(component.type));
  return {};
}

// Having no parameters is valid. Lengths are counted in UTF-8 bytes and compared with >=, so the
// longest name accepted has kDfuParameterNameLength - 1 bytes; values follow the same rule with
// their own limit.
std::string ReadParameters(const Json::Value& object, std::vector<DfuParameter>& parameters) {
  if (object.isNull()) return {};
  if (!object.isObject()) return "the rules' \"parameters\" is not an object";
  if (object.size() > kMaxParameters) return "the rules have more than " + std::to_string(kMaxParameters) + " parameters";
  for (const std::string& name : object.getMemberNames()) {
    const Json::Value& value = object[name];
    if (name.empty() || name.size() >= kDfuParameterNameLength || !IsPlainText(name, kDfuParameterNameLength)) {
      return "a parameter name has 1 to " + std::to_string(kDfuParameterNameLength - 1) + " characters";
    }
    if (!value.isString() || value.asString().size() >= kDfuParameterValueLength ||
        !IsPlainText(value.asString(), kDfuParameterValueLength)) {
      return "the parameter " + Quoted(name) + " needs a text of at most " +
             std::to_string(kDfuParameterValueLength - 1) + " characters";
    }
    DfuParameter parameter{};
    SetField(parameter.name, U16(name));
    SetField(parameter.value, U16(value.asString()));
    parameters.push_back(parameter);
  }
  return {};
}

// Records full paths and installs nothing. A map may lie in a subfolder, as just the last part of
// its name has to fit IsKeyMapName: "maps/psmap_0a1f_12.xml" is accepted.
std::string ReadKeyMaps(const Json::Value& list, FirmwarePackage& out) {
  if (list.isNull()) return {};
  if (!list.isArray()) return "the rules' \"keyMaps\" is not a list of file names";
  if (list.size() > kMaxKeyMaps) return "the rules name more than " + std::to_string(kMaxKeyMaps) + " key maps";
  for (const Json::Value& item : list) {
    if (!item.isString()) return "the rules' \"keyMaps\" is not a list of file names";
    const std::string name = item.asString();
    if (!IsSafePackageName(name)) return "the key map " + Quoted(name) + " is not a name inside the package";
    const std::size_t slash = name.rfind('/');
    const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    if (!IsKeyMapName(base)) {
      return "the key map " + Quoted(name) + " is not named psmap_<product id in hexadecimal>_<version>.xml";
    }
    if (!IsPlainFileBelow(out.folder, name)) return "the package has no plain file " + Quoted(name);
    out.keyMaps.push_back(out.folder + "/" + name);
  }
  return {};
}

// Needs out.folder to be set. Components read before a later mistake stay in `out`, so a caller
// has to go by the returned text and not by what the package holds.
std::string ReadRules(FirmwarePackage& out) {
  const std::string rulesPath = out.folder + "/" + kRulesName;
  if (!IsPlainFileBelow(out.folder, kRulesName)) return "the package holds no plain file \"rules.json\"";
  std::string text;
  if (!ReadSmallFile(rulesPath, text)) return "the rules file cannot be read or is larger than 1 MiB";
  Json::Value root;
  std::string parseError;
  if (!Velmora::ParseJson(text, root, &parseError)) return "the rules file is not valid JSON: " + parseError;
  // The lookups by name below need an object, so this test has to come first.
  if (!root.isObject()) return "the rules file does not hold an object";
  if (!root["type"].isString() || root["type"].asString() != "firmware") return "the rules are not of the type \"firmware\"";
  if (!root["version"].isNull() && !root["version"].isString()) return "the rules' \"version\" is not a text";
  // A missing version is null here, which asString turns into an empty text.
  out.version = root["version"].asString();
  const Json::Value& components = root["components"];
  if (!components.isArray() || components.empty()) return "the rules name no components";
  if (components.size() > kMaxComponents) return "the rules name more than " + std::to_string(kMaxComponents) + " components";
  for (Json::ArrayIndex index = 0; index < components.size(); ++index) {
    PackageComponent component;
    if (std::string error = ReadComponent(components[index], index, out.folder, component); !error.empty()) return error;
    out.components.push_back(std::move(component));
  }
  std::string error;
  // Without "keyTable", out.keyTable keeps the value it had before.
  if (!IntegerMember(root, "keyTable", -1, 255, out.keyTable, error, "the rules")) return error;
  if (std::string keyMapError = ReadKeyMaps(root["keyMaps"], out); !keyMapError.empty()) return keyMapError;
  return ReadParameters(root["parameters"], out.parameters);
}

}  // namespace

// temporaryFolder is empty for a package read from a folder, so the user's own files are left
// alone. For an archive, the component and key map paths point into the removed folder, so the
// object has to outlive their use. The error_code form keeps a failed removal from throwing out of
// the destructor.
FirmwarePackage::~FirmwarePackage() {
  if (temporaryFolder.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(temporaryFolder, ignored);
}

// Accepts relative names with "/" between their parts, whether or not such a file exists. Control
// characters, NUL included, are refused along with "\" and ":".
bool IsSafePackageName(const std::string& name) {
  if (name.empty() || name.size() > kMaxNameBytes || name.front() == '/') return false;
  // Bytes that are not UTF-8 do not come back from a round trip (they become U+FFFD).
  if (Velmora::Platform::ToUtf8(Velmora::Platform::ToUtf16(name)) != name) return false;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\' || c == ':' || byte < 0x20 || byte == 0x7F) return false;
  }
  std::size_t from = 0;
  for (;;) {
    // "a/../b" fails at its second part; "a//b" and "a/" fail because they contain an empty part.
    const std::size_t slash = name.find('/', from);
    const std::string part = name.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string::npos) return true;
    from = slash + 1;
  }
}

// `path` may itself be a link, since stat follows it; the checks that refuse links apply to what
// lies below out.folder.
std::string ReadFirmwarePackage(const std::string& path, FirmwarePackage& out) {
  out.components.clear();
  out.parameters.clear();
  if (path.empty() || path.front() != '/') return "a package is named by an absolute path";
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return "there is no package " + Quoted(path);
  if (S_ISDIR(info.st_mode)) {
    out.folder = path;
    while (out.folder.size() > 1 && out.folder.back() == '/') out.folder.pop_back();
  } else if (S_ISREG(info.st_mode)) {
    std::string folder;
    if (!MakeUnpackFolder(folder)) return "no private temporary folder to unpack the package into";
    // Recorded before Unpack runs, so that the destructor also removes the folder after an archive
    // that failed halfway.
    out.temporaryFolder = folder;
    out.folder = folder;
    if (std::string error = Unpack(path, folder); !error.empty()) return error;
  } else {
    return "the package " + Quoted(path) + " is neither a folder nor a file";
  }
  return ReadRules(out);
}

// Takes a bare file name without folders. "psmap_0a1f_12.xml" splits into the product "0a1f" and
// the version "12"; "psmap_0A1F_12.xml" fails because upper-case digits are not accepted.
bool IsKeyMapName(const std::string& name) {
  constexpr std::string_view kPrefix = "psmap_";
  constexpr std::string_view kSuffix = ".xml";
  // The length test comes first so that the prefix and suffix cannot overlap and the subtraction
  // for `middle` cannot wrap below zero.
  if (name.size() <= kPrefix.size() + kSuffix.size() || name.compare(0, kPrefix.size(), kPrefix) != 0 ||
      name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) {
    return false;
  }
  const std::string middle = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  const std::size_t underscore = middle.find('_');
  if (underscore == std::string::npos) return false;
  const std::string product = middle.substr(0, underscore);
  const std::string version = middle.substr(underscore + 1);
  // Answers true for an empty text as well, which is why the return below tests both parts for
  // emptiness. As "_" is no digit, "psmap_0a1f_1_2.xml" fails on its version "1_2".
  const auto all = [](const std::string& text, const char* digits) {
    return text.find_first_not_of(digits) == std::string::npos;
  };
  return !product.empty() && product.size() <= 4 && all(product, "0123456789abcdef") && !version.empty() &&
         version.size() <= 9 && all(version, "0123456789");
}

// Only composes the path, empty when there is no user data folder; InstallKeyMap creates the
// folder.
std::string KeyMapFolder() {
  const std::string data = Velmora::Platform::UserDataFolder();
  return data.empty() ? std::string() : data + "/FWUpgrade";
}

// `installed` receives the bare file name before any check, so it is set on failure too, and the
// returned text alone tells whether the map is in place. A map of the same name is replaced.
std::string InstallKeyMap(const std::string& path, std::string* installed) {
  const std::size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (installed != nullptr) *installed = name;
  if (!IsKeyMapName(name)) return "the key map " + Quoted(name) + " is not named psmap_<product id>_<version>.xml";
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  // An empty file is refused here as well: inserting a stream buffer that yields no characters
  // sets the failure bit on `content`.
  if (!in || !(content << in.rdbuf()) || content.str().size() > kMaxKeyMapSize) {
    return "the key map " + Quoted(name) + " cannot be read or is larger than 1 MiB";
  }
  const std::string folder = KeyMapFolder();
  if (folder.empty() || !Velmora::Platform::MakeFolders(folder, 0700)) {
    return "the key map " + Quoted(name) + " cannot be installed: there is no folder for key maps";
  }
  // Written beside its place and renamed over it, so that a reader never sees half a map.
  const std::string temporary = folder + "/." + name + "." + std::to_string(::getpid()) + ".new";
  // O_TRUNC reuses a leftover of the same name, and O_NOFOLLOW refuses a link in its place. The
  // file lies in the target folder itself, so the rename stays within one file system.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return "the key map " + Quoted(name) + " cannot be installed in " + Quoted(folder);
  const std::string bytes = content.str();
  const bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  const bool closed = ::close(fd) == 0;
  // The result of close counts too, since a write error may show only there; the old map is
  // replaced only when all bytes were taken.
  if (!written || !closed || ::rename(temporary.c_str(), (folder + "/" + name).c_str()) != 0) {
    ::unlink(temporary.c_str());
    return "the key map " + Quoted(name) + " cannot be installed in " + Quoted(folder);
  }
  return {};
}

// Stops at the first map that fails. Those before it stay installed and are already in
// `installed`, which receives a name only after its map succeeded.
std::string InstallKeyMapArchive(const std::string& path, std::vector<std::string>* installed) {
  if (path.empty() || path.front() != '/') return "a settings archive is named by an absolute path";
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return "there is no settings archive " + Quoted(path);
  // Serves here just as the owner of the unpack folder; its destructor clears it on each return
  // below. For a plain folder temporaryFolder stays empty and nothing is removed.
  FirmwarePackage unpacked;  // removes its temporary folder
  std::string folder = path;
  if (S_ISREG(info.st_mode)) {
    if (!MakeUnpackFolder(unpacked.temporaryFolder)) return "no private temporary folder to unpack the archive into";
    folder = unpacked.temporaryFolder;
    if (std::string error = Unpack(path, folder); !error.empty()) return error;
  } else if (!S_ISDIR(info.st_mode)) {
    return "the settings archive " + Quoted(path) + " is neither a folder nor a file";
  }
  std::vector<std::string> maps;
  std::error_code error;
  // Looks at the top level only; maps in subfolders and files with other names are passed over. If
  // the folder cannot be opened, the loop does not run and `error` says so afterwards.
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    if (IsKeyMapName(name) && IsPlainFileBelow(folder, name)) maps.push_back(folder + "/" + name);
  }
  if (error) return "the settings archive " + Quoted(path) + " cannot be read";
  if (maps.empty()) return "the settings archive " + Quoted(path) + " holds no key map";
  // Directory order is unspecified; sorting gives the same order of installation, and of reported
  // names, each time.
  std::sort(maps.begin(), maps.end());
  for (const std::string& map : maps) {
    std::string name;
    if (std::string failure = InstallKeyMap(map, &name); !failure.empty()) return failure;
    if (installed != nullptr) installed->push_back(name);
  }
  return {};
}

// Returns the bare names of the folders it removed. Having no parent folder, or nothing stale in
// it, gives an empty list rather than an error.
std::vector<std::string> RemoveStaleUnpackFolders() {
  std::vector<std::string> removed;
  const std::string parent = UnpackParent();
  if (parent.empty()) return removed;
  std::error_code error;
  std::vector<std::string> stale;
  for (const auto& entry : std::filesystem::directory_iterator(parent, error)) {
    const std::string name = entry.path().filename().string();
    const pid_t owner = UnpackFolderOwner(name);
    // This process may have a package unpacked right now, so its own folders stay. Signal 0 below
    // sends nothing and just probes: EPERM means the process exists under another user, so ESRCH
    // alone counts as gone. If the number has been reused, the folder waits until that process
    // ends.
    if (owner == 0 || owner == ::getpid()) continue;
    // A process that still runs keeps its folder.
    if (::kill(owner, 0) == 0 || errno != ESRCH) continue;
    struct stat info {};
    // lstat: a link in the folder's place is not the manager's, and is never followed.
    if (::lstat((parent + "/" + name).c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) continue;
    // Names are collected first and removed afterwards, so the directory is not changed while it
    // is being iterated.
    stale.push_back(name);
  }
  for (const std::string& name : stale) {
    // remove_all removes links inside as links, never what they point to.
    std::error_code ignored;
    // remove_all reports an error as the largest uintmax_t. Such a folder is left out of the
    // result and can be tried again by a later call.
    if (std::filesystem::remove_all(parent + "/" + name, ignored) != static_cast<std::uintmax_t>(-1)) removed.push_back(name);
  }
  return removed;
}

}  // namespace TrilloSim
