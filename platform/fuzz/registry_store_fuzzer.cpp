// The registry store's hive files: the input is "HKCU.json". Whatever it holds, every key and
// value in it can be walked and read, and a write either succeeds (setting a corrupt file aside
// first) and reads back, or is refused and leaves the file as it was.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "FuzzFiles.h"
#include "platform/Registry.h"

namespace {

using namespace Velmora::Platform;

std::string g_folder;

int Quiet(int, const char*, const char*, const char*) { return 0; }

// Reads every value of the key and walks its subkeys, at most `budget` keys in all (every
// operation reads the file anew).
void Walk(RegistryHive hive, const std::u16string& path, int& budget) {
  if (--budget < 0) return;
  RegistryKey key;
  if (key.Open(hive, path, KEY_READ) != RegistryStatus::Ok) return;
  std::vector<std::u16string> names;
  if (key.EnumValueNames(names) == RegistryStatus::Ok) {
    for (const auto& name : names) {
      RegistryValue value;
      if (key.QueryValue(name, value) == RegistryStatus::Ok) value.Bytes();
    }
  }
  std::uint32_t count = 0;
  key.SubKeyCount(count);
  if (key.EnumSubKeys(names) != RegistryStatus::Ok) return;
  if (names.size() != count) __builtin_trap();
  for (const auto& name : names) Walk(hive, path.empty() ? name : path + u"\\" + name, budget);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_folder = FuzzFiles::MakeFolder("registry");
  if (g_folder.empty()) return 1;
  setenv("VLM_REGISTRY_ROOT", g_folder.c_str(), 1);
  SetRegistryLogSink(&Quiet);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!FuzzFiles::Write(g_folder + "/HKCU.json", data, size)) return 0;

  int budget = 32;
  Walk(HKEY_CURRENT_USER, u"", budget);
  RegistryKey key;
  RegistryStatus status = key.Create(HKEY_CURRENT_USER, u"Software\\Velmora\\Fuzz", KEY_ALL_ACCESS);
  if (status == RegistryStatus::Ok) status = key.SetValue(u"Checked", RegistryValue::Dword(7));
  if (status == RegistryStatus::StoreError) {
    // Refused (a newer program's store): the file is left exactly as it was.
    std::ifstream in(g_folder + "/HKCU.json", std::ios::binary);
    const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (kept != std::string(reinterpret_cast<const char*>(data), size)) __builtin_trap();
  } else {
    RegistryValue value;
    if (status != RegistryStatus::Ok || key.QueryValue(u"checked", value) != RegistryStatus::Ok ||
        value.type != RegistryValueType::Dword || value.dword != 7) {
      __builtin_trap();
    }
  }
  for (const auto& entry : std::filesystem::directory_iterator(g_folder)) std::filesystem::remove_all(entry.path());
  return 0;
}
