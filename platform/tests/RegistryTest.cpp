/*
 * Checks a registry emulation that keeps its hives in JSON files below VLM_REGISTRY_ROOT, which
 * the fixture points at a scratch folder. Tests go through key handles, mostly by way of Seed to
 * write and Query to read, and some also look at the files themselves. They cover names, views and
 * rights, what happens to stores that cannot be read, and writers in several threads and
 * processes. Batches hold changes back for their thread until the outermost Commit. Log lines are
 * caught in a global list, since the log sink is a plain function.
 */
#include "platform/Registry.h"

#include <gtest/gtest.h>
#include <json/json.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <sstream>

#include "ScratchFolder.h"
#include "platform/Text.h"
#include "StoreWrites.h"

namespace Velmora::Platform {

// Stands outside the unnamed namespace so that gtest's templates find it by the argument's
// namespace. The type has to be compared too: Dword(0x01020304) and Binary({4, 3, 2, 1}) have the
// same bytes.
bool operator==(const RegistryValue& a, const RegistryValue& b) {
  return a.type == b.type && a.Bytes() == b.Bytes();
}

namespace {

using Testing::ScopedEnvironment;
using Testing::ScratchFolder;

// Lines may be logged from threads that a test starts. The tests read the list without the lock,
// after such a thread has finished.
std::mutex g_logLock;
std::vector<std::string> g_logLines;

// Copies the text, so a line can be checked after the logging call has returned; the other
// arguments are ignored.
int CaptureLine(int, const char* text, const char*, const char*) {
  std::lock_guard<std::mutex> guard(g_logLock);
  g_logLines.emplace_back(text);
  return 0;
}

// A missing file also gives an empty string, so an empty result alone does not prove that the file
// exists.
std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// A directory iterator promises no order, so the names are sorted before they are compared with a
// fixed list.
std::vector<std::string> FolderEntries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp skips the test body, so no test runs without a scratch folder to
    // write to.
    ASSERT_FALSE(scratch.Path().empty());
    environment.Set("VLM_REGISTRY_ROOT", scratch.Path());
    // Emptied before the sink is set, because the tests look at the first line and one from an
    // earlier test would mislead them.
    g_logLines.clear();
    SetRegistryLogSink(&CaptureLine);
  }
  // Runs after a failed test as well, so the capture does not outlast it.
  void TearDown() override { SetRegistryLogSink(nullptr); }

  // Creates the key and gives it one value.
  static void Seed(RegistryHive hive, const std::u16string& path, std::uint32_t view, const std::u16string& name,
                   const RegistryValue& value) {
    // Create opens a key that already exists, so calling this again for the same path adds a value
    // and keeps the others. A failing ASSERT leaves only this helper, and the test goes on.
    RegistryKey key;
    ASSERT_EQ(key.Create(hive, path, KEY_ALL_ACCESS | view), RegistryStatus::Ok);
    ASSERT_EQ(key.SetValue(name, value), RegistryStatus::Ok);
  }

  static RegistryStatus Query(RegistryHive hive, const std::u16string& path, std::uint32_t view,
                              const std::u16string& name, RegistryValue& value) {
    RegistryKey key;
    const RegistryStatus status = key.Open(hive, path, KEY_READ | view);
    // The first failure is passed on, so NotFound may mean a missing key or a missing value.
    return status != RegistryStatus::Ok ? status : key.QueryValue(name, value);
  }

  ScratchFolder scratch;
  ScopedEnvironment environment;
};

TEST_F(RegistryTest, EveryTypeRoundTripsInBothViews) {
  // Includes the edges: an empty string, 0 and the largest DWORD, binary data of no bytes, and
  // characters outside ASCII.
  const RegistryValue values[] = {
      RegistryValue::String(u"C:/Program Files/\u00e9\u20ac"),
      RegistryValue::String(u""),
      RegistryValue::Dword(0),
      RegistryValue::Dword(0xFFFFFFFFu),
      RegistryValue::Binary({0x00, 0xFF, 0x10, 0xAB}),
      RegistryValue::Binary({}),
      RegistryValue::MultiString({u"one", u"t\u0175o"}),
  };
  // The 0 names no view and falls back to the 64-bit one, so the last pass writes over the values
  // of the first.
  for (std::uint32_t view : {KEY_WOW64_64KEY, KEY_WOW64_32KEY, 0u}) {
    for (std::size_t i = 0; i < std::size(values); ++i) {
      SCOPED_TRACE("view " + std::to_string(view) + ", value " + std::to_string(i));
      // Adds the index to the digit 0, giving v0 to v6; this works for at most ten values.
      const std::u16string name = u"v" + std::u16string(1, static_cast<char16_t>(u'0' + i));
      Seed(HKEY_LOCAL_MACHINE, u"Software\\Velmora\\Test", view, name, values[i]);
      RegistryValue read;
      ASSERT_EQ(Query(HKEY_LOCAL_MACHINE, u"Software\\Velmora\\Test", view, name, read), RegistryStatus::Ok);
      EXPECT_EQ(read, values[i]);
    }
  }
}

