// The plug-in of WebexTeamsBridge.
#pragma once

#include "webexteams/WebexTeamsBridge.h"

// Passes itself to the bridge template, which can thereby bind this class's HandleWebexCommand as
// the handler for incoming records.
class CWebexTeamsBridgePlugin : public Velmora::CWebexTeamsBridge<CWebexTeamsBridgePlugin> {
 public:
  static constexpr const char* kClassName = "CWebexTeamsBridgePlugin";
  static constexpr std::int32_t kPluginId = 4600;
  explicit CWebexTeamsBridgePlugin(Velmora::PipeTimings timings = Velmora::PipeTimings()) : CWebexTeamsBridge(timings) {}
};
