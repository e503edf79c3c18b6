// The strings master, its schema and transform, and the per-language files the pages load, all as
// the bundle serves them.
#include "UiBundle.h"

#include "foundation/Products.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using uitest::Attr;
using uitest::Bundle;
using uitest::Translation;

// Directory of the tests' own inputs: the small master TransformCase.xml, the schema for language
// files and the list of page keys. None of them is read through the bundle.
const std::string kData = VLM_UIRESOURCES_TEST_DATA;

// Returns a view straight into the library's bytes, which stays valid because Bundle never unloads
// the library. It uses EXPECT because GoogleTest's ASSERT macros work only in functions returning
// void, so after a failure the caller goes on with an empty view.
std::string_view Served(const std::string& path) {
    const std::string_view bytes = Bundle::Get().Serve(path);
    EXPECT_FALSE(bytes.empty()) << path << " is not served";
    return bytes;
}

// The result owns the parsed document, and its lists point at nodes inside it, so keep the
// Translation alive while using them. If the file is missing or malformed, the document is null
// and all the lists are empty.
Translation ServedTranslation(const std::string& lang) {
    return uitest::ReadTranslation(Served("/translated/UIData-" + lang + ".xml"));
}

// Counts runs of letters, so any other character ends a word: "Don't stop" gives 3 and "%d min"
// gives 2. The tests apply it to English texts only, to tell phrases from short labels.
int Words(const std::string& text) {
    int words = 0;
    bool inWord = false;
    // The unsigned type matters, because isalpha is undefined for negative values, which bytes
    // above 127 can be as plain char.
    for (unsigned char c : text) {
        const bool letter = std::isalpha(c) != 0;
        if (letter && !inWord)
            ++words;
        inWord = letter;
    }
    return words;
}

// Without this check a library that failed to load would look like a long row of empty files; here
// the loader's own message is reported and the test body is skipped.
class UiStrings : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(Bundle::Get().resources(), nullptr) << Bundle::Get().loadError(); }
};

TEST_F(UiStrings, MasterValidatesAgainstItsSchema) {
    const auto master = uitest::ParseXml(Served("/xml/UIdata.xml"));
    ASSERT_TRUE(master);
    const xmlNode* root = xmlDocGetRootElement(master.get());
    // The namespace is checked by itself because Child and Children compare local names only and
    // would accept elements from any namespace.
    ASSERT_NE(root->ns, nullptr);
    EXPECT_STREQ(reinterpret_cast<const char*>(root->ns->href), "urn:uidata");
    EXPECT_EQ(uitest::SchemaErrors(Served("/xml/UIdata.xsd"), master.get()), "");

    // Every string item carries all 21 languages, none of them empty.
    for (const xmlNode* item : uitest::Children(uitest::Child(uitest::Child(root, "localization"), "strings"), "item")) {
        const auto strings = uitest::Children(item, "string");
        // The count must match before the loop pairs the strings with Languages() by index.
        ASSERT_EQ(strings.size(), uitest::Languages().size()) << "string " << Attr(item, "id");
        for (std::size_t i = 0; i < strings.size(); ++i) {
            // The order counts as well as the presence: the string at index 2 must be de-DE.
            EXPECT_EQ(Attr(strings[i], "lang"), uitest::Languages()[i]) << "string " << Attr(item, "id");
            EXPECT_FALSE(uitest::Text(strings[i]).empty()) << "string " << Attr(item, "id") << " "
                                                          << uitest::Languages()[i];
        }
    }
}

