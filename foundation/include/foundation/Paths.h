// Where the program's folders and configuration files are, private temporary folders, and
// file versions. Paths are UTF-8 (narrow) or UTF-16 (wide) renderings of the same name: no
// character is ever dropped or narrowed on the way. Wide results use forward slashes only.
// Nothing here keeps state or throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Velmora {

// The per-user local application-data folder (see platform/Folders.h), created when missing.
// 0 ok, 1 failure (folder unknown or not creatable); `folder` is untouched on failure.
int GetLocalAppDataFolder(std::string& folder);
// The all-users application-data folder, created when missing. 0 ok, 1 failure.
int GetCommonAppDataFolder(std::string& folder);
// The program's folder. 0 ok, 1 failure.
int GetExecutableFolder(std::u16string& folder);
// The program file's full name. 0 ok, 1 failure.
int GetExecutablePath(std::string& path);

// The program's folder; "" when unknown.
std::u16string GetExecutableFolderPath();
// <program folder>/Plugins and <program folder>/Devices, not checked for existence; "" when the
// program's folder is unknown (never a path relative to the current directory).
std::u16string GetPluginsFolder();
std::u16string GetDevicesFolder();
// <all-users folder>/Velmora/Trillo3G/Trillo.config; "" when the folder cannot be determined.
std::u16string GetDefaultConfigFilePath();
// <per-user folder>/Velmora/TrilloUser.config; "" when the folder cannot be determined.
std::u16string GetUserConfigFilePath();

// The user's private temporary folder with a trailing "/": the private temporary parent in the
// per-user run folder (mode 0700, owned by the user), never a folder shared with other users.
// True when a folder was returned.
bool GetTempFolder(std::string& folder);
// Creates <temporary folder>VelmoraPivra/<name>, mode 0700, where <name> is the 36 characters
// "qwertyuioplkjhgfdsazxcvbnm1234567890" in random order. False when the folder cannot be made
// or already existed. Nothing removes it later.
bool CreateUniqueTempFolder(std::string& folder);

// The size of the buffer GetFileNameFromPath fills.
inline constexpr std::size_t kFileNameBufferSize = 260;
// Copies the path's last component into `buffer` (kFileNameBufferSize bytes): at most 259
// bytes, cut on a UTF-8 character boundary, always terminated. Trailing "/" are ignored.
void GetFileNameFromPath(char* buffer, const char* path);

// `version` = "a.b.c.d" from the file's version note (VLM_FILE_VERSION below), else
// `defaultVersion` ("" when null). Only ELF files of this machine's kind can carry the note.
void GetFileVersion(std::string& version, const char* file, const char* defaultVersion);

// The layout of the version note: an ELF note of owner "Velmora", type 1, four numbers.
struct FileVersionNote {
  std::uint32_t nameSize;
  std::uint32_t descriptionSize;
  std::uint32_t type;
  char name[8];
  std::uint32_t version[4];
};
static_assert(sizeof(FileVersionNote) == 36, "ELF note layout");

}  // namespace Velmora

// Stamps the version that GetFileVersion reports into the program or library whose source
// holds this line (once per binary, at namespace scope).
#define VLM_FILE_VERSION(major, minor, build, revision)                                        \
  [[gnu::used, gnu::section(".note.velmora.version"), gnu::aligned(4)]] static const          \
      ::Velmora::FileVersionNote vlm_file_version_note_ = {                                     \
          8, 16, 1, {'V', 'e', 'l', 'm', 'o', 'r', 'a', '\0'}, {major, minor, build, revision}}
