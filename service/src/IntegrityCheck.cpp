#include "service/IntegrityCheck.h"

#include <fcntl.h>
#include <limits.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "logwriter/LogWriter.h"
#include "platform/Folders.h"

namespace Velmora {

namespace {

constexpr const char* kConstructor = "Velmora::IntegrityCheck::IntegrityCheck";
constexpr const char* kValidate = "Velmora::IntegrityCheck::ValidateFileSignature";

// Log lines keep only the ASCII characters of names and paths.
std::string Ascii(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x80) out += c;
  }
  return out;
}

void Error(const std::string& text, const char* function) { LogWriter_error(Ascii(text).c_str(), function, "<>"); }
void Info(const std::string& text, const char* function) { LogWriter_info(Ascii(text).c_str(), function, "<>"); }

[[noreturn]] void Refuse(const std::string& why) {
  Error(why, kConstructor);
  throw std::runtime_error("Failed to set permissions.");
}

bool EndsWithNoCase(const std::string& text, const std::string& end) {
  if (text.size() < end.size()) return false;
  return std::equal(end.begin(), end.end(), text.end() - static_cast<std::ptrdiff_t>(end.size()),
                    [](char lower, char c) { return std::tolower(static_cast<unsigned char>(c)) == lower; });
}

std::string Canonical(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

// Copies the regular file at `from` (never through a link) into a new file `to` of `mode`.
// False when `from` is no regular file or a read or write fails.
bool CopyRegularFile(const std::string& from, const std::string& to, mode_t mode) {
  const int in = open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (in < 0) return false;
  struct stat entry {};
  if (fstat(in, &entry) != 0 || !S_ISREG(entry.st_mode)) {
    close(in);
    return false;
  }
  const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    close(in);
    return false;
  }
  bool ok = fchmod(out, mode) == 0;
  char buffer[65536];
  for (;;) {
    const ssize_t got = read(in, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ok = got == 0;
      break;
    }
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = write(out, buffer + done, static_cast<std::size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) {
        ok = false;
        break;
      }
      done += put;
    }
    if (!ok) break;
  }
  close(in);
  if (ok && fsync(out) != 0) ok = false;
  if (close(out) != 0) ok = false;
  return ok;
}

// The name in the form "C=.., S=.., L=.., O=.., CN=.." in the certificate's own order; a value
// holding a separator or a quote is quoted, its quotes doubled.
std::string NameText(const X509_NAME* name) {
  std::string text;
  for (int index = 0; index < X509_NAME_entry_count(name); ++index) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, index);
    const int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry));
    const char* key = nid == NID_stateOrProvinceName ? "S" : OBJ_nid2sn(nid);
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
    if (length < 0) continue;
    std::string value(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(length));
    OPENSSL_free(utf8);
    if (value.find_first_of(",+=\"\n<>#;") != std::string::npos || (!value.empty() && value.front() == ' ')) {
      std::string quoted = "\"";
      for (const char c : value) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
      value = quoted + "\"";
    }
    if (!text.empty()) text += ", ";
    text += std::string(key != nullptr ? key : "?") + "=" + value;
  }
  return text;
}

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* object) const { Free(object); }
};
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Cms = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo, CMS_ContentInfo_free>>;
using Store = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
void FreeCertificates(STACK_OF(X509) * certificates) { sk_X509_free(certificates); }
using Certificates = std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), FreeCertificates>>;

// The folder `path` (created 0755 when missing) is a real folder of this user's that nobody else
// may write: what is in it stays as the service put it, while every user may read and run it.
bool MakeServiceOnlyFolder(const std::string& path) {
  if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return false;
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid()) return false;
  return (info.st_mode & 07777) == 0755 || chmod(path.c_str(), 0755) == 0;
}

bool NobodyElseWrites(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && (info.st_uid == 0 || info.st_uid == geteuid()) &&
         (info.st_mode & 022) == 0;
}

Cms ReadSignature(const std::string& path) {
  Bio file(BIO_new_file(path.c_str(), "rb"));
  if (!file) return nullptr;
  return Cms(d2i_CMS_bio(file.get(), nullptr));
}

}  // namespace

InstallerFolders InstallerFolders::Default() {
  const std::string common = Platform::CommonAppDataFolder();
  if (common.empty()) return {};
  return {common + "/Velmora/Trillo3G/Downloads", common + "/Velmora/UpdateWarden/Installers"};
}

void RemoveInstallerCopies(const InstallerFolders& folders) {
  std::error_code error;
  if (folders.copies.empty()) return;
  for (const auto& entry : std::filesystem::directory_iterator(folders.copies, error)) {
    if (entry.path().filename().string().rfind("copy.", 0) == 0) std::filesystem::remove_all(entry.path(), error);
  }
}

InstallerKind KindOfInstaller(const std::string& path) {
  if (EndsWithNoCase(path, ".deb")) return InstallerKind::Package;
  if (EndsWithNoCase(path, ".run")) return InstallerKind::Program;
  return InstallerKind::None;
}

