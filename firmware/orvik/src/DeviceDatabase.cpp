/*
 * Turns the device records into archive text and back, with one field table per record type
 * steering the writer, the reader and the comparison. Writing numbers classes and objects as it
 * meets them, so a record listed twice is written once and then referred to by id. Reading parses
 * the text with libxml2, then walks the tree strictly by position; a helper that meets something
 * unexpected throws, and the public function turns that into an error sentence. The caller's
 * records are assigned only after the whole tree has been accepted. The file functions add only
 * input and output around these two.
 */
#include "orvik/DeviceDatabase.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "platform/AtomicFile.h"
#include "platform/Text.h"

namespace Velmora::Dfu {

namespace {

// ---- the records' fields, in their XML order ----

template <class Record>
struct Field {
  // The element name is compared exactly, case included, when reading.
  const char* element;
  // A pointer to member, so one loop can reach the same field in whichever record it is given.
  std::u16string Record::*member;
};

// The order of this table is the file format: the writer emits the elements in it and the reader
// expects each at its index. Moving a row makes files written earlier unreadable, and it need not
// follow the order of the struct, where the name comes first.
const std::vector<Field<DeviceConfig>>& DeviceFields() {
  static const std::vector<Field<DeviceConfig>> fields{
      {"ProductId", &DeviceConfig::productId},
      {"UsagePage", &DeviceConfig::usagePage},
      {"Name", &DeviceConfig::name},
      {"Assembly", &DeviceConfig::assembly},
      {"DeviceEventHandler", &DeviceConfig::deviceEventHandler},
      {"HostCommandHandler", &DeviceConfig::hostCommandHandler},
      {"DeviceListenerHandler", &DeviceConfig::deviceListenerHandler},
      {"HostCommandDelay", &DeviceConfig::hostCommandDelay},
  };
  return fields;
}

// The product id is spelled "ProductID" here and "ProductId" in the device table; the two must
// stay different, since a reader looking for one refuses the other.
const std::vector<Field<DFUConfig>>& DfuFields() {
  static const std::vector<Field<DFUConfig>> fields{
      {"ProductID", &DFUConfig::productId},
      {"USBDFUHandler", &DFUConfig::usbDfuHandler},
      {"BaseDFUHandler", &DFUConfig::baseDfuHandler},
      {"HeadsetDFUHandler", &DFUConfig::headsetDfuHandler},
      {"LanguageDFUHandler", &DFUConfig::languageDfuHandler},
      {"HSLanguageDFUHandler", &DFUConfig::hsLanguageDfuHandler},
      {"BC5DFUHandler", &DFUConfig::bc5DfuHandler},
      {"TuningDFUHandler", &DFUConfig::tuningDfuHandler},
      {"HSOTADFUHandler", &DFUConfig::hsOtaDfuHandler},
      {"LanguageOTADFUHandler", &DFUConfig::languageOtaDfuHandler},
      {"PICDFUHandler", &DFUConfig::picDfuHandler},
  };
  return fields;
}

// Compares only what the table lists. A field added to a record but not to its table would be left
// out of the file and ignored by operator== as well, so the loss would not show in a comparison.
template <class Record>
bool SameFields(const Record& one, const Record& other, const std::vector<Field<Record>>& fields) {
  for (const auto& field : fields) {
    if (one.*field.member != other.*field.member) return false;
  }
  return true;
}

// Shared by writer and reader, as are the signature and the fields' element names, so a change
// here alters what is written and what is accepted together.
constexpr const char* kRootElement = "boost_serialization";
constexpr const char* kSignature = "serialization::archive";
// The archive format's version as boost 1.59 writes it.
constexpr const char* kArchiveVersion = "13";
constexpr const char* kRootObject = "InstalledDevices";
// The highest count the reader accepts for one list. It has to stay within nine digits, the most
// that Number reads.
constexpr std::size_t kMaxRecords = 100000;

// ---- writing ----

class ArchiveWriter {
 public:
  // Class ids are handed out in the order the classes first appear. With a record in both lists,
  // the root gets 0, the devices list 1, its items 2, its records 3, and the dfu list, items and
  // records 4, 5 and 6. The counters and the known objects are not reset here, so a writer serves
  // a single call.
  bool Write(const InstalledDevices& records, std::string* error) {
    m_text = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>\n<!DOCTYPE boost_serialization>\n";
    m_text += std::string("<") + kRootElement + " signature=\"" + kSignature + "\" version=\"" + kArchiveVersion + "\">\n";
    m_text += std::string("<") + kRootObject + " class_id=\"" + std::to_string(m_nextClassId++) +
              "\" tracking_level=\"0\" version=\"0\">\n";
    // The devices go first because the reader expects that order. On a failure m_text is left half
    // written, and the caller must not use it.
    if (!List("devices", records.devices, DeviceFields(), error) || !List("dfu", records.dfu, DfuFields(), error)) {
      return false;
    }
    m_text += std::string("</") + kRootObject + ">\n</" + kRootElement + ">\n";
    return true;
  }

