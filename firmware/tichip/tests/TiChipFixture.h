// The end-to-end ground of the handlers that update TI-chip devices (TiChipDfu, AudioTuneDfu): the
// runtime's simulated TI-chip devices a test plugs in, their state and fault scripts, and their
// removal afterwards.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "HandlerRunFixture.h"
#include "trillo_sim/Hid.h"
#include "trillo_sim/TiChip.h"

namespace TrilloSim::Testing {

class TiChipRunTest : public HandlerRunTest {
 protected:
  void TearDown() override {
    Velmora::Platform::Clock::Run(1);
    EXPECT_TRUE(control->WaitForEvents(kWaitMs));
    for (const auto& path : m_paths) TrilloSimHid()->Remove(Chip(path).path);
    HandlerRunTest::TearDown();
  }

  std::string AttachChip(const TiChipSpec& spec = {}) {
    std::string path;
    const ControlResult result = TrilloSimTiChip()->AttachTiChip(spec, &path);
    EXPECT_TRUE(result.ok) << result.error;
    m_paths.push_back(path);
    return path;
  }

  // Unplugs the device for good (the next case's device is then the only one of its product).
  void Unplug(const std::string& path) {
    EXPECT_TRUE(TrilloSimHid()->Remove(Chip(path).path).ok);
    m_paths.erase(std::remove(m_paths.begin(), m_paths.end(), path), m_paths.end());
  }

  TiChipState Chip(const std::string& path) {
    TiChipState state;
    EXPECT_TRUE(TrilloSimTiChip()->GetTiChipState(path, &state).ok);
    return state;
  }

  void Fault(const std::string& path, const TiChipFault& fault) {
    ASSERT_TRUE(TrilloSimTiChip()->SetTiChipFault(path, fault).ok);
  }

 private:
  std::vector<std::string> m_paths;
};

}  // namespace TrilloSim::Testing
