/*
 * Finds plug-in libraries in given folders, loads them, initialises their plug-ins and later shuts
 * them down in reverse order. Load filters the files and hands each remaining one to LoadLibrary,
 * which keeps the library only if at least one plug-in initialised. ExitAll then calls the
 * plug-ins' exit, and ReleaseAll releases and closes the libraries, so ExitAll has to come first.
 * m_loadLock serialises these long operations, while m_lock guards the list only briefly and is
 * not held during calls into a plug-in. Where both are needed, m_loadLock is taken first.
 */
#include "PluginLoader.h"

#include <dirent.h>
#include <dlfcn.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "Model.h"
#include "foundation/Log.h"
#include "platform/Folders.h"

namespace TrilloSim {

namespace {

// More plug-ins than this in one library is taken as a broken count.
constexpr int kMaxPluginsPerLibrary = 64;

// Gives one name per file, with symbolic links resolved, so that a library reached by two paths is
// recognised as the same. Empty when the path cannot be resolved, which Load treats as a file to
// skip.
std::string RealPath(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return {};
  return resolved;
}

// The file this code was loaded from, so that the runtime does not load itself as a plug-in.
std::string OwnLibrary() { return Velmora::Platform::ModulePath(reinterpret_cast<const void*>(&OwnLibrary)); }

// The length test demands something between prefix and suffix: "lib.so" has 6 characters and
// fails, "liba.so" has 7 and passes. A versioned name such as "liba.so.1" does not end in ".so"
// and fails.
bool IsPluginFileName(const std::string& name) {
  return name.size() > 6 && name.compare(0, 3, "lib") == 0 && name.compare(name.size() - 3, 3, ".so") == 0;
}

// Records come from code we do not control: make sure every text ends inside its field.
template <std::size_t N>
void Terminate(char16_t (&field)[N]) {
  field[N - 1] = 0;
}

// Must run before a text is read as a zero-terminated string, as getPlugin's key and the display
// name are. A text field added to the record needs a line here.
void TerminateAll(PluginProperties& properties) {
  Terminate(properties.displayName);
  Terminate(properties.key);
  Terminate(properties.category);
  Terminate(properties.versionDigit);
  Terminate(properties.processName);
}

}  // namespace

// One open library. `path` is the resolved path that IsLoaded compares, and `plugins` holds only
// those whose init returned 0, in that order; it is not empty once the library is in m_libraries.
struct PluginLoader::Library {
  void* handle = nullptr;
  std::string path;
  ReleasePluginFunction releasePlugin = nullptr;
  std::vector<LoadedPlugin> plugins;
};

PluginLoader::PluginLoader() = default;

// exit is called on objects that belong to the libraries, so it has to run before they are
// released and closed.
PluginLoader::~PluginLoader() {
  ExitAll();
  ReleaseAll();
}

// Checked before dlopen, because opening a library already runs its initialisers. `why` must not
// be null and is written only when the result is false. The owner must be root or the effective
// user. Mode 0755 passes the last test, while 0664 fails because the group may write.
bool PluginLoader::IsTrustworthy(const std::string& path, std::string* why) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    *why = std::string("cannot be examined: ") + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(info.st_mode)) {
    *why = "is not a regular file";
    return false;
  }
  if (info.st_uid != 0 && info.st_uid != ::geteuid()) {
    *why = "belongs to another user";
    return false;
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    *why = "may be written by other users";
    return false;
  }
  return true;
}

// Takes m_lock itself, so it must not be called with that lock held.
bool PluginLoader::IsLoaded(const std::string& realPath) const {
  std::lock_guard<std::mutex> lock(m_lock);
  for (const auto& library : m_libraries) {
    if (library->path == realPath) return true;
  }
  return false;
}