  std::string& Text() { return m_text; }

 private:
  // A list as the archive writes a collection of shared pointers: the count, the item version and
  // per item the pointer's "px", the first time with the record, later by its object id.
  template <class Record>
  bool List(const char* name, const std::vector<std::shared_ptr<Record>>& list, const std::vector<Field<Record>>& fields,
            std::string* error) {
    m_text += std::string("\t<") + name + " class_id=\"" + std::to_string(m_nextClassId++) +
              "\" tracking_level=\"0\" version=\"0\">\n";
    m_text += "\t\t<count>" + std::to_string(list.size()) + "</count>\n\t\t<item_version>1</item_version>\n";
    // -1 means that the class has not appeared in this list yet. The first use declares it with
    // its attributes, and later uses leave them out or refer back to the id.
    int itemClass = -1;
    int recordClass = -1;
    for (const auto& record : list) {
      if (itemClass < 0) {
        itemClass = m_nextClassId++;
        m_text += "\t\t<item class_id=\"" + std::to_string(itemClass) + "\" tracking_level=\"0\" version=\"1\">\n";
      } else {
        m_text += "\t\t<item>\n";
      }
      // Sharing is decided by address, not by content: two equal records held by separate pointers
      // are written twice and come back as two. Looking up null is harmless, because null is not
      // put into the map.
      const auto known = m_objects.find(record.get());
      if (record == nullptr) {
        // Class id -1 marks a null pointer, and the reader tests for exactly this value. A null
        // entry uses up neither an object id nor the record class.
        m_text += "\t\t\t<px class_id=\"-1\"></px>\n";
      } else if (known != m_objects.end()) {
        // recordClass is already set here: the two lists hold different types, so a known address
        // was written earlier in this same list.
        m_text += "\t\t\t<px class_id_reference=\"" + std::to_string(recordClass) + "\" object_id_reference=\"_" +
                  std::to_string(known->second) + "\"></px>\n";
      } else {
        // Object ids run on through both lists, so a dfu record does not reuse the id of a device.
        // For the list A, B, A the ids are _0 and _1, and the third item refers to _0.
        const int object = m_nextObjectId++;
        m_objects[record.get()] = object;
        if (recordClass < 0) {
          recordClass = m_nextClassId++;
          // The tag is left open in both branches, because the object id and the closing bracket
          // are added after them.
          m_text += "\t\t\t<px class_id=\"" + std::to_string(recordClass) + "\" tracking_level=\"1\" version=\"0\"";
        } else {
          m_text += "\t\t\t<px class_id_reference=\"" + std::to_string(recordClass) + "\"";
        }
        m_text += " object_id=\"_" + std::to_string(object) + "\">\n";
        for (const auto& field : fields) {
          m_text += std::string("\t\t\t\t<") + field.element + ">";
          // Escaped appends the value to m_text itself, between the opening and closing tags.
          if (!Escaped((*record).*field.member, field.element, error)) return false;
          m_text += std::string("</") + field.element + ">\n";
        }
        m_text += "\t\t\t</px>\n";
      }
      m_text += "\t\t</item>\n";
    }
    m_text += std::string("\t</") + name + ">\n";
    return true;
  }

