// Zip archives made on the fly for the archive-check tests.
#pragma once

#include <minizip/zip.h>
#include <sys/stat.h>

#include <string>
#include <vector>

namespace BrowserTest {

struct ZipMember {
  std::string name;
  std::string content;
  bool symlink = false;  // recorded as a Unix link whose target is `content`
};

inline bool WriteZip(const std::string& path, const std::vector<ZipMember>& members) {
  zipFile zip = zipOpen(path.c_str(), APPEND_STATUS_CREATE);
  if (zip == nullptr) return false;
  bool ok = true;
  for (const auto& member : members) {
    zip_fileinfo info{};
    const unsigned long mode = member.symlink ? (S_IFLNK | 0777) : (S_IFREG | 0644);
    info.external_fa = mode << 16;
    ok = ok && zipOpenNewFileInZip4(zip, member.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                    Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0,
                                    3 << 8 /* made on Unix */, 0) == ZIP_OK;
    ok = ok && zipWriteInFileInZip(zip, member.content.data(), static_cast<unsigned>(member.content.size())) == ZIP_OK;
    ok = ok && zipCloseFileInZip(zip) == ZIP_OK;
  }
  return zipClose(zip, nullptr) == ZIP_OK && ok;
}

}  // namespace BrowserTest
