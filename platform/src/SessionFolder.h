// Internal: the per-user, per-session folders of the run folder.
#pragma once

#include <string>

namespace Velmora::Platform::Internal {

// <run folder>/<area>/<session> ("nosession" when no session is known), each level created 0700
// and checked to be the user's own; "" when that fails.
std::string SessionFolder(const char* area);

}  // namespace Velmora::Platform::Internal
