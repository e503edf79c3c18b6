// The tray as DeskConsole runs it, on the desktop back end, over the simulated runtime with one
// muted headset: a test reads back over D-Bus what it registered. Texts are their keys.
//
// Usage: tray_showcase <picture folder>. Prints "kind <statusnotifieritem|statusicon>", then
// "ready" once the tray shows the headset; runs until SIGTERM.
#include <glib-unix.h>
#include <glib.h>

#include <cstdio>
#include <memory>
#include <string>

#include "platform/Text.h"
#include "platform/tray/TrayBackend.h"
#include "tray/ClientSystemTray.h"
#include "tray/SysTrayMenu.h"
#include "trillo/Trillo.h"
#include "trillo_sim/Control.h"

namespace {

class KeyTexts : public ITrayHost {
 public:
  std::u16string GetLocalizedString(const std::string& key) override { return Velmora::Platform::ToUtf16(key); }
  bool IsAnyDFUongoing() override { return false; }
  void OnQuit() override {}
  void ShowMainWindow() override {}
  bool RunScriptInMainFrame(const std::string&) override { return false; }
  bool FirePageCommand(int) override { return false; }
};

template <class T>
T* Get(int (*getter)(T**)) {
  T* object = nullptr;
  return getter(&object) == 0 ? object : nullptr;
}

gboolean Quit(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tray_showcase <picture folder>\n");
    return 2;
  }
  Velmora::Platform::DesktopTrayOptions options;
  options.pictureFolder = argv[1];
  options.log = [](int level, const std::string& text) { std::fprintf(stderr, "[%d] %s\n", level, text.c_str()); };
  std::unique_ptr<Velmora::Platform::ITrayBackend> backend = Velmora::Platform::CreateDesktopTrayBackend(options);
  if (!backend) {
    std::fprintf(stderr, "no display\n");
    return 2;
  }
  const auto kind = Velmora::Platform::DesktopTrayKindOf(*backend);
  std::printf("kind %s\n", kind == Velmora::Platform::DesktopTrayKind::StatusNotifierItem ? "statusnotifieritem"
                                                                                           : "statusicon");
  std::fflush(stdout);

  SetPivraRunningMode();
  if (InitTrilloRuntime() != 0 || InitTrilloSupportModules() != 0) {
    std::fprintf(stderr, "the runtime did not start\n");
    return 1;
  }
  TrilloSim::Control* control = TrilloSimControl();
  TrilloSim::DeviceSpec spec;
  spec.productName = "Desk Headset";
  std::string path;
  control->AttachDevice(spec, &path);
  control->SetMute(path, true);
  control->WaitForEvents(5000);

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  {
    auto tray = std::make_shared<ClientSystemTray>(std::move(backend), u"Velmora Pivra", nullptr);
    TrayTimings timings;
    timings.refreshDelay = std::chrono::milliseconds(10);
    SysTrayMenu menu(tray, Get(&getNotificationManager), std::make_shared<KeyTexts>(), timings);
    menu.ShowTray();
    IVelmoraPivraAPI* pivra = getVelmoraPivraAPI();
    menu.Init(Get(&getDeviceManager), Get(&getSessionManager), Get(&getSessionManagerInt), Get(&getConfigManager),
              pivra != nullptr ? pivra->getUpdateNotifier() : nullptr);
    control->WaitForEvents(5000);
    menu.DrainWorkers();
    // "ready" after the widgets took every change queued so far.
    g_idle_add(
        [](gpointer) -> gboolean {
          std::printf("ready\n");
          std::fflush(stdout);
          return G_SOURCE_REMOVE;
        },
        nullptr);
    g_unix_signal_add(SIGTERM, Quit, loop);
    g_main_loop_run(loop);
    menu.Exit();
  }
  // The widgets go on the main loop, after the tray.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  g_main_loop_unref(loop);
  ShutDownTrilloRuntime();
  return 0;
}
