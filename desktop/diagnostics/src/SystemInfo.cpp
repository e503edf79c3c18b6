/*
 * Answers questions about the machine and its user, such as model, system, processor, sound card,
 * boot time and locale, mostly from text under /sys, /proc and /etc. Small helpers read one value
 * each as an optional string, and an absent value sends the getter on to its next source. File
 * paths go through MachinePath, while uname and gethostname are asked only when IsRunningMachine
 * agrees. Most getters convert to UTF-16 at the very end and return false when no source answered.
 * The getters keep no state between calls, so their order does not matter.
 */
#include "diagnostics/SystemInfo.h"

#include <grp.h>
#include <pwd.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>

#include "diagnostics/MachineRoot.h"
#include "foundation/Paths.h"
#include "foundation/Products.h"
#include "platform/Text.h"

namespace Velmora {

namespace {

using Platform::ToUtf16;

std::optional<std::string> Dmi(const char* name) { return ReadAttribute(MachinePath("/sys/class/dmi/id/") + name); }

std::optional<std::string> KernelValue(const char* name) {
  return ReadAttribute(MachinePath("/proc/sys/kernel/") + name);
}

// A field of uname, asked only of the running machine.
std::optional<std::string> Uname(std::string (*field)(const utsname&)) {
  utsname names{};
  // uname describes the kernel this process runs on, so it cannot answer for files that belong to
  // some other machine.
  if (!IsRunningMachine() || uname(&names) != 0) return std::nullopt;
  std::string value = field(names);
  // An empty field counts as absent, so callers need to test only the optional.
  if (value.empty()) return std::nullopt;
  return value;
}

std::optional<std::string> Architecture() {
  if (auto arch = KernelValue("arch")) return arch;
  return Uname([](const utsname& names) { return std::string(names.machine); });
}

std::optional<std::string> KernelRelease() {
  if (auto release = KernelValue("osrelease")) return release;
  return Uname([](const utsname& names) { return std::string(names.release); });
}

// Absent and empty parts leave no stray comma: {"A", nullopt, "B"} gives "A, B", and no usable
// part gives an empty string.
std::string JoinNonEmpty(std::initializer_list<std::optional<std::string>> parts) {
  std::string text;
  for (const auto& part : parts) {
    if (!part || part->empty()) continue;
    if (!text.empty()) text += ", ";
    text += *part;
  }
  return text;
}

// os-release: KEY=VALUE lines; values may be quoted and carry backslash escapes.
std::map<std::string, std::string> ParseOsRelease(const std::string& text) {
  std::map<std::string, std::string> values;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    line = Trim(line);
    const std::size_t equals = line.find('=');
    if (line.empty() || line[0] == '#' || equals == std::string::npos) continue;
    std::string value = line.substr(equals + 1);
    // The length test keeps a value that is a single quote character from serving as both its
    // opening and its closing quote.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      std::string unquoted;
      for (std::size_t i = 1; i + 1 < value.size(); ++i) {
        // A backslash is dropped and the character after it kept, so "a\"b" in quotes yields a"b.
        // The bound i + 2 keeps the closing quote from being taken as the escaped character; a
        // backslash right before it stays as text.
        if (value[i] == '\\' && i + 2 < value.size()) ++i;
        unquoted += value[i];
      }
      value = unquoted;
    }
    // A key that occurs twice ends up with its last value.
    values[line.substr(0, equals)] = value;
  }
  return values;
}

