/*
 * Gathers diagnostic files and packs them into a zip that appears at its target path only once
 * complete. A collection first writes fresh report files into the log folder, then builds the list
 * of paths, then hands that list to the archive writer, and the order matters because the full
 * list is read from disk. The archive writer creates a temporary sibling, adds the entries one
 * after another, closes the zip and renames it. A log that is missing or unreadable does not stop
 * the collection, while a failure of the zip library ends it and removes the temporary file.
 */
#include "diagnostics/LogCollection.h"

#include <fcntl.h>
#include <minizip/zip.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/regex.hpp>

#include <array>
#include <cerrno>
#include <cstring>
#include <random>
#include <sstream>

#include "diagnostics/MachineRoot.h"
#include "diagnostics/ReportText.h"
#include "diagnostics/UsbTopology.h"
#include "foundation/Log.h"
#include "foundation/Paths.h"
#include "platform/Folders.h"
#include "platform/Text.h"

namespace Velmora {

namespace {

constexpr std::size_t kCopyBlockSize = 10240;
// Entries at least this large are written with zip64 sizes.
constexpr std::uint64_t kZip64Threshold = 0x80000000ull;
// A plain entry cannot describe more; a log that grows past it during the copy is cut there.
constexpr std::uint64_t kPlainEntryLimit = 0xFFFFFFFEull;

// The file names a full collection takes, matched in full (Perl syntax).
const std::vector<boost::regex>& CollectedNamePatterns() {
  // Compiled once, on first use, because every listed name is tested against the whole set.
  static const std::vector<boost::regex> patterns = [] {
    std::vector<boost::regex> compiled;
    // A pattern has to cover the whole name. "Trillo.log.1" is taken because that pattern ends in
    // ".*", but "fwuApi.log.1" is not, since its pattern ends at "log". The dump pattern takes a
    // number with an optional second one, such as "Velmora_Pivra_Software_12.dmp" or
    // "Velmora_Pivra_Software_12-3.dmp".
    for (const char* pattern : {
             "Trillo*.log.*", "VelmoraDFU.log.*", "Velmora_.*\\.log", "crashdump.dmp", "UsbTopology.txt",
             "FullSystemInfo.txt", "fwuApi\\.log", "VLMCirrex*.log.*", "DeviceManager*.log.*", "DFUManager*.log.*",
             "SessionManager*.log.*",
             // The crash handler's dumps, so that a crash can be diagnosed from the archive.
             "Velmora_Pivra_Software_[0-9]+(-[0-9]+)?\\.dmp"}) {
      compiled.emplace_back(pattern, boost::regex::perl);
    }
    return compiled;
  }();
  return patterns;
}

std::string ErrorText(int error) { return std::strerror(error); }

void LogFailure(const std::string& what) { LogError(what.c_str(), "Velmora::CreateZipArchive", kLogExtra); }

// The entry name: the last path component, without any folder part in either separator.
std::string EntryName(const std::string& path) {
  // The buffer starts zeroed, and any part up to a last backslash is cut afterwards, so
  // "old\a.log" becomes "a.log".
  std::array<char, kFileNameBufferSize> buffer{};
  GetFileNameFromPath(buffer.data(), path.c_str());
  std::string name(buffer.data());
  const std::size_t backslash = name.find_last_of('\\');
  if (backslash != std::string::npos) name.erase(0, backslash + 1);
  return name;
}

// Creates an empty file beside `target` under a name no one else uses; "" on failure.
std::string CreateSiblingFile(const std::string& target) {
  // The file must sit in the target's own folder: rename cannot move a file across file systems.
  std::random_device source;
  std::mt19937 generator(source());
  for (int attempt = 0; attempt < 32; ++attempt) {
    std::ostringstream name;
    name << target << ".part-" << std::hex << generator();
    const std::string candidate = name.str();
    // 0666 as any new file: the user's file-creation mask decides who may read the archive.
    const int fd = open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      close(fd);
      return candidate;
    }
    if (errno != EEXIST) {
      LogFailure("Cannot create the archive " + target + ": " + ErrorText(errno));
      return {};
    }
  }
  LogFailure("Cannot create the archive " + target + ": no free temporary name");
  return {};
}

// Copies one file into the entry that is open in `zip`. False when the zip library fails.
bool CopyIntoEntry(zipFile zip, int fd, bool zip64, const std::string& path) {
  std::array<char, kCopyBlockSize> block;
  std::uint64_t copied = 0;
  for (;;) {
    const ssize_t count = read(fd, block.data(), block.size());
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      // A read error still counts as success here: the entry keeps the bytes copied so far and the
      // remaining files are still packed.
      LogWarning(("Reading " + path + " stopped: " + ErrorText(errno)).c_str(), VLM_FUNC, kLogExtra);
      return true;
    }
    if (count == 0) return true;
    std::size_t length = static_cast<std::size_t>(count);
    // The size was checked only when the file was opened, and the file may have grown since. With
    // 100 bytes left below the limit and a block of 10240, length becomes 100. The shortened block
    // is written, and the comparison at the end of the loop then stops the copy.
    if (!zip64 && copied + length > kPlainEntryLimit) length = static_cast<std::size_t>(kPlainEntryLimit - copied);
    if (length > 0 && zipWriteInFileInZip(zip, block.data(), static_cast<unsigned>(length)) != ZIP_OK) {
      LogFailure("Writing " + path + " into the archive failed");
      return false;
    }
    copied += length;
    if (length < static_cast<std::size_t>(count)) return true;
  }
}

