// Appending log records (lines) to a file whole or not at all. When the disk fills up in the
// middle of a record its start is taken back, so the next record is never glued to a cut one
// (unless another writer appended behind it meanwhile: then the next record starts on a line of
// its own). Records that could not be written leave a mark where they are missing: the next
// record that is written comes after a line the owner formats with their count.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace Velmora::Platform {

// Writes as much of `data` as the file takes (retrying after signals): the number of bytes written.
std::size_t WriteSome(int fd, const std::string& data);

class WholeRecords {
 public:
  // `lineEnd` ends every record ("\n", "\r\n"); `gapMark(count)` is the whole line, with its end,
  // that stands for `count` records that are missing.
  WholeRecords(std::string lineEnd, std::function<std::string(std::uint64_t)> gapMark);

  // What appending `record` (with its line end) writes now: the end of a cut line, the mark of
  // missing records, then the record.
  std::string Next(const std::string& record) const;
  // Appends `text` (from Next) to `fd`, opened with O_APPEND: true when it went whole. Otherwise
  // nothing of it stays (or the file ends in a line another writer cut) and the record counts as
  // missing.
  bool Append(int fd, const std::string& text);
  // A record that could not be written at all (no file).
  void Missing() { ++m_missing; }
  // The records go on in a new file: a cut line stays behind in the old one.
  void NewFile() { m_cut = false; }

 private:
  std::string m_lineEnd;
  std::function<std::string(std::uint64_t)> m_gapMark;
  std::uint64_t m_missing = 0;  // records not written since the last one that was
  bool m_cut = false;           // the file ends in the middle of a line
};

}  // namespace Velmora::Platform