TEST_F(RegistryTest, BytesAreWhatTheWindowsCallHandsOut) {
  using Bytes = std::vector<std::uint8_t>;
  // UTF-16 with the low byte first, then a zero unit as the end: 61 00, E9 00, 00 00.
  EXPECT_EQ(RegistryValue::String(u"a\u00e9").Bytes(), (Bytes{'a', 0, 0xE9, 0, 0, 0}));
  EXPECT_EQ(RegistryValue::Dword(0x01020304).Bytes(), (Bytes{4, 3, 2, 1}));
  // Each string has its own zero unit and one more ends the list, which makes 10 bytes for two
  // letters.
  EXPECT_EQ(RegistryValue::MultiString({u"a", u"b"}).Bytes(), (Bytes{'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}));
  EXPECT_EQ(RegistryValue::Binary({7, 8}).Bytes(), (Bytes{7, 8}));
}

TEST_F(RegistryTest, ThirtyTwoBitViewHasItsOwnSoftwareTree) {
  // One path gets a different value in each view, and "Two" exists in the 32-bit view alone. A
  // view that leaked into the other would show up as a wrong text or as a key found where none
  // belongs.
  Seed(HKEY_LOCAL_MACHINE, u"Software\\Velmora\\Apps\\One", KEY_WOW64_64KEY, u"Path", RegistryValue::String(u"/64"));
  Seed(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Velmora\\Apps\\One", KEY_WOW64_32KEY, u"Path", RegistryValue::String(u"/32"));
  Seed(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Velmora\\Apps\\Two", KEY_WOW64_32KEY, u"Path", RegistryValue::String(u"/two"));

  RegistryValue value;
  ASSERT_EQ(Query(HKEY_LOCAL_MACHINE, u"Software\\Velmora\\Apps\\One", 0, u"Path", value), RegistryStatus::Ok);
  EXPECT_EQ(value.text, u"/64") << "the default view is the 64-bit one";
  ASSERT_EQ(Query(HKEY_LOCAL_MACHINE, u"Software\\Velmora\\Apps\\One", KEY_WOW64_32KEY, u"Path", value),
            RegistryStatus::Ok);
  EXPECT_EQ(value.text, u"/32");
  EXPECT_EQ(Query(HKEY_LOCAL_MACHINE, u"Software\\Velmora\\Apps\\Two", KEY_WOW64_64KEY, u"Path", value),
            RegistryStatus::NotFound);

  // Outside "Software" both views see the same keys.
  Seed(HKEY_LOCAL_MACHINE, u"SYSTEM\\Environment", KEY_WOW64_64KEY, u"Path", RegistryValue::String(u"/bin"));
  // Written through the 64-bit view and read through the 32-bit one, with a different spelling as
  // well.
  ASSERT_EQ(Query(HKEY_LOCAL_MACHINE, u"system\\environment", KEY_WOW64_32KEY, u"path", value), RegistryStatus::Ok);
  EXPECT_EQ(value.text, u"/bin");

  // Of these three, only the machine's software path with the 32-bit flag has a file of its own;
  // the user hive uses one file whatever the view.
  EXPECT_EQ(RegistryStoreFile(HKEY_LOCAL_MACHINE, u"software\\x", KEY_WOW64_32KEY), scratch / "HKLM-32.json");
  EXPECT_EQ(RegistryStoreFile(HKEY_LOCAL_MACHINE, u"software\\x", 0), scratch / "HKLM.json");
  EXPECT_EQ(RegistryStoreFile(HKEY_CURRENT_USER, u"software\\x", KEY_WOW64_32KEY), scratch / "HKCU.json");
  RegistryKey both;
  // The two view flags contradict each other, so the call is refused even for the root, which
  // exists in both.
  EXPECT_EQ(both.Open(HKEY_LOCAL_MACHINE, u"", KEY_READ | KEY_WOW64_32KEY | KEY_WOW64_64KEY),
            RegistryStatus::InvalidArgument);
}

TEST_F(RegistryTest, HivesAreSeparate) {
  Seed(HKEY_CURRENT_USER, u"Software\\Policies", 0, u"Flag", RegistryValue::Dword(1));
  RegistryValue value;
  // The key was created in the user's hive alone, so here the Open already fails.
  EXPECT_EQ(Query(HKEY_LOCAL_MACHINE, u"Software\\Policies", 0, u"Flag", value), RegistryStatus::NotFound);
  ASSERT_EQ(Query(HKEY_CURRENT_USER, u"Software\\Policies", 0, u"Flag", value), RegistryStatus::Ok);
  EXPECT_EQ(value.dword, 1u);
}

TEST_F(RegistryTest, ClassesRootMergesTheUsersClassesOverTheMachines) {
  // The classes root shows the Software\Classes trees of both hives as one. "Shared" is in both,
  // to show whose value wins, and "MachineOnly" in one, to show the fallback.
  Seed(HKEY_LOCAL_MACHINE, u"Software\\Classes\\Velmora.Shared\\CLSID", 0, u"", RegistryValue::String(u"{machine}"));
  Seed(HKEY_LOCAL_MACHINE, u"Software\\Classes\\Velmora.MachineOnly", 0, u"", RegistryValue::String(u"machine"));
  Seed(HKEY_CURRENT_USER, u"Software\\Classes\\Velmora.Shared\\CLSID", 0, u"", RegistryValue::String(u"{user}"));
  RegistryValue value;
  ASSERT_EQ(Query(HKEY_CLASSES_ROOT, u"Velmora.Shared\\CLSID", 0, u"", value), RegistryStatus::Ok);
  EXPECT_EQ(value.text, u"{user}");
  ASSERT_EQ(Query(HKEY_CLASSES_ROOT, u"velmora.machineonly", 0, u"", value), RegistryStatus::Ok);
  EXPECT_EQ(value.text, u"machine");
  EXPECT_EQ(Query(HKEY_CLASSES_ROOT, u"Velmora.Missing", 0, u"", value), RegistryStatus::NotFound);

  // A key known to the machine is written there; a new one goes to the user's classes.
  RegistryKey key;
  ASSERT_EQ(key.Create(HKEY_CLASSES_ROOT, u"Velmora.MachineOnly", KEY_ALL_ACCESS), RegistryStatus::Ok);
  // The handle reports the hive the key really lives in, not the merged root it was created
  // through.
  EXPECT_EQ(key.Hive(), HKEY_LOCAL_MACHINE);
  // Create on a handle that is already open moves it to the new key.
  ASSERT_EQ(key.Create(HKEY_CLASSES_ROOT, u"Velmora.New\\CurVer", KEY_ALL_ACCESS), RegistryStatus::Ok);
  EXPECT_EQ(key.Hive(), HKEY_CURRENT_USER);
  EXPECT_EQ(key.Path(), u"Software\\Classes\\Velmora.New\\CurVer");
  ASSERT_EQ(key.SetValue(u"", RegistryValue::String(u"Velmora.New.1")), RegistryStatus::Ok);
  ASSERT_EQ(Query(HKEY_CURRENT_USER, u"Software\\Classes\\Velmora.New\\CurVer", 0, u"", value), RegistryStatus::Ok);
  EXPECT_EQ(value.text, u"Velmora.New.1");
}

TEST_F(RegistryTest, VolatileKeysLiveInTheRunStoreAndAreFoundLikeOthers) {
  // The parent key is a lasting one, so the volatile key below it has its parent in a different
  // store file.
  Seed(HKEY_CURRENT_USER, u"Software\\Velmora", 0, u"Lasting", RegistryValue::Dword(1));
  RegistryKey key;
  ASSERT_EQ(key.Create(HKEY_CURRENT_USER, u"Software\\Velmora\\Session", KEY_ALL_ACCESS, REG_OPTION_VOLATILE), RegistryStatus::Ok);
  EXPECT_TRUE(key.IsVolatile());
  ASSERT_EQ(key.SetValue(u"Pid", RegistryValue::Dword(42)), RegistryStatus::Ok);
  RegistryValue value;
  ASSERT_EQ(Query(HKEY_CURRENT_USER, u"Software\\Velmora\\Session", 0, u"Pid", value), RegistryStatus::Ok);
  EXPECT_EQ(value.dword, 42u);
  // The value must be in the run store, and the lasting store must not even mention the key's
  // name.
  EXPECT_NE(ReadFile(scratch / "volatile/HKCU-volatile.json").find("Pid"), std::string::npos);
  EXPECT_EQ(ReadFile(scratch / "HKCU.json").find("Session"), std::string::npos);
  // An existing lasting key stays lasting when created again as volatile.
  ASSERT_EQ(key.Create(HKEY_CURRENT_USER, u"Software\\Velmora", KEY_ALL_ACCESS, REG_OPTION_VOLATILE), RegistryStatus::Ok);
  EXPECT_FALSE(key.IsVolatile());
  // The log-out: the run store goes, the lasting keys stay.
  std::filesystem::remove_all(scratch / "volatile");
  EXPECT_EQ(Query(HKEY_CURRENT_USER, u"Software\\Velmora\\Session", 0, u"Pid", value), RegistryStatus::NotFound);
  EXPECT_EQ(Query(HKEY_CURRENT_USER, u"Software\\Velmora", 0, u"Lasting", value), RegistryStatus::Ok);
  // Made once more because the folder was just removed; the aim now is to delete a volatile key
  // through a handle on its lasting parent.
  ASSERT_EQ(key.Create(HKEY_CURRENT_USER, u"Software\\Velmora\\Session", KEY_ALL_ACCESS, REG_OPTION_VOLATILE), RegistryStatus::Ok);
  ASSERT_EQ(key.Open(HKEY_CURRENT_USER, u"Software\\Velmora", KEY_ALL_ACCESS), RegistryStatus::Ok);
  EXPECT_EQ(key.DeleteSubKey(u"Session"), RegistryStatus::Ok);
  EXPECT_EQ(key.Open(HKEY_CURRENT_USER, u"Software\\Velmora\\Session", KEY_READ), RegistryStatus::NotFound);
}

TEST_F(RegistryTest, NamesMatchWithoutCaseAndKeepTheirFirstSpelling) {
  Seed(HKEY_LOCAL_MACHINE, u"Software\\Velmora\\\u00c4pps\\Foo", 0, u"Path", RegistryValue::String(u"first"));
  RegistryKey key;
  ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, u"\\SOFTWARE\\velmora\\\u00e4PPS\\foo\\", KEY_ALL_ACCESS), RegistryStatus::Ok);
  // Replaces the value called "Path" and adds no second one, as the single name in the list below
  // shows.
  ASSERT_EQ(key.SetValue(u"PATH", RegistryValue::String(u"second")), RegistryStatus::Ok);

  RegistryValue value;
  ASSERT_EQ(key.QueryValue(u"path", value), RegistryStatus::Ok);
  EXPECT_EQ(value.text, u"second");
  std::vector<std::u16string> names;
  ASSERT_EQ(key.EnumValueNames(names), RegistryStatus::Ok);
  EXPECT_EQ(names, std::vector<std::u16string>{u"Path"});

  RegistryKey parent;
  ASSERT_EQ(parent.Create(HKEY_LOCAL_MACHINE, u"software\\VELMORA", KEY_READ), RegistryStatus::Ok);
  // The list is filled anew, so the value name from the call before must be gone.
  ASSERT_EQ(parent.EnumSubKeys(names), RegistryStatus::Ok);
  EXPECT_EQ(names, std::vector<std::u16string>{u"\u00c4pps"});
}

TEST_F(RegistryTest, EnumerationCountAndDeletion) {
  for (const char16_t* name : {u"b", u"A", u"c"}) {
    Seed(HKEY_LOCAL_MACHINE, std::u16string(u"Software\\List\\") + name, 0, u"", RegistryValue::Dword(1));
  }
  // Gives "c" a child, which keeps it from being deleted further down.
  Seed(HKEY_LOCAL_MACHINE, u"Software\\List\\c\\deeper", 0, u"x", RegistryValue::Dword(2));
  Seed(HKEY_LOCAL_MACHINE, u"Software\\List", 0, u"Zeta", RegistryValue::Dword(3));
  Seed(HKEY_LOCAL_MACHINE, u"Software\\List", 0, u"alpha", RegistryValue::Dword(4));

  RegistryKey key;
  ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, u"Software\\List", KEY_ALL_ACCESS), RegistryStatus::Ok);
  std::vector<std::u16string> names;
  ASSERT_EQ(key.EnumSubKeys(names), RegistryStatus::Ok);
  // Ordered by name, although the keys were created as b, A, c.
  EXPECT_EQ(names, (std::vector<std::u16string>{u"A", u"b", u"c"}));
  std::uint32_t count = 0;
  ASSERT_EQ(key.SubKeyCount(count), RegistryStatus::Ok);
  // Counts direct children only; "c\deeper" is not among the 3.
  EXPECT_EQ(count, 3u);
  ASSERT_EQ(key.EnumValueNames(names), RegistryStatus::Ok);
  // By code unit Zeta would come first, as Z is 0x5A and a is 0x61, so this order shows that case
  // is ignored.
  EXPECT_EQ(names, (std::vector<std::u16string>{u"alpha", u"Zeta"}));

  // Deleting does not take children along, so "c" can go only after "deeper" has. A path of
  // several parts is accepted, but an empty name, which would mean the open key itself, is
  // refused.
  EXPECT_EQ(key.DeleteSubKey(u"C"), RegistryStatus::HasSubkeys);
  EXPECT_EQ(key.DeleteSubKey(u"c\\Deeper"), RegistryStatus::Ok);
  EXPECT_EQ(key.DeleteSubKey(u"C"), RegistryStatus::Ok);
  EXPECT_EQ(key.DeleteSubKey(u"C"), RegistryStatus::NotFound);
  EXPECT_EQ(key.DeleteSubKey(u""), RegistryStatus::InvalidArgument);
  ASSERT_EQ(key.SubKeyCount(count), RegistryStatus::Ok);
  EXPECT_EQ(count, 2u);
  RegistryKey gone;
  EXPECT_EQ(gone.Open(HKEY_LOCAL_MACHINE, u"Software\\List\\c", KEY_READ), RegistryStatus::NotFound);
  EXPECT_FALSE(gone.IsOpen());

  EXPECT_EQ(key.DeleteValue(u"ZETA"), RegistryStatus::Ok);
  EXPECT_EQ(key.DeleteValue(u"ZETA"), RegistryStatus::NotFound);
  RegistryValue value;
  EXPECT_EQ(key.QueryValue(u"Zeta", value), RegistryStatus::NotFound);
}

TEST_F(RegistryTest, HandleRightsAndClosedHandles) {
  Seed(HKEY_LOCAL_MACHINE, u"Software\\Rights", 0, u"v", RegistryValue::Dword(1));
  RegistryKey reader;
  // This right covers reading values; writing, deleting and even listing subkeys are refused.
  ASSERT_EQ(reader.Open(HKEY_LOCAL_MACHINE, u"Software\\Rights", KEY_QUERY_VALUE), RegistryStatus::Ok);
  EXPECT_EQ(reader.SetValue(u"v", RegistryValue::Dword(2)), RegistryStatus::AccessDenied);
  EXPECT_EQ(reader.DeleteValue(u"v"), RegistryStatus::AccessDenied);
  std::vector<std::u16string> names;
  EXPECT_EQ(reader.EnumSubKeys(names), RegistryStatus::AccessDenied);
  // The right is checked before the value: without it a value lacking a type gives AccessDenied,
  // whereas the writer below gets InvalidArgument for the same value.
  EXPECT_EQ(reader.SetValue(u"v", RegistryValue{}), RegistryStatus::AccessDenied);

  RegistryKey writer;
  ASSERT_EQ(writer.Open(HKEY_LOCAL_MACHINE, u"Software\\Rights", KEY_SET_VALUE), RegistryStatus::Ok);
  EXPECT_EQ(writer.SetValue(u"v", RegistryValue{}), RegistryStatus::InvalidArgument) << "a value needs a type";

  // The key and its right move to the new handle. The old one then counts as closed and answers
  // InvalidArgument, not AccessDenied.
  RegistryKey moved(std::move(reader));
  EXPECT_FALSE(reader.IsOpen());
  RegistryValue value;
  EXPECT_EQ(reader.QueryValue(u"v", value), RegistryStatus::InvalidArgument);
  ASSERT_EQ(moved.QueryValue(u"v", value), RegistryStatus::Ok);
  EXPECT_EQ(moved.Path(), u"Software\\Rights");

  // A key deleted by someone else answers NotFound through a handle opened before.
  RegistryKey root;
  // An empty path opens the root of the hive, from which a key can be deleted by its whole path.
  ASSERT_EQ(root.Open(HKEY_LOCAL_MACHINE, u"", KEY_ALL_ACCESS), RegistryStatus::Ok);
  ASSERT_EQ(root.DeleteSubKey(u"Software\\Rights"), RegistryStatus::Ok);
  // An open handle does not keep its key alive.
  EXPECT_EQ(moved.QueryValue(u"v", value), RegistryStatus::NotFound);
}

TEST_F(RegistryTest, StoreFileHasTheDocumentedShapeAndNoLeftovers) {
  Seed(HKEY_LOCAL_MACHINE, u"Software\\Shape", 0, u"Count", RegistryValue::Dword(42));
  Seed(HKEY_LOCAL_MACHINE, u"Software\\Shape", 0, u"Blob", RegistryValue::Binary({0xAB, 0x01}));

  Json::Value doc;
  std::istringstream text(ReadFile(scratch / "HKLM.json"));
  ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), text, &doc, nullptr));
  EXPECT_EQ(doc["version"].asInt(), 1);
  const Json::Value& values = doc["keys"]["Software"]["keys"]["Shape"]["values"];
  EXPECT_EQ(values["Count"]["type"].asString(), "REG_DWORD");
  EXPECT_EQ(values["Count"]["data"].asUInt(), 42u);
  EXPECT_EQ(values["Blob"]["type"].asString(), "REG_BINARY");
  // Binary data is stored as lower-case hex digits without separators, so AB 01 becomes "ab01"; a
  // DWORD is a plain JSON number.
  EXPECT_EQ(values["Blob"]["data"].asString(), "ab01");
  // Two calls have written the store, and no temporary file may be left from either. The lock file
  // stays beside the store.
  EXPECT_EQ(FolderEntries(scratch.Path()), (std::vector<std::string>{"HKLM.json", "HKLM.json.lock"}));
}

