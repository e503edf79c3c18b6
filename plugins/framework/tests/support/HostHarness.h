// End-to-end tests of plug-ins: the built trillohost with one plug-in library in a folder of its
// own, driven by the built trilloctl, in a scratch folder that holds every folder of the system
// (moved there through the environment), so tests run in parallel.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "HostProcess.h"
#include "ScratchFolders.h"

namespace HostTesting {

using TrilloSim::Testing::Ctl;
using TrilloSim::Testing::Host;
using TrilloSim::Testing::kGuardMs;

// The system's folders in a scratch folder of the test's own, with what the plug-in tests read there.
class ScratchFolders : public TrilloSim::Testing::ScratchFolders {
 public:
  ScratchFolders() : TrilloSim::Testing::ScratchFolders("vlm-plugin-e2e") {}

  std::string RunFolder() const { return root + "/run"; }
  std::string LogFile() const { return root + "/local/Velmora/logs/Trillo.log"; }
  std::string Log() const {
    std::ifstream in(LogFile(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Copies a plug-in library into a folder of its own and answers the folder.
  std::string PluginFolder(const std::string& library) const {
    const std::string folder = root + "/plugins";
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(library, folder + "/" + std::filesystem::path(library).filename().string(),
                               std::filesystem::copy_options::overwrite_existing);
    return folder;
  }
};

// A word of a control reply as it was meant: a quoted word loses its quotes and escapes.
inline std::string Unquoted(const std::string& word) {
  if (word.size() < 2 || word.front() != '"' || word.back() != '"') return word;
  std::string text;
  for (std::size_t i = 1; i + 1 < word.size(); ++i) {
    if (word[i] == '\\' && i + 2 < word.size()) ++i;
    text.push_back(word[i]);
  }
  return text;
}

// How often `part` occurs in `text` (overlapping occurrences count too).
inline int Occurrences(const std::string& text, const std::string& part) {
  int count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Waits (within the guard) until `done` holds.
template <typename Condition>
bool WaitUntil(Condition done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGuardMs);
  while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return done();
}

// The start every plug-in's end-to-end test shares: its scratch folders, trilloctl, and trillohost
// with the test's plug-in library (the target comes from vlm_add_plugin_test).
class PluginHostTest : public ::testing::Test {
 protected:
  // Empties the runtime's journal before something is sent whose handling the test then waits
  // for, so that a line the same command left earlier does not count as the new one's.
  void ForgetJournal() { m_ctl.Ok({"clearjournal"}); }
  // Waits until the runtime has handled the call command "<operation> <detail>" of `session`.
  void WaitCallCommand(const std::string& session, const std::string& command) {
    ASSERT_TRUE(m_ctl.WaitJournal("call-command " + session + " " + command)) << m_ctl.Ok({"journal"});
  }
  // A headset button; what it caused has been delivered on return.
  void Press(const std::string& button) {
    m_ctl.Ok({"press", "-", button});
    m_ctl.Wait();
  }
  std::string Calls() { return m_ctl.Ok({"calls"}); }
  // How often `text` stands in the runtime's journal.
  int JournalCount(const std::string& text) { return Occurrences(m_ctl.Ok({"journal"}), text); }

  ScratchFolders m_scratch;
  Ctl m_ctl;  // on the control socket itself: these tests send dozens of commands each
  Host m_host{VLM_TRILLOHOST, m_scratch.PluginFolder(VLM_PLUGIN_LIBRARY)};
};

}  // namespace HostTesting
