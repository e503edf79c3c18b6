/*
 * Runs update steps one at a time on the engine's own thread and passes the real work to the chip
 * bus. The Start methods put a step in the queue, Run takes it out and executes it unlocked, and
 * the step publishes its state through Report, which stores it for GetStatus and then calls the
 * callback. A device must be attached with CreateUSB before a step is accepted. One mutex guards
 * the queue, the flags and the stored status, and one condition variable wakes both the engine
 * thread and a waiting StartReconfigure.
 */
#include "csrkit/DFUEngine.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <vector>

#include "ChipBus.h"

namespace {

// Result codes of the stand-in's own failures.
constexpr int kNoDevice = 1;
constexpr int kFileUnreadable = 2;

// These values go out in Status::state and must match the numbers listed in the header.
constexpr int kStateIdle = 1;
constexpr int kStateReconfigure = 2;
constexpr int kStateDownload = 4;
constexpr int kStateManifest = 5;

constexpr int kReconfigureConnect = 1;
constexpr int kReconfigureStartDfu = 3;
constexpr int kReconfigureChecking = 4;
constexpr int kDownloadPrepare = 8;
constexpr int kDownloadProgress = 9;
constexpr int kDownloadVerify = 10;
constexpr int kManifestStartRuntime = 11;
// This and the next two are passed as the sub-operation, a separate number range:
// kDownloadProcessing and kDownloadProgress are both 9 but fill different arguments.
constexpr int kTransportUsbOpen = 6;
constexpr int kTransportEstablished = 8;
constexpr int kDownloadProcessing = 9;

enum { kStarted, kProgress, kComplete };

// Widens char by char, which is enough for the decimal digits it is given here.
CStringX Wide(const std::string& text) { return CStringX(text.begin(), text.end()); }

// The UTF-8 form of a UTF-16 path (unpaired surrogates become U+FFFD).
std::string Utf8(const CStringX& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      // Joins a surrogate pair and skips its second half: D83D DE00 gives 0x10000 + 0xF400 + 0x200
      // = 0x1F600, written below as F0 9F 98 80.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | c >> 12);
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | c >> 18);
      out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace

CStringX DFUEngine::Result::operator()(bool withDetail) const {
  if (m_code == 0) return u"success";
  // With a detail this reads, for example, "error 2: the firmware file cannot be read".
  CStringX text = u"error " + Wide(std::to_string(m_code));
  if (withDetail && !m_detail.empty()) text += u": " + m_detail;
  return text;
}

CStringX DFUEngine::Activity::operator()() const {
  return u"operation " + Wide(std::to_string(m_operation)) + u", " + Wide(std::to_string(m_bytesDone)) + u" of " +
         Wide(std::to_string(m_bytesTotal)) + u" bytes";
}

// m_thread is the last member declared, so the lock, the condition and the queue exist before Run
// starts using them.
DFUEngine::DFUEngine() : m_thread([this] { Run(); }) { m_status.state = kStateIdle; }

// A running step is finished first, while steps still queued are dropped. The join means the
// engine must not be destroyed from its own callback.
DFUEngine::~DFUEngine() {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_stop = true;
  }
  m_changed.notify_all();
  m_thread.join();
}

// The engine does not own the callback, which must outlive any call already under way when it is
// replaced.
void DFUEngine::SetCallback(Callback* callback) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_callback = callback;
}

const void* DFUEngine::GetInterface() const {
  std::lock_guard<std::mutex> lock(m_lock);
  // The pointer only signals that a device is attached.
  return m_device.empty() ? nullptr : this;
}

int DFUEngine::GetUSBDeviceNames(CStringListX& names) {
  names.RemoveAll();
  if (TrilloSim::CsrChipBus* bus = CsrKit::ChipBus()) {
    for (const auto& name : bus->DfuDeviceNames()) names.AddTail(name);
  }
  return names.GetCount();
}

// Attaches only a device that is present now under exactly this name; on failure an earlier
// attachment stays.
bool DFUEngine::CreateUSB(const char16_t* name) {
  if (name == nullptr) return false;
  CStringListX names;
  GetUSBDeviceNames(names);
  for (auto at = names.GetHeadPosition(); !names.AtEnd(at);) {
    if (names.GetNext(at) == name) {
      std::lock_guard<std::mutex> lock(m_lock);
      m_device = name;
      return true;
    }
  }
  return false;
}

bool DFUEngine::Queue(Step step) {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    const bool fromCallback = std::this_thread::get_id() == m_thread.get_id();
    // Other threads are refused while a step runs or waits. A callback runs inside a step, when
    // m_busy is set, so the engine's own thread is let through to chain the next one.
    if (m_device.empty() || m_stop || (!fromCallback && (m_busy || !m_steps.empty()))) return false;
    m_steps.push_back(std::move(step));
  }
  m_changed.notify_all();
  return true;
}

bool DFUEngine::StartReconfigure(bool, bool, const char16_t* file) {
  if (file == nullptr || !Queue([this] { RunReconfigure(); })) return false;
  // On the engine thread a wait would never end, since the current step cannot finish until this
  // call returns.
  if (std::this_thread::get_id() == m_thread.get_id()) return true;
  std::unique_lock<std::mutex> lock(m_lock);
  // A step chained from Complete is queued while m_busy is still true, so this condition cannot
  // hold between two steps of a chain.
  m_changed.wait(lock, [this] { return m_stop || (!m_busy && m_steps.empty()); });
  return true;
}

bool DFUEngine::StartDownload(const char16_t* file) {
  if (file == nullptr) return false;
  // The step runs later, when the caller's buffer may be gone, so it keeps its own copy of the
  // path.
  const CStringX path = file;
  return Queue([this, path] { RunDownload(path); });
}

bool DFUEngine::StartManifest() { return Queue([this] { RunManifest(); }); }

