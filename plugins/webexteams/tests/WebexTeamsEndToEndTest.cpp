// WebexTeamsBridge in the built trillohost, driven by trilloctl, with the add-in double on its pipe.
#include <gtest/gtest.h>

#include "BridgeEndToEnd.h"
#include "webexteams/WebexPipeRecord.h"

namespace BridgeTesting {
namespace {

class WebexTeamsEndToEndTest : public BridgeEndToEnd {
 protected:
  WebexTeamsEndToEndTest()
      : BridgeEndToEnd({kWebexPipeName, kWebexRecordSize, kJabberRecordSize, "CiscoCollabHost", "WebEx Teams", 4600, true}) {}
};

TEST_F(WebexTeamsEndToEndTest, CallControlRunsBothWaysAndSurvivesARestartOfTheSoftphone) { RunCallControl(); }

TEST_F(WebexTeamsEndToEndTest, TheHeadsetsButtonsAnswerHoldAndEndACallTheSoftphoneConfirmsByItself) { RunButtonLoop(); }

TEST_F(WebexTeamsEndToEndTest, TheAddinRestartsThePipeAndChoosesTheActiveDeviceBySerial) { RunRestartAndDeviceChoice("sn-two", 0); }

}  // namespace
}  // namespace BridgeTesting
