#include "framework/TemplateName.h"

#include <cctype>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace Velmora {

namespace {

std::string Trim(const std::string& text) {
  const auto first = text.find_first_not_of(' ');
  const auto last = text.find_last_not_of(' ');
  return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

// The "[with A = x; B = y]" list of a pretty-function text; the compiler separates entries with
// "; " at the top level only.
std::map<std::string, std::string> TemplateArguments(const std::string& pretty) {
  std::map<std::string, std::string> arguments;
  const auto with = pretty.rfind(" [with ");
  if (with == std::string::npos || pretty.back() != ']') return arguments;
  const std::string list = pretty.substr(with + 7, pretty.size() - with - 8);
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= list.size(); ++i) {
    const char c = i < list.size() ? list[i] : ';';
    if (c == '<' || c == '(') ++depth;
    if ((c == '>' || c == ')') && depth > 0) --depth;
    if (c != ';' || depth != 0) continue;
    const std::string entry = list.substr(start, i - start);
    const auto equals = entry.find(" = ");
    if (equals != std::string::npos) arguments[Trim(entry.substr(0, equals))] = Trim(entry.substr(equals + 3));
    start = i + 1;
  }
  return arguments;
}

// Replaces the parameter names inside every "<...>" of the qualified name by their arguments.
std::string FillArguments(const std::string& name, const std::map<std::string, std::string>& arguments) {
  std::string filled;
  std::string word;
  int depth = 0;
  const auto flush = [&] {
    const auto found = depth > 0 ? arguments.find(word) : arguments.end();
    filled += found != arguments.end() ? found->second : word;
    word.clear();
  };
  for (const char c : name) {
    const bool wordChar = std::isalnum(static_cast<unsigned char>(c)) || c == '_';
    if (wordChar) {
      word += c;
      continue;
    }
    flush();
    if (c == '<') ++depth;
    if (c == '>' && depth > 0) --depth;
    filled += c;
  }
  flush();
  return filled;
}

}  // namespace

const char* TemplateFunctionName(const char* prettyFunction) {
  static std::mutex lock;
  // Lives to the end of the process, also after a library that holds this copy is unloaded (a
  // firmware-update handler library): its names stay behind on purpose.
  static auto* names = [] {
    auto* table = new std::unordered_map<const char*, std::string>();
#if defined(__SANITIZE_ADDRESS__)
    __lsan_ignore_object(table);
#endif
    return table;
  }();
  std::lock_guard<std::mutex> guard(lock);
  auto it = names->find(prettyFunction);
  if (it == names->end()) {
    const std::string qualified = QualifiedFunctionName(prettyFunction);
    it = names->emplace(prettyFunction, FillArguments(qualified, TemplateArguments(prettyFunction))).first;
  }
  return it->second.c_str();
}

}  // namespace Velmora
