// The installation request other programs leave for the update service ("user|mode|path"):
// whatever it holds, it splits into its three fields without a crash, and every byte of the
// fields comes from the request.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "service/IntegrityCheck.h"
#include "service/InstallerJob.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Velmora::Service::InstallRequest request = Velmora::Service::ParseInstallRequest(text);
  if (request.user.size() + request.mode.size() + request.path.size() > size) std::abort();
  if (request.user.find('|') != std::string::npos || request.mode.find('|') != std::string::npos ||
      request.path.find('|') != std::string::npos) {
    std::abort();
  }
  (void)Velmora::KindOfInstaller(request.path);
  return 0;
}
