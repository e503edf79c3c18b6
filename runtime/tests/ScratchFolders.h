// A fresh folder per test with the system's folders moved into it, so tests run in parallel and
// never touch the user's own files.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace TrilloSim::Testing {

class ScratchFolders {
 public:
  // Points XDG_DATA_HOME, VLM_COMMON_APPDATA, VLM_RUN_DIR, VLM_REGISTRY_ROOT and VLM_GLOBAL_DIR
  // (machine-wide named objects) at sub-folders of a new folder `<name>.XXXXXX` below
  // $VLM_TEST_SCRATCH (else /tmp).
  explicit ScratchFolders(const std::string& name = "vlm-runtime") {
    const char* parent = std::getenv("VLM_TEST_SCRATCH");
    std::string pattern = std::string(parent != nullptr && parent[0] == '/' ? parent : "/tmp") + "/" + name + ".XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "cannot create a scratch folder";
      return;
    }
    root = pattern;
    ::setenv("XDG_DATA_HOME", (root + "/local").c_str(), 1);
    ::setenv("VLM_COMMON_APPDATA", (root + "/common").c_str(), 1);
    ::setenv("VLM_RUN_DIR", (root + "/run").c_str(), 1);
    ::setenv("VLM_REGISTRY_ROOT", (root + "/registry").c_str(), 1);
    ::setenv("VLM_GLOBAL_DIR", (root + "/global").c_str(), 1);
  }
  ~ScratchFolders() {
    std::error_code ignored;
    if (!root.empty()) std::filesystem::remove_all(root, ignored);
  }
  ScratchFolders(const ScratchFolders&) = delete;
  ScratchFolders& operator=(const ScratchFolders&) = delete;

  std::string root;
};

}  // namespace TrilloSim::Testing
