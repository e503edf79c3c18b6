#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include "TestClient.h"
#include "rest/HttpListener.h"
#include "rest/LocalCertificate.h"
#include "rest/WebServiceHandler.h"

namespace Velmora::Rest {
namespace {

using Testing::Fetch;
using Testing::Fetched;
using Testing::ModeOf;
using Testing::ReadFile;
using Testing::ScopedVariable;

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Writes a self-signed certificate valid from `fromSeconds` to `untilSeconds` (from now), a CA
// when `ca`, into `path` with mode 0600, replacing what was there.
void WriteOwnCertificate(const std::string& path, long fromSeconds, long untilSeconds, bool ca) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> certificate(X509_new(), X509_free);
  X509_set_version(certificate.get(), 2);
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), fromSeconds);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), untilSeconds);
  X509_set_pubkey(certificate.get(), key.get());
  if (ca) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, certificate.get(), certificate.get(), nullptr, nullptr, 0);
    X509_EXTENSION* constraints = X509V3_EXT_conf_nid(nullptr, &context, NID_basic_constraints, "critical,CA:TRUE");
    X509_add_ext(certificate.get(), constraints, -1);
    X509_EXTENSION_free(constraints);
  }
  ASSERT_GT(X509_sign(certificate.get(), key.get(), EVP_sha256()), 0);
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::filesystem::remove(path);
  std::FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  PEM_write_X509(file, certificate.get());
  std::fclose(file);
  chmod(path.c_str(), 0600);
}

class LocalCertificateTest : public ::testing::Test {
 protected:
  Testing::ScratchFolder scratch{"rest-cert"};
  std::string folder = scratch.path();
  std::string path = folder + "/keys/vlmlocalcert.pem";
};

TEST_F(LocalCertificateTest, MadeOnceWithPrivateModes) {
  EnsureLocalCertificate(path);
  const std::string first = ReadFile(path);
  EXPECT_NE(first.find("-----BEGIN CERTIFICATE-----"), std::string::npos);
  EXPECT_NE(first.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(folder + "/keys"), 0700u);

  EnsureLocalCertificate(path);
  EXPECT_EQ(ReadFile(path), first) << "a valid certificate is kept";
}

// The certificate of a PEM file.
std::unique_ptr<X509, decltype(&X509_free)> CertificateOf(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  X509* certificate = file ? PEM_read_X509(file, nullptr, nullptr, nullptr) : nullptr;
  if (file) std::fclose(file);
  return {certificate, X509_free};
}

