// The installer job: it waits for an installation request "MajorUpgrade.config" in the service's
// folder ("user|mode|path", written by the desktop program), consumes it, and starts the named
// installer when its private copy's signature and signer are accepted, it installs the suite and
// it is newer than the running service: silently as root ("silent"), or otherwise as the named
// user in that user's session.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "service/IntegrityCheck.h"

namespace Velmora::Service {

// The request file's three fields ("" where the file ends first); nothing but "|" separates them,
// so a line end after the path belongs to the path.
struct InstallRequest {
  std::string user, mode, path;
};
InstallRequest ParseInstallRequest(std::string_view text);

// A product's version (major, minor, build, revision; 0 where none could be read) and name.
struct ProductRecord {
  std::array<std::int32_t, 4> version{};
  std::string name;
};
// True when `update` is newer: the first part that differs decides.
bool IsNewer(const ProductRecord& update, const ProductRecord& running);

// The installer job's settings: whose signatures count, where installers come from, and the
// product name the suite's installers carry.
struct InstallerSettings {
  SignerTrust trust;
  InstallerFolders folders = InstallerFolders::Default();
  std::string productName;
};
// <common>/Velmora/UpdateWarden/UpdateWarden.json: {"caBundle": path, "signerSubjects": [..],
// "signerIssuers": [..], "productName": text}. Read only while nobody but root could have written
// it; otherwise (or when missing) the settings accept no installer.
std::string InstallerSettingsPath();
InstallerSettings LoadInstallerSettings();

// What the job does to the machine; the service's own acts on it, tests record.
class InstallerActions {
 public:
  virtual ~InstallerActions() = default;
  // The request file's text, consumed (deleted) whatever it holds; false when there is none.
  virtual bool TakeRequest(std::string& text) = 0;
  // The running service's product; the product an installer copy carries (a package's
  // "ProductVersion" that is not numeric raises std::runtime_error).
  virtual ProductRecord RunningProduct() = 0;
  virtual ProductRecord ProductOf(const std::string& installer, InstallerKind kind) = 0;
  // Starts the installer as root in the service's session (the process-id file required), or as
  // `user` in that user's session. True when it started.
  virtual bool StartSilently(const std::string& program, const std::vector<std::string>& arguments) = 0;
  virtual bool StartAsUser(const std::string& program, const std::vector<std::string>& arguments,
                           const std::string& user) = 0;
  // The pause after a start (on the process's clock).
  virtual void Pause(std::chrono::milliseconds length) = 0;
};

class SystemInstallerActions : public InstallerActions {
 public:
  bool TakeRequest(std::string& text) override;
  ProductRecord RunningProduct() override;
  ProductRecord ProductOf(const std::string& installer, InstallerKind kind) override;
  bool StartSilently(const std::string& program, const std::vector<std::string>& arguments) override;
  bool StartAsUser(const std::string& program, const std::vector<std::string>& arguments,
                   const std::string& user) override;
  void Pause(std::chrono::milliseconds length) override;
};

// <service data folder>/MajorUpgrade.config
std::string InstallRequestPath();

// The package installer and its arguments for a package copy.
inline constexpr const char* kPackageProgram = "/usr/bin/dpkg";

// One pass: answers true when the job pauses 2000 ms before the next (no request, or a request
// that was carried out), false when it polls again at once.
bool InstallerPass(InstallerActions& actions, const InstallerSettings& settings);

}  // namespace Velmora::Service
