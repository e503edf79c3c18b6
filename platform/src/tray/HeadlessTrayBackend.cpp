#include "platform/Text.h"
#include "platform/tray/TrayBackend.h"

namespace Velmora::Platform {

namespace {

// Without a display the icon exists only in the log, one line per change, so that a reader of
// the log still sees what the tray would have shown.
class HeadlessTrayBackend final : public ITrayBackend {
 public:
  explicit HeadlessTrayBackend(TrayLog log) : m_log(std::move(log)) {}

  void SetEventsSink(ITrayBackendEvents*) override {}
  void ShowIcon(bool visible) override { Log(visible ? "icon shown" : "icon removed"); }
  void SetPicture(int trayState) override { Log("picture " + TrayPictureFileName(trayState)); }
  void SetTooltip(const std::u16string& text) override { Log("tooltip \"" + ToUtf8(text) + "\""); }
  void RebuildMenu(const std::vector<TrayMenuEntry>& entries) override {
    std::string line = "menu";
    for (const TrayMenuEntry& entry : entries) {
      line += entry.separator ? " | ---" : " | " + ToUtf8(entry.text) + (entry.enabled ? "" : " (disabled)");
    }
    Log(line);
  }
  void ShowBalloon(const TrayBalloon& balloon) override {
    Log("balloon \"" + ToUtf8(balloon.title) + "\": \"" + ToUtf8(balloon.text) + "\" for " +
        std::to_string(balloon.timeoutMs) + " ms");
  }
  void HideBalloon() override { Log("balloon hidden"); }

 private:
  void Log(const std::string& text) {
    if (m_log) m_log(5, "Tray (no display): " + text);
  }

  TrayLog m_log;
};

}  // namespace

std::unique_ptr<ITrayBackend> CreateHeadlessTrayBackend(TrayLog log) {
  return std::make_unique<HeadlessTrayBackend>(std::move(log));
}

}  // namespace Velmora::Platform
