// Helpers that the ends of the JSON pipes share: the compact form of a JSON message, and the
// waits that tests shorten through the environment.
#pragma once

#include <json/json.h>

#include <string>

namespace Velmora {

// The value written compactly: no blank or line break outside texts, the members of every object
// in ascending byte order of their keys, texts in UTF-8 with the escapes JSON requires.
std::string CompactJson(const Json::Value& value);

// `fallback`, or the whole number of milliseconds above 0 in the environment variable when it is
// smaller: a variable can only make a wait shorter, never longer.
int ShorterWaitFromEnvironment(const char* variable, int fallback);

}  // namespace Velmora
