// Ground of the firmware-update manager's tests: a handler folder holding the test handler
// library under the name the product table gives the test product, and update packages written
// on the fly (folders, or zips of them).
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ZipWriter.h"

namespace TrilloSim::Testing {

// A corded USB headset of the product table; the table sends its firmware to TiChipDfu.
inline constexpr int kDfuTestProduct = 0xA101;
inline constexpr const char* kDfuTestLibrary = "TiChipDfu";

struct PackageFile {
  std::string name;     // inside the package
  std::string content;  // the test handler reads its first word: ok, fail, hang, twice, skip
};

// A rules file naming each file as one component of the product.
inline std::string RulesFor(const std::vector<PackageFile>& files, int productId = kDfuTestProduct) {
  std::string components;
  char pid[8];
  std::snprintf(pid, sizeof pid, "%04X", static_cast<unsigned>(productId));
  for (const auto& file : files) {
    components += std::string(components.empty() ? "" : ",") + R"({"type":"usb","pid":")" + pid + R"(","file":")" +
                  file.name + R"(","version":"01 02","maxDuration":5})";
  }
  return R"({"setid":"s1","releaseDate":"2026-01-01","version":"1.2","releaseNotes":"n","type":"firmware",)"
         R"("components":[)" + components + R"(],"parameters":{"dfuparamLang":"0x8001"}})";
}

class DfuScratch {
 public:
  // Puts the test handler library into <root>/handlers under the test product's library name and
  // points the manager there.
  explicit DfuScratch(const std::string& root) : m_root(root) {
    namespace fs = std::filesystem;
    const std::string handlers = root + "/handlers";
    fs::create_directories(handlers);
    library = handlers + "/lib" + kDfuTestLibrary + ".so";
    fs::copy_file(VLM_TEST_DFU_HANDLER, library, fs::copy_options::overwrite_existing);
    fs::permissions(library, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    ::setenv("VLM_DFU_HANDLER_DIR", handlers.c_str(), 1);
  }

  // A package folder with `rules` as its rules file and the files.
  std::string Folder(const std::vector<PackageFile>& files, const std::string& rules) {
    const std::string folder = m_root + "/package" + std::to_string(++m_count);
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/rules.json") << rules;
    for (const auto& file : files) {
      std::filesystem::create_directories(std::filesystem::path(folder + "/" + file.name).parent_path());
      std::ofstream(folder + "/" + file.name) << file.content;
    }
    return folder;
  }
  std::string Folder(const std::vector<PackageFile>& files) { return Folder(files, RulesFor(files)); }

  // A zip of the members.
  std::string Zip(const std::vector<BrowserTest::ZipMember>& members) {
    const std::string path = m_root + "/package" + std::to_string(++m_count) + ".zip";
    EXPECT_TRUE(BrowserTest::WriteZip(path, members));
    return path;
  }

  // Whether the handler library is loaded in this process.
  bool LibraryLoaded() const {
    void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return false;
    ::dlclose(handle);
    return true;
  }

  std::string library;

 private:
  std::string m_root;
  int m_count = 0;
};

}  // namespace TrilloSim::Testing
