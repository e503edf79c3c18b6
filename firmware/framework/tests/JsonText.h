// A reply of trilloctl (or any text) read as JSON, with a test failure when it is not JSON.
#pragma once

#include <gtest/gtest.h>
#include <json/reader.h>

#include <sstream>
#include <string>

namespace TrilloSim::Testing {

inline Json::Value ParseJsonText(const std::string& text) {
  Json::Value value;
  std::string error;
  std::istringstream stream(text);
  EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), stream, &value, &error)) << error << ": " << text;
  return value;
}

}  // namespace TrilloSim::Testing
