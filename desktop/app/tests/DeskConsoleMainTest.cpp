/*
 * Checks what the program makes of its surroundings: the command line, the interface language, a
 * Path value in the registry and settings from environment variables. Parse puts a fixed program
 * path before the arguments of a case, and most expectations are tables of input and result. The
 * language case replaces the process-wide command-line object and LC_ALL, and clears both at its
 * end.
 */
#include "app/DeskConsoleMain.h"

#include <gtest/gtest.h>

#include <map>

#include "TestFolders.h"
#include "app/DeskConsoleSettings.h"
#include "app/ProgramObjects.h"
#include "foundation/FileNames.h"
#include "platform/Registry.h"

using namespace DeskConsoleTesting;
using Velmora::Platform::CommandLine;

namespace {

CommandLine Parse(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "/opt/velmora/DeskConsole");
  CommandLine commandLine;
  commandLine.InitFromArgv(arguments);
  return commandLine;
}

TEST(CheckCommandLine, KeepsKnownWellFormedSwitchesOnly) {
  using Switches = std::map<std::u16string, std::u16string>;
  // Names come out in lower case while values keep theirs, as --LANGUAGE=pt_BR shows. A bad switch
  // is dropped alone: beside --bogus, setfocus survives. The bare -- ends the switches, so the
  // --min after it is a plain argument and goes the way of stray.
  const struct {
    std::vector<std::string> arguments;
    Switches kept;
  } cases[] = {
      {{"-scheduled", "-installevent"}, {{u"installevent", u""}, {u"scheduled", u""}}},
      {{"--archive=/fw/pkg one.zip", "--logdfu"}, {{u"archive", u"/fw/pkg one.zip"}, {u"logdfu", u""}}},
      {{"--archive=/fw/p.zip", "--logdfu=/tmp/dfu.log", "--exitonfinish"},
       {{u"archive", u"/fw/p.zip"}, {u"exitonfinish", u""}, {u"logdfu", u"/tmp/dfu.log"}}},
      {{"--archive"}, {}},                  // the package is missing
      {{"--scheduled=now", "--min=0"}, {}},  // flags take no value
      {{"--bogus", "--SetFocus", "stray", "--", "--min"}, {{u"setfocus", u""}}},
      {{"--language=de-DE"}, {{u"language", u"de-DE"}}},
      {{"--LANGUAGE=pt_BR"}, {{u"language", u"pt_BR"}}},
      {{"--language=zh-Hant-TW"}, {{u"language", u"zh-Hant-TW"}}},
      {{"--language"}, {}},
      {{"--language=d"}, {}},
      {{"--language=de\"DE"}, {}},
      {{"--language=en-US;x"}, {}},
  };
  for (const auto& c : cases) {
    const CommandLine kept = CheckCommandLine(Parse(c.arguments));
    EXPECT_EQ(kept.GetSwitches(), c.kept) << ::testing::PrintToString(c.arguments);
    // Plain arguments do not get through, whereas the program path does even when no switch is
    // kept.
    EXPECT_FALSE(kept.HasArguments());
    EXPECT_EQ(kept.GetProgram(), u"/opt/velmora/DeskConsole");
  }
}

TEST(RelaunchCommandLine, CarriesEverySwitchWholeInOrderOfName) {
  const CommandLine commandLine = Parse({"--min", "--language=de-DE", "--archive=/a b/c.zip", "--logdfu"});
  // Each switch is an element of its own, so the space in /a b/c.zip needs no quotes, and a switch
  // without a value gets no equals sign.
  EXPECT_EQ(BuildRelaunchCommandLine("/opt/velmora/DeskConsole", commandLine),
            (std::vector<std::string>{"/opt/velmora/DeskConsole", "--archive=/a b/c.zip", "--language=de-DE",
                                      "--logdfu", "--min"}));
}

