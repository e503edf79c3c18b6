// Reads an audio file (WAV, FLAC, and whatever else libsndfile knows) as 32-bit float frames in the
// file's own channel count and sample rate.
#pragma once

#include <cstdint>
#include <string>

namespace AudioPlayer {

class AudioDecoder {
 public:
  // Files outside these bounds are refused as malformed: no theme needs more, and the device
  // buffer is sized from the rate.
  static constexpr int kMaxChannels = 8;
  static constexpr int kMinSampleRate = 1000;
  static constexpr int kMaxSampleRate = 384000;

  AudioDecoder() = default;
  ~AudioDecoder() { Close(); }
  AudioDecoder(const AudioDecoder&) = delete;
  AudioDecoder& operator=(const AudioDecoder&) = delete;

  // Opens `path` (closing a file still open): 0, or libsndfile's error code (1 unrecognised
  // format, 2 system error such as a missing file, 3 malformed, 4 unsupported encoding). A file
  // without frames, or with a channel count or rate outside the bounds, counts as malformed.
  int Open(const std::string& path);
  void Close();
  bool IsOpen() const { return m_file != nullptr; }

  // Up to `frames` frames into `samples` (frames * Channels() floats); the number read, 0 at the
  // end of the file or on a read error.
  std::uint32_t Read(float* samples, std::uint32_t frames);
  // Back to the first frame; false on failure.
  bool SeekToStart();

  int Channels() const { return m_channels; }
  int SampleRate() const { return m_sampleRate; }
  std::int64_t Frames() const { return m_frames; }
  // The file's sample format and the one Read delivers (SampleFormat numbers).
  int InternalFormat() const { return m_internalFormat; }
  int OutputFormat() const;

 private:
  void* m_file = nullptr;  // SNDFILE*
  int m_channels = 0;
  int m_sampleRate = 0;
  std::int64_t m_frames = 0;
  int m_internalFormat = 0;
};

}  // namespace AudioPlayer
