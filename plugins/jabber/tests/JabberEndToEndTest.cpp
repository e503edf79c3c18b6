// JabberBridge in the built trillohost, driven by trilloctl, with the add-in double on its pipe.
#include <gtest/gtest.h>

#include "BridgeEndToEnd.h"
#include "webexteams/WebexPipeRecord.h"

namespace BridgeTesting {
namespace {

class JabberEndToEndTest : public BridgeEndToEnd {
 protected:
  JabberEndToEndTest()
      : BridgeEndToEnd({kJabberPipeName, kJabberRecordSize, kWebexRecordSize, "CiscoJabber", "Cisco Jabber", 3100, false}) {}
};

TEST_F(JabberEndToEndTest, CallControlRunsBothWaysAndSurvivesARestartOfTheSoftphone) { RunCallControl(); }

TEST_F(JabberEndToEndTest, TheHeadsetsButtonsAnswerHoldAndEndACallTheSoftphoneConfirmsByItself) { RunButtonLoop(); }

TEST_F(JabberEndToEndTest, TheAddinRestartsThePipeAndChoosesTheActiveDeviceById) { RunRestartAndDeviceChoice("", 0xA103); }

}  // namespace
}  // namespace BridgeTesting
