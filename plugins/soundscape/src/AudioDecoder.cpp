/*
 * Decodes one audio file at a time through libsndfile and hands out interleaved floats. Open keeps
 * the handle and the file's figures only once the file has passed its checks; Read and SeekToStart
 * then work on that handle, and Close gives it back. A caller loops a file by reading until it
 * gets 0 frames, calling SeekToStart and reading on.
 */
#include "soundscape/AudioDecoder.h"

#include <sndfile.h>

#include "soundscape/AudioOutput.h"

namespace AudioPlayer {

namespace {

SNDFILE* File(void* file) { return static_cast<SNDFILE*>(file); }

int FormatOf(int sndfileFormat) {
  // The mask drops the container type, so a 16-bit WAV and a 16-bit FLAC both give kFormatS16.
  switch (sndfileFormat & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_PCM_S8:
      return kFormatU8;
    case SF_FORMAT_PCM_16:
      return kFormatS16;
    case SF_FORMAT_PCM_24:
      return kFormatS24;
    case SF_FORMAT_PCM_32:
      return kFormatS32;
    case SF_FORMAT_FLOAT:
      return kFormatF32;
    default:
      return kFormatUnknown;
  }
}

}  // namespace

int AudioDecoder::Open(const std::string& path) {
  Close();
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) {
    const int error = sf_error(nullptr);
    // A failed open must not return 0, which callers take as success.
    return error != SF_ERR_NO_ERROR ? error : SF_ERR_SYSTEM;
  }
  // m_file is still null here, so a refused file leaves the decoder closed.
  if (info.channels < 1 || info.channels > kMaxChannels || info.samplerate < kMinSampleRate ||
      info.samplerate > kMaxSampleRate || info.frames <= 0) {
    sf_close(file);
    return SF_ERR_MALFORMED_FILE;
  }
  // Integer files are scaled into [-1, 1], the range the float output means.
  sf_command(file, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
  m_file = file;
  m_channels = info.channels;
  m_sampleRate = info.samplerate;
  m_frames = info.frames;
  m_internalFormat = FormatOf(info.format);
  return 0;
}

void AudioDecoder::Close() {
  // Only the handle is cleared: the channel count, rate and length keep their last values.
  if (m_file != nullptr) sf_close(File(m_file));
  m_file = nullptr;
}

std::uint32_t AudioDecoder::Read(float* samples, std::uint32_t frames) {
  if (m_file == nullptr || frames == 0) return 0;
  const sf_count_t read = sf_readf_float(File(m_file), samples, static_cast<sf_count_t>(frames));
  return read > 0 ? static_cast<std::uint32_t>(read) : 0;
}

bool AudioDecoder::SeekToStart() { return m_file != nullptr && sf_seek(File(m_file), 0, SEEK_SET) == 0; }

int AudioDecoder::OutputFormat() const { return kFormatF32; }

}  // namespace AudioPlayer
