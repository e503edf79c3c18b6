// Opening an address in the user's own program (web browser, mail or telephony program), in
// place of ShellExecuteW with the default verb.
#pragma once

#include <string>

namespace Velmora::Platform {

class UrlLauncher {
 public:
  virtual ~UrlLauncher() = default;
  // Hands `url` over and returns at once, without waiting for the program. False when the
  // address is refused or the opener cannot be started.
  virtual bool Launch(const std::string& url) = 0;
};

// Starts the desktop's opener (xdg-open) with the address as its one argument: no shell, nothing
// in the address is read as an option or a command.
class DesktopUrlLauncher : public UrlLauncher {
 public:
  explicit DesktopUrlLauncher(std::string opener = "/usr/bin/xdg-open") : opener_(std::move(opener)) {}
  bool Launch(const std::string& url) override;

 private:
  std::string opener_;
};

}  // namespace Velmora::Platform
