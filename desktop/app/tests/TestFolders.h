// A fresh folder per test with every folder DeskConsole and the runtime use moved into it through
// the environment, so tests run in parallel and never touch the user's own files or objects.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "Eventually.h"

namespace DeskConsoleTesting {

using Velmora::Testing::Eventually;
using Velmora::Testing::kGuard;
using Velmora::Testing::ReadFile;

inline void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ::chmod(path.c_str(), mode);
}

class TestFolders {
 public:
  // XDG_DATA_HOME, VLM_COMMON_APPDATA, VLM_RUN_DIR, VLM_REGISTRY_ROOT, VLM_GLOBAL_DIR and
  // VLM_EXECUTABLE_DIR point into the folder; one session id; console-session changes only from
  // the test hook; no window; short waits; the runtime logs every level.
  TestFolders() {
    const char* parent = std::getenv("VLM_TEST_SCRATCH");
    std::string pattern = std::string(parent != nullptr && parent[0] == '/' ? parent : "/tmp") + "/vlm-desktop.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "cannot create a scratch folder";
      return;
    }
    root = pattern;
    Use();
    std::filesystem::create_directories(root + "/bin");
    WriteUserConfig(root + "/local", "");
  }
  ~TestFolders() {
    std::error_code ignored;
    if (!root.empty()) std::filesystem::remove_all(root, ignored);
  }
  TestFolders(const TestFolders&) = delete;
  TestFolders& operator=(const TestFolders&) = delete;

  // Points the environment at these folders (again).
  void Use() const {
    ::setenv("XDG_DATA_HOME", (root + "/local").c_str(), 1);
    ::setenv("VLM_COMMON_APPDATA", (root + "/common").c_str(), 1);
    ::setenv("VLM_RUN_DIR", (root + "/run").c_str(), 1);
    ::setenv("VLM_REGISTRY_ROOT", (root + "/registry").c_str(), 1);
    ::setenv("VLM_GLOBAL_DIR", (root + "/global").c_str(), 1);
    ::setenv("VLM_EXECUTABLE_DIR", (root + "/bin").c_str(), 1);
    ::setenv("XDG_SESSION_ID", "desktoptest", 1);
    ::setenv("VLM_TEST_SESSION_CONTROL", "1", 1);
    // No window even where the test itself has a display (the window tests ask for one).
    ::setenv("VLM_DESKCONSOLE_HEADLESS", "1", 1);
    ::setenv("VLM_COMPANION_CLOSE_WAIT_MS", "20", 1);
    ::setenv("VLM_INSTANCE_CLOSE_WAIT_MS", "5000", 1);
    ::setenv("VLM_INSTANCE_TERMINATE_WAIT_MS", "5000", 1);
  }

  // The runtime's user file in `dataHome`: every log level, plus `configuration` members (JSON).
  static void WriteUserConfig(const std::string& dataHome, const std::string& configuration) {
    WriteFile(dataHome + "/Velmora/TrilloUser.config",
              "{ \"version\": 1, \"preferences\": { \"logLevel\": \"verbose\" }, \"configuration\": {" +
                  configuration + "} }\n");
  }

  std::string root;
};

}  // namespace DeskConsoleTesting
