/*
 * Runs a ConfigStore against real files in scratch folders and checks what it holds in memory,
 * what it reports and what it leaves on disk. The fixture supplies the paths of a user file and an
 * all-users file; a test typically writes one or both, loads a store, changes it through the
 * setters and then reads the file back or loads a second store to stand for a restart. Load has to
 * come before the values are read, as it brings in the files and reports their problems. The later
 * tests cover damaged files, interrupted and failed saves, and listeners.
 */
#include "ConfigStore.h"
#include "ScratchFolders.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

namespace TrilloSim {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, the same as an empty file, so a test that
// cares about the difference has to check for existence itself.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Replaces what the file held. The stream is a temporary that closes at the end of the statement,
// so the content is written out before a store loads it.
void WriteAll(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// A parse error is recorded as a failure but does not stop the test, which goes on with whatever
// was parsed.
Json::Value ParseJson(const std::string& text) {
  Json::Value root;
  std::istringstream in(text);
  std::string errors;
  EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &root, &errors)) << errors;
  return root;
}

// Each test gets a fresh fixture, so scratch folders and paths are set up anew and nothing is
// carried from one test to the next.
class ConfigStoreTest : public ::testing::Test {
 protected:
  // Runs after the members are constructed, so the scratch folders already exist when the default
  // paths are asked for.
  void SetUp() override { m_paths = ConfigStore::DefaultPaths(); }

  // Lists the files beside `path` whose names start with its own name and ".corrupt-", in the
  // order the folder yields them.
  std::vector<std::string> SetAsideFiles(const std::string& path) const {
    std::vector<std::string> found;
    const fs::path file(path);
    // directory_iterator throws on a folder that does not exist, so a missing one is answered with
    // an empty list.
    if (!fs::exists(file.parent_path())) return found;
    for (const auto& entry : fs::directory_iterator(file.parent_path())) {
      const std::string name = entry.path().filename();
      // Searching backwards from position 0 can only match at the start, which makes this a prefix
      // test.
      if (name.rfind(file.filename().string() + ".corrupt-", 0) == 0) found.push_back(entry.path());
    }
    return found;
  }

  // Must stay ahead of `m_root`, which is initialised from it; members are constructed in the
  // order they are declared.
  Testing::ScratchFolders m_scratch;
  const std::string m_root = m_scratch.root;
  ConfigStore::Paths m_paths;
};

TEST_F(ConfigStoreTest, FilesLiveWhereTheFoundationSaysUnderTheSystemsNames) {
  EXPECT_EQ(m_paths.userFile, m_root + "/local/Velmora/TrilloUser.config");
  EXPECT_EQ(m_paths.commonFile, m_root + "/common/Velmora/Trillo3G/Trillo.config");
}

TEST_F(ConfigStoreTest, WithoutFilesEveryPreferenceHasItsDefault) {
  ConfigStore store(m_paths);
  // Missing files are an ordinary first start and must not be reported as problems.
  const auto report = store.Load();
  EXPECT_TRUE(report.problems.empty());
  const auto preferences = store.Preferences();
  ASSERT_EQ(preferences.size(), PreferenceDefinitions().size());
  for (const auto& definition : PreferenceDefinitions()) {
    const auto& state = preferences.at(definition.key);
    EXPECT_EQ(state.value, definition.defaultValue) << definition.key;
    EXPECT_FALSE(state.locked) << definition.key;
  }
  // Two defaults are spelled out, because the loop compares the store only with the definitions
  // and would not notice a changed default.
  EXPECT_EQ(store.Value("callControl"), "true");
  EXPECT_EQ(store.Value("logLevel"), "low");
  // An unknown key reads as empty text through Value; only Preference tells it from a preference
  // whose value is empty.
  EXPECT_EQ(store.Value("no such key"), "");
  EXPECT_FALSE(store.Preference("no such key").has_value());
}

