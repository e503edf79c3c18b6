/*
 * Turns serializable objects into one line of JSON text. An object calls the write overloads,
 * which fill the tree in root; objectValue lends root to a nested object and then restores it, so
 * one serializer handles any depth. getText renders the tree and ClientSafe repairs the result for
 * browsers. A null shared pointer leaves its key out, while a null raw text pointer is written as
 * an empty text.
 */
#include "rest/TextSerializer.h"

#include <json/writer.h>

#include <algorithm>

#include "platform/Text.h"

namespace Velmora::Rest {
namespace {

// An empty list goes out as "" rather than [], as the service's clients expect.
template <class List, class Convert>
Json::Value ListValue(const List& list, Convert convert) {
  if (list.empty()) return Json::Value("");
  Json::Value array(Json::arrayValue);
  for (const auto& item : list) array.append(convert(item));
  return array;
}

// JSON text that every client can take: an invalid UTF-8 sequence (a client's name is bytes)
// becomes U+FFFD, and the two line separators that JavaScript does not take raw inside a string
// literal (a JSONP reply is a script) are escaped.
std::string ClientSafe(std::string text) {
  // Pure ASCII holds neither broken UTF-8 nor the two separators, so it skips both conversions.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) return text;
  std::string valid = Platform::ToUtf8(Platform::ToUtf16(text));
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size(); ++i) {
    if (valid.compare(i, 2, "\xE2\x80") == 0 && i + 2 < valid.size() && (valid[i + 2] == '\xA8' || valid[i + 2] == '\xA9')) {
      out += valid[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(valid[i]);
    }
  }
  return out;
}

}  // namespace

Json::Value CJSONSerializer::objectValue(const ITextSerializable& object) {
  Json::Value kept(Json::nullValue);
  // The outer tree is parked in kept and root becomes null, so the nested object writes into a
  // tree of its own. With {"a":1} outside and an object that writes b = 2, the call returns
  // {"b":2} and root is {"a":1} again.
  kept.swap(root);
  try {
    object.serialize(*this);
  } catch (...) {
    // Puts the outer tree back; the half-written nested one is dropped with kept.
    root.swap(kept);
    throw;
  }
  Json::Value value(Json::nullValue);
  // The nested tree must be taken out before the outer one returns to root.
  value.swap(root);
  root.swap(kept);
  return value;
}

void CJSONSerializer::write(const std::string& name, const std::shared_ptr<IntList>& values) {
  if (!values) return;
  root[name] = ListValue(*values, [](std::int32_t value) { return Json::Value(value); });
}

void CJSONSerializer::write(const std::string& name, const std::shared_ptr<TextList>& values) {
  if (!values) return;
  root[name] = ListValue(*values, [](const std::string& value) { return Json::Value(value); });
}

void CJSONSerializer::write(const std::string& name, const std::shared_ptr<SerializableList>& objects) {
  if (!objects) return;
  // An empty element stays in its place as null so the array keeps the list's positions.
  Json::Value value = ListValue(*objects, [this](const std::shared_ptr<ITextSerializable>& object) {
    return object ? objectValue(*object) : Json::Value(Json::nullValue);
  });
  // The slot is looked up after the list is converted, because objectValue swaps root meanwhile
  // and an earlier reference would lead into the wrong tree.
  root[name] = std::move(value);
}

void CJSONSerializer::write(const std::string& name, const std::u16string& text) {
  root[name] = Json::Value(Platform::ToUtf8(text));
}

void CJSONSerializer::write(const std::string& name, const char16_t* text) {
  write(name, text ? std::u16string(text) : std::u16string());
}

// Without this overload a string literal would pick the bool one, since C++ prefers
// pointer-to-bool over a conversion to std::string.
void CJSONSerializer::write(const std::string& name, const char* text) {
  root[name] = Json::Value(text ? text : "");
}

void CJSONSerializer::write(const std::string& name, const std::shared_ptr<ITextSerializable>& object) {
  if (!object) return;
  // Built before root[name] is touched, for the same reason as in the object list.
  Json::Value value = objectValue(*object);
  root[name] = std::move(value);
}

void CJSONSerializer::write(const std::string& name, const std::shared_ptr<std::string>& text) {
  if (text) root[name] = Json::Value(*text);
}

void CJSONSerializer::write(const std::string& name, const std::string& text) { root[name] = Json::Value(text); }

void CJSONSerializer::write(const std::string& name, const std::shared_ptr<bool>& value) {
  if (value) root[name] = Json::Value(*value);
}

void CJSONSerializer::write(const std::string& name, const std::shared_ptr<std::int32_t>& value) {
  if (value) root[name] = Json::Value(*value);
}

void CJSONSerializer::write(const std::string& name, std::int32_t value) { root[name] = Json::Value(value); }

void CJSONSerializer::write(const std::string& name, bool value) { root[name] = Json::Value(value); }

std::string CJSONSerializer::getText() {
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  writer["emitUTF8"] = true;
  return ClientSafe(Json::writeString(writer, root)) + "\n";
}

std::string ToJsonText(const ITextSerializable& object) {
  CJSONSerializer serializer;
  object.serialize(serializer);
  return serializer.getText();
}

}  // namespace Velmora::Rest
