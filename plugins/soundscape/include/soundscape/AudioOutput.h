// The playback side of the soundscape player: the endpoints a sound can go to, and one playback
// device on one endpoint that pulls its samples through a data callback on an audio thread of its
// own. SdlAudioOutput is the real one; the tests have one with a fake endpoint list that keeps
// what each endpoint was given.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace AudioPlayer {

// Sample formats, by number as the player's log lines print them.
enum SampleFormat : int {
  kFormatUnknown = 0,
  kFormatU8 = 1,
  kFormatS16 = 2,
  kFormatS24 = 3,
  kFormatS32 = 4,
  kFormatF32 = 5,
};

// What a device reports of itself. A device object that does not exist counts as uninitialised.
enum DeviceState : int {
  kDeviceUninitialized = 0,
  kDeviceStopped = 1,
  kDeviceStarted = 2,
  kDeviceStarting = 3,
  kDeviceStopping = 4,
};

inline constexpr int kResultSuccess = 0;
inline constexpr int kResultDeviceNotInitialized = -10;
inline constexpr int kResultNoSuchEndpoint = -2;
inline constexpr int kResultFailedToOpenDevice = -3;
inline constexpr int kResultNoBackend = -4;

// Endpoint ids fit the player's 256-byte id field with their terminator.
inline constexpr std::size_t kMaxEndpointIdBytes = 255;

struct AudioEndpoint {
  std::string id;        // what OpenDevice takes
  std::string name;      // the name the system shows for it
  // The endpoint's node in the device tree (see DeviceTree.h), "" when the back end cannot tell;
  // without it the endpoint can only be matched by its name.
  std::string treeNode;
};

class AudioDevice;

// Fills `samples` (frameCount frames of interleaved 32-bit floats) and answers the number of
// frames written; the device plays silence for the rest.
using DataCallback = std::uint32_t (*)(AudioDevice* device, std::uint32_t frameCount, float* samples);
using StopCallback = void (*)(AudioDevice* device);
// Messages of the back end (device null when they concern no device).
using OutputLogCallback = void (*)(AudioDevice* device, const char* message);

struct DeviceConfig {
  int channels = 0;
  int sampleRate = 0;
  std::uint32_t bufferFrames = 0;
  DataCallback onData = nullptr;
  void* userData = nullptr;
};

// One playback device. Destroying it uninitialises it: it returns once the audio thread no longer
// runs the data callback.
class AudioDevice {
 public:
  explicit AudioDevice(const DeviceConfig& config) : m_config(config) {}
  virtual ~AudioDevice() = default;
  AudioDevice(const AudioDevice&) = delete;
  AudioDevice& operator=(const AudioDevice&) = delete;

  // Results: kResultSuccess or a back-end code. Stop returns once no data callback runs, and then
  // calls the stop callback.
  virtual int Start() = 0;
  virtual int Stop() = 0;
  virtual std::string Name() const = 0;

  int State() const { return m_state.load(); }
  void* UserData() const { return m_config.userData; }
  const DeviceConfig& Config() const { return m_config; }
  void SetStopCallback(StopCallback callback) { m_onStop.store(callback); }

  // The format the device works in and the one it was asked for, and whether the back end chose
  // format, channels or rate by itself.
  int InternalFormat() const { return m_internalFormat; }
  int InternalChannels() const { return m_internalChannels; }
  int InternalSampleRate() const { return m_internalSampleRate; }
  bool UsingDefaultFormat() const { return false; }
  bool UsingDefaultChannels() const { return m_config.channels == 0; }
  bool UsingDefaultSampleRate() const { return m_config.sampleRate == 0; }

 protected:
  // For the back ends' audio threads: `frameCount` frames from the data callback into `samples`,
  // the frames it did not write set to silence.
  void Pull(float* samples, std::uint32_t frameCount);
  void SetState(DeviceState state) { m_state.store(state); }
  void ReportStopped();
  void SetInternalFormat(int format, int channels, int sampleRate) {
    m_internalFormat = format;
    m_internalChannels = channels;
    m_internalSampleRate = sampleRate;
  }

 private:
  DeviceConfig m_config;
  std::atomic<int> m_state{kDeviceStopped};
  std::atomic<StopCallback> m_onStop{nullptr};
  int m_internalFormat = kFormatF32;
  int m_internalChannels = 0;
  int m_internalSampleRate = 0;
};

// The playback library: the endpoints and the devices opened on them.
class AudioOutput {
 public:
  virtual ~AudioOutput() = default;
  // kResultSuccess and the playback endpoints in the library's order, or an error code.
  virtual int Endpoints(std::vector<AudioEndpoint>& endpoints) = 0;
  // A stopped device on the endpoint with the configuration (32-bit float samples), or an error
  // code and no device.
  virtual int OpenDevice(const std::string& endpointId, const DeviceConfig& config,
                         std::unique_ptr<AudioDevice>& device) = 0;
  void SetLogCallback(OutputLogCallback callback) { m_onLog = callback; }
  // The calling thread will not use the output again: what the library keeps for the thread can go.
  virtual void ThreadDone() {}

 protected:
  void Log(AudioDevice* device, const std::string& message) const {
    if (m_onLog != nullptr) m_onLog(device, message.c_str());
  }

 private:
  OutputLogCallback m_onLog = nullptr;
};

}  // namespace AudioPlayer
