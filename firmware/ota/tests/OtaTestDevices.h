// The simulated over-the-air devices a test plugs in, reads and faults, removed for good when the
// test ends (every path they had).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "trillo_sim/Hid.h"
#include "trillo_sim/Ota.h"

namespace TrilloSim::Testing {

class OtaTestDevices {
 public:
  std::string Attach(const OtaDeviceSpec& spec) {
    std::string path;
    const ControlResult result = TrilloSimOta()->AttachOta(spec, &path);
    EXPECT_TRUE(result.ok) << result.error;
    Keep(path);
    return path;
  }
  // A path a device took later (after coming back), removed at the end too.
  void Keep(const std::string& path) { m_paths.push_back(path); }
  OtaState State(const std::string& path) {
    OtaState state;
    EXPECT_TRUE(TrilloSimOta()->GetOtaState(path, &state).ok) << path;
    return state;
  }
  void Fault(const std::string& path, const OtaFault& fault) {
    ASSERT_TRUE(TrilloSimOta()->SetOtaFault(path, fault).ok) << path;
  }
  void RemoveAll() {
    for (const auto& path : m_paths) TrilloSimHid()->Remove(path);
    m_paths.clear();
  }

 private:
  std::vector<std::string> m_paths;
};

}  // namespace TrilloSim::Testing
