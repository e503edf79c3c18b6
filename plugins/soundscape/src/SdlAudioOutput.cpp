/*
 * Lists the playback endpoints SDL knows and opens one of them as a device that pulls float
 * samples from the player. For the listing, the kernel's sound card table is read and each
 * endpoint name is traced to a card number and from there to a node of the device tree, which lets
 * the player match hardware instead of names. The SDL audio subsystem starts at the first listing
 * or opening and is shut down with the output, so devices have to be closed before the output is
 * destroyed.
 */
#include "soundscape/SdlAudioOutput.h"

#include <SDL.h>

#include <fstream>
#include <mutex>
#include <sstream>

namespace AudioPlayer {

namespace {

// One SDL playback device. An m_id of 0 means not open, which SDL also returns for a failed open,
// so Start, Stop and the destructor test for it.
class SdlAudioDevice : public AudioDevice {
 public:
  SdlAudioDevice(const DeviceConfig& config, std::string name) : AudioDevice(config), m_name(std::move(name)) {}

  ~SdlAudioDevice() override {
    // Closing waits for a running callback to return.
    if (m_id != 0) SDL_CloseAudioDevice(m_id);
  }

  int Open(const std::string& endpointId) {
    SDL_AudioSpec wanted{};
    wanted.freq = Config().sampleRate;
    wanted.format = AUDIO_F32SYS;
    wanted.channels = static_cast<Uint8>(Config().channels);
    // The SDL field has 16 bits, so the frame count is capped before the cast. Half a second at
    // 44100 Hz, 22050 frames, passes unchanged; at 96000 Hz the 48000 frames become 32768.
    wanted.samples = static_cast<Uint16>(std::min<std::uint32_t>(Config().bufferFrames, 32768));
    wanted.callback = &SdlAudioDevice::Fill;
    wanted.userdata = this;
    SDL_AudioSpec obtained{};
    // SDL converts to whatever the endpoint takes: the callback always sees the asked-for format.
    m_id = SDL_OpenAudioDevice(endpointId.c_str(), 0, &wanted, &obtained, 0);
    if (m_id == 0) return kResultFailedToOpenDevice;
    SetInternalFormat(kFormatF32, obtained.channels, obtained.freq);
    SetState(kDeviceStopped);
    return kResultSuccess;
  }

  int Start() override {
    if (m_id == 0) return kResultDeviceNotInitialized;
    SetState(kDeviceStarting);
    // SDL opens a device paused, so no callback asks for samples before this call.
    SDL_PauseAudioDevice(m_id, 0);
    SetState(kDeviceStarted);
    return kResultSuccess;
  }

  int Stop() override {
    if (m_id == 0) return kResultDeviceNotInitialized;
    SetState(kDeviceStopping);
    SDL_PauseAudioDevice(m_id, 1);
    // Taking the device's lock waits out a callback that is still running.
    SDL_LockAudioDevice(m_id);
    SDL_UnlockAudioDevice(m_id);
    SetState(kDeviceStopped);
    ReportStopped();
    return kResultSuccess;
  }

  std::string Name() const override { return m_name; }

 private:
  // SDL counts in bytes, Pull in frames. With two channels a frame takes 8 bytes, so a length of
  // 4096 asks for 512 frames.
  static void SDLCALL Fill(void* userData, Uint8* stream, int length) {
    auto* device = static_cast<SdlAudioDevice*>(userData);
    const std::size_t frameBytes = sizeof(float) * static_cast<std::size_t>(device->Config().channels);
    device->Pull(reinterpret_cast<float*>(stream), static_cast<std::uint32_t>(static_cast<std::size_t>(length) / frameBytes));
  }

