// The installed soundscape themes: a folder shared by all users holding the audio files and
// "soundscaping.config", a JSON file (comments allowed) that lists them:
//   { "themes": [ { "fileName": "ocean.wav", ... }, ... ] }
// ("themes" may also be an object whose member values are the themes). A theme's "fileName" is its
// audio file's name in the folder and the theme's identity; the user's preference names it.
#pragma once

#include <cstddef>
#include <string>

namespace Soundscape {

inline constexpr const char* kConfigFileName = "soundscaping.config";
// The config file is a short list; anything larger is not read.
inline constexpr std::size_t kMaxConfigBytes = 1024 * 1024;

// <all-users application data>/Velmora/Trillo3G/Soundscape (the application-data folder is
// created when missing); the relative "Velmora/Trillo3G/Soundscape" when it is unknown.
std::string SoundscapeFolder();
// <Soundscape folder>/soundscaping.config, or "" when the application-data folder is unknown.
std::string SoundscapeConfigPath();

// Whether `name` is a bare file name that stays inside the folder: no "/" or "\", not "." or "..".
// The empty name passes (it names the folder itself, which the player cannot read).
bool IsThemeFileName(const std::string& name);

// Whether the config text lists a theme whose "fileName" is `name` (byte for byte). Whatever part
// of the text can be parsed is used: a half-written file gives the themes it already holds.
bool ConfigListsTheme(const std::string& configText, const std::string& name);

// The lookup behind CSoundScapePlugin::getThemeFilePath: the full path of theme `name`'s audio
// file, or "" (logged) when the config cannot be read, does not list it, or the name is unsafe.
std::string FindThemeFile(const std::string& configPath, const std::string& folder, const std::string& name);

}  // namespace Soundscape
