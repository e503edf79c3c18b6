// A firmware update package chosen on disk: the input as the zip archive, checked as the pages'
// "checklocalfirmware" request does. The check must leave nothing on disk whatever it is given.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "FuzzFiles.h"
#include "browser/LocalArchive.h"

namespace {

std::string g_folder;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_folder = FuzzFiles::MakeFolder("archive");
  if (g_folder.empty()) return 1;
  // The check unpacks into a private folder of the run folder's "tmp": one of the run's own.
  setenv("VLM_RUN_DIR", (g_folder + "/run").c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string archive = g_folder + "/package.zip";
  if (!FuzzFiles::Write(archive, data, size)) return 0;
  Velmora::RulesFile rules;
  ArchiveCheckError error = ArchiveCheckError::None;
  const bool read = uiDecodeRulesFile(archive, rules, &error);
  if (read != (error == ArchiveCheckError::None)) __builtin_trap();
  unlink(archive.c_str());
  // Whatever the package held, nothing unpacked stays behind: only the run folder, its "tmp" and
  // the parent of the private folders, all empty.
  int folders = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(g_folder)) {
    if (!entry.is_directory() || ++folders > 3) __builtin_trap();
  }
  return 0;
}
