// The service's records made from the runtime's fixed-layout records.
#pragma once

#include <memory>

#include "rest/RestCallModel.h"
#include "trillo/Records.h"

namespace Velmora::Rest {

// The contact of a call request. Texts end at their terminator, or at the end of their field.
std::shared_ptr<CRestContact> ContactFromRequest(const CallRequestEventArgs& request);

// One call event as clients read it.
std::shared_ptr<CRestCallState> CallStateFromEvent(const CallStateEventArgs& event);

}  // namespace Velmora::Rest