TEST(UiLanguage, FromTheLocaleOrTheSwitch) {
  // The part from the dot on is cut and the underscore becomes a hyphen, so fr_CA.ISO-8859-1@euro
  // gives fr-CA. C, POSIX and an empty locale name no language and give en-US.
  const std::pair<std::string, std::string> cases[] = {
      {"de_DE.UTF-8", "de-DE"}, {"en_US", "en-US"}, {"fr_CA.ISO-8859-1@euro", "fr-CA"}, {"pt", "pt"},
      {"C", "en-US"},           {"C.UTF-8", "en-US"}, {"POSIX", "en-US"},                {"", "en-US"},
  };
  for (const auto& [locale, language] : cases) EXPECT_EQ(UiLanguageFromLocale(locale), language) << locale;

  auto withSwitch = std::make_shared<CommandLine>(Parse({"--language=nb-NO"}));
  // InitUiLanguage looks at the command-line object when it is called, so the object is set first
  // and the call is repeated after each change.
  SetCommandLineObject(withSwitch);
  InitUiLanguage();
  EXPECT_EQ(GetUiLanguage(), "nb-NO");

  // Without the switch the locale decides. LC_ALL outranks the other locale variables, so the LANG
  // of the machine running the test has no say.
  SetCommandLineObject(std::make_shared<CommandLine>(Parse({})));
  ::setenv("LC_ALL", "ja_JP.UTF-8", 1);
  InitUiLanguage();
  EXPECT_EQ(GetUiLanguage(), "ja-JP");
  ::unsetenv("LC_ALL");
  SetCommandLineObject(nullptr);
}

class SystemEnvironmentTest : public ::testing::Test {
 protected:
  void SetPath(const std::u16string& value) {
    using namespace Velmora::Platform;
    RegistryKey key;
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, Velmora::kMachineEnvironmentKey, KEY_ALL_ACCESS | KEY_WOW64_64KEY),
              RegistryStatus::Ok);
    ASSERT_EQ(key.SetValue(u"Path", RegistryValue::String(value)), RegistryStatus::Ok);
  }

  TestFolders folders;
};

TEST_F(SystemEnvironmentTest, ReadsTheMachinePathWhenItFitsItsBuffer) {
  // A marker text, to show that a failed read leaves the caller's string as it was.
  std::u16string value = u"unchanged";
  EXPECT_FALSE(GetSystemEnvironmentVariable(u"Path", value));
  EXPECT_EQ(value, u"unchanged");

  SetPath(u"/opt/velmora/bin:/usr/bin");
  ASSERT_TRUE(GetSystemEnvironmentVariable(u"Path", value));
  EXPECT_EQ(value, u"/opt/velmora/bin:/usr/bin");
  EXPECT_FALSE(GetSystemEnvironmentVariable(u"NoSuchValue", value));

  const std::u16string fits(65535, u'p');  // 131072 bytes with the terminator
  SetPath(fits);
  ASSERT_TRUE(GetSystemEnvironmentVariable(u"Path", value));
  EXPECT_EQ(value, fits);
  // One more character makes 131074 bytes with the terminator, and the read must fail rather than
  // give a shortened path.
  SetPath(fits + u"p");
  EXPECT_FALSE(GetSystemEnvironmentVariable(u"Path", value));
}

TEST(Settings, WaitsAreWholeMillisecondsUpToTenMinutes) {
  const std::pair<const char*, long long> valid[] = {{"0", 0}, {"20", 20}, {"600000", 600000}};
  for (const auto& [text, expected] : valid) {
    // No valid text gives -1, so a result that was never written shows up even for "0".
    std::chrono::milliseconds wait{-1};
    EXPECT_TRUE(ParseWaitMilliseconds(text, wait)) << text;
    EXPECT_EQ(wait.count(), expected) << text;
  }
  // Rejected text must leave the 7 in place. 600001 is one past the limit, and the long row of
  // nines does not fit in 64 bits, so an overflow has to count as a failure and not wrap to some
  // valid number.
  for (const char* text : {"", "-1", "1.5", "600001", "12ms", " 5", "99999999999999999999"}) {
    std::chrono::milliseconds wait{7};
    EXPECT_FALSE(ParseWaitMilliseconds(text, wait)) << text;
    EXPECT_EQ(wait.count(), 7) << text;
  }

  TestFolders folders;
  ::setenv("VLM_COMPANION_CLOSE_WAIT_MS", "soon", 1);
  ::setenv("VLM_INSTANCE_CLOSE_WAIT_MS", "250", 1);
  ::setenv("VLM_DESKCONSOLE_PROCESS_NAME", "../bin/x", 1);
  const DeskConsoleSettings settings = DeskConsoleSettings::FromEnvironment();
  // One bad setting does not spoil the others: "soon" is no number and "../bin/x" is no plain
  // name, so those two get their defaults, while 250 is taken.
  EXPECT_EQ(settings.companionCloseWait.count(), 1000);
  EXPECT_EQ(settings.instanceCloseWait.count(), 250);
  EXPECT_EQ(settings.instanceProcessName, u"DeskConsole");
  EXPECT_TRUE(settings.sessionTestControl);
  ::unsetenv("VLM_DESKCONSOLE_PROCESS_NAME");
}

}  // namespace
