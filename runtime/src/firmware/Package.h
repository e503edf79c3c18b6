// A firmware update package as the simulated firmware-update manager reads it: a folder holding
// "rules.json" and the files the rules name, or a zip archive of such a folder. The rules become
// the records handed to a handler library: one FileDescriptor and one DfuDeviceInfo per component,
// and one DfuParameter per entry of "parameters" (runtime/README.md, "Firmware updates").
//
// Everything in a package comes from outside: a bad rules file, a file name that leaves the
// package, a link, an archive member with an unsafe name refuse the whole package before any of
// it is used. A zip is unpacked only into a private temporary folder, removed with the package; a
// folder that a killed process left is removed by RemoveStaleUnpackFolders.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "trillo/Firmware.h"

namespace TrilloSim {

struct PackageComponent {
  std::string type;             // the rules' component type: "usb", "lang", "tuning", ...
  int productId = 0;
  int maxDurationMinutes = 0;   // 0: not given
  std::string path;             // the component's file (UTF-8, absolute); "" for a set-id without one
  FileDescriptor descriptor;    // fileName is `path`
  DfuDeviceInfo info{};         // productId, crc, componentType, componentName, version, language
};

struct FirmwarePackage {
  FirmwarePackage() = default;
  ~FirmwarePackage();
  FirmwarePackage(const FirmwarePackage&) = delete;
  FirmwarePackage& operator=(const FirmwarePackage&) = delete;

  std::string folder;           // where "rules.json" and the files are
  std::string temporaryFolder;  // the unpacked copy of a zip (removed with the package), or ""
  std::string version;          // the rules' "version"
  std::vector<PackageComponent> components;  // in the rules' order, at least one
  std::vector<DfuParameter> parameters;
  int keyTable = -1;            // the rules' "keyTable": the handlers' key-table index, -1 none
  // The rules' "keyMaps": the persistent-store key maps the package carries (absolute paths), each
  // named "psmap_<product id in hexadecimal>_<version>.xml".
  std::vector<std::string> keyMaps;
};

// Reads the package at `path` (UTF-8). Answers "" and fills `out`, or the sentence that says why
// the package is refused (then nothing of it is kept).
std::string ReadFirmwarePackage(const std::string& path, FirmwarePackage& out);

// Whether `name` may name a file inside a package: valid UTF-8, relative, "/"-separated, no empty,
// "." or ".." component, no backslash, no drive letter or other colon, no control character.
bool IsSafePackageName(const std::string& name);

// Whether a file's name (without folder) names a key map: "psmap_" 1 to 4 lower-case hexadecimal
// digits "_" 1 to 9 decimal digits ".xml".
bool IsKeyMapName(const std::string& name);

// The folder the Bluetooth handler reads key maps from (<user data>/FWUpgrade); "" when there is
// no user data folder.
std::string KeyMapFolder();

// Copies the key map at `path` into KeyMapFolder() under its own name (replacing one of that name
// at once, never half written); its name into `installed`. "" or why it cannot be installed.
std::string InstallKeyMap(const std::string& path, std::string* installed);

// Installs every key map at the root of a settings archive (a folder, or a zip checked as a
// package is) with InstallKeyMap; their names into `installed`. "" or why not (an archive with no
// key map is refused).
std::string InstallKeyMapArchive(const std::string& path, std::vector<std::string>* installed);

// Removes the unpack folders that processes which no longer run left behind (a run killed before
// its package was removed); only folders of the names the manager gives, never a link. Their names.
std::vector<std::string> RemoveStaleUnpackFolders();

}  // namespace TrilloSim