TEST_F(ConfigStoreTest, PreferencesSurviveARestart) {
  {
    // The inner block destroys this store before the next one loads, so what is checked below can
    // only have come from the files.
    ConfigStore store(m_paths);
    store.Load();
    // "TRUE" and "0042" are accepted spellings that are not in normal form; they come back as
    // "true" and "42".
    const auto result = store.SetPreferences(
        {{"logLevel", "verbose"}, {"doffGuard", "TRUE"}, {"defaultSoftphone", "0042"}, {"playGreetingFile", "/home/u/hello world.wav"}});
    ASSERT_TRUE(result.ok) << result.error;
    ASSERT_TRUE(store.SetConfiguration("runMode", "2").ok);
  }
  ConfigStore store(m_paths);
  const auto report = store.Load();
  EXPECT_TRUE(report.problems.empty());
  EXPECT_EQ(store.Value("logLevel"), "verbose");
  EXPECT_EQ(store.Value("doffGuard"), "true");  // stored in its normal form
  EXPECT_TRUE(store.BoolValue("doffGuard"));
  EXPECT_EQ(store.IntegerValue("defaultSoftphone"), 42);
  EXPECT_EQ(store.Value("defaultSoftphone"), "42");
  EXPECT_EQ(store.Value("playGreetingFile"), "/home/u/hello world.wav");
  EXPECT_EQ(store.Configuration("runMode"), "2");

  // One member per line, so line-based readers (the system report) can filter it.
  const std::string text = ReadAll(m_paths.userFile);
  const Json::Value root = ParseJson(text);
  EXPECT_EQ(root["preferences"]["logLevel"].asString(), "verbose");
  // A parser accepts any layout, so the raw text is searched as well: the member has to start a
  // line, indented by four spaces, with a space on each side of the colon.
  EXPECT_NE(text.find("\n    \"logLevel\" : \"verbose\""), std::string::npos) << text;
}

// The first store makes the salt, a second one on the same files must read the same 32 characters,
// and one on another user file must get different ones.
TEST_F(ConfigStoreTest, TheProfileSaltIsRandomAndStable) {
  std::string first;
  {
    ConfigStore store(m_paths);
    store.Load();
    first = store.Configuration("profileSalt");
  }
  EXPECT_EQ(first.size(), 32u);
  ConfigStore again(m_paths);
  again.Load();
  EXPECT_EQ(again.Configuration("profileSalt"), first);

  ConfigStore::Paths elsewhere{m_root + "/other/TrilloUser.config", ""};
  ConfigStore other(elsewhere);
  other.Load();
  EXPECT_NE(other.Configuration("profileSalt"), first);
}

