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
#include <vector>

namespace ServiceTesting {

// Lets unique_ptr release the key through OpenSSL, which counts references; a plain delete cannot
// free this opaque type.
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateFree {
  void operator()(X509* certificate) const { X509_free(certificate); }
};

// A key and its certificate; `issuer` null makes a self-signed authority. A signer's certificate
// names `keyUsage` as its extended key usage (none when empty).
class TestIdentity {
 public:
  // The issuer must be fully built first, since its name and key are used here, but no pointer to
  // it is kept afterwards.
  TestIdentity(const std::string& commonName, const TestIdentity* issuer, bool authority,
               const std::string& keyUsage = "codeSigning")
      : key_(EVP_EC_gen("P-256")), certificate_(X509_new()) {
    X509* certificate = certificate_.get();
    // The field counts from zero, so 2 means X.509 version 3, which extensions require.
    X509_set_version(certificate, 2);
    static long serial = 1;
    // The counter is shared by the whole process and raised before use: the first identity gets 2,
    // the next 3. Distinct serials let a revocation list name one certificate.
    serial_ = ++serial;
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial_);
    // Starting an hour in the past keeps the certificate valid despite small clock differences; it
    // ends 30 days from now.
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 3600L * 24 * 30);
    X509_NAME* name = X509_get_subject_name(certificate);
    // The -1 for the position appends each field, so the order of the calls is the order within
    // the subject name.
    const auto add = [name](const char* field, const std::string& value) {
      X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.c_str()), -1,
                                 -1, 0);
    };
    add("C", "ZZ");
    add("ST", "Nowhere");
    add("L", "Testville");
    add("O", "Velmora Test");
    add("CN", commonName);
    // This copies the name, so a self-signed certificate must have its subject complete by now.
    X509_set_issuer_name(certificate, issuer != nullptr ? X509_get_subject_name(issuer->certificate()) : name);
    X509_set_pubkey(certificate, key_.get());
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer != nullptr ? issuer->certificate() : certificate, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* constraints =
        X509V3_EXT_conf_nid(nullptr, &context, NID_basic_constraints, authority ? "critical,CA:TRUE" : "CA:FALSE");
    // The certificate receives a copy, so the extension is still freed here.
    X509_add_ext(certificate, constraints, -1);
    X509_EXTENSION_free(constraints);
    // An authority ignores keyUsage, even the default value.
    if (!authority && !keyUsage.empty()) {
      X509_EXTENSION* usage = X509V3_EXT_conf_nid(nullptr, &context, NID_ext_key_usage, keyUsage.c_str());
      X509_add_ext(certificate, usage, -1);
      X509_EXTENSION_free(usage);
    }
    // Signing comes last because the signature covers the fields and extensions set above; a later
    // change would invalidate it.
    X509_sign(certificate, issuer != nullptr ? issuer->key() : key_.get(), EVP_sha256());
  }

  EVP_PKEY* key() const { return key_.get(); }
  X509* certificate() const { return certificate_.get(); }

  // The certificate as PEM, appended to `path`.
  void AppendPem(const std::string& path) const {
    // Append mode lets several authorities share one bundle file.
    BIO* file = BIO_new_file(path.c_str(), "ab");
    PEM_write_bio_X509(file, certificate());
    BIO_free(file);
  }

  // This authority's revocation list naming `revoked` (PEM), written to `path`.
  void WriteRevocationList(const std::string& path, const std::vector<const TestIdentity*>& revoked) const {
    X509_CRL* list = X509_CRL_new();
    X509_CRL_set_version(list, 1);
    X509_CRL_set_issuer_name(list, X509_get_subject_name(certificate()));
    // A minute in the past, so that the list is already in force when it is checked.
    ASN1_TIME* now = X509_gmtime_adj(nullptr, -60);
    ASN1_TIME* next = X509_gmtime_adj(nullptr, 3600L * 24);
    X509_CRL_set1_lastUpdate(list, now);
    X509_CRL_set1_nextUpdate(list, next);
    for (const TestIdentity* identity : revoked) {
      X509_REVOKED* entry = X509_REVOKED_new();
      ASN1_INTEGER* serial = ASN1_INTEGER_new();
      // An entry holds only the serial, which counts relative to the list's issuer, so the revoked
      // identities should be ones this authority issued.
      ASN1_INTEGER_set(serial, identity->serial_);
      X509_REVOKED_set_serialNumber(entry, serial);
      X509_REVOKED_set_revocationDate(entry, now);
      // The list takes ownership of the entry, which is therefore not freed here; the serial was
      // copied and is.
      X509_CRL_add0_revoked(list, entry);
      ASN1_INTEGER_free(serial);
    }
    // Sorting orders the entries by serial and has to precede the signature over them.
    X509_CRL_sort(list);
    X509_CRL_sign(list, key(), EVP_sha256());
    BIO* file = BIO_new_file(path.c_str(), "wb");
    PEM_write_bio_X509_CRL(file, list);
    BIO_free(file);
    ASN1_TIME_free(now);
    ASN1_TIME_free(next);
    X509_CRL_free(list);
  }

  // A detached DER signature of the file at `path`, written to `signaturePath`.
  bool Sign(const std::string& path, const std::string& signaturePath) const {
    BIO* content = BIO_new_file(path.c_str(), "rb");
    // CMS_DETACHED leaves the content out of the signature. CMS_BINARY hashes the bytes as they
    // are; without it line endings would be translated and the digest would not match a binary
    // file. No further certificates are passed, so a verifier needs the authority from elsewhere.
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
  // Kept beside the certificate so that another identity's WriteRevocationList can read it.
  long serial_ = 0;
};

}  // namespace ServiceTesting
