/*
 * Appends records to a descriptor so that a failed write leaves no half record behind where that
 * can be helped. Next puts the marks for earlier trouble in front of a record and Append writes
 * the result, so the two are used in turn.
 */
#include "platform/WholeRecords.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace Velmora::Platform {

std::size_t WriteSome(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

WholeRecords::WholeRecords(std::string lineEnd, std::function<std::string(std::uint64_t)> gapMark)
    : m_lineEnd(std::move(lineEnd)), m_gapMark(std::move(gapMark)) {}

std::string WholeRecords::Next(const std::string& record) const {
  std::string text;
  if (m_cut) text += m_lineEnd;
  if (m_missing > 0) text += m_gapMark(m_missing);
  return text + record;
}

bool WholeRecords::Append(int fd, const std::string& text) {
  const std::size_t done = WriteSome(fd, text);
  if (done == text.size()) {
    // Both marks are cleared on success, so the text must already contain what Next adds for them.
    m_missing = 0;
    m_cut = false;
    return true;
  }
  ++m_missing;
  if (done == 0) return false;
  // The start of the record went in: take it back, unless another writer appended behind it.
  const off_t end = ::lseek(fd, 0, SEEK_CUR);
  struct stat info {};
  // With 30 bytes written, an offset of 130 and a size of 130, the file is cut back to 100.
  if (end >= static_cast<off_t>(done) && ::fstat(fd, &info) == 0 && info.st_size == end &&
      ::ftruncate(fd, end - static_cast<off_t>(done)) == 0) {
    return false;
  }
  // The fragment stays, so Next begins with a line end to keep the following record apart from it.
  m_cut = true;
  return false;
}

}  // namespace Velmora::Platform
