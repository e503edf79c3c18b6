// One log line composed with <<, written to the module's log sink when the statement ends:
//   LogLine(kLogDebug, "CSwyxTrilloPlugin::HandleSwyxCommand") << "HoldCall received from Swyx, id: " << id;
#pragma once

#include <sstream>
#include <string>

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

}  // namespace Velmora
