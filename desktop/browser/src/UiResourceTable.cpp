/*
 * Serves page files out of a shared library, looked up by URL. The constructor loads the library,
 * calls its exported getter and copies the entry table into a map from full URL to id and MIME
 * type. CreateHandler then finds the entry, fetches its bytes and wraps them in a response.
 */
#include "browser/UiResourceTable.h"

#include <dlfcn.h>

#include <cstring>

#include "foundation/Log.h"
#include "foundation/WebConstants.h"
#include "platform/Folders.h"
#include "uiresources/UiResources.h"

using namespace Velmora::Platform;

namespace {

// A field that is full has no terminating NUL, so the search for one stops at its size.
std::string FixedText(const char* field, std::size_t size) { return std::string(field, strnlen(field, size)); }

}  // namespace

std::string UiResourceTable::DefaultLibraryPath() {
  const std::string folder = ExecutableFolder();
  return folder.empty() ? std::string() : folder + "/" + kUiResourcesLibrary;
}

// A failure at any step just returns and leaves the map empty, so CreateHandler then finds no
// resource for any URL.
UiResourceTable::UiResourceTable(const std::string& libraryPath) {
  const std::string path = libraryPath.empty() ? DefaultLibraryPath() : libraryPath;
  if (path.empty()) return;
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return;
  // Owned from here on, so the early returns below need no dlclose.
  m_library = std::shared_ptr<void>(handle, [](void* library) { dlclose(library); });
  using Getter = IUiResources* (*)();
  const auto getter = reinterpret_cast<Getter>(dlsym(handle, kGetUiResourcesExport));
  if (getter == nullptr) return;
  IUiResources* resources = getter();
  if (resources == nullptr) return;
  int count = 0;
  const UiResourceEntry* table = nullptr;
  if (!resources->GetEntries(&count, &table)) return;
  m_resources = resources;
  for (int index = 0; table != nullptr && index < count; ++index) {
    const UiResourceEntry& record = table[index];
    // When a path occurs twice, the later record wins.
    m_entries[Velmora::UiOrigin + FixedText(record.path, sizeof(record.path))] =
        Entry{record.id, FixedText(record.mime, sizeof(record.mime))};
  }
}

UiResourceTable::~UiResourceTable() = default;

std::shared_ptr<ResourceHandler> UiResourceTable::CreateHandler(const std::string& url) const {
  // Query and fragment do not take part in the lookup: "/html/index.html?v=2#top" is found as
  // "/html/index.html".
  std::string key = url.substr(0, url.find('?'));
  key = key.substr(0, key.find('#'));
  const auto found = m_entries.find(key);
  if (found != m_entries.end() && found->second.id > 0 && m_resources != nullptr) {
    int size = 0;
    const void* data = nullptr;
    // The view points at memory obtained from the library, so m_library is handed to the handler
    // along with it.
    if (m_resources->GetResource(static_cast<unsigned>(found->second.id), &size, &data) && data != nullptr && size > 0) {
      return std::make_shared<StreamResourceHandler>(
          200, "OK", found->second.mime, HeaderMap{{"Cache-Control", "public, max-age=31536000"}},
          std::string_view(static_cast<const char*>(data), static_cast<std::size_t>(size)), m_library);
    }
  }
  // The prefix covers https as well. Other schemes get null instead of a refusal.
  if (key.compare(0, 4, "http") == 0) {
    // "(NULL)" with its terminating NUL: the body the pages have always got for a refusal.
    return std::make_shared<StreamResourceHandler>(400, "Bad request", "text/html", HeaderMap{},
                                                   std::string("(NULL)\0", 7));
  }
  return nullptr;
}