TEST_F(LocalCertificateTest, TheCertificateServesLocalhostOnlyAndSignsNoOther) {
  EnsureLocalCertificate(path);
  const auto certificate = CertificateOf(path);
  ASSERT_TRUE(certificate);
  EXPECT_EQ(X509_check_ca(certificate.get()), 0) << "no CA of any kind";
  EXPECT_EQ(X509_check_purpose(certificate.get(), X509_PURPOSE_SSL_SERVER, 0), 1);
  EXPECT_EQ(X509_get_extended_key_usage(certificate.get()), static_cast<std::uint32_t>(XKU_SSL_SERVER));
  EXPECT_EQ(X509_get_key_usage(certificate.get()) & KU_KEY_CERT_SIGN, 0u);
  EXPECT_EQ(X509_check_host(certificate.get(), "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(certificate.get(), "127.0.0.1", 0), 1);
  EXPECT_NE(X509_check_host(certificate.get(), "example.org", 0, 0, nullptr), 1);
}

TEST_F(LocalCertificateTest, AFileThatOthersCouldHaveWrittenOrReadIsMadeAnew) {
  EnsureLocalCertificate(path);
  const std::string mine = ReadFile(path);
  // Readable by others: its key may be known.
  chmod(path.c_str(), 0644);
  EnsureLocalCertificate(path);
  const std::string remade = ReadFile(path);
  EXPECT_NE(remade, mine);
  EXPECT_EQ(ModeOf(path), 0600u);
  // A link, to a file that must stay as it is.
  const std::string target = folder + "/elsewhere.pem";
  WriteFile(target, remade);
  std::filesystem::remove(path);
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
  EnsureLocalCertificate(path);
  EXPECT_FALSE(std::filesystem::is_symlink(path));
  EXPECT_NE(ReadFile(path), remade);
  EXPECT_EQ(ReadFile(target), remade);
  // An older certificate that was a CA.
  WriteOwnCertificate(path, -7200, 7200, true);
  const std::string old = ReadFile(path);
  EnsureLocalCertificate(path);
  EXPECT_NE(ReadFile(path), old);
  EXPECT_EQ(X509_check_ca(CertificateOf(path).get()), 0);
}

TEST_F(LocalCertificateTest, ExpiredCertificateIsReplaced) {
  WriteOwnCertificate(path, -7200, -3600, false);
  const std::string expired = ReadFile(path);

  EnsureLocalCertificate(path);
  EXPECT_NE(ReadFile(path), expired);
  EXPECT_EQ(ModeOf(path), 0600u);
}

TEST_F(LocalCertificateTest, UnusableFilesAreReportedAndKept) {
  mkdir((folder + "/keys").c_str(), 0700);
  WriteFile(path, "not a certificate");
  chmod(path.c_str(), 0600);
  EXPECT_THROW(EnsureLocalCertificate(path), std::runtime_error);
  EXPECT_EQ(ReadFile(path), "not a certificate");
  EXPECT_THROW(EnsureLocalCertificate("relative/vlmlocalcert.pem"), std::runtime_error);

  HttpListener listener;
  EXPECT_THROW(listener.useTls(path), std::runtime_error);
  EXPECT_THROW(listener.useTls(folder + "/missing.pem"), std::runtime_error);
  EXPECT_FALSE(listener.isSecure());
}

TEST_F(LocalCertificateTest, DefaultPath) {
  {
    ScopedVariable moved(kCertificatePathVariable, path.c_str());
    EXPECT_EQ(DefaultCertificatePath(), path);
  }
  {
    ScopedVariable relative(kCertificatePathVariable, "vlmlocalcert.pem");
    EXPECT_THROW(DefaultCertificatePath(), std::runtime_error) << "never from the current directory";
  }
  ScopedVariable unset(kCertificatePathVariable, nullptr);
  ScopedVariable data("XDG_DATA_HOME", folder.c_str());
  const std::string standard = DefaultCertificatePath();
  EXPECT_EQ(standard.rfind(folder + "/", 0), 0u) << standard;
  EXPECT_EQ(standard.substr(standard.size() - 17), "/vlmlocalcert.pem");
}

class Hello final : public CWebServiceHandler {
 public:
  Hello() : CWebServiceHandler("/Trillo") {
    servicePath += "/Hello";
    handlerTable = kTable;
  }

 private:
  static void Say(const HttpRequest& request, HttpConnection& connection) {
    sendResponse(request, connection, request.secure ? "{\"tls\":true}\n" : "{\"tls\":false}\n");
  }
  static const HandlerTableEntry kTable[];
};
const HandlerTableEntry Hello::kTable[] = {{"Say", &Hello::Say}, {"", nullptr}};

TEST_F(LocalCertificateTest, HttpsWithTheGeneratedCertificate) {
  EnsureLocalCertificate(path);
  HttpListenerOptions options;
  // Short enough for the silent client below, long enough for a loaded machine's handshakes.
  options.readTimeout = std::chrono::milliseconds(1000);
  HttpListener secure(options);
  HttpListener plain(options);
  Hello service;
  secure.setEndpoint("127.0.0.1", 0);
  secure.useTls(path);
  EXPECT_TRUE(secure.isSecure());
  plain.setEndpoint("127.0.0.1", 0);
  for (HttpListener* listener : {&secure, &plain}) {
    service.addHandlerToServer(*listener);
    listener->start();
  }
  const std::string securePort = std::to_string(secure.port());
  const std::string resolve = "localhost:" + securePort + ":127.0.0.1";

  const auto trusting = [this](CURL* curl) { curl_easy_setopt(curl, CURLOPT_CAINFO, path.c_str()); };
  const Fetched byAddress = Fetch("https://127.0.0.1:" + securePort + "/Trillo/Hello/Say", trusting);
  EXPECT_EQ(byAddress.code, CURLE_OK) << curl_easy_strerror(byAddress.code);
  EXPECT_EQ(byAddress.status, 200);
  EXPECT_EQ(byAddress.body, "{\"tls\":true}\n");

  curl_slist* resolveList = curl_slist_append(nullptr, resolve.c_str());
  const Fetched byName = Fetch("https://localhost:" + securePort + "/Trillo/Hello/Say", [&](CURL* curl) {
    trusting(curl);
    curl_easy_setopt(curl, CURLOPT_RESOLVE, resolveList);
  });
  curl_slist_free_all(resolveList);
  EXPECT_EQ(byName.code, CURLE_OK) << curl_easy_strerror(byName.code);
  EXPECT_EQ(byName.status, 200);

  // Not trusted: verification fails rather than being switched off.
  const Fetched untrusted = Fetch("https://127.0.0.1:" + securePort + "/Trillo/Hello/Say", [this](CURL* curl) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, (folder + "/none.pem").c_str());
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  });
  EXPECT_NE(untrusted.code, CURLE_OK);

  // The same resource on the plain listener; a plain request to the TLS port gets nothing.
  EXPECT_EQ(Fetch("http://127.0.0.1:" + std::to_string(plain.port()) + "/Trillo/Hello/Say").body, "{\"tls\":false}\n");
  EXPECT_NE(Fetch("http://127.0.0.1:" + securePort + "/Trillo/Hello/Say").status, 200);

  // A client that never starts the handshake is dropped after the read time-out.
  const auto silent = Testing::RawExchange(secure.port(), "");
  EXPECT_TRUE(silent.closed);
  EXPECT_EQ(silent.data, "");
  EXPECT_EQ(Fetch("https://127.0.0.1:" + securePort + "/Trillo/Hello/Say", trusting).status, 200);
}

}  // namespace
}  // namespace Velmora::Rest
