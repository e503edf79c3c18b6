#include "rest/LocalCertificate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "foundation/Log.h"
#include "platform/Folders.h"

namespace Velmora::Rest {
namespace {

const char* const kFunction = "EnsureLocalCertificate";
// Clients refuse server certificates valid for longer than this.
const long kValidDays = 825;

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateFree {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct BignumFree {
  void operator()(BIGNUM* number) const { BN_free(number); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Certificate = std::unique_ptr<X509, CertificateFree>;
using Bio = std::unique_ptr<BIO, BioFree>;
using Bignum = std::unique_ptr<BIGNUM, BignumFree>;

[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error("certificate " + what); }

std::string SystemError(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

void AddExtension(X509* certificate, X509V3_CTX* context, int nid, const char* value) {
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, context, nid, value);
  if (!extension) Fail("extension cannot be made");
  const int added = X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
  if (added != 1) Fail("extension cannot be added");
}

// A new key and a self-signed certificate for 127.0.0.1 and localhost, as PEM text.
std::string MakeCertificatePem() {
  Key key(EVP_EC_gen("P-256"));
  if (!key) Fail("key cannot be generated");
  Certificate certificate(X509_new());
  if (!certificate) Fail("cannot be made");
  X509* x = certificate.get();

  // A random positive serial number, so no two installations' certificates share one.
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) Fail("serial number cannot be drawn");
  serial[0] &= 0x7F;
  Bignum serialNumber(BN_bin2bn(serial, sizeof serial, nullptr));
  if (!serialNumber || !BN_to_ASN1_INTEGER(serialNumber.get(), X509_get_serialNumber(x))) Fail("serial number failed");

  if (X509_set_version(x, 2) != 1 || !X509_gmtime_adj(X509_getm_notBefore(x), -3600) ||
      !X509_gmtime_adj(X509_getm_notAfter(x), kValidDays * 24 * 3600) || X509_set_pubkey(x, key.get()) != 1) {
    Fail("fields cannot be set");
  }
  X509_NAME* name = X509_get_subject_name(x);
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                                 0) != 1 ||
      X509_set_issuer_name(x, name) != 1) {
    Fail("name cannot be set");
  }
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, x, x, nullptr, nullptr, 0);
  // Clients check the address or name they dialled against the alternative names. The
  // certificate is trusted as it is, and only for this server: it is no CA, so its key cannot
  // sign certificates for any other host once the machine trusts it.
  AddExtension(x, &context, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  AddExtension(x, &context, NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(x, &context, NID_key_usage, "critical,digitalSignature");
  AddExtension(x, &context, NID_ext_key_usage, "serverAuth");
  AddExtension(x, &context, NID_subject_key_identifier, "hash");
  if (X509_sign(x, key.get(), EVP_sha256()) <= 0) Fail("cannot be signed");

  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), x) != 1 ||
      PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    Fail("cannot be written as PEM");
  }
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

bool Remake(const std::string& why) {
  LogWarning(("The local certificate " + why + "; making a new one").c_str(), kFunction, kLogExtra);
  return false;
}

// True when the file holds a certificate that is still valid and may be used; false when there
// is no file, or it must be made anew: its certificate has expired or can sign others, or the
// file is a link, belongs to another user or others may read it (its key may be known). A file
// of the user's that cannot be read or holds no certificate is left alone and reported.
bool HasCurrentCertificate(const std::string& path) {
  struct stat status {};
  if (lstat(path.c_str(), &status) != 0) {
    if (errno == ENOENT) return false;
    Fail(SystemError("file cannot be examined:", path));
  }
  if (S_ISLNK(status.st_mode)) return Remake("file is a link");
  if (!S_ISREG(status.st_mode)) Fail("file is no regular file: " + path);
  if (status.st_uid != geteuid()) return Remake("file belongs to user " + std::to_string(status.st_uid));
  if ((status.st_mode & 07777) != 0600) return Remake("file may be read or changed by others");
  const int descriptor = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  std::FILE* file = descriptor >= 0 ? fdopen(descriptor, "rb") : nullptr;
  if (!file) {
    if (descriptor >= 0) close(descriptor);
    Fail(SystemError("file cannot be read:", path));
  }
  Certificate certificate(PEM_read_X509(file, nullptr, nullptr, nullptr));
  std::fclose(file);
  if (!certificate) Fail("file holds no PEM certificate: " + path);
  if (X509_cmp_current_time(X509_get0_notAfter(certificate.get())) <= 0) return Remake("has expired");
  if (X509_check_ca(certificate.get()) != 0) return Remake("may sign other certificates");
  return true;
}

// Creates the folder and its missing parents, each 0700.
void MakeFolders(const std::string& folder) {
  for (std::size_t slash = 1; slash != std::string::npos;) {
    slash = folder.find('/', slash + 1);
    const std::string part = folder.substr(0, slash);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) Fail(SystemError("folder cannot be created:", part));
  }
}

// Writes the file whole or not at all: a private temporary file beside it, then a rename.
void WritePrivateFile(const std::string& path, const std::string& content) {
  std::string temporary = path + ".XXXXXX";
  const int descriptor = mkstemp(temporary.data());  // created 0600
  if (descriptor < 0) Fail(SystemError("file cannot be created:", temporary));
  bool written = fchmod(descriptor, 0600) == 0;
  for (std::size_t done = 0; written && done < content.size();) {
    const ssize_t count = ::write(descriptor, content.data() + done, content.size() - done);
    if (count < 0 && errno == EINTR) continue;
    written = count > 0;
    if (written) done += static_cast<std::size_t>(count);
  }
  written = written && fsync(descriptor) == 0;
  written = (close(descriptor) == 0) && written;
  if (!written || std::rename(temporary.c_str(), path.c_str()) != 0) {
    const std::string problem = SystemError("file cannot be written:", path);
    unlink(temporary.c_str());
    Fail(problem);
  }
}

}  // namespace

std::string DefaultCertificatePath() {
  const char* moved = std::getenv(kCertificatePathVariable);
  if (moved && *moved) {
    if (moved[0] != '/') Fail(std::string("path in ") + kCertificatePathVariable + " is not absolute");
    return moved;
  }
  const std::string folder = Platform::UserDataFolder();
  if (folder.empty()) Fail("folder unknown: no user data folder");
  return folder + "/" + kCertificateFileName;
}

void EnsureLocalCertificate(const std::string& path) {
  if (path.empty() || path.front() != '/') Fail("path is not absolute: " + path);
  if (HasCurrentCertificate(path)) return;
  const std::size_t slash = path.rfind('/');
  if (slash > 0) MakeFolders(path.substr(0, slash));
  WritePrivateFile(path, MakeCertificatePem());
  LogInfo("Made a new local certificate for 127.0.0.1 and localhost", kFunction, kLogExtra);
}

}  // namespace Velmora::Rest
