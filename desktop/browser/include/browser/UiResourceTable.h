// The user interface's files, served from the resource library (libUiResources.so) by address:
// each file's path under UiOrigin is looked up in the library's table and its bytes handed to the
// browser in place. A web address the table does not hold is refused with status 400, so the
// pages never fetch anything from the network.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "platform/browser/ResourceHandler.h"

class IUiResources;

class UiResourceTable {
 public:
  // Loads the library at `libraryPath` ("" : libUiResources.so in the program's folder) and copies
  // its table. Without the library, its export or its table the table stays empty and every web
  // address is answered with status 400.
  explicit UiResourceTable(const std::string& libraryPath = std::string());
  // The library stays loaded until the table and every handler reading its bytes are gone.
  ~UiResourceTable();
  UiResourceTable(const UiResourceTable&) = delete;
  UiResourceTable& operator=(const UiResourceTable&) = delete;

  // The file's handler (status 200), the refusal (status 400) for another "http" or "https"
  // address, or null for any other address (the engine's own or a scheme factory's).
  std::shared_ptr<Velmora::Platform::ResourceHandler> CreateHandler(const std::string& url) const;

  bool IsLoaded() const { return m_resources != nullptr; }
  std::size_t Size() const { return m_entries.size(); }
  static std::string DefaultLibraryPath();

 private:
  struct Entry {
    int id = 0;
    std::string mime;
  };
  std::unordered_map<std::string, Entry> m_entries;
  std::shared_ptr<void> m_library;  // the dlopen handle; dlclose when the last user goes
  IUiResources* m_resources = nullptr;
};
