// The Webex Teams plug-in's class template: the Jabber bridge on "\\.\pipe\vlm_webex_pipe" with
// 1168-byte records, devices named by serial number and "Webex" in its log texts.
#pragma once

#include "jabber/JabberBridge.h"
#include "webexteams/WebexPipeRecord.h"

namespace Velmora {

struct WebexFlavour {
  static constexpr const char16_t* kPipeName = kWebexPipeName;
  static constexpr std::size_t kRecordSize = kWebexRecordSize;
  static constexpr const char* kSoftphone = "Webex";
  static constexpr const char* kBridgeTemplate = "CWebexTeamsBridge";
  static constexpr const char* kStubTemplate = "CWebexStub";
  static constexpr const char* kHandler = "HandleWebexCommand";
  static constexpr bool kDevicesBySerial = true;
};

template <typename T>
using CWebexStub = BridgeStub<T, WebexFlavour>;

template <typename T>
class CWebexTeamsBridge : public PipeBridge<T, WebexFlavour> {
 public:
  explicit CWebexTeamsBridge(PipeTimings timings) : PipeBridge<T, WebexFlavour>(&T::HandleWebexCommand, timings) {}

  // The observer operation the stub fires for each record from the add-in.
  void HandleWebexCommand(const WebexPipeRecord& record) { this->HandleCommand(record); }
};

}  // namespace Velmora
