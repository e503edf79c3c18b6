// The installer check of the update service: the installer a request names is taken only from the
// suite's download folder (canonical path, regular file, no link, an installer's extension), copied
// with its detached signature into a folder only root can reach, and its signature is verified on
// that copy with OpenSSL against the configured certificate authorities and signers. Only the
// copy is ever started; the original may change afterwards without effect.
#pragma once

#include <string>
#include <vector>

namespace Velmora {

// Whose signatures are accepted: a CA bundle (PEM) and the signer's subject and issuer, each in
// the form "C=.., S=.., L=.., O=.., CN=.." (the certificate's own order, "S" for the state). Comes
// from the service's settings; nothing is built in.
struct SignerTrust {
  std::string caBundle;
  std::vector<std::string> subjects;
  std::vector<std::string> issuers;
  // Revocation lists (PEM); when set, every certificate of the signer's chain is checked against
  // them, and a chain without its authority's list fails.
  std::string crlFile;
};

// Where installers come from and where their copies go.
struct InstallerFolders {
  std::string downloads;  // the suite's download folder
  std::string copies;     // the service's own, made 0755 (only the service writes)
  // <common>/Velmora/Trillo3G/Downloads and <common>/Velmora/UpdateWarden/Installers.
  static InstallerFolders Default();
};

// The signature file beside an installer: its path with ".p7s" (a detached CMS signature, DER).
inline constexpr const char* kSignatureSuffix = ".p7s";

class IntegrityCheck {
 public:
  // Checks the installer at `path` and copies it (and its signature, when there is one) into a
  // fresh folder of its own under `folders.copies`. Fails with std::runtime_error
  // "Failed to set permissions." (after a line that says why) when the installer is refused or
  // cannot be copied.
  IntegrityCheck(const std::string& path, const InstallerFolders& folders);
  // Removes the copy, unless it was kept.
  ~IntegrityCheck();
  // Leaves the copy in place for an installer started from it (removed at the service's next
  // start, by RemoveInstallerCopies).
  void Keep() { m_folder.clear(); }
  IntegrityCheck(const IntegrityCheck&) = delete;
  IntegrityCheck& operator=(const IntegrityCheck&) = delete;

  // The private copy: what is read for product information and what is started.
  const std::string& CopyPath() const { return m_copy; }

  // True when the copy's signature verifies against `trust`'s authorities and its signer's subject
  // and issuer are accepted.
  bool ValidateFileSignature(const SignerTrust& trust) const;

 private:
  std::string m_folder;
  std::string m_copy;
  std::string m_signature;  // "" when the installer has none
};

// Removes every copy left in `folders.copies`.
void RemoveInstallerCopies(const InstallerFolders& folders);

// An installer's kind by the extension of its path (letters in any case).
enum class InstallerKind { None, Package, Program };
InstallerKind KindOfInstaller(const std::string& path);

}  // namespace Velmora
