#include "firmware/FirmwareManager.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "Lifecycle.h"
#include "LogWriter.h"
#include "PluginLoader.h"
#include "rest/RestApiInternal.h"
#include "Runtime.h"
#include "Simulation.h"
#include "devices/HidDevices.h"
#include "firmware/Package.h"
#include "foundation/Paths.h"
#include "foundation/Products.h"
#include "platform/Clock.h"
#include "trillo/Firmware.h"

namespace TrilloSim {

namespace {

// A handler's time limit runs on the process's clock (a held clock holds it).
using Clock = Velmora::Platform::Clock;

constexpr const char* kHandlerFolderVariable = "VLM_DFU_HANDLER_DIR";
constexpr int kDefaultTimeLimitMs = 30 * 60 * 1000;
constexpr std::size_t kMaxRecords = 5000;
constexpr std::size_t kMaxLogRecords = 1000;
constexpr std::size_t kKeptRuns = 16;

constexpr int kShutdownWaitMs = 5000;

// The CSR Bluetooth chip's product ids in its HCI and DFU modes, and the handler library that
// updates chips found in them.
constexpr int kCsrHciModeProductId = 0x0001;
constexpr int kCsrDfuModeProductId = 0xFFFF;
constexpr std::string_view kCsrChipHandler = "BluetoothDfu";
// The CSR HID headsets' driverless DFU mode (Velmora::kDfuModeProductId, under the maker's or the
// partner's vendor id) and the handler libraries that update headsets found in it.
constexpr std::string_view kCsrHidHandlers[] = {"ZanthDfu", "KeldorDfu", "MyrixDfu"};

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// ---- runs ----

struct Run {
  std::string id;
  FirmwareRunRequest request;
  // Guarded by the manager's lock.
  std::string state = "running";
  std::string result;
  std::vector<InstalledFile> installed;
  int percentage = 0;
  std::size_t logRecords = 0;
  std::vector<FirmwareRunRecord> records;
  // Used by the run's thread only: the device's path now (a reboot during the run brings it back
  // under a new one) and its serial number, by which it is found again.
  std::string device;
  std::u16string serial;
  int productId = 0;             // the device's product (an adapter's own, not its headset's)
  bool programmingMode = false;  // a chip in its programming mode (its path names no product)
  // The parameters handed to the handlers: the package's, with the user's choices in place of
  // those of the same name.
  std::vector<DfuParameter> parameters;
};
using RunPtr = std::shared_ptr<Run>;

struct Manager {
  std::mutex lock;
  std::condition_variable changed;
  std::map<std::string, RunPtr> runs;
  std::deque<std::string> order;  // oldest first
  RunPtr active;
  int nextId = 1;
  int outliving = 0;  // handlers released after their time limit, not yet gone
  std::function<void(const std::string&)> listener;
};

Manager& TheManager() {
  // Never destroyed: run threads and late handlers may still report while the process ends.
  static auto* manager = new Manager;
  return *manager;
}

void Notify(const std::string& runId) {
  std::function<void(const std::string&)> listener;
  {
    std::lock_guard<std::mutex> lock(TheManager().lock);
    listener = TheManager().listener;
  }
  if (listener) listener(runId);
}

// Adds a record to a running run; once the run has ended, the line goes to the journal instead.
void AddRecord(const RunPtr& run, FirmwareRunRecord record) {
  Manager& manager = TheManager();
  {
    std::lock_guard<std::mutex> lock(manager.lock);
    if (run->state != "running") {
      JournalAdd("dfu-after-end " + run->id + " " + record.kind + " " + record.text);
      return;
    }
    if (record.kind == "log" && ++run->logRecords > kMaxLogRecords) return;
    if (run->records.size() >= kMaxRecords) return;
    run->records.push_back(std::move(record));
  }
  manager.changed.notify_all();
  Notify(run->id);
}

void Step(const RunPtr& run, const std::string& text) { AddRecord(run, {"step", text, 0}); }

void SetPercentage(const RunPtr& run, int percentage) {
  std::lock_guard<std::mutex> lock(TheManager().lock);
  run->percentage = std::clamp(percentage, 0, 100);
}

// Ends the run as "completed", "nothingtodo" or "failed".
void EndRun(const RunPtr& run, const std::string& state, const std::string& text) {
  Manager& manager = TheManager();
  const bool failed = state == "failed";
  {
    std::lock_guard<std::mutex> lock(manager.lock);
    run->records.push_back({"end", text, failed ? run->percentage : 100});
    run->state = state;
    run->result = text;
    if (!failed) run->percentage = 100;
    if (manager.active == run) manager.active.reset();
  }
  JournalAdd("dfu-end " + run->id + " " + state);
  manager.changed.notify_all();
  Notify(run->id);
}

// ---- the handlers' log sink ----

std::mutex g_logLock;
std::weak_ptr<Run> g_logRun;

const char* OrEmpty(const char* text) { return text != nullptr ? text : ""; }

// Every line goes to the runtime's log; lines of level 4 and below also become records of the
// run in progress.
int HandlerLogSink(int level, const char* text, const char* function, const char* extra) {
  const int result = RuntimeLogProxy()(level, OrEmpty(text), OrEmpty(function), OrEmpty(extra));
  if (level > Velmora::kLogInfo) return result;
  RunPtr run;
  {
    std::lock_guard<std::mutex> lock(g_logLock);
    run = g_logRun.lock();
  }
  if (run) AddRecord(run, {"log", std::string(OrEmpty(function)) + ": " + OrEmpty(text), 0});
  return result;
}

// ---- what the handlers are given ----

// Told by a handler, and by the manager around a run, when the device is busy with an update:
// the first begin reports a firmware update starting to the notification manager's listeners, the
// matching end its end. The run's end closes it: a handler that outlived the run reports nothing
// more.
class ActivityNotifier final : public IDfuActivityNotifier {
 public:
  int beginUpdate(std::uint16_t productId, const char16_t* text) override {
    ModelLock lock(ModelMutex());
    JournalAdd("dfu-activity begin " + ProductIdText(productId));
    if (m_closed || m_count++ > 0) return kTrilloOk;
    TheWorld().updateRunning = true;
    PostFirmwareUpdateEvent(true);
    return kTrilloOk;
  }
  int endUpdate(std::uint16_t productId, const char16_t* text) override {
    ModelLock lock(ModelMutex());
    JournalAdd("dfu-activity end " + ProductIdText(productId));
    if (m_closed || m_count == 0 || --m_count > 0) return kTrilloOk;
    Ended();
    return kTrilloOk;
  }
  void Close() {
    ModelLock lock(ModelMutex());
    if (!m_closed && m_count > 0) Ended();
    m_closed = true;
  }