// Returns the number of plug-ins added: 3 before and 5 after give 2. m_loadLock is held
// throughout, which keeps other loads out of that difference; it also means that a plug-in must
// not cause a call to Load, ExitAll or ReleaseAll from its init.
int PluginLoader::Load(const std::vector<std::string>& folders, ISessionManager* sessionManager,
                       ISessionManagerInt* host) {
  std::lock_guard<std::mutex> loadLock(m_loadLock);
  const std::string own = OwnLibrary();
  std::size_t before = 0;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    for (const auto& library : m_libraries) before += library->plugins.size();
  }
  for (const auto& folder : folders) {
    DIR* directory = ::opendir(folder.c_str());
    if (directory == nullptr) {
      VLM_LOG_WARNING("Plugin folder cannot be read: " << folder << ": " << std::strerror(errno));
      continue;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(directory)) {
      if (IsPluginFileName(entry->d_name)) names.emplace_back(entry->d_name);
    }
    ::closedir(directory);
    // readdir promises no order; sorting makes the order of initialisation within a folder
    // repeatable. The folders themselves are taken in the caller's order.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      const std::string path = folder + "/" + name;
      const std::string real = RealPath(path);
      // When the same file turns up in several folders, the first one that loads it wins and later
      // ones are passed over.
      if (real.empty() || real == own || IsLoaded(real)) continue;
      std::string why;
      if (!IsTrustworthy(real, &why)) {
        VLM_LOG_ERROR("Plugin library skipped, it " << why << ": " << real);
        continue;
      }
      LoadLibrary(real, sessionManager, host);
    }
  }
  std::size_t after = 0;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    for (const auto& library : m_libraries) after += library->plugins.size();
  }
  return static_cast<int>(after - before);
}

// RTLD_NOW makes unresolved functions fail here instead of at their first call, and RTLD_LOCAL
// keeps the library's symbols from resolving references in libraries loaded later.
void PluginLoader::LoadLibrary(const std::string& path, ISessionManager* sessionManager, ISessionManagerInt* host) {
  // RTLD_NODELETE: a plug-in may leave a thread or a registration behind; its code stays mapped.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (handle == nullptr) {
    const char* error = ::dlerror();
    VLM_LOG_ERROR("Plugin library cannot be loaded: " << path << ": " << (error != nullptr ? error : "?"));
    return;
  }
  auto getCount = reinterpret_cast<GetPluginCountFunction>(::dlsym(handle, kGetPluginCountName));
  auto getProperties = reinterpret_cast<GetPluginPropertiesFunction>(::dlsym(handle, kGetPluginPropertiesName));
  auto getPlugin = reinterpret_cast<GetPluginFunction>(::dlsym(handle, kGetPluginName));
  auto releasePlugin = reinterpret_cast<ReleasePluginFunction>(::dlsym(handle, kReleasePluginName));
  if (getCount == nullptr || getProperties == nullptr || getPlugin == nullptr || releasePlugin == nullptr) {
    VLM_LOG_DEBUG("Not a plugin library (an export is missing): " << path);
    ::dlclose(handle);
    return;
  }

  auto library = std::make_unique<Library>();
  library->handle = handle;
  library->path = path;
  library->releasePlugin = releasePlugin;
  bool createdAny = false;
  try {
    int count = getCount();
    if (count <= 0 || count > kMaxPluginsPerLibrary) {
      VLM_LOG_ERROR("Plugin library skipped, it reports " << count << " plugins: " << path);
      // A bad count skips the loop, and the empty library is then closed by the common path below.
      count = 0;
    }
    for (int index = 0; index < count; ++index) {
      // Fresh and zeroed for each index, so that fields a plug-in leaves unset do not show values
      // of the previous one.
      PluginProperties properties{};
      if (getProperties(&properties, index) == nullptr) {
        VLM_LOG_ERROR("Plugin " << index << " of " << path << " has no properties; skipped");
        continue;
      }
      TerminateAll(properties);
      IPlugin* plugin = nullptr;
      getPlugin(properties.key, &plugin);
      if (plugin == nullptr) {
        VLM_LOG_ERROR("Plugin " << index << " of " << path << " was not handed out; skipped");
        continue;
      }
      // Remembers that the library handed out an object even if its init fails later, so that
      // releasePlugin is still called.
      createdAny = true;
      const bool duplicate = std::any_of(library->plugins.begin(), library->plugins.end(),
                                         [plugin](const LoadedPlugin& loaded) { return loaded.plugin == plugin; });
      // A library may hand out one object for several indexes; once kept, it is not initialised or
      // listed again.
      if (duplicate) continue;
      const std::string name = U8(std::u16string(properties.displayName));
      const int result = plugin->init(sessionManager, host);
      if (result != 0) {
        VLM_LOG_ERROR("Plugin " << name << " (" << properties.pluginId << ") failed to initialise with " << result
                                << "; skipped");
        continue;
      }
      VLM_LOG_INFO("Plugin " << name << " (" << properties.pluginId << ") loaded from " << path);
      JournalAdd("plugin-loaded " + std::to_string(properties.pluginId) + " " + name);
      LoadedPlugin loaded;
      loaded.plugin = plugin;
      loaded.properties = properties;
      loaded.library = path;
      // Reached only after init returned 0, so ExitAll does not call exit on a plug-in that failed
      // to start. If a later plug-in throws, those added so far are kept.
      library->plugins.push_back(loaded);
    }
  } catch (const std::exception& error) {
    VLM_LOG_ERROR("Plugin library " << path << " failed while loading: " << error.what());
  } catch (...) {
    VLM_LOG_ERROR("Plugin library " << path << " failed while loading");
  }

  if (library->plugins.empty()) {
    if (createdAny) {
      try {
        releasePlugin();
      } catch (...) {
        VLM_LOG_ERROR("releasePlugin failed: " << path);
      }
    }
    ::dlclose(handle);
    return;
  }
  // The library becomes visible to Plugins only now, after its plug-ins have been initialised.
  std::lock_guard<std::mutex> lock(m_lock);
  m_libraries.push_back(std::move(library));
}

