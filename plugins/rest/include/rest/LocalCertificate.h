// The HTTPS listener's certificate: one per installation, made on first use, never shipped.
#pragma once

#include <string>

namespace Velmora::Rest {

// The certificate file's name.
inline constexpr const char* kCertificateFileName = "vlmlocalcert.pem";
// Moves the certificate file (an absolute path).
inline constexpr const char* kCertificatePathVariable = "VLM_REST_CERT";

// The certificate file: $VLM_REST_CERT when set, else "vlmlocalcert.pem" in the user's data
// folder of the runtime. Throws std::runtime_error when the variable holds a relative path or
// no user data folder is known.
std::string DefaultCertificatePath();

// Makes sure `path` holds a PEM certificate and its private key: when the file is missing, its
// certificate has expired or is a CA, or the file is a link, not the user's own or not mode 0600,
// a new key (EC P-256) and a self-signed leaf certificate for 127.0.0.1 and localhost only
// (CA:FALSE, serverAuth) are written there with mode 0600 (the folder is created 0700 when
// missing). An existing valid file is left as it is. Throws std::runtime_error on failure.
void EnsureLocalCertificate(const std::string& path);

}  // namespace Velmora::Rest
