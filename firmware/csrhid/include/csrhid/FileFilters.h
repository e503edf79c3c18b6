// What the CSR HID device families' file filters and acceptability tests read: the package's
// language parameter, the language packs among the files, and the version a version text names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "trillo/Firmware.h"

namespace Velmora::Dfu::CsrHid {

// The value of the "dfuparamLang" parameter (exact name) read as an integer in C notation
// (decimal, 0x hexadecimal, leading-0 octal) at the start of its text. None when there is no such
// parameter; throws std::invalid_argument when its text does not start with a number and
// std::out_of_range when the number does not fit 32 bits.
std::optional<int> LanguageParameter(const std::vector<DfuParameter>& params);

// Keeps the descriptors whose languageId is `language`, in order.
void KeepLanguage(std::vector<FileDescriptor>& files, int language);
// Keeps only the first descriptor.
void KeepFirst(std::vector<FileDescriptor>& files);

// The filter of the families that take one language: the language parameter's descriptors, or
// without a parameter (or with one that is not a number, logged) the first descriptor.
void FilterByLanguage(std::vector<FileDescriptor>& files, const std::vector<DfuParameter>& params, const char* where);
// The Vesk family's filter: with a language parameter the language packs of other languages go;
// without one the first two descriptors stay and language packs after them go.
void FilterVeskFiles(std::vector<FileDescriptor>& files, const std::vector<DfuParameter>& params, const char* where);

// The version a text such as "1.2" names: each "."-separated part an unsigned 16-bit number (an
// optional sign allowed), folded as v = v × 256 + part, kept to 16 bits. None when a part is not
// such a number.
std::optional<std::uint16_t> FoldedVersion(const std::u16string& text);

}  // namespace Velmora::Dfu::CsrHid
