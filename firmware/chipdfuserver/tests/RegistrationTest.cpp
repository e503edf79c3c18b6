// ChipDfuServer's registration switches, run as the installer runs them, in a test root: they
// write the AppID, the class, the type library's keys and the service files, and take away
// exactly what they wrote.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

#include "ScratchFolder.h"
#include "StoreWrites.h"
#include "chipdfuserver/DfuApi.h"
#include "platform/Registry.h"
#include "platform/Text.h"
#include "platform/com/Bus.h"

namespace {

using namespace Velmora::ChipDfu;
namespace Platform = Velmora::Platform;

class RegistrationTest : public ::testing::Test {
 protected:
  // The program is started as a child process and inherits these variables, so it and the checks
  // in this process use the same scratch store and service folder.
  void SetUp() override {
    m_environment.Set("VLM_REGISTRY_ROOT", m_scratch / "registry");
    m_environment.Set("VLM_DBUS_SERVICE_DIR", m_scratch / "services");
  }
  // std::system returns a wait status, not the exit code: an exit with 3 arrives as 768 and has to
  // be unpacked. A program ended by a signal, or a shell that could not be started, gives -1,
  // which no exit code can equal.
  static int Run(const std::string& switches) {
    const int status = std::system((std::string(VLM_CHIPDFUSERVER) + " " + switches).c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Opens the key anew on each call, so it reads what the child process has just written. The two
  // markers make a failed comparison say whether the key or only the value is missing.
  static std::u16string Text(Platform::RegistryHive hive, const std::u16string& key, const std::u16string& name = u"") {
    Platform::RegistryKey open;
    Platform::RegistryValue value;
    if (open.Open(hive, key, Platform::KEY_READ) != Platform::RegistryStatus::Ok) return u"<no key>";
    if (open.QueryValue(name, value) != Platform::RegistryStatus::Ok) return u"<no value>";
    return value.text;
  }
  static bool Exists(Platform::RegistryHive hive, const std::u16string& key) {
    Platform::RegistryKey open;
    return open.Open(hive, key, Platform::KEY_READ) == Platform::RegistryStatus::Ok;
  }
  // Every key and value below the user's classes, one line each.
  static std::string Store() {
    std::string out;
    // A std::function and not auto, because the lambda has to call itself by name.
    const std::function<void(const std::u16string&)> walk = [&](const std::u16string& path) {
      Platform::RegistryKey key;
      // A key that is not there adds nothing, so an empty store gives an empty string and not a
      // failure.
      if (key.Open(Platform::HKEY_CURRENT_USER, path, Platform::KEY_READ) != Platform::RegistryStatus::Ok) return;
      out += Platform::ToUtf8(path) + "\n";
      std::vector<std::u16string> names;
      key.EnumValueNames(names);
      for (const std::u16string& name : names) {
        Platform::RegistryValue value;
        key.QueryValue(name, value);
        out += "  " + Platform::ToUtf8(name) + "=" + Platform::ToUtf8(value.text) + "\n";
      }
      names.clear();
      key.EnumSubKeys(names);
      for (const std::u16string& name : names) walk(path + u"\\" + name);
    };
    walk(u"Software\\Classes");
    return out;
  }

  Velmora::Testing::ScratchFolder m_scratch;
  Velmora::Testing::ScopedEnvironment m_environment;
};

TEST_F(RegistrationTest, PerUserRegistrationWritesTheUsersClassesAndTheServiceFilesAndRemovesThem) {
  // Something of the user's own beside it, which stays, and the folders every class store has.
  for (const char16_t* folder : {u"Software\\Classes\\AppID", u"Software\\Classes\\TypeLib", u"Software\\Classes\\Interface"}) {
    Platform::RegistryKey made;
    ASSERT_EQ(made.Create(Platform::HKEY_CURRENT_USER, folder, Platform::KEY_ALL_ACCESS), Platform::RegistryStatus::Ok);
  }
  // A class of another program. Its CLSID key is also the parent under which the registration puts
  // its own class, so removal has to take one subkey and spare its neighbour.
  Platform::RegistryKey other;
  ASSERT_EQ(other.Create(Platform::HKEY_CURRENT_USER, u"Software\\Classes\\CLSID\\{00000000-1111-2222-3333-444444444444}", Platform::KEY_ALL_ACCESS),
            Platform::RegistryStatus::Ok);
  ASSERT_EQ(other.SetValue(u"", Platform::RegistryValue::String(u"Other Object")), Platform::RegistryStatus::Ok);
  // Taken once the folders and the foreign class exist, since removal leaves those in place and
  // the later comparison is exact.
  const std::string before = Store();

  // Each registration, however many keys and values it writes, replaces the store once.
  Velmora::Testing::StoreWrites writes(m_scratch / "registry");
  // Watching has to be active before the program starts, or its writes would be missed and the
  // counts below would mean nothing.
  ASSERT_TRUE(writes.Watching());
  ASSERT_EQ(Run("/RegServerPerUser"), 0);
  // The count runs on through the test: 1 after registering, 2 after registering again, 3 after
  // removing.
  EXPECT_EQ(writes.Of("HKCU.json"), 1);
  const std::u16string classes = u"Software\\Classes\\";
  const std::u16string clsid = classes + u"CLSID\\" + GuidToString16(CLSID_CDfu);
  const std::u16string appId = GuidToString16(APPID_ChipDfuServer);
  const auto user = Platform::HKEY_CURRENT_USER;
  EXPECT_EQ(Text(user, classes + u"AppID\\" + appId), u"ChipDfuServer");
  EXPECT_EQ(Text(user, classes + u"AppID\\ChipDfuServer.EXE", u"AppID"), appId);
  EXPECT_EQ(Text(user, classes + u"ChipDfuServer.Dfu.1"), u"CDfu Object");
  EXPECT_EQ(Text(user, classes + u"ChipDfuServer.Dfu.1\\CLSID"), GuidToString16(CLSID_CDfu));
  EXPECT_EQ(Text(user, classes + u"ChipDfuServer.Dfu"), u"CDfu Object");
  EXPECT_EQ(Text(user, classes + u"ChipDfuServer.Dfu\\CurVer"), u"ChipDfuServer.Dfu.1");
  EXPECT_EQ(Text(user, clsid), u"CDfu Object");
  EXPECT_EQ(Text(user, clsid, u"AppID"), appId);
  EXPECT_EQ(Text(user, clsid + u"\\ProgID"), u"ChipDfuServer.Dfu.1");
  EXPECT_EQ(Text(user, clsid + u"\\VersionIndependentProgID"), u"ChipDfuServer.Dfu");
  EXPECT_EQ(Text(user, clsid + u"\\Programmable"), u"");
  // The empty u literal joins the narrow path macro to it and makes the whole a UTF-16 string.
  EXPECT_EQ(Text(user, clsid + u"\\LocalServer32"), u"" VLM_CHIPDFUSERVER);
  EXPECT_EQ(Text(user, clsid + u"\\LocalServer32", u"ThreadingModel"), u"");
  EXPECT_EQ(Text(user, clsid + u"\\TypeLib"), appId);  // the LIBID is the AppID
  EXPECT_EQ(Text(user, classes + u"TypeLib\\" + appId + u"\\1.0"), u"ChipDfuServer 1.0 Type Library");
  EXPECT_EQ(Text(user, classes + u"Interface\\" + GuidToString16(IDfu::kIid)), u"IDfu");
  // Registering for one user must leave the machine's classes alone.
  EXPECT_FALSE(Exists(Platform::HKEY_LOCAL_MACHINE, u"Software\\Classes\\ChipDfuServer.Dfu"));
  // COM finds the class by its ProgID, and the bus starts the program for both its names.
  CLSID found{};
  EXPECT_EQ(CLSIDFromProgID(u"ChipDfuServer.Dfu", &found), S_OK);
  EXPECT_EQ(found, CLSID_CDfu);
  // The object can be reached under a name made from its ProgID and one made from its class ID,
  // and each needs a service file of its own.
  for (const std::string& name : {Bus::ProgIdBusName(kIndependentProgId), Bus::ClsidBusName(CLSID_CDfu)}) {
    std::ifstream service(m_scratch / "services" + "/" + name + ".service");
    std::stringstream text;
    text << service.rdbuf();
    // A service file that does not exist reads as empty text and fails here too, so no separate
    // check is needed.
    EXPECT_EQ(text.str(), "[D-BUS Service]\nName=" + name + "\nExec=" VLM_CHIPDFUSERVER "\n");
  }

  // Registering again changes nothing; removing leaves the store as it was (the CLSID key stays).
  const std::string registered = Store();
  // The switches also work with a dash, in another case and as two separate words. The store is
  // written once more even though its content stays the same.
  ASSERT_EQ(Run("-regserver -PerUser"), 0);
  EXPECT_EQ(writes.Of("HKCU.json"), 2);
  EXPECT_EQ(Store(), registered);
  ASSERT_EQ(Run("/UnregServerPerUser"), 0);
  // An exact comparison finds both a key left behind and one removed that belonged to someone
  // else.
  EXPECT_EQ(Store(), before);
  EXPECT_EQ(writes.Of("HKCU.json"), 3);
  // The folder itself must remain, because is_empty throws when its path does not exist.
  EXPECT_TRUE(std::filesystem::is_empty(m_scratch / "services"));
}

// Store covers only the user's classes, so this test looks at single keys in the machine's hive
// instead of comparing snapshots.
TEST_F(RegistrationTest, MachineRegistrationWritesTheMachinesClasses) {
  ASSERT_EQ(Run("/RegServer"), 0);
  const std::u16string clsid = u"Software\\Classes\\CLSID\\" + GuidToString16(CLSID_CDfu);
  EXPECT_EQ(Text(Platform::HKEY_LOCAL_MACHINE, clsid + u"\\LocalServer32"), u"" VLM_CHIPDFUSERVER);
  EXPECT_FALSE(Exists(Platform::HKEY_CURRENT_USER, clsid));
  // HKEY_CLASSES_ROOT is the view through which COM looks up classes, and a machine registration
  // has to appear in it too.
  EXPECT_EQ(Text(Platform::HKEY_CLASSES_ROOT, u"ChipDfuServer.Dfu\\CurVer"), u"ChipDfuServer.Dfu.1");
  ASSERT_EQ(Run("/UnregServer"), 0);
  EXPECT_FALSE(Exists(Platform::HKEY_LOCAL_MACHINE, clsid));
  // The shared CLSID folder stays although the class below it is gone, as other programs keep
  // their classes there.
  EXPECT_TRUE(Exists(Platform::HKEY_LOCAL_MACHINE, u"Software\\Classes\\CLSID"));
  EXPECT_FALSE(Exists(Platform::HKEY_LOCAL_MACHINE, u"Software\\Classes\\ChipDfuServer.Dfu"));
  EXPECT_FALSE(Exists(Platform::HKEY_LOCAL_MACHINE, u"Software\\Classes\\AppID\\ChipDfuServer.EXE"));
  EXPECT_FALSE(Exists(Platform::HKEY_LOCAL_MACHINE, u"Software\\Classes\\TypeLib\\" + GuidToString16(LIBID_ChipDfuServer)));
}

}  // namespace
