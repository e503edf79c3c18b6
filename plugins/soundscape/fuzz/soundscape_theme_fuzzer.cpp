// The installed themes' "soundscaping.config", as the plug-in reads it to find a theme's audio
// file: the input's first line is the theme name the user's preference holds, the rest the file.
// Whatever both say, a path found is a plain file of the theme folder (or the folder itself for
// the empty name, which the player cannot read).
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzFiles.h"
#include "soundscape/ThemeFile.h"

namespace {

std::string g_folder;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_folder = FuzzFiles::MakeFolder("soundscape");
  return g_folder.empty() ? 1 : 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t end = input.find('\n');
  const std::string name = input.substr(0, end);
  const std::string config = end == std::string::npos ? std::string() : input.substr(end + 1);
  const std::string configPath = g_folder + "/" + Soundscape::kConfigFileName;
  if (!FuzzFiles::Write(configPath, config)) return 0;

  const std::string found = Soundscape::FindThemeFile(configPath, g_folder, name);
  if (!found.empty()) {
    const std::string prefix = g_folder + "/";
    if (found.compare(0, prefix.size(), prefix) != 0) __builtin_trap();
    const std::string inside = found.substr(prefix.size());
    if (inside != name || inside == "." || inside == ".." ||
        inside.find_first_of(std::string("/\\\0", 3)) != std::string::npos) {
      __builtin_trap();
    }
    if (!Soundscape::ConfigListsTheme(config, name)) __builtin_trap();
  }
  return 0;
}
