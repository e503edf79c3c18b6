/*
 * Splits an argument list into program name, switches and plain arguments, and can write them back
 * as a list. Parsing replaces whatever was held before. Switch names are lowered when stored and
 * when looked up, so their case does not matter; text is held as UTF-16 and converted from and to
 * UTF-8 at the edges.
 */
#include "platform/CommandLine.h"

#include "platform/Text.h"

namespace Velmora::Platform {
namespace {

// Changes only A to Z, so the result does not depend on the locale.
std::u16string LowerAscii(std::u16string_view text) {
  std::u16string lower(text);
  for (char16_t& c : lower) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  }
  return lower;
}

// Length of the switch prefix of an element ("--" or "-"), 0 when it is no switch.
std::size_t SwitchPrefixLength(std::u16string_view element) {
  std::size_t prefix = 0;
  // The longer prefix is tested first, since "--" also begins with "-".
  if (element.substr(0, 2) == u"--") {
    prefix = 2;
  } else if (element.substr(0, 1) == u"-") {
    prefix = 1;
  }
  // "-" and "--" alone are no switches, nor is "--=value" (a switch needs a name).
  if (prefix == 0 || element.size() == prefix || element[prefix] == u'=') return 0;
  return prefix;
}

}  // namespace

void CommandLine::InitFromArgv(int argc, const char* const* argv) {
  std::vector<std::string> elements;
  for (int i = 0; i < argc && argv != nullptr; ++i) elements.emplace_back(argv[i] ? argv[i] : "");
  InitFromArgv(elements);
}

void CommandLine::InitFromArgv(const std::vector<std::string>& argv) {
  program_.clear();
  switches_.clear();
  arguments_.clear();
  if (argv.empty()) return;
  program_ = ToUtf16(argv.front());
  bool switchesEnded = false;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    std::u16string element = ToUtf16(argv[i]);
    // Only the first "--" is dropped; after it everything is an argument, so "-- -v --" yields
    // "-v" and "--".
    if (!switchesEnded && element == u"--") {
      switchesEnded = true;
      continue;
    }
    const std::size_t prefix = switchesEnded ? 0 : SwitchPrefixLength(element);
    if (prefix == 0) {
      arguments_.push_back(std::move(element));
      continue;
    }
    const std::u16string_view body = std::u16string_view(element).substr(prefix);
    // The split is at the first "=": "--path=a=b" gives the name "path" and the value "a=b".
    const std::size_t equals = body.find(u'=');
    if (equals == std::u16string_view::npos) {
      AppendSwitch(body);
    } else {
      AppendSwitchWithValue(body.substr(0, equals), body.substr(equals + 1));
    }
  }
}

bool CommandLine::HasSwitch(std::u16string_view name) const {
  return switches_.count(LowerAscii(name)) != 0;
}

// An absent switch and one without a value both give an empty string; HasSwitch tells them apart.
std::u16string CommandLine::GetSwitchValue(std::u16string_view name) const {
  const auto found = switches_.find(LowerAscii(name));
  return found == switches_.end() ? std::u16string() : found->second;
}

void CommandLine::AppendSwitch(std::u16string_view name) { AppendSwitchWithValue(name, u""); }

void CommandLine::AppendSwitchWithValue(std::u16string_view name, std::u16string_view value) {
  // A name holding "=" could not be written back as one switch.
  if (name.empty() || name.find(u'=') != std::u16string_view::npos) return;
  // The last one wins: after "--a=1 --A=2" the switch "a" holds "2".
  switches_[LowerAscii(name)] = std::u16string(value);
}

void CommandLine::AppendArgument(std::u16string_view argument) { arguments_.emplace_back(argument); }

std::vector<std::string> CommandLine::GetArgv() const {
  std::vector<std::string> argv;
  argv.push_back(ToUtf8(program_));
  for (const auto& [name, value] : switches_) {
    std::string element = "--" + ToUtf8(name);
    if (!value.empty()) element += "=" + ToUtf8(value);
    argv.push_back(std::move(element));
  }
  if (!arguments_.empty()) {
    // Without this mark, an argument such as "-v" would be read as a switch when the list is
    // parsed again.
    argv.emplace_back("--");
    for (const auto& argument : arguments_) argv.push_back(ToUtf8(argument));
  }
  return argv;
}

}  // namespace Velmora::Platform