// Works on a copy of the list, so that a plug-in may call Plugins from its exit without blocking
// on m_lock. Reverse order lets later plug-ins end before the earlier ones. A failing exit is
// logged and the rest still run; the list itself stays until ReleaseAll.
void PluginLoader::ExitAll() {
  std::lock_guard<std::mutex> loadLock(m_loadLock);
  std::vector<LoadedPlugin> plugins;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    for (const auto& library : m_libraries) {
      plugins.insert(plugins.end(), library->plugins.begin(), library->plugins.end());
    }
  }
  for (auto it = plugins.rbegin(); it != plugins.rend(); ++it) {
    try {
      const int result = it->plugin->exit();
      if (result != 0) VLM_LOG_WARNING("Plugin " << it->properties.pluginId << " exit answered " << result);
    } catch (...) {
      VLM_LOG_ERROR("Plugin " << it->properties.pluginId << " failed in exit");
    }
  }
}

// The list is swapped out first, so Plugins already returns nothing while the libraries are being
// released, last loaded first. A second call finds an empty list and does nothing.
void PluginLoader::ReleaseAll() {
  std::lock_guard<std::mutex> loadLock(m_loadLock);
  std::vector<std::unique_ptr<Library>> libraries;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    libraries.swap(m_libraries);
  }
  for (auto it = libraries.rbegin(); it != libraries.rend(); ++it) {
    Library& library = **it;
    try {
      library.releasePlugin();
    } catch (...) {
      VLM_LOG_ERROR("releasePlugin failed: " << library.path);
    }
    ::dlclose(library.handle);
  }
}

// The records are copies, but their plug-in pointers still refer to the libraries' objects and
// must not be used after ReleaseAll.
std::vector<LoadedPlugin> PluginLoader::Plugins() const {
  std::lock_guard<std::mutex> lock(m_lock);
  std::vector<LoadedPlugin> plugins;
  for (const auto& library : m_libraries)
    plugins.insert(plugins.end(), library->plugins.begin(), library->plugins.end());
  return plugins;
}

}  // namespace TrilloSim
