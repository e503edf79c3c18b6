// libUiResources.so as the desktop program uses it: one export, the path table, the bytes by id.
#include "UiBundle.h"

#include <algorithm>
#include <set>

namespace {

using uitest::Bundle;

// Every test here runs against the one Bundle that the process loads once, so they share a single
// path table and must treat it as read-only. SetUp fails fatally when the library or its export
// could not be loaded. GoogleTest then skips the test body, so the tests can use the resources
// pointer without a check of their own.
class UiResourcesLibrary : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(Bundle::Get().resources(), nullptr) << Bundle::Get().loadError();
        resources = Bundle::Get().resources();
    }

    IUiResources* resources = nullptr;
};

TEST_F(UiResourcesLibrary, GetEntriesHandsOutOneTableForANullPointerOnly) {
    // Starting at -1 shows that the call really wrote the count, since a table size is never
    // negative.
    int count = -1;
    const UiResourceEntry* table = nullptr;
    ASSERT_TRUE(resources->GetEntries(&count, &table));
    // For an empty table GetEntries returns true and leaves the pointer null, so this also proves
    // that there are rows.
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(count, static_cast<int>(uitest::ContentList().size()));

    int again = -1;
    const UiResourceEntry* second = nullptr;
    ASSERT_TRUE(resources->GetEntries(&again, &second));
    EXPECT_EQ(second, table) << "the table is built once and handed out as it is";
    EXPECT_EQ(again, count);

    // A caller that passes a table pointer already set gets only the count.
    const UiResourceEntry sentinel{};
    // GetEntries looks only at whether the pointer is null, so the address of any object will do
    // to trigger the refusal.
    const UiResourceEntry* preset = &sentinel;
    int refused = -1;
    EXPECT_FALSE(resources->GetEntries(&refused, &preset));
    EXPECT_EQ(preset, &sentinel);
    // The count is written before the pointer is checked, which is why a refused call still
    // reports it.
    EXPECT_EQ(refused, count);
}

TEST_F(UiResourcesLibrary, PathTableIsTheContentList) {
    const auto entries = Bundle::Get().Entries();
    const auto listed = uitest::ContentList();
    // Both the library and Entries() key their rows by path, while ContentList() keeps each line.
    // Two lines with the same path would therefore give 2 listed files but 1 entry.
    ASSERT_EQ(entries.size(), listed.size()) << "a path is missing or listed twice";

    std::set<int> ids;
    for (const auto& file : listed) {
        const auto found = entries.find(file.path);
        // The library cuts a path that does not fit its field, so an overlong path would also show
        // up here as not served.
        ASSERT_NE(found, entries.end()) << file.path << " is not served";
        const UiResourceEntry& entry = found->second;
        EXPECT_EQ(entry.id, file.id) << file.path;
        // ExpectedMime gives an empty string for an extension it does not know, so a new kind of
        // file needs a row there too.
        EXPECT_STREQ(entry.mime, uitest::ExpectedMime(file.path).c_str()) << file.path;
        EXPECT_TRUE(ids.insert(entry.id).second) << "id " << entry.id << " is used twice";
    }
    for (const auto& [path, entry] : entries) {
        EXPECT_EQ(path.front(), '/') << path;
        EXPECT_EQ(path.find('\\'), std::string::npos) << path;
        // Entries() reads at most the size of the field, so a path without a terminator would have
        // exactly that length and fail.
        EXPECT_LT(path.size(), sizeof entry.path) << "path must end inside its field";
        EXPECT_LT(std::strlen(entry.mime), sizeof entry.mime);
        EXPECT_GT(entry.id, 0);
        // An id of 0x10065 would be masked to 0x65 and fetch resource 101 instead of its own.
        EXPECT_LE(entry.id, 0xFFFF) << "resources are looked up by the low 16 bits of the id";
    }
}

TEST_F(UiResourcesLibrary, EveryRecordServesTheExactBytesOfItsFile) {
    for (const auto& [path, entry] : Bundle::Get().Entries()) {
        int size = 0;
        const void* data = nullptr;
        ASSERT_TRUE(resources->GetResource(static_cast<unsigned>(entry.id), &size, &data)) << path;
        ASSERT_GT(size, 0) << path;
        const std::string expected = uitest::ReadFile(uitest::SourceOf(path));
        // ReadFile returns an empty string for a file it cannot open. This check reports that as a
        // missing source and not as a difference in content.
        ASSERT_FALSE(expected.empty()) << "cannot read " << uitest::SourceOf(path);
        // The views carry explicit lengths, so zero bytes inside pictures and fonts are compared
        // like the rest.
        EXPECT_EQ(std::string_view(static_cast<const char*>(data), static_cast<std::size_t>(size)), expected)
            << path << " is served with other bytes than its file";
    }
}

