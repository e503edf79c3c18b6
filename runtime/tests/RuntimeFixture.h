// Shared ground of the runtime's tests: a started runtime over a scratch folder, and sinks that
// record what the runtime delivers so a test can wait for it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "LineLog.h"
#include "platform/Text.h"
#include "trillo/Trillo.h"
#include "trillo_sim/Control.h"

namespace TrilloSim::Testing {

// A bounded wait for something the runtime delivers on its own thread.
inline constexpr int kWaitMs = 5000;

inline std::string Utf8(const char16_t* text) { return Velmora::Platform::ToUtf8(text); }

// What a sink received, one line per callback.
class EventLog : public LineLog {
 public:
  bool WaitFor(const std::string& line, int timeoutMs = kWaitMs) { return LineLog::WaitFor(line, timeoutMs); }
};

class SessionManagerSink : public ISessionManagerEvents {
 public:
  bool OnCallStateChanged(const CallStateEventArgs& args) override {
    log.Add("call " + std::to_string(args.callState) + " " + std::to_string(args.callId) + " " + Utf8(args.devicePath));
    return true;
  }
  bool OnDeviceStateChanged(const DeviceStateEventArgs& args) override {
    log.Add("device " + std::to_string(args.state) + " " + Utf8(args.devicePath));
    if (onDevice) onDevice(args);
    return true;
  }
  EventLog log;
  std::function<void(const DeviceStateEventArgs&)> onDevice;
};

class CallSink : public ICallEvents {
 public:
  bool OnCallStateChanged(const CallStateEventArgs& args) override {
    log.Add("state " + std::to_string(args.callState) + " " + std::to_string(args.callId));
    return true;
  }
  bool OnCallRequest(const CallRequestEventArgs& args) override {
    log.Add("request " + Utf8(args.phone) + " " + Utf8(args.name));
    return true;
  }
  EventLog log;
};

class ListenerSink : public IDeviceListenerCallback {
 public:
  void onHeadsetButtonPressed(const DeviceListenerEventArgs& args) override {
    log.Add("button " + std::to_string(args.headsetButton));
  }
  void onHeadsetStateChanged(const DeviceListenerEventArgs& args) override {
    log.Add("headset " + std::to_string(args.headsetState));
  }
  void onBaseButtonPressed(const DeviceListenerEventArgs& args) override {
    log.Add("base-button " + std::to_string(args.baseButton));
  }
  void onBaseStateChanged(const DeviceListenerEventArgs& args) override {
    log.Add("base " + std::to_string(args.baseState) + " " + Utf8(args.devicePath));
  }
  void onATDStateChanged(const DeviceListenerEventArgs& args) override {
    log.Add("atd " + std::to_string(args.atdState));
  }
  EventLog log;
};

// The notification manager's firmware-update events, as the tray follows them.
class UpdateEvents : public INotificationManagerIntEvents {
 public:
  void onFirmwareUpdateStarting() override { log.Add("starting"); }
  void onFirmwareUpdateEnded() override { log.Add("ended"); }
  EventLog log;
};

// A call as a softphone plug-in hands it to the call command.
class TestCall : public ICall {
 public:
  explicit TestCall(int id) : m_id(id) {}
  int getId() override { return m_id; }
  void setId(int id) override { m_id = id; }
  int getConferenceId() override { return m_conference; }
  void setConferenceId(int id) override { m_conference = id; }
  bool getInConference() override { return m_conference != 0; }
  void setInConference(bool) override {}

 private:
  int m_id;
  int m_conference = 0;
};

// A started runtime (full start) with its managers; devices attached and processes started by a
// test are removed again afterwards, so tests sharing a process do not see each other's.
class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    control = TrilloSimControl();
    ASSERT_EQ(InitTrilloRuntime(), 0);
    ASSERT_EQ(InitTrilloSupportModules(), 0);
    ASSERT_EQ(getSessionManager(&sessionManager), 0);
    ASSERT_EQ(getSessionManagerInt(&host), 0);
    ASSERT_EQ(getDeviceManager(&deviceManager), 0);
    ASSERT_EQ(getConfigManager(&configuration), 0);
    control->ClearJournal();
  }

  void TearDown() override {
    ShutDownTrilloRuntime();
    for (const auto& device : control->Devices()) control->DetachDevice(device.path);
    for (const auto& name : startedProcesses) control->StopProcess(name);
  }

  std::string Attach(DeviceKind kind, int productId = 0, int headsetProductId = 0, const std::string& serial = "") {
    DeviceSpec spec;
    spec.kind = kind;
    spec.productId = productId;
    spec.headsetProductId = headsetProductId;
    spec.serialNumber = serial;
    std::string path;
    const ControlResult result = control->AttachDevice(spec, &path);
    EXPECT_TRUE(result.ok) << result.error;
    return path;
  }

  void StartProcess(const std::string& name) {
    ASSERT_TRUE(control->StartProcess(name).ok);
    startedProcesses.push_back(name);
  }

  // The device with that path, a reference the test releases.
  IDevice* Device(const std::string& path) {
    IDevice* device = nullptr;
    EXPECT_EQ(deviceManager->getDevice(Velmora::Platform::ToUtf16(path).c_str(), &device), 0);
    return device;
  }

  // Follows the firmware run `id` until it has ended, `until` holds of what was seen so far, or
  // `guard` has passed: each step waits on the run for a record after the last one seen (at
  // most `stepMs`), so a follower never spins. The run as last seen, with every record from its
  // start.
  FirmwareRunInfo FollowRun(const std::string& id, std::chrono::milliseconds guard,
                            const std::function<bool(const FirmwareRunInfo&)>& until = nullptr, int stepMs = 1000) {
    const auto deadline = std::chrono::steady_clock::now() + guard;
    FirmwareRunInfo seen;
    for (;;) {
      FirmwareRunInfo step;
      EXPECT_TRUE(control->FollowFirmwareUpdate(id, seen.records.size(), stepMs, &step).ok) << id;
      std::vector<FirmwareRunRecord> records = std::move(seen.records);
      records.insert(records.end(), std::make_move_iterator(step.records.begin()),
                     std::make_move_iterator(step.records.end()));
      seen = std::move(step);
      seen.records = std::move(records);
      if (seen.state != "running" || (until && until(seen)) || std::chrono::steady_clock::now() >= deadline) {
        return seen;
      }
    }
  }

  Control* control = nullptr;
  ISessionManager* sessionManager = nullptr;
  ISessionManagerInt* host = nullptr;
  IDeviceManager* deviceManager = nullptr;
  IConfigurationManager* configuration = nullptr;
  std::vector<std::string> startedProcesses;
};

}  // namespace TrilloSim::Testing
