// What a simulated device's host command was asked: every operation of its host command and of
// the faces its accessor hands out (extended commands, settings, extended settings, advanced
// settings, mobile-phone commands, extended information) is written down with its arguments, and
// a test may script the answers of an operation instead of the device's own behaviour.
//
// A line is the operation's name followed by its arguments in order: numbers in decimal, bools
// as true/false, texts in double quotes (UTF-8), byte arrays in hexadecimal, records as their
// fields; out parameters appear as the capacity the caller gave where there is one.
//
// A scripted answer replaces the device's work: the operation writes the answer's out values into
// its out parameters, in order (also when the answer is a failure, as a faulty device might), and
// returns the answer's result. Buffers are filled as HostAnswer describes.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "trillo/HostCommand.h"
#include "trillo_sim/Control.h"

namespace TrilloSim {

class HostCallLog {
 public:
  void Record(std::string line);
  // The scripted answer for the next call of `operation`, if there is one.
  bool Take(const std::string& operation, HostAnswer* answer);
  std::vector<std::string> Calls(bool clear);
  void Script(const std::string& operation, HostAnswer answer);
  void ClearScripts();
  // A text that stays valid for the life of the device (scripted caller ids).
  const char16_t* Keep(const std::u16string& text);

 private:
  std::mutex m_lock;
  std::vector<std::string> m_calls;
  std::map<std::string, std::deque<HostAnswer>> m_answers;
  std::set<std::u16string> m_texts;
};

class HostCommandFace;
class SimDevice;

// The host command of a simulated device (with the advanced settings or without), every operation
// written to the device's log before it runs.
std::unique_ptr<HostCommandFace> MakeRecordedHostCommand(SimDevice& device, bool advanced);

}  // namespace TrilloSim