bool AddEntry(zipFile zip, const std::string& path) {
  // Non-blocking open: a named pipe in a log folder must not stall the collection.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat info {};
  // Folders, pipes and devices count as unreadable, so like a missing file they get an entry
  // without content.
  const bool readable = fd >= 0 && fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  // Zip64 has to be chosen before the first byte is written. Deciding at 2 GiB leaves a plain
  // entry about 2 GiB of room to grow during the copy.
  const bool zip64 = readable && static_cast<std::uint64_t>(info.st_size) >= kZip64Threshold;
  zip_fileinfo fileInfo{};
  const std::string name = EntryName(path);
  bool ok = zipOpenNewFileInZip64(zip, name.c_str(), &fileInfo, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                  Z_DEFAULT_COMPRESSION, zip64 ? 1 : 0) == ZIP_OK;
  if (!ok) LogFailure("Adding " + name + " to the archive failed");
  if (ok && readable) ok = CopyIntoEntry(zip, fd, zip64, path);
  if (fd >= 0) close(fd);
  if (ok && zipCloseFileInZip(zip) != ZIP_OK) {
    LogFailure("Closing the entry " + name + " failed");
    ok = false;
  }
  return ok;
}

// Writes `bytes` to a new file at `path` (a previous file of that name was removed).
bool WriteNewFile(const std::string& path, const std::string& bytes) {
  // O_NOFOLLOW makes the open fail if a symbolic link stands at this path, so the text is not
  // written into the link's target. Mode 0600 keeps the file to its owner.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  std::size_t written = 0;
  while (written < bytes.size()) {
    // write may take only part of the data, so the loop goes on from the first unwritten byte.
    const ssize_t count = write(fd, bytes.data() + written, bytes.size() - written);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    written += static_cast<std::size_t>(count);
  }
  // close can report a delayed write error, so its result counts as well as the byte count.
  return close(fd) == 0 && written == bytes.size();
}

}  // namespace

std::string GetLogFolder() {
  std::string folder;
  // Zero is the success value of this call.
  if (GetLocalAppDataFolder(folder) != 0) return {};
  return folder + "/Velmora/logs";
}

std::vector<std::string> ShortLogList(const std::string& logFolder) {
  std::vector<std::string> files;
  for (const char* name : {kSystemReportFileName, "Trillo.log", "VLMCirrex.log", "DeviceManager.log",
                           "DFUManager.log", "SessionManager.log"}) {
    // Existence is not checked: AddEntry turns a missing log into an empty entry, so a finished
    // basic archive has the same six names each time.
    files.push_back(logFolder + "/" + name);
  }
  return files;
}

bool IsCollectedLogName(const std::string& name) {
  for (const boost::regex& pattern : CollectedNamePatterns()) {
    if (boost::regex_match(name, pattern)) return true;
  }
  return false;
}

