// libUiResources.so: serves the embedded user-interface files by id and hands out the path table.
// Stands in for a resource-only library whose files were resources of a custom type.
#include "uiresources/UiResources.h"

#include "UiContent.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

using Velmora::UiContent::File;
using Velmora::UiContent::Resource;

template <std::size_t N>
void CopyTerminated(char (&field)[N], const std::string& text) {
    const std::size_t length = std::min(text.size(), N - 1);
    std::memcpy(field, text.data(), length);
    std::memset(field + length, 0, N - length);
}

class UiResources final : public IUiResources {
public:
    UiResources() {
        std::unordered_map<std::string, std::pair<int, std::string>> byPath;
        for (std::size_t i = 0; i < Velmora::UiContent::kFileCount; ++i) {
            const File& file = Velmora::UiContent::kFiles[i];
            byPath[file.path] = {file.id, file.mime};
        }
        table_.resize(byPath.size());
        std::size_t index = 0;
        for (const auto& [path, value] : byPath) {
            UiResourceEntry& entry = table_[index++];
            CopyTerminated(entry.path, path);
            entry.id = value.first;
            CopyTerminated(entry.mime, value.second);
        }
    }

    bool GetEntries(int* count, const UiResourceEntry** table) override {
        *count = static_cast<int>(table_.size());
        if (table_.empty())
            return true;
        if (*table != nullptr)
            return false;
        *table = table_.data();
        return true;
    }

    bool GetResource(unsigned id, int* size, const void** data) override {
        const unsigned name = id & 0xFFFFu;
        const Resource* first = Velmora::UiContent::kResources;
        const Resource* last = first + Velmora::UiContent::kResourceCount;
        const Resource* found = std::lower_bound(
            first, last, name, [](const Resource& r, unsigned value) { return r.id < value; });
        if (found == last || found->id != name)
            return false;
        *size = static_cast<int>(found->end - found->begin);
        *data = found->begin;
        return *size > 0 && *data != nullptr;
    }

private:
    std::vector<UiResourceEntry> table_;
};

UiResources* g_instance = nullptr;

// Built when the library is loaded, before any caller can reach the export; immutable afterwards,
// so readers on any thread need no lock.
__attribute__((constructor)) void CreateInstance() {
    if (g_instance != nullptr)
        return;
    try {
        g_instance = new UiResources();
    } catch (const std::bad_alloc&) {
        // The host runs on without a user interface rather than being torn down at load time.
        g_instance = nullptr;
    }
}

__attribute__((destructor)) void DestroyInstance() {
    delete g_instance;
    g_instance = nullptr;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) IUiResources* getUiResources() {
    return g_instance;
}
