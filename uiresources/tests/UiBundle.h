// Test helpers: the built bundle loaded as the desktop program loads it, the content list it was
// built from, and XML documents read from the bundle's bytes.
#pragma once

#include "uiresources/UiResources.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlschemas.h>

#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>

#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace uitest {

// The 21 languages in the order of the strings master.
inline const std::vector<std::string>& Languages() {
    static const std::vector<std::string> languages{
        "en-US", "en-GB", "de-DE", "da-DK", "es-ES", "es-MX", "fr-FR", "it-IT", "ja-JP", "ko-KR", "no-NO",
        "pt-BR", "ru-RU", "sv-SE", "zh-CN", "zh-TW", "fi-FI", "fr-CA", "nl-NL", "pt-PT", "tr-TR"};
    return languages;
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline std::vector<std::string> ReadLines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty())
            lines.push_back(line);
    }
    return lines;
}

// The MIME type each kind of file is served with. The bundle has no font type: fonts go out as
// "image/svg+xml", which is what the desktop program has always passed on.
inline std::string ExpectedMime(const std::string& path) {
    static const std::map<std::string, std::string> byKind{
        {"html", "text/html"}, {"js", "text/javascript"}, {"css", "text/css"}, {"png", "image/png"},
        {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"gif", "image/gif"}, {"xml", "text/xml"},
        {"xsl", "text/xml"}, {"xsd", "text/xml"}, {"svg", "image/svg+xml"}, {"eot", "image/svg+xml"},
        {"ttf", "image/svg+xml"}, {"woff", "image/svg+xml"}};
    const auto dot = path.rfind('.');
    const auto found = byKind.find(dot == std::string::npos ? "" : path.substr(dot + 1));
    return found == byKind.end() ? "" : found->second;
}

struct ListedFile {
    std::string path;
    int id;
};

// The bundle's content list as committed ("<id> <path>" lines, '#' comments).
inline std::vector<ListedFile> ContentList() {
    std::vector<ListedFile> files;
    for (const std::string& line : ReadLines(std::string(VLM_UIRESOURCES_SOURCE_DIR) + "/ContentList.txt")) {
        if (line[0] == '#')
            continue;
        std::istringstream fields(line);
        ListedFile file;
        fields >> file.id >> file.path;
        files.push_back(file);
    }
    return files;
}

// Where the file behind a virtual path lives before it is embedded.
inline std::string SourceOf(const std::string& path) {
    if (path.rfind("/translated/", 0) == 0)
        return std::string(VLM_UIRESOURCES_GENERATED_DIR) + path;
    return std::string(VLM_UIRESOURCES_SOURCE_DIR) + "/content" + path;
}

// The library, loaded once for the whole test program and kept loaded, as the desktop program
// keeps it while its client handler lives.
class Bundle {
public:
    static Bundle& Get() {
        static Bundle bundle;
        return bundle;
    }

    IUiResources* resources() const { return resources_; }
    const std::string& loadError() const { return error_; }

    // Path table as a map from path to record.
    std::map<std::string, UiResourceEntry> Entries() const {
        std::map<std::string, UiResourceEntry> entries;
        int count = 0;
        const UiResourceEntry* table = nullptr;
        if (resources_ == nullptr || !resources_->GetEntries(&count, &table))
            return entries;
        for (int i = 0; i < count; ++i)
            entries[std::string(table[i].path, strnlen(table[i].path, sizeof table[i].path))] = table[i];
        return entries;
    }

    // The bytes served for a virtual path; empty when the path or its resource is missing.
    std::string_view Serve(const std::string& path) const {
        const auto entries = Entries();
        const auto found = entries.find(path);
        if (found == entries.end())
            return {};
        int size = 0;
        const void* data = nullptr;
        if (!resources_->GetResource(static_cast<unsigned>(found->second.id), &size, &data))
            return {};
        return {static_cast<const char*>(data), static_cast<std::size_t>(size)};
    }

private:
    Bundle() {
        handle_ = dlopen(VLM_UIRESOURCES_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr) {
            error_ = dlerror();
            return;
        }
        using GetUiResources = IUiResources* (*)();
        auto get = reinterpret_cast<GetUiResources>(dlsym(handle_, kGetUiResourcesExport));
        if (get == nullptr) {
            error_ = "no getUiResources export";
            return;
        }
        resources_ = get();
    }

    void* handle_ = nullptr;
    IUiResources* resources_ = nullptr;
    std::string error_;
};

// --- XML ------------------------------------------------------------------------------------------

