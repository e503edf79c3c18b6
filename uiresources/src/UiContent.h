// The embedded content as the build generates it: the resource store (bytes by id) and the
// content list (path, id, MIME type).
#pragma once

#include <cstddef>

namespace Velmora::UiContent {

struct Resource {
    unsigned id;
    const unsigned char* begin;
    const unsigned char* end;
};

struct File {
    const char* path;
    int id;
    const char* mime;
};

extern const Resource kResources[];   // ascending by id
extern const std::size_t kResourceCount;
extern const File kFiles[];           // content-list order; a later path replaces an earlier one
extern const std::size_t kFileCount;

}  // namespace Velmora::UiContent
