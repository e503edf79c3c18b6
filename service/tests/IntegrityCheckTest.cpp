#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "ServiceTestSupport.h"
#include "TestSigning.h"
#include "foundation/FileProductName.h"
#include "foundation/Paths.h"
#include "service/IntegrityCheck.h"
#include "service/InstallerJob.h"
#include "service/OutsideFiles.h"

// What the real product reader finds in this program.
VLM_FILE_VERSION(3, 2, 0, 1);
VLM_FILE_PRODUCT_NAME("Trillo Suite");

namespace {

using namespace ServiceTesting;
using ::testing::HasSubstr;
using ::testing::Not;
using Velmora::InstallerFolders;
using Velmora::IntegrityCheck;
using Velmora::SignerTrust;
using namespace Velmora::Service;

constexpr const char* kSubject = "C=ZZ, S=Nowhere, L=Testville, O=Velmora Test, CN=Velmora Test Signer";
constexpr const char* kIssuer = "C=ZZ, S=Nowhere, L=Testville, O=Velmora Test, CN=Velmora Test CA";

class IntegrityCheckTest : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    PlaceLogConfiguration();
    ASSERT_EQ(LogWriter_init((scratch / "common/Velmora/Trillo3G log4cxx/Trillo.log4cxx").c_str(),
                             (scratch / "common/Velmora/Trillo3G/Logs").c_str(), "Trillo_Update_Service", nullptr,
                             true),
              0);
    std::filesystem::create_directories(folders.downloads);
    authority.AppendPem(trust.caBundle);
  }

  // An installer in the download folder, signed by `signer` (none: unsigned).
  std::string Installer(const std::string& name, const TestIdentity* signer, const std::string& content = "payload") {
    const std::string path = folders.downloads + "/" + name;
    std::ofstream(path) << content;
    if (signer != nullptr) {
      EXPECT_TRUE(signer->Sign(path, path + Velmora::kSignatureSuffix));
    }
    return path;
  }

  // What one check logs from here on, and whether the signature was accepted; "refused" when the
  // installer was not taken at all.
  struct Outcome {
    bool taken = false;
    bool valid = false;
    std::string log;
  };
  Outcome Check(const std::string& path) {
    const std::size_t before = ServiceLog().size();
    Outcome outcome;
    try {
      IntegrityCheck check(path, folders);
      outcome.taken = true;
      outcome.valid = check.ValidateFileSignature(trust);
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "Failed to set permissions.");
    }
    outcome.log = ServiceLog().substr(before);
    return outcome;
  }

  InstallerFolders folders{scratch / "common/Velmora/Trillo3G/Downloads", scratch / "root/UpdateWarden/Installers"};
  SignerTrust trust{scratch / "ca-bundle.crt", {kSubject}, {kIssuer}, ""};
  TestIdentity authority{"Velmora Test CA", nullptr, true};
  TestIdentity signer{"Velmora Test Signer", &authority, false};
};

TEST_F(IntegrityCheckTest, AGoodInstallerIsAcceptedOnItsPrivateCopy) {
  const std::string path = Installer("TrilloSetup.run", &signer);
  IntegrityCheck check(path, folders);
  EXPECT_NE(check.CopyPath(), path);
  EXPECT_EQ(check.CopyPath().rfind(folders.copies + "/", 0), 0u);
  // The copy is the service's: every user may read and run it (an installer program runs as the
  // user in normal mode), nobody else may change it or its folders.
  for (const std::string& path :
       {folders.copies, check.CopyPath().substr(0, check.CopyPath().rfind('/')), check.CopyPath()}) {
    struct stat entry {};
    ASSERT_EQ(stat(path.c_str(), &entry), 0) << path;
    EXPECT_EQ(entry.st_mode & 07777, 0755u) << path;
    EXPECT_EQ(entry.st_uid, geteuid()) << path;
  }
  EXPECT_TRUE(check.ValidateFileSignature(trust));
  const std::string log = ServiceLog();
  EXPECT_THAT(log, HasSubstr("Velmora::IntegrityCheck::ValidateFileSignature - File signature validated."));
  EXPECT_THAT(log, HasSubstr(std::string("Certificate description = ") + kSubject));
  EXPECT_THAT(log, HasSubstr("File signature certificate signer verified."));
  // Changing the original after the check changes nothing of what would be started.
  std::ofstream(path) << "something else";
  EXPECT_EQ(ReadFile(check.CopyPath()), "payload");
  EXPECT_TRUE(check.ValidateFileSignature(trust));
  const std::string copyFolder = check.CopyPath().substr(0, check.CopyPath().rfind('/'));
  EXPECT_TRUE(Check(Installer("Package.DEB", &signer)).valid);
  EXPECT_TRUE(std::filesystem::exists(copyFolder));
}

