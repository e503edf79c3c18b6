// A test authority and its code signer that the update service's settings trust, and installers
// they sign in the suite's download folder.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "TestSigning.h"
#include "service/InstallerJob.h"
#include "service/IntegrityCheck.h"
#include "service/OutsideFiles.h"

namespace ServiceTesting {

inline constexpr const char* kSignerSubject = "C=ZZ, S=Nowhere, L=Testville, O=Velmora Test, CN=Velmora Test Signer";
inline constexpr const char* kSignerIssuer = "C=ZZ, S=Nowhere, L=Testville, O=Velmora Test, CN=Velmora Test CA";

struct TrustedSigner {
  // The authority's bundle in `folder` and the service's settings (in the all-users folder of
  // the environment) naming it, the signer and the product "Trillo Suite".
  void Trust(const std::string& folder) const {
    authority.AppendPem(folder + "/ca-bundle.crt");
    const std::string settings = Velmora::Service::InstallerSettingsPath();
    std::filesystem::create_directories(std::filesystem::path(settings).parent_path());
    std::ofstream(settings)
        << R"({"caBundle": ")" << folder << R"(/ca-bundle.crt", "signerSubjects": [")" << kSignerSubject
        << R"("], "signerIssuers": [")" << kSignerIssuer << R"("], "productName": "Trillo Suite"})";
  }
  // `content` as a signed installer in the download folder.
  std::string Installer(const std::string& name, const std::string& content) const {
    const std::string path = Velmora::Service::ServiceDataFolder() + "/Downloads/" + name;
    std::ofstream(path, std::ios::binary) << content;
    EXPECT_TRUE(signer.Sign(path, path + Velmora::kSignatureSuffix));
    return path;
  }
  // A copy of the built installer program `built` as a signed installer.
  std::string InstallerFrom(const char* built, const std::string& name) const {
    std::ifstream in(built, std::ios::binary);
    return Installer(name, std::string(std::istreambuf_iterator<char>(in), {}));
  }

  TestIdentity authority{"Velmora Test CA", nullptr, true};
  TestIdentity signer{"Velmora Test Signer", &authority, false};
};

}  // namespace ServiceTesting