TEST_F(UiResourcesLibrary, UnknownIdsAreRefusedAndOutputsLeftAlone) {
    // 109 and 295 are gaps of the numbering; 0 and 0xFFFF name nothing; 0x10000 is 0 in 16 bits.
    for (unsigned id : {0u, 109u, 115u, 295u, 899u, 921u, 0xFFFFu, 0x10000u}) {
        // Both outputs start with recognisable values, because GetResource may write them only
        // after it has found the id. For 109 the binary search stops at the next higher id, and
        // the equality test after it must refuse.
        int size = 12345;
        const void* data = &size;
        EXPECT_FALSE(resources->GetResource(id, &size, &data)) << id;
        EXPECT_EQ(size, 12345) << id;
        EXPECT_EQ(data, &size) << id;
    }
}

TEST_F(UiResourcesLibrary, OnlyTheLowSixteenBitsOfAnIdCount) {
    int size = 0;
    const void* data = nullptr;
    // The plain id gives the reference pointer and size; 101 is the index page.
    ASSERT_TRUE(resources->GetResource(101, &size, &data));
    for (unsigned high : {0x10000u, 0x7FFF0000u, 0xFFFF0000u}) {
        int otherSize = 0;
        const void* other = nullptr;
        // The added values have zero low halves, so 101 + 0x10000 is 0x10065 and the mask brings
        // it back to 0x65, which is 101.
        ASSERT_TRUE(resources->GetResource(101 + high, &otherSize, &other)) << std::hex << high;
        // Equal pointers mean the same stored bytes were found, not merely equal content.
        EXPECT_EQ(other, data);
        EXPECT_EQ(otherSize, size);
    }
}

// The files every user-interface part relies on, with their ids.
TEST_F(UiResourcesLibrary, FixedFilesAreServedUnderTheirIds) {
    const std::vector<std::pair<std::string, int>> fixed{
        {"/html/index.html", 101}, {"/html/about.html", 102}, {"/html/nodata.html", 112},
        {"/html/updates.html", 114}, {"/html/settings-ringtones.html", 157}, {"/html/support.html", 158},
        {"/html/settings-general.html", 159}, {"/html/dialogs.html", 163},
        {"/html/settings-softphones.html", 164}, {"/html/settings-sensors.html", 165},
        {"/html/settings-wireless.html", 166}, {"/html/settings-advanced.html", 167},
        {"/html/settings-language.html", 191}, {"/html/settings-special.html", 220},
        {"/html/settings-languageInfo.html", 244}, {"/html/settings-auvora-soundscaping.html", 256},
        {"/js/TrilloAPI/TrilloAPI.js", 104}, {"/js/TrilloAPI/TrilloEngine.js", 105},
        {"/js/TrilloAPI/PageScripts.js", 177}, {"/js/TrilloAPI/Devices.js", 180}, {"/js/TrilloAPI/About.js", 181},
        {"/js/TrilloAPI/SupportPageScripts.js", 182}, {"/js/TrilloAPI/SettingsPageScripts.js", 214},
        {"/js/TrilloAPI/UpdatesPageScripts.js", 215}, {"/js/vendor/jquery.js", 103},
        {"/js/vendor/custom.modernizr.js", 106}, {"/js/foundation.min.js", 110},
        {"/js/foundation/foundation.js", 154}, {"/js/foundation/foundation.reveal.js", 155},
        {"/css/foundation.css", 107}, {"/css/trillo.css", 108}, {"/fonts/icomoon.svg", 152},
        {"/fonts/icomoon.eot", 201}, {"/fonts/icomoon.ttf", 202}, {"/fonts/icomoon.woff", 203},
        {"/fonts/OpenSans-Light.ttf", 169}, {"/fonts/OpenSans-Regular.ttf", 170}, {"/fonts/OpenSans-Bold.ttf", 171},
        {"/img/connect.png", 113}, {"/img/dock-icon.jpg", 153}, {"/img/formelements.png", 168},
        {"/img/refreshIconBig.gif", 178}, {"/img/refreshIcon.gif", 179}, {"/img/spinner_40px_45fps.gif", 200},
        {"/img/dialog-menu.png", 257}, {"/img/unchecked-checkbox.png", 300}, {"/img/checked-checkbox.png", 301},
        {"/img/unchecked-disabled-checkbox.png", 302}, {"/img/checked-disabled-checkbox.png", 303},
        {"/xml/UIdata.xml", 160}, {"/xml/toLocale.xsl", 161}, {"/xml/UIdata.xsd", 162}};
    const auto entries = Bundle::Get().Entries();
    for (const auto& [path, id] : fixed) {
        const auto found = entries.find(path);
        ASSERT_NE(found, entries.end()) << path;
        EXPECT_EQ(found->second.id, id) << path;
    }
    // Ids follow the position in Languages(): en-US is 900 and tr-TR, at index 20, is 920.
    // Reordering that list or inserting into it shifts the expected ids.
    for (std::size_t i = 0; i < uitest::Languages().size(); ++i) {
        const std::string path = "/translated/UIData-" + uitest::Languages()[i] + ".xml";
        const auto found = entries.find(path);
        ASSERT_NE(found, entries.end()) << path;
        EXPECT_EQ(found->second.id, static_cast<int>(900 + i)) << path;
        EXPECT_STREQ(found->second.mime, "text/xml");
    }
    // The lookup with at() throws on a missing path, but these fonts are all in the fixed list,
    // whose loop has already ended the test if one was absent.
    for (const char* font : {"/fonts/icomoon.svg", "/fonts/icomoon.eot", "/fonts/icomoon.ttf", "/fonts/icomoon.woff",
                             "/fonts/OpenSans-Regular.ttf"})
        EXPECT_STREQ(entries.at(font).mime, "image/svg+xml") << font;
}

