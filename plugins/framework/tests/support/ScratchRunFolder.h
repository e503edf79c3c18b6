// A run folder of its own for a test (pipes live there), removed at the end.
#pragma once

#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace PluginTesting {

class ScratchRunFolder {
 public:
  ScratchRunFolder() {
    char pattern[] = "/tmp/vlm-plugin-test.XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
      ADD_FAILURE() << "cannot create a scratch folder";
      return;
    }
    m_root = pattern;
    ::setenv("VLM_RUN_DIR", (m_root + "/run").c_str(), 1);
  }
  ~ScratchRunFolder() {
    std::error_code ignored;
    if (!m_root.empty()) std::filesystem::remove_all(m_root, ignored);
  }
  ScratchRunFolder(const ScratchRunFolder&) = delete;
  ScratchRunFolder& operator=(const ScratchRunFolder&) = delete;

 private:
  std::string m_root;
};

}  // namespace PluginTesting
