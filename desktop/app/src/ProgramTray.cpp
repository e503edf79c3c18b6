/*
 * Builds the tray menu and connects it with the program in both directions. CreateProgramTrayMenu
 * takes the desktop backend, or a headless one where there is none, and wraps it in a tray.
 * ProgramTrayMenu forwards the main window's calls to the tray controller, while ProgramTrayHost
 * is what the controller calls back for texts, quitting, the main window and scripts in the page.
 */
#include "app/ProgramTray.h"

#include <chrono>

#include "app/MainWindow.h"
#include "app/MenuHandler.h"
#include "app/ProgramObjects.h"
#include "browser/ClientHandler.h"
#include "browser/LocalizedStrings.h"
#include "foundation/Log.h"
#include "platform/Folders.h"
#include "platform/browser/BrowserRuntime.h"
#include "tray/ClientSystemTray.h"
#include "tray/SysTrayMenu.h"

namespace {

class ProgramTrayHost : public ITrayHost {
 public:
  std::u16string GetLocalizedString(const std::string& key) override {
    // Waits for the pages' texts as long as the other readers do, but not once the program
    // closes: its shutdown waits for the tray's initialisation. Never on the browser's UI thread:
    // the pages' requests, and with them the post of the texts, are answered there.
    if (Velmora::Platform::CurrentlyOn(Velmora::Platform::BrowserThreadId::UI)) {
      return LocalizedStrings().Get(key, std::chrono::milliseconds(0));
    }
    const auto deadline = std::chrono::steady_clock::now() + kLocalizedStringsWait;
    // The wait is cut into slices of 100 ms so that a closing program is noticed between them and
    // need not sit out the whole deadline. The result of the lookup inside the loop is dropped on
    // purpose; only the one after it counts.
    while (!LocalizedStrings().IsFilled() && std::chrono::steady_clock::now() < deadline) {
      const std::shared_ptr<IClientHandler> client = GetClientHandler();
      // A missing client handler ends the wait just as a closing one does.
      if (!client || client->IsClosing()) break;
      LocalizedStrings().Get(key, std::chrono::milliseconds(100));
    }
    // Reached with or without the texts filled, so this lookup must not wait any more.
    return LocalizedStrings().Get(key, std::chrono::milliseconds(0));
  }
  bool IsAnyDFUongoing() override { return MenuHandler::IsAnyDFUongoing(); }
  // The result is dropped: the tray does not learn here that a quit was refused.
  void OnQuit() override { MenuHandler::OnQuit(); }
  void ShowMainWindow() override { MenuHandler::ShowMainWindow(); }
  bool RunScriptInMainFrame(const std::string& script) override {
    const auto browser = GetMainBrowser();
    const auto frame = browser ? browser->GetMainFrame() : nullptr;
    if (!frame) return false;
    // True tells only that the script was handed to the frame, not that it ran without error.
    frame->ExecuteJavaScript(script, "about:blank", 0);
    return true;
  }
  // The leading :: is needed: without it the call would find this method itself and recurse
  // without end.
  bool FirePageCommand(int number) override { return ::FirePageCommand(number); }
};

// The tray controller as the main window's tray menu.
class ProgramTrayMenu : public ITrayMenu {
 public:
  ProgramTrayMenu(std::shared_ptr<ISystemTray> tray, std::shared_ptr<ITrayHost> host)
      : m_menu(std::move(tray), nullptr, std::move(host)) {}
  void ShowTray() override { m_menu.ShowTray(); }
  void SetNotificationManager(INotificationManager* notificationManager) override {
    m_menu.SetNotificationManager(notificationManager);
  }
  void Init(IDeviceManager* deviceManager, ISessionManager* sessionManager, ISessionManagerInt* sessionManagerInt,
            IConfigurationManager* configurationManager, IUpdateNotifier* updateNotifier) override {
    m_menu.Init(deviceManager, sessionManager, sessionManagerInt, configurationManager, updateNotifier);
  }
  void Exit() override { m_menu.Exit(); }
  void EnableQuitMenuItem(bool enable) override { m_menu.EnableQuitMenuItem(enable); }

 private:
  SysTrayMenu m_menu;
};

}  // namespace

std::unique_ptr<ITrayMenu> CreateProgramTrayMenu() {
  VLM_TRACE_SCOPE();
  Velmora::Platform::DesktopTrayOptions options;
  options.pictureFolder = Velmora::Platform::ExecutableFolder() + "/tray-icons";
  // Captures nothing, so the backend may keep a copy for as long as it lives. Levels other than
  // error, warning and info are logged as debug.
  options.log = [](int level, const std::string& text) {
    switch (level) {
      case Velmora::kLogError: Velmora::LogError(text.c_str(), "DesktopTray", Velmora::kLogExtra); break;
      case Velmora::kLogWarning: Velmora::LogWarning(text.c_str(), "DesktopTray", Velmora::kLogExtra); break;
      case Velmora::kLogInfo: Velmora::LogInfo(text.c_str(), "DesktopTray", Velmora::kLogExtra); break;
      default: Velmora::LogDebug(text.c_str(), "DesktopTray", Velmora::kLogExtra); break;
    }
  };
  std::unique_ptr<Velmora::Platform::ITrayBackend> backend = Velmora::Platform::CreateDesktopTrayBackend(options);
  if (!backend) {
    Velmora::LogInfo("No display: the tray only logs what it would show", VLM_FUNC, Velmora::kLogExtra);
    // The headless backend writes through the same log function, so its lines carry the same
    // "DesktopTray" origin.
    backend = Velmora::Platform::CreateHeadlessTrayBackend(options.log);
  }
  auto tray = std::make_shared<ClientSystemTray>(std::move(backend), kWindowTitle, [] { MenuHandler::ShowMainWindow(); });
  // The caller owns the menu, which in turn receives the tray and the host.
  return std::make_unique<ProgramTrayMenu>(std::move(tray), std::make_shared<ProgramTrayHost>());
}