 private:
  void Ended() {  // ModelMutex held
    m_count = 0;
    TheWorld().updateRunning = false;
    PostFirmwareUpdateEvent(false);
  }

  // Guarded by ModelMutex.
  int m_count = 0;
  bool m_closed = false;
};

// The manager's sink for one handler's events.
class EventSink final : public IFWUEventsCallback {
 public:
  EventSink(RunPtr run, int fileCount) : m_run(std::move(run)), m_fileCount(fileCount) {}

  // The place of the handler's file among the run's files, for the run's percentage.
  void Place(int fileIndex) { m_fileIndex = fileIndex; }

  void onFWUEvent(const FWUEventArgs& event) override {
    FirmwareRunRecord record;
    record.text = U8(FieldText(event.message));
    {
      std::lock_guard<std::mutex> lock(m_lock);
      switch (event.type) {
        case FWUEvent_Started: record.kind = "started"; break;
        case FWUEvent_Progress: record.kind = "progress"; break;
        case FWUEvent_Completed: record.kind = "completed"; break;
        case FWUEvent_Failed: record.kind = "failed"; break;
        default:
          record.kind = "late";
          record.text = "an event of the unknown type " + std::to_string(event.type) + ": " + record.text;
          break;
      }
      if (m_ended) {
        record.kind = "late";
      } else if (event.type == FWUEvent_Progress) {
        m_wrote = true;
      } else if (event.type == FWUEvent_Completed || event.type == FWUEvent_Failed) {
        m_ended = true;
        m_failed = event.type == FWUEvent_Failed;
        m_text = record.text;
      }
    }
    if (record.kind == "started") {
      record.text += " (" + ProductIdText(event.productId) + ", " + U8(FieldText(event.productName)) + ", " +
                     U8(FieldText(event.updateFileText)) + ")";
    } else if (record.kind == "progress") {
      record.percentage = std::clamp(event.percentage, 0, 100);
      SetPercentage(m_run, (m_fileIndex * 100 + record.percentage) / std::max(1, m_fileCount));
    }
    m_changed.notify_all();
    AddRecord(m_run, std::move(record));
  }