TEST_F(IntegrityCheckTest, RefusesWhatIsNotTheSuitesSignedInstaller) {
  TestIdentity stranger{"Somebody Else", &authority, false};
  TestIdentity otherAuthority{"Velmora Test CA", nullptr, true};
  TestIdentity lookalike{"Velmora Test Signer", &otherAuthority, false};
  TestIdentity noUsage{"Velmora Test Signer", &authority, false, ""};
  TestIdentity mailOnly{"Velmora Test Signer", &authority, false, "emailProtection"};
  const std::string outside = scratch / "elsewhere";
  std::filesystem::create_directories(outside);
  std::ofstream(outside + "/Evil.run") << "payload";
  ASSERT_TRUE(signer.Sign(outside + "/Evil.run", outside + "/Evil.run.p7s"));
  std::filesystem::create_symlink(outside + "/Evil.run", folders.downloads + "/Linked.run");
  std::filesystem::create_directory_symlink(outside, folders.downloads + "/sub");
  const std::string tampered = Installer("Tampered.run", &signer);
  std::ofstream(tampered, std::ios::app) << " and more";
  const std::string garbage = Installer("Garbage.run", nullptr);
  std::ofstream(garbage + ".p7s") << "not a signature";

  struct Case {
    const char* name;
    std::string path;
    bool taken;
    const char* line;
  } cases[] = {
      {"unsigned", Installer("Unsigned.run", nullptr), true, "No signature found."},
      {"a signature that is none", garbage, true, "No signature found."},
      {"a signer not accepted", Installer("Stranger.run", &stranger), true, "File was not signed by Velmora."},
      {"an accepted name from another authority", Installer("Lookalike.run", &lookalike), true,
       "WinVerifyTrust failed 800b0109"},
      {"changed after signing", tampered, true, "Invalid file signature."},
      {"a signer without a key usage", Installer("NoUsage.run", &noUsage), true, "not for code signing"},
      {"a signer for mail only", Installer("MailOnly.run", &mailOnly), true, "not for code signing"},
      {"outside the download folder", outside + "/Evil.run", false, "not in the download folder"},
      {"a symbolic link", folders.downloads + "/Linked.run", false, "not canonical or holds a link"},
      {"through a linked folder", folders.downloads + "/sub/Evil.run", false, "not canonical or holds a link"},
      {"with dots", folders.downloads + "/../Downloads/Unsigned.run", false, "not canonical or holds a link"},
      {"relative", "Downloads/Unsigned.run", false, "not absolute"},
      {"no installer's extension", Installer("Notes.txt", &signer), false, "no installer's extension"},
      {"missing", folders.downloads + "/Missing.run", false, "not canonical"},
      {"empty", "", false, "not absolute"},
  };
  for (const Case& c : cases) {
    const Outcome outcome = Check(c.path);
    EXPECT_EQ(outcome.taken, c.taken) << c.name;
    EXPECT_FALSE(outcome.valid) << c.name;
    EXPECT_THAT(outcome.log, HasSubstr(c.line)) << c.name;
    EXPECT_THAT(outcome.log, Not(HasSubstr("signer verified"))) << c.name;
  }
  // No copy stays behind.
  EXPECT_TRUE(std::filesystem::is_empty(folders.copies));
}

