// Loading of the runtime plug-in libraries: every lib*.so of the folders handed over at start-up
// is opened, asked for its plug-ins through the four exports, and each plug-in is initialised
// with the session manager and the host object. A library that cannot be loaded, lacks an export
// or whose plug-ins all fail is logged and skipped; a plug-in whose init fails is dropped.
//
// Plug-in code is always called without any lock of the runtime held.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "trillo/PluginExports.h"
#include "trillo/Session.h"

namespace TrilloSim {

struct LoadedPlugin {
  IPlugin* plugin = nullptr;
  PluginProperties properties{};
  std::string library;  // the file it came from
};

class PluginLoader {
 public:
  PluginLoader();
  ~PluginLoader();
  PluginLoader(const PluginLoader&) = delete;
  PluginLoader& operator=(const PluginLoader&) = delete;

  // Loads the plug-in libraries of the folders (UTF-8 paths) in order, file names in ascending
  // order within a folder. A library already loaded (by its real path) is not loaded again.
  // Returns the number of plug-ins initialised.
  int Load(const std::vector<std::string>& folders, ISessionManager* sessionManager, ISessionManagerInt* host);
  // IPlugin::exit on every plug-in, the last loaded first.
  void ExitAll();
  // releasePlugin of every library, then closes it.
  void ReleaseAll();

  std::vector<LoadedPlugin> Plugins() const;

  // Whether a file may be loaded: a regular file owned by the user or root that nobody else may
  // write. False with `why` set otherwise.
  static bool IsTrustworthy(const std::string& path, std::string* why);

 private:
  struct Library;
  void LoadLibrary(const std::string& path, ISessionManager* sessionManager, ISessionManagerInt* host);
  bool IsLoaded(const std::string& realPath) const;

  std::mutex m_loadLock;      // one Load, ExitAll or ReleaseAll at a time
  mutable std::mutex m_lock;  // guards m_libraries
  std::vector<std::unique_ptr<Library>> m_libraries;
};

}  // namespace TrilloSim