IntegrityCheck::IntegrityCheck(const std::string& path, const InstallerFolders& folders) {
  LogWriter_trace("entry", kConstructor, "<>");
  // The named file must be what its path says: absolute, canonical (no link anywhere on the way,
  // no "." or ".."), a regular file with an installer's extension, inside the download folder.
  if (path.empty() || path.front() != '/') Refuse("Installer path is not absolute: " + path);
  if (KindOfInstaller(path) == InstallerKind::None) Refuse("Installer has no installer's extension: " + path);
  if (Canonical(path) != path) Refuse("Installer path is not canonical or holds a link: " + path);
  struct stat entry {};
  if (lstat(path.c_str(), &entry) != 0 || !S_ISREG(entry.st_mode)) Refuse("Installer is not a regular file: " + path);
  const std::string downloads = folders.downloads.empty() ? std::string() : Canonical(folders.downloads);
  if (downloads.empty() || path.compare(0, downloads.size() + 1, downloads + "/") != 0) {
    Refuse("Installer is not in the download folder: " + path);
  }
  // Its copy goes into a fresh folder inside the service's own, which only the service writes: the
  // user an installer program runs as may read and run the copy, never change it.
  const std::string parent = folders.copies.substr(0, folders.copies.rfind('/'));
  if (folders.copies.empty() || !Platform::MakeFolders(parent, 0755) || !NobodyElseWrites(parent) ||
      !MakeServiceOnlyFolder(folders.copies)) {
    Refuse("Cannot prepare the installer folder " + folders.copies);
  }
  std::string pattern = folders.copies + "/copy.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr || chmod(pattern.c_str(), 0755) != 0) {
    Refuse("Cannot prepare a folder in " + folders.copies);
  }
  m_folder = pattern;
  const std::string name = path.substr(path.rfind('/') + 1);
  m_copy = m_folder + "/" + name;
  const mode_t mode = KindOfInstaller(path) == InstallerKind::Program ? 0755 : 0644;
  if (!CopyRegularFile(path, m_copy, mode)) {
    std::filesystem::remove_all(m_folder);
    Refuse("Cannot copy installer " + path);
  }
  // The signature beside it, when there is one, comes along.
  const std::string signature = path + kSignatureSuffix;
  struct stat signatureEntry {};
  if (lstat(signature.c_str(), &signatureEntry) == 0) {
    if (CopyRegularFile(signature, m_copy + kSignatureSuffix, 0644)) m_signature = m_copy + kSignatureSuffix;
  }
  Info("Successfully set ownership and permissions for " + m_copy, kConstructor);
  LogWriter_debug("exit ", kConstructor, "<>");
}

IntegrityCheck::~IntegrityCheck() {
  std::error_code error;
  if (!m_folder.empty()) std::filesystem::remove_all(m_folder, error);
}

bool IntegrityCheck::ValidateFileSignature(const SignerTrust& trust) const {
  LogWriter_trace("entry", kValidate, "<>");
  struct Exit {
    ~Exit() { LogWriter_debug("exit ", kValidate, "<>"); }
  } exit;
  ERR_clear_error();
  if (m_signature.empty()) {
    Error("No signature found.", kValidate);
    return false;
  }
  Store store(X509_STORE_new());
  if (!store || trust.caBundle.empty() || X509_STORE_load_file(store.get(), trust.caBundle.c_str()) != 1) {
    ERR_clear_error();
    Error("Cannot be validated by amy trust provider on this machine.", kValidate);
    return false;
  }
  // Installers are signed for code, not mail: the chain is checked without a purpose of its own,
  // and the signer's certificate must name code signing (below).
  X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);
  if (!trust.crlFile.empty()) {
    if (X509_STORE_load_file(store.get(), trust.crlFile.c_str()) != 1) {
      ERR_clear_error();
      Error("The revocation list cannot be read: " + trust.crlFile, kValidate);
      return false;
    }
    X509_STORE_set_flags(store.get(), X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
  }
  const Cms cms = ReadSignature(m_signature);
  if (!cms) {
    ERR_clear_error();
    Error("No signature found.", kValidate);
    return false;
  }
  Bio content(BIO_new_file(m_copy.c_str(), "rb"));
  if (!content) {
    Error("Error reading file.", kValidate);
    return false;
  }
  if (CMS_verify(cms.get(), nullptr, store.get(), content.get(), nullptr, CMS_BINARY) != 1) {
    const unsigned long error = ERR_peek_last_error();
    ERR_clear_error();
    if (ERR_GET_REASON(error) == CMS_R_VERIFICATION_FAILURE || ERR_GET_REASON(error) == CMS_R_CONTENT_VERIFY_ERROR) {
      Error("Invalid file signature.", kValidate);
    } else {
      // The signer's certificate does not lead to a trusted authority (CERT_E_UNTRUSTEDROOT).
      char code[16];
      std::snprintf(code, sizeof code, "%x", 0x800B0109u);
      Error(std::string("WinVerifyTrust failed ") + code, kValidate);
    }
    return false;
  }
  Info("File signature validated.", kValidate);
  Certificates signers(CMS_get0_signers(cms.get()));
  if (!signers || sk_X509_num(signers.get()) < 1) return false;
  X509* signer = sk_X509_value(signers.get(), 0);
  // An extended key usage that names code signing, not merely no limit.
  if ((X509_get_extension_flags(signer) & EXFLAG_XKUSAGE) == 0 || (X509_get_extended_key_usage(signer) & XKU_CODE_SIGN) == 0) {
    Error("The signer's certificate is not for code signing.", kValidate);
    return false;
  }
  const std::string subject = NameText(X509_get_subject_name(signer));
  const std::string issuer = NameText(X509_get_issuer_name(signer));
  Info("Certificate description = " + subject, kValidate);
  const auto listed = [](const std::vector<std::string>& list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
  };
  if (listed(trust.subjects, subject) && listed(trust.issuers, issuer)) {
    Info("File signature certificate signer verified.", kValidate);
    return true;
  }
  Error("File was not signed by Velmora.", kValidate);
  return false;
}

}  // namespace Velmora
