// The user-interface resource bundle: every page, script, style sheet, font, picture and translation
// of the user interface, embedded in libUiResources.so, with the table that maps each file's virtual
// path to its resource id and MIME type.
//
// Calling order: dlopen("libUiResources.so"), dlsym("getUiResources"), GetEntries once, then
// GetResource for each request. The table and the bytes stay valid while the library is loaded;
// the caller never frees the interface.
#pragma once

#include <cstddef>
#include <cstdint>

// One record of the path table. The records lie one after another in one block; readers step
// through it record by record and look files up by path. The layout is the same 292 bytes as the
// bundle has always had, so a reader written against it needs no change.
struct UiResourceEntry {
    char path[256];      // absolute "/"-separated virtual path, NUL-terminated
    std::int32_t id;     // resource id: GetResource takes it (its low 16 bits)
    char mime[32];       // MIME type, NUL-terminated
};
static_assert(sizeof(UiResourceEntry) == 292, "path table record must stay 292 bytes");
static_assert(offsetof(UiResourceEntry, path) == 0, "path table record layout");
static_assert(offsetof(UiResourceEntry, id) == 256, "path table record layout");
static_assert(offsetof(UiResourceEntry, mime) == 260, "path table record layout");

class IUiResources {
public:
    // Always stores the number of entries in *count. With 0 entries: true, *table untouched.
    // Otherwise a non-null *table on entry gives false and stays unchanged; a null one receives
    // the library's table and the result is true.
    virtual bool GetEntries(int* count, const UiResourceEntry** table) = 0;

    // Finds the resource named by the low 16 bits of id. An unknown id gives false and writes
    // nothing; otherwise *size and *data are written and the result is true only for a non-empty
    // resource. The bytes are read-only, not NUL-terminated, never copied or freed.
    virtual bool GetResource(unsigned id, int* size, const void** data) = 0;

protected:
    ~IUiResources() = default;   // the library owns the object
};

// The library's one export; null only when the table could not be built at load time.
extern "C" IUiResources* getUiResources();

// Name of the export, for dlsym.
inline constexpr const char kGetUiResourcesExport[] = "getUiResources";
// Name under which the desktop program loads the library.
inline constexpr const char kUiResourcesLibrary[] = "libUiResources.so";
