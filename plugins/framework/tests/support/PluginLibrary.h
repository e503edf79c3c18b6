// A plug-in library loaded into the test process by its path, with its four exports, for tests of
// the exports of a library whose code the test does not link. It stays loaded until the process
// ends (the desktop toolkits the platform library brings do not take being unloaded).
#pragma once

#include <dlfcn.h>

#include <string>

#include "trillo/PluginExports.h"

namespace HostTesting {

struct PluginLibrary {
  explicit PluginLibrary(const char* path) : handle(dlopen(path, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE)) {
    if (handle == nullptr) return;
    count = reinterpret_cast<int (*)()>(dlsym(handle, "getPluginCount"));
    properties = reinterpret_cast<PluginProperties* (*)(PluginProperties*, int)>(dlsym(handle, "getPluginProperties"));
    plugin = reinterpret_cast<int (*)(const char16_t*, IPlugin**)>(dlsym(handle, "getPlugin"));
    release = reinterpret_cast<int (*)()>(dlsym(handle, "releasePlugin"));
  }
  bool Loaded() const { return count != nullptr && properties != nullptr && plugin != nullptr && release != nullptr; }

  void* handle = nullptr;
  int (*count)() = nullptr;
  PluginProperties* (*properties)(PluginProperties*, int) = nullptr;
  int (*plugin)(const char16_t*, IPlugin**) = nullptr;
  int (*release)() = nullptr;
};

}  // namespace HostTesting
