// A firmware-update handler library for the manager's tests. What a handler does is written in
// its update file's first word: "ok" (progress 0, 50, 100 and completed), "fail" (progress, then
// failed), "hang" (no end until the manager cancels its subscription), "twice" (two completed
// records), "nowrite" (completed without writing: no progress). The file filter drops the files
// whose first word is "skip" and logs the parameters it is given; the update logs the product it
// was made for.
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "platform/Text.h"
#include "trillo/FirmwareExports.h"

namespace {

// Null until SetLogger gives a callback, and Log drops its text meanwhile. The update threads read
// it without a lock, so it must be set before a handler starts.
LogCallback g_log = nullptr;
// Guards g_live, which handlers change as they are made and destroyed while CanUnload may be
// asking.
std::mutex g_countLock;
int g_live = 0;

void Log(const std::string& text, const char* function = "TestDfu::DoUpdateThread") {
  if (g_log != nullptr) g_log(4, text.c_str(), function, "<>");
}

// The first run of characters up to white space. A file that is empty or cannot be opened gives an
// empty word, which the filter keeps and DoUpdateThread treats like "ok".
std::string FirstWord(const char16_t* path) {
  std::ifstream in(Velmora::Platform::ToUtf8(path));
  std::string word;
  in >> word;
  return word;
}

// Builds a record from zeroes: only a progress event carries the writing state and only a failed
// one a failure result.
FWUEventArgs Event(int type, int percentage, const char16_t* message) {
  FWUEventArgs event{};
  event.type = type;
  event.state = type == FWUEvent_Progress ? kFWUStateWriting : 0;
  event.percentage = percentage;
  event.result = type == FWUEvent_Failed ? kFWUResultFailed : 0;
  // Stops at kFWUTextLength - 1 characters, so a longer message is cut and the zero from the
  // initialiser still ends it.
  for (int i = 0; message[i] != 0 && i + 1 < kFWUTextLength; ++i) event.message[i] = message[i];
  return event;
}

// One update of one file. Start runs DoUpdateThread on the object's own thread, and events go to
// the single subscriber in m_sink. The order is subscribe, Start, cancel_subscription, release.
class TestDfu final : public IFWUpdate {
 public:
  // Copies the file name and the product id, so neither argument is needed after the call; info
  // must not be null. The notifier is only pointed to and must last until the update thread has
  // made its endUpdate call.
  TestDfu(IDfuActivityNotifier* notifier, const char16_t* file, const DfuDeviceInfo* info)
      : m_notifier(notifier), m_file(file), m_productId(info->productId) {
    std::lock_guard<std::mutex> lock(g_countLock);
    ++g_live;
  }
  ~TestDfu() override {
    // The thread uses the members, so it must end before they go. A "hang" update ends only when
    // its subscription is cancelled, so destroying the object before that would block here.
    if (m_thread.joinable()) m_thread.join();
    std::lock_guard<std::mutex> lock(g_countLock);
    --g_live;
  }