// A master that breaks a reference is refused by the schema, not left for the transform to guess.
TEST_F(UiStrings, SchemaRefusesBrokenReferences) {
    // The small test master is used so that each text to be broken is known and short.
    std::string master = uitest::ReadFile(kData + "/TransformCase.xml");
    const std::string_view schema = Served("/xml/UIdata.xsd");
    // The unbroken master has to pass first; otherwise a refusal of the altered copies would prove
    // nothing about the alteration.
    ASSERT_EQ(uitest::SchemaErrors(schema, uitest::ParseXml(master).get()), "");
    const std::vector<std::pair<std::string, std::string>> breaks{
        {"stringID=\"2\"/>", "stringID=\"99\"/>"},                      // error text that does not exist
        {"imgID=\"2\"", "imgID=\"9\""},                                 // device picture that does not exist
        {"settingID=\"A2DP\"", "settingID=\"nowhere\""},                // profile names no definition
        {"settingValuesID=\"onOff\"", "settingValuesID=\"none\""},      // definition without options
        {"templateType=\"Combobox4\"", "templateType=\"Slider\""},      // unknown row template
        {"<string lang=\"de-DE\">", "<string lang=\"xx-XX\">"},         // unknown language
    };
    for (const auto& [from, to] : breaks) {
        // Each round starts from a fresh copy, so exactly one reference is broken at a time.
        std::string broken = master;
        const auto at = broken.find(from);
        // Catches an edit of the test master that removes the text to be broken, which would leave
        // the case without effect.
        ASSERT_NE(at, std::string::npos) << from;
        // Only the first occurrence is replaced. The result is still well-formed XML, so the
        // complaint comes from the schema and not from the parser.
        broken.replace(at, from.size(), to);
        EXPECT_NE(uitest::SchemaErrors(schema, uitest::ParseXml(broken).get()), "") << "accepted " << to;
    }
}