  // Waits for the completed or failed record until `deadline`; false when none came.
  bool WaitForEnd(Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(m_lock);
    return Clock::WaitUntil(lock, m_changed, deadline, [this] { return m_ended; });
  }
  bool Failed() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_failed;
  }
  // Whether the handler reported writing (a progress record) before its end.
  bool Wrote() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_wrote;
  }
  std::string Text() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_text;
  }

 private:
  const RunPtr m_run;
  std::atomic<int> m_fileIndex{0};
  const int m_fileCount;
  std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_ended = false;
  bool m_failed = false;
  bool m_wrote = false;
  std::string m_text;
};

// A loaded handler library; unloaded when the last user lets it go and CanUnload answers true.
class HandlerLibrary {
 public:
  HandlerLibrary(std::string name, void* handle, RunPtr run) : m_name(std::move(name)), m_handle(handle), m_run(std::move(run)) {}
  ~HandlerLibrary() {
    bool unload = false;
    try {
      unload = canUnload();
    } catch (...) {
    }
    Step(m_run, std::string("CanUnload ") + (unload ? "true" : "false"));
    if (!unload) {
      // Handlers of it are still alive somewhere: it stays loaded for the life of the process.
      Step(m_run, m_name + " keeps live handlers and stays loaded");
      return;
    }
    ::dlclose(m_handle);
    Step(m_run, m_name + " unloaded");
    JournalAdd("dfu-unloaded " + m_name);
  }
  HandlerLibrary(const HandlerLibrary&) = delete;
  HandlerLibrary& operator=(const HandlerLibrary&) = delete;

  GetDfuHandlerFunction getHandler = nullptr;
  CanUnloadFunction canUnload = nullptr;
  SetLoggerFunction setLogger = nullptr;

 private:
  const std::string m_name;
  void* const m_handle;
  const RunPtr m_run;
};
using LibraryPtr = std::shared_ptr<HandlerLibrary>;

// A handler with what it was given; what the manager holds while the handler lives.
struct HandlerUse {
  IFWUpdate* handler = nullptr;
  LibraryPtr library;
  std::shared_ptr<EventSink> sink;
  std::shared_ptr<ActivityNotifier> notifier;
  const PackageComponent* component = nullptr;
  bool started = false;
};

// ---- the flow ----

struct Failure {
  std::string text;
};

LibraryPtr LoadLibrary(const RunPtr& run, const std::string& name) {
  const std::string folder = FirmwareHandlerFolder();
  if (folder.empty()) throw Failure{"there is no handler folder"};
  const std::string path = folder + "/lib" + name + ".so";
  std::string why;
  if (!PluginLoader::IsTrustworthy(path, &why)) throw Failure{"the handler library " + Quoted(path) + " is not loaded: " + why};
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* error = ::dlerror();
    throw Failure{"the handler library " + Quoted(path) + " cannot be loaded: " + (error != nullptr ? error : "")};
  }
  auto getHandler = reinterpret_cast<GetDfuHandlerFunction>(::dlsym(handle, kGetDfuHandlerName));
  auto canUnload = reinterpret_cast<CanUnloadFunction>(::dlsym(handle, kCanUnloadName));
  auto setLogger = reinterpret_cast<SetLoggerFunction>(::dlsym(handle, kSetLoggerName));
  if (getHandler == nullptr || canUnload == nullptr || setLogger == nullptr) {
    ::dlclose(handle);
    throw Failure{"the handler library " + Quoted(path) + " lacks one of GetDfuHandler, CanUnload and SetLogger"};
  }
  Step(run, "loaded " + path);
  JournalAdd("dfu-loaded " + name);
  auto library = std::make_shared<HandlerLibrary>(name, handle, run);
  library->getHandler = getHandler;
  library->canUnload = canUnload;
  library->setLogger = setLogger;
  return library;
}