  // Answers 3 for null, 1 for the callback already held and 0 otherwise. There is one slot: a
  // different callback replaces the one before it.
  std::int32_t subscribe(IFWUEventsCallback* callback) override {
    if (callback == nullptr) return 3;
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_sink == callback) return 1;
    m_sink = callback;
    return 0;
  }
  std::int32_t cancel_subscription(IFWUEventsCallback* callback) override {
    if (callback == nullptr) return 3;
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_sink != callback) return 4;
    m_sink = nullptr;
    // Ends the wait of a "hang" update, whose condition is an empty m_sink.
    m_wake.notify_all();
    return 0;
  }
  // The pointer is dead after this call. It must not come from the update thread, because the
  // destructor joins that thread.
  void release() override { delete this; }
  // To be called once per object: assigning over a thread that is still joinable terminates the
  // process.
  void Start() override { m_thread = std::thread([this] { DoUpdateThread(); }); }
  bool getProductIdFilter() override { return m_filter; }
  void setProductIdFilter(bool on) override { m_filter = on; }
  // With the filter on, looks for the product id in lower-case hex, without padding, anywhere in
  // the lower-cased path: 0xA101 becomes "a101" and matches a path containing "A101".
  bool acceptsDevice(std::int32_t productId, const char16_t* devicePath) override {
    if (!m_filter) return true;
    char hex[8];
    std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(productId));
    std::string path = Velmora::Platform::ToUtf8(devicePath);
    for (char& c : path) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return path.find(hex) != std::string::npos;
  }
  void setParameters(const DfuParameter*, std::int32_t, std::int32_t) override {}
  bool setClearTuningFileDirectory() override { return false; }
  void DFUFileDescriptorFilter(std::vector<FileDescriptor>& files, const std::vector<DfuParameter>& params) override {
    std::string given;
    for (const DfuParameter& param : params) {
      given += " " + Velmora::Platform::ToUtf8(std::u16string_view(param.name)) + "=" +
               Velmora::Platform::ToUtf8(std::u16string_view(param.value));
    }
    // Each parameter adds " name=value", so one named dfuparamLang with the value 0x8001 logs
    // "parameters dfuparamLang=0x8001".
    Log("parameters" + given, "TestDfu::DFUFileDescriptorFilter");
    for (auto it = files.begin(); it != files.end();) {
      // erase returns the element after the removed one, so the iterator moves on only when the
      // file is kept.
      it = FirstWord(it->fileName.c_str()) == "skip" ? files.erase(it) : it + 1;
    }
  }
  void notify(const FWUEventArgs& event) override {
    // The lock is held during the callback, so once cancel_subscription has returned no further
    // event reaches that callback. The callback itself must not subscribe or cancel on this
    // thread, as the mutex is not recursive.
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_sink != nullptr) m_sink->onFWUEvent(event);
  }
  void DoUpdateThread() override {
    const std::string what = FirstWord(m_file.c_str());
    Log("updating with " + Velmora::Platform::ToUtf8(m_file) + ": " + what);
    char product[16];
    std::snprintf(product, sizeof product, "0x%x", static_cast<unsigned>(m_productId));
    Log(std::string("for the product ") + product);
    // beginUpdate and endUpdate enclose every kind of update, including a failed or a cancelled
    // one.
    m_notifier->beginUpdate(m_productId, u"");
    if (what == "hang") {
      std::unique_lock<std::mutex> lock(m_lock);
      // Sends no events at all. With no subscriber at this point the condition already holds and
      // the update ends at once.
      m_wake.wait(lock, [this] { return m_sink == nullptr; });
    } else if (what == "nowrite") {
      notify(Event(FWUEvent_Started, 0, u"Firmware update started."));
      notify(Event(FWUEvent_Completed, 0, u"Firmware update succeeded."));
    } else {
      // Any other word comes here, so "ok", "twice" and an unknown word all run to completion, and
      // only "fail" stops after 50.
      notify(Event(FWUEvent_Started, 0, u"Firmware update started."));
      notify(Event(FWUEvent_Progress, 0, u"Writing"));
      notify(Event(FWUEvent_Progress, 50, u"Writing"));
      if (what == "fail") {
        notify(Event(FWUEvent_Failed, 0, u"Firmware update failed: the device said no"));
      } else {
        notify(Event(FWUEvent_Progress, 100, u"Writing"));
        notify(Event(FWUEvent_Completed, 0, u"Firmware update succeeded."));
        if (what == "twice") notify(Event(FWUEvent_Completed, 0, u"Firmware update succeeded."));
      }
    }
    m_notifier->endUpdate(m_productId, u"");
  }

 private:
  IDfuActivityNotifier* const m_notifier;
  const std::u16string m_file;
  const std::uint16_t m_productId;
  bool m_filter = false;
  std::mutex m_lock;
  std::condition_variable m_wake;
  IFWUEventsCallback* m_sink = nullptr;
  std::thread m_thread;
};

}  // namespace

extern "C" {

// The caller owns the handler and gives it back through release().
IFWUpdate* GetDfuHandler(IDeviceManager*, IDfuActivityNotifier* notifier, const char16_t*, const char16_t* updateFile,
                         const DfuDeviceInfo* info) {
  return new TestDfu(notifier, updateFile, info);
}

// A handler leaves the count only after its thread has been joined, so at zero no update thread is
// still running this library's code.
bool CanUnload() {
  std::lock_guard<std::mutex> lock(g_countLock);
  return g_live == 0;
}

int SetLogger(LogCallback callback) {
  g_log = callback;
  return 0;
}

}  // extern "C"
