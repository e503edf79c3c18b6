// The runtime's preference files: the input holds the user's "TrilloUser.config" and, after the
// first NUL, the all-users "Trillo.config". Whatever they hold, loading works, the values read
// back, a change is written, and a second store reading the files as the first left them sees
// the same preferences.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "ConfigStore.h"
#include "FuzzFiles.h"

namespace {

std::string g_folder;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_folder = FuzzFiles::MakeFolder("config");
  return g_folder.empty() ? 1 : 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\0');
  const TrilloSim::ConfigStore::Paths paths{g_folder + "/user/TrilloUser.config", g_folder + "/common/Trillo.config"};
  std::filesystem::create_directories(g_folder + "/user");
  std::filesystem::create_directories(g_folder + "/common");
  FuzzFiles::Write(paths.userFile, input.substr(0, split));
  if (split != std::string::npos) FuzzFiles::Write(paths.commonFile, input.substr(split + 1));

  {
    TrilloSim::ConfigStore store(paths);
    store.Load();
    const auto preferences = store.Preferences();
    for (const auto& [key, state] : preferences) {
      store.BoolValue(key);
      store.IntegerValue(key);
    }
    if (!preferences.empty()) {
      const auto& [key, state] = *preferences.begin();
      store.SetPreference(key, store.Value(key));
    }
    store.SetConfiguration("runMode", "1");
    const Json::Value seen = store.PreferencesJson();

    TrilloSim::ConfigStore again(paths);
    again.Load();
    if (again.PreferencesJson() != seen) __builtin_trap();
  }
  std::filesystem::remove_all(g_folder + "/user");
  std::filesystem::remove_all(g_folder + "/common");
  return 0;
}
