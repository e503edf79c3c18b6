// The two plug-ins of JabberBridge: Cisco Jabber, and Cisco Jabber VXME in a virtual desktop. Both
// serve "\\.\pipe\vlm_jabber_pipe"; the pipe has one instance, so one of them serves it at a time.
#pragma once

#include "jabber/JabberBridge.h"

class CJabberBridgePlugin : public Velmora::CJabberBridge<CJabberBridgePlugin> {
 public:
  static constexpr const char* kClassName = "CJabberBridgePlugin";
  static constexpr std::int32_t kPluginId = 3100;
  explicit CJabberBridgePlugin(Velmora::PipeTimings timings = Velmora::PipeTimings()) : CJabberBridge(timings) {}
};

class CVelmoraVXMEPlugin : public Velmora::CJabberBridge<CVelmoraVXMEPlugin> {
 public:
  static constexpr const char* kClassName = "CVelmoraVXMEPlugin";
  static constexpr std::int32_t kPluginId = 3900;
  explicit CVelmoraVXMEPlugin(Velmora::PipeTimings timings = Velmora::PipeTimings()) : CJabberBridge(timings) {}
};
