/*
 * Resolves paths below a movable root folder and reads small system files and folder listings
 * there. The root is taken from the environment on each call and nothing is cached. Failures come
 * back as nullopt or an empty list, not as exceptions or log lines, so a caller can go on to
 * another source.
 */
#include "diagnostics/MachineRoot.h"

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>

namespace Velmora {

std::string MachineRoot() {
  const char* value = std::getenv("VLM_SYSTEM_ROOT");
  // A relative root would make the description depend on the current directory: treat it as unset.
  if (value == nullptr || value[0] != '/') return {};
  // "/fixture/" becomes "/fixture" and "/" becomes empty, so appending an absolute path gives no
  // double slash.
  std::string root(value);
  while (!root.empty() && root.back() == '/') root.pop_back();
  return root;
}

bool IsRunningMachine() { return MachineRoot().empty(); }

std::string MachinePath(std::string_view absolutePath) {
  std::string path = MachineRoot();
  // A path given without its leading slash gets one, so "proc/stat" under "/fixture" becomes
  // "/fixture/proc/stat".
  if (absolutePath.empty() || absolutePath.front() != '/') path += '/';
  path += absolutePath;
  return path;
}

std::optional<std::string> ReadWholeFile(const std::string& path, std::size_t limit) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::string content;
  char block[8192];
  // sysfs and procfs report sizes that are not the content's, so read until the end.
  while (content.size() < limit) {
    file.read(block, static_cast<std::streamsize>(std::min(sizeof(block), limit - content.size())));
    // Append before testing the stream: the last, short read sets the fail state but still
    // delivers bytes. A file of 10000 bytes arrives as 8192 and then 1808.
    content.append(block, static_cast<std::size_t>(file.gcount()));
    if (!file) break;
  }
  // Reaching the end does not set bad(), so only a real read error discards the content.
  if (file.bad()) return std::nullopt;
  return content;
}

std::string Trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

std::optional<std::string> ReadAttribute(const std::string& path) {
  std::optional<std::string> content = ReadWholeFile(path, 64u << 10);
  if (!content) return std::nullopt;
  std::string value = Trim(*content);
  // A blank attribute counts as missing, so callers need just one test before using a fallback.
  if (value.empty()) return std::nullopt;
  return value;
}

std::vector<std::string> ListFolder(const std::string& path) {
  std::vector<std::string> names;
  // The owning pointer closes the folder on every return, and also if adding a name throws.
  std::unique_ptr<DIR, int (*)(DIR*)> folder(opendir(path.c_str()), &closedir);
  if (!folder) return names;
  while (const dirent* entry = readdir(folder.get())) {
    const std::string name(entry->d_name);
    if (name != "." && name != "..") names.push_back(name);
  }
  // readdir gives names in no fixed order; sorting makes reports and archives repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace Velmora