  // Works in two passes: the first checks the whole value, so a refused one adds nothing to
  // m_text, and the second converts it to UTF-8 and escapes it.
  bool Escaped(const std::u16string& value, const char* element, std::string* error) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      const char16_t unit = value[i];
      const bool high = unit >= 0xD800 && unit <= 0xDBFF;
      const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
      // The bounds check comes first, so a high surrogate at the end of the value counts as
      // unpaired instead of reading past it.
      const bool paired = high && i + 1 < value.size() && value[i + 1] >= 0xDC00 && value[i + 1] <= 0xDFFF;
      // A low surrogate that gets here is a lone one, because the loop skips the second half of
      // each pair. For D83D DE00 the first unit is paired and the second is not examined; DE00
      // alone is refused.
      if ((unit < 0x20 && unit != u'\t' && unit != u'\n' && unit != u'\r') || unit == 0xFFFE || unit == 0xFFFF ||
          (high && !paired) || low) {
        if (error != nullptr) *error = std::string("the field \"") + element + "\" holds a character an XML file cannot carry";
        return false;
      }
      if (paired) ++i;
    }
    // Going byte by byte is enough: the bytes of a multi-byte UTF-8 character are all 0x80 or
    // above and cannot be taken for one of the characters escaped here.
    for (const char c : Platform::ToUtf8(value)) {
      switch (c) {
        case '&': m_text += "&amp;"; break;
        case '<': m_text += "&lt;"; break;
        case '>': m_text += "&gt;"; break;
        case '"': m_text += "&quot;"; break;
        case '\'': m_text += "&apos;"; break;
        case '\r': m_text += "&#13;"; break;  // a reader would make a bare one a line feed
        default: m_text += c; break;
      }
    }
    return true;
  }

  std::string m_text;
  int m_nextClassId = 0;
  int m_nextObjectId = 0;
  // Keyed by the raw address and owning nothing; the records passed to Write keep the addresses
  // valid and distinct while it runs.
  std::map<const void*, int> m_objects;
};

// ---- reading ----

struct Refused {
  // Thrown by the reading helpers for input that breaks the form. It does not derive from
  // std::exception, so it needs a catch clause of its own.
  std::string why;
};

std::string Name(const xmlNode* node) { return reinterpret_cast<const char*>(node->name); }

std::string Where(const xmlNode* node) { return " (line " + std::to_string(xmlGetLineNo(node)) + ")"; }

// The attribute's value; nullopt-like "absent" flag through `present`.
std::string Attribute(const xmlNode* node, const char* name, bool* present = nullptr) {
  // libxml2 returns a copy that the caller has to release with xmlFree. Null means the attribute
  // is absent, which `present` keeps apart from an attribute with an empty value.
  xmlChar* value = xmlGetNoNsProp(node, reinterpret_cast<const xmlChar*>(name));
  if (present != nullptr) *present = value != nullptr;
  if (value == nullptr) return {};
  std::string text(reinterpret_cast<const char*>(value));
  xmlFree(value);
  return text;
}

// Null content counts as blank, and so does an empty text.
bool IsBlank(const xmlChar* text) {
  for (; text != nullptr && *text != 0; ++text) {
    if (*text != ' ' && *text != '\t' && *text != '\n' && *text != '\r') return false;
  }
  return true;
}

// The element children of `node`; anything else but blank text between them is refused.
std::vector<const xmlNode*> Elements(const xmlNode* node) {
  std::vector<const xmlNode*> elements;
  for (const xmlNode* child = node->children; child != nullptr; child = child->next) {
    if (child->type == XML_ELEMENT_NODE) {
      // libxml2 keeps the prefix out of the node's name, so without this test a prefixed element
      // such as x:count would pass for count.
      if (child->ns != nullptr) throw Refused{"the element \"" + Name(child) + "\" has a namespace" + Where(child)};
      elements.push_back(child);
    } else if (child->type != XML_TEXT_NODE || !IsBlank(child->content)) {
      throw Refused{"\"" + Name(node) + "\" holds something other than its elements" + Where(node)};
    }
  }
  return elements;
}

