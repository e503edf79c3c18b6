// An audio output for the tests: a fixed list of endpoints, and a virtual clock. When time passes
// (Advance), every started device plays its share of frames, pulled from the player as a real
// audio thread would, and every other endpoint plays silence; each endpoint keeps what it played.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "soundscape/AudioOutput.h"

namespace SoundscapeTesting {

class CaptureAudioOutput : public AudioPlayer::AudioOutput {
 public:
  // Endpoints without a device play silence at `silenceRate`, one channel, until a device opens.
  explicit CaptureAudioOutput(std::vector<AudioPlayer::AudioEndpoint> endpoints, int silenceRate = 8000);
  ~CaptureAudioOutput() override;

  int Endpoints(std::vector<AudioPlayer::AudioEndpoint>& endpoints) override;
  int OpenDevice(const std::string& endpointId, const AudioPlayer::DeviceConfig& config,
                 std::unique_ptr<AudioPlayer::AudioDevice>& device) override;

  // Time passes: each started device is asked for rate * duration frames, in pieces of at most
  // its buffer size.
  void Advance(std::chrono::milliseconds duration);
  // The virtual clock, in nanoseconds.
  std::int64_t NowNs() const;

  // What the endpoint played so far: interleaved samples, silence included.
  std::vector<float> Played(const std::string& endpointId) const;
  // Frames the endpoint played while a started device was on it.
  std::int64_t FramesFromDevices(const std::string& endpointId) const;
  // "open <id> <channels> <rate> <buffer>", "start <id>", "stop <id>", "close <id>", in order.
  std::vector<std::string> Events() const;

  // Failures to stage: the endpoint list, opening and starting devices.
  void FailEndpoints(bool fail);
  void FailOpen(int code);
  void FailStart(int code);

 private:
  class Device;
  friend class Device;
  struct Endpoint {
    AudioPlayer::AudioEndpoint endpoint;
    std::vector<float> played;
    std::int64_t deviceFrames = 0;
    int channels = 1;
    int rate;
    std::int64_t remainderMs = 0;  // of rate * milliseconds not yet a whole frame, in 1/1000 frames
  };

  void Closed(Device* device);
  Endpoint* Find(const std::string& endpointId);

  mutable std::mutex m_lock;
  std::vector<Endpoint> m_endpoints;
  std::vector<Device*> m_devices;
  std::vector<std::string> m_events;
  std::int64_t m_nowNs = 0;
  bool m_failEndpoints = false;
  int m_failOpen = 0;
  int m_failStart = 0;
};

}  // namespace SoundscapeTesting
