// Shared ground of the soundscape tests: a scratch folder, the lines the code logged, the test
// themes, a device-tree fixture and reading sound files back.
#pragma once

#include <gtest/gtest.h>
#include <sndfile.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/Log.h"

namespace SoundscapeTesting {

namespace fs = std::filesystem;

class ScratchFolder {
 public:
  ScratchFolder() {
    const char* parent = std::getenv("VLM_TEST_SCRATCH");
    std::string pattern = std::string(parent != nullptr && parent[0] == '/' ? parent : "/tmp") + "/vlm-soundscape.XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) m_path = pattern;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    if (!m_path.empty()) fs::remove_all(m_path, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::string& Path() const { return m_path; }

 private:
  std::string m_path;
};

// Every line the module logs, while an instance lives.
class LogRecorder {
 public:
  LogRecorder() { Velmora::SetLogger(&LogRecorder::Sink); }
  ~LogRecorder() {
    Velmora::SetLogger(&LogRecorder::Drop);
    std::lock_guard<std::mutex> lock(Mutex());
    Lines().clear();
  }
  // Lines as "<level> <function>: <text>".
  std::vector<std::string> All() const {
    std::lock_guard<std::mutex> lock(Mutex());
    return Lines();
  }
  bool Has(const std::string& part) const {
    const auto lines = All();
    return std::any_of(lines.begin(), lines.end(), [&part](const std::string& line) { return line.find(part) != std::string::npos; });
  }
  int Count(const std::string& part) const {
    const auto lines = All();
    return static_cast<int>(
        std::count_if(lines.begin(), lines.end(), [&part](const std::string& line) { return line.find(part) != std::string::npos; }));
  }

