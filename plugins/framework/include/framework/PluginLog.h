// One log line composed with <<, written to the module's log sink when the statement ends:
//   LogLine(kLogDebug, "CSwyxTrilloPlugin::HandleSwyxCommand") << "HoldCall received from Swyx, id: " << id;
#pragma once

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include "foundation/Log.h"

namespace Velmora {

class LogLine {
 public:
  LogLine(int level, const char* function) : m_level(level), m_function(function) {}
  ~LogLine() { GetLogger()(m_level, m_text.str().c_str(), m_function, kLogExtra); }
  LogLine(const LogLine&) = delete;
  LogLine& operator=(const LogLine&) = delete;

  template <typename Value>
  LogLine& operator<<(const Value& value) {
    m_text << value;
    return *this;
  }

 private:
  int m_level;
  const char* m_function;
  std::ostringstream m_text;
};

// A peer's text as a log line may hold it: at most `maxBytes` bytes cut at a character boundary,
// with the whole length noted when cut, and control characters written as \xNN. A peer that sends
// a megabyte of text, or line breaks that would forge log lines, gets neither into the log.
constexpr std::size_t kPeerTextLogBytes = 256;
std::string PeerText(std::string_view text, std::size_t maxBytes = kPeerTextLogBytes);

// An HRESULT as the log lines show it: "0x8100031E".
std::string HresultText(std::int32_t hr);

}  // namespace Velmora
