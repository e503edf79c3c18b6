// The program's command line as switches and arguments, in place of the browser engine's
// command-line object (CefCommandLine) that DeskConsole and the browser host read.
//
// Parsing rules, the same for every caller:
// - an element starting with "--" or "-" (and longer than the prefix) is a switch;
// - "name=value" gives the switch a value (split at the first "="); without "=" the value is empty;
// - names are compared without case: they are kept lower-cased (ASCII letters only);
// - a switch given twice keeps its last value;
// - "--" alone ends the switches: every later element is an argument even when it starts with "-";
// - every other element is an argument, kept as it is. An argv element is never split, so a value
//   with blanks stays one value.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace Velmora::Platform {

class CommandLine {
 public:
  CommandLine() = default;

  // Replaces the whole content: argv[0] is the program, the rest is parsed as above. Elements are
  // UTF-8 (as the process receives them).
  void InitFromArgv(int argc, const char* const* argv);
  void InitFromArgv(const std::vector<std::string>& argv);

  std::u16string GetProgram() const { return program_; }
  void SetProgram(std::u16string_view program) { program_ = program; }

  bool HasSwitches() const { return !switches_.empty(); }
  bool HasSwitch(std::u16string_view name) const;
  // The value, or "" when the switch is missing or has no value.
  std::u16string GetSwitchValue(std::u16string_view name) const;
  // Every switch by its lower-cased name, in ascending order of name.
  const std::map<std::u16string, std::u16string>& GetSwitches() const { return switches_; }

  void AppendSwitch(std::u16string_view name);
  void AppendSwitchWithValue(std::u16string_view name, std::u16string_view value);

  bool HasArguments() const { return !arguments_.empty(); }
  const std::vector<std::u16string>& GetArguments() const { return arguments_; }
  void AppendArgument(std::u16string_view argument);

  // The content as an argument vector (UTF-8): the program, then each switch in ascending order as
  // "--name" or "--name=value", then "--" and the arguments when there are any. Parsing the result
  // gives back the same switches and arguments.
  std::vector<std::string> GetArgv() const;

 private:
  std::u16string program_;
  std::map<std::u16string, std::u16string> switches_;
  std::vector<std::u16string> arguments_;
};

}  // namespace Velmora::Platform