// GetDfuHandler for the component's file, subscribed and with the device's filters set.
// The run's device where it is now: at its path while attached there, else the one attached device
// of its product with its serial number (a device without one is not followed).
void FollowDevice(const RunPtr& run, int productId) {
  std::string now;
  {
    ModelLock lock(ModelMutex());
    const DevicePtr there = TheWorld().Find(U16(run->device));
    if ((there != nullptr && there->attached) || run->serial.empty()) return;
    for (const DevicePtr& candidate : TheWorld().devices) {
      if (candidate->attached && candidate->product.productId == productId && candidate->serialNumber == run->serial) {
        now = U8(candidate->path);
        break;
      }
    }
  }
  if (now.empty()) return;
  Step(run, "the device is now at " + now);
  run->device = now;
}

// `productId` is the product the handler updates: the device's, or the headset's behind an
// adapter (`behindAdapter`: the path names the adapter, so there is no product id to filter by).
HandlerUse MakeHandler(const RunPtr& run, const LibraryPtr& library, const std::shared_ptr<ActivityNotifier>& notifier,
                       const PackageComponent& component, int productId, bool behindAdapter, int fileCount,
                       const FirmwarePackage& package) {
  FollowDevice(run, run->productId);
  HandlerUse use;
  use.library = library;
  use.notifier = notifier;
  use.component = &component;
  use.sink = std::make_shared<EventSink>(run, fileCount);
  const std::u16string devicePath = U16(run->device);
  const std::u16string file = U16(component.path);
  try {
    use.handler = library->getHandler(&TheFaces().deviceManager, notifier.get(), devicePath.c_str(), file.c_str(),
                                      &component.info);
  } catch (...) {
    throw Failure{"GetDfuHandler failed"};
  }
  if (use.handler == nullptr) throw Failure{"the handler library has no handler for the device"};
  Step(run, "GetDfuHandler " + component.path);
  try {
    const std::int32_t subscribed = use.handler->subscribe(use.sink.get());
    Step(run, "subscribe " + std::to_string(subscribed));
    if (subscribed != 0) throw Failure{"the handler refused the subscription (" + std::to_string(subscribed) + ")"};
    // A chip in its programming mode, and an adapter carrying the headset, have a path that names
    // no product to filter by.
    use.handler->setProductIdFilter(!run->programmingMode && !behindAdapter);
    const bool accepted = use.handler->acceptsDevice(productId, devicePath.c_str());
    Step(run, std::string("acceptsDevice ") + (accepted ? "true" : "false"));
    if (!accepted) throw Failure{"the handler does not accept the device " + Quoted(run->device)};
    const std::vector<DfuParameter>& parameters = run->parameters;
    use.handler->setParameters(parameters.empty() ? nullptr : parameters.data(),
                               static_cast<std::int32_t>(parameters.size()), package.keyTable);
    Step(run, "setParameters " + std::to_string(parameters.size()) + " " + std::to_string(package.keyTable));
    Step(run, std::string("setClearTuningFileDirectory ") + (use.handler->setClearTuningFileDirectory() ? "true" : "false"));
  } catch (const Failure&) {
    use.handler->release();
    throw;
  } catch (...) {
    use.handler->release();
    throw Failure{"the handler failed while it was prepared"};
  }
  return use;
}

// Releases the handler (on this thread, which is never its update thread).
void Release(const RunPtr& run, HandlerUse& use) {
  if (use.handler == nullptr) return;
  use.handler->cancel_subscription(use.sink.get());
  use.handler->release();
  use.handler = nullptr;
  Step(run, "release");
}

