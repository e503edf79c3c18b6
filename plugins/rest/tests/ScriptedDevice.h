// A device whose answers a test chooses: its listener (ring, audio state, event sinks), its host
// command with the extended, acoustic-settings and ATD faces, and what each is asked, in order.
#pragma once

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "FakeRuntime.h"
#include "trillo/Device.h"

namespace Velmora::Rest::Testing {

// What the device was asked, one line each ("proximity on", "acoustics 2 off", ...).
class CallLog {
 public:
  void Add(const std::string& line) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_lines.push_back(line);
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_lines;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_lines.clear();
  }

 private:
  std::mutex m_lock;
  std::vector<std::string> m_lines;
};

inline const char* OnOff(bool on) { return on ? "on" : "off"; }

// A host command with no further faces.
class BasicHostCommand : public IHostCommand {
 public:
  IHostCommandInterfaces* getInterfaces() override { return nullptr; }
  int setRing(bool) override { return kTrilloNotSupported; }
  int getAudioState(int*) override { return kTrilloNotSupported; }
  int setAudioState(int) override { return kTrilloNotSupported; }
  int getMute(bool*) override { return kTrilloNotSupported; }
  int RegisterCommand(int) override { return kTrilloNotSupported; }
  int getFirmwareVersion(int kind, char16_t* buffer, int length) override {
    const auto found = firmware.find(kind);
    if (found == firmware.end() || buffer == nullptr || found->second.size() + 1 > static_cast<std::size_t>(length)) {
      return kTrilloNotSupported;
    }
    std::copy(found->second.begin(), found->second.end(), buffer);
    buffer[found->second.size()] = u'\0';
    return kTrilloOk;
  }

  std::map<int, std::u16string> firmware;
};

class ScriptedHostCommand final : public BasicHostCommand,
                                  public IHostCommandExt,
                                  public IDeviceSettingsExt,
                                  public IATDCommand {
 public:
  explicit ScriptedHostCommand(CallLog& log) : m_log(log) {}

  // IHostCommandExt
  int getBatteryLevel(int*) override { return kTrilloNotSupported; }
  int getHeadsetsInConference(int*) override { return kTrilloNotSupported; }
  int setMuteHeadset(bool) override { return kTrilloNotSupported; }
  int getHeadsetType(int*) override { return kTrilloNotSupported; }
  int requestHeadsetType() override { return kTrilloNotSupported; }
  int getHeadsetProductName(char16_t*, int) override { return kTrilloNotSupported; }
  int getBatteryInfo(int*, int*, int*) override { return kTrilloNotSupported; }
  int requestSerialNumber(int kind) override {
    m_log.Add("request-serial " + std::to_string(kind));
    return kTrilloOk;
  }
  // Answers the next of `serialAnswers[kind]` (0 when none are left); 0 writes the kind's serial.
  int getSerialNumber(int kind, std::uint8_t* buffer, int length) override {
    std::lock_guard<std::mutex> lock(m_lock);
    ++serialReads;
    std::deque<int>& answers = serialAnswers[kind];
    const int answer = answers.empty() ? kTrilloOk : answers.front();
    if (!answers.empty()) answers.pop_front();
    if (answer != kTrilloOk) return answer;
    const std::vector<std::uint8_t>& bytes = serials[kind];
    for (int i = 0; i < length; ++i) buffer[i] = i < static_cast<int>(bytes.size()) ? bytes[i] : 0;
    return kTrilloOk;
  }
  int requestProximity() override {
    m_log.Add("request-proximity");
    return requestProximityResult;
  }
  int enableProximity(bool enable) override {
    m_log.Add(std::string("proximity ") + OnOff(enable));
    return enableProximityResult;
  }

  // IDeviceSettingsExt
  int getMuteAlert(int*) override { return kTrilloNotSupported; }
  int setAcousticsReporting(int kind, bool enable) override {
    m_log.Add("acoustics " + std::to_string(kind) + " " + OnOff(enable));
    const auto found = acousticsResults.find(kind);
    return found != acousticsResults.end() ? found->second : kTrilloOk;
  }

  // IATDCommand
  const char16_t* getCallerId() override { return callerId.c_str(); }

  std::map<int, std::deque<int>> serialAnswers;
  std::map<int, std::vector<std::uint8_t>> serials;
  int serialReads = 0;
  int requestProximityResult = kTrilloOk;
  int enableProximityResult = kTrilloOk;
  std::map<int, int> acousticsResults;
  std::u16string callerId;

 private:
  CallLog& m_log;
  std::mutex m_lock;
};