// Takes a snapshot of the store and of the user file, then makes one refused change after another
// and compares both with the snapshot each time.
TEST_F(ConfigStoreTest, BadChangesAreRefusedAndChangeNothing) {
  WriteAll(m_paths.commonFile, R"({"preferences": {"lockHoldAgent": "hold"}, "locked": ["lockHoldAgent"]})");
  ConfigStore store(m_paths);
  store.Load();
  // One accepted change first puts a user file on disk and a value other than the default in
  // memory, so a refused change that reset either of them would show.
  ASSERT_TRUE(store.SetPreference("logLevel", "medium").ok);
  const std::string fileBefore = ReadAll(m_paths.userFile);
  const auto before = store.PreferencesJson();

  struct Case {
    std::vector<std::pair<std::string, std::string>> changes;
    std::string expectedInError;
    ConfigStore::Failure failure = ConfigStore::Failure::kInvalidValue;
  };
  using F = ConfigStore::Failure;
  // Cases without a third member expect kInvalidValue. The number of twenty nines is beyond 64
  // bits, \xC3 opens a two-byte UTF-8 sequence that \x28 cannot continue, and 5000 characters
  // exceed the limit of 4096.
  const std::vector<Case> cases{
      {{{"noSuchPreference", "1"}}, "unknown preference \"noSuchPreference\"", F::kUnknownKey},
      {{{"callControl", "yes"}}, "\"callControl\" must be \"true\" or \"false\""},
      {{{"logLevel", "LOW"}}, "\"logLevel\" must be one of low, medium, high, verbose"},
      {{{"defaultSoftphone", "-1"}}, "\"defaultSoftphone\" must be a whole number"},
      {{{"defaultSoftphone", "12abc"}}, "\"defaultSoftphone\" must be a whole number"},
      {{{"defaultSoftphone", "99999999999999999999"}}, "\"defaultSoftphone\" must be a whole number"},
      {{{"defaultSoftphone", ""}}, "\"defaultSoftphone\" must be a whole number"},
      {{{"defaultSoundscapeTheme", "../../etc/passwd"}}, "plain file name"},
      {{{"defaultSoundscapeTheme", ".."}}, "plain file name"},
      {{{"defaultSoundscapeTheme", "a\\b"}}, "plain file name"},
      {{{"playGreetingFile", "line\nbreak"}}, "control characters"},
      {{{"playGreetingFile", std::string("bad \xC3\x28 utf8")}}, "not valid UTF-8"},
      {{{"playGreetingFile", std::string(5000, 'x')}}, "longer than 4096 bytes"},
      {{{"enableSoundscaping", "false"}}, "cannot be changed", F::kLocked},
      {{{"lockHoldAgent", "none"}}, "is locked by the administrator", F::kLocked},
      // One bad change spoils the whole batch.
      {{{"logLevel", "high"}, {"vpip", "maybe"}}, "\"vpip\""},
  };
  for (const auto& c : cases) {
    const auto result = store.SetPreferences(c.changes);
    EXPECT_FALSE(result.ok) << c.expectedInError;
    EXPECT_NE(result.error.find(c.expectedInError), std::string::npos) << result.error;
    EXPECT_EQ(result.failure, c.failure) << c.expectedInError;
    // Memory and disk are compared separately, as a change could reach one without the other. In
    // the batch case "logLevel" is valid and comes first, and still must not be applied.
    EXPECT_EQ(store.PreferencesJson(), before) << c.expectedInError;
    EXPECT_EQ(ReadAll(m_paths.userFile), fileBefore) << c.expectedInError;
  }
  // Configuration entries have a setter of their own, which has to refuse bad values and unknown
  // names in the same way.
  EXPECT_FALSE(store.SetConfiguration("runMode", "fast").ok);
  EXPECT_FALSE(store.SetConfiguration("noSuchEntry", "1").ok);
  EXPECT_EQ(ReadAll(m_paths.userFile), fileBefore);
}

TEST_F(ConfigStoreTest, TheAllUsersFileGivesDefaultsAndLocks) {
  // The values come as a JSON boolean, a text and a number; the store has to accept all three and
  // give them out as text. The comment inside the JSON must not count as damage either.
  WriteAll(m_paths.commonFile, R"({
    // an administrator's comment
    "version": 1,
    "preferences": {"doffGuard": true, "ringPCAndHS": "true", "defaultSoftphone": 2100},
    "locked": ["doffGuard"],
    "configuration": {"runMode": "2"}
  })");
  WriteAll(m_paths.userFile, R"({"preferences": {"doffGuard": "false", "ringPCAndHS": "false"}})");
  ConfigStore store(m_paths);
  const auto report = store.Load();
  // The message is evaluated only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(report.problems.empty()) << report.problems.front();

  const auto doffGuard = store.Preference("doffGuard");
  ASSERT_TRUE(doffGuard.has_value());
  EXPECT_EQ(doffGuard->value, "true");  // the lock wins over the user's value
  EXPECT_TRUE(doffGuard->locked);
  EXPECT_TRUE(doffGuard->wireless);
  EXPECT_EQ(store.Value("ringPCAndHS"), "false");  // unlocked: the user's value wins
  // The user file says nothing about this key, so the all-users value 2100 stands in for the
  // built-in default.
  EXPECT_EQ(store.Value("defaultSoftphone"), "2100");
  EXPECT_EQ(store.Configuration("runMode"), "2");

  const Json::Value json = store.PreferencesJson();
  EXPECT_TRUE(json["doffGuard"]["locked"].asBool());
  EXPECT_EQ(json["doffGuard"]["value"].asString(), "true");
  EXPECT_FALSE(json["ringPCAndHS"]["locked"].asBool());
  EXPECT_TRUE(json["enableSoundscaping"]["isConstant"].asBool());

  // The user's own value for the locked key is kept in the file, only not used.
  ASSERT_TRUE(store.SetPreference("ringPCAndHS", "true").ok);
  EXPECT_EQ(ParseJson(ReadAll(m_paths.userFile))["preferences"]["doffGuard"].asString(), "false");
}

