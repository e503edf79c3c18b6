// What the over-the-air handlers' end-to-end tests share: a running runtime whose
// firmware-update manager loads the built handler library from the test's handler folder, on the
// suite's clock running fast (a reboot's waits take milliseconds), with simulated over-the-air
// headsets, packages written on the fly, and the resume marker's place.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "OtaPackages.h"
#include "OtaTestDevices.h"
#include "firmware/FirmwareRunFixture.h"
#include "platform/Clock.h"

namespace TrilloSim::Testing {

// The suite's clock runs this much faster than the wall. A headset behind an adapter is waited for
// (5 s at first) while the runtime's event thread reports it: tests of such headsets run the clock
// slower, so that a busy machine still reports it within the wait.
inline constexpr double kFastClock = 400;
inline constexpr double kAdapterClock = 20;

// Runs packages through the handler library `library` (built at `built`).
class OtaRunTest : public FirmwareRunTest {
 protected:
  OtaRunTest(std::string library, std::string built) : m_library(std::move(library)), m_built(std::move(built)) {}

  void SetUp() override {
    FirmwareRunTest::SetUp();
    namespace fs = std::filesystem;
    const fs::path handlers = fs::path(dfu.library).parent_path();
    fs::copy_file(m_built, handlers / ("lib" + m_library + ".so"), fs::copy_options::overwrite_existing);
    markers = std::string(std::getenv("XDG_DATA_HOME")) + "/Velmora/Trillo3G/FWUpgrade";
    if (fs::exists(markers)) {
      for (const auto& entry : fs::directory_iterator(markers)) {
        if (entry.path().filename().string().rfind("handle", 0) == 0) fs::remove(entry.path());
      }
    }
    Velmora::Platform::Clock::Run(kFastClock);
  }
  void TearDown() override {
    Velmora::Platform::Clock::Run(1);
    EXPECT_TRUE(WaitForIdle());
    devices.RemoveAll();
    FirmwareRunTest::TearDown();
  }

  std::string AttachOta(const OtaDeviceSpec& spec) { return devices.Attach(spec); }
  OtaState State(const std::string& path) { return devices.State(path); }
  void Fault(const std::string& path, const OtaFault& fault) { devices.Fault(path, fault); }

  // Runs the package on the device and answers the run once it has ended.
  FirmwareRunInfo Run(const std::string& path, const std::string& package) {
    device = path;
    return RunToEnd(Start(package));
  }
  static std::vector<int> Progress(const FirmwareRunInfo& info) {
    std::vector<int> percentages;
    for (const auto& record : info.records) {
      if (record.kind == "progress") percentages.push_back(record.percentage);
    }
    return percentages;
  }
  static const OtaFileInfo* File(const OtaState& state, const std::string& status) {
    for (const auto& file : state.files) {
      if (file.state == status) return &file;
    }
    return nullptr;
  }
  // The resume marker of the device with this serial.
  std::string Marker(const std::string& serial) const { return markers + "/handle_" + serial + ".json"; }
  bool MarkerExists(const std::string& serial) const { return std::filesystem::exists(Marker(serial)); }
  // Whether any device's marker is there.
  bool MarkerExists() const {
    if (!std::filesystem::exists(markers)) return false;
    for (const auto& entry : std::filesystem::directory_iterator(markers)) {
      if (entry.path().filename().string().rfind("handle", 0) == 0) return true;
    }
    return false;
  }

  std::string markers;
  OtaTestDevices devices;

 private:
  const std::string m_library;
  const std::string m_built;
};

}  // namespace TrilloSim::Testing