// The text of an element that holds text only.
std::string Text(const xmlNode* node) {
  // The parser may split the content into several nodes, so the pieces are joined. An element
  // without children gives an empty string, which is how an empty field is read.
  std::string text;
  for (const xmlNode* child = node->children; child != nullptr; child = child->next) {
    if (child->type != XML_TEXT_NODE && child->type != XML_CDATA_SECTION_NODE) {
      throw Refused{"\"" + Name(node) + "\" holds something other than text" + Where(node)};
    }
    if (child->content != nullptr) text += reinterpret_cast<const char*>(child->content);
  }
  return text;
}

// Checks by position instead of searching by name, so a missing, swapped or unknown element is
// refused at the first place where it differs.
const xmlNode* Expect(const std::vector<const xmlNode*>& elements, std::size_t at, const char* name, const xmlNode* parent) {
  if (at >= elements.size()) throw Refused{"\"" + Name(parent) + "\" lacks \"" + name + "\"" + Where(parent)};
  if (Name(elements[at]) != name) {
    throw Refused{"\"" + Name(elements[at]) + "\" stands where \"" + name + "\" belongs" + Where(elements[at])};
  }
  return elements[at];
}

// A decimal number of at most `max`.
std::size_t Number(const xmlNode* node, std::size_t max) {
  const std::string text = Text(node);
  std::size_t value = 0;
  // Nine digits at most keep the value at 999999999 or below, so the sum cannot overflow even a
  // 32-bit size_t. Leading zeros are accepted: "007" gives 7.
  if (text.empty() || text.size() > 9) throw Refused{"\"" + Name(node) + "\" is not a number" + Where(node)};
  for (const char c : text) {
    if (c < '0' || c > '9') throw Refused{"\"" + Name(node) + "\" is not a number" + Where(node)};
    value = value * 10 + static_cast<std::size_t>(c - '0');
  }
  if (value > max) throw Refused{"\"" + Name(node) + "\" is larger than " + std::to_string(max) + Where(node)};
  return value;
}

class ArchiveReader {
 public:
  InstalledDevices Read(const xmlNode* root) {
    // The null test has to come first, since Name reads through the pointer.
    if (root == nullptr || Name(root) != kRootElement || root->ns != nullptr) {
      throw Refused{std::string("the file is not a \"") + kRootElement + "\" archive"};
    }
    if (Attribute(root, "signature") != kSignature) throw Refused{"the archive's signature is not \"" + std::string(kSignature) + "\""};
    const std::string version = Attribute(root, "version");
    // One to three digits are accepted whatever their value, so an archive is not refused for a
    // version other than the one the writer gives.
    if (version.empty() || version.size() > 3 || version.find_first_not_of("0123456789") != std::string::npos) {
      throw Refused{"the archive's version is not a number"};
    }
    const auto objects = Elements(root);
    if (objects.size() != 1) throw Refused{"the archive holds " + std::to_string(objects.size()) + " objects, not one"};
    const xmlNode* installed = objects.front();
    const auto lists = Elements(installed);
    InstalledDevices records;
    // Each list has its own map of known records, so a dfu entry cannot refer to a device record
    // by its object id.
    records.devices = List(Expect(lists, 0, "devices", installed), DeviceFields(), m_devices);
    records.dfu = List(Expect(lists, 1, "dfu", installed), DfuFields(), m_dfu);
    // Expect has checked only the first two places, so an extra element has to be caught here.
    if (lists.size() > 2) throw Refused{"\"" + Name(lists[2]) + "\" follows the lists" + Where(lists[2])};
    return records;
  }