TEST_F(UiStrings, EveryLanguageFileIsValidAndComplete) {
    // This schema describes the per-language output and comes from the test data, unlike
    // UIdata.xsd, which describes the master and is served by the bundle.
    const std::string schema = uitest::ReadFile(kData + "/UIData-translation.xsd");
    // American English serves as the reference for the number and order of rows in every other
    // language.
    const Translation english = ServedTranslation("en-US");
    ASSERT_FALSE(english.statics.empty());
    for (const std::string& lang : uitest::Languages()) {
        SCOPED_TRACE(lang);
        const std::string_view bytes = Served("/translated/UIData-" + lang + ".xml");
        // An XML declaration line, then the whole translation on one line.
        EXPECT_EQ(bytes.substr(0, 38), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
        const auto firstBreak = bytes.find('\n');
        ASSERT_NE(firstBreak, std::string_view::npos);
        const auto secondBreak = bytes.find('\n', firstBreak + 1);
        // A second line break is accepted only as the very last byte, so the translation may or
        // may not end with a newline.
        EXPECT_TRUE(secondBreak == std::string_view::npos || secondBreak == bytes.size() - 1);

        const Translation t = uitest::ReadTranslation(bytes);
        ASSERT_TRUE(t.doc);
        EXPECT_EQ(uitest::SchemaErrors(schema, t.doc.get()), "");
        // Equal counts come first because the loop below reads both lists by index. Rows must have
        // the same keys in the same order, which is what lets other tests compare languages
        // position by position.
        ASSERT_EQ(t.statics.size(), english.statics.size());
        for (std::size_t i = 0; i < t.statics.size(); ++i)
            EXPECT_EQ(t.statics[i].first, english.statics[i].first);
        EXPECT_EQ(t.devices.size(), english.devices.size());
        EXPECT_EQ(t.errors.size(), english.errors.size());
        EXPECT_EQ(t.settings.size(), english.settings.size());
        EXPECT_EQ(t.values.size(), english.values.size());
    }
}

TEST_F(UiStrings, EveryPageKeyHasAText) {
    const auto keys = uitest::ReadLines(kData + "/page-keys.txt");
    // Guards against a truncated or extended key list going unnoticed; ReadLines has already
    // dropped blank lines.
    ASSERT_EQ(keys.size(), 530u);
    // The desktop program's tray and dialogs take these from the page's map.
    const std::vector<std::string> trayKeys{
        "menuOpenClient", "menuAbout", "menuQuit", "menuAboutApp", "menuQuitApp", "helpLink", "supportTitle",
        "menuMute", "menuUnMute", "menuBattery", "menuMUTEON", "menuMUTEOFF", "menuNoHeadset",
        "data-battery-talktime-Unavailable", "battery-Charging", "optionLow", "optionMedium", "optionHigh",
        "battery-Recharge", "hourLabel", "datalabel-battery", "dialogSaveLogFile", "dialogSelectUpdateArchive",
        "dialogSelectPlayGreetingFile",
        "minuteLabel", "datalabel-battery-talktime", "screenLock", "howToPreventScreenLock", "locking", "muteison",
        "updatesAvailable", "updateAvailable", "product-name", "newHeadset", "subHeadset", "subscribed", "empty",
        "low", "medium", "high", "nowLocking", "soundscapePause", "soundscapePlay", "voiceNotesOn",
        "voiceNotesOff", "playPCAudioOn", "playPCAudioOff"};
    for (const std::string& lang : uitest::Languages()) {
        SCOPED_TRACE(lang);
        const Translation t = ServedTranslation(lang);
        std::set<std::string> present;
        for (const auto& [key, item] : t.statics)
            present.insert(key);
        // A page key only needs a row, while the tray keys below must also have a non-empty text.
        for (const std::string& key : keys)
            EXPECT_TRUE(present.count(key)) << key;
        for (const std::string& key : trayKeys)
            EXPECT_FALSE(t.Static(key).empty()) << key;
        // "%d" is replaced with the update's duration; it must survive translation.
        EXPECT_NE(t.Static("strConfirmDialog_Any").find("%d"), std::string::npos);
        EXPECT_NE(t.Static("updateProgressNoteAny").find("%d"), std::string::npos);
        // The tray appends a level or a percentage to this text: it ends in a separator.
        const std::string battery = t.Static("menuBattery");
        // Two endings are accepted: a space, or the full-width colon of East Asian text, which
        // takes three bytes in UTF-8.
        const bool separated = battery.back() == ' ' || battery.compare(battery.size() - 3, 3, "\xEF\xBC\x9A") == 0;
        EXPECT_TRUE(separated) << battery;
    }
    const Translation english = ServedTranslation("en-US");
    for (const auto& [key, item] : english.statics) {
        // Only these two keys put their text into the title attribute. For the others the expected
        // value is empty, which Attr also returns when the attribute is absent.
        const bool tooltip = key == "softwareSettingsTooltip" || key == "softwareSettingsSensorsTooltip";
        EXPECT_EQ(Attr(item, "attrname"), tooltip ? "title" : "") << key;
    }
}

// Phrases must be translated; names of products, programs and addresses stay as they are.
TEST_F(UiStrings, LanguagesOtherThanEnglishDifferFromEnglish) {
    const Translation english = ServedTranslation("en-US");
    const std::set<std::string> names{"product-name", "S4B", "email", "tel1", "tel2"};
    for (const std::string& lang : uitest::Languages()) {
        // British English shares most of its wording with American English and has a test of its
        // own.
        if (lang.rfind("en-", 0) == 0)
            continue;
        SCOPED_TRACE(lang);
        const Translation t = ServedTranslation(lang);
        ASSERT_EQ(t.statics.size(), english.statics.size());
        for (std::size_t i = 0; i < t.statics.size(); ++i) {
            const std::string& key = english.statics[i].first;
            // Keys made only of digits mark plug-in names. The empty key is excluded explicitly,
            // because all_of is true for an empty range.
            const bool pluginName = !key.empty() && std::all_of(key.begin(), key.end(), ::isdigit);
            const std::string englishText = uitest::Text(english.statics[i].second);
            // Texts of one or two words may well be the same in two languages, so only longer ones
            // have to differ.
            if (names.count(key) || pluginName || Words(englishText) < 3)
                continue;
            EXPECT_NE(uitest::Text(t.statics[i].second), englishText) << key << " is not translated";
        }
        // The loops stop at the shorter list, so a difference in length cannot read past the end;
        // the length itself is checked by the completeness test. Error and setting descriptions
        // have no minimum word count.
        for (std::size_t i = 0; i < t.errors.size() && i < english.errors.size(); ++i)
            EXPECT_NE(Attr(t.errors[i], "description"), Attr(english.errors[i], "description"));
        for (std::size_t i = 0; i < t.settings.size() && i < english.settings.size(); ++i)
            EXPECT_NE(Attr(t.settings[i], "description"), Attr(english.settings[i], "description"))
                << Attr(t.settings[i], "name");
        for (std::size_t i = 0; i < t.devices.size() && i < english.devices.size(); ++i) {
            // A one-word type such as "Headset" may stay as it is in some language, so only types
            // of two or more words are compared.
            if (Words(Attr(english.devices[i], "type")) >= 2) {
                EXPECT_NE(Attr(t.devices[i], "type"), Attr(english.devices[i], "type"));
            }
        }
    }
}

TEST_F(UiStrings, BritishEnglishUsesBritishSpelling) {
    const Translation british = ServedTranslation("en-GB");
    const Translation american = ServedTranslation("en-US");
    // The first pattern needs three letters before "iz", so "organized" is caught while "size" is
    // not. "color" has no closing word boundary, so longer forms such as "colors" are caught as
    // well.
    const std::regex americanSpelling(R"(\b[A-Za-z]{3,}iz(e|ed|es|ing|ation)\b|\b[Cc]olor|\b[Cc]enter\b|License agreement)");
    int differences = 0;
    for (std::size_t i = 0; i < british.statics.size(); ++i) {
        const std::string text = uitest::Text(british.statics[i].second);
        EXPECT_FALSE(std::regex_search(text, americanSpelling)) << british.statics[i].first << ": " << text;
        // The comparison adds 1 for each text that differs from the American one.
        differences += text != uitest::Text(american.statics[i].second);
    }
    // At least one difference is needed, so a plain copy of the American file cannot pass.
    EXPECT_GT(differences, 0);
    EXPECT_EQ(british.Static("authorized"), "Authorised");
}

TEST_F(UiStrings, ErrorTableKeepsTheSystemMessages) {
    const Translation english = ServedTranslation("en-US");
    // Each row holds error type, error code and the full text. The comparison is exact, so the
    // double space in 0/2 and the leading space in 0/7 belong to the expected text.
    const std::vector<std::tuple<int, int, std::string>> messages{
        {0, 1, "Please connect only the device you wish<br />to update. <br /> <br />All other Velmora devices, "
               "including USB adapters, must be disconnected before continuing."},
        {0, 2, "The selected device must be directly connected to the computer. If your device is connected to "
               "a USB hub or  similar device, the update will not be successful."},
        {0, 3, "The selected file does not match any connected device.<br /><br />Please review and try again."},
        {0, 4, "Firmware update has failed. Please see your log file for details."},
        {0, 5, "Please ensure that your headset is docked and battery life is 50% or greater prior to beginning "
               "an update."},
        {0, 7, " An update is already in progress. Your requested action cannot occur until it completes."},
        {0, 8, "Download failed."},
        {0, 10, "There is no available firmware update for your device. Please contact your server "
                "administrator for help."},
        {0, 11, "Unable to download archive file. Please check your network connection and try again."},
        {0, 100, "<p>Sometimes a simple reconnect can help.</p><ul><li>Please <b>disconnect, then reconnect</b> "
                 "any USB and power cables for this device.</li><li>Try the update again.</li></ul>"},
        {0, 103, "Please make sure that the device you want to update is connected and selected on the About "
                 "screen."},
        {2, 0, "Download failed."},
        {2, 2, "Before proceeding, please <b>disconnect</b> then <b>reconnect</b> any USB and power cables for "
               "this device."},
        {2, 3, "You have connected DEVNAME, which has corrupted firmware.<br><br>Select Recover to attempt a "
               "repair of your device."},
    };
    for (const auto& [type, code, message] : messages)
        EXPECT_EQ(english.Error(type, code), message) << type << "/" << code;
    // A result of 0 means that the text begins with this sentence; what follows it is left open.
    EXPECT_EQ(english.Error(0, 6).rfind("Invalid archive file.", 0), 0u);
    EXPECT_EQ(english.Error(0, 9).rfind("This update cannot be completed.", 0), 0u);
    EXPECT_EQ(english.Error(3, 0).rfind("Please reconnect your device and try again.", 0), 0u);
    // The 14 messages above, the three checked by their beginning and the four repeats compared
    // below add up to 21.
    EXPECT_EQ(english.errors.size(), 21u);
    for (const std::string& lang : uitest::Languages()) {
        const Translation t = ServedTranslation(lang);
        // Some codes repeat the text of another one, and a translation must keep each pair
        // identical: 105 reads like 5, for example.
        EXPECT_EQ(t.Error(0, 105), t.Error(0, 5)) << lang;
        EXPECT_EQ(t.Error(2, 1), t.Error(0, 9)) << lang;
        EXPECT_EQ(t.Error(3, 1), t.Error(3, 0)) << lang;
        EXPECT_EQ(t.Error(3, 2), t.Error(0, 10)) << lang;
        EXPECT_EQ(t.Error(1, 1), "") << lang << ": error type 1 is not used";
        // The damaged-device dialog puts the device's name in place of DEVNAME.
        EXPECT_NE(t.Error(2, 3).find("DEVNAME"), std::string::npos) << lang;
    }
}

TEST_F(UiStrings, SettingsUseTheCatalogueValues) {
    const Translation english = ServedTranslation("en-US");
    ASSERT_FALSE(english.settings.empty());
    std::set<std::string> groups;
    for (const xmlNode* group : english.groups)
        groups.insert(Attr(group, "id"));
    // Every group listed here must be filled by some profile. Id 3 is not among them, so its
    // absence is no failure.
    for (const char* id : {"1", "2", "4", "5", "6", "7", "8", "9", "10"})
        EXPECT_TRUE(groups.count(id)) << "no profile fills group " << id;
    // Option values are the ones the runtime exchanges for these settings.
    const std::map<std::string, std::set<std::string>> catalogue{
        {"ringToneVoip", {"sound1", "sound2", "sound3", "off"}},
        {"ringTonePstn", {"sound1", "sound2", "sound3"}},
        {"ringToneVolumeVoip", {"off", "low", "standard"}},
        {"secondInboundCall", {"ignore", "once", "continuous"}},
        {"twa", {"off", "85db", "80db"}},
        {"twaPeriod", {"off", "2", "4", "6", "8"}},
        {"muteAlert", {"off", "timed", "voiceVisible", "voiceAudible", "voiceVisibleAndAudible"}},
        {"dectDensity", {"enterpriseMode", "homeMode", "overrideMode", "mono", "narrowBand"}},
        {"activeCallAudioOnDoff", {"doNothing", "transferAudioToMobile", "muteMic"}},
        {"EQ", {"bass", "flat", "bright"}},
    };
    for (const xmlNode* setting : english.settings) {
        // Settings that the table above does not name are passed over, so a new setting is checked
        // only once it has a row there.
        const auto found = catalogue.find(Attr(setting, "settingID"));
        if (found == catalogue.end())
            continue;
        // The check runs one way: each offered value must be in the catalogue, but a catalogue
        // value that is not offered raises no complaint.
        for (const xmlNode* value : uitest::Children(setting, "value"))
            EXPECT_TRUE(found->second.count(Attr(value, "value")))
                << Attr(setting, "name") << " offers " << Attr(value, "value");
    }
    // Notes appear only where a definition sets them, and name one of the two notes.
    int notes = 0;
    for (const xmlNode* setting : english.settings) {
        for (const char* note : {"titleNote", "descriptionNote"}) {
            // Presence is tested separately because Attr returns an empty string for a missing
            // attribute too. A note that is present but empty must fail the name check.
            if (uitest::HasAttr(setting, note)) {
                ++notes;
                const std::string name = Attr(setting, note);
                EXPECT_TRUE(name == "ringNote" || name == "advancedNote") << name;
            }
        }
    }
    // Without at least one note the loop above would have checked nothing.
    EXPECT_GT(notes, 0);
    // The explaining text is stored under the note's name followed by "Description", so both
    // possible notes need such a row.
    EXPECT_FALSE(english.Static("ringNoteDescription").empty());
    EXPECT_FALSE(english.Static("advancedNoteDescription").empty());
}

TEST_F(UiStrings, DeviceTableCoversEveryProduct) {
    const Translation english = ServedTranslation("en-US");
    // Keyed by the numeric id, because the rows write it as hexadecimal text whose case may vary:
    // "0xA341" and "0xa341" both become 41793. If two rows share an id, the later one wins.
    std::map<long, const xmlNode*> byPid;
    for (const xmlNode* item : english.devices)
        byPid[std::strtol(Attr(item, "pid").c_str(), nullptr, 16)] = item;
    const auto entries = Bundle::Get().Entries();
    // The product list drives the check, so every product needs a row, while a row without a
    // product is not reported.
    for (const Velmora::ProductInfo& product : Velmora::Products()) {
        const auto found = byPid.find(product.productId);
        ASSERT_NE(found, byPid.end()) << "no device row for product 0x" << std::hex << product.productId;
        const xmlNode* item = found->second;
        EXPECT_EQ(Attr(item, "manufacturer"), "Velmora");
        EXPECT_FALSE(Attr(item, "name").empty());
        // The row holds just the file name; the directory is added here to form the virtual path.
        EXPECT_TRUE(entries.count("/img/devices/" + Attr(item, "img"))) << Attr(item, "img") << " is not served";
        // The Bluetooth name is required only for Bluetooth headsets; for other kinds it may be
        // empty.
        if (product.kind == Velmora::ProductKind::BluetoothHeadset) {
            EXPECT_FALSE(Attr(item, "btName").empty()) << Attr(item, "name");
        }
    }
}

// --- the transform -----------------------------------------------------------------------------

// Runs the bundle's transform on a master file with xsltproc; empty when it fails.
std::string Transform(const std::string& master, const char* language) {
    // An empty TMPDIR is treated like an unset one; otherwise the directory would be created in
    // the file system's root.
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/uiresources-XXXXXX";
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer with its own
    // terminator.
    std::vector<char> directory(pattern.begin(), pattern.end());
    directory.push_back('\0');
    if (mkdtemp(directory.data()) == nullptr)
        return "";
    const std::string out = std::string(directory.data()) + "/out.xml";
    const pid_t child = fork();
    if (child < 0)
        return "";
    if (child == 0) {
        // The first argument is the program's own name by convention. The vector holds bare
        // pointers, so the strings behind them must live until execv.
        std::vector<const char*> args{VLM_XSLTPROC, "--nonet", "-o", out.c_str()};
        // With a null language the parameter is left out altogether, so the stylesheet's own
        // default applies.
        if (language != nullptr) {
            args.insert(args.end(), {"--stringparam", "Language", language});
        }
        // The transform is read from the source tree because xsltproc needs a file. The bundle
        // serves the same bytes, which the library tests compare file by file.
        const std::string transform = std::string(VLM_UIRESOURCES_SOURCE_DIR) + "/content/xml/toLocale.xsl";
        // execv finds the end of the argument list by the closing null pointer.
        args.insert(args.end(), {transform.c_str(), master.c_str(), nullptr});
        execv(VLM_XSLTPROC, const_cast<char* const*>(args.data()));
        // Reached only when execv fails. _exit skips the exit handlers and buffered output
        // inherited from the test program, and the non-zero status makes the parent return an
        // empty string.
        _exit(127);
    }
    int status = 0;
    // Waiting comes before reading, so the output is complete and no zombie process remains.
    waitpid(child, &status, 0);
    // A child ended by a signal has no exit status, so WIFEXITED is tested first.
    std::string result = WIFEXITED(status) && WEXITSTATUS(status) == 0 ? uitest::ReadFile(out) : "";
    // The file has to go first, since rmdir removes only empty directories. It may not exist after
    // a failed run, which does no harm here.
    std::remove(out.c_str());
    rmdir(directory.data());
    return result;
}

TEST(UiTransform, TextsFallBackToEnglishAndRowsExpandPerProductId) {
    const std::string master = kData + "/TransformCase.xml";
    // The string from Transform is a temporary, but the parsed tree holds its own copies of the
    // texts, so nothing points into it afterwards. A failed transform gives no document, and the
    // next check stops the test.
    const Translation canadian = uitest::ReadTranslation(Transform(master, "fr-CA"));
    ASSERT_TRUE(canadian.doc);
    EXPECT_EQ(canadian.Static("tooltip"), "Casque d'écoute");
    // Text has already undone the XML escaping, so the tags and the "&amp;" seen here are part of
    // the string itself.
    EXPECT_EQ(canadian.Static("replugNote"), "Veuillez <b>reconnecter</b> &amp; réessayer.");
    ASSERT_GE(canadian.statics.size(), 2u);
    // The first row is read by position because Static would return the last row of a repeated
    // key.
    EXPECT_EQ(uitest::Text(canadian.statics[0].second), "Cancel") << "no fr-CA text: the en-US one";
    EXPECT_EQ(canadian.Static("cancelButton"), "Général") << "the later row of a repeated key wins";
    EXPECT_EQ(Attr(canadian.statics[2].second, "attrname"), "title");

    // One device row with three product ids gives three items that differ only in the id.
    ASSERT_EQ(canadian.devices.size(), 4u);
    for (int i = 0; i < 3; ++i) {
        const xmlNode* item = canadian.devices[i];
        EXPECT_EQ(Attr(item, "name"), "Arvel 3");
        EXPECT_EQ(Attr(item, "img"), "arvel-3.png");
        EXPECT_EQ(Attr(item, "type"), "Casque d'écoute");
        EXPECT_EQ(Attr(item, "btName"), "Velmora Arvel 3");
    }
    // The ids come out with differing case in both prefix and digits; strtol, used for the product
    // check, reads all these forms.
    EXPECT_EQ(Attr(canadian.devices[0], "pid"), "0xA341");
    EXPECT_EQ(Attr(canadian.devices[1], "pid"), "0xa342");
    EXPECT_EQ(Attr(canadian.devices[2], "pid"), "0XA343");
    // Values the row lacks are present and empty.
    EXPECT_TRUE(uitest::HasAttr(canadian.devices[3], "btName"));
    EXPECT_EQ(Attr(canadian.devices[3], "btName"), "");
    EXPECT_EQ(Attr(canadian.devices[3], "canClearDeviceList"), "");

    ASSERT_EQ(canadian.errors.size(), 4u);
    EXPECT_EQ(Attr(canadian.errors[2], "errorType"), "2");
    // The fallback to English applies to error descriptions as well as to page texts.
    EXPECT_EQ(Attr(canadian.errors[2], "description"), "Cancel");

    // Settings: the definition's key, names and texts; notes only where set; option class kept.
    ASSERT_EQ(canadian.settings.size(), 2u);
    EXPECT_EQ(Attr(canadian.settings[0], "settingID"), "ringToneVoip");
    EXPECT_EQ(Attr(canadian.settings[0], "name"), "SETTING_RING_TONE_VOIP2");
    EXPECT_EQ(Attr(canadian.settings[0], "titleNote"), "ringNote");
    EXPECT_FALSE(uitest::HasAttr(canadian.settings[0], "descriptionNote"));
    EXPECT_FALSE(uitest::HasAttr(canadian.settings[1], "titleNote"));
    // ReadTranslation gathers the options of all settings into one list in document order, so the
    // four values belong to the two settings together.
    ASSERT_EQ(canadian.values.size(), 4u);
    EXPECT_EQ(Attr(canadian.values[0], "class"), "lockIfSelected");
    EXPECT_EQ(Attr(canadian.values[1], "class"), "");
    EXPECT_EQ(uitest::Text(canadian.values[0]), "Activé");
    // Settings are reached only through their groups, so the two found above guarantee that there
    // is a first group.
    EXPECT_EQ(Attr(canadian.groups[0], "menuName"), "Général");
}

TEST(UiTransform, DefaultLanguageIsAmericanEnglishAndEmptyTextsFallBack) {
    const std::string master = kData + "/TransformCase.xml";
    // Passing no language leaves the choice to the stylesheet, which must pick American English.
    const Translation byDefault = uitest::ReadTranslation(Transform(master, nullptr));
    ASSERT_TRUE(byDefault.doc);
    EXPECT_EQ(byDefault.Static("tooltip"), "Headset");
    const Translation french = uitest::ReadTranslation(Transform(master, "fr-FR"));
    ASSERT_TRUE(french.doc);
    EXPECT_EQ(french.Static("replugNote"), "Please <b>reconnect</b> &amp; retry.")
        << "an empty text is no translation";
    // The transform answers an unknown language with English texts and does not fail, whereas the
    // schema refuses the same code inside a master.
    const Translation unknown = uitest::ReadTranslation(Transform(master, "xx-XX"));
    ASSERT_TRUE(unknown.doc);
    EXPECT_EQ(unknown.Static("tooltip"), "Headset");
}

}  // namespace
