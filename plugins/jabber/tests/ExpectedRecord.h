// A record as the add-in double describes it, for comparing with what arrived.
#pragma once

#include <string>

namespace BridgeTesting {

// "kind=0 command=7 parameter=0 call=5 device=\"...\" name=\"\" number=\"\" property=\"\"=\"\"".
inline std::string Record(int kind, int command, int parameter, int callId, const std::string& device,
                          const std::string& number = "", const std::string& propertyName = "",
                          const std::string& propertyValue = "") {
  return "kind=" + std::to_string(kind) + " command=" + std::to_string(command) + " parameter=" + std::to_string(parameter) +
         " call=" + std::to_string(callId) + " device=\"" + device + "\" name=\"\" number=\"" + number + "\" property=\"" +
         propertyName + "\"=\"" + propertyValue + "\"";
}

}  // namespace BridgeTesting
