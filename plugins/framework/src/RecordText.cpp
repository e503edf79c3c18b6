/*
 * Moves text between fixed-size record fields and strings, in UTF-16 and UTF-8. Reading stops at
 * the first zero or at the field's end, so a field without a terminator is not overrun. Writing
 * stops at the text's first zero, keeps one place for the terminator and zeroes the rest of the
 * field.
 */
#include "framework/RecordText.h"

#include <algorithm>
#include <cstring>

#include "platform/Text.h"

namespace Velmora {

namespace {

bool IsHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }

// The number of bytes a UTF-8 sequence with this lead byte has; 0 for a continuation byte.
std::size_t SequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  // A byte that can start no sequence, such as 0xFF, counts as one long and is therefore kept.
  return (lead & 0xC0) == 0x80 ? 0 : 1;
}

// Drops a sequence at the end of `text` that lacks bytes.
std::string_view WithoutIncompleteTail(std::string_view text) {
  // start ends just past the last lead byte. For a tail E2 82 it stops after E2: three bytes are
  // needed, two are there, so both go.
  std::size_t start = text.size();
  while (start > 0 && text.size() - start < 3 && SequenceLength(static_cast<unsigned char>(text[start - 1])) == 0) --start;
  if (start == 0) return text;
  const std::size_t needed = SequenceLength(static_cast<unsigned char>(text[start - 1]));
  return text.size() - (start - 1) < needed ? text.substr(0, start - 1) : text;
}

}  // namespace

std::u16string ReadFieldText(const char16_t* field, std::size_t capacity) {
  if (field == nullptr || capacity == 0) return {};
  const std::size_t length = std::find(field, field + capacity, u'\0') - field;
  std::u16string text(field, length);
  // Only a full field can have cut a pair in half; length is then at least 1, so back() is valid.
  if (length == capacity && IsHighSurrogate(text.back())) text.pop_back();
  return text;
}

std::string ReadFieldText(const char* field, std::size_t capacity) {
  if (field == nullptr || capacity == 0) return {};
  const std::size_t length = std::find(field, field + capacity, '\0') - field;
  return std::string(WithoutIncompleteTail(std::string_view(field, length)));
}

void WriteFieldText(char16_t* field, std::size_t capacity, std::u16string_view text) {
  if (field == nullptr || capacity == 0) return;
  std::size_t length = std::min(text.find(u'\0'), std::min(text.size(), capacity - 1));
  // With capacity 4 and a longer text whose third unit is a high surrogate, length drops from 3 to
  // 2.
  if (length < text.size() && length > 0 && IsHighSurrogate(text[length - 1])) --length;
  std::fill(std::copy(text.begin(), text.begin() + length, field), field + capacity, u'\0');
}

void WriteFieldText(char* field, std::size_t capacity, std::string_view text) {
  if (field == nullptr || capacity == 0) return;
  text = text.substr(0, std::min(text.find('\0'), text.size()));
  const std::string_view fitting = Platform::Utf8Prefix(text, capacity - 1);
  std::fill(std::copy(fitting.begin(), fitting.end(), field), field + capacity, '\0');
}

}  // namespace Velmora
