// Texts in the fixed-size fields of records that cross to peers: UTF-16 fields of char16_t and
// narrow single-byte fields, each zero-terminated inside its field.
//
// A peer may fill a field to its end without a terminator, or send a text that ends in the middle
// of a character; reading never goes beyond the field and cuts at a character boundary. Writing
// cuts a text that does not fit (with its terminator) at a character boundary and zero-fills the
// rest, so no record carries stale bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace Velmora {

// UTF-16: the units up to the first zero or the field's end; a high surrogate whose partner is
// missing at the end is dropped.
std::u16string ReadFieldText(const char16_t* field, std::size_t capacity);
// Narrow: the bytes up to the first zero or the field's end, as UTF-8 cut at a character boundary.
std::string ReadFieldText(const char* field, std::size_t capacity);

// Writes at most capacity - 1 units (bytes) of `text` and zero-fills the rest of the field.
void WriteFieldText(char16_t* field, std::size_t capacity, std::u16string_view text);
void WriteFieldText(char* field, std::size_t capacity, std::string_view text);

template <std::size_t N>
std::u16string FieldText(const char16_t (&field)[N]) {
  return ReadFieldText(field, N);
}
template <std::size_t N>
std::string FieldText(const char (&field)[N]) {
  return ReadFieldText(field, N);
}
template <std::size_t N>
void SetFieldText(char16_t (&field)[N], std::u16string_view text) {
  WriteFieldText(field, N, text);
}
template <std::size_t N>
void SetFieldText(char (&field)[N], std::string_view text) {
  WriteFieldText(field, N, text);
}

}  // namespace Velmora