// A handler that outlived its time limit is released on a thread of its own once it ends.
void ReleaseLater(HandlerUse use) {
  use.handler->cancel_subscription(use.sink.get());
  {
    std::lock_guard<std::mutex> lock(TheManager().lock);
    ++TheManager().outliving;
  }
  std::thread([use]() mutable {
    try {
      use.handler->release();
    } catch (...) {
    }
    use = HandlerUse{};
    std::lock_guard<std::mutex> lock(TheManager().lock);
    --TheManager().outliving;
    TheManager().changed.notify_all();
  }).detach();
}

int TimeLimitMs(const RunPtr& run, const PackageComponent& component) {
  if (run->request.timeLimitMs > 0) return run->request.timeLimitMs;
  const std::string configured = Store().Configuration("dfuTimeLimitMs");
  const int fromConfiguration = configured.empty() ? 0 : std::atoi(configured.c_str());
  if (fromConfiguration > 0) return fromConfiguration;
  if (component.maxDurationMinutes > 0) return component.maxDurationMinutes * 60 * 1000;
  return kDefaultTimeLimitMs;
}

// Start, then exactly one completed or failed record within the time limit; the handler is
// released either way.
void Update(const RunPtr& run, HandlerUse& use, int fileIndex) {
  use.sink->Place(fileIndex);
  const int limitMs = TimeLimitMs(run, *use.component);
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limitMs);
  try {
    use.handler->Start();
  } catch (...) {
    Release(run, use);
    throw Failure{"the handler's update thread could not be started"};
  }
  use.started = true;
  Step(run, "Start");
  if (!use.sink->WaitForEnd(deadline)) {
    Step(run, "no completed or failed record within " + std::to_string(limitMs) + " ms");
    ReleaseLater(std::move(use));
    use = HandlerUse{};
    throw Failure{"the update of " + Quoted(run->request.device) + " did not end within " + std::to_string(limitMs) + " ms"};
  }
  const bool failed = use.sink->Failed();
  const bool wrote = use.sink->Wrote();
  const std::string text = use.sink->Text();
  const PackageComponent& component = *use.component;
  Release(run, use);
  if (failed) throw Failure{text.empty() ? "the handler reported a failure" : text};
  // A handler that ends without having written anything installed nothing (a set-id is written
  // without progress).
  if (!wrote && component.type != "setid") {
    Step(run, "the handler wrote nothing of " + (component.path.empty() ? component.type : component.path));
    return;
  }
  InstalledFile installed;
  installed.component = component.type;
  installed.languagePack = IsDfuLanguagePack(component.descriptor.componentType);
  installed.languageId = component.descriptor.languageId;
  installed.version = U8(component.descriptor.versionText);
  std::lock_guard<std::mutex> lock(TheManager().lock);
  run->installed.push_back(std::move(installed));
}

// Whether the device is one of the maker's CSR Bluetooth chips in its HCI or DFU mode, where its
// USB ids no longer name its product.
bool InChipProgrammingMode(int vendorId, int productId) {
  if (productId == Velmora::kDfuModeProductId) return vendorId == VLM_USB_VENDOR_ID || vendorId == PARTNER_USB_VENDOR_ID;
  return vendorId == VLM_USB_VENDOR_ID && (productId == kCsrHciModeProductId || productId == kCsrDfuModeProductId);
}

// Whether the handler library updates chips found in that programming mode.
bool UpdatesChipsIn(std::string_view library, int modeProductId) {
  if (modeProductId != Velmora::kDfuModeProductId) return library == kCsrChipHandler;
  return std::find(std::begin(kCsrHidHandlers), std::end(kCsrHidHandlers), library) != std::end(kCsrHidHandlers);
}

