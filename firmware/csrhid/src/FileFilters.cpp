/*
 * Trims lists of file descriptors in place and folds dotted version texts into 16 bits. Both list
 * filters read the language parameter first: a valid number selects files by language, while a
 * missing or malformed one falls back on the files' order. The Vesk filter applies the language to
 * language packs alone.
 */
#include "csrhid/FileFilters.h"

#include <algorithm>
#include <stdexcept>

#include "foundation/Log.h"
#include "framework/RecordText.h"
#include "platform/Text.h"

namespace Velmora::Dfu::CsrHid {

std::optional<int> LanguageParameter(const std::vector<DfuParameter>& params) {
  for (const DfuParameter& param : params) {
    if (Velmora::FieldText(param.name) != kDfuParamLang) continue;
    // Base 0 accepts decimal, hexadecimal and octal, so "1033" and "0x409" both give 1033 while
    // "010" gives 8. Text without a leading number, or a number too large for int, throws, and
    // CheckedLanguage catches that.
    return std::stoi(Velmora::Platform::ToUtf8(Velmora::FieldText(param.value)), nullptr, 0);
  }
  return std::nullopt;
}

// The order of the kept files is unchanged, and the list ends up empty when no file has the
// language.
void KeepLanguage(std::vector<FileDescriptor>& files, int language) {
  files.erase(std::remove_if(files.begin(), files.end(),
                             [language](const FileDescriptor& file) { return file.languageId != language; }),
              files.end());
}

void KeepFirst(std::vector<FileDescriptor>& files) {
  if (files.size() > 1) files.erase(files.begin() + 1, files.end());
}

namespace {

// The language parameter; none (logged) when it is not a number.
std::optional<int> CheckedLanguage(const std::vector<DfuParameter>& params, const char* where, bool* malformed) {
  *malformed = false;
  try {
    // An absent parameter also returns no value, but leaves malformed false; FilterVeskFiles
    // depends on that difference.
    return LanguageParameter(params);
  } catch (const std::exception& error) {
    Velmora::LogError((std::string("The language parameter is not a number (") + error.what() +
                       "); the first file is taken")
                          .c_str(),
                      where, kLogExtra);
    *malformed = true;
  }
  return std::nullopt;
}

}  // namespace

void FilterByLanguage(std::vector<FileDescriptor>& files, const std::vector<DfuParameter>& params, const char* where) {
  if (files.empty()) return;
  bool malformed = false;
  const std::optional<int> language = CheckedLanguage(params, where, &malformed);
  if (language) {
    KeepLanguage(files, *language);
  } else {
    KeepFirst(files);
  }
}

void FilterVeskFiles(std::vector<FileDescriptor>& files, const std::vector<DfuParameter>& params, const char* where) {
  if (files.empty()) return;
  bool malformed = false;
  const std::optional<int> language = CheckedLanguage(params, where, &malformed);
  if (malformed) return KeepFirst(files);
  if (language) {
    files.erase(std::remove_if(files.begin(), files.end(),
                               [&](const FileDescriptor& file) {
                                 return IsDfuLanguagePack(file.componentType) && file.languageId != *language;
                               }),
                files.end());
    return;
  }
  if (files.size() <= 1) return;
  std::vector<FileDescriptor> kept;
  for (std::size_t i = 0; i < files.size(); ++i) {
    // The first two files stay whatever their type, and later ones stay unless they are language
    // packs. For pack, pack, pack, other, the files at 0, 1 and 3 are kept.
    if (i < 2 || !IsDfuLanguagePack(files[i].componentType)) kept.push_back(std::move(files[i]));
  }
  files.swap(kept);
}

std::optional<std::uint16_t> FoldedVersion(const std::u16string& text) {
  const std::string narrow = Velmora::Platform::ToUtf8(text);
  std::uint16_t folded = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = narrow.find('.', start);
    const std::string part = narrow.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    std::size_t at = 0;
    bool negative = false;
    if (at < part.size() && (part[at] == '+' || part[at] == '-')) negative = part[at++] == '-';
    // A part without digits voids the whole text, so "", "1." and "1..2" give no version.
    if (at == part.size()) return std::nullopt;
    std::uint32_t value = 0;
    for (; at < part.size(); ++at) {
      if (part[at] < '0' || part[at] > '9') return std::nullopt;
      value = value * 10 + static_cast<std::uint32_t>(part[at] - '0');
      // Checking after each digit keeps value below 655360, so the 32-bit arithmetic cannot
      // overflow on long input.
      if (value > 0xFFFF) return std::nullopt;
    }
    // Negative parts wrap to 16 bits: "-1" becomes 65535 and "-0" becomes 0.
    const auto number = static_cast<std::uint16_t>(negative ? 0x10000 - value : value);
    // Each part shifts the earlier ones up by 8 bits and the result is cut to 16. "1.2" gives 258,
    // and "1.2.3" gives 258 * 256 + 3 = 66051, cut to 515, so the leading 1 is lost.
    folded = static_cast<std::uint16_t>(folded * 256 + number);
    if (dot == std::string::npos) return folded;
    start = dot + 1;
  }
}

}  // namespace Velmora::Dfu::CsrHid