 private:
  template <class Record>
  std::vector<std::shared_ptr<Record>> List(const xmlNode* list, const std::vector<Field<Record>>& fields,
                                            std::map<std::string, std::shared_ptr<Record>>& known) {
    const auto elements = Elements(list);
    const std::size_t count = Number(Expect(elements, 0, "count", list), kMaxRecords);
    // Only the form and the range are checked; the value itself is not used.
    Number(Expect(elements, 1, "item_version", list), 255);
    // The subtraction cannot wrap, because both Expect calls above have proved that there are at
    // least two elements. A count of 3 needs five: count, item_version and three items.
    if (elements.size() - 2 != count) {
      throw Refused{"\"" + Name(list) + "\" counts " + std::to_string(count) + " items and holds " +
                    std::to_string(elements.size() - 2) + Where(list)};
    }
    std::vector<std::shared_ptr<Record>> records;
    for (std::size_t at = 2; at < elements.size(); ++at) {
      const xmlNode* item = Expect(elements, at, "item", list);
      const auto inside = Elements(item);
      if (inside.size() != 1) throw Refused{"an \"item\" holds " + std::to_string(inside.size()) + " elements, not its \"px\"" + Where(item)};
      records.push_back(Entry(Expect(inside, 0, "px", item), fields, known));
    }
    return records;
  }

  // The record a "px" holds or names: null, an earlier record by its object id, or a new one.
  template <class Record>
  std::shared_ptr<Record> Entry(const xmlNode* px, const std::vector<Field<Record>>& fields,
                                  std::map<std::string, std::shared_ptr<Record>>& known) {
    // Null is tested first, since a null entry has neither fields nor an object id and would
    // otherwise be refused for its first missing field.
    if (Attribute(px, "class_id") == "-1") {
      if (!Elements(px).empty()) throw Refused{"a null record has fields" + Where(px)};
      return nullptr;
    }
    bool isReference = false;
    const std::string reference = Attribute(px, "object_id_reference", &isReference);
    if (isReference) {
      // The map holds only records that are already complete, so a reference forward in the file,
      // or from a record to itself, finds nothing and is refused.
      const auto found = known.find(reference);
      if (found == known.end()) throw Refused{"the object id \"" + reference + "\" names no earlier record" + Where(px)};
      if (!Elements(px).empty()) throw Refused{"a record named by its object id has fields" + Where(px)};
      // Returns the same pointer, not a copy, so entries that shared a record when written share
      // it again.
      return found->second;
    }
    auto record = std::make_shared<Record>();
    const auto elements = Elements(px);
    for (std::size_t at = 0; at < fields.size(); ++at) {
      (*record).*fields[at].member = Platform::ToUtf16(Text(Expect(elements, at, fields[at].element, px)));
    }
    if (elements.size() > fields.size()) {
      throw Refused{"\"" + Name(elements[fields.size()]) + "\" follows the record's fields" + Where(elements[fields.size()])};
    }
    bool hasId = false;
    const std::string id = Attribute(px, "object_id", &hasId);
    if (hasId) {
      // The set covers both lists, so an id used by a device cannot be given again to a dfu
      // record. A record without an object id is accepted, but nothing can refer to it.
      if (!m_ids.insert(id).second) throw Refused{"the object id \"" + id + "\" is given twice" + Where(px)};
      known[id] = record;
    }
    return record;
  }

  std::set<std::string> m_ids;
  std::map<std::string, std::shared_ptr<DeviceConfig>> m_devices;
  std::map<std::string, std::shared_ptr<DFUConfig>> m_dfu;
};

struct DocumentDeleter {
  void operator()(xmlDoc* document) const { xmlFreeDoc(document); }
};
struct ContextDeleter {
  void operator()(xmlParserCtxt* context) const { xmlFreeParserCtxt(context); }
};

// Lets callers pass null when they do not want the reason.
void SetError(std::string* error, const std::string& text) {
  if (error != nullptr) *error = text;
}

}  // namespace

bool DeviceConfig::operator==(const DeviceConfig& other) const { return SameFields(*this, other, DeviceFields()); }

bool DFUConfig::operator==(const DFUConfig& other) const { return SameFields(*this, other, DfuFields()); }

