// The CSR chip maker's USB DFU engine (stand-in): finds the chip's USB DFU device in HCI mode and
// runs the three steps of an update (reconfigure, download, manifest), each reported through the
// callback (Started, Progress, Complete once per step) from the engine's own thread. A step
// started from a Complete callback runs next on that thread; StartReconfigure returns when the
// chain it started has ended (no step is left to run), so that the caller sees its final state.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

// The kit's wide text and text list.
using CStringX = std::u16string;

class CStringListX {
 public:
  using Position = std::list<CStringX>::const_iterator;
  int GetCount() const { return static_cast<int>(m_items.size()); }
  Position GetHeadPosition() const { return m_items.begin(); }
  bool AtEnd(Position position) const { return position == m_items.end(); }
  // The item at `position`; `position` moves to the next one.
  const CStringX& GetNext(Position& position) const { return *position++; }
  void AddTail(const CStringX& item) { m_items.push_back(item); }
  void RemoveAll() { m_items.clear(); }

 private:
  std::list<CStringX> m_items;
};

class __attribute__((visibility("default"))) DFUEngine {
 public:
  // Result codes are the engine's; 0 success.
  class Result {
   public:
    Result() = default;
    Result(int code, CStringX detail) : m_code(code), m_detail(std::move(detail)) {}
    int GetCode() const { return m_code; }
    const CStringX& GetDetail() const { return m_detail; }
    explicit operator bool() const { return m_code == 0; }
    // "success" or "error <code>" (with the detail after ": " when `withDetail` and there is one).
    CStringX operator()(bool withDetail) const;

   private:
    int m_code = 0;
    CStringX m_detail;
  };

  // Operation numbers: 0 ready, 1-4 reconfigure, 5-7 upload, 8 download_prepare, 9
  // download_progress, 10 download_verify, 11 manifest_start_runtime, 12 manifest_retry_runtime,
  // 13 manifest_fail, 14 recover_clean_up, 15 recover_fail.
  class Activity {
   public:
    Activity() = default;
    Activity(int operation, int subOperation, int bytesDone, int bytesTotal, CStringX device, Result result)
        : m_operation(operation), m_subOperation(subOperation), m_bytesDone(bytesDone), m_bytesTotal(bytesTotal),
          m_device(std::move(device)), m_result(std::move(result)) {}
    int GetOperation() const { return m_operation; }
    int GetSubOperation() const { return m_subOperation; }
    int GetBytesDone() const { return m_bytesDone; }
    int GetBytesTotal() const { return m_bytesTotal; }
    const CStringX& GetDevice() const { return m_device; }
    const Result& GetResult() const { return m_result; }
    CStringX operator()() const;

   private:
    int m_operation = 0;
    int m_subOperation = 0;
    int m_bytesDone = 0;
    int m_bytesTotal = 0;
    CStringX m_device;
    Result m_result;
  };

  // state: 0 inactive, 1 idle, 2 reconfigure, 3 upload, 4 download, 5 manifest.
  struct Status {
    std::int32_t state = 0;
    Result result;
    std::int32_t percentage = 0;
    Activity activity;
  };

  class Callback {
   public:
    virtual ~Callback() = default;
    virtual void Started(int, const Status& status) = 0;
    virtual void Progress(int, const Status& status) = 0;
    virtual void Complete(int, const Status& status) = 0;
  };

  DFUEngine();
  ~DFUEngine();
  DFUEngine(const DFUEngine&) = delete;
  DFUEngine& operator=(const DFUEngine&) = delete;

  void SetCallback(Callback* callback);
  // Non-null once a device is attached (CreateUSB).
  const void* GetInterface() const;
  // The USB DFU devices present: their count.
  static int GetUSBDeviceNames(CStringListX& names);
  bool CreateUSB(const char16_t* name);
  // The update file is a UTF-16 path (UTF-8 on the file system). Each answers false when no
  // device is attached or a step still runs.
  bool StartReconfigure(bool upload, bool download, const char16_t* file);
  bool StartDownload(const char16_t* file);
  bool StartManifest();
  Result ExitHciMode();
  void GetStatus(Status& status) const;

 private:
  using Step = std::function<void()>;
  bool Queue(Step step);
  void Run();
  void RunReconfigure();
  void RunDownload(const CStringX& file);
  void RunManifest();
  void Report(int kind, Status status);

  mutable std::mutex m_lock;
  std::condition_variable m_changed;
  Callback* m_callback = nullptr;
  CStringX m_device;
  std::deque<Step> m_steps;
  bool m_busy = false;
  bool m_stop = false;
  Status m_status;
  std::thread m_thread;
};
