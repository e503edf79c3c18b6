// The installer job: it waits for an installation request "MajorUpgrade.config" in the service's
// folder ("user|mode|path", written by the desktop program), consumes it, and starts the named
// installer when its private copy's signature and signer are accepted, it installs the suite and
// it is newer than the running service: silently as root ("silent"), or otherwise as the named
// user in that user's session.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/IntegrityCheck.h"
#include "service/UpdateService.h"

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

// The installer job's settings: whose signatures count, where installers come from, the product
// name an installer program's note carries and the name of the suite's Debian package.
struct InstallerSettings {
  SignerTrust trust;
  InstallerFolders folders = InstallerFolders::Default();
  std::string productName;
  std::string packageName;
};
// <common>/Velmora/UpdateWarden/UpdateWarden.json: {"caBundle": path, "crlFile": path (optional),
// "signerSubjects": [..], "signerIssuers": [..], "productName": text, "packageName": text
// (optional: else PackageNameFor(productName))}. Read only while nobody but root could have
// written it; otherwise (or when missing) the settings accept no installer.
std::string InstallerSettingsPath();
InstallerSettings LoadInstallerSettings();
// The Debian package name for a product name: lower-cased ASCII, each run of characters that a
// package name cannot hold (anything but a-z, 0-9, "+", "-", ".") one "-", none at either end
// ("Trillo Suite" gives "trillo-suite").
std::string PackageNameFor(const std::string& productName);

// What the job does to the machine; the service's own acts on it, tests record.
class InstallerActions {
 public:
  virtual ~InstallerActions() = default;
  // The request file's text and its owner, consumed (deleted) whatever it holds; false when there
  // is none (or it was refused).
  virtual bool TakeRequest(std::string& text, uid_t& owner) = 0;
  // The running service's product; the product an installer copy carries (a package's
  // "ProductVersion" that is not numeric raises std::runtime_error).
  virtual ProductRecord RunningProduct() = 0;
  virtual ProductRecord ProductOf(const std::string& installer, InstallerKind kind) = 0;
  // Starts the installer program as root in the service's session (the process-id file
  // required), or as `user` in that user's session. True when it started.
  virtual bool StartSilently(const std::string& program, const std::vector<std::string>& arguments) = 0;
  virtual bool StartAsUser(const std::string& program, const std::vector<std::string>& arguments,
                           const std::string& user) = 0;
  // Installs the package copy as root through the package installer (dpkg -i); with `user`, that
  // user's session hears of the start and of the end with its result. True when it started; its
  // exit status is logged once it ends.
  virtual bool InstallPackage(const std::string& copy, const std::optional<std::string>& user) = 0;
  // The user name of `uid` ("" when unknown).
  virtual std::string UserName(uid_t uid) = 0;
  // The pause after a start (on the process's clock).
  virtual void Pause(std::chrono::milliseconds length) = 0;
};

class SystemInstallerActions : public InstallerActions {
 public:
  bool TakeRequest(std::string& text, uid_t& owner) override;
  ProductRecord RunningProduct() override;
  ProductRecord ProductOf(const std::string& installer, InstallerKind kind) override;
  bool StartSilently(const std::string& program, const std::vector<std::string>& arguments) override;
  bool StartAsUser(const std::string& program, const std::vector<std::string>& arguments,
                   const std::string& user) override;
  bool InstallPackage(const std::string& copy, const std::optional<std::string>& user) override;
  std::string UserName(uid_t uid) override;
  // Ends early when `stop` (the service's stop event, when set with StopWith) is set.
  void Pause(std::chrono::milliseconds length) override;
  void StopWith(const ManualResetEvent* stop) { m_stop = stop; }

 private:
  const ManualResetEvent* m_stop = nullptr;
};

// <service data folder>/MajorUpgrade.config
std::string InstallRequestPath();

// The package installer: /usr/bin/dpkg ($VLM_DPKG, an absolute path, in its place for tests).
std::string PackageProgram();
// What tells a user's session of a package install: /usr/bin/gdbus, calling the session bus's
// org.freedesktop.Notifications.Notify ($VLM_NOTIFY_PROGRAM in its place for tests).
std::string NotifyProgram();

// One pass: answers true when the job pauses 2000 ms before the next (no request, or a request
// that was carried out), false when it polls again at once.
bool InstallerPass(InstallerActions& actions, const InstallerSettings& settings);

}  // namespace Velmora::Service
