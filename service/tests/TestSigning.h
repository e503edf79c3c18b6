// Certificate authorities, signers and detached CMS signatures made at test time (nothing is
// kept in the source).
#pragma once

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>

namespace ServiceTesting {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateFree {
  void operator()(X509* certificate) const { X509_free(certificate); }
};

// A key and its certificate; `issuer` null makes a self-signed authority.
class TestIdentity {
 public:
  TestIdentity(const std::string& commonName, const TestIdentity* issuer, bool authority)
      : key_(EVP_EC_gen("P-256")), certificate_(X509_new()) {
    X509* certificate = certificate_.get();
    X509_set_version(certificate, 2);
    static long serial = 1;
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), ++serial);
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 3600L * 24 * 30);
    X509_NAME* name = X509_get_subject_name(certificate);
    const auto add = [name](const char* field, const std::string& value) {
      X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.c_str()), -1,
                                 -1, 0);
    };
    add("C", "ZZ");
    add("ST", "Nowhere");
    add("L", "Testville");
    add("O", "Velmora Test");
    add("CN", commonName);
    X509_set_issuer_name(certificate, issuer != nullptr ? X509_get_subject_name(issuer->certificate()) : name);
    X509_set_pubkey(certificate, key_.get());
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer != nullptr ? issuer->certificate() : certificate, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* constraints =
        X509V3_EXT_conf_nid(nullptr, &context, NID_basic_constraints, authority ? "critical,CA:TRUE" : "CA:FALSE");
    X509_add_ext(certificate, constraints, -1);
    X509_EXTENSION_free(constraints);
    X509_sign(certificate, issuer != nullptr ? issuer->key() : key_.get(), EVP_sha256());
  }

  EVP_PKEY* key() const { return key_.get(); }
  X509* certificate() const { return certificate_.get(); }

  // The certificate as PEM, appended to `path`.
  void AppendPem(const std::string& path) const {
    BIO* file = BIO_new_file(path.c_str(), "ab");
    PEM_write_bio_X509(file, certificate());
    BIO_free(file);
  }

  // A detached DER signature of the file at `path`, written to `signaturePath`.
  bool Sign(const std::string& path, const std::string& signaturePath) const {
    BIO* content = BIO_new_file(path.c_str(), "rb");
    CMS_ContentInfo* cms = CMS_sign(certificate(), key(), nullptr, content, CMS_DETACHED | CMS_BINARY);
    BIO_free(content);
    if (cms == nullptr) return false;
    BIO* out = BIO_new_file(signaturePath.c_str(), "wb");
    const bool written = i2d_CMS_bio(out, cms) == 1;
    BIO_free(out);
    CMS_ContentInfo_free(cms);
    return written;
  }

 private:
  std::unique_ptr<EVP_PKEY, KeyFree> key_;
  std::unique_ptr<X509, CertificateFree> certificate_;
};

}  // namespace ServiceTesting
