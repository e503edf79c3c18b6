#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pipeclient/MessageFramer.h"

namespace {

using Velmora::MessageFramer;

// What the framer made of a stream fed in the given pieces: each message, and "dropped N" for
// each message dropped at N bytes.
std::vector<std::string> Frame(MessageFramer& framer, const std::vector<std::string>& pieces) {
  std::vector<std::string> seen;
  for (const auto& piece : pieces) {
    framer.Feed(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size(),
                [&](std::string_view message) { seen.emplace_back(message); },
                [&](std::size_t bytes) { seen.push_back("dropped " + std::to_string(bytes)); });
  }
  return seen;
}

TEST(MessageFramerTest, MessagesAreCutAtTheirTerminatorWhateverTheReads) {
  struct Case {
    const char* what;
    std::vector<std::string> pieces;
    std::vector<std::string> messages;
  };
  const std::string nul(1, '\0');
  const std::vector<Case> cases{
      {"one per read", {"a" + nul, "b" + nul}, {"a", "b"}},
      {"two in one read", {"a" + nul + "b" + nul}, {"a", "b"}},
      {"one over three reads", {"ab", "cd", "e" + nul}, {"abcde"}},
      {"the end of one and the start of the next", {"ab", "c" + nul + "de", nul}, {"abc", "de"}},
      {"empty messages", {nul + nul}, {"", ""}},
      {"no terminator yet", {"abc"}, {}},
  };
  for (const auto& c : cases) {
    MessageFramer framer('\0');
    EXPECT_EQ(Frame(framer, c.pieces), c.messages) << c.what;
  }
}

TEST(MessageFramerTest, AMessageThatPassesTheLimitIsDroppedWithItsRestAndTheNextOneSurvives) {
  MessageFramer framer('\n', 8);
  EXPECT_EQ(Frame(framer, {"12345", "6789", "abc", "def\nok\n"}), (std::vector<std::string>{"dropped 9", "ok"}));
  // Passing the limit in the read that also holds the terminator.
  EXPECT_EQ(Frame(framer, {"123456789\nnext\n"}), (std::vector<std::string>{"dropped 9", "next"}));
  // Exactly the limit is allowed.
  EXPECT_EQ(Frame(framer, {"12345678\n"}), (std::vector<std::string>{"12345678"}));
  EXPECT_TRUE(framer.Pending().empty());
}

TEST(MessageFramerTest, ResetForgetsTheUnfinishedMessage) {
  MessageFramer framer('\n', 4);
  EXPECT_TRUE(Frame(framer, {"half"}).empty());
  EXPECT_EQ(framer.Pending(), "half");
  framer.Reset();
  EXPECT_EQ(Frame(framer, {"new\n"}), (std::vector<std::string>{"new"}));
  // Reset also ends the dropping of an oversize message's rest.
  EXPECT_EQ(Frame(framer, {"toolong"}), (std::vector<std::string>{"dropped 7"}));
  framer.Reset();
  EXPECT_EQ(Frame(framer, {"ok\n"}), (std::vector<std::string>{"ok"}));
}

}  // namespace