// Runs on the caller's thread, outside the step queue, and holds the lock only to copy the device
// name.
DFUEngine::Result DFUEngine::ExitHciMode() {
  CStringX device;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    device = m_device;
  }
  TrilloSim::CsrChipBus* bus = CsrKit::ChipBus();
  if (device.empty() || bus == nullptr) return Result(kNoDevice, u"no device");
  const int code = bus->ExitHciMode(device);
  return code == 0 ? Result() : Result(code, u"the device did not leave HCI mode");
}

void DFUEngine::GetStatus(Status& status) const {
  std::lock_guard<std::mutex> lock(m_lock);
  status = m_status;
}

void DFUEngine::Run() {
  std::unique_lock<std::mutex> lock(m_lock);
  for (;;) {
    m_changed.wait(lock, [this] { return m_stop || !m_steps.empty(); });
    if (m_stop) return;
    Step step = std::move(m_steps.front());
    m_steps.pop_front();
    m_busy = true;
    // The step must run unlocked, because Report and Queue take the same mutex.
    lock.unlock();
    step();
    lock.lock();
    m_busy = false;
    // Between chained steps the last state stays visible. At the end only state and activity are
    // reset; the last result and percentage remain for GetStatus.
    if (m_steps.empty()) {
      m_status.state = kStateIdle;
      m_status.activity = Activity();
    }
    m_changed.notify_all();
  }
}

void DFUEngine::Report(int kind, Status status) {
  Callback* callback;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // Stored before the callback runs, so GetStatus called from it returns the same status, and
    // stored even when no callback is set.
    m_status = status;
    callback = m_callback;
  }
  // The lock is released by now, which lets the callback start the next step.
  if (callback == nullptr) return;
  switch (kind) {
    case kStarted: callback->Started(0, status); break;
    case kProgress: callback->Progress(0, status); break;
    default: callback->Complete(0, status); break;
  }
}

void DFUEngine::RunReconfigure() {
  Status status;
  status.state = kStateReconfigure;
  status.activity = Activity(kReconfigureConnect, kTransportUsbOpen, 0, 0, m_device, Result());
  Report(kStarted, status);
  status.percentage = 50;
  status.activity = Activity(kReconfigureStartDfu, kTransportEstablished, 0, 0, m_device, Result());
  Report(kProgress, status);
  TrilloSim::CsrChipBus* bus = CsrKit::ChipBus();
  // Without a chip bus the step still ends in Complete, with code kNoDevice.
  const int code = bus != nullptr ? bus->Reconfigure(m_device) : kNoDevice;
  status.result = code == 0 ? Result() : Result(code, u"reconfigure failed");
  status.percentage = 100;
  status.activity = Activity(kReconfigureChecking, kTransportEstablished, 0, 0, m_device, status.result);
  Report(kComplete, status);
}

void DFUEngine::RunDownload(const CStringX& file) {
  Status status;
  status.state = kStateDownload;
  std::ifstream in(Utf8(file), std::ios::binary);
  std::vector<std::uint8_t> image;
  if (in) image.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (!in && !in.eof()) image.clear();
  // A file that is missing or empty goes straight to Complete with code 2, before the chip bus is
  // asked for anything.
  if (!in.is_open() || image.empty()) {
    status.result = Result(kFileUnreadable, u"the firmware file cannot be read");
    status.activity = Activity(kDownloadPrepare, 0, 0, 0, m_device, status.result);
    Report(kComplete, status);
    return;
  }
  const int total = static_cast<int>(image.size());
  status.activity = Activity(kDownloadPrepare, kTransportEstablished, 0, total, m_device, Result());
  Report(kStarted, status);
  // At least 1, or an image under 10 bytes would never advance the loop. With 1005 bytes the chunk
  // is 100, giving ten reports up to 1000 and an eleventh, cut by min, at 1005.
  const int chunk = std::max(1, total / 10);
  for (int done = 0; done < total;) {
    done = std::min(total, done + chunk);
    // Multiplied as long long, since done * 100 overflows an int above about 21 million bytes.
    status.percentage = static_cast<int>(static_cast<long long>(done) * 100 / total);
    status.activity = Activity(kDownloadProgress, kDownloadProcessing, done, total, m_device, Result());
    Report(kProgress, status);
  }
  TrilloSim::CsrChipBus* bus = CsrKit::ChipBus();
  // The bus gets the whole image in one call; the loop above only produces the progress reports.
  const int code = bus != nullptr ? bus->Download(m_device, image) : kNoDevice;
  // Three verify reports follow a successful download; a failed one goes directly to Complete.
  for (int check = 0; check < 3 && code == 0; ++check) {
    status.activity = Activity(kDownloadVerify, kDownloadProcessing, total, total, m_device, Result());
    Report(kProgress, status);
  }
  status.result = code == 0 ? Result() : Result(code, u"download failed");
  status.activity = Activity(kDownloadVerify, kDownloadProcessing, total, total, m_device, status.result);
  Report(kComplete, status);
}

// Has no Progress report: the percentage goes from 0 at Started to 100 at Complete, on failure
// too, so success must be read from the result.
void DFUEngine::RunManifest() {
  Status status;
  status.state = kStateManifest;
  status.activity = Activity(kManifestStartRuntime, kTransportEstablished, 0, 0, m_device, Result());
  Report(kStarted, status);
  TrilloSim::CsrChipBus* bus = CsrKit::ChipBus();
  const int code = bus != nullptr ? bus->Manifest(m_device) : kNoDevice;
  status.result = code == 0 ? Result() : Result(code, u"manifest failed");
  status.percentage = 100;
  status.activity = Activity(kManifestStartRuntime, kTransportEstablished, 0, 0, m_device, status.result);
  Report(kComplete, status);
}