// The device's product id (-1 when it is not attached), serial number and the product of the
// headset it carries (an adapter or base; 0 none). A chip in its programming mode has none of its
// own: it is updated as the product of the package's components when their handler library
// updates such chips (no serial number: it is not followed).
int DeviceProduct(const std::string& device, const FirmwarePackage& package, std::u16string* serial,
                  bool* programmingMode, int* carried) {
  ModelLock lock(ModelMutex());
  *carried = 0;
  const DevicePtr found = FindAnyDevice(U16(device));
  if (found == nullptr || !found->attached) return -1;
  *programmingMode = InChipProgrammingMode(found->vendorId, found->product.productId);
  if (*programmingMode) {
    serial->clear();
    if (package.components.empty()) return found->product.productId;
    const int productId = package.components.front().productId;
    return UpdatesChipsIn(Velmora::FirmwareHandlerLibrary(productId, package.components.front().type),
                          found->product.productId)
               ? productId
               : found->product.productId;
  }
  if (found->bare) return -1;
  *serial = found->serialNumber;
  if (const HeadsetRecord* headset = found->Connected()) *carried = headset->productId;
  return found->product.productId;
}

// The components that one handler library updates for one product.
struct ComponentGroup {
  std::string library;
  int productId = 0;           // the product the handler is given
  bool behindAdapter = false;  // the headset the device (an adapter) carries
  std::vector<const PackageComponent*> components;
};

// The package's components grouped by handler library and product, in the order of their first
// component. A component is for the device's product, or for the headset the device carries.
std::vector<ComponentGroup> ByLibrary(const FirmwarePackage& package, int productId, int carried) {
  std::vector<ComponentGroup> groups;
  for (const PackageComponent& component : package.components) {
    const bool behindAdapter = component.productId != productId && carried != 0 && component.productId == carried;
    if (component.productId != productId && !behindAdapter) {
      throw Failure{"the package is for the product " + ProductIdText(component.productId) + ", the device is " +
                    ProductIdText(productId) +
                    (carried != 0 ? " and carries " + ProductIdText(carried) : std::string())};
    }
    const std::string library(Velmora::FirmwareHandlerLibrary(component.productId, component.type));
    if (library.empty()) {
      throw Failure{"no handler library updates the component " + Quoted(component.type) + " of the product " +
                    ProductIdText(component.productId)};
    }
    auto group = std::find_if(groups.begin(), groups.end(), [&](const ComponentGroup& each) {
      return each.library == library && each.productId == component.productId;
    });
    if (group == groups.end()) group = groups.insert(groups.end(), {library, component.productId, behindAdapter, {}});
    group->components.push_back(&component);
  }
  return groups;
}

// Runs the components of one library: the first handler filters the library's files, then each
// kept file is updated by a handler of its own (the first one for its own file).
void UpdateWithLibrary(const RunPtr& run, const ComponentGroup& group, const FirmwarePackage& package,
                       const std::shared_ptr<ActivityNotifier>& notifier, int& fileIndex, int fileCount) {
  const std::vector<const PackageComponent*>& components = group.components;
  LibraryPtr library = LoadLibrary(run, group.library);
  library->setLogger(&HandlerLogSink);
  Step(run, "SetLogger");
  if (group.behindAdapter) Step(run, "the package is for the headset " + ProductIdText(group.productId) + " behind the adapter");
  std::vector<FileDescriptor> files;
  for (const PackageComponent* component : components) files.push_back(component->descriptor);
  HandlerUse first =
      MakeHandler(run, library, notifier, *components.front(), group.productId, group.behindAdapter, fileCount, package);
  try {
    first.handler->DFUFileDescriptorFilter(files, run->parameters);
  } catch (...) {
    Release(run, first);
    throw Failure{"the handler's file filter failed"};
  }
  Step(run, "DFUFileDescriptorFilter kept " + std::to_string(files.size()) + " of " + std::to_string(components.size()) +
                " files");
  std::vector<const PackageComponent*> kept;
  for (const FileDescriptor& file : files) {
    const auto found = std::find_if(components.begin(), components.end(), [&](const PackageComponent* component) {
      return component->descriptor.fileName == file.fileName;
    });
    if (found == components.end()) {
      Step(run, "the filter named a file outside the package: " + U8(file.fileName));
    } else if (std::find(kept.begin(), kept.end(), *found) == kept.end()) {
      kept.push_back(*found);
    }
  }
  fileIndex += static_cast<int>(components.size() - kept.size());
  try {
    for (const PackageComponent* component : kept) {
      if (component == first.component && first.handler != nullptr && !first.started) {
        Update(run, first, fileIndex);
      } else {
        HandlerUse use =
            MakeHandler(run, library, notifier, *component, group.productId, group.behindAdapter, fileCount, package);
        Update(run, use, fileIndex);
      }
      SetPercentage(run, (++fileIndex * 100) / std::max(1, fileCount));
    }
  } catch (...) {
    Release(run, first);
    throw;
  }
  Release(run, first);
}

