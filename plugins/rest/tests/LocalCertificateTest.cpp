#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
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

TEST_F(LocalCertificateTest, ExpiredCertificateIsReplaced) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> old(X509_new(), X509_free);
  X509_gmtime_adj(X509_getm_notBefore(old.get()), -7200);
  X509_gmtime_adj(X509_getm_notAfter(old.get()), -3600);
  X509_set_pubkey(old.get(), key.get());
  ASSERT_GT(X509_sign(old.get(), key.get(), EVP_sha256()), 0);
  mkdir((folder + "/keys").c_str(), 0700);
  std::FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  PEM_write_X509(file, old.get());
  std::fclose(file);
  const std::string expired = ReadFile(path);

  EnsureLocalCertificate(path);
  EXPECT_NE(ReadFile(path), expired);
  EXPECT_EQ(ModeOf(path), 0600u);
}

TEST_F(LocalCertificateTest, UnusableFilesAreReportedAndKept) {
  mkdir((folder + "/keys").c_str(), 0700);
  WriteFile(path, "not a certificate");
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
  options.readTimeout = std::chrono::milliseconds(300);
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
