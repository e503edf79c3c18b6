/*
 * Simulates audio hardware by letting a test move time forward and recording the result.
 * OpenDevice hands a Device to the caller and keeps a plain pointer to it; Advance turns elapsed
 * time into frames and pulls them through the started device on each endpoint, or appends silence.
 * One mutex, shared by the output and its devices, guards endpoints, device list, events and
 * clock. It is held during a pull, so code called from there must not call back into the output's
 * locking methods.
 */
#include "CaptureAudioOutput.h"

#include <algorithm>

namespace SoundscapeTesting {

using AudioPlayer::AudioDevice;
using AudioPlayer::DeviceConfig;

// Keeps a reference to its owner and uses the owner's lock even while being destroyed, so the
// output must outlive its devices.
class CaptureAudioOutput::Device : public AudioDevice {
 public:
  Device(CaptureAudioOutput& owner, std::string endpointId, const DeviceConfig& config)
      : AudioDevice(config), m_owner(owner), m_endpointId(std::move(endpointId)) {
    SetInternalFormat(AudioPlayer::kFormatF32, config.channels, config.sampleRate);
  }
  // Waits for a pull in progress, like a real device's uninitialisation.
  ~Device() override { m_owner.Closed(this); }

  int Start() override {
    std::lock_guard<std::mutex> lock(m_owner.m_lock);
    // A staged failure returns before the state changes, so the device keeps its state and no
    // "start" event appears.
    if (m_owner.m_failStart != 0) return m_owner.m_failStart;
    SetState(AudioPlayer::kDeviceStarted);
    m_owner.m_events.push_back("start " + m_endpointId);
    return AudioPlayer::kResultSuccess;
  }

  int Stop() override {
    {
      // The inner scope releases the lock before ReportStopped: the mutex is not recursive, so a
      // stop handler that asked the output for its events would otherwise deadlock.
      std::lock_guard<std::mutex> lock(m_owner.m_lock);
      SetState(AudioPlayer::kDeviceStopped);
      m_owner.m_events.push_back("stop " + m_endpointId);
    }
    ReportStopped();
    return AudioPlayer::kResultSuccess;
  }

  std::string Name() const override { return m_endpointId; }
  const std::string& EndpointId() const { return m_endpointId; }

  // With the owner's lock held.
  void PlayFrames(std::vector<float>& into, std::uint32_t frames) {
    const auto channels = static_cast<std::size_t>(Config().channels);
    std::vector<float> buffer;
    while (frames > 0) {
      // With a buffer of 4000 frames, 6960 frames are pulled as 4000 and then 2960. The lower
      // bound of 1 keeps the loop going forward when bufferFrames is 0.
      const std::uint32_t piece = std::min(frames, std::max<std::uint32_t>(Config().bufferFrames, 1));
      // Zeroed for each piece, so frames the player leaves unwritten come out as silence and not
      // as samples of the previous piece.
      buffer.assign(piece * channels, 0.0f);
      Pull(buffer.data(), piece);
      into.insert(into.end(), buffer.begin(), buffer.end());
      frames -= piece;
    }
  }

