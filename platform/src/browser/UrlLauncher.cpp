#include "platform/browser/UrlLauncher.h"

#include "platform/Process.h"
#include "platform/browser/ResourceHandler.h"

namespace Velmora::Platform {

bool DesktopUrlLauncher::Launch(const std::string& url) {
  // Only a whole address with a scheme goes out; an argument starting with "-" would be an option.
  UrlParts parts;
  if (url.empty() || url.front() == '-' || !ParseUrl(url, parts)) return false;
  if (url.find('\0') != std::string::npos) return false;
  // The handle is dropped at once: the opener is reaped when it ends, and nobody waits for it.
  return StartProcess(opener_, {opener_, url}) != nullptr;
}

}  // namespace Velmora::Platform