TEST_F(RegistryTest, CorruptStoreIsReportedReadAsEmptyAndKeptAside) {
  const std::string file = scratch / "HKLM.json";
  // One value that does not fit its type, such as -1 for an unsigned DWORD, makes the whole store
  // count as corrupt, not just that value.
  const std::string broken[] = {
      "{\"keys\": {\"Software\": ",                                            // cut short
      "{\"keys\": {\"Software\": {\"values\": {\"v\": {\"type\": \"REG_DWORD\", \"data\": -1}}}}}",  // bad value
      "[1, 2]",                                                                  // not a tree
      "",
      std::string(3000, '[') + std::string(3000, ']'),                          // nested too deeply
  };
  for (const std::string& content : broken) {
    SCOPED_TRACE(content);
    // Each round needs an empty folder, or the file set aside in the round before would be counted
    // as well.
    std::filesystem::remove_all(scratch.Path());
    std::filesystem::create_directories(scratch.Path());
    // The unnamed stream closes at the end of the statement, so the content is in the file before
    // the store is opened.
    std::ofstream(file) << content;
    g_logLines.clear();

    RegistryKey root;
    // The root can be opened although nothing in the store is readable, because a corrupt store
    // counts as an empty one.
    ASSERT_EQ(root.Open(HKEY_LOCAL_MACHINE, u"", KEY_ALL_ACCESS), RegistryStatus::Ok);
    RegistryKey missing;
    EXPECT_EQ(missing.Open(HKEY_LOCAL_MACHINE, u"Software", KEY_READ), RegistryStatus::NotFound);
    ASSERT_FALSE(g_logLines.empty());
    EXPECT_NE(g_logLines.front().find("corrupt"), std::string::npos) << g_logLines.front();
    EXPECT_EQ(ReadFile(file), content) << "reading never rewrites the file";

    // The first write is what sets the broken file aside and starts a new store in its place.
    Seed(HKEY_LOCAL_MACHINE, u"Software\\New", 0, u"v", RegistryValue::Dword(5));
    RegistryValue value;
    ASSERT_EQ(Query(HKEY_LOCAL_MACHINE, u"Software\\New", 0, u"v", value), RegistryStatus::Ok);
    EXPECT_EQ(value.dword, 5u);

    std::vector<std::string> kept;
    for (const std::string& name : FolderEntries(scratch.Path())) {
      // Searching backwards from position 0 can match only at the start, so this is a test for the
      // prefix; the rest of the name is left open.
      if (name.rfind("HKLM.json.corrupt-", 0) == 0) kept.push_back(name);
    }
    ASSERT_EQ(kept.size(), 1u);
    // The copy must hold the original bytes, so that the content can still be examined or rescued.
    EXPECT_EQ(ReadFile(scratch / kept[0]), content);
  }
}

