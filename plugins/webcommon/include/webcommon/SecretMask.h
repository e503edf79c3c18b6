// Texts that must never reach a log in the clear: the application id this client registers with
// and the session ids the UC-One client hands out. The library keeps them in one list; every line
// the library logs can be passed through MaskSecrets, and the masking log sink does so for every
// line of the library, whatever writes it.
#pragma once

#include <string>
#include <string_view>

namespace Velmora {

// What stands in for a secret in the log.
inline constexpr std::string_view kSecretMask = "****";

// Adds a secret together with the forms it takes in a URL (percent-escaped) and in a JSON text
// (escaped). A permanent secret stays for the life of the library; the others (session ids) are
// dropped oldest first once more than 32 are kept. Empty texts are ignored.
void AddSecret(std::string_view secret, bool permanent = false);

// `text` with every kept secret replaced by kSecretMask.
std::string MaskSecrets(std::string text);

// Puts a sink in front of the library's current log sink that masks every line before passing it
// on. Called again (after the sink was replaced by SetLogger), it wraps the new sink.
void InstallMaskingLogSink();

// Forgets every secret (tests only).
void ClearSecrets();

}  // namespace Velmora
