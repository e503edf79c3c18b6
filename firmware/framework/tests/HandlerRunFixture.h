// Ground of the handler libraries' end-to-end tests: a started runtime whose firmware-update
// manager loads the built handler libraries from the handler folder (VLM_DFU_HANDLER_DIR_PATH),
// update packages written on the fly, and runs followed to their end while the suite's clock is
// held and then let go.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "RuntimeFixture.h"
#include "ScratchFolders.h"
#include "platform/Clock.h"

namespace TrilloSim::Testing {

class HandlerRunTest : public RuntimeTest {
 protected:
  using Bytes = std::vector<std::uint8_t>;

  static const ScratchFolders& Scratch() {
    static const ScratchFolders scratch("vlm-handler");
    return scratch;
  }

  void SetUp() override {
    Scratch();
    ::setenv("VLM_DFU_HANDLER_DIR", VLM_DFU_HANDLER_DIR_PATH, 1);
    RuntimeTest::SetUp();
  }
  void TearDown() override {
    Velmora::Platform::Clock::Run(1);
    EXPECT_TRUE(control->WaitForEvents(kWaitMs));
    RuntimeTest::TearDown();
  }

  // A package with one component of the type for the product, holding the bytes as "image.bin".
  std::string Package(const std::string& type, const std::string& version, const Bytes& content, int productId) {
    const std::string folder = Scratch().root + "/package" + std::to_string(++m_packages);
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/image.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    char pid[8];
    std::snprintf(pid, sizeof pid, "%04X", static_cast<unsigned>(productId));
    std::ofstream(folder + "/rules.json")
        << R"({"setid":"s1","releaseDate":"2026-01-01","version":"1","releaseNotes":"n","type":"firmware",)"
        << R"("components":[{"type":")" << type << R"(","pid":")" << pid << R"(","file":"image.bin","version":")"
        << version << R"(","maxDuration":5}]})";
    return folder;
  }

  // Starts a run with the clock held: nothing times out until RunToEnd lets it go.
  std::string Start(const std::string& device, const std::string& package) {
    Velmora::Platform::Clock::Hold();
    FirmwareRunSpec spec;
    spec.device = device;
    spec.package = package;
    std::string id;
    const ControlResult result = control->RunFirmwareUpdate(spec, &id);
    EXPECT_TRUE(result.ok) << result.error;
    return id;
  }

  // Waits (in real time, the clock held) until `ready` or the run has ended; then lets the clock
  // run fifty times faster so that the handler's and the device's waits pass, and follows the run
  // to its end.
  FirmwareRunInfo RunToEnd(const std::string& id, const std::function<bool()>& ready) {
    FollowRun(id, std::chrono::seconds(30), [&](const FirmwareRunInfo&) { return ready(); }, 50);
    Velmora::Platform::Clock::Run(50);
    const FirmwareRunInfo info = FollowRun(id, std::chrono::seconds(30));
    EXPECT_NE(info.state, "running") << "the run " << id << " did not end";
    return info;
  }

  static std::vector<std::string> Lines(const FirmwareRunInfo& info) {
    std::vector<std::string> lines;
    for (const auto& record : info.records) {
      lines.push_back(record.kind + " " + record.text +
                      (record.kind == "progress" ? " " + std::to_string(record.percentage) : ""));
    }
    return lines;
  }
  static int Count(const FirmwareRunInfo& info, const std::string& kind) {
    int count = 0;
    for (const auto& record : info.records) count += record.kind == kind ? 1 : 0;
    return count;
  }
  static std::vector<int> Progress(const FirmwareRunInfo& info) {
    std::vector<int> percentages;
    for (const auto& record : info.records) {
      if (record.kind == "progress") percentages.push_back(record.percentage);
    }
    return percentages;
  }
  // Whether a record holds the text.
  static bool Has(const FirmwareRunInfo& info, const std::string& text) {
    for (const auto& line : Lines(info)) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  bool Journaled(const std::string& text) {
    for (const auto& line : control->Journal()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // The run failed with exactly one final record, whose text is `text`.
  static ::testing::AssertionResult EndsWithOneFailure(const FirmwareRunInfo& info, const std::string& text) {
    if (info.state != "failed") return ::testing::AssertionFailure() << "state " << info.state << ": " << info.result;
    if (Count(info, "failed") != 1 || Count(info, "completed") != 0 || Count(info, "late") != 0) {
      return ::testing::AssertionFailure() << "not exactly one final record";
    }
    if (info.result != text) return ::testing::AssertionFailure() << info.result << " is not " << text;
    return ::testing::AssertionSuccess();
  }

 private:
  int m_packages = 0;
};

}  // namespace TrilloSim::Testing