  std::string m_name;
  SDL_AudioDeviceID m_id = 0;
};

// A file that cannot be opened gives an empty text, so on a system without the card table no
// endpoint is matched to a card.
std::string ReadText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace

SdlAudioOutput::SdlAudioOutput(DeviceTree tree, std::string procRoot)
    : m_tree(std::move(tree)), m_procRoot(std::move(procRoot)) {}

SdlAudioOutput::~SdlAudioOutput() {
  if (m_started) SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

// A failed start leaves m_started false, so the next call tries again and the destructor does not
// shut down what was not started.
bool SdlAudioOutput::EnsureStarted() {
  if (m_started) return true;
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
    Log(nullptr, std::string("Cannot start the audio system: ") + SDL_GetError());
    return false;
  }
  m_started = true;
  return true;
}

int SdlAudioOutput::Endpoints(std::vector<AudioEndpoint>& endpoints) {
  endpoints.clear();
  if (!EnsureStarted()) return kResultNoBackend;
  // Whatever SDL plays through (ALSA, a sound server), an endpoint named after a sound card is
  // placed at that card's node of the device tree.
  const std::string cards = ReadText(m_procRoot + "/asound/cards");
  // SDL may return -1 when it cannot tell the number; the loop then does not run and the list
  // stays empty.
  const int count = SDL_GetNumAudioDevices(0);
  for (int index = 0; index < count; ++index) {
    const char* name = SDL_GetAudioDeviceName(index, 0);
    if (name == nullptr) continue;
    AudioEndpoint endpoint;
    // SDL opens playback devices by name, so the name serves as the id too.
    endpoint.id = name;
    endpoint.name = name;
    if (endpoint.id.size() > kMaxEndpointIdBytes) continue;  // could not be chosen whole
    // The card number is -1 when no card name fits the endpoint. The player compares names for
    // endpoints whose treeNode is empty.
    endpoint.treeNode = m_tree.SoundCardNode(AlsaCardOfEndpoint(cards, endpoint.name));
    endpoints.push_back(std::move(endpoint));
  }
  return kResultSuccess;
}

// On failure device is left empty, and whatever it held before is closed first. It is filled only
// after the open has succeeded.
int SdlAudioOutput::OpenDevice(const std::string& endpointId, const DeviceConfig& config,
                               std::unique_ptr<AudioDevice>& device) {
  device.reset();
  if (!EnsureStarted()) return kResultNoBackend;
  // SDL keeps the channel count in 8 bits, so more than 255 would be cut by the cast in Open.
  if (config.channels <= 0 || config.channels > 255 || config.sampleRate <= 0) return kResultFailedToOpenDevice;
  auto opened = std::make_unique<SdlAudioDevice>(config, endpointId);
  const int result = opened->Open(endpointId);
  if (result != kResultSuccess) {
    Log(nullptr, "Cannot open " + endpointId + ": " + SDL_GetError());
    return result;
  }
  device = std::move(opened);
  return kResultSuccess;
}

// Frees the data SDL keeps for the calling thread, so it has to be called on the very thread that
// is ending.
void SdlAudioOutput::ThreadDone() { SDL_TLSCleanup(); }

// Returns the number of the card with the longest name that fits the endpoint, or -1. With cards
// "Headset" and "Headset Pro", the endpoint "Headset Pro, USB Audio" fits both, and the longer
// name wins whichever is listed first.
int AlsaCardOfEndpoint(const std::string& cardsText, const std::string& endpointName) {
  // Lines like " 1 [Headset        ]: USB-Audio - Corvin 100", each followed by a
  // line with the card's long name.
  std::istringstream lines(cardsText);
  std::string line;
  int best = -1;
  std::size_t bestLength = 0;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    int card = -1;
    // The long-name lines normally begin with text, so reading a number fails and they are
    // skipped.
    if (!(fields >> card) || card < 0) continue;
    // The search starts behind the bracketed id, so a dash inside the id is not taken for the
    // separator. In the sample line above it finds the one before "Corvin 100", and the name
    // begins 3 characters further on.
    const std::size_t dash = line.find(" - ", line.find("]:"));
    if (line.find("]:") == std::string::npos || dash == std::string::npos) continue;
    const std::string cardName = line.substr(dash + 3);
    if (cardName.empty() || cardName.size() <= bestLength) continue;
    // ALSA names a card's endpoints "<card>, <device>"; sound servers "<card> <profile>".
    const bool named = endpointName == cardName || endpointName.compare(0, cardName.size() + 2, cardName + ", ") == 0 ||
                       endpointName.compare(0, cardName.size() + 1, cardName + " ") == 0;
    if (named) {
      best = card;
      bestLength = cardName.size();
    }
  }
  return best;
}

}  // namespace AudioPlayer
