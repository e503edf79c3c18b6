// The runtime's side of the update service's installer job: when the Updates page has a suite
// update installed, the runtime (as the vendor runtime does on Windows) leaves the service its
// installation request "user|mode|path" in <common>/Velmora/Trillo3G/MajorUpgrade.config, naming
// the user it runs as, "silent" for a silent update offer ("normal" otherwise) and the installer.
#include "SuiteInstallRequest.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <vector>

#include "Model.h"
#include "foundation/Log.h"
#include "platform/AtomicFile.h"
#include "platform/Folders.h"

namespace TrilloSim {

std::string SuiteInstallRequestPath() {
  const std::string folder = Velmora::Platform::CommonDataFolder();
  return folder.empty() ? std::string() : folder + "/MajorUpgrade.config";
}

bool WriteSuiteInstallRequest(const std::string& installer, bool silent) {
  passwd entry {};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    VLM_LOG_WARNING("The installation request cannot name this process's user");
    return false;
  }
  const std::string path = SuiteInstallRequestPath();
  std::string error;
  // Written whole, readable by the service and changed by nobody else (it refuses anything else).
  const std::string temporary = path.empty() ? std::string()
                                             : Velmora::Platform::AtomicFile::WriteTemporary(
                                                   path, std::string(found->pw_name) + "|" + (silent ? "silent" : "normal") + "|" + installer, &error);
  if (temporary.empty() || chmod(temporary.c_str(), 0644) != 0 ||
      !Velmora::Platform::AtomicFile::Commit(temporary, path, &error)) {
    if (!temporary.empty()) unlink(temporary.c_str());
    VLM_LOG_WARNING("The installation request for " << installer << " cannot be written to " << path << ": " << error);
    return false;
  }
  VLM_LOG_INFO("The update service is asked to install " << installer);
  JournalAdd("install-request " + installer);
  return true;
}

}  // namespace TrilloSim