// With a revocation list configured, a revoked signer is refused and a list that cannot be read
// refuses everything.
TEST_F(IntegrityCheckTest, ARevokedSignerIsRefusedWhenARevocationListIsConfigured) {
  TestIdentity revoked{"Velmora Test Signer", &authority, false};
  const std::string good = Installer("Good.run", &signer);
  const std::string bad = Installer("Revoked.run", &revoked);
  EXPECT_TRUE(Check(bad).valid) << "no list: not checked";
  trust.crlFile = scratch / "revoked.crl";
  authority.WriteRevocationList(trust.crlFile, {&revoked});
  EXPECT_TRUE(Check(good).valid);
  const Outcome refused = Check(bad);
  EXPECT_FALSE(refused.valid);
  EXPECT_THAT(refused.log, Not(HasSubstr("signer verified")));
  trust.crlFile = scratch / "missing.crl";
  EXPECT_THAT(Check(good).log, HasSubstr("The revocation list cannot be read"));
}

TEST_F(IntegrityCheckTest, WithoutItsAuthoritiesNothingIsAccepted) {
  const std::string path = Installer("TrilloSetup.run", &signer);
  trust.caBundle = scratch / "missing.crt";
  EXPECT_THAT(Check(path).log, HasSubstr("Cannot be validated by amy trust provider on this machine."));
  trust.caBundle = scratch / "ca-bundle.crt";
  trust.issuers = {"C=ZZ, CN=Another Issuer"};
  EXPECT_THAT(Check(path).log, HasSubstr("File was not signed by Velmora."));
}

TEST(InstallRequestTest, ReadsThreeFieldsSeparatedByBars) {
  struct Case {
    const char* text;
    const char* user;
    const char* mode;
    const char* path;
  } cases[] = {
      {"anna|silent|/d/Setup.run", "anna", "silent", "/d/Setup.run"},
      {"anna|silent|/d/Setup.run\n", "anna", "silent", "/d/Setup.run\n"},
      {"anna||/d/Setup.run|more", "anna", "", "/d/Setup.run"},
      {"anna|normal", "anna", "normal", ""},
      {"anna|", "anna", "", ""},
      {"", "", "", ""},
      {"|||", "", "", ""},
  };
  for (const Case& c : cases) {
    const InstallRequest request = ParseInstallRequest(c.text);
    EXPECT_EQ(request.user, c.user) << c.text;
    EXPECT_EQ(request.mode, c.mode) << c.text;
    EXPECT_EQ(request.path, c.path) << c.text;
  }
}

TEST(InstallRequestTest, ANewerVersionIsDecidedByItsFirstDifferingPart) {
  const auto record = [](std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d) {
    ProductRecord product;
    product.version = {a, b, c, d};
    return product;
  };
  EXPECT_TRUE(IsNewer(record(2, 0, 0, 0), record(1, 9, 9, 9)));
  EXPECT_TRUE(IsNewer(record(1, 2, 3, 5), record(1, 2, 3, 4)));
  EXPECT_FALSE(IsNewer(record(1, 2, 3, 4), record(1, 2, 3, 4)));
  EXPECT_FALSE(IsNewer(record(1, 2, 3, 0), record(1, 2, 3, 1)));
  EXPECT_FALSE(IsNewer(record(-1, 0, 0, 0), record(0, 0, 0, 0)));
}

// Records what the installer job starts; products as the test says.
class RecordingInstaller : public InstallerActions {
 public:
  std::optional<std::string> request;
  uid_t requestOwner = 0;
  ProductRecord running, update;
  bool startSucceeds = true;
  struct Start {
    bool silent;
    std::string program;
    std::vector<std::string> arguments;
    std::string user;
    bool copyExists;
  };
  std::vector<Start> starts;
  int pauses = 0;

  bool TakeRequest(std::string& text, uid_t& owner) override {
    if (!request) return false;
    text = *request;
    owner = requestOwner;
    request.reset();
    return true;
  }
  std::string UserName(uid_t uid) override { return uid == 4242 ? "anna" : uid == 4343 ? "ben" : ""; }
  bool InstallPackage(const std::string& copy, const std::optional<std::string>& user) override {
    starts.push_back({!user, "package", {copy}, user.value_or(""), std::filesystem::exists(copy)});
    return startSucceeds;
  }
  ProductRecord RunningProduct() override { return running; }
  ProductRecord ProductOf(const std::string&, Velmora::InstallerKind) override { return update; }
  bool StartSilently(const std::string& program, const std::vector<std::string>& arguments) override {
    starts.push_back({true, program, arguments, "", Exists(program, arguments)});
    return startSucceeds;
  }
  bool StartAsUser(const std::string& program, const std::vector<std::string>& arguments,
                   const std::string& user) override {
    starts.push_back({false, program, arguments, user, Exists(program, arguments)});
    return startSucceeds;
  }
  void Pause(std::chrono::milliseconds) override { ++pauses; }

