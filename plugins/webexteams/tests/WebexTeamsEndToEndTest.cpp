// WebexTeamsBridge in the built trillohost, driven by trilloctl, with the add-in double on its pipe.
#include <gtest/gtest.h>

#include "BridgeEndToEnd.h"
#include "webexteams/WebexPipeRecord.h"

namespace BridgeTesting {
namespace {

HostedBridge Webex() {
  return {kWebexPipeName, kWebexRecordSize, kJabberRecordSize, "CiscoCollabHost", "WebEx Teams", 4600, true};
}

TEST(WebexTeamsEndToEndTest, CallControlRunsBothWaysAndSurvivesARestartOfTheSoftphone) {
  BridgeEndToEnd bridge(Webex(), VLM_TRILLOHOST, VLM_TRILLOCTL, VLM_PLUGIN_LIBRARY);
  bridge.Start();
  bridge.RunCallControl();
}

TEST(WebexTeamsEndToEndTest, TheAddinRestartsThePipeAndChoosesTheActiveDeviceBySerial) {
  BridgeEndToEnd bridge(Webex(), VLM_TRILLOHOST, VLM_TRILLOCTL, VLM_PLUGIN_LIBRARY);
  bridge.Start();
  bridge.RunRestartAndDeviceChoice("sn-two", 0);
}

}  // namespace
}  // namespace BridgeTesting
