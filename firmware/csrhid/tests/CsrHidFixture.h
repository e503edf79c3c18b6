// The end-to-end ground of the CSR HID handler libraries (ZanthDfu, KeldorDfu, MyrixDfu): the
// runtime's simulated CSR HID headsets a test plugs in, their state and fault scripts, runs with a
// time limit long enough for the handlers' own device waits, and the removal of every device a
// run left (also a device that came back stuck in its chip's mode).
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "HandlerRunFixture.h"
#include "platform/DeviceInterfaces.h"
#include "trillo_sim/CsrHid.h"
#include "trillo_sim/Hid.h"

namespace TrilloSim::Testing {

class CsrHidRunTest : public HandlerRunTest {
 protected:
  void TearDown() override {
    Velmora::Platform::Clock::Run(1);
    EXPECT_TRUE(control->WaitForEvents(kWaitMs));
    for (const auto& path : m_paths) Unplug(path);
    RemoveStuckDevices();
    HandlerRunTest::TearDown();
  }

  std::string AttachHeadset(const CsrHidSpec& spec = {}, bool inDfuMode = false) {
    std::string path;
    const ControlResult result = TrilloSimCsrHid()->AttachCsrHid(spec, &path, inDfuMode);
    EXPECT_TRUE(result.ok) << result.error;
    m_paths.push_back(path);
    return path;
  }

  // Unplugs the headset for good, wherever it is now (a run's device is then the only one).
  void Unplug(const std::string& path) {
    CsrHidState state;
    if (TrilloSimCsrHid()->GetCsrHidState(path, &state).ok) TrilloSimHid()->Remove(state.path);
    m_paths.erase(std::remove(m_paths.begin(), m_paths.end(), path), m_paths.end());
  }

  void RemoveStuckDevices() {
    for (const auto& entry : TrilloSimHid()->Interfaces()) {
      if (entry.interfaceClass == Velmora::Platform::kBrickedCsrInterfaceClass) TrilloSimHid()->Remove(entry.path);
    }
  }

  CsrHidState Headset(const std::string& path) {
    CsrHidState state;
    EXPECT_TRUE(TrilloSimCsrHid()->GetCsrHidState(path, &state).ok);
    return state;
  }

  void Fault(const std::string& path, const CsrHidFault& fault) {
    ASSERT_TRUE(TrilloSimCsrHid()->SetCsrHidFault(path, fault).ok);
  }

  // A run with a time limit past every wait of the handlers (the clock held until RunToEnd).
  std::string StartRun(const std::string& device, const std::string& package) {
    Velmora::Platform::Clock::Hold();
    FirmwareRunSpec spec;
    spec.device = device;
    spec.package = package;
    spec.timeLimitMs = 3600 * 1000;
    std::string id;
    const ControlResult result = control->RunFirmwareUpdate(spec, &id);
    EXPECT_TRUE(result.ok) << result.error;
    return id;
  }

  // Runs the update to its end with the clock let go at once, `speed` times faster than real
  // time (the handlers' device waits of 600 s want a fast one).
  FirmwareRunInfo Update(const std::string& device, const std::string& package, int speed = 50) {
    const std::string id = StartRun(device, package);
    Velmora::Platform::Clock::Run(speed);
    const FirmwareRunInfo info = FollowRun(id, std::chrono::seconds(40));
    EXPECT_NE(info.state, "running") << "the run " << id << " did not end";
    return info;
  }

 private:
  std::vector<std::string> m_paths;
};

}  // namespace TrilloSim::Testing
