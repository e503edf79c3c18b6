/*
 * Feeds argument vectors to CommandLine and checks how they split into a program path, named
 * switches and plain arguments. One parameterized test runs the rows of a table; the tests after
 * it cover lookup without case, writing the content back with GetArgv and parsing that again, and
 * a second InitFromArgv on a filled object. Each test builds its own CommandLine, so the tests do
 * not depend on their order.
 */
#include "platform/CommandLine.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace Velmora::Platform {
namespace {

// One row of the table. argv starts with the program path, and the switch names are given in lower
// case because they are compared exactly with the names GetSwitches returns.
struct ParseCase {
  const char* what;
  std::vector<std::string> argv;
  std::map<std::u16string, std::u16string> switches;
  std::vector<std::u16string> arguments;
};

void PrintTo(const ParseCase& c, std::ostream* out) { *out << c.what; }

class CommandLineParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(CommandLineParse, GivesSwitchesAndArguments) {
  const ParseCase& c = GetParam();
  CommandLine line;
  line.InitFromArgv(c.argv);
  EXPECT_EQ(line.GetProgram(), u"/opt/velmora/DeskConsole") << c.what;
  EXPECT_EQ(line.GetSwitches(), c.switches) << c.what;
  EXPECT_EQ(line.GetArguments(), c.arguments) << c.what;
}

const std::string kProgram = "/opt/velmora/DeskConsole";

// Tests are named by row number, since the labels hold blanks and punctuation that GoogleTest does
// not accept in names; a row put in the middle renumbers those after it. In the last row the bytes
// c3 a9 and e2 82 ac, five in all, become the two UTF-16 units 00e9 and 20ac.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandLineParse,
    ::testing::Values(
        ParseCase{"the update service's single dashes",
                  {kProgram, "-scheduled", "-installevent"},
                  {{u"installevent", u""}, {u"scheduled", u""}},
                  {}},
        ParseCase{"two dashes with values, a value with blanks stays one value",
                  {kProgram, "--archive=/home/a b/fw 1.zip", "--logdfu=/tmp/log.txt"},
                  {{u"archive", u"/home/a b/fw 1.zip"}, {u"logdfu", u"/tmp/log.txt"}},
                  {}},
        ParseCase{"names are lower-cased, the last of a repeated switch wins",
                  {kProgram, "--Language=en-US", "-LANGUAGE=de-DE", "--MIN"},
                  {{u"language", u"de-DE"}, {u"min", u""}},
                  {}},
        ParseCase{"an empty value is still a switch, only the first = splits",
                  {kProgram, "--logdfu=", "--query=a=b"},
                  {{u"logdfu", u""}, {u"query", u"a=b"}},
                  {}},
        ParseCase{"unknown switches are kept",
                  {kProgram, "--force-device-scale-factor=1", "-x"},
                  {{u"force-device-scale-factor", u"1"}, {u"x", u""}},
                  {}},
        ParseCase{"no switches: plain words, lone dashes and a nameless switch",
                  {kProgram, "file.zip", "-", "--=value"},
                  {},
                  {u"file.zip", u"-", u"--=value"}},
        ParseCase{"-- ends the switches",
                  {kProgram, "--min", "--", "--archive=x", "-y"},
                  {{u"min", u""}},
                  {u"--archive=x", u"-y"}},
        ParseCase{"UTF-8 values become UTF-16",
                  {kProgram, "--archive=/tmp/Fw\xc3\xa9\xe2\x82\xac.zip"},
                  {{u"archive", u"/tmp/Fw\u00e9\u20ac.zip"}},
                  {}}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return "Case" + std::to_string(info.index); });

TEST(CommandLine, SwitchNamesAreComparedWithoutCase) {
  CommandLine line;
  const char* argv[] = {"DeskConsole", "--Archive=/tmp/FW.zip", "-SetFocus"};
  line.InitFromArgv(3, argv);
  EXPECT_TRUE(line.HasSwitch(u"archive"));
  EXPECT_TRUE(line.HasSwitch(u"ARCHIVE"));
  EXPECT_TRUE(line.HasSwitch(u"setfocus"));
  EXPECT_FALSE(line.HasSwitch(u"min"));
  EXPECT_EQ(line.GetSwitchValue(u"aRcHiVe"), u"/tmp/FW.zip");
  // A missing switch reads as an empty value, just as --min without a value would, so only
  // HasSwitch tells the two apart.
  EXPECT_EQ(line.GetSwitchValue(u"min"), u"");
}

TEST(CommandLine, ArgvWrittenBackParsesToTheSameContent) {
  CommandLine line;
  line.InitFromArgv({"/opt/DeskConsole", "--scheduled", "--archive=/a b/c.zip", "--logdfu=", "--", "-w", "x y"});
  line.AppendSwitchWithValue(u"Force-Device-Scale-Factor", u"1");
  line.AppendSwitchWithValue(u"bad=name", u"1");  // cannot be written as one switch: refused

  const std::vector<std::string> argv = line.GetArgv();
  // The switches come back sorted by name, an empty value loses its =, and -- is put before the
  // arguments; without it -w would be parsed as a switch the second time.
  EXPECT_EQ(argv, (std::vector<std::string>{"/opt/DeskConsole", "--archive=/a b/c.zip", "--force-device-scale-factor=1",
                                            "--logdfu", "--scheduled", "--", "-w", "x y"}));
  CommandLine again;
  again.InitFromArgv(argv);
  EXPECT_EQ(again.GetSwitches(), line.GetSwitches());
  EXPECT_EQ(again.GetArguments(), line.GetArguments());
  EXPECT_EQ(again.GetProgram(), line.GetProgram());
}

TEST(CommandLine, EmptyArgvLeavesEverythingEmpty) {
  CommandLine line;
  // The first call fills the object, so the checks prove that a later call drops the old content
  // rather than adding to it.
  line.InitFromArgv({"x", "--min"});
  line.InitFromArgv(0, nullptr);
  EXPECT_EQ(line.GetProgram(), u"");
  EXPECT_FALSE(line.HasSwitches());
  EXPECT_FALSE(line.HasArguments());
}

}  // namespace
}  // namespace Velmora::Platform
