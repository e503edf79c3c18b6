// Plays one audio file in an endless loop on the playback endpoint of one headset: a fade-in when
// it starts, a fade-out when it pauses, and a short crossfade where the file wraps around.
//
// Threads: the owner calls the public operations one at a time (it keeps them apart); the output's
// audio thread calls the data callback. The device is uninitialised and the file closed on every
// pause and stop; Play opens the file again from its start.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "soundscape/AudioDecoder.h"
#include "soundscape/AudioOutput.h"
#include "soundscape/EndpointMatching.h"

namespace AudioPlayer {

class MiniALPlayer {
 public:
  // How a fade waits between its steps; tests put a virtual clock in place of sleeping.
  using Waiter = std::function<void(std::chrono::milliseconds)>;

  static constexpr int kFadeSteps = 50;
  static constexpr std::chrono::milliseconds kFadeStep{50};
  // Frames faded out before and faded in after the point where the file wraps around.
  static constexpr std::uint32_t kCrossfadeFrames = 10;

  // `callbackData` is the address of the owner's pointer to this player: the data callback finds
  // the player through it. `fadeStep` is the wait between two of the 50 fade steps.
  MiniALPlayer(void* callbackData, std::unique_ptr<AudioOutput> output, DeviceTree tree, Waiter wait = {},
               std::chrono::milliseconds fadeStep = kFadeStep);
  // The owner stops playback first.
  ~MiniALPlayer();
  MiniALPlayer(const MiniALPlayer&) = delete;
  MiniALPlayer& operator=(const MiniALPlayer&) = delete;

  // Forgets the chosen endpoint, stores the headset's device path and name, chooses its endpoint.
  void setPlaybackDevice(const std::u16string& devicePath, const std::u16string& deviceName);
  // Opens the file for decoding and prepares the device configuration; true when it can be
  // played. Play only ever opens the file asked for last: when it could not be opened, none.
  bool setPlaybackFile(const std::string& path);
  // Starts playback with a fade-in and returns when the fade is done. True when the device plays
  // (also when it already did); false when there is no endpoint, file or device.
  bool Play();
  // Stops playback, with a fade-out first when `withFade`.
  void Pause(bool withFade);
  // Stops playback at once.
  void Stop();

  bool IsPlaying() const;
  // The calling thread is done with the player (see AudioOutput::ThreadDone).
  void ThreadDone();
  const std::string& ChosenEndpoint() const { return m_chosenDeviceId; }

  // The output's data callback (on its audio thread): fills `samples` from the file, wrapping
  // around at its end, and answers the frames written.
  std::uint32_t sendFramesToDevice(AudioDevice* device, std::uint32_t frameCount, float* samples);

 private:
  void setMiniALDevice();
  bool deviceInit();
  void releaseDevice();
  void fadeVolume(bool out);
  int DeviceStateNow() const;

  // What the output's library calls back: static so that a device can outlive nothing of ours.
  static std::uint32_t OnData(AudioDevice* device, std::uint32_t frameCount, float* samples);

  std::unique_ptr<AudioOutput> m_output;
  std::unique_ptr<AudioDevice> m_device;
  // The device the data callback accepts; its audio thread reads it.
  std::atomic<AudioDevice*> m_liveDevice{nullptr};
  std::string m_chosenDeviceId;
  std::u16string m_devicePath;
  std::u16string m_deviceName;
  bool m_deviceFound = false;
  AudioDecoder m_decoder;
  std::string m_filePath;
  DeviceConfig m_deviceConfig;
  std::recursive_mutex m_playerLock;
  std::atomic<float> m_currentGain{1.0f};
  const float m_targetGain = 1.0f;
  void* m_callbackData;
  DeviceTree m_tree;
  Waiter m_wait;
  std::chrono::milliseconds m_fadeStep;
};

// What the output reports: a device stopped, and its own messages.
struct MALCallbacks {
  static void onDeviceStopCallback(AudioDevice* device);
  static void onLog(AudioDevice* device, const char* message);
};

}  // namespace AudioPlayer
