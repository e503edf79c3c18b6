// Typed reading of JSON members that never throws: a member that is missing or of the wrong type
// leaves the output at its empty value and writes one debug line, so a damaged file from outside
// (a firmware package's descriptor, for instance) degrades to empty fields instead of an error.
#pragma once

#include <json/json.h>

#include <string>
#include <string_view>
#include <vector>

namespace Velmora {

class JsonDeSerializer {
 public:
  explicit JsonDeSerializer(const Json::Value& value);

  // out = 0, then the member's value when it is a JSON integer that fits 32 bits. Fractions,
  // exponents, larger numbers, booleans and null count as the wrong type.
  void getValue(const char* name, int& out) const;
  // out = "", then the member's text when it is a JSON string.
  void getValue(const char* name, std::string& out) const;
  // out = false, then the member's value when it is a JSON boolean.
  void getValue(const char* name, bool& out) const;

  // Appends one T (built from a deserializer over each element) per element of the member, in
  // array order. A null member counts as an empty array; anything else but an array is logged.
  // `out` is not cleared first.
  template <typename T>
  void getArray(const char* name, std::vector<T>& out) const {
    const Json::Value* array = arrayMember(name);
    if (array == nullptr) return;
    for (Json::ArrayIndex index = 0; index < array->size(); ++index) {
      out.emplace_back(JsonDeSerializer((*array)[index]));
    }
  }

 private:
  // The member, or null when the value has no such member. A value that is neither an object nor
  // null (an array element that is a number, say) has no members: jsoncpp would throw here.
  const Json::Value* member(const char* name) const;
  // The member when it is an array or null; otherwise null and the log line.
  const Json::Value* arrayMember(const char* name) const;

  Json::Value m_value;
};

// Parses a whole JSON text. On failure `out` is the null value, `error` (when given) says why,
// and the answer is false; nothing is thrown. Trailing text after the value and nesting deeper
// than the reader's limit are failures.
bool ParseJson(std::string_view text, Json::Value& out, std::string* error = nullptr);

}  // namespace Velmora
