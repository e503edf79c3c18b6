/*
 * Replaces known secrets in log text with a mask before the text reaches the log callback that was
 * in place. AddSecret registers a secret with its escaped forms, and InstallMaskingLogSink puts
 * MaskingSink in front of the current logger; masking needs both, and text logged before a secret
 * is added passes unchanged. The secrets are one process-wide set behind a mutex.
 */
#include "webcommon/SecretMask.h"

#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <vector>

#include "foundation/Log.h"
#include "foundation/Strings.h"

namespace Velmora {

namespace {

// Applies to the secrets not marked permanent: the 33rd pushes out the oldest.
constexpr std::size_t kMaxSessionSecrets = 32;

// Each secret with the forms it takes (itself, escaped for URLs, escaped for JSON).
using Forms = std::vector<std::string>;

struct Secrets {
  std::mutex lock;
  std::vector<Forms> permanent;
  std::deque<Forms> recent;  // oldest first
};

Secrets& TheSecrets() {
  // Never deleted, so that logging during static destruction still finds the mutex and the lists.
  static auto* secrets = new Secrets();
  return *secrets;
}

std::atomic<LogCallback> g_downstream{nullptr};

int MaskingSink(int level, const char* text, const char* function, const char* extra) {
  const LogCallback next = g_downstream.load();
  if (next == nullptr) return 0;
  const std::string masked = MaskSecrets(text != nullptr ? text : "");
  return next(level, masked.c_str(), function, extra);
}

// The secret as it appears inside a JSON string.
std::string JsonEscaped(std::string_view secret) {
  const std::string quoted = Json::valueToQuotedString(std::string(secret).c_str());
  return quoted.size() >= 2 ? quoted.substr(1, quoted.size() - 2) : std::string(secret);
}

void ReplaceAll(std::string& text, const std::string& secret) {
  if (secret.empty()) return;
  // The search resumes behind the mask, so a secret that is itself part of the mask cannot loop
  // forever.
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kSecretMask.size())) {
    text.replace(at, secret.size(), kSecretMask);
  }
}

}  // namespace

void AddSecret(std::string_view secret, bool permanent) {
  if (secret.empty()) return;
  Forms forms{std::string(secret)};
  for (std::string form : {UrlEscape(std::string(secret)), JsonEscaped(secret)}) {
    if (!form.empty() && std::find(forms.begin(), forms.end(), form) == forms.end()) forms.push_back(std::move(form));
  }
  Secrets& secrets = TheSecrets();
  std::lock_guard<std::mutex> guard(secrets.lock);
  // The first form is the secret as given, which identifies it.
  const auto same = [&forms](const Forms& kept) { return kept.front() == forms.front(); };
  if (std::any_of(secrets.permanent.begin(), secrets.permanent.end(), same)) return;
  // Adding a session secret again makes it the newest; adding it as permanent moves it out of the
  // limited list.
  secrets.recent.erase(std::remove_if(secrets.recent.begin(), secrets.recent.end(), same), secrets.recent.end());
  if (permanent) {
    secrets.permanent.push_back(std::move(forms));
    return;
  }
  secrets.recent.push_back(std::move(forms));
  if (secrets.recent.size() > kMaxSessionSecrets) secrets.recent.pop_front();
}

std::string MaskSecrets(std::string text) {
  Secrets& secrets = TheSecrets();
  // Held to the end because the pointers below refer into the lists. Logging under this lock would
  // deadlock through MaskingSink.
  std::lock_guard<std::mutex> guard(secrets.lock);
  // Longer forms first, so a secret inside another is not masked half.
  std::vector<const std::string*> all;
  for (const auto& forms : secrets.permanent) {
    for (const auto& form : forms) all.push_back(&form);
  }
  for (const auto& forms : secrets.recent) {
    for (const auto& form : forms) all.push_back(&form);
  }
  std::stable_sort(all.begin(), all.end(), [](const std::string* a, const std::string* b) { return a->size() > b->size(); });
  for (const std::string* secret : all) ReplaceAll(text, *secret);
  return text;
}

void InstallMaskingLogSink() {
  const LogCallback current = GetLogger();
  // Storing the sink as its own downstream would make it call itself without end.
  if (current == &MaskingSink) return;
  g_downstream.store(current);
  SetLogger(&MaskingSink);
}

void ClearSecrets() {
  Secrets& secrets = TheSecrets();
  std::lock_guard<std::mutex> guard(secrets.lock);
  secrets.permanent.clear();
  secrets.recent.clear();
}

}  // namespace Velmora
