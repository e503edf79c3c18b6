#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "ServiceTestSupport.h"
#include "TestSigning.h"
#include "service/IntegrityCheck.h"

namespace {

using namespace ServiceTesting;
using ::testing::HasSubstr;
using ::testing::Not;
using Velmora::InstallerFolders;
using Velmora::IntegrityCheck;
using Velmora::SignerTrust;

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
  SignerTrust trust{scratch / "ca-bundle.crt", {kSubject}, {kIssuer}};
  TestIdentity authority{"Velmora Test CA", nullptr, true};
  TestIdentity signer{"Velmora Test Signer", &authority, false};
};

TEST_F(IntegrityCheckTest, AGoodInstallerIsAcceptedOnItsPrivateCopy) {
  const std::string path = Installer("TrilloSetup.run", &signer);
  IntegrityCheck check(path, folders);
  EXPECT_NE(check.CopyPath(), path);
  EXPECT_EQ(check.CopyPath().rfind(folders.copies + "/", 0), 0u);
  struct stat folder {};
  ASSERT_EQ(stat(folders.copies.c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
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

TEST_F(IntegrityCheckTest, WithoutItsAuthoritiesNothingIsAccepted) {
  const std::string path = Installer("TrilloSetup.run", &signer);
  trust.caBundle = scratch / "missing.crt";
  EXPECT_THAT(Check(path).log, HasSubstr("Cannot be validated by amy trust provider on this machine."));
  trust.caBundle = scratch / "ca-bundle.crt";
  trust.issuers = {"C=ZZ, CN=Another Issuer"};
  EXPECT_THAT(Check(path).log, HasSubstr("File was not signed by Velmora."));
}

}  // namespace
