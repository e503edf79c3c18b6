/*
 * Holds what the back ends' devices share: filling a buffer from the data callback and passing on
 * a stop.
 */
#include "soundscape/AudioOutput.h"

#include <algorithm>

namespace AudioPlayer {

void AudioDevice::Pull(float* samples, std::uint32_t frameCount) {
  const auto channels = static_cast<std::size_t>(std::max(m_config.channels, 1));
  std::uint32_t written = 0;
  // The clamp keeps the silence fill inside the buffer: 500 frames answered for 480 count as 480.
  if (m_config.onData != nullptr) written = std::min(m_config.onData(this, frameCount, samples), frameCount);
  std::fill(samples + static_cast<std::size_t>(written) * channels,
            samples + static_cast<std::size_t>(frameCount) * channels, 0.0f);
}

void AudioDevice::ReportStopped() {
  if (StopCallback callback = m_onStop.load()) callback(this);
}

}  // namespace AudioPlayer