// A FIFO would block a plain open until someone writes to it; a folder cannot be read.
TEST_F(RegistryTest, SomethingOtherThanAFileInTheStoresPlaceReadsAsEmptyAndIsLeftAlone) {
  const std::string file = scratch / "HKLM.json";
  for (const bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "FIFO" : "folder");
    // Copes with all that may be there: nothing in the first round, the FIFO in the second.
    std::filesystem::remove_all(file);
    if (fifo) {
      ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
    } else {
      // The entry inside shows afterwards that the folder was neither emptied nor replaced.
      std::filesystem::create_directories(file + "/inside");
    }
    g_logLines.clear();
    // Reads on another thread, so that a blocked open makes the test fail after 30 seconds instead
    // of hanging it.
    auto reading = std::async(std::launch::async, [] {
      RegistryKey key;
      return key.Open(HKEY_LOCAL_MACHINE, u"Software", KEY_READ);
    });
    if (reading.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      // Needed before FAIL leaves the test: the destructor of a future from std::async waits for
      // its thread, which would still be blocked. O_NONBLOCK makes this open fail at once if there
      // is no reader.
      const int writer = open(file.c_str(), O_WRONLY | O_NONBLOCK);  // frees the blocked reader
      if (writer >= 0) close(writer);
      FAIL() << "reading the store blocked";
    }
    EXPECT_EQ(reading.get(), RegistryStatus::NotFound);
    ASSERT_FALSE(g_logLines.empty());
    EXPECT_NE(g_logLines.front().find("not a regular file"), std::string::npos) << g_logLines.front();
    RegistryKey key;
    // Unlike a corrupt file, such an object is not moved aside; the write is refused.
    EXPECT_EQ(key.Create(HKEY_LOCAL_MACHINE, u"Software\\X", KEY_ALL_ACCESS), RegistryStatus::StoreError);
    EXPECT_EQ(fifo ? std::filesystem::is_fifo(file) : std::filesystem::exists(file + "/inside"), true);
  }
}