 private:
  static int Drop(int, const char*, const char*, const char*) { return 0; }
  static int Sink(int level, const char* text, const char* function, const char*) {
    std::lock_guard<std::mutex> lock(Mutex());
    Lines().push_back(std::to_string(level) + " " + (function != nullptr ? function : "") + ": " + (text != nullptr ? text : ""));
    return 0;
  }
  static std::mutex& Mutex() {
    static std::mutex mutex;
    return mutex;
  }
  static std::vector<std::string>& Lines() {
    static std::vector<std::string> lines;
    return lines;
  }
};

// The themes the asset script made, copied to `folder`.
inline void CopyThemes(const std::string& folder) {
  fs::create_directories(folder);
  for (const auto& entry : fs::directory_iterator(VLM_SOUNDSCAPE_ASSETS)) {
    if (entry.is_regular_file()) fs::copy_file(entry.path(), fs::path(folder) / entry.path().filename(), fs::copy_options::overwrite_existing);
  }
}

inline std::string AssetPath(const std::string& name) { return std::string(VLM_SOUNDSCAPE_ASSETS) + "/" + name; }

// A sound file's samples as floats, interleaved.
inline std::vector<float> ReadSamples(const std::string& path, int* channels = nullptr) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) return {};
  sf_command(file, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
  std::vector<float> samples(static_cast<std::size_t>(info.frames * info.channels));
  sf_readf_float(file, samples.data(), info.frames);
  sf_close(file);
  if (channels != nullptr) *channels = info.channels;
  return samples;
}

// Raw 32-bit float samples, as SDL's disk driver writes them.
inline std::vector<float> ReadRaw(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << file.rdbuf();
  const std::string text = bytes.str();
  std::vector<float> samples(text.size() / sizeof(float));
  if (!samples.empty()) std::memcpy(samples.data(), text.data(), samples.size() * sizeof(float));
  return samples;
}

inline void WriteFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Checks of what a mono endpoint played, from frame `from` on, against the source file it played
// from frame `sourceFrame` on. Frames within 10 of the file's ends are skipped: the wrap-around
// crossfades them.
inline bool NearFileEnds(std::size_t inFile, std::size_t size) { return inFile < 10 || inFile + 10 >= size; }

// A fade of 50 steps of `stepFrames`: step k at (k + 1) / 50 of the full gain rising, (49 - k) / 50
// falling.
inline ::testing::AssertionResult IsFade(const std::vector<float>& played, std::size_t from,
                                         const std::vector<float>& source, std::size_t sourceFrame, bool rising,
                                         std::size_t stepFrames = 400) {
  if (played.size() < from + 50 * stepFrames) return ::testing::AssertionFailure() << "too short for a fade";
  for (std::size_t step = 0; step < 50; ++step) {
    const float gain = (rising ? static_cast<float>(step + 1) : static_cast<float>(49 - step)) / 50.0f;
    for (std::size_t j = 0; j < stepFrames; ++j) {
      const std::size_t frame = step * stepFrames + j;
      const std::size_t inFile = (sourceFrame + frame) % source.size();
      const float original = source[inFile];
      if (std::fabs(original) <= 0.2f || NearFileEnds(inFile, source.size())) continue;
      if (std::fabs(played[from + frame] / original - gain) > 1e-4f) {
        return ::testing::AssertionFailure() << "frame " << from + frame << " of step " << step << " has the gain "
                                             << played[from + frame] / original << ", not " << gain;
      }
    }
  }
  return ::testing::AssertionSuccess();
}

// The source's own samples, at full gain.
inline ::testing::AssertionResult IsSource(const std::vector<float>& played, std::size_t from, std::size_t count,
                                           const std::vector<float>& source, std::size_t sourceFrame) {
  if (played.size() < from + count) return ::testing::AssertionFailure() << "too short";
  for (std::size_t frame = 0; frame < count; ++frame) {
    const std::size_t inFile = (sourceFrame + frame) % source.size();
    if (NearFileEnds(inFile, source.size())) continue;
    if (played[from + frame] != source[inFile]) {
      return ::testing::AssertionFailure() << "frame " << from + frame << " is " << played[from + frame] << ", not "
                                           << source[inFile];
    }
  }
  return ::testing::AssertionSuccess();
}

// The first place at or after `from` where a whole pass of the source plays at full gain (its
// crossfaded ends aside); played.size() when there is none.
inline std::size_t FindPass(const std::vector<float>& played, const std::vector<float>& source, std::size_t from = 0) {
  if (source.size() <= 20) return played.size();
  for (std::size_t at = from; at + source.size() <= played.size(); ++at) {
    if (std::equal(source.begin() + 10, source.end() - 10, played.begin() + static_cast<std::ptrdiff_t>(at + 10))) return at;
  }
  return played.size();
}

inline ::testing::AssertionResult IsSilence(const std::vector<float>& played, std::size_t from, std::size_t count) {
  if (played.size() < from + count) return ::testing::AssertionFailure() << "too short";
  for (std::size_t i = from; i < from + count; ++i) {
    if (played[i] != 0.0f) return ::testing::AssertionFailure() << "frame " << i << " is " << played[i];
  }
  return ::testing::AssertionSuccess();
}

// A small sysfs below `root`:
//   a USB headset 1-2 (1f4b:a101) with its sound card (card1, interface 1:0) and its HID
//   interface (1:3, hidraw3); another USB sound device 1-4 (1a2b:0014, card2) on the same root
//   hub (1d6b:0002); a sound card on the PCI bus (card0).
struct DeviceTreeFixture {
  explicit DeviceTreeFixture(const std::string& treeRoot) : root(treeRoot) {
    Node(kHub, {{"idVendor", "1d6b"}, {"idProduct", "0002"}});
    Node(kHeadset, {{"idVendor", "1f4b"}, {"idProduct", "a101"}, {"product", "Corvin 100"}});
    Node(kHeadset + "/1-2:1.0", {});
    Node(kHeadsetCard, {{"id", "Headset"}});
    Node(kHeadset + "/1-2:1.3", {});
    Node(kHeadset + "/1-2:1.3/0003:1F4B:A101.0005", {});
    Node(kHeadsetHid, {});
    Node(kOther, {{"idVendor", "1a2b"}, {"idProduct", "0014"}});
    Node(kOther + "/1-4:1.0", {});
    Node(kOtherCard, {{"id", "Device"}});
    Node("/devices/pci0000:00", {});
    Node("/devices/pci0000:00/0000:00:14.0", {});
    Node("/devices/pci0000:00/0000:00:1f.3", {});
    Node(kBuiltInCard, {{"id", "PCH"}});
    Link("/class/hidraw/hidraw3", kHeadsetHid);
    Link("/class/sound/card0", kBuiltInCard);
    Link("/class/sound/card1", kHeadsetCard);
    Link("/class/sound/card2", kOtherCard);
  }

  void Node(const std::string& id, const std::vector<std::pair<std::string, std::string>>& attributes) {
    WriteFile(root + id + "/uevent", "");
    for (const auto& [name, value] : attributes) WriteFile(root + id + "/" + name, value + "\n");
  }
  void Link(const std::string& at, const std::string& id) {
    fs::create_directories(fs::path(root + at).parent_path());
    fs::create_directory_symlink(root + id, root + at);
  }

  static inline const std::string kHub = "/devices/pci0000:00/0000:00:14.0/usb1";
  static inline const std::string kHeadset = kHub + "/1-2";
  static inline const std::string kHeadsetCard = kHeadset + "/1-2:1.0/sound/card1";
  static inline const std::string kHeadsetHid = kHeadset + "/1-2:1.3/0003:1F4B:A101.0005/hidraw/hidraw3";
  static inline const std::string kOther = kHub + "/1-4";
  static inline const std::string kOtherCard = kOther + "/1-4:1.0/sound/card2";
  static inline const std::string kBuiltInCard = "/devices/pci0000:00/0000:00:1f.3/sound/card0";

  std::string root;
};

}  // namespace SoundscapeTesting
