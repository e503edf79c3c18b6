// Playback through SDL2, in place of the audio library's WASAPI back end. SDL picks its driver
// (SDL_AUDIODRIVER: pulseaudio, pipewire, alsa, ..., and "disk", which writes the exact samples to
// SDL_DISKAUDIOFILE, for machines without a sound card).
#pragma once

#include <string>

#include "soundscape/AudioOutput.h"
#include "soundscape/EndpointMatching.h"

namespace AudioPlayer {

class SdlAudioOutput : public AudioOutput {
 public:
  // `tree` and `procRoot` place the ALSA sound cards in the device tree: endpoints of SDL's ALSA
  // driver carry the card's node, others none.
  explicit SdlAudioOutput(DeviceTree tree = DeviceTree(), std::string procRoot = "/proc");
  ~SdlAudioOutput() override;

  int Endpoints(std::vector<AudioEndpoint>& endpoints) override;
  int OpenDevice(const std::string& endpointId, const DeviceConfig& config, std::unique_ptr<AudioDevice>& device) override;
  // SDL keeps per-thread data (its error text) that only its own threads free when they end.
  void ThreadDone() override;

 private:
  // Starts SDL's audio on first use; false when it cannot.
  bool EnsureStarted();

  DeviceTree m_tree;
  std::string m_procRoot;
  bool m_started = false;
};

// The card whose name (as /proc/asound/cards lists it) begins the ALSA endpoint name
// "<card name>, <device name>"; -1 when none does. The longest card name wins.
int AlsaCardOfEndpoint(const std::string& cardsText, const std::string& endpointName);

}  // namespace AudioPlayer
