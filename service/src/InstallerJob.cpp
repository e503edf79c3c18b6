/*
 * Carries one installation request from file to running installer: InstallerPass takes and splits
 * the request, checks who wrote it, makes a private copy through IntegrityCheck and starts that
 * copy or hands it to dpkg. The checks run in a fixed order, signature before product data, name
 * before version, and a failed one ends the pass with the request already gone. InstallerPass
 * reaches the machine's request file, product data and starts through InstallerActions, which
 * SystemInstallerActions implements with the launch, session and file-reading helpers. A package
 * install is followed by a detached watcher that reports its result after the pass has moved on.
 */
#include "service/InstallerJob.h"

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <memory>
#include <stdexcept>
#include <thread>

#include "foundation/FileProductName.h"
#include "foundation/JsonDeSerializer.h"
#include "foundation/Paths.h"
#include "logwriter/LogWriter.h"
#include "platform/Clock.h"
#include "platform/Folders.h"
#include "service/OutsideFiles.h"
#include "service/ProcessLaunch.h"
#include "service/UpdateService.h"

// Handed to posix_spawn in OutputOf, so the child runs with the service's own environment.
extern char** environ;

namespace Velmora::Service {

namespace {

// Also passed to ReadOutsideFile, so a refused file is logged under the same name as the job's own
// lines.
constexpr const char* kJob = "VlmUpdateService::PivraInstallerThread";

void Info(const std::string& text) { LogWriter_info(text.c_str(), kJob, "<>"); }

void Error(const std::string& text) { LogWriter_error(text.c_str(), kJob, "<>"); }

// For the log line only: an argument that contains a space cannot be told from two arguments here,
// so the result must not be used to start anything.
std::string Joined(const std::vector<std::string>& arguments) {
  std::string text;
  for (const auto& argument : arguments) text += (text.empty() ? "" : " ") + argument;
  return text;
}

// "a.b.c.d": the first four parts in order as signed 32-bit numbers, missing parts 0. A part that
// does not begin with a number, or whose number does not fit, fails.
std::array<std::int32_t, 4> ParseVersion(const std::string& text) {
  // "2.10.3" gives {2, 10, 3, 0}. An empty text or a trailing dot, as in "1.", leaves an empty
  // piece and throws; a fifth part is not looked at.
  std::array<std::int32_t, 4> version{};
  std::size_t start = 0;
  for (std::size_t part = 0; part < 4 && start <= text.size(); ++part) {
    const std::size_t dot = text.find('.', start);
    const std::string piece = text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    // strtoll sets errno on overflow but does not clear it on success, so an older ERANGE would
    // otherwise fail a good part.
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(piece.c_str(), &end, 10);
    // Only the start of the piece has to be a number: "1-3" reads as 1, because `end` is compared
    // with the beginning and not with the end of the piece.
    if (end == piece.c_str() || errno == ERANGE || value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::int32_t>::max()) {
      throw std::runtime_error("version part is not a number: " + piece);
    }
    version[part] = static_cast<std::int32_t>(value);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return version;
}

// Runs `program` with `arguments` and answers its standard output (at most 64 KiB); "" when it
// cannot run or fails.
std::string OutputOf(const std::string& program, const std::vector<std::string>& arguments) {
  int pipeEnds[2];
  // Close-on-exec keeps both ends out of other programs started meanwhile; one that held the write
  // end would delay the end of the output. The child's standard output is a dup2 copy, which does
  // not carry the flag.
  if (pipe2(pipeEnds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t child = 0;
  // posix_spawn does no PATH search, so `program` has to be a path, and it returns the error
  // number instead of setting errno.
  const int spawned = posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Our write end must be closed before reading: while it is open, read never reports the end of
  // the output and the loop below would not finish.
  close(pipeEnds[1]);
  std::string output;
  if (spawned == 0) {
    char buffer[4096];
    for (;;) {
      const ssize_t got = read(pipeEnds[0], buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      // Output beyond the limit is still read but dropped, so the child does not block on a full
      // pipe and can exit for the waitpid below.
      if (output.size() < 65536) output.append(buffer, static_cast<std::size_t>(got));
    }
  }
  close(pipeEnds[0]);
  if (spawned != 0) return {};
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // Output of a child that failed or was killed is discarded whole, so callers never parse half an
  // answer.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? output : std::string();
}

}  // namespace

// "anna|silent|/d/a.deb" fills all three fields; "anna|silent" leaves the path empty. A further
// "|" ends the path, so a path that contains one is cut there.
InstallRequest ParseInstallRequest(std::string_view text) {
  InstallRequest request;
  std::string* fields[] = {&request.user, &request.mode, &request.path};
  std::size_t start = 0;
  for (std::string* field : fields) {
    if (start >= text.size()) break;  // nothing left to read: the field stays empty
    const std::size_t bar = text.find('|', start);
    *field = std::string(text.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  return request;
}

bool IsNewer(const ProductRecord& update, const ProductRecord& running) {
  for (std::size_t part = 0; part < 4; ++part) {
    if (update.version[part] != running.version[part]) return update.version[part] > running.version[part];
  }
  return false;
}

std::string InstallerSettingsPath() {
  const std::string common = Platform::CommonAppDataFolder();
  return common.empty() ? std::string() : common + "/Velmora/UpdateWarden/UpdateWarden.json";
}

// Every failure returns the defaults, whose empty names make InstallerPass refuse any installer.
InstallerSettings LoadInstallerSettings() {
  InstallerSettings settings;
  const std::string path = InstallerSettingsPath();
  std::string text;
  // Only root's own file counts: it says whose installers run as root.
  if (path.empty() || !ServiceFolders::Trusted(path) ||
      ReadOutsideFile(path, std::nullopt, text, kJob) != OutsideRead::Read) {
    Error("No installer settings that only the service may change: " + path);
    // Passing no console user to ReadOutsideFile above narrows the accepted owner to root, unlike
    // the request file, which the console's user may own.
    return settings;
  }
  Json::Value root;
  if (!ParseJson(text, root) || !root.isObject()) {
    Error("Installer settings do not parse: " + path);
    return settings;
  }
  const JsonDeSerializer reader(root);
  reader.getValue("caBundle", settings.trust.caBundle);
  reader.getValue("crlFile", settings.trust.crlFile);
  reader.getValue("productName", settings.productName);
  reader.getValue("packageName", settings.packageName);
  // Stays empty when the product name is empty or holds no usable character; packages are then
  // refused by the name check in InstallerPass.
  if (settings.packageName.empty()) settings.packageName = PackageNameFor(settings.productName);
  // A member that is no array adds nothing and entries that are not strings are skipped, so a
  // malformed list can only shorten what is accepted.
  const auto names = [&root](const char* member, std::vector<std::string>& out) {
    const Json::Value& list = root[member];
    if (!list.isArray()) return;
    for (const auto& name : list) {
      if (name.isString()) out.push_back(name.asString());
    }
  };
  names("signerSubjects", settings.trust.subjects);
  names("signerIssuers", settings.trust.issuers);
  return settings;
}

std::string PackageNameFor(const std::string& productName) {
  std::string name;
  // A gap is remembered and written only before the next kept character. That merges "Trillo
  // Suite!" into "trillo-suite": two spaces give one "-", and the gap after "Suite" is never
  // written.
  bool gap = false;
  for (const char c : productName) {
    // Done by hand, so the locale has no say; the bytes of a non-ASCII letter count as a gap.
    const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    const bool kept = (lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9') || lower == '+' || lower == '-' ||
                      lower == '.';
    if (!kept) {
      gap = true;
      continue;
    }
    if (gap && !name.empty()) name += '-';
    gap = false;
    name += lower;
  }
  return name;
}

std::string InstallRequestPath() {
  const std::string folder = ServiceDataFolder();
  return folder.empty() ? std::string() : folder + "/MajorUpgrade.config";
}

namespace {

std::string AsciiLower(std::string text) {
  for (auto& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

// The request is consumed before any check, so answering false, which polls again at once, does
// not meet the same request twice. A start that failed still answers true and is not retried.
bool InstallerPass(InstallerActions& actions, const InstallerSettings& settings) {
  std::string text;
  uid_t owner = 0;
  if (!actions.TakeRequest(text, owner)) return true;
  const InstallRequest request = ParseInstallRequest(text);
  // A user's request may ask for an installer on its own desktop only; root's may name anyone.
  if (owner != 0) {
    const std::string requester = actions.UserName(owner);
    // The requester comes from the file's owner, not from its text. An owner without a known name
    // is refused, since an empty name could otherwise match an empty user field.
    if (requester.empty() || AsciiLower(requester) != AsciiLower(request.user)) {
      Error("Installation request of user " + std::to_string(owner) + " names another user: " + request.user);
      return false;
    }
  }
  try {
    // Throws when the installer is refused. From here on only CopyPath() is used, and each early
    // return removes the copy through the destructor of `check`.
    IntegrityCheck check(request.path, settings.folders);
    const ProductRecord running = actions.RunningProduct();
    // Comes before ProductOf, so dpkg-deb and the version readers only open a copy whose signature
    // was accepted.
    if (!check.ValidateFileSignature(settings.trust)) {
      Error("Installer file is not valid.");
      return false;
    }
    const InstallerKind kind = KindOfInstaller(check.CopyPath());
    std::string program;
    std::vector<std::string> arguments;
    // Compared exactly: any other mode, also "Silent" or an empty one, takes the route with the
    // user.
    const bool silent = request.mode == "silent";
    if (kind == InstallerKind::Package) {
      // A package is always installed by root (dpkg installs nothing for a user).
      program = PackageProgram();
      // Used for the log line only; InstallPackage builds its own arguments from the copy's path.
      arguments = {"-i", check.CopyPath()};
    } else if (kind == InstallerKind::Program) {
      program = check.CopyPath();
      if (silent) arguments = {"/Quiet", "/norestart", "SilentLaunch=1"};
    } else {
      Info("Velmora Update Service, file content has wrong format: args: ");
      return false;
    }
    const ProductRecord update = actions.ProductOf(check.CopyPath(), kind);
    const std::string& expectedName = kind == InstallerKind::Package ? settings.packageName : settings.productName;
    // The empty test matters: without it, a missing setting would match an installer whose name
    // could not be read.
    if (expectedName.empty() || update.name != expectedName) {
      Error("Invalid product name: " + update.name);
      return false;
    }
    if (!IsNewer(update, running)) {
      Error("Update file is older than current product.");
      return false;
    }
    Info("Velmora Update Service, detected pending installation path:" + program + " args: " + Joined(arguments));
    bool started = false;
    if (kind == InstallerKind::Package) {
      // The user is passed only to be notified; dpkg runs as root in both modes.
      started = actions.InstallPackage(check.CopyPath(), silent ? std::nullopt : std::optional<std::string>(request.user));
    } else {
      started = silent ? actions.StartSilently(program, arguments) : actions.StartAsUser(program, arguments, request.user);
    }
    if (started) {
      Info("Velmora Update Service: Process has been started.");
      // The installer reads its file after this: the copy stays until the service starts again.
      check.Keep();
      // Added to the caller's own pause, which follows because the pass answers true.
      actions.Pause(std::chrono::milliseconds(1000));
    } else {
      Error("Velmora Update Service: the installer could not be started: " + program);
    }
  } catch (const std::exception&) {
    // Reached for whatever throws above, so this line also stands for a version that does not
    // parse, not just for a copy that could not be made.
    Error("Cannot lock installer file.");
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// The machine's actions

std::string PackageProgram() {
  const char* moved = std::getenv("VLM_DPKG");
  // A relative or empty value is ignored and the fixed path is used.
  return moved != nullptr && moved[0] == '/' ? moved : "/usr/bin/dpkg";
}

std::string NotifyProgram() {
  const char* moved = std::getenv("VLM_NOTIFY_PROGRAM");
  return moved != nullptr && moved[0] == '/' ? moved : "/usr/bin/gdbus";
}

namespace {

// Tells `user`'s session through its notification service (best effort: a session without one
// misses it). Started without the process-id file, which names installers only.
void NotifyUser(const std::string& user, const std::string& summary, const std::string& body) {
  // Looked up for each message, since the user may log on or off between the start and the end of
  // an install.
  const auto session = FindUserSession(user);
  if (!session) return;
  // The values after the method name follow the parameter order of Notify: application, replaced
  // id (0 replaces none), icon, summary, body, actions, hints and timeout in milliseconds. They
  // must keep this order.
  const auto process = Platform::StartProcessAsUser(
      *session, NotifyProgram(),
      {"call", "--session", "--dest", "org.freedesktop.Notifications", "--object-path",
       "/org/freedesktop/Notifications", "--method", "org.freedesktop.Notifications.Notify", "Velmora Update Service",
       "0", "", summary, body, "[]", "{}", "10000"});
  if (!process) Info("Cannot notify " + user + ": " + ErrorText(errno != 0 ? errno : EIO));
}

}  // namespace

bool SystemInstallerActions::InstallPackage(const std::string& copy, const std::optional<std::string>& user) {
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole text is the name.
  const std::string name = copy.substr(copy.rfind('/') + 1);
  if (user) NotifyUser(*user, "Installing a new version of the Trillo software", name);
  // Shared ownership lets the watcher thread keep the process handle after this method has
  // returned.
  std::shared_ptr<Platform::ProcessHandle> process = LaunchInServiceSession(true, PackageProgram(), {"-i", copy});
  if (!process) {
    if (user) NotifyUser(*user, "The Trillo software could not be updated", name + ": the installer did not start");
    return false;
  }
  // dpkg's outcome is known when it ends: a watcher of its own logs it (and tells the user).
  std::thread([process, user, name] {
    // The thread is detached, so it works on its own copies of the handle, user and name;
    // capturing by reference would leave it with dead locals.
    const bool ended = process->Wait() == Platform::WaitResult::Signalled;
    const std::optional<int> exitCode = ended ? process->ExitCode() : std::nullopt;
    const bool known = exitCode.has_value();
    // The -1 is only a filler: `known` decides whether a code is logged or counts as success.
    const int code = exitCode.value_or(-1);
    const bool succeeded = known && code == 0;
    const std::string outcome = known ? "exit status " + std::to_string(code) : std::string("no exit status");
    if (succeeded) {
      Info("Velmora Update Service: package installer for " + name + " ended with " + outcome);
    } else {
      Error("Velmora Update Service: package installer for " + name + " ended with " + outcome);
    }
    if (user) {
      NotifyUser(*user, succeeded ? "The Trillo software is updated" : "The Trillo software could not be updated",
                 name + ": " + outcome);
    }
  }).detach();
  // Means that dpkg was started; whether the install succeeded is known only to the watcher.
  return true;
}

std::string SystemInstallerActions::UserName(uid_t uid) {
  passwd entry {};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  // The entry's strings live in `buffer`, so the name is copied out before that goes. A failed
  // lookup gives "", which makes InstallerPass refuse the request.
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return {};
  return found->pw_name;
}

bool SystemInstallerActions::TakeRequest(std::string& text, uid_t& owner) {
  const std::string path = InstallRequestPath();
  // The owner comes from this read, and InstallerPass relies on it to tell root's requests from a
  // user's.
  const OutsideRead read = ReadOutsideFile(path, ConsoleUserId(), text, kJob, kOutsideFileLimit, &owner);
  if (read == OutsideRead::Missing) return false;
  // Consumed whatever it holds, also when it was refused (and so not read).
  unlink(path.c_str());
  // A refused file looks like no request to the pass, which then pauses. Had it been left in
  // place, every later pass would find and refuse it again.
  return read == OutsideRead::Read;
}

ProductRecord SystemInstallerActions::RunningProduct() {
  // The qualified name bypasses virtual dispatch: a derived class that overrides ProductOf does
  // not change how the running product is read.
  return SystemInstallerActions::ProductOf(GetCurrentProcessPath(), InstallerKind::Program);
}

ProductRecord SystemInstallerActions::ProductOf(const std::string& installer, InstallerKind kind) {
  ProductRecord product;
  if (kind == InstallerKind::Package) {
    // Its control fields: the name from "Package", the version from "Version".
    const std::string fields = OutputOf("/usr/bin/dpkg-deb", {"--field", installer, "Package", "Version"});
    if (fields.empty()) {
      Error("Could not open msi package " + installer + ", error: " + std::to_string(errno));
      // The record keeps an empty name, so the name check in InstallerPass turns the package away.
      return product;
    }
    std::size_t start = 0;
    while (start < fields.size()) {
      const std::size_t end = fields.find('\n', start);
      const std::string line = fields.substr(start, end == std::string::npos ? std::string::npos : end - start);
      // Both prefixes are nine characters long, hence substr(9) in either case; rfind with
      // position 0 tests only the start of the line.
      if (line.rfind("Package: ", 0) == 0) product.name = line.substr(9);
      // "2.4.1-3" becomes {2, 4, 1, 0}: the package revision after the hyphen does not take part
      // in the comparison.
      if (line.rfind("Version: ", 0) == 0) product.version = ParseVersion(line.substr(9));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return product;
  }
  std::string version;
  GetFileVersion(version, installer.c_str(), nullptr);
  if (version.empty()) {
    Error("Could not find file version information for " + installer);
  } else {
    product.version = ParseVersion(version);
  }
  if (!GetFileProductName(product.name, installer.c_str())) {
    Error("Could not get file information buffer for " + installer + ", error: 0");
  }
  return product;
}

bool SystemInstallerActions::StartSilently(const std::string& program, const std::vector<std::string>& arguments) {
  // With `true`, nothing is started when the process-id file cannot be written.
  return StartProcessInServiceSession(true, program, arguments);
}

bool SystemInstallerActions::StartAsUser(const std::string& program, const std::vector<std::string>& arguments,
                                         const std::string& user) {
  // This launcher finds the session by user name and records the process id; the Platform function
  // of the same name, used by NotifyUser, is given the session instead.
  return Service::StartProcessAsUser(program, arguments, user);
}

void SystemInstallerActions::Pause(std::chrono::milliseconds length) {
  // The event is borrowed and has to outlive its use here. Whether the wait ended by the stop or
  // by the timeout is not passed on to the caller.
  if (m_stop != nullptr) {
    m_stop->WaitFor(length);
  } else {
    Platform::Clock::SleepFor(length);
  }
}

}  // namespace Velmora::Service