// Puts each damaged text in the place of the user file and then of the all-users file, and expects
// the same recovery: one reported problem, the damaged file moved aside and a usable one in its
// place.
TEST_F(ConfigStoreTest, ACorruptFileIsSetAsideAndReplacedByDefaults) {
  const std::vector<std::pair<std::string, std::string>> corruptions{
      {"not json", "garbage {"},
      {"empty file", ""},
      {"cut short", R"({"preferences": {"logLevel": "high")"},
      {"top level array", R"(["logLevel"])"},
      {"preferences not an object", R"({"preferences": 5})"},
      {"locked not texts", R"({"locked": [1, 2]})"},
      {"trailing garbage", R"({"preferences": {}} xyz)"},
      {"duplicate member", R"({"preferences": {"logLevel": "high", "logLevel": "low"}})"},
      // Well-formed, but nested beyond what the reader follows.
      {"nested too deeply", std::string(5000, '[') + std::string(5000, ']')},
      {"nested too deeply inside a member",
       R"({"preferences": {"future": )" + std::string(3000, '[') + std::string(3000, ']') + "}}"},
  };
  for (const bool common : {false, true}) {
    for (const auto& [name, content] : corruptions) {
      SCOPED_TRACE(std::string(common ? "all-users file, " : "user file, ") + name);
      const std::string& path = common ? m_paths.commonFile : m_paths.userFile;
      // Both folders are cleared for every case, so files set aside by the previous one are not
      // counted and its saved "high" does not hide the default.
      fs::remove_all(m_root + "/local");
      fs::remove_all(m_root + "/common");
      WriteAll(path, content);

      ConfigStore store(m_paths);
      const auto report = store.Load();
      ASSERT_EQ(report.problems.size(), 1u);
      EXPECT_NE(report.problems[0].find("corrupt"), std::string::npos) << report.problems[0];
      ASSERT_EQ(report.setAsideFiles.size(), 1u);
      // The report is compared with the folder itself: the one file it names must exist, and no
      // other may have been set aside.
      EXPECT_EQ(SetAsideFiles(path), report.setAsideFiles);
      EXPECT_EQ(ReadAll(report.setAsideFiles[0]), content);  // kept byte for byte for inspection

      // Defaults in memory and on disk.
      EXPECT_EQ(store.Value("logLevel"), "low");
      // Read before any preference is set, so the replacement must have been written by the load
      // itself.
      const Json::Value replaced = ParseJson(ReadAll(path));
      EXPECT_TRUE(replaced["preferences"].isObject());

      // The store goes on working, and the replaced file loads cleanly next time.
      ASSERT_TRUE(store.SetPreference("logLevel", "high").ok);
      // The file set aside still lies beside the new one here, and a second load must not report
      // it again.
      ConfigStore again(m_paths);
      EXPECT_TRUE(again.Load().problems.empty());
      EXPECT_EQ(again.Value("logLevel"), "high");
    }
  }
}

