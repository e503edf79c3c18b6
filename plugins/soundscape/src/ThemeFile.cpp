/*
 * Resolves a theme name to a file path by asking the Soundscape config, not by looking in the
 * folder. FindThemeFile refuses names with a folder part, reads a bounded amount of the config and
 * passes the text to ConfigListsTheme, which compares the name with the fileName of the listed
 * themes. The result is folder and name joined, or an empty string after a logged error. Whether
 * the theme file itself exists is not checked.
 */
#include "soundscape/ThemeFile.h"

#include <json/json.h>

#include <fstream>
#include <memory>

#include "foundation/Log.h"
#include "foundation/Paths.h"

namespace Soundscape {

namespace {

constexpr const char* kLookupFunction = "CSoundScapePlugin::getThemeFilePath";
constexpr const char* kFolderBelowAppData = "Velmora/Trillo3G/Soundscape";

void LogLookupError(const std::string& text) { Velmora::LogError(text.c_str(), kLookupFunction, Velmora::kLogExtra); }

// "fileName" as text: a boolean reads "true" or "false", missing or null is "". Other kinds name
// no file; they never match.
bool FileNameOf(const Json::Value& theme, std::string& fileName) {
  // This must come before the lookup: jsoncpp raises an error when a string key is used on an
  // array, a number or a string.
  if (!theme.isObject()) return false;
  const Json::Value& value = theme["fileName"];
  if (value.isNull()) {
    fileName.clear();
  } else if (value.isString()) {
    fileName = value.asString();
  } else if (value.isBool()) {
    fileName = value.asBool() ? "true" : "false";
  } else {
    return false;
  }
  return true;
}

}  // namespace

std::string SoundscapeFolder() {
  std::string common;
  // Without the common folder this falls back to a relative path, whereas SoundscapeConfigPath
  // returns an empty one, which FindThemeFile reports as a file it cannot open.
  if (Velmora::GetCommonAppDataFolder(common) != 0) return kFolderBelowAppData;
  return common + "/" + kFolderBelowAppData;
}

std::string SoundscapeConfigPath() {
  std::string common;
  if (Velmora::GetCommonAppDataFolder(common) != 0) return {};
  return common + "/" + kFolderBelowAppData + "/" + kConfigFileName;
}

bool IsThemeFileName(const std::string& name) {
  return name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos && name.find('\0') == std::string::npos;
}

bool ConfigListsTheme(const std::string& configText, const std::string& name) {
  Json::CharReaderBuilder builder;
  builder["allowComments"] = true;
  builder["collectComments"] = false;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  // The result is not looked at: what could be read before an error is kept in `root`.
  reader->parse(configText.data(), configText.data() + configText.size(), &root, &errors);
  if (!root.isObject()) return false;
  // A missing member reads as null and is refused below. For an object the loop visits the member
  // values, so {"a": {"fileName": "x.wav"}} lists x.wav just as an array would.
  const Json::Value& themes = root["themes"];
  if (!themes.isArray() && !themes.isObject()) return false;
  bool found = false;
  for (const Json::Value& theme : themes) {
    std::string fileName;
    if (FileNameOf(theme, fileName) && fileName == name) found = true;
  }
  return found;
}

std::string FindThemeFile(const std::string& configPath, const std::string& folder, const std::string& name) {
  if (!IsThemeFileName(name)) {
    // A name with a folder part would reach files outside the Soundscape folder.
    LogLookupError("Cannot find file for theme: " + name + " (not a plain file name)");
    return {};
  }
  std::ifstream file(configPath, std::ios::binary);
  if (configPath.empty() || !file) {
    LogLookupError("Cannot open file " + configPath);
    return {};
  }
  // The extra byte tells a full file from an oversized one: exactly kMaxConfigBytes bytes pass,
  // one more fills the buffer and is refused. A short read sets the fail bit, but gcount() still
  // holds the bytes read.
  std::string text(kMaxConfigBytes + 1, '\0');
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(file.gcount()));
  if (text.size() > kMaxConfigBytes) {
    LogLookupError("Cannot read file " + configPath + ": larger than " + std::to_string(kMaxConfigBytes) + " bytes");
    return {};
  }
  if (!ConfigListsTheme(text, name)) {
    LogLookupError("Cannot find file for theme: " + name);
    return {};
  }
  const std::string path = folder + "/" + name;
  Velmora::LogDebug(("Found file " + name + "for theme: " + name).c_str(), kLookupFunction, Velmora::kLogExtra);
  return path;
}

}  // namespace Soundscape