// The package's parameters with the user's choices in place of those of the same name.
std::vector<DfuParameter> Parameters(const FirmwarePackage& package, const FirmwareRunRequest& request) {
  std::vector<DfuParameter> parameters = package.parameters;
  for (const auto& [name, value] : request.parameters) {
    DfuParameter parameter{};
    SetField(parameter.name, U16(name));
    SetField(parameter.value, U16(value));
    const auto same = std::find_if(parameters.begin(), parameters.end(), [&](const DfuParameter& each) {
      return FieldText(each.name) == FieldText(parameter.name);
    });
    if (same != parameters.end()) {
      *same = parameter;
    } else {
      parameters.push_back(parameter);
    }
  }
  return parameters;
}

// Copies the package's key maps into the folder the Bluetooth handler reads them from.
void InstallKeyMaps(const RunPtr& run, const FirmwarePackage& package) {
  for (const std::string& map : package.keyMaps) {
    std::string installed;
    if (const std::string error = InstallKeyMap(map, &installed); !error.empty()) throw Failure{error};
    Step(run, "installed the key map " + installed);
  }
}

void Perform(const RunPtr& run) {
  FirmwarePackage package;
  if (const std::string error = ReadFirmwarePackage(run->request.package, package); !error.empty()) {
    throw Failure{"the package is refused: " + error};
  }
  Step(run, "package " + run->request.package + ": " + std::to_string(package.components.size()) + " files, " +
                std::to_string(package.parameters.size()) + " parameters");
  run->device = run->request.device;
  int carried = 0;
  const int productId = DeviceProduct(run->device, package, &run->serial, &run->programmingMode, &carried);
  if (productId < 0) throw Failure{"no device with the path " + Quoted(run->device) + " is attached"};
  run->productId = productId;
  const auto groups = ByLibrary(package, productId, carried);
  run->parameters = Parameters(package, run->request);
  for (const auto& [name, value] : run->request.parameters) Step(run, "the user chose " + name + " " + value);
  InstallKeyMaps(run, package);

  auto notifier = std::make_shared<ActivityNotifier>();
  notifier->beginUpdate(static_cast<std::uint16_t>(productId), u"");
  const int fileCount = static_cast<int>(package.components.size());
  int fileIndex = 0;
  try {
    for (const ComponentGroup& group : groups) UpdateWithLibrary(run, group, package, notifier, fileIndex, fileCount);
  } catch (...) {
    notifier->Close();
    throw;
  }
  notifier->endUpdate(static_cast<std::uint16_t>(productId), u"");
  notifier->Close();
}

void Execute(const RunPtr& run) {
  {
    std::lock_guard<std::mutex> lock(g_logLock);
    g_logRun = run;
  }
  std::string state = "failed";
  std::string text;
  try {
    Perform(run);
    bool installed = false;
    {
      std::lock_guard<std::mutex> lock(TheManager().lock);
      installed = !run->installed.empty();
    }
    state = installed ? "completed" : "nothingtodo";
    text = installed ? "Update completed." : "Nothing to update: no file of the package was written to the device.";
  } catch (const Failure& failure) {
    text = failure.text;
  } catch (const std::exception& error) {
    text = std::string("the update failed inside the manager: ") + error.what();
  } catch (...) {
    text = "the update failed inside the manager";
  }
  {
    // Handlers that outlive the run log into the runtime's log only.
    std::lock_guard<std::mutex> lock(g_logLock);
    g_logRun.reset();
  }
  EndRun(run, state, text);
}

