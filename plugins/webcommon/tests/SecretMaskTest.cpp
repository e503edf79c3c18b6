/*
 * Checks that registered secrets are replaced by "****" in text and in log lines. Secrets live in
 * process-wide state, so the fixture clears them after each test to keep one test's secrets out of
 * the next.
 */
#include "webcommon/SecretMask.h"

#include <gtest/gtest.h>

#include <string>

#include "LogCapture.h"

namespace {

class SecretMaskTest : public ::testing::Test {
 protected:
  ~SecretMaskTest() override { Velmora::ClearSecrets(); }
};

TEST_F(SecretMaskTest, EverySecretIsMaskedAlsoInItsUrlAndJsonForms) {
  Velmora::AddSecret("app-id-1", true);
  Velmora::AddSecret("a b&\"c");
  // An empty secret must be ignored, as it would match at every position; the unchanged "nothing
  // secret" below shows that it is.
  Velmora::AddSecret("");
  EXPECT_EQ(Velmora::MaskSecrets("uuid=app-id-1 app-id-1"), "uuid=**** ****");
  EXPECT_EQ(Velmora::MaskSecrets("?session_id=a%20b%26%22c&cmd=x"), "?session_id=****&cmd=x");
  EXPECT_EQ(Velmora::MaskSecrets("{\"session_id\":\"a b&\\\"c\"}"), "{\"session_id\":\"****\"}");
  EXPECT_EQ(Velmora::MaskSecrets("raw a b&\"c"), "raw ****");
  EXPECT_EQ(Velmora::MaskSecrets("nothing secret"), "nothing secret");
}

TEST_F(SecretMaskTest, OldSessionIdsAreForgottenButPermanentSecretsStay) {
  Velmora::AddSecret("permanent-id", true);
  for (int i = 0; i < 40; ++i) Velmora::AddSecret("session" + std::to_string(1000 + i));
  // Of the 40 ids 1000 to 1039, number 1008 is the 32nd newest and still masked, while the oldest,
  // 1000, is forgotten.
  EXPECT_EQ(Velmora::MaskSecrets("permanent-id session1039 session1008"), "**** **** ****");
  EXPECT_EQ(Velmora::MaskSecrets("session1000"), "session1000");
}

TEST_F(SecretMaskTest, TheMaskingSinkMasksEveryLineOnItsWayToTheSinkBehindIt) {
  // Must come before the masking sink is installed, which wraps the logger set at that moment.
  LogCapture log;
  Velmora::InstallMaskingLogSink();
  Velmora::InstallMaskingLogSink();  // a second call does not wrap the sink in itself
  Velmora::AddSecret("hush-0042");
  Velmora::LogError("session hush-0042 failed", "Somewhere::function", Velmora::kLogExtra);
  Velmora::LogDebug("plain", "Somewhere::function", Velmora::kLogExtra);
  EXPECT_EQ(log.All(), (std::vector<std::string>{"2 Somewhere::function session **** failed", "5 Somewhere::function plain"}));
}

}  // namespace