// On failure `text` keeps its old content, as the partial output stays inside the writer. A null
// `text` makes the call a pure check of whether the records can be written.
bool WriteInstalledDevices(const InstalledDevices& records, std::string* text, std::string* error) {
  ArchiveWriter writer;
  if (!writer.Write(records, error)) return false;
  if (text != nullptr) *text = std::move(writer.Text());
  return true;
}

bool ReadInstalledDevices(std::string_view text, InstalledDevices& out, std::string* error) {
  static std::once_flag initialised;
  // Sets up libxml2 once for the process, even when several threads read at the same moment.
  std::call_once(initialised, [] { xmlInitParser(); });
  // Checked before parsing, which also keeps the size within the int that libxml2 takes: the limit
  // is 16777216.
  if (text.size() > kMaxDeviceDatabaseBytes) {
    SetError(error, "the device database is larger than " + std::to_string(kMaxDeviceDatabaseBytes) + " bytes");
    return false;
  }
  const std::unique_ptr<xmlParserCtxt, ContextDeleter> context(xmlNewParserCtxt());
  if (context == nullptr) {
    SetError(error, "no memory to read the device database");
    return false;
  }
  // No network, no external or internal entities substituted, no messages on the console.
  const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  const std::unique_ptr<xmlDoc, DocumentDeleter> document(
      xmlCtxtReadMemory(context.get(), text.data(), static_cast<int>(text.size()), nullptr, nullptr, options));
  if (document == nullptr) {
    // The error belongs to the context, so its message is copied into a string here while the
    // context is alive.
    const xmlError& last = context->lastError;
    std::string message = last.message != nullptr ? last.message : "not well-formed";
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
    SetError(error, "the device database is not an XML file: " + message + " (line " + std::to_string(last.line) + ")");
    return false;
  }
  // The bare DOCTYPE that the writer emits gives a subset without children and passes.
  // Declarations inside it would appear as children, and they are refused before the tree is read.
  if (document->intSubset != nullptr && document->intSubset->children != nullptr) {
    SetError(error, "the device database declares entities or elements of its own");
    return false;
  }
  try {
    ArchiveReader reader;
    // The assignment runs only after Read has returned, so a refusal halfway through the tree
    // leaves `out` as it was.
    out = reader.Read(xmlDocGetRootElement(document.get()));
    return true;
  } catch (const Refused& refused) {
    SetError(error, "the device database is refused: " + refused.why);
  } catch (const std::exception& failure) {
    // Catches failures of the standard library, such as running out of memory, so that they too
    // become an error text.
    SetError(error, std::string("the device database cannot be read: ") + failure.what());
  }
  return false;
}

bool SaveInstalledDevices(const std::string& path, const InstalledDevices& records, std::string* error) {
  std::string text;
  // The file is written only once the whole text exists, so records that cannot be written leave
  // an existing file untouched.
  return WriteInstalledDevices(records, &text, error) && Platform::AtomicFile::Write(path, text, error);
}

bool LoadInstalledDevices(const std::string& path, InstalledDevices& out, std::string* error) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    SetError(error, "the device database \"" + path + "\" cannot be opened");
    return false;
  }
  std::string text;
  char block[65536];
  // The last, shorter block makes read fail but still has a count, so both are tested. A file of
  // 70000 bytes gives 65536, then 4464 with a failed read, then 0, which ends the loop.
  while (file.read(block, sizeof block) || file.gcount() > 0) {
    text.append(block, static_cast<std::size_t>(file.gcount()));
    // Stops a huge file early. The text is then over the limit by at most one block, and
    // ReadInstalledDevices refuses it with the message about the size.
    if (text.size() > kMaxDeviceDatabaseBytes) break;
  }
  // Only bad() tells of a read error here; the end of the file also sets the fail state, and that
  // is the normal way out of the loop.
  if (file.bad()) {
    SetError(error, "the device database \"" + path + "\" cannot be read");
    return false;
  }
  return ReadInstalledDevices(text, out, error);
}

}  // namespace Velmora::Dfu
