// Ground of the tray's tests: a host whose texts are their keys and which records what the tray
// asks of the program, the recording back end under the real icon, and the controller over the
// simulated runtime.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ScratchFolders.h"
#include "platform/Text.h"
#include "platform/tray/TrayBackend.h"
#include "tray/ClientSystemTray.h"
#include "tray/SysTrayMenu.h"
#include "trillo/Trillo.h"
#include "trillo_sim/Control.h"

namespace TrayTesting {

using Velmora::Platform::RecordingTrayBackend;
using Velmora::Platform::TrayBalloon;
using Velmora::Platform::TrayMenuEntry;

inline constexpr std::chrono::milliseconds kWait{5000};

inline std::u16string U16(const std::string& text) { return Velmora::Platform::ToUtf16(text); }
inline std::string U8(const std::u16string& text) { return Velmora::Platform::ToUtf8(text); }

// A title as the user reads it: without the padding balloons get.
inline std::string Title(const TrayBalloon& balloon) {
  std::string title = U8(balloon.title);
  while (!title.empty() && title.back() == ' ') title.pop_back();
  return title;
}

// Every text is its key, so that a test reads which text the tray chose.
class FakeHost : public ITrayHost {
 public:
  std::u16string GetLocalizedString(const std::string& key) override {
    if (onLookup) onLookup(key);
    return U16(key);
  }
  bool IsAnyDFUongoing() override { return dfuOngoing; }
  void OnQuit() override { Note("quit"); }
  void ShowMainWindow() override { Note("main window"); }
  bool RunScriptInMainFrame(const std::string& script) override {
    Note("script " + script);
    return true;
  }
  bool FirePageCommand(int number) override {
    Note("page command " + std::to_string(number));
    return true;
  }

  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_calls;
  }

  bool dfuOngoing = false;
  // Runs on every text lookup, on the thread that looks the text up (set before the tray starts).
  std::function<void(const std::string&)> onLookup;

 private:
  void Note(const std::string& call) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_calls.push_back(call);
  }
  std::mutex m_lock;
  std::vector<std::string> m_calls;
};

// The icon over the recording back end; the back end stays reachable for the test.
struct RecordedTray {
  RecordedTray() {
    auto owned = std::make_unique<RecordingTrayBackend>();
    backend = owned.get();
    tray = std::make_shared<ClientSystemTray>(std::move(owned), u"Velmora Pivra", [this] { ++activations; });
  }
  RecordingTrayBackend* backend;
  std::shared_ptr<ClientSystemTray> tray;
  std::atomic<int> activations{0};
};

// The texts of a menu, "---" for separators and "(off)" after disabled entries.
inline std::vector<std::string> MenuTexts(const std::vector<TrayMenuEntry>& menu) {
  std::vector<std::string> texts;
  for (const auto& entry : menu) {
    texts.push_back(entry.separator ? "---" : U8(entry.text) + (entry.enabled ? "" : " (off)"));
  }
  return texts;
}

inline int MenuIndex(const RecordingTrayBackend::State& state, const std::string& text) {
  for (std::size_t i = 0; i < state.menu.size(); ++i) {
    if (!state.menu[i].separator && U8(state.menu[i].text) == text) return static_cast<int>(i);
  }
  return -1;
}

// Waits quickly: no test waits for the real second-long delays.
inline TrayTimings FastTimings() {
  TrayTimings timings;
  timings.refreshDelay = std::chrono::milliseconds(10);
  timings.reattachDelay = std::chrono::milliseconds(10);
  timings.connectedScanDelay = std::chrono::milliseconds(10);
  timings.countdownTick = std::chrono::milliseconds(20);
  timings.headsetTypePoll = std::chrono::milliseconds(1);
  timings.headsetTypeLimit = std::chrono::milliseconds(20);
  return timings;
}

// The controller over the simulated runtime, started as DeskConsole starts it.
class TrayControllerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { scratch = std::make_unique<TrilloSim::Testing::ScratchFolders>(); }
  static void TearDownTestSuite() { scratch.reset(); }

  void SetUp() override {
    control = TrilloSimControl();
    StartRuntime();
  }

  void TearDown() override {
    menu.reset();
    for (const auto& device : control->Devices()) control->DetachDevice(device.path);
    control->SetUserPreference("doffGuard", "false");
    control->SetUserPreference("callControl", "true");
    control->WaitForEvents(static_cast<int>(kWait.count()));
    ShutDownTrilloRuntime();
  }

  static void StartRuntime() {
    SetPivraRunningMode();
    ASSERT_EQ(InitTrilloRuntime(), 0);
    ASSERT_EQ(InitTrilloSupportModules(), 0);
  }

  template <class T>
  static T* Get(int (*getter)(T**)) {
    T* object = nullptr;
    return getter(&object) == 0 ? object : nullptr;
  }

  // Creates the controller as the main window does and initialises it as the start-up does.
  void CreateMenu(TrayTimings timings = FastTimings()) {
    menu = std::make_unique<SysTrayMenu>(icon.tray, Get(&getNotificationManager), host, timings);
    menu->ShowTray();
    InitMenu();
  }

  void InitMenu() {
    IVelmoraPivraAPI* pivra = getVelmoraPivraAPI();
    menu->Init(Get(&getDeviceManager), Get(&getSessionManager), Get(&getSessionManagerInt), Get(&getConfigManager),
               pivra != nullptr ? pivra->getUpdateNotifier() : nullptr);
    Settle();
  }

  // Waits until the runtime has delivered what it was asked for and the tray has done with it.
  void Settle() {
    for (int round = 0; round < 2; ++round) {
      ASSERT_TRUE(control->WaitForEvents(static_cast<int>(kWait.count())));
      if (menu) menu->DrainWorkers();
    }
  }

  std::string Attach(const TrilloSim::DeviceSpec& spec) {
    std::string path;
    const TrilloSim::ControlResult result = control->AttachDevice(spec, &path);
    EXPECT_TRUE(result.ok) << result.error;
    return path;
  }

  std::string AttachUsb(int productId = 0, const std::string& name = "") {
    TrilloSim::DeviceSpec spec;
    spec.kind = TrilloSim::DeviceKind::UsbHeadset;
    spec.productId = productId;
    spec.productName = name;
    return Attach(spec);
  }

  RecordingTrayBackend::State Shown() { return icon.backend->Snapshot(); }

  // The journal lines of the runtime that contain `text`.
  int JournalCount(const std::string& text) {
    int count = 0;
    for (const auto& line : control->Journal()) count += line.find(text) != std::string::npos ? 1 : 0;
    return count;
  }

  static inline std::unique_ptr<TrilloSim::Testing::ScratchFolders> scratch;
  TrilloSim::Control* control = nullptr;
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  RecordedTray icon;
  std::unique_ptr<SysTrayMenu> menu;
};

}  // namespace TrayTesting
