/*
 * Works out the program's folders and configuration paths, creates temporary folders, and reads a
 * version or product name from the notes of an ELF file. The path functions take a base folder
 * from the platform layer, in some cases create it, and join fixed names to it. The two note
 * readers open a file, walk its section table and search each usable note section for an entry of
 * owner "Velmora". Functions returning int give 0 for success and 1 for failure, those returning
 * bool give true for success, and those returning a path give an empty string on failure.
 */
#include "foundation/Paths.h"
#include "foundation/FileProductName.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem/path.hpp>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <random>
#include <vector>

#include "platform/Folders.h"
#include "platform/Text.h"

namespace Velmora {

namespace {

constexpr char kMakerFolder[] = "Velmora";
constexpr char kProductFolder[] = "Trillo3G";
constexpr char kCommonConfigFile[] = "Trillo.config";
constexpr char kUserConfigFile[] = "TrilloUser.config";
constexpr char kPluginsFolder[] = "Plugins";
constexpr char kDevicesFolder[] = "Devices";
constexpr char kTempParentFolder[] = "VelmoraPivra";
constexpr char kUniqueNameAlphabet[] = "qwertyuioplkjhgfdsazxcvbnm1234567890";

// Writes the output only after the folder is known to exist, so on failure the caller's string
// keeps its old value.
int EnsureFolder(const std::string& candidate, unsigned mode, std::string& folder) {
  if (candidate.empty() || !Platform::MakeFolders(candidate, mode)) return 1;
  folder = candidate;
  return 0;
}

// The folder joined with the components, with forward slashes, as UTF-16.
std::u16string JoinGeneric(const std::string& folder, std::initializer_list<const char*> components) {
  // Without this, an empty base would turn "Plugins" into a relative path that depends on the
  // working directory.
  if (folder.empty()) return {};
  boost::filesystem::path path(folder);
  for (const char* component : components) path /= component;
  return Platform::ToUtf16(path.generic_string());
}

// --- version notes -------------------------------------------------------------------------

bool ReadAt(int fd, std::uint64_t offset, void* buffer, std::size_t size) {
  auto* bytes = static_cast<char*>(buffer);
  // pread may deliver fewer bytes than asked, so the loop advances until the buffer is full.
  while (size > 0) {
    const ssize_t count = pread(fd, bytes, size, static_cast<off_t>(offset));
    if (count < 0 && errno == EINTR) continue;
    // End of file (0) counts as failure too, since the buffer would be only partly filled.
    if (count <= 0) return false;
    bytes += count;
    offset += static_cast<std::uint64_t>(count);
    size -= static_cast<std::size_t>(count);
  }
  return true;
}

// Rounds up to the next multiple: with alignment 4, 5 becomes 8 and 8 stays 8. The alignment must
// not be 0.
std::uint64_t AlignUp(std::uint64_t value, std::uint64_t alignment) { return (value + alignment - 1) / alignment * alignment; }

// The description of the first note of owner "Velmora", `type` and (unless 0) `size` bytes in a
// note section.
std::optional<std::string> NoteInNotes(const std::vector<char>& notes, std::uint64_t alignment, std::uint32_t type,
                                       std::uint32_t size) {
  std::uint64_t offset = 0;
  while (offset + sizeof(Elf64_Nhdr) <= notes.size()) {
    Elf64_Nhdr header;
    std::memcpy(&header, notes.data() + offset, sizeof header);
    const std::uint64_t name = offset + sizeof header;
    // For a note at offset 0 with alignment 4, an 8-byte name and a 16-byte description, the name
    // is at 12, the description at 20 and the next note at 36.
    const std::uint64_t description = name + AlignUp(header.n_namesz, alignment);
    const std::uint64_t next = description + AlignUp(header.n_descsz, alignment);
    // The sizes are 32-bit values added in 64 bits, so the sums cannot wrap. A note that runs past
    // the section ends the search here, and the caller goes on to the next section.
    if (next > notes.size() || next <= offset) return std::nullopt;
    // The 8 bytes are the seven letters and the terminating null. The length is compared first, so
    // memcmp stays inside the name already checked against the section size.
    if (header.n_namesz == 8 && header.n_type == type && (size == 0 || header.n_descsz == size) &&
        std::memcmp(notes.data() + name, "Velmora", 8) == 0) {
      return std::string(notes.data() + description, header.n_descsz);
    }
    offset = next;
  }
  return std::nullopt;
}

// Finds the note of owner "Velmora" and `type` among the note sections of an ELF file of this
// machine's class and byte order. Every offset and size comes from the file and is checked
// against its length first.
std::optional<std::string> ReadVelmoraNote(int fd, std::uint32_t type, std::uint32_t size) {
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  const auto fileSize = static_cast<std::uint64_t>(info.st_size);
  Elf64_Ehdr elf;
  if (fileSize < sizeof elf || !ReadAt(fd, 0, &elf, sizeof elf)) return std::nullopt;
  if (std::memcmp(elf.e_ident, ELFMAG, SELFMAG) != 0 || elf.e_ident[EI_CLASS] != ELFCLASS64) return std::nullopt;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  if (elf.e_ident[EI_DATA] != ELFDATA2LSB) return std::nullopt;
#else
  if (elf.e_ident[EI_DATA] != ELFDATA2MSB) return std::nullopt;
#endif
  // An offset of 0 means the file has no section table. The entry size must match because the
  // table is read as an array of Elf64_Shdr.
  if (elf.e_shoff == 0 || elf.e_shentsize != sizeof(Elf64_Shdr) || elf.e_shoff > fileSize) return std::nullopt;
  std::uint64_t count = elf.e_shnum;
  if (count == 0) {  // more sections than the header field holds: the count is in section 0
    Elf64_Shdr first;
    if (!ReadAt(fd, elf.e_shoff, &first, sizeof first)) return std::nullopt;
    count = first.sh_size;
  }
  // Dividing the remaining bytes, and not multiplying the count, keeps a huge count from
  // overflowing the check.
  if (count > (fileSize - elf.e_shoff) / sizeof(Elf64_Shdr)) return std::nullopt;
  // Caps the buffer allocated for one section at 1 MiB, whatever size the file claims.
  constexpr std::uint64_t kLargestNoteSection = 1 << 20;
  for (std::uint64_t index = 0; index < count; ++index) {
    Elf64_Shdr section;
    if (!ReadAt(fd, elf.e_shoff + index * sizeof section, &section, sizeof section)) return std::nullopt;
    // The offset is tested before the subtraction that follows, which would otherwise wrap for an
    // offset past the end. An unusable section is skipped and does not end the search.
    if (section.sh_type != SHT_NOTE || section.sh_size > kLargestNoteSection || section.sh_offset > fileSize ||
        section.sh_size > fileSize - section.sh_offset) {
      continue;
    }
    std::vector<char> notes(section.sh_size);
    if (!ReadAt(fd, section.sh_offset, notes.data(), notes.size())) continue;
    auto note = NoteInNotes(notes, section.sh_addralign == 8 ? 8 : 4, type, size);
    if (note) return note;
  }
  return std::nullopt;
}

}  // namespace

// The per-user folder is created for its owner alone (0700), while the common one below can be
// read by other users (0755).
int GetLocalAppDataFolder(std::string& folder) { return EnsureFolder(Platform::LocalAppDataFolder(), 0700, folder); }

int GetCommonAppDataFolder(std::string& folder) { return EnsureFolder(Platform::CommonAppDataFolder(), 0755, folder); }

int GetExecutableFolder(std::u16string& folder) {
  const std::string found = Platform::ExecutableFolder();
  if (found.empty()) return 1;
  folder = Platform::ToUtf16(found);
  return 0;
}

int GetExecutablePath(std::string& path) {
  std::string found = Platform::ExecutablePath();
  if (found.empty()) return 1;
  path = std::move(found);
  return 0;
}

std::u16string GetExecutableFolderPath() { return JoinGeneric(Platform::ExecutableFolder(), {}); }

std::u16string GetPluginsFolder() { return JoinGeneric(Platform::ExecutableFolder(), {kPluginsFolder}); }

std::u16string GetDevicesFolder() { return JoinGeneric(Platform::ExecutableFolder(), {kDevicesFolder}); }

// Has a side effect: the common data folder is created if needed. The subfolders and the file
// itself are only named, so the caller must not expect them to exist.
std::u16string GetDefaultConfigFilePath() {
  std::string folder;
  if (GetCommonAppDataFolder(folder) != 0) return {};
  return JoinGeneric(folder, {kMakerFolder, kProductFolder, kCommonConfigFile});
}

// The user file lies directly in the maker folder, without the product folder that the common file
// has.
std::u16string GetUserConfigFilePath() {
  std::string folder;
  if (GetLocalAppDataFolder(folder) != 0) return {};
  return JoinGeneric(folder, {kMakerFolder, kUserConfigFile});
}

bool GetTempFolder(std::string& folder) {
  const std::string parent = Platform::PrivateTempParent();
  if (parent.empty()) return false;
  folder = parent + "/";
  return true;
}

// Creates a new folder of mode 0700 under a private parent and returns its path. The output is
// written only after mkdir succeeds.
bool CreateUniqueTempFolder(std::string& folder) {
  std::string temporary;
  if (!GetTempFolder(temporary)) return false;
  const std::string parent = temporary + kTempParentFolder;
  if (!Platform::MakePrivateFolder(parent)) return false;
  // The name is a random ordering of the whole alphabet, so it has 36 characters and no slash or
  // dot.
  std::string name = kUniqueNameAlphabet;
  try {
    std::random_device source;
    std::mt19937 generator(source());
    std::shuffle(name.begin(), name.end(), generator);
  } catch (const std::exception&) {  // no random source available
    return false;
  }
  const std::string created = parent + "/" + name;
  // mkdir fails on an existing name, so a folder prepared by anyone else is never taken over.
  if (mkdir(created.c_str(), 0700) != 0) return false;
  folder = created;
  return true;
}

// The buffer must hold kFileNameBufferSize bytes. "/usr/lib/" gives "lib", "abc" stays "abc", and
// "/" stays "/" because the last character is never stripped. A null path gives an empty string.
void GetFileNameFromPath(char* buffer, const char* path) {
  if (buffer == nullptr) return;
  buffer[0] = '\0';
  if (path == nullptr) return;
  std::string_view text(path);
  while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
  const auto slash = text.find_last_of('/');
  if (slash != std::string_view::npos && text.size() > 1) text.remove_prefix(slash + 1);
  const std::string_view name = Platform::Utf8Prefix(text, kFileNameBufferSize - 1);
  std::memcpy(buffer, name.data(), name.size());
  buffer[name.size()] = '\0';
}

// The default is stored first, so each early return below leaves it in place.
void GetFileVersion(std::string& version, const char* file, const char* defaultVersion) {
  version = defaultVersion != nullptr ? defaultVersion : "";
  if (file == nullptr) return;
  // O_NONBLOCK: a named pipe in a listed folder must not stall the caller.
  const int fd = open(file, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return;
  // Type 1 with exactly 16 bytes: the four 32-bit numbers of the version.
  const std::optional<std::string> found = ReadVelmoraNote(fd, 1, 16);
  close(fd);
  if (!found || found->size() != 16) return;
  std::uint32_t parts[4];
  std::memcpy(parts, found->data(), sizeof parts);
  version = std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]) + "." +
            std::to_string(parts[3]);
}

bool GetFileProductName(std::string& name, const char* file) {
  name.clear();
  if (file == nullptr) return false;
  const int fd = open(file, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  // A size of 0 switches off the length test, as a name can have any length.
  const std::optional<std::string> found = ReadVelmoraNote(fd, 2, 0);
  close(fd);
  if (!found) return false;
  // The text up to its terminating null.
  name = found->substr(0, found->find('\0'));
  // A note that holds only an empty text counts as no name.
  return !name.empty();
}

}  // namespace Velmora
