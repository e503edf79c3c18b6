/*
 * Plays one audio file in an endless loop on a chosen output endpoint, with a fade at start and
 * pause. Control runs from picking the endpoint, through opening the decoder and building the
 * device config, to opening and starting the device; pausing gives both device and decoder back.
 * Sound runs the other way: the device's audio thread pulls frames through OnData, which reads the
 * decoder, joins the file's end to its start and applies the gain. The two sides meet in
 * m_currentGain, m_liveDevice and the decoder, so a device has to be gone before its decoder is
 * closed.
 */
#include "soundscape/MiniALPlayer.h"

#include <algorithm>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include "foundation/Log.h"
#include "platform/Clock.h"
#include "platform/Text.h"

namespace AudioPlayer {

namespace {

using Velmora::Platform::ToUtf16;
using Velmora::Platform::ToUtf8;

// An empty part counts as contained in any text, because find returns 0 for it, so the caller has
// to rule out empty names first.
bool Contains(const std::u16string& text, const std::u16string& part) { return text.find(part) != std::u16string::npos; }

float Clamp01(float value) { return std::min(std::max(value, 0.0f), 1.0f); }

}  // namespace

// callbackData travels through the device config to OnData, which casts it to a pointer to the
// unique_ptr that owns this player. It must therefore be the address of that unique_ptr and stay
// valid for as long as a device can call back.
MiniALPlayer::MiniALPlayer(void* callbackData, std::unique_ptr<AudioOutput> output, DeviceTree tree, Waiter wait,
                           std::chrono::milliseconds fadeStep)
    : m_output(std::move(output)),
      m_callbackData(callbackData),
      m_tree(std::move(tree)),
      m_wait(std::move(wait)),
      m_fadeStep(fadeStep) {
  VLM_TRACE_SCOPE();
  // fadeVolume calls m_wait without a check, and calling an empty std::function throws, so a
  // missing waiter becomes a real sleep.
  if (!m_wait) m_wait = [](std::chrono::milliseconds pause) { Velmora::Platform::Clock::SleepFor(pause); };
  if (m_output == nullptr) {
    VLM_LOG_ERROR("Failed to initialize context.");
  } else {
    m_output->SetLogCallback(&MALCallbacks::onLog);
  }
}

MiniALPlayer::~MiniALPlayer() {
  // The device's audio thread must be gone before the decoder it reads.
  m_liveDevice.store(nullptr);
  m_device.reset();
}

// Having no device object counts as uninitialized. That is the state after releaseDevice, and it
// tells Play to open everything again.
int MiniALPlayer::DeviceStateNow() const { return m_device != nullptr ? m_device->State() : kDeviceUninitialized; }

bool MiniALPlayer::IsPlaying() const {
  const int state = DeviceStateNow();
  return state == kDeviceStarted || state == kDeviceStarting;
}

void MiniALPlayer::ThreadDone() {
  if (m_output != nullptr) m_output->ThreadDone();
}

// The earlier match is forgotten before the search, so when nothing matches, m_deviceFound stays
// false and both setPlaybackFile and Play search again later, for instance once the endpoint has
// appeared. A device that is already open is not touched; the caller stops playback first.
void MiniALPlayer::setPlaybackDevice(const std::u16string& devicePath, const std::u16string& deviceName) {
  VLM_TRACE_SCOPE();
  m_deviceFound = false;
  m_chosenDeviceId.clear();
  m_devicePath = devicePath;
  m_deviceName = deviceName;
  setMiniALDevice();
}

// Takes the first match in the order the output lists its endpoints. When the list cannot be had
// or nothing matches, m_deviceFound keeps its value, which is how callers learn of the failure.
void MiniALPlayer::setMiniALDevice() {
  std::vector<AudioEndpoint> endpoints;
  if (m_output == nullptr || m_output->Endpoints(endpoints) != kResultSuccess) {
    VLM_LOG_ERROR("Failed to retrieve device information.");
    return;
  }
  const std::string path = ToUtf8(m_devicePath);
  const std::string deviceName = ToUtf8(m_deviceName);
  bool byName = false;
  for (const AudioEndpoint& endpoint : endpoints) {
    VLM_LOG_DEBUG("Enumerate: Got device with name" << endpoint.name);
    // An endpoint with a place in the device tree is judged by that place alone, and a mismatch
    // does not fall back to its name. Two headsets of the same model share a name but not a node.
    if (!endpoint.treeNode.empty()) {
      if (matchWASAPIDevice(m_tree, endpoint.treeNode, m_devicePath)) {
        m_chosenDeviceId = endpoint.id;
        m_deviceFound = true;
        VLM_LOG_INFO("Found playback device " << endpoint.id << " for path: " << path);
        return;
      }
      VLM_LOG_DEBUG("Devices " << endpoint.id << " and " << path << " do not match.");
      continue;
    }
    // The output cannot place this endpoint in the device tree: only its name can tell.
    if (!byName) {
      VLM_LOG_WARNING("An audio endpoint has no sound card in the sysfs device tree. Matching devices by name.");
      byName = true;
    }
    const std::u16string endpointName = ToUtf16(endpoint.name);
    // An endpoint without a name would be "contained" in every headset's name.
    if (!m_deviceName.empty() && !endpointName.empty() &&
        (Contains(endpointName, m_deviceName) || Contains(m_deviceName, endpointName))) {
      m_chosenDeviceId = endpoint.id;
      m_deviceFound = true;
      VLM_LOG_INFO("Found playback device " << endpoint.id << " with name " << endpoint.name << " for path: " << path
                                            << " by name " << deviceName);
      return;
    }
    VLM_LOG_DEBUG("Devices " << endpoint.id << " named " << endpoint.name << " and " << path << " named " << deviceName
                             << " do not match.");
  }
  VLM_LOG_ERROR("No device found for " << path);
}

// Gives true when an endpoint is known and the decoder has the file open. Without an endpoint the
// file is not opened but its path is kept, so Play can try it again; a decoder error clears the
// path.
bool MiniALPlayer::setPlaybackFile(const std::string& path) {
  VLM_TRACE_SCOPE();
  std::lock_guard<std::recursive_mutex> lock(m_playerLock);
  // The file asked for last is the one Play may open later, never an earlier one.
  m_filePath = path;
  if (!m_deviceFound) setMiniALDevice();
  if (!m_deviceFound) {
    VLM_LOG_ERROR("No matching device for playback found.");
    return false;
  }
  const int error = m_decoder.Open(path);
  if (error != 0) {
    VLM_LOG_ERROR("Error reading audio file: " << path << "; error: " << error);
    m_filePath.clear();
    return false;
  }
  m_deviceConfig = DeviceConfig{};
  m_deviceConfig.channels = m_decoder.Channels();
  m_deviceConfig.sampleRate = m_decoder.SampleRate();
  // Half a second of sound per buffer: 48000 Hz gives 24000 frames.
  m_deviceConfig.bufferFrames = static_cast<std::uint32_t>(m_decoder.SampleRate() / 2);
  m_deviceConfig.onData = &MiniALPlayer::OnData;
  m_deviceConfig.userData = m_callbackData;
  VLM_LOG_DEBUG("Decoder internal format: " << m_decoder.InternalFormat() << ", internal channels: "
                                            << m_decoder.Channels() << ", internal sample rate " << m_decoder.SampleRate());
  VLM_LOG_DEBUG("Decoder output format: " << m_decoder.OutputFormat() << ", output channels: " << m_decoder.Channels()
                                          << ", output sample rate " << m_decoder.SampleRate());
  return true;
}

// Needs a chosen endpoint and an open decoder. m_output is not null here, because an endpoint can
// be found only through it. On failure the decoder is closed as well, so the next Play starts over
// from the file.
bool MiniALPlayer::deviceInit() {
  VLM_TRACE_SCOPE();
  const int result = m_output->OpenDevice(m_chosenDeviceId, m_deviceConfig, m_device);
  if (result != kResultSuccess || m_device == nullptr) {
    VLM_LOG_ERROR("Failed to open playback device: " << result);
    m_device.reset();
    m_liveDevice.store(nullptr);
    std::lock_guard<std::recursive_mutex> lock(m_playerLock);
    m_decoder.Close();
    return false;
  }
  // This must come before Start, since sendFramesToDevice gives no frames to a device other than
  // this one.
  m_liveDevice.store(m_device.get());
  VLM_LOG_DEBUG("Device internal format: " << m_device->InternalFormat() << ", internal channels: "
                                           << m_device->InternalChannels() << ", internal sample rate "
                                           << m_device->InternalSampleRate());
  VLM_LOG_DEBUG("Device format: " << kFormatF32 << ", channels: " << m_deviceConfig.channels << ", sample rate "
                                  << m_deviceConfig.sampleRate);
  VLM_LOG_DEBUG("Device using default format: " << m_device->UsingDefaultFormat() << ", using default channels: "
                                                << m_device->UsingDefaultChannels() << ", using default sample rate "
                                                << m_device->UsingDefaultSampleRate());
  return true;
}

void MiniALPlayer::releaseDevice() {
  // The device goes first, outside the lock: its audio thread may be waiting for the lock at a
  // wrap-around, and uninitialising waits for that thread.
  m_liveDevice.store(nullptr);
  m_device.reset();
  std::lock_guard<std::recursive_mutex> lock(m_playerLock);
  m_decoder.Close();
}

// Blocks until the fade-in has ended and returns true at once if the device already runs. Since
// Pause releases the device, a Play after it opens file and device anew.
bool MiniALPlayer::Play() {
  VLM_TRACE_SCOPE();
  if (!m_deviceFound) {
    setMiniALDevice();
    if (!m_deviceFound) {
      VLM_LOG_ERROR("No matching device for playback found.");
      return false;
    }
    if (!setPlaybackFile(m_filePath)) return false;
  }
  const int state = DeviceStateNow();
  if (state == kDeviceStarted || state == kDeviceStarting) return true;
  if (state == kDeviceUninitialized) {
    VLM_LOG_INFO("Initializing device.");
    if (!setPlaybackFile(m_filePath)) return false;
    if (!deviceInit()) return false;
  }
  m_device->SetStopCallback(&MALCallbacks::onDeviceStopCallback);
  // Silent from the first frame on; the fade-in raises the gain once the device runs.
  m_currentGain.store(0.0f);
  const int result = m_device->Start();
  if (result != kResultSuccess) {
    if (result != kResultDeviceNotInitialized) {
      VLM_LOG_ERROR("Failed to start playback device: " << result);
      releaseDevice();
    }
    return false;
  }
  // Waiting on the future makes the fade synchronous for the caller, so the gain has reached its
  // target when Play returns.
  std::async(std::launch::async, [this] { fadeVolume(false); }).wait();
  return true;
}

// Acts only on a started device; in other states it logs and leaves everything as it is, so a
// repeated pause does no harm. The fade has to finish before the device stops, or the sound would
// be cut off at full volume.
void MiniALPlayer::Pause(bool withFade) {
  VLM_TRACE_SCOPE();
  const int state = DeviceStateNow();
  if (state != kDeviceStarted) {
    VLM_LOG_INFO("Pause cancelled, device is in state " << state);
    return;
  }
  if (withFade) {
    std::async(std::launch::async, [this] { fadeVolume(true); }).wait();
  } else {
    m_currentGain.store(m_targetGain);
  }
  const int result = m_device->Stop();
  if (result != kResultSuccess && result != kResultDeviceNotInitialized) {
    VLM_LOG_ERROR("Failed to stop playback device: " << result);
  }
  releaseDevice();
}

void MiniALPlayer::Stop() {
  VLM_TRACE_SCOPE();
  const int state = DeviceStateNow();
  if (state == kDeviceUninitialized) {
    VLM_LOG_INFO("Stop cancelled, device is in state " << state);
  } else if (state == kDeviceStarted) {
    Pause(false);
  }
}

// Moves the gain in kFadeSteps equal steps with a wait after each, so a fade lasts about
// kFadeSteps times m_fadeStep. If there were 10 steps and a target of 0.5, each would add 0.05 on
// the way in and take 0.05 off on the way out.
void MiniALPlayer::fadeVolume(bool out) {
  const float from = out ? m_targetGain : 0.0f;
  const float to = out ? 0.0f : m_targetGain;
  const float step = (to - from) / static_cast<float>(kFadeSteps);
  m_currentGain.store(from);
  for (int i = 0; i < kFadeSteps; ++i) {
    m_currentGain.store(std::min(std::max(m_currentGain.load() + step, 0.0f), 1.0f));
    m_wait(m_fadeStep);
  }
  // Adding a rounded step again and again can miss the end slightly, so the exact value is set
  // last.
  m_currentGain.store(to);
}

// The user data points at the owning unique_ptr and not at the player, so both levels are checked.
// Returning 0 means no frames were written.
std::uint32_t MiniALPlayer::OnData(AudioDevice* device, std::uint32_t frameCount, float* samples) {
  auto* owner = device != nullptr ? static_cast<std::unique_ptr<MiniALPlayer>*>(device->UserData()) : nullptr;
  if (owner == nullptr || *owner == nullptr) return 0;
  return (*owner)->sendFramesToDevice(device, frameCount, samples);
}

// Runs on the device's audio thread and returns the number of frames written. Samples are
// interleaved: channel c of a frame lies at frame * channels + c.
std::uint32_t MiniALPlayer::sendFramesToDevice(AudioDevice* device, std::uint32_t frameCount, float* samples) {
  if (device == nullptr || device != m_liveDevice.load()) {
    VLM_LOG_WARNING("Got invalid device from MiniAL...???");
    return 0;
  }
  const auto channels = static_cast<std::size_t>(m_deviceConfig.channels);
  // This read takes no lock, so the decoder must not be opened or closed while a device is
  // running. releaseDevice keeps to that by destroying the device first.
  const std::uint32_t read = m_decoder.Read(samples, frameCount);
  std::uint32_t total = read;
  if (read < frameCount) {
    std::lock_guard<std::recursive_mutex> lock(m_playerLock);
    VLM_LOG_DEBUG("Read less than buffer: " << read);
    m_decoder.SeekToStart();
    // With 1000 frames wanted and 300 left in the file, the other 700 come from its start and are
    // written behind the first 300. There is one wrap per call, so a file shorter than the gap
    // leaves the buffer partly filled.
    total = read + m_decoder.Read(samples + read * channels, frameCount - read);
    if (total < frameCount) {
      VLM_LOG_WARNING("Only managed to read " << total << " frames to buffer of " << frameCount << "frames.");
    }
    // The file's end fades out and its start fades in, so the wrap does not click.
    const std::uint32_t fadeOutStart = read > kCrossfadeFrames ? read - kCrossfadeFrames : 0;
    for (std::uint32_t frame = fadeOutStart; frame < read; ++frame) {
      // With a crossfade of 100 frames and read at 300, the weight falls from 1 at frame 200 to
      // 0.01 at frame 299. If fewer frames were read than the crossfade spans, the ramp is
      // squeezed into those, as earlier ones have already gone out.
      const float weight = Clamp01(static_cast<float>(read - frame) / static_cast<float>(read - fadeOutStart));
      for (std::size_t c = 0; c < channels; ++c) samples[frame * channels + c] *= weight;
    }
    const std::uint32_t fadeInEnd = read + kCrossfadeFrames < total ? read + kCrossfadeFrames : total;
    for (std::uint32_t frame = read; frame < fadeInEnd; ++frame) {
      // Continuing that case, frame 300 gets weight 0 and frame 399 gets 0.99. When the second
      // read gave nothing, fadeInEnd equals read and the loop does not run, so there is no
      // division by zero.
      const float weight = Clamp01(static_cast<float>(frame - read) / static_cast<float>(fadeInEnd - read));
      for (std::size_t c = 0; c < channels; ++c) samples[frame * channels + c] *= weight;
    }
  }
  const std::size_t count = static_cast<std::size_t>(total) * channels;
  // The gain is loaded for each sample, so a fade step takes effect in the middle of a buffer.
  // Relaxed order is enough because no other data is published through it.
  for (std::size_t i = 0; i < count; ++i) samples[i] *= m_currentGain.load(std::memory_order_relaxed);
  return total;
}

void MALCallbacks::onDeviceStopCallback(AudioDevice* device) {
  std::ostringstream line;
  line << "Device: " << (device != nullptr ? device->Name() : std::string()) << " has stopped.";
  Velmora::LogStreamInfo(line, "MALCallbacks::onDeviceStopCallback", Velmora::kLogExtra);
}

void MALCallbacks::onLog(AudioDevice* device, const char* message) {
  std::ostringstream line;
  line << "MAL Log: " << (device != nullptr ? device->Name() : std::string("UNKNOWN")) << " : "
       << (message != nullptr ? message : "");
  Velmora::LogStreamInfo(line, "MALCallbacks::onLog", Velmora::kLogExtra);
}

}  // namespace AudioPlayer
