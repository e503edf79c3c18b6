/*
 * Checks two helpers for data that comes from a peer: a bounded map from a call's text to its
 * hashed id and last state, and the shortening of peer text for the log. The map tests enter
 * calls, look them up by id and erase them; the text test compares a table of inputs with their
 * logged form.
 */
#include "framework/PeerCalls.h"

#include <gtest/gtest.h>

#include <string>

#include "framework/CallIdHash.h"
#include "framework/PluginLog.h"

namespace {

using Velmora::PeerCalls;

TEST(PeerCallsTest, CallsAreKnownByTheirTextsHashWithTheirLastState) {
  PeerCalls calls;
  bool isNew = false;
  const std::int32_t id = calls.Enter("sip:+4930555@uc.example", &isNew);
  EXPECT_TRUE(isNew);
  EXPECT_EQ(id, Velmora::CallIdOfText("sip:+4930555@uc.example"));
  EXPECT_EQ(calls.Enter("sip:+4930555@uc.example", &isNew), id);
  EXPECT_FALSE(isNew);
  EXPECT_EQ(calls.TextOf(id), "sip:+4930555@uc.example");
  // Stores the new state and returns the one before: nothing yet, then 7. After an Erase the
  // history starts over.
  EXPECT_EQ(calls.ExchangeState(id, 7), PeerCalls::kNoState);
  EXPECT_EQ(calls.ExchangeState(id, 8), 7);
  calls.Erase(id);
  EXPECT_EQ(calls.TextOf(id), "");
  EXPECT_EQ(calls.ExchangeState(id, 9), PeerCalls::kNoState);
  calls.Erase(id);  // twice is harmless
  EXPECT_EQ(calls.Size(), 0u);
}

TEST(PeerCallsTest, APeerThatNeverEndsItsCallsCannotGrowTheMapPastItsCapacity) {
  // With room for 4, entering call-0 to call-9999 leaves call-9996 to call-9999.
  PeerCalls calls(4);
  for (int i = 0; i < 10000; ++i) calls.Enter("call-" + std::to_string(i));
  EXPECT_EQ(calls.Size(), 4u);
  // The newest are kept, the oldest forgotten.
  EXPECT_EQ(calls.TextOf(Velmora::CallIdOfText("call-9999")), "call-9999");
  EXPECT_EQ(calls.TextOf(Velmora::CallIdOfText("call-9996")), "call-9996");
  EXPECT_EQ(calls.TextOf(Velmora::CallIdOfText("call-9995")), "");
  // An ended call frees its place; the others stay.
  calls.Erase(Velmora::CallIdOfText("call-9997"));
  // The erase left three calls, so this one fits without pushing out call-9996, now the oldest.
  calls.Enter("late");
  EXPECT_EQ(calls.Size(), 4u);
  EXPECT_EQ(calls.TextOf(Velmora::CallIdOfText("call-9996")), "call-9996");
}

TEST(PeerTextTest, PeerTextIsCutAtACharacterAndLosesItsControlCharacters) {
  struct Case {
    std::string text;
    // Limits the bytes taken from the text, not the result: the suffix with the full length comes
    // on top.
    std::size_t maxBytes;
    std::string logged;
  };
  const Case cases[] = {
      {"plain", 256, "plain"},
      {"two\r\nlines\x1b[31m", 256, "two\\x0D\\x0Alines\\x1B[31m"},
      {"J\xC3\xBCrgen", 2, "J... (7 bytes)"},                 // not in the middle of the ü
      {"J\xC3\xBCrgen", 3, "J\xC3\xBC... (7 bytes)"},
      {std::string(1 << 20, 'x'), 8, "xxxxxxxx... (1048576 bytes)"},
  };
  for (const Case& item : cases) EXPECT_EQ(Velmora::PeerText(item.text, item.maxBytes), item.logged) << item.text.substr(0, 20);
  EXPECT_LE(Velmora::PeerText(std::string(1 << 20, 'y')).size(), Velmora::kPeerTextLogBytes + 32);
}

}  // namespace