 private:
  static bool Exists(const std::string& program, const std::vector<std::string>&) { return std::filesystem::exists(program); }
};

class InstallerJobTest : public IntegrityCheckTest {
 protected:
  void SetUp() override {
    IntegrityCheckTest::SetUp();
    settings.trust = trust;
    settings.folders = folders;
    settings.productName = "Trillo Suite";
    settings.packageName = "trillo-suite";
    actions.running.version = {3, 1, 0, 7};
    actions.running.name = "Trillo Suite";
    actions.update.version = {3, 2, 0, 0};
    actions.update.name = "Trillo Suite";
  }
  // One pass over `request`: what it logged.
  std::string Pass(const std::string& request, bool expectPause) {
    const std::size_t before = ServiceLog().size();
    actions.request = request;
    EXPECT_EQ(InstallerPass(actions, settings), expectPause) << request;
    return ServiceLog().substr(before);
  }
  InstallerSettings settings;
  RecordingInstaller actions;
};

TEST_F(InstallerJobTest, AGoodInstallerIsStartedFromItsCopyWithItsArguments) {
  const std::string program = Installer("TrilloSetup.run", &signer);
  const std::string package = Installer("trillo.deb", &signer);
  EXPECT_THAT(Pass("anna|silent|" + program, true),
              HasSubstr("Velmora Update Service, detected pending installation path:" + folders.copies));
  Pass("anna|normal|" + program, true);
  actions.update.name = "trillo-suite";  // a package carries the package name
  Pass("anna|silent|" + package, true);
  Pass("anna|normal|" + package, true);
  ASSERT_EQ(actions.starts.size(), 4u);
  const auto& silent = actions.starts[0];
  EXPECT_TRUE(silent.silent);
  EXPECT_EQ(silent.program.rfind(folders.copies + "/", 0), 0u);
  EXPECT_THAT(silent.program, ::testing::EndsWith("/TrilloSetup.run"));
  EXPECT_EQ(silent.arguments, (std::vector<std::string>{"/Quiet", "/norestart", "SilentLaunch=1"}));
  EXPECT_TRUE(silent.copyExists);
  const auto& normal = actions.starts[1];
  EXPECT_FALSE(normal.silent);
  EXPECT_EQ(normal.user, "anna");
  EXPECT_TRUE(normal.arguments.empty());
  // A package is installed by root in either mode; in normal mode its user hears of it.
  for (const std::size_t index : {2u, 3u}) {
    const auto& deb = actions.starts[index];
    EXPECT_EQ(deb.program, "package");
    ASSERT_EQ(deb.arguments.size(), 1u);
    EXPECT_EQ(deb.arguments[0].rfind(folders.copies + "/", 0), 0u);
    EXPECT_TRUE(deb.copyExists);
    EXPECT_EQ(deb.silent, index == 2);
    EXPECT_EQ(deb.user, index == 2 ? "" : "anna");
  }
  EXPECT_EQ(actions.pauses, 4);
  EXPECT_THAT(ServiceLog(), HasSubstr("Velmora Update Service: Process has been started."));
  // The copies stay for the installers until the service's next start.
  EXPECT_TRUE(std::filesystem::exists(silent.program));
  RemoveInstallerCopies(folders);
  EXPECT_TRUE(std::filesystem::is_empty(folders.copies));
}