struct XmlDocFree {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using XmlDoc = std::unique_ptr<xmlDoc, XmlDocFree>;

inline XmlDoc ParseXml(std::string_view bytes) {
    return XmlDoc(xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), "bundle.xml", "UTF-8",
                                XML_PARSE_NONET | XML_PARSE_NOWARNING | XML_PARSE_NOERROR));
}

inline void CollectXmlError(void* context, const char* format, ...) {
    char buffer[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    *static_cast<std::string*>(context) += buffer;
}

// Validates a document against a schema; the result is the schema's complaints, empty when valid.
inline std::string SchemaErrors(std::string_view schemaBytes, xmlDoc* doc) {
    std::string errors;
    const auto collect = &CollectXmlError;
    xmlSchemaParserCtxt* parser = xmlSchemaNewMemParserCtxt(schemaBytes.data(), static_cast<int>(schemaBytes.size()));
    xmlSchemaSetParserErrors(parser, collect, collect, &errors);
    xmlSchema* schema = xmlSchemaParse(parser);
    xmlSchemaFreeParserCtxt(parser);
    if (schema == nullptr)
        return "schema does not parse: " + errors;
    xmlSchemaValidCtxt* validator = xmlSchemaNewValidCtxt(schema);
    xmlSchemaSetValidErrors(validator, collect, collect, &errors);
    const int result = doc == nullptr ? -1 : xmlSchemaValidateDoc(validator, doc);
    xmlSchemaFreeValidCtxt(validator);
    xmlSchemaFree(schema);
    if (result != 0 && errors.empty())
        errors = doc == nullptr ? "document does not parse" : "invalid";
    return errors;
}

inline std::string Attr(const xmlNode* node, const char* name) {
    xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
    std::string text = value == nullptr ? "" : reinterpret_cast<const char*>(value);
    xmlFree(value);
    return text;
}

inline bool HasAttr(const xmlNode* node, const char* name) {
    return xmlHasProp(node, reinterpret_cast<const xmlChar*>(name)) != nullptr;
}

inline std::string Text(const xmlNode* node) {
    xmlChar* value = xmlNodeGetContent(node);
    std::string text = value == nullptr ? "" : reinterpret_cast<const char*>(value);
    xmlFree(value);
    return text;
}

// Element children with the given name.
inline std::vector<const xmlNode*> Children(const xmlNode* parent, const char* name) {
    std::vector<const xmlNode*> nodes;
    for (const xmlNode* child = parent == nullptr ? nullptr : parent->children; child != nullptr; child = child->next) {
        if (child->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(child->name), name) == 0)
            nodes.push_back(child);
    }
    return nodes;
}

inline const xmlNode* Child(const xmlNode* parent, const char* name) {
    const auto nodes = Children(parent, name);
    return nodes.empty() ? nullptr : nodes.front();
}

// One per-language file, read into the lists the pages build from it.
struct Translation {
    XmlDoc doc;
    std::vector<std::pair<std::string, const xmlNode*>> statics;  // domid, item (document order)
    std::vector<const xmlNode*> devices, errors, settings, groups, values;

    const xmlNode* root() const { return xmlDocGetRootElement(doc.get()); }

    // Text of a page key (the later row of a repeated key wins, as in the page's map).
    std::string Static(const std::string& key) const {
        std::string text;
        for (const auto& [domid, item] : statics) {
            if (domid == key)
                text = uitest::Text(item);
        }
        return text;
    }

    std::string Error(int type, int code) const {
        for (const xmlNode* item : errors) {
            if (Attr(item, "errorType") == std::to_string(type) && Attr(item, "errorCode") == std::to_string(code))
                return Attr(item, "description");
        }
        return "";
    }
};

inline Translation ReadTranslation(std::string_view bytes) {
    Translation t;
    t.doc = ParseXml(bytes);
    const xmlNode* root = t.root();
    for (const xmlNode* item : Children(Child(root, "static"), "item"))
        t.statics.emplace_back(Attr(item, "domid"), item);
    t.devices = Children(Child(root, "devices"), "item");
    t.errors = Children(Child(root, "errors"), "item");
    for (const xmlNode* profile : Children(Child(root, "settings"), "profile")) {
        for (const xmlNode* group : Children(profile, "group")) {
            t.groups.push_back(group);
            for (const xmlNode* setting : Children(group, "setting")) {
                t.settings.push_back(setting);
                for (const xmlNode* value : Children(setting, "value"))
                    t.values.push_back(value);
            }
        }
    }
    return t;
}

}  // namespace uitest
