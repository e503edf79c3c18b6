/*
 * Keeps display texts by key and makes readers wait until the pages have supplied them. Set
 * replaces the stored texts and marks the table filled; Get blocks until then or until its limit
 * passes, and on a timeout falls back to the built-in American English text. The free functions
 * work on one process-wide table and share an atomic wait limit, so threads may read, fill and
 * adjust it at the same time.
 */
#include "browser/LocalizedStrings.h"

#include <atomic>
#include <utility>

#include "platform/Text.h"

namespace {

// The keys DeskConsole reads, each with the text the American English pages give it.
const std::vector<std::pair<std::string, std::u16string>>& BuiltInTexts() {
  // Built once on first use, which the language makes thread-safe for a local static. The vector
  // keeps this order, and Keys returns it.
  static const std::vector<std::pair<std::string, std::u16string>> texts{
      {"menuOpenClient", u"Open Velmora Pivra"},
      {"menuAbout", u"About"},
      {"menuQuit", u"Quit"},
      {"menuAboutApp", u"About Velmora Pivra"},
      {"menuQuitApp", u"Quit Velmora Pivra"},
      {"helpLink", u"Help"},
      {"supportTitle", u"Support"},
      {"menuMute", u"Mute"},
      {"menuUnMute", u"Unmute"},
      {"menuBattery", u"Battery: "},
      {"menuMUTEON", u"Mute on"},
      {"menuMUTEOFF", u"Mute off"},
      {"menuNoHeadset", u"No headset connected"},
      {"data-battery-talktime-Unavailable", u"Not available"},
      {"battery-Charging", u"Charging"},
      {"optionLow", u"Low"},
      {"optionMedium", u"Medium"},
      {"optionHigh", u"High"},
      {"battery-Recharge", u"Recharge the battery"},
      {"hourLabel", u"h"},
      {"datalabel-battery", u"Battery"},
      {"dialogSaveLogFile", u"Save log file"},
      {"dialogSelectUpdateArchive", u"Select update archive"},
      {"dialogSelectPlayGreetingFile", u"Select greeting file"},
      {"minuteLabel", u"min"},
      {"datalabel-battery-talktime", u"Talk time"},
      {"screenLock", u"Screen lock"},
      {"howToPreventScreenLock", u"Put the headset back on to keep the screen unlocked."},
      {"locking", u"Locking the screen."},
      {"muteison", u"Your microphone is muted."},
      {"updatesAvailable", u"Updates are available for your devices."},
      {"updateAvailable", u"An update is available for your device."},
      {"product-name", u"Velmora Pivra"},
      {"newHeadset", u"New headset"},
      {"subHeadset", u"Headsets subscribed to the base: "},
      {"subscribed", u"Subscribed"},
      {"empty", u"empty"},
      {"low", u"low"},
      {"medium", u"medium"},
      {"high", u"high"},
      {"nowLocking", u"The screen is being locked."},
      {"soundscapePause", u"Pause"},
      {"soundscapePlay", u"Play"},
      {"voiceNotesOn", u"Voice notes on"},
      {"voiceNotesOff", u"Voice notes off"},
      {"playPCAudioOn", u"Computer audio on"},
      {"playPCAudioOff", u"Computer audio off"},
  };
  return texts;
}

std::atomic<std::int64_t> g_waitMilliseconds{kLocalizedStringsWait.count()};

}  // namespace

// This fixes the keys that Set looks for: a member of the pages' map under another name is
// ignored.
LocalizedStringTable::LocalizedStringTable() {
  for (const auto& [key, text] : BuiltInTexts()) m_texts[key] = text;
}

const std::vector<std::string>& LocalizedStringTable::Keys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> list;
    for (const auto& entry : BuiltInTexts()) list.push_back(entry.first);
    return list;
  }();
  return keys;
}

// Ignores what Set stored and needs no lock, since the list is constant. An unknown key gives an
// empty text.
std::u16string LocalizedStringTable::BuiltInText(const std::string& key) {
  for (const auto& [name, text] : BuiltInTexts()) {
    if (name == key) return text;
  }
  return {};
}

// The wait releases m_mutex so that Set can get in. The predicate is tested before sleeping, so a
// filled table answers at once, and a spurious wake-up goes back to waiting.
std::u16string LocalizedStringTable::Get(const std::string& key, std::chrono::milliseconds waitLimit) {
  std::unique_lock<std::mutex> lock(m_mutex);
  if (!m_filledChanged.wait_for(lock, waitLimit, [this] { return m_filled; })) return BuiltInText(key);
  // Indexing inserts an empty text for an unknown key, so this read changes the map and needs the
  // lock.
  return m_texts[key];
}

// A value that is not an object is ignored and readers go on waiting, but an empty object counts
// as filled. A key that is absent or not a string becomes empty and does not keep its built-in
// text: {"menuQuit": "Exit"} leaves menuAbout blank.
void LocalizedStringTable::Set(const Json::Value& map) {
  if (!map.isObject()) return;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& [key, text] : m_texts) {
      const Json::Value* member = map.find(key.data(), key.data() + key.size());
      text = member != nullptr && member->isString() ? Velmora::Platform::ToUtf16(member->asString()) : std::u16string();
    }
    m_filled = true;
  }
  // Notified after the lock is released, so that woken readers do not run straight into a held
  // mutex.
  m_filledChanged.notify_all();
}

bool LocalizedStringTable::IsFilled() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_filled;
}

LocalizedStringTable& LocalizedStrings() {
  static LocalizedStringTable* table = new LocalizedStringTable();  // used by threads that may outlive main
  return *table;
}

// May block the calling thread for the whole wait limit as long as the table is not filled.
std::u16string GetLocalizedString(const std::string& key) {
  return LocalizedStrings().Get(key, std::chrono::milliseconds(g_waitMilliseconds.load()));
}

void SetLocalizedStrings(const Json::Value& map) { LocalizedStrings().Set(map); }

// Applies to later calls; one that is already waiting keeps the limit it loaded.
void SetLocalizedStringsWait(std::chrono::milliseconds waitLimit) { g_waitMilliseconds.store(waitLimit.count()); }
