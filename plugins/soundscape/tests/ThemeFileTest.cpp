/*
 * Checks how a theme name is found in a config text, which names count as plain file names, and
 * how the two combine into a path. The first two tests run tables of literals through one function
 * each. The fixture tests write a config into a scratch folder, ask FindThemeFile for a path, and
 * compare it or search the recorded log lines. Failed lookups give an empty string. No theme file
 * is created here, so a returned path shows that the name is listed, not that the file exists.
 */
#include "soundscape/ThemeFile.h"

#include <gtest/gtest.h>

#include "TestSupport.h"

namespace Soundscape {
namespace {

using SoundscapeTesting::LogRecorder;
using SoundscapeTesting::ScratchFolder;
using SoundscapeTesting::WriteFile;

TEST(ThemeFileTest, ConfigListsThemesInArraysAndObjects) {
  struct Case {
    const char* config;
    const char* name;
    bool listed;
  };
  // Values that are not strings differ: true matches the name "true" and null matches the empty
  // name, yet 7 does not match "7".
  const Case cases[] = {
      {R"({"themes":[{"fileName":"a.wav"},{"fileName":"b.flac"}]})", "b.flac", true},
      {R"({"themes":{"x":{"fileName":"a.wav"},"y":{"fileName":"b.flac"}}})", "b.flac", true},
      {"// installed themes\n{ /* list */ \"themes\": [ {\"fileName\": \"a.wav\"} ] }", "a.wav", true},
      {R"({"themes":[{"fileName":"A.wav"}]})", "a.wav", false},  // case matters
      {R"({"themes":[{"name":"no file"}]})", "", true},          // missing fileName reads ""
      {R"({"themes":[{"fileName":null}]})", "", true},
      {R"({"themes":[{"fileName":true}]})", "true", true},
      {R"({"themes":[{"fileName":7}]})", "7", false},
      {R"({"themes":[{"fileName":["a.wav"]}]})", "a.wav", false},
      {R"({"themes":["a.wav", 3, null]})", "a.wav", false},
      {R"({"themes":"a.wav"})", "a.wav", false},
      {R"({"other":[{"fileName":"a.wav"}]})", "a.wav", false},
      {R"([{"fileName":"a.wav"}])", "a.wav", false},
      {"", "", false},
      {"not json", "", false},
      // A file cut short while it is rewritten still gives the themes before the cut.
      {R"({"themes":[{"fileName":"a.wav"},{"fileName":"b.fl)", "a.wav", true},
  };
  for (const Case& c : cases) EXPECT_EQ(ConfigListsTheme(c.config, c.name), c.listed) << c.config << " / " << c.name;
}

// Two dots inside a longer name are harmless, but a name that is only dots, or holds a slash or
// backslash, is refused. The empty name passes.
TEST(ThemeFileTest, NamesThatLeaveTheFolderAreRefused) {
  for (const char* name : {"ocean.wav", "", "my..theme.wav", ".hidden.wav"}) EXPECT_TRUE(IsThemeFileName(name)) << name;
  for (const char* name : {"..", ".", "../ocean.wav", "sub/ocean.wav", "/etc/passwd", "..\\ocean.wav"}) {
    EXPECT_FALSE(IsThemeFileName(name)) << name;
  }
}

class ThemeLookupTest : public ::testing::Test {
 protected:
  // Must stay first: members are initialised in declaration order, and the two paths below are
  // built from this one.
  ScratchFolder m_scratch;
  std::string m_folder = m_scratch.Path() + "/Soundscape";
  std::string m_config = m_folder + "/soundscaping.config";
  LogRecorder m_log;
};

TEST_F(ThemeLookupTest, AListedThemeGivesItsPathInTheFolder) {
  WriteFile(m_config, R"({"themes":[{"fileName":"ocean.wav"},{"fileName":""}]})");
  EXPECT_EQ(FindThemeFile(m_config, m_folder, "ocean.wav"), m_folder + "/ocean.wav");
  // Has searches for an exact substring, so the text must match the log character by character.
  EXPECT_TRUE(m_log.Has("Found file ocean.wavfor theme: ocean.wav"));
  // The empty name leads to the folder itself, which no player can read.
  EXPECT_EQ(FindThemeFile(m_config, m_folder, ""), m_folder + "/");
}

TEST_F(ThemeLookupTest, FailuresGiveNoPath) {
  WriteFile(m_config, R"({"themes":[{"fileName":"ocean.wav"},{"fileName":"../../secret.wav"}]})");
  EXPECT_EQ(FindThemeFile(m_config, m_folder, "rain.wav"), "");
  // The leading 2 is the log level, which LogRecorder puts before the function name.
  EXPECT_TRUE(m_log.Has("2 CSoundScapePlugin::getThemeFilePath: Cannot find file for theme: rain.wav"));
  // Listed or not, a name with a folder part never leaves the Soundscape folder.
  EXPECT_EQ(FindThemeFile(m_config, m_folder, "../../secret.wav"), "");
  EXPECT_EQ(FindThemeFile(m_folder + "/missing.config", m_folder, "ocean.wav"), "");
  EXPECT_TRUE(m_log.Has("Cannot open file " + m_folder + "/missing.config"));
  EXPECT_EQ(FindThemeFile("", m_folder, "ocean.wav"), "");

  WriteFile(m_config, std::string(kMaxConfigBytes + 1, ' '));
  EXPECT_EQ(FindThemeFile(m_config, m_folder, "ocean.wav"), "");
}

TEST_F(ThemeLookupTest, TheFolderFollowsTheAllUsersDataFolder) {
  ::setenv("VLM_COMMON_APPDATA", m_scratch.Path().c_str(), 1);
  EXPECT_EQ(SoundscapeFolder(), m_scratch.Path() + "/Velmora/Trillo3G/Soundscape");
  EXPECT_EQ(SoundscapeConfigPath(), m_scratch.Path() + "/Velmora/Trillo3G/Soundscape/soundscaping.config");
}

}  // namespace
}  // namespace Soundscape
