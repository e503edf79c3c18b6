// The check of a firmware update package chosen on disk: its descriptor "rules.json" is taken out
// of the zip archive into a private temporary folder, read, and the folder removed again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/RulesFile.h"

// The largest descriptor accepted. Real ones are a few kilobytes; anything near this is not one.
inline constexpr std::uint64_t kMaxRulesFileSize = 1024 * 1024;

// Why an archive was refused, for the answer to the page.
enum class ArchiveCheckError {
  None,
  NoTemporaryFolder,  // the private temporary folder could not be made
  NotAnArchive,       // not a zip archive (or a damaged one)
  NoRulesFile,        // no "rules.json" at the archive's top level
  RulesNotRegular,    // "rules.json" is a link, a folder or encrypted
  RulesTooLarge,      // "rules.json" unpacks to more than kMaxRulesFileSize bytes
  RulesUnreadable,    // "rules.json" could not be unpacked or read
  InvalidPid,         // a firmware descriptor without components
};

// A short English reason for the page ("" for None).
const char* ArchiveCheckErrorText(ArchiveCheckError error);

// Reads the package at `archivePath` (a path as the system names it) into `out`: true with pid
// and duration set, or false with `error` (when given) telling why. Nothing is left on disk.
bool uiDecodeRulesFile(const std::string& archivePath, Velmora::RulesFile& out, ArchiveCheckError* error = nullptr);

// Unpacks the top-level entry named exactly `entryName` of the zip archive `zipPath` into
// `destFolder`: true and *outPath = destFolder + "/" + entryName. The entry must be a regular file
// of at most kMaxRulesFileSize bytes; an existing file of that name is never written through.
bool ExtractFileFromZip(const std::string& entryName, const std::string& zipPath, const std::string& destFolder,
                        std::string* outPath, const std::string& password, ArchiveCheckError* error = nullptr);

// Minutes an update of these components is expected to take, rounded up to a multiple of 5.
int EstimateUpdateDuration(const std::vector<Velmora::RulesComponent>& components);

// The text as a hexadecimal number (leading blanks skipped, an optional "0x"); 0 when it does not
// begin with a number from 0 to 0xFFFF.
std::uint16_t ParseHexNumber(const std::string& text);