TEST_F(RegistryTest, StoreOfANewerFormatIsNeitherReadNorReplaced) {
  const std::string file = scratch / "HKLM.json";
  // Well-formed, and one version above the 1 that the store writes, so the version alone decides.
  // Treating it as corrupt would move the newer data aside.
  const std::string content = "{\"version\": 2, \"keys\": {}}";
  std::ofstream(file) << content;
  RegistryKey key;
  EXPECT_EQ(key.Create(HKEY_LOCAL_MACHINE, u"Software\\X", KEY_ALL_ACCESS), RegistryStatus::StoreError);
  EXPECT_EQ(ReadFile(file), content);
}

TEST_F(RegistryTest, WritersInSeveralProcessesKeepEachOthersValues) {
  RegistryKey key;
  ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, u"Software\\Shared", KEY_ALL_ACCESS), RegistryStatus::Ok);
  constexpr int kWriters = 4;
  constexpr int kValuesEach = 20;
  std::vector<pid_t> children;
  for (int writer = 0; writer < kWriters; ++writer) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child counts its failures and leaves through _exit. A gtest ASSERT would return from the
    // test body and let the child run on through the rest of the test program.
    if (child == 0) {
      RegistryKey own;
      int failures = own.Open(HKEY_LOCAL_MACHINE, u"Software\\Shared", KEY_ALL_ACCESS) != RegistryStatus::Ok;
      for (int i = 0; i < kValuesEach; ++i) {
        // Gives w0-A to w3-T, 20 letters for each writer, so no two processes write the same name.
        const std::u16string name = u"w" + std::u16string(1, char16_t(u'0' + writer)) + u"-" +
                                    std::u16string(1, char16_t(u'A' + i));
        // Every call changes one value in a file that all writers share. Without a lock across
        // reading and writing, one process would overwrite another's value and fewer than 4 * 20 =
        // 80 would remain.
        failures += own.SetValue(name, RegistryValue::Dword(writer * 100 + i)) != RegistryStatus::Ok;
      }
      _exit(failures == 0 ? 0 : 1);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::vector<std::u16string> names;
  // This handle was opened before the children wrote anything and still has to see their values.
  ASSERT_EQ(key.EnumValueNames(names), RegistryStatus::Ok);
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kWriters * kValuesEach));
  RegistryValue value;
  ASSERT_EQ(key.QueryValue(u"w3-C", value), RegistryStatus::Ok);
  // Writer 3 with letter C, which is i = 2: 3 * 100 + 2 = 302.
  EXPECT_EQ(value.dword, 302u);
}