// Something other than a file in a configuration file's place is not read (a FIFO would block
// the start until someone wrote to it) but moved aside, so that saving works again.
TEST_F(ConfigStoreTest, AFolderOrFifoInPlaceOfAFileIsRefusedAndMovedAside) {
  for (const bool common : {false, true}) {
    for (const bool fifo : {true, false}) {
      SCOPED_TRACE(std::string(common ? "all-users file, " : "user file, ") + (fifo ? "FIFO" : "folder"));
      const std::string& path = common ? m_paths.commonFile : m_paths.userFile;
      fs::remove_all(m_root + "/local");
      fs::remove_all(m_root + "/common");
      fs::create_directories(fs::path(path).parent_path());
      if (fifo) {
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      } else {
        // The folder gets a child so that the check below can tell a folder moved whole from one
        // that was emptied or made anew.
        fs::create_directories(path + "/inside");
      }

      ConfigStore store(m_paths);
      // Loading runs in its own thread so that a blocked open can be noticed. `store` is declared
      // before the future and so outlives it, and the destructor of a future from std::async waits
      // for the thread.
      auto loading = std::async(std::launch::async, [&store] { return store.Load(); });
      if (loading.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        // Free the blocked reader before failing, so the test ends.
        const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
        // Opening the write end lets the waiting reader's open return, and closing it gives that
        // reader the end of the file. The open fails with -1 when nobody is reading or the path is
        // a folder.
        if (writer >= 0) ::close(writer);
        FAIL() << "loading blocked on " << path;
      }
      const auto report = loading.get();
      ASSERT_EQ(report.problems.size(), 1u);
      EXPECT_NE(report.problems[0].find("refused (it is not a regular file)"), std::string::npos)
          << report.problems[0];
      ASSERT_EQ(report.setAsideFiles.size(), 1u);
      // The thing moved aside must still be what it was: a FIFO, or the folder with its child.
      EXPECT_EQ(fifo ? fs::is_fifo(report.setAsideFiles[0]) : fs::exists(report.setAsideFiles[0] + "/inside"), true);
      EXPECT_EQ(store.Value("logLevel"), "low");

      ASSERT_TRUE(store.SetPreference("logLevel", "high").ok);
      ConfigStore again(m_paths);
      EXPECT_TRUE(again.Load().problems.empty());
      EXPECT_EQ(again.Value("logLevel"), "high");
    }
  }
}

// A bad value costs only itself: the file is not set aside, and its other members still count.
TEST_F(ConfigStoreTest, InvalidValuesInAReadableFileAreIgnoredAndUnknownMembersKept) {
  WriteAll(m_paths.userFile, R"({
    "preferences": {"logLevel": "loud", "vpip": "true", "futurePreference": {"x": 1}, "callControl": [true]},
    "somethingElse": "kept"
  })");
  ConfigStore store(m_paths);
  const auto report = store.Load();
  EXPECT_TRUE(report.setAsideFiles.empty());
  // The two problems are "loud", which is not one of the log levels, and the array given for
  // "callControl". The unknown "futurePreference" is not reported.
  ASSERT_EQ(report.problems.size(), 2u);
  EXPECT_EQ(store.Value("logLevel"), "low");
  EXPECT_EQ(store.Value("vpip"), "true");
  EXPECT_EQ(store.Value("callControl"), "true");

  // Saving rewrites the user file, which is when members the store does not know could be lost.
  ASSERT_TRUE(store.SetPreference("keepLinkUp", "true").ok);
  const Json::Value root = ParseJson(ReadAll(m_paths.userFile));
  EXPECT_EQ(root["somethingElse"].asString(), "kept");
  EXPECT_EQ(root["preferences"]["futurePreference"]["x"].asInt(), 1);
  EXPECT_EQ(root["preferences"]["keepLinkUp"].asString(), "true");
}

