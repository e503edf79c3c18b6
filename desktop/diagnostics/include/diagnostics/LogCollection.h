// Log collection: writes the system report (and, for a full collection, the USB topology
// snapshot) into the log folder and packs the log files into one zip archive at the path the
// user chose. Entries are deflated, flat (named by the file's last path component), in list
// order, with zero date, time and attributes and no comments.
//
// The archive is written under a temporary name beside the target and renamed over it only when
// every step of the zip library succeeded, so a failed collection leaves no archive behind (and
// an archive that was there before stays as it was).
#pragma once

#include <string>
#include <vector>

namespace Velmora {

inline constexpr char kSystemReportFileName[] = "FullSystemInfo.txt";
inline constexpr char kUsbTopologyFileName[] = "UsbTopology.txt";

// <local application data>/Velmora/logs: where the runtime writes its logs and the crash
// handler its dumps. "" when the local application-data folder is unknown.
std::string GetLogFolder();

// The files of a basic collection, whether they exist or not: the report and the runtime's five
// current logs.
std::vector<std::string> ShortLogList(const std::string& logFolder);

// Whether a full collection takes a file of this name (the runtime's logs and their rotated
// copies, the report, the snapshot, the crash dumps).
bool IsCollectedLogName(const std::string& name);

// The regular files directly in each folder whose names are collected, folder by folder, by name
// within a folder. Folders that cannot be listed add nothing.
std::vector<std::string> FullLogList(const std::vector<std::string>& folders);

// The collection for the "collectlog" command. The log folder is created when missing. True when
// the archive was made; failures are logged at level 2.
bool CollectLogs(const std::u16string& archivePath, const std::u16string& report, bool full);

// Packs `files` into a new archive at `zipPath`, replacing what is there. A file that cannot be
// opened gives an empty entry of its name; a file that cannot be read on gives the bytes read so
// far. False (and no archive) when any call of the zip library fails or the archive cannot be put
// in place.
bool CreateZipArchive(const std::vector<std::string>& files, const std::string& zipPath);

}  // namespace Velmora
