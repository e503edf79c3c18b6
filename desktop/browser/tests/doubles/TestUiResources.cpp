// A resource library with a handful of files of known content, in the layout of the real one.
#include <cstring>
#include <string_view>
#include <vector>

#include "uiresources/UiResources.h"

namespace {

struct File {
  const char* path;
  int id;
  const char* mime;
  std::string_view bytes;  // empty: the library names the file but cannot deliver it
};

const File kFiles[] = {
    {"/html/index.html", 101, "text/html", "<!DOCTYPE html><title>Start</title>"},
    {"/fonts/icomoon.ttf", 202, "image/svg+xml", std::string_view("\0\1\0\0font", 8)},
    {"/css/trillo.css", 107, "text/css", "body{}"},
    {"/css/trillo.css", 108, "text/css", "body{color:red}"},  // the later record of a path counts
    {"/js/missing.js", 150, "text/javascript", ""},
};

class TestResources : public IUiResources {
 public:
  TestResources() {
    for (const File& file : kFiles) {
      UiResourceEntry entry{};
      std::strncpy(entry.path, file.path, sizeof(entry.path) - 1);
      entry.id = file.id;
      std::strncpy(entry.mime, file.mime, sizeof(entry.mime) - 1);
      m_table.push_back(entry);
    }
  }
  bool GetEntries(int* count, const UiResourceEntry** table) override {
    *count = static_cast<int>(m_table.size());
    if (*table != nullptr) return false;
    *table = m_table.data();
    return true;
  }
  bool GetResource(unsigned id, int* size, const void** data) override {
    for (const File& file : kFiles) {
      if (static_cast<unsigned>(file.id) != (id & 0xFFFF) || file.bytes.empty()) continue;
      *size = static_cast<int>(file.bytes.size());
      *data = file.bytes.data();
      return true;
    }
    return false;
  }

 private:
  std::vector<UiResourceEntry> m_table;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) IUiResources* getUiResources() {
  static TestResources resources;
  return &resources;
}
