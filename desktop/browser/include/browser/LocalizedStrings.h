// DeskConsole's own texts (tray menu, tooltip, balloons, file-dialog titles) in the user's
// language, taken from the text map the pages post with the engine command "localizedstrings".
#pragma once

#include <json/json.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// How long a lookup waits for the pages' first post before it answers the built-in American
// English text: the pages may never post (no resource library, a script error), and a thread
// waiting for good would hang the tray or the program's shutdown.
inline constexpr std::chrono::milliseconds kLocalizedStringsWait{10000};

class LocalizedStringTable {
 public:
  LocalizedStringTable();

  // The current text for `key`. Before the first post it waits for one at most `waitLimit` and
  // then answers the built-in text of the key ("" for a key outside the table). After it, a key
  // outside the table is added with the empty text, which a later post fills.
  std::u16string Get(const std::string& key, std::chrono::milliseconds waitLimit);
  // Replaces the text of every key of the table with the map's member of that name (the empty
  // text when the member is missing or not a text). A value that is not an object changes nothing.
  void Set(const Json::Value& map);
  bool IsFilled() const;

  // The keys the table starts with, in order.
  static const std::vector<std::string>& Keys();
  // The built-in American English text of a key ("" for a key outside the table).
  static std::u16string BuiltInText(const std::string& key);

 private:
  mutable std::mutex m_mutex;
  std::condition_variable m_filledChanged;
  std::map<std::string, std::u16string> m_texts;
  bool m_filled = false;
};

// The process-wide table.
LocalizedStringTable& LocalizedStrings();
// Lookup in the process-wide table, waiting at most kLocalizedStringsWait (see
// SetLocalizedStringsWait). Threads that answer the pages' requests must not wait: they ask the
// table with a zero limit.
std::u16string GetLocalizedString(const std::string& key);
void SetLocalizedStrings(const Json::Value& map);
// Changes the wait of GetLocalizedString (tests).
void SetLocalizedStringsWait(std::chrono::milliseconds waitLimit);