TEST_F(RegistryTest, ABatchWritesEachStoreOnceWithEveryChangeAndKeepsOtherWritersValues) {
  Seed(HKEY_LOCAL_MACHINE, u"Software\\Kept", 0, u"old", RegistryValue::Dword(1));
  Seed(HKEY_CURRENT_USER, u"Software\\Gone", 0, u"v", RegistryValue::Dword(2));
  const std::string machine = scratch / "HKLM.json";
  const std::string before = ReadFile(machine);
  // Watching starts after the two seeds, so their writes are not counted.
  Testing::StoreWrites writes(scratch.Path());
  ASSERT_TRUE(writes.Watching());
  constexpr int kKeys = 40;
  {
    // From here until Commit, changes made on this thread are kept back; 40 keys with two values
    // each would otherwise mean at least 80 writes.
    RegistryBatch batch;
    for (int i = 0; i < kKeys; ++i) {
      const std::u16string path = u"Software\\Classes\\Key" + ToUtf16(std::to_string(i));
      RegistryKey key;
      ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, path, KEY_ALL_ACCESS), RegistryStatus::Ok);
      ASSERT_EQ(key.SetValue(u"", RegistryValue::String(path)), RegistryStatus::Ok);
      ASSERT_EQ(key.SetValue(u"Number", RegistryValue::Dword(i)), RegistryStatus::Ok);
    }
    // This thread sees its changes; the file shows none of them yet.
    RegistryValue value;
    EXPECT_EQ(Query(HKEY_LOCAL_MACHINE, u"Software\\Classes\\Key7", 0, u"Number", value), RegistryStatus::Ok);
    EXPECT_EQ(value.dword, 7u);
    RegistryKey gone;
    ASSERT_EQ(gone.Open(HKEY_CURRENT_USER, u"Software", KEY_ALL_ACCESS), RegistryStatus::Ok);
    // A deletion is held back like any other change, yet this thread already sees the key as gone.
    EXPECT_EQ(gone.DeleteSubKey(u"Gone"), RegistryStatus::Ok);
    EXPECT_EQ(gone.Open(HKEY_CURRENT_USER, u"Software\\Gone", KEY_READ), RegistryStatus::NotFound);
    EXPECT_EQ(ReadFile(machine), before);
    // A writer on another thread (or process) is not held up by the batch, and keeps its value.
    std::async(std::launch::async, [] { Seed(HKEY_LOCAL_MACHINE, u"Software\\Other", 0, u"w", RegistryValue::Dword(3)); }).get();
    // The one write so far is the other thread's: a batch covers only the thread that made it.
    EXPECT_EQ(writes.Of("HKLM.json"), 1);
    {
      RegistryBatch inner;
      Seed(HKEY_LOCAL_MACHINE, u"Software\\Inner", 0, u"i", RegistryValue::Dword(4));
      EXPECT_EQ(inner.Commit(), RegistryStatus::Ok);
    }
    EXPECT_EQ(writes.Of("HKLM.json"), 1) << "an inner batch leaves the write to the outermost";
    // The changes have to be applied to the file as it is now. Writing back the state from the
    // start of the batch would lose the value the other thread stored meanwhile.
    EXPECT_EQ(batch.Commit(), RegistryStatus::Ok);
  }
  EXPECT_EQ(writes.Of("HKLM.json"), 2) << "the other writer's write and the batch's one";
  // The deletion was the only change to the user's hive, and each store touched gets its own
  // single write.
  EXPECT_EQ(writes.Of("HKCU.json"), 1);

  RegistryKey classes;
  ASSERT_EQ(classes.Open(HKEY_LOCAL_MACHINE, u"Software\\Classes", KEY_READ), RegistryStatus::Ok);
  std::vector<std::u16string> names;
  ASSERT_EQ(classes.EnumSubKeys(names), RegistryStatus::Ok);
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kKeys));
  for (int i = 0; i < kKeys; ++i) {
    const std::u16string path = u"Software\\Classes\\Key" + ToUtf16(std::to_string(i));
    RegistryValue value;
    ASSERT_EQ(Query(HKEY_LOCAL_MACHINE, path, 0, u"Number", value), RegistryStatus::Ok) << i;
    EXPECT_EQ(value.dword, static_cast<std::uint32_t>(i));
    ASSERT_EQ(Query(HKEY_LOCAL_MACHINE, path, 0, u"", value), RegistryStatus::Ok);
    EXPECT_EQ(value.text, path);
  }
  RegistryValue value;
  // One check for each source: stored before the batch, by the other thread, by the inner batch,
  // and removed within the batch.
  EXPECT_EQ(Query(HKEY_LOCAL_MACHINE, u"Software\\Kept", 0, u"old", value), RegistryStatus::Ok);
  EXPECT_EQ(Query(HKEY_LOCAL_MACHINE, u"Software\\Other", 0, u"w", value), RegistryStatus::Ok);
  EXPECT_EQ(Query(HKEY_LOCAL_MACHINE, u"Software\\Inner", 0, u"i", value), RegistryStatus::Ok);
  EXPECT_EQ(Query(HKEY_CURRENT_USER, u"Software\\Gone", 0, u"v", value), RegistryStatus::NotFound);
}