 private:
  CaptureAudioOutput& m_owner;
  std::string m_endpointId;
};

CaptureAudioOutput::CaptureAudioOutput(std::vector<AudioPlayer::AudioEndpoint> endpoints, int silenceRate) {
  for (auto& endpoint : endpoints) {
    Endpoint entry;
    entry.endpoint = std::move(endpoint);
    // The struct gives the rate no default, so it has to be set here before Advance multiplies by
    // it.
    entry.rate = silenceRate;
    m_endpoints.push_back(std::move(entry));
  }
}

CaptureAudioOutput::~CaptureAudioOutput() = default;

int CaptureAudioOutput::Endpoints(std::vector<AudioPlayer::AudioEndpoint>& endpoints) {
  std::lock_guard<std::mutex> lock(m_lock);
  endpoints.clear();
  if (m_failEndpoints) return -1;
  for (const auto& entry : m_endpoints) endpoints.push_back(entry.endpoint);
  return AudioPlayer::kResultSuccess;
}

int CaptureAudioOutput::OpenDevice(const std::string& endpointId, const DeviceConfig& config,
                                   std::unique_ptr<AudioDevice>& device) {
  // Must happen before the lock is taken: if the caller passes in a Device, its destructor calls
  // Closed, which takes the same lock.
  device.reset();
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_failOpen != 0) return m_failOpen;
  Endpoint* endpoint = Find(endpointId);
  if (endpoint == nullptr) return AudioPlayer::kResultNoSuchEndpoint;
  auto opened = std::make_unique<Device>(*this, endpointId, config);
  // The endpoint keeps this format after the device closes, so later silence is still counted at
  // the device's rate and channel count.
  endpoint->channels = config.channels;
  endpoint->rate = config.sampleRate;
  // Not owned: the pointer stays valid because Closed removes it while the device is being
  // destroyed.
  m_devices.push_back(opened.get());
  m_events.push_back("open " + endpointId + " " + std::to_string(config.channels) + " " +
                     std::to_string(config.sampleRate) + " " + std::to_string(config.bufferFrames));
  device = std::move(opened);
  return AudioPlayer::kResultSuccess;
}

void CaptureAudioOutput::Closed(Device* device) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_devices.erase(std::remove(m_devices.begin(), m_devices.end(), device), m_devices.end());
  m_events.push_back("close " + device->EndpointId());
}

CaptureAudioOutput::Endpoint* CaptureAudioOutput::Find(const std::string& endpointId) {
  for (auto& entry : m_endpoints) {
    if (entry.endpoint.id == endpointId) return &entry;
  }
  return nullptr;
}

void CaptureAudioOutput::Advance(std::chrono::milliseconds duration) {
  std::lock_guard<std::mutex> lock(m_lock);
  for (auto& entry : m_endpoints) {
    // In thousandths of a frame, so that short steps lose nothing to rounding. At 11025 Hz a 1 ms
    // step gives 11 frames and carries 25; the 40th step reaches 12000 and gives 12, for 441
    // frames in 40 ms.
    const std::int64_t thousandths = entry.remainderMs + static_cast<std::int64_t>(entry.rate) * duration.count();
    const auto frames = static_cast<std::uint32_t>(thousandths / 1000);
    entry.remainderMs = thousandths % 1000;
    // A device that is open but not started, or already stopped, is passed over, and its endpoint
    // gets silence.
    const auto playing = std::find_if(m_devices.begin(), m_devices.end(), [&entry](Device* device) {
      return device->EndpointId() == entry.endpoint.id && device->State() == AudioPlayer::kDeviceStarted;
    });
    if (playing != m_devices.end()) {
      (*playing)->PlayFrames(entry.played, frames);
      entry.deviceFrames += frames;
    } else {
      entry.played.insert(entry.played.end(), static_cast<std::size_t>(frames) * entry.channels, 0.0f);
    }
  }
  m_nowNs += std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count();
}

std::int64_t CaptureAudioOutput::NowNs() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_nowNs;
}

std::vector<float> CaptureAudioOutput::Played(const std::string& endpointId) const {
  std::lock_guard<std::mutex> lock(m_lock);
  for (const auto& entry : m_endpoints) {
    if (entry.endpoint.id == endpointId) return entry.played;
  }
  return {};
}

std::int64_t CaptureAudioOutput::FramesFromDevices(const std::string& endpointId) const {
  std::lock_guard<std::mutex> lock(m_lock);
  for (const auto& entry : m_endpoints) {
    if (entry.endpoint.id == endpointId) return entry.deviceFrames;
  }
  return 0;
}

std::vector<std::string> CaptureAudioOutput::Events() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_events;
}

// A staged failure stays in force for later calls until it is reset, here with false and in the
// two methods below with 0.
void CaptureAudioOutput::FailEndpoints(bool fail) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_failEndpoints = fail;
}

void CaptureAudioOutput::FailOpen(int code) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_failOpen = code;
}

void CaptureAudioOutput::FailStart(int code) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_failStart = code;
}

}  // namespace SoundscapeTesting
