// JabberBridge in the built trillohost, driven by trilloctl, with the add-in double on its pipe.
#include <gtest/gtest.h>

#include "BridgeEndToEnd.h"
#include "webexteams/WebexPipeRecord.h"

namespace BridgeTesting {
namespace {

HostedBridge Jabber() {
  return {kJabberPipeName, kJabberRecordSize, kWebexRecordSize, "CiscoJabber", "Cisco Jabber", 3100, false};
}

TEST(JabberEndToEndTest, CallControlRunsBothWaysAndSurvivesARestartOfTheSoftphone) {
  BridgeEndToEnd bridge(Jabber(), VLM_TRILLOHOST, VLM_TRILLOCTL, VLM_PLUGIN_LIBRARY);
  bridge.Start();
  bridge.RunCallControl();
}

TEST(JabberEndToEndTest, TheAddinRestartsThePipeAndChoosesTheActiveDeviceById) {
  BridgeEndToEnd bridge(Jabber(), VLM_TRILLOHOST, VLM_TRILLOCTL, VLM_PLUGIN_LIBRARY);
  bridge.Start();
  bridge.RunRestartAndDeviceChoice("", 0xA103);
}

}  // namespace
}  // namespace BridgeTesting