TEST_F(RegistryTest, ABatchThatCannotWriteSaysSoAndLeavesTheStoreAsItWas) {
  Seed(HKEY_LOCAL_MACHINE, u"Software\\Kept", 0, u"old", RegistryValue::Dword(1));
  const std::string machine = scratch / "HKLM.json";
  const std::string before = ReadFile(machine);
  RegistryBatch batch;
  // Succeeds because the change goes to the batch and not yet to the file; the failure can show
  // only in Commit.
  Seed(HKEY_LOCAL_MACHINE, u"Software\\New", 0, u"n", RegistryValue::Dword(2));
  // The store's place is taken by a folder by the time the batch ends.
  ASSERT_EQ(std::rename(machine.c_str(), (machine + ".moved").c_str()), 0);
  // A file cannot be renamed over a folder, so the store cannot be put in place.
  std::filesystem::create_directory(machine);
  EXPECT_EQ(batch.Commit(), RegistryStatus::StoreError);
  EXPECT_EQ(batch.Commit(), RegistryStatus::StoreError) << "asked again, the same answer";
  std::filesystem::remove(machine);
  // Puts the original file back so that its bytes can be compared; the batch must not have changed
  // it before failing.
  ASSERT_EQ(std::rename((machine + ".moved").c_str(), machine.c_str()), 0);
  EXPECT_EQ(ReadFile(machine), before);
}

}  // namespace
}  // namespace Velmora::Platform