TEST_F(InstallerJobTest, RefusedRequestsStartNothing) {
  TestIdentity stranger{"Somebody Else", &authority, false};
  const std::string good = Installer("TrilloSetup.run", &signer);
  std::filesystem::create_symlink(good, folders.downloads + "/Linked.run");
  const std::string outside = scratch / "Setup.run";
  std::ofstream(outside) << "payload";
  struct Case {
    const char* name;
    std::string request;
    std::function<void()> arrange;
    const char* line;
  } cases[] = {
      {"unsigned", "anna|silent|" + Installer("Unsigned.run", nullptr), {}, "Installer file is not valid."},
      {"a wrong signer", "anna|silent|" + Installer("Stranger.run", &stranger), {}, "Installer file is not valid."},
      {"an equal version", "anna|silent|" + good, [&] { actions.update.version = actions.running.version; },
       "Update file is older than current product."},
      {"an older version", "anna|silent|" + good, [&] { actions.update.version = {3, 1, 0, 6}; },
       "Update file is older than current product."},
      {"another product", "anna|silent|" + good, [&] { actions.update.name = "Something"; },
       "Invalid product name: Something"},
      {"outside the download folder", "anna|silent|" + outside, {}, "Cannot lock installer file."},
      {"a symbolic link", "anna|silent|" + folders.downloads + "/Linked.run", {}, "Cannot lock installer file."},
      {"a line end after the path", "anna|silent|" + good + "\n", {}, "Cannot lock installer file."},
      {"fewer than three fields", "anna|silent", {}, "Cannot lock installer file."},
  };
  for (const Case& c : cases) {
    actions.update.version = {3, 2, 0, 0};
    actions.update.name = "Trillo Suite";
    if (c.arrange) c.arrange();
    EXPECT_THAT(Pass(c.request, false), HasSubstr(c.line)) << c.name;
  }
  EXPECT_TRUE(actions.starts.empty());
  EXPECT_TRUE(std::filesystem::is_empty(folders.copies));
  // A package version that is not numeric raises out of the product step: caught, nothing started.
  struct NotNumeric : RecordingInstaller {
    ProductRecord ProductOf(const std::string&, Velmora::InstallerKind) override {
      throw std::runtime_error("version part is not a number");
    }
  } raising;
  raising.request = "anna|silent|" + good;
  const std::size_t before = ServiceLog().size();
  EXPECT_FALSE(InstallerPass(raising, settings));
  EXPECT_THAT(ServiceLog().substr(before), HasSubstr("Cannot lock installer file."));
  EXPECT_TRUE(raising.starts.empty());
  // No request: the job pauses.
  EXPECT_TRUE(InstallerPass(actions, settings));
}

// A user's request may start an installer on that user's own desktop only; root's may name anyone.
// A start that fails is said to have failed.
TEST_F(InstallerJobTest, AUsersRequestMayNameOnlyThatUserAndAFailedStartIsNoSuccess) {
  const std::string program = Installer("TrilloSetup.run", &signer);
  struct Case {
    uid_t owner;
    const char* user;
    bool started;
  } cases[] = {
      {4242, "anna", true}, {4242, "ANNA", true}, {0, "ben", true},
      {4242, "ben", false}, {4343, "anna", false}, {4242, "", false}, {5000, "nobody", false},
  };
  for (const Case& c : cases) {
    actions.starts.clear();
    actions.requestOwner = c.owner;
    const std::string log = Pass(std::string(c.user) + "|normal|" + program, c.started);
    EXPECT_EQ(actions.starts.size(), c.started ? 1u : 0u) << c.owner << " " << c.user;
    if (!c.started) {
      EXPECT_THAT(log, HasSubstr("names another user: " + std::string(c.user))) << c.owner;
    }
  }
  RemoveInstallerCopies(folders);
  actions.requestOwner = 0;
  actions.startSucceeds = false;
  const std::string log = Pass("anna|silent|" + program, true);
  EXPECT_THAT(log, HasSubstr("the installer could not be started"));
  EXPECT_THAT(log, Not(HasSubstr("Process has been started.")));
  EXPECT_TRUE(std::filesystem::is_empty(folders.copies)) << "the copy of an installer that did not start goes";
}