TEST_F(UiResourcesLibrary, DevicePicturesUseTheReservedIds) {
    // Ids held by pages, scripts, styles, fonts, XML files and other pictures; a device picture
    // may not take any of them.
    const std::set<int> assigned{101, 102, 103, 104, 105, 106, 107, 108, 110, 112, 113, 114, 152, 153, 154, 155, 157,
                                 158, 159, 160, 161, 162, 163, 164, 165, 166, 167, 168, 169, 170, 171, 177, 178, 179,
                                 180, 181, 182, 191, 200, 201, 202, 203, 214, 215, 220, 244, 256, 257};
    const auto entries = Bundle::Get().Entries();
    ASSERT_TRUE(entries.count("/img/devices/vlmdevice.png"));
    ASSERT_TRUE(entries.count("/img/devices/ImagePendingPlaceholder.png"));
    int pictures = 0;
    for (const auto& [path, entry] : entries) {
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        if (path.rfind("/img/devices/", 0) != 0)
            continue;
        ++pictures;
        const int id = entry.id;
        // A picture id must be a free number from 111 to 303 or lie above 1000. So 111 passes, 160
        // fails because it is assigned, 297 falls in the gap 295 to 299, and 900 fails because it
        // lies between the two ranges.
        const bool reserved = (id >= 111 && id <= 303 && id != 109 && id != 115 && id != 156 && id != 231 &&
                               !(id >= 295 && id <= 299) && !assigned.count(id)) ||
                              id > 1000;
        EXPECT_TRUE(reserved) << path << " has id " << id;
    }
    // The two generic pictures were asserted above, so a third proves that at least one product
    // picture was checked.
    EXPECT_GT(pictures, 2) << "one picture per product besides the two generic ones";
}

// Each file is what its name says, so the browser can show it.
TEST_F(UiResourcesLibrary, FilesCarryTheFormatOfTheirKind) {
    // The substr call clips to the bytes there are, so a file shorter than the magic compares
    // unequal instead of throwing.
    auto startsWith = [](std::string_view bytes, std::string_view magic) { return bytes.substr(0, magic.size()) == magic; };
    for (const auto& [path, entry] : Bundle::Get().Entries()) {
        const std::string_view bytes = Bundle::Get().Serve(path);
        ASSERT_FALSE(bytes.empty()) << path;
        const std::string kind = path.substr(path.rfind('.') + 1);
        // Kinds without a branch below, such as js and css, are checked only for being non-empty.
        if (kind == "png") {
            EXPECT_TRUE(startsWith(bytes, "\x89PNG\r\n\x1a\n")) << path;
            EXPECT_GT(bytes.size(), 200u) << path << " looks blank";
        } else if (kind == "jpg") {
            EXPECT_TRUE(startsWith(bytes, "\xFF\xD8\xFF")) << path;
        } else if (kind == "gif") {
            EXPECT_TRUE(startsWith(bytes, "GIF89a") || startsWith(bytes, "GIF87a")) << path;
        } else if (kind == "ttf") {
            // The length is given because the magic starts with a zero byte. Taken from the bare
            // literal, the view would be empty and match every file.
            EXPECT_TRUE(startsWith(bytes, std::string_view("\0\1\0\0", 4))) << path;
        } else if (kind == "woff") {
            EXPECT_TRUE(startsWith(bytes, "wOFF")) << path;
        } else if (kind == "eot") {
            // The next check reads offsets 34 and 35, so the size has to be settled first with a
            // fatal assertion.
            ASSERT_GT(bytes.size(), 36u) << path;
            // The two bytes are stored low byte first: 0x4C at 34 and 0x50 at 35 combine to
            // 0x504C.
            EXPECT_EQ(static_cast<unsigned char>(bytes[34]) | static_cast<unsigned char>(bytes[35]) << 8, 0x504C)
                << path << " lacks the embedded-font magic number";
        } else if (kind == "svg") {
            // SVG files are expected to be fonts here, so a plain SVG drawing would fail this
            // test.
            EXPECT_NE(bytes.find("<font"), std::string_view::npos) << path;
        } else if (kind == "xml" || kind == "xsl" || kind == "xsd") {
            // ParseXml yields a null document when the bytes are not well-formed, and the pointer
            // converts to false.
            EXPECT_TRUE(uitest::ParseXml(bytes)) << path << " is not well-formed XML";
        } else if (kind == "html") {
            EXPECT_NE(bytes.find("<html"), std::string_view::npos) << path;
        }
    }
}

}  // namespace