std::vector<std::string> FullLogList(const std::vector<std::string>& folders) {
  std::vector<std::string> files;
  for (std::string folder : folders) {
    // An unknown folder is passed as an empty string. Without this test its paths would start at
    // the file system's root.
    if (folder.empty()) continue;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    for (const std::string& name : ListFolder(folder)) {
      if (!IsCollectedLogName(name)) continue;
      const std::string path = folder + "/" + name;
      struct stat info {};
      // lstat does not follow links, so a symbolic link with a matching name is left out.
      if (lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) files.push_back(path);
    }
  }
  return files;
}

bool CreateZipArchive(const std::vector<std::string>& files, const std::string& zipPath) {
  VLM_TRACE_SCOPE();
  if (zipPath.empty()) {
    LogFailure("No archive path");
    return false;
  }
  const std::string partial = CreateSiblingFile(zipPath);
  if (partial.empty()) return false;

  bool ok = true;
  zipFile zip = zipOpen64(partial.c_str(), APPEND_STATUS_CREATE);
  // The temporary file already exists at this point, so the failure runs on to the common cleanup
  // instead of returning.
  if (zip == nullptr) {
    LogFailure("Cannot open the archive " + zipPath);
    ok = false;
  }
  for (std::size_t i = 0; ok && i < files.size(); ++i) ok = AddEntry(zip, files[i]);
  // zipClose comes first in the condition so that the handle is released even after a failed
  // entry. Its own error is logged only when nothing failed before it.
  if (zip != nullptr && zipClose(zip, nullptr) != ZIP_OK && ok) {
    LogFailure("Finishing the archive " + zipPath + " failed");
    ok = false;
  }
  // rename replaces an earlier archive in one step, so a reader finds either the old file or the
  // finished new one.
  if (ok && rename(partial.c_str(), zipPath.c_str()) != 0) {
    LogFailure("Cannot put the archive in place at " + zipPath + ": " + ErrorText(errno));
    ok = false;
  }
  if (!ok) unlink(partial.c_str());
  return ok;
}

bool CollectLogs(const std::u16string& archivePath, const std::u16string& report, bool full) {
  VLM_TRACE_SCOPE();
  const std::string logFolder = GetLogFolder();
  if (logFolder.empty() || !Platform::MakeFolders(logFolder, 0700)) {
    LogError("The log folder cannot be determined or made", VLM_FUNC, kLogExtra);
    return false;
  }
  const std::string reportPath = logFolder + "/" + kSystemReportFileName;
  const std::string topologyPath = logFolder + "/" + kUsbTopologyFileName;
  // Both old files go first, even in a basic collection, so a failed write cannot leave an earlier
  // run's text to be packed as current.
  unlink(reportPath.c_str());
  unlink(topologyPath.c_str());

  // A failed write is only logged, because the logs are worth packing without the report.
  if (!WriteNewFile(reportPath, ReportTextToFileBytes(report))) {
    LogError(("Cannot write " + reportPath + ": " + ErrorText(errno)).c_str(), VLM_FUNC, kLogExtra);
  }

  std::vector<std::string> files;
  if (full) {
    std::ostringstream snapshot;
    WriteUsbTopology(snapshot);
    // The snapshot takes the same conversion as the report, which gives both files carriage return
    // and line feed line ends.
    if (!WriteNewFile(topologyPath, ReportTextToFileBytes(Platform::ToUtf16(snapshot.str())))) {
      LogError(("Cannot write " + topologyPath + ": " + ErrorText(errno)).c_str(), VLM_FUNC, kLogExtra);
    }
    std::string tempFolder;
    if (!GetTempFolder(tempFolder)) tempFolder.clear();
    // Listing comes after both writes, since FullLogList finds the report and the snapshot by name
    // in the log folder.
    files = FullLogList({logFolder, tempFolder, Platform::ToUtf8(GetExecutableFolderPath())});
  } else {
    files = ShortLogList(logFolder);
  }
  return CreateZipArchive(files, Platform::ToUtf8(archivePath));
}

}  // namespace Velmora