// A listener that hands events to the registered sinks when the test raises them.
class ScriptedListener final : public FakeTrillo::FakeListener {
 public:
  explicit ScriptedListener(CallLog& log) : m_log(log) {}

  int ring(bool on) override {
    m_log.Add(std::string("ring ") + OnOff(on));
    return ringResult;
  }
  int setAudioState(int state) override {
    m_log.Add("audio-state " + std::to_string(state));
    return audioStateResult;
  }
  int registerCallback(IDeviceListenerCallback* sink) override {
    std::lock_guard<std::mutex> lock(m_lock);
    m_sinks.push_back(sink);
    return FakeListener::registerCallback(sink);
  }
  int unregisterCallback(IDeviceListenerCallback* sink) override {
    std::lock_guard<std::mutex> lock(m_lock);
    m_sinks.erase(std::remove(m_sinks.begin(), m_sinks.end(), sink), m_sinks.end());
    return FakeListener::unregisterCallback(sink);
  }

  // Event kinds as the runtime numbers them: 0 headset button, 1 headset state, 2 base button,
  // 3 base state, 4 ATD state.
  void Raise(int kind, int value) {
    DeviceListenerEventArgs args{};
    args.eventType = kind;
    args.headsetButton = kind == 0 ? value : 0;
    args.headsetState = kind == 1 ? value : 0;
    args.baseButton = kind == 2 ? value : 0;
    args.baseState = kind == 3 ? value : 0;
    args.atdState = kind == 4 ? value : 0;
    // Delivered under the lock, as the runtime does: a sink that was unregistered is not called
    // afterwards, and an unregistration waits for the delivery in progress.
    std::lock_guard<std::mutex> lock(m_lock);
    for (IDeviceListenerCallback* sink : m_sinks) {
      switch (kind) {
        case 0: sink->onHeadsetButtonPressed(args); break;
        case 1: sink->onHeadsetStateChanged(args); break;
        case 2: sink->onBaseButtonPressed(args); break;
        case 3: sink->onBaseStateChanged(args); break;
        default: sink->onATDStateChanged(args); break;
      }
    }
  }

  int ringResult = kTrilloOk;
  int audioStateResult = kTrilloOk;

 private:
  CallLog& m_log;
  std::mutex m_lock;
  std::vector<IDeviceListenerCallback*> m_sinks;
};

// The device: attached, with the scripted listener and host command unless a test takes them
// away (null host command, no listener, a host command without further faces).
class ScriptedDevice final : public FakeTrillo::FakeDevice {
 public:
  explicit ScriptedDevice(std::u16string path = u"/dev/hidraw-test")
      : FakeDevice(std::move(path), 0xAC01, u"Test Headset", u"SN-1") {}

  bool isAttached() override { return attached; }
  int getHostCommand(IHostCommand** out) override {
    if (out == nullptr || hostCommand == nullptr) return kTrilloNotSupported;
    *out = hostCommand;
    return kTrilloOk;
  }
  int getDeviceListener(IDeviceListener** out) override {
    if (out == nullptr || !hasListener) return kTrilloNotSupported;
    *out = &scriptedListener;
    return kTrilloOk;
  }

  CallLog log;
  ScriptedHostCommand host{log};
  BasicHostCommand basicHost;
  IHostCommand* hostCommand = &host;
  ScriptedListener scriptedListener{log};
  bool hasListener = true;
  bool attached = true;
};

}  // namespace Velmora::Rest::Testing