// At the start, the unpacked packages of runs whose process was killed are removed. A run still
// going at ShutDownTrilloRuntime gets a moment to end before the plug-ins leave; the device objects
// it uses answer failures once the runtime is gone.
void RemoveStalePackages() {
  for (const std::string& name : RemoveStaleUnpackFolders()) {
    VLM_LOG_INFO("Removed the unpacked package " << name << " that an ended process left");
    JournalAdd("dfu-stale-removed " + name);
  }
}

const bool g_registered = [] {
  AddLifecycleHook({"firmware updates", &RemoveStalePackages, [] { WaitForFirmwareRunsIdle(kShutdownWaitMs); }});
  return true;
}();

}  // namespace

std::string FirmwareHandlerFolder() {
  const char* moved = std::getenv(kHandlerFolderVariable);
  if (moved != nullptr && moved[0] == '/') return moved;
  return U8(Velmora::GetDevicesFolder());
}

std::string StartFirmwareRun(const FirmwareRunRequest& request, std::string* runId) {
  if (request.device.empty() || !IsPlainText(request.device, 1024)) return "a device path has 1 to 1024 characters";
  if (request.package.empty() || request.package.front() != '/' || !IsPlainText(request.package, 4096)) {
    return "a package is named by an absolute path of at most 4096 characters";
  }
  if (request.timeLimitMs < 0) return "a time limit is not negative";
  Manager& manager = TheManager();
  auto run = std::make_shared<Run>();
  run->request = request;
  {
    std::lock_guard<std::mutex> lock(manager.lock);
    if (manager.active) return "the firmware update " + manager.active->id + " runs";
    run->id = "DFU-" + std::to_string(manager.nextId++);
    manager.active = run;
    manager.runs[run->id] = run;
    manager.order.push_back(run->id);
    while (manager.order.size() > kKeptRuns) {
      manager.runs.erase(manager.order.front());
      manager.order.pop_front();
    }
  }
  JournalAdd("dfu-run " + run->id + " " + request.device + " " + request.package +
             (request.updateId.empty() ? "" : " for " + request.updateId));
  try {
    std::thread([run] { Execute(run); }).detach();
  } catch (...) {
    EndRun(run, "failed", "no thread for the update");
  }
  if (runId != nullptr) *runId = run->id;
  return {};
}

bool FollowFirmwareRun(const std::string& runId, std::size_t from, int timeoutMs, FirmwareRunInfo& out) {
  Manager& manager = TheManager();
  std::unique_lock<std::mutex> lock(manager.lock);
  const auto found = manager.runs.find(runId);
  if (found == manager.runs.end()) return false;
  const RunPtr run = found->second;
  manager.changed.wait_for(lock, std::chrono::milliseconds(std::max(0, timeoutMs)),
                           [&] { return run->records.size() > from || run->state != "running"; });
  out.id = run->id;
  out.device = run->request.device;
  out.package = run->request.package;
  out.state = run->state;
  out.result = run->result;
  out.percentage = run->percentage;
  out.next = run->records.size();
  out.records.assign(run->records.begin() + static_cast<long>(std::min(from, run->records.size())), run->records.end());
  return true;
}

bool FirmwareRunResult(const std::string& runId, FirmwareRunOutcome& out) {
  Manager& manager = TheManager();
  std::lock_guard<std::mutex> lock(manager.lock);
  const auto found = manager.runs.find(runId);
  if (found == manager.runs.end()) return false;
  out.state = found->second->state;
  out.installed = found->second->installed;
  return true;
}

void SetFirmwareRunListener(std::function<void(const std::string& runId)> listener) {
  std::lock_guard<std::mutex> lock(TheManager().lock);
  TheManager().listener = std::move(listener);
}

bool WaitForFirmwareRunsIdle(int timeoutMs) {
  Manager& manager = TheManager();
  std::unique_lock<std::mutex> lock(manager.lock);
  return manager.changed.wait_for(lock, std::chrono::milliseconds(std::max(0, timeoutMs)),
                                  [&] { return !manager.active && manager.outliving == 0; });
}

}  // namespace TrilloSim