// A program's product-name note and a package's name are two settings; the package name follows
// from the product name when it is not set.
TEST_F(InstallerJobTest, AProgramCarriesTheProductNameAndAPackageThePackageName) {
  const std::string program = Installer("TrilloSetup.run", &signer);
  const std::string package = Installer("trillo.deb", &signer);
  actions.update.name = "trillo-suite";
  EXPECT_THAT(Pass("anna|silent|" + program, false), HasSubstr("Invalid product name: trillo-suite"));
  actions.update.name = "Trillo Suite";
  EXPECT_THAT(Pass("anna|silent|" + package, false), HasSubstr("Invalid product name: Trillo Suite"));
  EXPECT_TRUE(actions.starts.empty());
  const std::pair<const char*, const char*> names[] = {
      {"Trillo Suite", "trillo-suite"}, {"  Trillo  Suite 3 ", "trillo-suite-3"}, {"Trillo+Plus.X", "trillo+plus.x"},
      {"Tr\xc3\xaello_Suite", "tr-llo-suite"}, {"", ""}};
  for (const auto& [product, expected] : names) EXPECT_EQ(PackageNameFor(product), expected) << product;
}

TEST_F(InstallerJobTest, ProductsAreReadFromTheProgramsNotesAndThePackagesControlFields) {
  SystemInstallerActions system;
  const ProductRecord program = system.ProductOf("/proc/self/exe", Velmora::InstallerKind::Program);
  EXPECT_EQ(program.name, "Trillo Suite");
  EXPECT_EQ(program.version, (std::array<std::int32_t, 4>{3, 2, 0, 1}));
  std::ofstream(scratch / "text.run") << "no notes";
  const ProductRecord none = system.ProductOf(scratch / "text.run", Velmora::InstallerKind::Program);
  EXPECT_EQ(none.name, "");
  EXPECT_EQ(none.version, (std::array<std::int32_t, 4>{}));
  // A package built here with dpkg-deb.
  const auto package = [&](const std::string& name, const std::string& version) {
    const std::string root = scratch / ("package-" + name);
    std::filesystem::create_directories(root + "/DEBIAN");
    std::ofstream(root + "/DEBIAN/control") << "Package: " << name << "\nVersion: " << version
                                            << "\nArchitecture: all\nMaintainer: Test <test@example.invalid>\n"
                                               "Description: test package\n";
    const std::string deb = scratch / (name + ".deb");
    const std::string command = "dpkg-deb --root-owner-group --build '" + root + "' '" + deb + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return deb;
  };
  const ProductRecord deb = system.ProductOf(package("trillo-suite", "3.4.5-2"), Velmora::InstallerKind::Package);
  EXPECT_EQ(deb.name, "trillo-suite");
  EXPECT_EQ(deb.version, (std::array<std::int32_t, 4>{3, 4, 5, 0}));
  EXPECT_THROW(system.ProductOf(package("odd", "1.x2.3"), Velmora::InstallerKind::Package), std::runtime_error);
  EXPECT_EQ(system.ProductOf(scratch / "missing.deb", Velmora::InstallerKind::Package).name, "");
}

TEST_F(InstallerJobTest, ARequestIsConsumedAndReadOnlyFromTheConsolesUserOrRoot) {
  ASSERT_TRUE(PrepareServiceDataFolder());
  SystemInstallerActions system;
  std::string text;
  uid_t owner = 77;
  EXPECT_FALSE(system.TakeRequest(text, owner));
  std::ofstream(InstallRequestPath()) << "anna|silent|/x.run";
  EXPECT_TRUE(system.TakeRequest(text, owner));
  EXPECT_EQ(text, "anna|silent|/x.run");
  EXPECT_EQ(owner, geteuid());
  EXPECT_FALSE(std::filesystem::exists(InstallRequestPath()));
  if (geteuid() != 0) return;  // giving the file to another user needs root
  std::ofstream(InstallRequestPath()) << "anna|silent|/x.run";
  ASSERT_EQ(chown(InstallRequestPath().c_str(), 4242, 4242), 0);
  EXPECT_FALSE(system.TakeRequest(text, owner));
  EXPECT_FALSE(std::filesystem::exists(InstallRequestPath()));
  EXPECT_THAT(ServiceLog(), HasSubstr("owned by a user who is not at the console"));
}

}  // namespace