// The "key : value" fields of the first processor in /proc/cpuinfo.
std::map<std::string, std::string> FirstProcessor(const std::string& text) {
  std::map<std::string, std::string> fields;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (Trim(line).empty()) {
      // Blank lines before the first field are skipped; the first one after it ends the
      // processor's block, so later processors are not read.
      if (!fields.empty()) break;
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    // The split is at the first colon, so a value may hold more of them. emplace keeps the first
    // value of a repeated key, unlike the assignment in ParseOsRelease.
    fields.emplace(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
  }
  return fields;
}

std::optional<std::string> Field(const std::map<std::string, std::string>& fields, const char* name) {
  auto it = fields.find(name);
  // A key with nothing after its colon counts as missing, which lets getProcessorInfo go on to the
  // next candidate.
  if (it == fields.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

// Whether ALSA card <number> is one of the maker's USB devices (usbid "vvvv:pppp").
bool IsMakersCard(const std::string& number) {
  const std::optional<std::string> usbId = ReadAttribute(MachinePath("/proc/asound/card" + number + "/usbid"));
  if (!usbId || usbId->size() < 4) return false;
  const std::string vendorText = usbId->substr(0, 4);
  char* end = nullptr;
  const long vendor = std::strtol(vendorText.c_str(), &end, 16);
  // All four characters must be hexadecimal: "12G4" stops at the G, leaves *end non-null and is
  // rejected.
  return end != vendorText.c_str() && *end == '\0' && vendor == VLM_USB_VENDOR_ID;
}

}  // namespace

// Both strings are input as well as output. When the firmware names a manufacturer or product they
// are overwritten, and platform may become empty; otherwise text the caller passed in is kept and
// only empty strings are filled. The result is then true if either holds something.
bool SystemInfo::getComputerModel(std::u16string& model, std::u16string& platform) {
  const std::optional<std::string> arch = Architecture();
  const std::optional<std::string> manufacturer = Dmi("sys_vendor");
  const std::optional<std::string> product = Dmi("product_name");
  if (manufacturer || product) {
    model = ToUtf16(JoinNonEmpty({manufacturer, product}));
    platform = arch ? ToUtf16(*arch + "-based PC") : std::u16string();
    return true;
  }
  // Boards whose firmware fills no system fields still name the board.
  if (model.empty()) {
    if (auto boardVendor = Dmi("board_vendor")) model = ToUtf16(JoinNonEmpty({boardVendor, Dmi("board_name")}));
  }
  if (platform.empty() && arch) platform = ToUtf16(*arch + "-based PC");
  return !platform.empty() || !model.empty();
}

// The name comes from the first source that has one: PRETTY_NAME, NAME with VERSION, then the
// kernel's own name. On false neither string is touched; on true version may still be empty,
// because a missing kernel release is no failure.
bool SystemInfo::getOsInfo(std::u16string& name, std::u16string& version) {
  std::optional<std::string> release = ReadWholeFile(MachinePath("/etc/os-release"), 64u << 10);
  if (!release) release = ReadWholeFile(MachinePath("/usr/lib/os-release"), 64u << 10);
  std::string text;
  if (release) {
    const auto values = ParseOsRelease(*release);
    auto value = [&values](const char* key) -> std::optional<std::string> {
      auto it = values.find(key);
      if (it == values.end() || it->second.empty()) return std::nullopt;
      return it->second;
    };
    if (auto pretty = value("PRETTY_NAME")) {
      text = *pretty;
    } else if (auto osName = value("NAME")) {
      // NAME=Foo with VERSION=1.2 gives "Foo 1.2"; without VERSION it is just "Foo".
      text = *osName + (value("VERSION") ? " " + *value("VERSION") : std::string());
    }
  }
  if (text.empty()) {
    auto osType = KernelValue("ostype");
    if (!osType) osType = Uname([](const utsname& names) { return std::string(names.sysname); });
    if (!osType) return false;
    text = *osType;
  }
  name = ToUtf16(text);
  const std::optional<std::string> kernel = KernelRelease();
  version = kernel ? ToUtf16(*kernel) : std::u16string();
  return true;
}

bool SystemInfo::getProcessorInfo(std::u16string& text) {
  const std::optional<std::string> cpuinfo = ReadWholeFile(MachinePath("/proc/cpuinfo"));
  if (!cpuinfo) return false;
  const auto fields = FirstProcessor(*cpuinfo);
  if (fields.empty()) return false;
  // The caption starts as the bare architecture and is extended only if all three numbers are
  // present, for example to "x86_64 Family 6 Model 10 Stepping 2".
  std::optional<std::string> caption = Architecture();
  const auto family = Field(fields, "cpu family");
  const auto model = Field(fields, "model");
  const auto stepping = Field(fields, "stepping");
  if (family && model && stepping) {
    caption = (caption ? *caption + " " : std::string()) + "Family " + *family + " Model " + *model + " Stepping " +
              *stepping;
  }
  // The key that holds the processor's name differs between architectures, so the known ones are
  // tried in turn.
  std::optional<std::string> processorName = Field(fields, "model name");
  if (!processorName) processorName = Field(fields, "Processor");
  if (!processorName) processorName = Field(fields, "cpu model");
  text = ToUtf16(JoinNonEmpty({caption, processorName, Field(fields, "vendor_id")}));
  return true;
}

// Reports the first card that is not one of the maker's own devices and has a caption. If every
// card is skipped, the result is false and text stays as it was.
bool SystemInfo::getSoundCardInfo(std::u16string& text) {
  const std::optional<std::string> cards = ReadWholeFile(MachinePath("/proc/asound/cards"), 256u << 10);
  if (!cards) return false;
  // " 0 [PCH            ]: HDA-Intel - HDA Intel PCH" starts each card; its next line is indented.
  std::istringstream lines(*cards);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream head(line);
    std::string number;
    // Only a line whose first word is all digits starts a card. This passes over the indented
    // second lines, and also the line shown when there are no cards.
    if (!(head >> number) || number.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::size_t open = line.find('[');
    const std::size_t close = line.find("]:");
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    if (IsMakersCard(number)) continue;
    // The search begins after the bracket, so a dash inside the card's id cannot match. The sample
    // line above gives "HDA Intel PCH"; without " - " the caption would be the id, "PCH".
    const std::size_t dash = line.find(" - ", close);
    std::string caption = Trim(dash != std::string::npos ? line.substr(dash + 3) : line.substr(open + 1, close - open - 1));
    if (caption.empty()) continue;
    text = ToUtf16(caption);
    return true;
  }
  return false;
}

bool SystemInfo::getHostName(std::u16string& name) {
  std::optional<std::string> host = KernelValue("hostname");
  if (!host && IsRunningMachine()) {
    std::array<char, 256> buffer{};
    // The array starts zeroed and its last byte is withheld from the call, so even a cut name ends
    // in a null.
    if (gethostname(buffer.data(), buffer.size() - 1) == 0 && buffer[0] != '\0') host = std::string(buffer.data());
  }
  if (!host) return false;
  name = ToUtf16(*host);
  return true;
}

// Decides from its arguments alone, without asking the system. User 0 is an administrator at once;
// anyone else needs one of the three named groups, either through a group id the process holds or
// through the member list in the file.
bool IsAdministratorAccount(unsigned userId, const std::string& userName, const std::vector<unsigned>& groupIds,
                            const std::string& groupFile) {
  if (userId == 0) return true;
  // /etc/group: name:password:gid:member,member,...
  std::istringstream lines(groupFile);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> fields;
    std::istringstream parts(line);
    std::string field;
    while (std::getline(parts, field, ':')) fields.push_back(field);
    // Three fields are enough for the id test: "wheel:x:10:" splits into just three, as nothing
    // follows the last colon. The member test further down needs the fourth.
    if (fields.size() < 3) continue;
    if (fields[0] != "sudo" && fields[0] != "wheel" && fields[0] != "admin") continue;
    char* end = nullptr;
    const unsigned long gid = std::strtoul(fields[2].c_str(), &end, 10);
    if (end != fields[2].c_str() && *end == '\0') {
      for (unsigned id : groupIds) {
        if (id == gid) return true;
      }
    }
    // An empty name must not be compared, since an empty entry in the member list would match it.
    if (fields.size() < 4 || userName.empty()) continue;
    std::istringstream members(fields[3]);
    std::string member;
    while (std::getline(members, member, ',')) {
      if (Trim(member) == userName) return true;
    }
  }
  return false;
}

// Collects the effective user, the user's name and the group ids of this process, then leaves the
// decision to IsAdministratorAccount.
bool SystemInfo::isUserAdministrator() {
  const uid_t userId = geteuid();
  std::string userName;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(userId, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    // pw_name points into buffer, so the name is copied while the buffer lives. If the lookup
    // fails the name stays empty and only the group ids can match.
    userName = found->pw_name;
  }
  // The effective group goes in by hand because POSIX leaves open whether getgroups includes it.
  std::vector<unsigned> groupIds{static_cast<unsigned>(getegid())};
  const int count = getgroups(0, nullptr);
  if (count > 0) {
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    // The first call only asked for the count. If this one fails it returns -1, and the loop below
    // adds nothing.
    const int read = getgroups(count, groups.data());
    for (int i = 0; i < read; ++i) groupIds.push_back(static_cast<unsigned>(groups[static_cast<std::size_t>(i)]));
  }
  const std::string groupFile = ReadWholeFile(MachinePath("/etc/group")).value_or(std::string());
  return IsAdministratorAccount(static_cast<unsigned>(userId), userName, groupIds, groupFile);
}

bool SystemInfo::getLastRebootTime(std::int64_t& milliseconds) {
  if (auto stat = ReadWholeFile(MachinePath("/proc/stat"))) {
    std::istringstream lines(*stat);
    std::string line;
    while (std::getline(lines, line)) {
      // rfind with position 0 tests for a prefix without searching the rest of the line.
      if (line.rfind("btime ", 0) != 0) continue;
      char* end = nullptr;
      const long long seconds = std::strtoll(line.c_str() + 6, &end, 10);
      if (end != line.c_str() + 6 && seconds > 0) {
        // btime is in seconds since the epoch, the result in milliseconds: 1000 becomes 1000000.
        milliseconds = static_cast<std::int64_t>(seconds) * 1000;
        return true;
      }
    }
  }
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  double upSeconds = 0;
  // The file holds two numbers and strtod stops at the blank after the first: "90.5 12.0" gives
  // 90.5 seconds, so 90500 ms are taken from the current time.
  if (auto uptime = ReadAttribute(MachinePath("/proc/uptime"))) upSeconds = std::strtod(uptime->c_str(), nullptr);
  if (upSeconds <= 0) {
    timespec sinceBoot{};
    // CLOCK_BOOTTIME also counts time spent suspended, which a boot time worked out from the
    // uptime needs. Only whole seconds are used here.
    if (clock_gettime(CLOCK_BOOTTIME, &sinceBoot) == 0) upSeconds = static_cast<double>(sinceBoot.tv_sec);
  }
  milliseconds = now - static_cast<std::int64_t>(upSeconds * 1000.0);
  return true;
}

bool SystemInfo::getAppVersion(std::string& out, const std::string& defaultVersion) {
  // Set before the lookup, so out holds the default when the executable's path cannot be found and
  // the result is false.
  out = defaultVersion;
  std::string path;
  if (GetExecutablePath(path) != 0) return false;
  GetFileVersion(out, path.c_str(), defaultVersion.c_str());
  return true;
}

bool SystemInfo::getDisplayVersion(std::string& out, const std::string& defaultVersion) {
  out = defaultVersion;
  return false;
}

// "de_DE.UTF-8@euro" is cut at the dot to "de_DE" and becomes "de-DE". "C.UTF-8" is cut to "C" and
// gives an empty string, which GetUserLocaleName turns into its default.
std::string LocaleNameFromPosix(const std::string& value) {
  // language[_territory][.codeset][@modifier]
  const std::string name = value.substr(0, value.find_first_of(".@"));
  if (name.empty() || name == "C" || name == "POSIX") return {};
  std::string result = name;
  const std::size_t underscore = result.find('_');
  if (underscore != std::string::npos) result[underscore] = '-';
  return result;
}

std::u16string GetUserLocaleName() {
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(variable);
    // A variable that is set but empty is passed over like an unset one, so the next in line is
    // asked.
    if (value == nullptr || value[0] == '\0') continue;
    const std::string name = LocaleNameFromPosix(value);
    // A set variable decides, as the C library's precedence has it: "C" means the default.
    return name.empty() ? u"en-US" : ToUtf16(name);
  }
  return u"en-US";
}

}  // namespace Velmora
