// A fresh folder per test with the service's folders moved into it, and the recorders the service
// reports to.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "Eventually.h"
#include "ScratchFolder.h"
#include "logwriter/LogWriter.h"
#include "platform/EventLog.h"
#include "platform/Sessions.h"
#include "platform/Text.h"

namespace ServiceTesting {

using Velmora::Testing::Eventually;
using Velmora::Testing::kGuard;
using Velmora::Testing::ReadFile;

// The all-users folder, the unit folder and the program folder in the scratch folder; the event
// log and the console sessions are recorders of the test's own.
class ServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    Velmora::LogWriter::Testing::Reset();
    environment.Set("VLM_COMMON_APPDATA", scratch / "common");
    environment.Set("VLM_SYSTEMD_UNIT_DIR", scratch / "units");
    environment.Set("VLM_EXECUTABLE_DIR", scratch / "bin");
    std::filesystem::create_directories(scratch / "units");
    std::filesystem::create_directories(scratch / "bin");
    events = std::make_shared<Velmora::Platform::RecordingEventLog>();
    Velmora::Platform::SetEventLog(events);
    sessions = std::make_shared<Velmora::Platform::FakeSessionProvider>();
    Velmora::Platform::SetConsoleSessionProvider(sessions);
  }
  void TearDown() override {
    Velmora::Platform::SetEventLog(nullptr);
    Velmora::Platform::SetConsoleSessionProvider(nullptr);
    Velmora::LogWriter::Testing::Reset();
  }

  // Puts the shipped log configuration where the service reads it.
  void PlaceLogConfiguration() {
    const std::string folder = scratch / "common/Velmora/Trillo3G log4cxx";
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(VLM_LOG_CONFIGURATION, folder + "/Trillo.log4cxx");
  }
  std::string ServiceLog() const { return ReadFile(scratch / "common/Velmora/Trillo3G/Logs/Trillo_Update_Service.log"); }

  Velmora::Testing::ScratchFolder scratch;
  Velmora::Testing::ScopedEnvironment environment;
  std::shared_ptr<Velmora::Platform::RecordingEventLog> events;
  std::shared_ptr<Velmora::Platform::FakeSessionProvider> sessions;
};

}  // namespace ServiceTesting
