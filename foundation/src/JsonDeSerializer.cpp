/*
 * Reads typed members out of a jsoncpp value and parses text into such a value under strict rules.
 * Each getter first sets its output to a default, looks the member up and overwrites the default
 * only when the stored type fits. Otherwise a debug line is logged and the default stays, so
 * callers of the getters get no failure result. Parsing does report failure, through its return
 * value and an optional error text.
 */
#include "foundation/JsonDeSerializer.h"

#include "foundation/Log.h"

#include <memory>
#include <sstream>

namespace Velmora {

namespace {
constexpr const char* kGetValueFunction = "JsonDeSerializer::getValue";
constexpr const char* kGetArrayFunction = "JsonDeSerializer::getArray";

void LogUnreadable(const char* name) {
  std::ostringstream line;
  line << '"' << name << "\" is not member of json message or of wrong type";
  LogStreamDebug(line, kGetValueFunction, kLogExtra);
}
}  // namespace

JsonDeSerializer::JsonDeSerializer(const Json::Value& value) : m_value(value) {}

// The object test comes first because jsoncpp's find raises an error on scalars and arrays. The
// result points into m_value and must not be used after that value changes or goes away.
const Json::Value* JsonDeSerializer::member(const char* name) const {
  if (!m_value.isObject()) return nullptr;
  return m_value.find(name, name + std::char_traits<char>::length(name));
}

void JsonDeSerializer::getValue(const char* name, int& out) const {
  out = 0;
  const Json::Value* value = member(name);
  // Only what the reader stores as a signed integer counts; isInt() alone would also accept
  // 7.0 and unsigned values.
  if (value != nullptr && value->type() == Json::intValue && value->isInt()) {
    out = value->asInt();
    return;
  }
  LogUnreadable(name);
}

void JsonDeSerializer::getValue(const char* name, std::string& out) const {
  out.clear();
  const Json::Value* value = member(name);
  if (value != nullptr && value->isString()) {
    out = value->asString();
    return;
  }
  LogUnreadable(name);
}

void JsonDeSerializer::getValue(const char* name, bool& out) const {
  out = false;
  const Json::Value* value = member(name);
  if (value != nullptr && value->isBool()) {
    out = value->asBool();
    return;
  }
  LogUnreadable(name);
}

// An explicit JSON null passes as well as an array: jsoncpp gives null a size of 0, so a loop over
// its elements runs no times. A missing member gives nullptr and a log line.
const Json::Value* JsonDeSerializer::arrayMember(const char* name) const {
  const Json::Value* value = member(name);
  if (value != nullptr && (value->isArray() || value->isNull())) return value;
  std::ostringstream line;
  line << "expected \"" << name << "\" to be json array (of  object type";
  LogStreamDebug(line, kGetArrayFunction, kLogExtra);
  return nullptr;
}

bool ParseJson(std::string_view text, Json::Value& out, std::string* error) {
  // Reset before any check, so a failed parse leaves a null value and not the caller's old data.
  out = Json::Value();
  if (text.empty()) {
    if (error != nullptr) *error = "empty text";
    return false;
  }
  try {
    // Plain JSON only: the reader's leniencies (trailing commas, single quotes, NaN, text after
    // the value) would let a damaged file pass as valid.
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    builder["allowComments"] = false;
    builder["allowTrailingCommas"] = false;
    builder["allowSingleQuotes"] = false;
    builder["allowSpecialFloats"] = false;
    builder["allowDroppedNullPlaceholders"] = false;
    builder["allowNumericKeys"] = false;
    // Without this, text such as {} x would parse as an empty object and the rest would go
    // unnoticed.
    builder["failIfExtra"] = true;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    // Parsing goes into a local value, so a half-read tree from a failed parse does not reach the
    // caller.
    Json::Value parsed;
    if (!reader->parse(text.data(), text.data() + text.size(), &parsed, &errors)) {
      if (error != nullptr) *error = errors;
      return false;
    }
    out.swap(parsed);
    if (error != nullptr) error->clear();
    return true;
  } catch (const std::exception& exception) {
    // The reader throws past its nesting limit instead of reporting an error.
    if (error != nullptr) *error = exception.what();
    out = Json::Value();
    return false;
  }
}

}  // namespace Velmora