TEST_F(ConfigStoreTest, ACrashBetweenTemporaryWriteAndRenameLeavesTheOldFile) {
  {
    // Leaves a complete user file with "medium" behind, the content that has to outlast the
    // interrupted write.
    ConfigStore store(m_paths);
    store.Load();
    ASSERT_TRUE(store.SetPreference("logLevel", "medium").ok);
  }
  const std::string old = ReadAll(m_paths.userFile);

  // First step only, as if the process died before the rename.
  std::string error;
  const std::string temporary =
      AtomicFile::WriteTemporary(m_paths.userFile, R"({"preferences": {"logLevel": "high"}})", &error);
  ASSERT_FALSE(temporary.empty()) << error;
  EXPECT_TRUE(fs::exists(temporary));
  // Until Commit runs, the new content exists only under the temporary name.
  EXPECT_EQ(ReadAll(m_paths.userFile), old);

  ConfigStore restarted(m_paths);
  // The leftover with "high" must be neither reported nor read, although it is well-formed and
  // newer than the user file.
  EXPECT_TRUE(restarted.Load().problems.empty());
  EXPECT_EQ(restarted.Value("logLevel"), "medium");
  EXPECT_FALSE(fs::exists(temporary)) << "the leftover of the interrupted write is removed";

  // Both steps: the new content replaces the old one whole.
  const std::string second =
      AtomicFile::WriteTemporary(m_paths.userFile, R"({"preferences": {"logLevel": "high"}})", &error);
  ASSERT_TRUE(AtomicFile::Commit(second, m_paths.userFile, &error)) << error;
  ConfigStore committed(m_paths);
  committed.Load();
  EXPECT_EQ(committed.Value("logLevel"), "high");
  // Commit moves the temporary file instead of copying it, so nothing remains under its name.
  EXPECT_FALSE(fs::exists(second));
}

TEST_F(ConfigStoreTest, AFailedSaveChangesNothing) {
  // A file where the user's folder should be: the user file cannot be written.
  WriteAll(m_root + "/blocked", "x");
  // "/blocked" is a regular file, so no folder can be made below it and the save has to fail.
  ConfigStore store(ConfigStore::Paths{m_root + "/blocked/Velmora/TrilloUser.config", ""});
  store.Load();
  const auto result = store.SetPreference("logLevel", "high");
  EXPECT_FALSE(result.ok);
  EXPECT_NE(result.error.find("could not be saved"), std::string::npos) << result.error;
  EXPECT_EQ(result.failure, ConfigStore::Failure::kNotSaved);
  // The refused value must not stay in memory either, or the store would differ from what the next
  // start reads.
  EXPECT_EQ(store.Value("logLevel"), "low");
}

// A listener gets one call for each accepted change that alters a value, with the keys that really
// changed.
TEST_F(ConfigStoreTest, ListenersHearEffectiveChangesOnly) {
  WriteAll(m_paths.commonFile, R"({"locked": ["doffGuard"]})");
  ConfigStore store(m_paths);
  store.Load();
  std::vector<std::vector<std::string>> heard;
  // The listener holds references to `store` and `heard`, both of which live until the end of the
  // test.
  const int id = store.AddListener([&](const std::vector<std::string>& keys) {
    heard.push_back(keys);
    // Listeners may read the store; they run outside its lock.
    EXPECT_FALSE(store.Value("logLevel").empty());
  });

  ASSERT_TRUE(store.SetPreferences({{"logLevel", "high"}, {"vpip", "false"}}).ok);  // vpip unchanged
  // Two preferences set together make one call, not one for each key.
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0], std::vector<std::string>{"logLevel"});

  // A refused change and an accepted one that alters nothing are both silent, so the count stays
  // at 1.
  EXPECT_FALSE(store.SetPreference("doffGuard", "true").ok);
  ASSERT_TRUE(store.SetPreference("logLevel", "high").ok);  // same value again
  EXPECT_EQ(heard.size(), 1u);

  store.RemoveListener(id);
  ASSERT_TRUE(store.SetPreference("logLevel", "low").ok);
  EXPECT_EQ(heard.size(), 1u);
}

}  // namespace
}  // namespace TrilloSim
