/*
 * Turns one line of text from the control socket into calls on the simulated runtime and a
 * one-line reply. ExecuteControlCommand splits the line, answers "help" and "prefs" itself, looks
 * the first word up in the table built by Commands() and finally tries the commands that doubles
 * registered through the C functions at the end. A table entry parses its words with the helpers
 * above it, which throw Refusal before the entry's control call is made, and passes the outcome on
 * as a ControlResult. StartRuntimeControl and StopRuntimeControl own the process's one socket
 * server. Two mutexes guard the doubles' commands and are taken in the order `running`, then
 * `lock`.
 */
#include "control/ControlCommands.h"

#include <json/value.h>
#include <json/writer.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

#include "ConfigStore.h"
#include "control/ControlProtocol.h"
#include "control/ControlServer.h"
#include "foundation/Log.h"
#include "platform/ClockControl.h"
#include "platform/DeviceInterfaces.h"
#include "trillo/Records.h"
#include "trillo_sim/Hid.h"
#include "trillo_sim/Host.h"
#include "trillo_sim/HostCommands.h"
#include "trillo_sim/CsrBluetooth.h"
#include "trillo_sim/CsrHid.h"
#include "trillo_sim/Ota.h"
#include "trillo_sim/TiChip.h"

// These are weak declarations, so a program links without the library that defines them, and the
// symbol's address is then null. The accessors Ota(), CsrHid(), CsrBluetooth() and TiChip()
// therefore compare the address with null before calling; a call without that test would jump to
// address zero.
extern "C" __attribute__((weak)) TrilloSim::OtaControl* TrilloSimOta();
extern "C" __attribute__((weak)) TrilloSim::CsrHidControl* TrilloSimCsrHid();
extern "C" __attribute__((weak)) TrilloSim::CsrBluetoothControl* TrilloSimCsrBluetooth();
extern "C" __attribute__((weak)) TrilloSim::TiChipControl* TrilloSimTiChip();

namespace TrilloSim {

namespace {

// A refusal found while reading the arguments; nothing has been called yet.
struct Refusal {
  // Worded as the start of a sentence without a full stop: ExecuteControlCommand appends " (usage:
  // ...)" with the usage text of the command that refused.
  std::string message;
};

// Adds the quotation marks only; quotes inside the text are not escaped, since the result goes
// into messages for people and is not parsed again.
std::string Quote(const std::string& text) { return "\"" + text + "\""; }

// Accepts a word only when the whole of it is a number within [minimum, maximum]. With allowHex,
// "0x1F" gives 31; without it, the same word is read in base 10, stops at the "x" and is refused.
// Decimal words are not octal: "010" gives 10. Throws Refusal, naming `what`, for anything else.
long long ParseNumber(const std::string& word, long long minimum, long long maximum, const std::string& what,
                      bool allowHex = false) {
  // The length test leaves a bare "0x" to the decimal path, where reading stops at the "x" and the
  // word is refused.
  const bool hex = allowHex && word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X');
  const char* text = word.c_str() + (hex ? 2 : 0);
  char* end = nullptr;
  // strtoll reports overflow only by setting errno to ERANGE and never resets it, so a value left
  // by an earlier call would make a good number look out of range.
  errno = 0;
  const long long value = std::strtoll(text, &end, hex ? 16 : 10);
  // strtoll accepts leading blanks and a "+" that no caller means; refuse them too.
  const bool clean = !word.empty() && *text != '\0' && *text != ' ' && *text != '+' && *text != '\t';
  // The end pointer must stand on the terminator, otherwise "12abc" would pass as 12. An
  // overflowing word is refused here as not a number, before the range check sees the clamped
  // value.
  if (!clean || end == nullptr || *end != '\0' || errno == ERANGE) {
    throw Refusal{what + " must be a number, not " + Quote(word)};
  }
  if (value < minimum || value > maximum) {
    throw Refusal{what + " must be between " + std::to_string(minimum) + " and " + std::to_string(maximum) +
                  ", not " + word};
  }
  return value;
}

// The cast loses nothing only as long as both bounds fit an int, which the caller has to ensure.
// Ranges that go beyond that, such as NAK offsets up to 0xFFFFFFFF, call ParseNumber directly.
int ParseInt(const std::string& word, long long minimum, long long maximum, const std::string& what,
             bool allowHex = false) {
  return static_cast<int>(ParseNumber(word, minimum, maximum, what, allowHex));
}

// Returns true for onWord and false for offWord, compared exactly and with case. The argument
// order fixes the meaning, so a caller whose flag means "starts in DFU mode" passes "dfu" first
// and "normal" second.
bool ParseSwitch(const std::string& word, const char* onWord, const char* offWord, const std::string& what) {
  if (word == onWord) return true;
  if (word == offWord) return false;
  throw Refusal{what + " must be " + Quote(onWord) + " or " + Quote(offWord) + ", not " + Quote(word)};
}

// "-" and "" both name the runtime's active device (and, for sessions, the session-manager sinks).
std::string DeviceArgument(const std::string& word) { return word == "-" ? std::string() : word; }

// key=value words after the fixed arguments.
std::map<std::string, std::string> ParseOptions(const std::vector<std::string>& words, std::size_t from,
                                                const std::vector<std::string>& allowed) {
  // A map gives both the duplicate test below and iteration in key order, so callers handle
  // options independently of the order in which they were typed.
  std::map<std::string, std::string> options;
  for (std::size_t i = from; i < words.size(); ++i) {
    // Only the first "=" separates, so "name=a=b" gives the key "name" and the value "a=b". An
    // empty value such as "name=" is accepted; an empty key is not.
    const auto equals = words[i].find('=');
    if (equals == std::string::npos || equals == 0) {
      throw Refusal{"expected key=value, not " + Quote(words[i])};
    }
    const std::string key = words[i].substr(0, equals);
    // Checking against the caller's list here is what lets the callers use plain chains of
    // comparisons without a final branch for unknown keys.
    bool known = false;
    for (const auto& name : allowed) known = known || name == key;
    if (!known) {
      std::string list;
      for (const auto& name : allowed) list += (list.empty() ? "" : ", ") + name;
      throw Refusal{"unknown option " + Quote(key) + " (options: " + list + ")"};
    }
    // emplace leaves the first value in place and reports false for a key that exists, so a
    // repeated option becomes an error instead of one value silently winning.
    if (!options.emplace(key, words[i].substr(equals + 1)).second) {
      throw Refusal{"option " + Quote(key) + " is given twice"};
    }
  }
  return options;
}

Button ParseButton(const std::string& word) {
  static const std::map<std::string, Button> buttons{
      {"talk", Button::Talk},         {"reject", Button::Reject},         {"offhook", Button::OffHook},
      {"onhook", Button::OnHook},     {"flash", Button::Flash},           {"volumeup", Button::VolumeUp},
      {"volumedown", Button::VolumeDown}, {"mute", Button::Mute},         {"smart", Button::Smart},
      {"action", Button::Action},
  };
  // The words are matched exactly, in lower case; the table is built once, on the first call.
  const auto it = buttons.find(word);
  if (it == buttons.end()) {
    throw Refusal{"unknown button " + Quote(word) +
                  " (buttons: talk, reject, offhook, onhook, flash, volumeup, volumedown, mute, smart)"};
  }
  return it->second;
}

// Gives the same words that "attach" takes as the device kind, so a kind read from "devices" can
// be used in a command. The return after the switch serves values outside the enumerators.
std::string DeviceKindName(DeviceKind kind) {
  switch (kind) {
    case DeviceKind::UsbHeadset: return "usb";
    case DeviceKind::BaseHeadset: return "base";
    case DeviceKind::BluetoothAdapter: return "bt";
  }
  return "usb";
}

std::string Compact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

// ---- HID devices ----

// The over-the-air devices live in libTrillo; a program that has the command language without the
// runtime has none.
OtaControl& Ota() {
  // The address is tested before the call, and a null result is treated the same way, so the
  // callers get either a usable reference or a Refusal.
  OtaControl* ota = &TrilloSimOta != nullptr ? TrilloSimOta() : nullptr;
  if (ota == nullptr) throw Refusal{"this runtime simulates no over-the-air devices"};
  return *ota;
}

// An over-the-air device argument: its path, or "-" / "" for the active device.
std::string OtaDevicePath(Control& control, const std::string& word) {
  // Other commands hand an empty path on to Control, but the over-the-air, CSR and TI-chip faces
  // are given a definite path, so the active device is looked up here. With no active device the
  // command is refused instead of being sent with an empty path.
  const std::string path = DeviceArgument(word);
  if (!path.empty()) return path;
  for (const auto& device : control.Devices()) {
    if (device.active) return device.path;
  }
  throw Refusal{"there is no active device"};
}

// The CSR HID headsets live in libTrillo too.
CsrHidControl& CsrHid() {
  CsrHidControl* csr = &TrilloSimCsrHid != nullptr ? TrilloSimCsrHid() : nullptr;
  if (csr == nullptr) throw Refusal{"this runtime simulates no CSR HID headsets"};
  return *csr;
}

// The CSR Bluetooth devices live in libTrillo too.
CsrBluetoothControl& CsrBluetooth() {
  CsrBluetoothControl* csr = &TrilloSimCsrBluetooth != nullptr ? TrilloSimCsrBluetooth() : nullptr;
  if (csr == nullptr) throw Refusal{"this runtime simulates no CSR Bluetooth devices"};
  return *csr;
}

// The TI-chip devices live in libTrillo too.
TiChipControl& TiChip() {
  TiChipControl* chip = &TrilloSimTiChip != nullptr ? TrilloSimTiChip() : nullptr;
  if (chip == nullptr) throw Refusal{"this runtime simulates no TI-chip devices"};
  return *chip;
}

// Component versions: <kind>:<version>, comma-separated (numbers, 0x... for hexadecimal).
std::map<int, int> ParseComponentVersions(const std::string& text) {
  // A kind listed twice keeps the later version, because the entry is assigned and not inserted.
  std::map<int, int> versions;
  std::size_t start = 0;
  // The "<=" makes an empty list or a trailing comma yield one last empty entry, which is then
  // refused for lacking a colon. For "1:5,2:0x10" (10 characters) the first pass takes "1:5" and
  // moves start to 4; the second finds no comma, takes the rest as kind 2, version 16, and moves
  // start to 11, which ends the loop.
  while (start <= text.size()) {
    // find gives npos when no comma is left; taking the minimum with the size turns that into "up
    // to the end" and keeps comma + 1 from wrapping round to zero.
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const std::string entry = text.substr(start, comma - start);
    const std::size_t colon = entry.find(':');
    if (colon == std::string::npos) throw Refusal{"a component version is <kind>:<version>, not " + Quote(entry)};
    versions[ParseInt(entry.substr(0, colon), 1, 99, "the component kind")] =
        ParseInt(entry.substr(colon + 1), 0, 0xFFFF, "the component version", true);
    start = comma + 1;
  }
  return versions;
}

// A persistent store: <key>:<word>[/<word>...], comma-separated (numbers, 0x... for hexadecimal).
PsStore ParsePsStore(const std::string& text) {
  PsStore store;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const std::string entry = text.substr(start, comma - start);
    const std::size_t colon = entry.find(':');
    if (colon == std::string::npos) throw Refusal{"a key is <key>:<word>[/<word>...], not " + Quote(entry)};
    // The words are appended to whatever the key already holds, so "10:1/2,10:3" gives key 10 the
    // words 1, 2 and 3. The reference is used only within this pass, before another key is added.
    std::vector<std::uint16_t>& words = store[ParseInt(entry.substr(0, colon), 0, 0xFFFF, "the key", true)];
    std::size_t at = colon + 1;
    // Because of the "<=", "10:" still runs this loop once with an empty word, which ParseInt
    // refuses; a key therefore has at least one word. The range of 0 to 0xFFFF is what makes the
    // narrowing to 16 bits exact.
    while (at <= entry.size()) {
      const std::size_t slash = std::min(entry.find('/', at), entry.size());
      words.push_back(static_cast<std::uint16_t>(ParseInt(entry.substr(at, slash - at), 0, 0xFFFF, "a word", true)));
      at = slash + 1;
    }
    start = comma + 1;
  }
  return store;
}

// Turns a null HID face into a Refusal, so the HID commands can use the reference without a test
// of their own.
HidControl& HidOf(Control& control) {
  HidControl* hid = control.Hid();
  if (hid == nullptr) throw Refusal{"this runtime simulates no HID devices"};
  return *hid;
}

// <page>/<usage>, each a number (0x... for hexadecimal).
std::pair<int, int> ParseUsagePair(const std::string& word) {
  // Splits at the first slash only. In "1/2/3" the second part is "2/3", which fails as a number,
  // so surplus parts are refused without a separate count.
  const auto slash = word.find('/');
  if (slash == std::string::npos) throw Refusal{"a usage is <page>/<usage>, not " + Quote(word)};
  return {ParseInt(word.substr(0, slash), 0, 0xFFFF, "the usage page", true),
          ParseInt(word.substr(slash + 1), 0, 0xFFFF, "the usage", true)};
}

// <page>/<usage>/in|out|feature/<report id>[/<offset>[/<bytes>[/<report length>]]], comma-separated.
std::vector<HidUsageSpec> ParseUsages(const std::string& text) {
  std::vector<HidUsageSpec> usages;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const std::string item = text.substr(start, comma - start);
    std::vector<std::string> parts;
    // Splits at each slash and keeps empty parts, so "1//in/2" has four parts and fails on its
    // empty usage number instead of shifting the later fields to the left.
    for (std::size_t from = 0;;) {
      const std::size_t slash = item.find('/', from);
      parts.push_back(item.substr(from, slash == std::string::npos ? std::string::npos : slash - from));
      if (slash == std::string::npos) break;
      from = slash + 1;
    }
    // Four parts are required and up to three more may follow in fixed order; to give the report
    // length, the offset and the byte count have to be given too. As an example,
    // "0x0B/0x20/in/2/3/1/8" is page 11, usage 32, an input report with id 2, offset 3, 1 byte,
    // length 8.
    if (parts.size() < 4 || parts.size() > 7) {
      throw Refusal{"a usage is <page>/<usage>/in|out|feature/<report id>[/<offset>[/<bytes>[/<report length>]]], not " +
                    Quote(item)};
    }
    HidUsageSpec usage;
    usage.usagePage = ParseInt(parts[0], 0, 0xFFFF, "the usage page", true);
    usage.usage = ParseInt(parts[1], 0, 0xFFFF, "the usage", true);
    static const std::map<std::string, int> kinds{{"in", 0}, {"out", 1}, {"feature", 2}};
    const auto kind = kinds.find(parts[2]);
    if (kind == kinds.end()) throw Refusal{"the report kind must be in, out or feature, not " + Quote(parts[2])};
    usage.kind = kind->second;
    usage.reportId = ParseInt(parts[3], 1, 255, "the report id", true);
    // Each optional part is read only when present; otherwise the field keeps the value that
    // HidUsageSpec starts with.
    if (parts.size() > 4) usage.offset = ParseInt(parts[4], 1, 127, "the usage's offset");
    if (parts.size() > 5) usage.size = ParseInt(parts[5], 1, 4, "the usage's byte count");
    if (parts.size() > 6) usage.reportLength = ParseInt(parts[6], 2, 128, "the report length");
    usages.push_back(usage);
    start = comma + 1;
  }
  return usages;
}

// Blanks and colons may stand anywhere as separators: "01:a0 ff" becomes the digits "01a0ff" and
// then the bytes 1, 160 and 255.
std::vector<std::uint8_t> ParseHexBytes(const std::string& text) {
  std::string digits;
  for (char c : text) {
    if (c != ' ' && c != ':') digits += c;
  }
  // All checks come before the conversion, so that stoi below always gets two hexadecimal digits
  // and cannot throw an exception of its own, which ExecuteControlCommand would not catch. 256
  // digits are 128 bytes.
  if (digits.empty() || digits.size() % 2 != 0 || digits.size() > 256 ||
      digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    throw Refusal{"report bytes are 1 to 128 pairs of hexadecimal digits, not " + Quote(text)};
  }
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// One row of the command table. ExecuteControlCommand compares the number of words with minArgs
// and maxArgs before it calls run, so a row may index its words up to a[minArgs] without a test;
// anything beyond that needs a check of a.size(). a[0] is the command word itself, so the
// arguments start at a[1].
struct Command {
  // Compared exactly with the first word of the line. Doubles cannot register a name used here,
  // because TrilloSimAddCommand asks BuiltInCommand first.
  const char* name;
  std::size_t minArgs;  // after the command word
  std::size_t maxArgs;  // SIZE_MAX: options follow
  // Shown by "help", as the reply to a wrong number of words and after each Refusal, so it has to
  // be kept in step with what run accepts.
  const char* usage;
  // Returns the reply detail on success; throws Refusal for bad arguments; a failed control
  // call is returned as its result.
  std::function<ControlResult(Control&, const std::vector<std::string>&, std::string* detail)> run;
};

// The largest size_t, used as maxArgs by rows that take options: the dispatcher then skips its
// upper limit and leaves surplus words to ParseOptions, which refuses those it does not know.
constexpr std::size_t kOptions = static_cast<std::size_t>(-1);
// Commands run one at a time and the runtime's shutdown waits for the one in progress: a wait
// must not hold either up for long.
constexpr int kMaxWaitMs = 60000;
// The table is built on the first call, which C++ makes safe between threads, and is only read
// afterwards, so no lock is needed. Its order is the order in which "help" lists the commands.
const std::vector<Command>& Commands() {
  using Args = std::vector<std::string>;
  // The handlers capture nothing and keep no state between calls: what they need comes through
  // their parameters, and their static maps are constant.
  static const std::vector<Command> table = {
      // ---- devices ----
      {"attach", 1, kOptions,
       "attach usb|base|bt [path=<path>] [pid=<id>] [name=<text>] [serial=<text>] [headset=<id>] "
       "[headsetname=<text>]",
       [](Control& c, const Args& a, std::string* detail) {
         DeviceSpec spec;
         if (a[1] == "usb") {
           spec.kind = DeviceKind::UsbHeadset;
         } else if (a[1] == "base") {
           spec.kind = DeviceKind::BaseHeadset;
         } else if (a[1] == "bt") {
           spec.kind = DeviceKind::BluetoothAdapter;
         } else {
           throw Refusal{"the device kind must be usb, base or bt, not " + Quote(a[1])};
         }
         const auto options = ParseOptions(a, 2, {"path", "pid", "name", "serial", "headset", "headsetname"});
         // Each key matches one of these tests, and the loop has nothing to do for a missing
         // option, so DeviceSpec keeps its initial value for it.
         for (const auto& [key, value] : options) {
           if (key == "path") spec.path = value;
           if (key == "pid") spec.productId = ParseInt(value, 1, 0xFFFF, "the product id", true);
           if (key == "name") spec.productName = value;
           if (key == "serial") spec.serialNumber = value;
           if (key == "headset") spec.headsetProductId = ParseInt(value, 1, 0xFFFF, "the headset product id", true);
           if (key == "headsetname") spec.headsetName = value;
         }
         // Checked after the loop because it concerns the kind and the options together, and
         // before AttachDevice so that a refused line attaches nothing.
         if ((options.count("headset") || options.count("headsetname")) && spec.kind != DeviceKind::BluetoothAdapter) {
           throw Refusal{"headset= and headsetname= belong to a bt adapter only"};
         }
         std::string path;
         // AttachDevice fills in the path of the new device. It is put into the reply only on
         // success, so that a script can use it in its next commands.
         ControlResult result = c.AttachDevice(spec, &path);
         if (result) *detail = JoinControlLine({path});
         return result;
       }},
      {"detach", 1, 1, "detach <device>",
       [](Control& c, const Args& a, std::string*) { return c.DetachDevice(DeviceArgument(a[1])); }},
      {"activate", 1, 1, "activate <device>",
       [](Control& c, const Args& a, std::string*) { return c.SetActiveDevice(DeviceArgument(a[1])); }},
      {"name", 2, 2, "name <device> <product name>",
       [](Control& c, const Args& a, std::string*) { return c.SetDeviceName(DeviceArgument(a[1]), a[2]); }},
      {"serial", 2, 2, "serial <device> <serial number>",
       [](Control& c, const Args& a, std::string*) { return c.SetSerialNumber(DeviceArgument(a[1]), a[2]); }},
      {"firmware", 3, 3, "firmware <device> usb|base|remote|bt|tuning|1..5 <version>",
       [](Control& c, const Args& a, std::string*) {
         static const std::map<std::string, int> kinds{{"usb", 1}, {"base", 2}, {"remote", 3}, {"bt", 4}, {"tuning", 5}};
         // A word from the list wins, and anything else must be a number from 1 to 5, so "bt" and
         // "4" choose the same kind.
         const auto named = kinds.find(a[2]);
         const int kind = named != kinds.end() ? named->second : ParseInt(a[2], 1, 5, "the firmware kind");
         return c.SetFirmwareVersion(DeviceArgument(a[1]), kind, a[3]);
       }},
      {"setting", 3, 3, "setting <device> <setting number> <value>",
       [](Control& c, const Args& a, std::string*) {
         return c.SetSetting(DeviceArgument(a[1]), ParseInt(a[2], 0, INT_MAX, "the setting number"), a[3]);
       }},
      {"press", 2, 2, "press <device> talk|reject|offhook|onhook|flash|volumeup|volumedown|mute|smart|action",
       [](Control& c, const Args& a, std::string*) { return c.PressButton(DeviceArgument(a[1]), ParseButton(a[2])); }},
      {"don", 1, 1, "don <device>",
       [](Control& c, const Args& a, std::string*) { return c.Don(DeviceArgument(a[1])); }},
      {"doff", 1, 1, "doff <device>",
       [](Control& c, const Args& a, std::string*) { return c.Doff(DeviceArgument(a[1])); }},
      {"base", 2, 2, "base <device> connected|disconnected|<state 1..32>",
       [](Control& c, const Args& a, std::string*) {
         // Two words stand for the states 18 and 19; other input goes through ParseInt, which also
         // accepts these two as numbers.
         const int state = a[2] == "connected"      ? 18
                           : a[2] == "disconnected" ? 19
                                                    : ParseInt(a[2], 1, 32, "the base state");
         return c.SetBaseState(DeviceArgument(a[1]), state);
       }},
      {"headsetstate", 2, 2, "headsetstate <device> <state 0..32>",
       [](Control& c, const Args& a, std::string*) {
         return c.SetHeadsetState(DeviceArgument(a[1]), ParseInt(a[2], 0, 32, "the headset state"));
       }},
      {"battery", 2, kOptions,
       "battery <device> <level 0..5> [charge=<n>] [talktime=<minutes>] [index=<0..4>] [step=<n>] "
       "[steps=<n>] [percent=<0..100>]",
       [](Control& c, const Args& a, std::string*) {
         BatterySpec battery;
         battery.level = ParseInt(a[2], 0, 5, "the battery level");
         // The options start at word 3, after the command word, the device and the level.
         const auto options = ParseOptions(a, 3, {"charge", "talktime", "index", "step", "steps", "percent"});
         for (const auto& [key, value] : options) {
           if (key == "charge") battery.chargeState = ParseInt(value, 0, 255, "charge");
           if (key == "talktime") {
             battery.talkTimeMinutes = ParseInt(value, 0, 100000, "talktime");
             // Keeps "talktime=0" apart from no talktime= at all, which the number alone could not
             // show.
             battery.hasTalkTime = true;
           }
           if (key == "index") battery.levelIndex = ParseInt(value, 0, 4, "index");
           if (key == "step") battery.step = ParseInt(value, 0, 1000, "step");
           if (key == "steps") battery.stepCount = ParseInt(value, 0, 1000, "steps");
           if (key == "percent") battery.percent = ParseInt(value, 0, 100, "percent");
         }
         return c.SetBattery(DeviceArgument(a[1]), battery);
       }},
      {"mute", 2, 2, "mute <device> on|off",
       [](Control& c, const Args& a, std::string*) {
         return c.SetMute(DeviceArgument(a[1]), ParseSwitch(a[2], "on", "off", "the mute state"));
       }},
      {"proximity", 2, 2, "proximity <device> near|far",
       [](Control& c, const Args& a, std::string*) {
         return c.SetProximity(DeviceArgument(a[1]), ParseSwitch(a[2], "near", "far", "the proximity"));
       }},
      {"voice", 1, 1, "voice <device>",
       [](Control& c, const Args& a, std::string*) { return c.DetectVoice(DeviceArgument(a[1])); }},
      {"connect", 2, 3, "connect <device> <headset product id> [<name>]",
       [](Control& c, const Args& a, std::string*) {
         // The name is optional and is passed as an empty string when left out. maxArgs is 3, so a
         // name with blanks has to arrive as one word.
         return c.ConnectHeadset(DeviceArgument(a[1]), ParseInt(a[2], 1, 0xFFFF, "the headset product id", true),
                                 a.size() > 3 ? a[3] : std::string());
       }},
      {"disconnect", 1, 1, "disconnect <device>",
       [](Control& c, const Args& a, std::string*) { return c.DisconnectHeadset(DeviceArgument(a[1])); }},
      {"callerid", 2, 2, "callerid <device> <caller id>",
       [](Control& c, const Args& a, std::string*) { return c.SetCallerId(DeviceArgument(a[1]), a[2]); }},
      {"moc", 2, 3, "moc <device> hook|mute|ring|speaker|hold|flag0|flag16|flag64|flag128 on|off, moc <device> keyack",
       [](Control& c, const Args& a, std::string*) {
         static const std::map<std::string, int> events{
             {"hook", MOCEvent_Hook},     {"mute", MOCEvent_Mute},     {"ring", MOCEvent_Ring},
             {"speaker", MOCEvent_Speaker}, {"hold", MOCEvent_Hold},   {"flag0", MOCEvent_Flag0},
             {"flag16", MOCEvent_Flag16}, {"flag64", MOCEvent_Flag64}, {"flag128", MOCEvent_Flag128}};
         // "keyack" is handled before the lookup because it takes no on or off. The row allows two
         // or three arguments to cover both forms, so each form checks its exact count: three
         // words in all for keyack, four for the events.
         if (a[2] == "keyack") {
           if (a.size() != 3) throw Refusal{"keyack takes no state"};
           return c.RaiseMocEvent(DeviceArgument(a[1]), MOCEvent_KeyAck, true);
         }
         const auto event = events.find(a[2]);
         if (event == events.end()) throw Refusal{"unknown MOC event " + Quote(a[2])};
         if (a.size() != 4) throw Refusal{"the MOC event needs on or off"};
         return c.RaiseMocEvent(DeviceArgument(a[1]), event->second, ParseSwitch(a[3], "on", "off", "the MOC state"));
       }},
      {"mocdisplay", 2, 6, "mocdisplay <device> <kind 1..3> [<call id>|<state 1..5>[|<caller id>[|<friendly name>]]]...",
       [](Control& c, const Args& a, std::string*) {
         const int kind = ParseInt(a[2], 1, 3, "the display data kind");
         std::vector<MocCallSpec> calls;
         // Each remaining word describes one call. The row's limit of six arguments leaves room
         // for four, a[3] to a[6]; none at all is accepted and passes an empty list.
         for (std::size_t i = 3; i < a.size(); ++i) {
           std::vector<std::string> parts;
           std::size_t start = 0;
           // Splits at each "|" and keeps empty parts, so a friendly name can be given without a
           // caller id: "7|2||Desk" is call 7 in state 2 with an empty caller id and the name
           // "Desk". A name cannot itself contain "|".
           for (;;) {
             const std::size_t bar = a[i].find('|', start);
             parts.push_back(a[i].substr(start, bar == std::string::npos ? std::string::npos : bar - start));
             if (bar == std::string::npos) break;
             start = bar + 1;
           }
           if (parts.size() < 2 || parts.size() > 4) throw Refusal{"a call is <call id>|<state>[|<caller id>[|<friendly name>]]"};
           MocCallSpec call;
           call.callId = ParseInt(parts[0], INT_MIN, INT_MAX, "the call id");
           call.state = ParseInt(parts[1], 1, 5, "the call state");
           if (parts.size() > 2) call.callerId = parts[2];
           if (parts.size() > 3) call.friendlyName = parts[3];
           calls.push_back(call);
         }
         return c.RaiseMocDisplay(DeviceArgument(a[1]), kind, calls);
       }},
      {"atd", 2, 2, "atd <device> <state -1..7>",
       [](Control& c, const Args& a, std::string*) {
         return c.SetAtdState(DeviceArgument(a[1]), ParseInt(a[2], -1, 7, "the ATD state"));
       }},
      {"deviceevent", 3, 4,
       "deviceevent <device> base <type 0..31> [<lock>,<lock>...], deviceevent <device> presence <state 0..4> [<caller id>], "
       "deviceevent <device> incident|twa|dynamics <value>,<value>...",
       [](Control& c, const Args& a, std::string*) {
         static const std::map<std::string, DeviceEventKind> kinds{{"base", DeviceEventKind::Base},
                                                                   {"presence", DeviceEventKind::Presence},
                                                                   {"incident", DeviceEventKind::Incident},
                                                                   {"twa", DeviceEventKind::TwaReport},
                                                                   {"dynamics", DeviceEventKind::Dynamics}};
         const auto kind = kinds.find(a[2]);
         if (kind == kinds.end()) throw Refusal{"the event must be base, presence, incident, twa or dynamics, not " + Quote(a[2])};
         DeviceEventSpec event;
         event.kind = kind->second;
         // Reads a comma-separated list with strtod. An empty item is refused, so neither an empty
         // list nor a trailing comma passes; text after the number, a value out of range and NaN
         // (the one value that differs from itself) are refused as well.
         auto numbers = [](const std::string& list) {
           std::vector<double> values;
           std::size_t start = 0;
           while (start <= list.size()) {
             const std::size_t comma = std::min(list.find(',', start), list.size());
             const std::string word = list.substr(start, comma - start);
             char* end = nullptr;
             errno = 0;
             const double value = std::strtod(word.c_str(), &end);
             if (word.empty() || end == nullptr || *end != '\0' || errno == ERANGE || value != value) {
               throw Refusal{"values are numbers separated by commas, not " + Quote(list)};
             }
             values.push_back(value);
             start = comma + 1;
           }
           return values;
         };
         // What the fourth word means depends on the kind: a number for base and presence, a list
         // of values for the reports. The row's minimum of three arguments ensures that a[3]
         // exists in all the branches.
         if (event.kind == DeviceEventKind::Base) {
           event.number = ParseInt(a[3], 0, 31, "the base event type");
           if (a.size() > 4) {
             for (double lock : numbers(a[4])) {
               // The order of these tests matters: converting a double to long long is defined
               // only for values that fit, so the bounds are tested first and stop the evaluation.
               // The round trip then finds fractions: 1.5 becomes 1, which differs from 1.5, and
               // is refused.
               if (lock < 0 || lock > 4294967295.0 || lock != static_cast<double>(static_cast<long long>(lock))) {
                 throw Refusal{"feature-lock values are whole numbers"};
               }
               event.values.push_back(lock);
             }
           }
         } else if (event.kind == DeviceEventKind::Presence) {
           event.number = ParseInt(a[3], 0, 4, "the mobile call state");
           if (a.size() > 4) event.text = a[4];
         } else {
           // The row allows a fifth word for the other two forms, so a report has to refuse it
           // here. Blanks after the commas would split the list into several words and end up here
           // too.
           if (a.size() > 4) throw Refusal{"a report takes one list of values"};
           event.values = numbers(a[3]);
         }
         return c.RaiseDeviceEvent(DeviceArgument(a[1]), event);
       }},
      {"hostcalls", 1, 2, "hostcalls <device> [clear]",
       [](Control& c, const Args& a, std::string* detail) {
         // Any third word other than "clear" is refused before the call, so the mere presence of a
         // third word can serve as the clear flag in the call below.
         if (a.size() > 2 && a[2] != "clear") throw Refusal{"the second word must be clear, not " + Quote(a[2])};
         std::vector<std::string> calls;
         const ControlResult result = c.HostCalls(DeviceArgument(a[1]), a.size() > 2, &calls);
         // Built as an array from the start, so that a device without recorded calls answers []
         // and not null.
         Json::Value list(Json::arrayValue);
         for (const std::string& call : calls) list.append(call);
         if (result.ok) *detail = Compact(list);
         return result;
       }},
      {"hostanswer", 2, kOptions, "hostanswer <device> <operation> <result> [outs=<n>,<n>...] [text=<text>] [times=<n>|always], hostanswer <device> off",
       [](Control& c, const Args& a, std::string*) {
         // "off" stands where the operation's name would be and is tested first, so it always
         // clears the answers and cannot be scripted as an operation.
         if (a[2] == "off") {
           if (a.size() != 3) throw Refusal{"off takes nothing more"};
           return c.ClearHostAnswers(DeviceArgument(a[1]));
         }
         // The row's minimum is two arguments because of the "off" form, so the presence of the
         // result, a[3], has to be checked here before it is read.
         if (a.size() < 4) throw Refusal{"an answer needs its result"};
         HostAnswer answer;
         answer.result = ParseInt(a[3], INT_MIN, INT_MAX, "the result");
         for (const auto& [key, value] : ParseOptions(a, 4, {"outs", "text", "times"})) {
           if (key == "text") {
             // Set even for "text=", so that an empty text can be told from an answer that carries
             // no text.
             answer.hasText = true;
             answer.text = value;
           } else if (key == "times") {
             // "always" is passed as -1, which a number cannot produce because the lowest accepted
             // count is 1.
             answer.times = value == "always" ? -1 : ParseInt(value, 1, 1000000, "times");
           } else {
             // ParseOptions let through only three keys, so what remains here is "outs". Its
             // values use the full 64-bit range and therefore go through ParseNumber; "outs=1,-2"
             // appends 1 and -2 in that order.
             std::size_t start = 0;
             while (start <= value.size()) {
               const std::size_t comma = std::min(value.find(',', start), value.size());
               answer.outs.push_back(ParseNumber(value.substr(start, comma - start), LLONG_MIN, LLONG_MAX, "an out value"));
               start = comma + 1;
             }
           }
         }
         return c.ScriptHostAnswer(DeviceArgument(a[1]), a[2], answer);
       }},
      {"attachhid", 0, kOptions,
       "attachhid [pid=<id>] [vid=<id>] [name=<text>] [serial=<text>] [top=<page>/<usage>] "
       "[usages=<page>/<usage>/in|out|feature/<report id>[/<offset>[/<bytes>[/<length>]]],...] "
       "[class=hid|bricked|<guid>] [installstate=<n>] [headset=<id>] [headsetname=<text>]",
       [](Control& c, const Args& a, std::string* detail) {
         HidDeviceSpec spec;
         // No fixed arguments, so the options start right after the command word; "attachhid"
         // alone attaches a device with the initial values of HidDeviceSpec.
         const auto options = ParseOptions(a, 1, {"pid", "vid", "name", "serial", "top", "usages", "class",
                                                  "installstate", "headset", "headsetname"});
         for (const auto& [key, value] : options) {
           if (key == "pid") spec.productId = ParseInt(value, 1, 0xFFFF, "the product id", true);
           if (key == "vid") spec.vendorId = ParseInt(value, 1, 0xFFFF, "the vendor id", true);
           if (key == "name") spec.productName = value;
           if (key == "serial") spec.serialNumber = value;
           // Assigns both halves of the pair at once; if either is refused, nothing has been
           // assigned.
           if (key == "top") std::tie(spec.topUsagePage, spec.topUsage) = ParseUsagePair(value);
           if (key == "usages") spec.usages = ParseUsages(value);
           if (key == "class") {
             // Two short words stand for interface classes that are awkward to type; any other
             // text is passed on as the class exactly as written.
             spec.interfaceClass = value == "hid"       ? std::string()
                                   : value == "bricked" ? std::string(Velmora::Platform::kBrickedCsrInterfaceClass)
                                                        : value;
           }
           if (key == "installstate") spec.installState = ParseInt(value, 0, INT_MAX, "the install state");
           if (key == "headset") spec.headsetProductId = ParseInt(value, 1, 0xFFFF, "the headset product id", true);
           if (key == "headsetname") spec.headsetName = value;
         }
         std::string path;
         ControlResult result = HidOf(c).AttachHid(spec, &path);
         if (result) *detail = JoinControlLine({path});
         return result;
       }},
      {"leave", 1, 1, "leave <device>",
       [](Control& c, const Args& a, std::string*) { return HidOf(c).Leave(a[1]); }},
      {"return", 1, 2, "return <device> [pid=<id>]",
       [](Control& c, const Args& a, std::string* detail) {
         // 0 tells Return that no product id was given. It cannot come from the user, because pid=
         // starts at 1.
         int productId = 0;
         for (const auto& [key, value] : ParseOptions(a, 2, {"pid"})) {
           productId = ParseInt(value, 1, 0xFFFF, "the product id", true);
         }
         std::string path;
         ControlResult result = HidOf(c).Return(a[1], productId, &path);
         if (result) *detail = JoinControlLine({path});
         return result;
       }},
      {"hidremove", 1, 1, "hidremove <device>",
       [](Control& c, const Args& a, std::string*) { return HidOf(c).Remove(a[1]); }},
      {"hidinput", 2, 2, "hidinput <device> <report bytes in hexadecimal>",
       [](Control& c, const Args& a, std::string*) { return HidOf(c).SendInput(a[1], ParseHexBytes(a[2])); }},
      {"hidvalue", 3, 3, "hidvalue <device> <page>/<usage> <value>",
       [](Control& c, const Args& a, std::string*) {
         // The value may be negative or hexadecimal but has to fit a signed int, so "0xFFFFFFFF"
         // is refused and the same bits are written as "-1".
         const auto [page, usage] = ParseUsagePair(a[2]);
         return HidOf(c).SetUsageValue(a[1], page, usage, ParseInt(a[3], INT_MIN, INT_MAX, "the value", true));
       }},
      {"hidfault", 2, 4, "hidfault <device> none|refuse|stall|cutoff [at=<step>] [count=<steps>]",
       [](Control& c, const Args& a, std::string*) {
         static const std::map<std::string, HidFault::Action> actions{
             {"none", HidFault::Action::None}, {"refuse", HidFault::Action::Refuse},
             {"stall", HidFault::Action::Stall}, {"cutoff", HidFault::Action::CutOff}};
         const auto action = actions.find(a[2]);
         if (action == actions.end()) {
           throw Refusal{"the fault must be none, refuse, stall or cutoff, not " + Quote(a[2])};
         }
         HidFault fault;
         fault.action = action->second;
         // Without at= and count= the fault keeps the initial values of HidFault. Both count from
         // 1, so 0 is refused.
         for (const auto& [key, value] : ParseOptions(a, 3, {"at", "count"})) {
           if (key == "at") fault.at = ParseInt(value, 1, INT_MAX, "the step");
           if (key == "count") fault.count = ParseInt(value, 1, INT_MAX, "the number of steps");
         }
         return HidOf(c).SetFault(a[1], fault);
       }},
      {"attachota", 1, kOptions,
       "attachota usb|bt [family=vesk|zyl] [pid=<id>] [adapter=<id>] [serial=<text>] [version=<n>] "
       "[stack=<n>] [language=<id>] [reboot=<seconds>] [pace=on|off]",
       [](Control&, const Args& a, std::string* detail) {
         OtaDeviceSpec spec;
         // The link word is checked before the options are read, so the first mistake on the line
         // is the one reported.
         if (a[1] != "usb" && a[1] != "bt") throw Refusal{"the link must be usb or bt, not " + Quote(a[1])};
         spec.throughAdapter = a[1] == "bt";
         // Over-the-air devices are attached through their own face and not through Control, which
         // is why the first parameter of this handler has no name.
         for (const auto& [key, value] : ParseOptions(a, 2, {"family", "pid", "adapter", "serial", "version", "stack",
                                                             "language", "reboot", "pace"})) {
           if (key == "family") {
             if (value != "vesk" && value != "zyl") throw Refusal{"the family must be vesk or zyl, not " + Quote(value)};
             spec.family = value == "zyl" ? OtaFamily::Zyl : OtaFamily::Vesk;
           }
           if (key == "pid") spec.productId = ParseInt(value, 1, 0xFFFF, "the product id", true);
           if (key == "adapter") spec.adapterProductId = ParseInt(value, 1, 0xFFFF, "the adapter's product id", true);
           if (key == "serial") spec.serialNumber = value;
           if (key == "version") spec.firmwareVersion = ParseInt(value, 0, INT_MAX, "the firmware version");
           if (key == "stack") spec.stackVersion = ParseInt(value, 0, INT_MAX, "the stack version");
           if (key == "language") spec.language = ParseInt(value, 1, 0xFFFF, "the language id", true);
           if (key == "reboot") spec.rebootSeconds = ParseInt(value, 0, 3600, "the reboot time");
           if (key == "pace") spec.pacedLink = ParseSwitch(value, "on", "off", "pace");
         }
         std::string path;
         // Ota() is called only after the arguments have been read, so a wrong argument is
         // reported even by a program that has no over-the-air devices.
         ControlResult result = Ota().AttachOta(spec, &path);
         if (result) *detail = JoinControlLine({path});
         return result;
       }},
      {"otafault", 1, kOptions,
       "otafault <device> [opens=<n>] [readopens=<n>] [nak=<offset>,...] [nakalways=on|off] [cutoff=<write>] "
       "[badsum=on|off] [closefail=on|off] [notready=on|off] [stay=on|off] [noreturn=on|off] [newserial=<text>]",
       [](Control& c, const Args& a, std::string*) {
         // Starts from a fresh OtaFault, so a line states the whole fault: what an earlier
         // "otafault" set is not read back or merged here.
         OtaFault fault;
         for (const auto& [key, value] :
              ParseOptions(a, 2, {"opens", "readopens", "nak", "nakalways", "cutoff", "badsum", "closefail",
                                  "notready", "stay", "noreturn", "newserial"})) {
           if (key == "opens") fault.refuseOpens = ParseInt(value, 0, INT_MAX, "the number of refused opens");
           if (key == "readopens") fault.refuseReadOpens = ParseInt(value, 0, INT_MAX, "the number of refused opens");
           if (key == "nak") {
             std::size_t start = 0;
             while (start <= value.size()) {
               const std::size_t comma = std::min(value.find(',', start), value.size());
               // Offsets may use all 32 bits, more than an int holds, so they are read as long
               // long with an upper bound of 0xFFFFFFFF; that bound makes the cast exact.
               // "nak=0x100,512" gives the offsets 256 and 512.
               fault.nakOffsets.push_back(static_cast<std::uint32_t>(
                   ParseNumber(value.substr(start, comma - start), 0, 0xFFFFFFFFLL, "a NAK offset", true)));
               start = comma + 1;
             }
           }
           if (key == "nakalways") fault.nakAlways = ParseSwitch(value, "on", "off", "nakalways");
           if (key == "cutoff") fault.cutOffAtWrite = ParseInt(value, 0, INT_MAX, "the write that cuts off");
           if (key == "badsum") fault.badChecksum = ParseSwitch(value, "on", "off", "badsum");
           if (key == "closefail") fault.refuseClose = ParseSwitch(value, "on", "off", "closefail");
           if (key == "notready") fault.notReady = ParseSwitch(value, "on", "off", "notready");
           if (key == "stay") fault.staysAfterReboot = ParseSwitch(value, "on", "off", "stay");
           if (key == "noreturn") fault.neverReturns = ParseSwitch(value, "on", "off", "noreturn");
           if (key == "newserial") fault.serialAfterReboot = value;
         }
         // The over-the-air face is looked up first and the device second, so a program without
         // such devices says so even when no device is active.
         return Ota().SetOtaFault(OtaDevicePath(c, a[1]), fault);
       }},
      {"ota", 1, 1, "ota <device>",
       [](Control& c, const Args& a, std::string* detail) {
         OtaState state;
         ControlResult result = Ota().GetOtaState(OtaDevicePath(c, a[1]), &state);
         // On failure the state is not looked at and the result goes back as it is, so the reply
         // is the error and never a half-filled document.
         if (!result) return result;
         Json::Value out;
         out["path"] = state.path;
         out["language"] = state.language;
         out["targetPartition"] = state.targetPartition;
         // Created explicitly as an array: a value that was only declared would be written as null
         // if the loop added nothing, and readers expect a list.
         out["partitions"] = Json::Value(Json::arrayValue);
         for (const auto& each : state.partitions) {
           Json::Value entry;
           entry["content"] = each.contentId;
           entry["version"] = each.version;
           entry["number"] = each.number;
           out["partitions"].append(entry);
         }
         out["files"] = Json::Value(Json::arrayValue);
         for (const auto& each : state.files) {
           Json::Value entry;
           entry["handle"] = each.handle;
           entry["name"] = each.name;
           entry["state"] = each.state;
           entry["size"] = each.size;
           entry["sum"] = each.sum;
           entry["crc"] = each.crc;
           out["files"].append(entry);
         }
         out["writes"] = state.writes;
         out["naks"] = state.naks;
         out["reboots"] = state.reboots;
         out["remoteLock"] = state.remoteLock;
         out["setIdWriteEnabled"] = state.setIdWriteEnabled;
         out["setId"] = Json::Value(Json::arrayValue);
         for (auto each : state.setId) out["setId"].append(each);
         out["imageSize"] = state.committedImageSize;
         out["imageCrc"] = state.committedImageCrc;
         out["firmwareVersion"] = state.firmwareVersion;
         *detail = Compact(out);
         return result;
       }},
      {"attachcsr", 0, kOptions,
       "attachcsr [pid=<id>] [vid=<id>] [serial=<text>] [battery=<minutes>|none] [mode=normal|dfu] "
       "[copycheck=on|off] [copy=on|off] [partitions=<language>/<version>,...]",
       [](Control&, const Args& a, std::string* detail) {
         CsrHidSpec spec;
         // The start mode is not part of CsrHidSpec; it is collected here and handed to
         // AttachCsrHid as an argument of its own.
         bool inDfuMode = false;
         for (const auto& [key, value] : ParseOptions(a, 1, {"pid", "vid", "serial", "battery", "mode", "copycheck", "copy",
                                                             "partitions"})) {
           if (key == "pid") spec.productId = ParseInt(value, 1, 0xFFFF, "the product id", true);
           if (key == "vid") spec.vendorId = ParseInt(value, 1, 0xFFFF, "the vendor id", true);
           if (key == "serial") spec.serialNumber = value;
           // "none" becomes -1, which lies outside the accepted 0 to 100000 minutes and so cannot
           // be confused with an empty battery, 0.
           if (key == "battery") spec.batteryMinutes = value == "none" ? -1 : ParseInt(value, 0, 100000, "the battery's talk time");
           if (key == "mode") inDfuMode = ParseSwitch(value, "dfu", "normal", "the mode");
           if (key == "copycheck") spec.copyCheck = ParseSwitch(value, "on", "off", "copycheck");
           if (key == "copy") spec.needsCopy = ParseSwitch(value, "on", "off", "copy");
           if (key == "partitions") {
             // The list replaces the partitions that the spec starts with; without the clear, the
             // given ones would be added after them.
             spec.partitions.clear();
             std::size_t start = 0;
             while (start <= value.size()) {
               const std::size_t comma = std::min(value.find(',', start), value.size());
               // A partition has the same <number>/<number> form as a usage, so the same parser
               // serves, with both parts from 0 to 0xFFFF. "9/300,7/301" gives language 9 with
               // version 300 and language 7 with version 301, in that order.
               const auto [language, version] = ParseUsagePair(value.substr(start, comma - start));
               spec.partitions.push_back({language, version});
               start = comma + 1;
             }
           }
         }
         std::string path;
         ControlResult result = CsrHid().AttachCsrHid(spec, &path, inDfuMode);
         if (result) *detail = JoinControlLine({path});
         return result;
       }},
      {"csrfault", 1, kOptions,
       "csrfault <device> [switch=refuse|ignore] [connect=refuse] [begin=refuse] [stall=<offset>] [image=reject] "
       "[reset=refuse] [noreturn=on|off] [brick=on|off] [staydfu=on|off] [copy=refuse|silent] [copyresult=<n>]",
       [](Control& c, const Args& a, std::string*) {
         CsrHidFault fault;
         // Checks a word against the ones an option knows and throws for others. It returns
         // nothing, so callers with a single possible word join it to `true` with the comma
         // operator, and the flag is set only if the check came through.
         const auto oneOf = [](const std::string& value, std::initializer_list<const char*> words, const std::string& what) {
           for (const char* word : words) {
             if (value == word) return;
           }
           throw Refusal{"the value of " + what + " is not " + Quote(value)};
         };
         for (const auto& [key, value] : ParseOptions(a, 2, {"switch", "connect", "begin", "stall", "image", "reset",
                                                             "noreturn", "brick", "staydfu", "copy", "copyresult"})) {
           if (key == "switch") {
             // After the check the value is one of the two words, so exactly one of the two flags
             // below becomes true.
             oneOf(value, {"refuse", "ignore"}, "switch");
             fault.refuseSwitch = value == "refuse";
             fault.ignoreSwitch = value == "ignore";
           }
           // The comma expression runs the check first and then yields true. An option of this
           // kind is switched off by leaving it out; there is no word for "off".
           if (key == "connect") fault.refuseConnect = (oneOf(value, {"refuse"}, "connect"), true);
           if (key == "begin") fault.refuseBegin = (oneOf(value, {"refuse"}, "begin"), true);
           if (key == "stall") fault.stallAt = ParseInt(value, 0, INT_MAX, "the stall offset");
           if (key == "image") fault.rejectImage = (oneOf(value, {"reject"}, "image"), true);
           if (key == "reset") fault.refuseReset = (oneOf(value, {"refuse"}, "reset"), true);
           if (key == "noreturn") fault.neverReturns = ParseSwitch(value, "on", "off", "noreturn");
           if (key == "brick") fault.brickOnReset = ParseSwitch(value, "on", "off", "brick");
           if (key == "staydfu") fault.staysInDfu = ParseSwitch(value, "on", "off", "staydfu");
           if (key == "copy") {
             // As with switch=, one option drives two flags that exclude each other; copyresult=
             // is independent of both and may be given along with them.
             oneOf(value, {"refuse", "silent"}, "copy");
             fault.refuseCopy = value == "refuse";
             fault.silentCopy = value == "silent";
           }
           if (key == "copyresult") fault.copyResult = ParseInt(value, 0, 255, "the copy result");
         }
         return CsrHid().SetCsrHidFault(OtaDevicePath(c, a[1]), fault);
       }},
      {"csr", 1, 1, "csr <device>",
       [](Control& c, const Args& a, std::string* detail) {
         CsrHidState state;
         ControlResult result = CsrHid().GetCsrHidState(OtaDevicePath(c, a[1]), &state);
         if (!result) return result;
         Json::Value out;
         out["path"] = state.path;
         out["mode"] = state.inDfuMode ? "dfu" : "normal";
         out["switches"] = state.switches;
         out["switchUsage"] = state.switchUsage;
         out["sdrModes"] = Json::Value(Json::arrayValue);
         for (int mode : state.sdrModes) out["sdrModes"].append(mode);
         // Only the size of the received image is reported, not its bytes. The cast names one of
         // the integer types Json::Value can be built from, since a size_t need not match exactly
         // one of them.
         out["imageSize"] = static_cast<Json::UInt64>(state.image.size());
         out["imageVerified"] = state.imageVerified;
         out["dfuResets"] = state.dfuResets;
         out["copies"] = state.copies;
         out["resets"] = state.resets;
         out["runsNewImage"] = state.runsNewImage;
         *detail = Compact(out);
         return result;
       }},
      {"attachcsrbt", 0, kOptions,
       "attachcsrbt [pid=<id>] [serial=<text>] [version=<n>] [mode=hid|hci] [store=<key>:<word>/...,...] "
       "[defaults=<key>:<word>/...,...] [keytable=<key>,...] [hid2=on|off] [switch=<ms>] [restart=<ms>]",
       [](Control&, const Args& a, std::string* detail) {
         CsrBluetoothSpec spec;
         for (const auto& [key, value] : ParseOptions(a, 1, {"pid", "serial", "version", "mode", "store", "defaults",
                                                             "keytable", "hid2", "switch", "restart"})) {
           if (key == "pid") spec.productId = ParseInt(value, 1, 0xFFFF, "the product id", true);
           if (key == "serial") spec.serialNumber = value;
           if (key == "version") spec.versionNumber = ParseInt(value, 1, 0xFFFF, "the version", true);
           if (key == "mode") spec.startInHci = ParseSwitch(value, "hci", "hid", "the mode");
           if (key == "store") spec.store = ParsePsStore(value);
           if (key == "defaults") spec.defaultStore = ParsePsStore(value);
           if (key == "keytable") {
             // Replaces the tables of the spec by one empty table, which the loop then fills, so
             // keytable= always describes a single table: "keytable=1,0x10" gives one table
             // holding 1 and 16.
             spec.keyTables.assign(1, {});
             std::size_t start = 0;
             while (start <= value.size()) {
               const std::size_t comma = std::min(value.find(',', start), value.size());
               spec.keyTables[0].push_back(
                   static_cast<std::uint16_t>(ParseInt(value.substr(start, comma - start), 0, 0xFFFF, "a key", true)));
               start = comma + 1;
             }
           }
           if (key == "hid2") spec.hid2Usage = ParseSwitch(value, "on", "off", "hid2");
           // Both times are in milliseconds and limited to one hour.
           if (key == "switch") spec.switchMs = ParseInt(value, 0, 3600000, "the switch time");
           if (key == "restart") spec.restartMs = ParseInt(value, 0, 3600000, "the restart time");
         }
         std::string path;
         ControlResult result = CsrBluetooth().AttachCsrBluetooth(spec, &path);
         if (result) *detail = JoinControlLine({path});
         return result;
       }},
      {"csrbtfault", 1, kOptions,
       "csrbtfault <device> [toggle=ignore] [hci=never] [reconfigure=<code>] [download=<code>] [manifest=<code>] "
       "[hid=never] [opens=<n>] [readfail=<key>] [writefail=<key>]",
       [](Control& c, const Args& a, std::string*) {
         CsrBluetoothFault fault;
         // Like the check in "csrfault" but for options with a single word; it returns true so
         // that the result can be assigned straight to the flag.
         const auto only = [](const std::string& value, const char* word, const std::string& what) {
           if (value != word) throw Refusal{"the value of " + what + " is not " + Quote(value)};
           return true;
         };
         for (const auto& [key, value] : ParseOptions(a, 2, {"toggle", "hci", "reconfigure", "download", "manifest",
                                                             "hid", "opens", "readfail", "writefail"})) {
           if (key == "toggle") fault.toggleIgnored = only(value, "ignore", "toggle");
           if (key == "hci") fault.hciNeverShows = only(value, "never", "hci");
           // The three result codes are limited to one byte, 0 to 255, and are passed on without
           // interpretation.
           if (key == "reconfigure") fault.reconfigureResult = ParseInt(value, 0, 255, "the reconfigure result");
           if (key == "download") fault.downloadResult = ParseInt(value, 0, 255, "the download result");
           if (key == "manifest") fault.manifestResult = ParseInt(value, 0, 255, "the manifest result");
           if (key == "hid") fault.hidNeverReturns = only(value, "never", "hid");
           if (key == "opens") fault.openFailures = ParseInt(value, 0, 1000, "the failing opens");
           if (key == "readfail") fault.failReadKey = ParseInt(value, 0, 0xFFFF, "the key", true);
           if (key == "writefail") fault.failWriteKey = ParseInt(value, 0, 0xFFFF, "the key", true);
         }
         return CsrBluetooth().SetCsrBluetoothFault(OtaDevicePath(c, a[1]), fault);
       }},
      {"csrbt", 1, 1, "csrbt <device>",
       [](Control& c, const Args& a, std::string* detail) {
         CsrBluetoothState state;
         ControlResult result = CsrBluetooth().GetCsrBluetoothState(OtaDevicePath(c, a[1]), &state);
         if (!result) return result;
         Json::Value out;
         out["path"] = state.path;
         out["mode"] = state.mode;
         out["toggles"] = state.toggles;
         out["reconfigures"] = state.reconfigures;
         out["downloads"] = state.downloads;
         out["manifests"] = state.manifests;
         out["exits"] = state.exits;
         out["version"] = state.versionNumber;
         out["firmwareSize"] = static_cast<Json::UInt64>(state.firmware.size());
         // An explicit object, so that an empty store is written as {} and not as null.
         out["store"] = Json::Value(Json::objectValue);
         for (const auto& [key, words] : state.store) {
           // The chained assignment creates the array inside the document and keeps a reference to
           // it, so the words are appended in place instead of to a copy. Keys are written in
           // decimal because JSON member names are strings; the writer orders them as text, so
           // "10" comes before "9".
           Json::Value& list = out["store"][std::to_string(key)] = Json::Value(Json::arrayValue);
           for (auto word : words) list.append(word);
         }
         // A list of [key, store] pairs and not an object, because the same key may be written
         // more than once and the order of the writes would be lost.
         out["writes"] = Json::Value(Json::arrayValue);
         for (const auto& [key, store] : state.writes) {
           Json::Value write(Json::arrayValue);
           write.append(key);
           write.append(store);
           out["writes"].append(write);
         }
         *detail = Compact(out);
         return result;
       }},
      {"attachti", 0, kOptions,
       "attachti [pid=<id>] [vid=<id>] [serial=<text>] [versions=<kind>:<version>,...] [image=<kind>] "
       "[reboot=<ms>] [caps=<usage>] [check=on|off] [outlength=<bytes>] [inlength=<bytes>]",
       [](Control&, const Args& a, std::string* detail) {
         TiChipSpec spec;
         for (const auto& [key, value] : ParseOptions(a, 1, {"pid", "vid", "serial", "versions", "image", "reboot", "caps",
                                                             "check", "outlength", "inlength"})) {
           if (key == "pid") spec.productId = ParseInt(value, 1, 0xFFFF, "the product id", true);
           if (key == "vid") spec.vendorId = ParseInt(value, 1, 0xFFFF, "the vendor id", true);
           if (key == "serial") spec.serialNumber = value;
           // The list given here replaces the component versions of the spec as a whole; kinds
           // that it does not mention are not carried over.
           if (key == "versions") spec.componentVersions = ParseComponentVersions(value);
           if (key == "image") spec.imageComponent = ParseInt(value, 1, 99, "the image's component kind");
           if (key == "reboot") spec.rebootMs = ParseInt(value, 0, 3600000, "the reboot time");
           if (key == "caps") spec.capsUsage = ParseInt(value, 0, 0xFF, "the top-level usage", true);
           if (key == "check") spec.checkUsage = ParseSwitch(value, "on", "off", "check");
           // The report lengths have lower bounds as well, 8 bytes for output and 4 for input, so
           // a shorter report is refused here before the device is created.
           if (key == "outlength") spec.outputReportLength = ParseInt(value, 8, 1024, "the output report length");
           if (key == "inlength") spec.inputReportLength = ParseInt(value, 4, 1024, "the input report length");
         }
         std::string path;
         ControlResult result = TiChip().AttachTiChip(spec, &path);
         if (result) *detail = JoinControlLine({path});
         return result;
       }},
      {"tifault", 1, kOptions,
       "tifault <device> [answer=none|error|sequence|silence] [at=<report>] [code=<n>] [noreturn=on|off] "
       "[setid=refuse|ok] [tuningerror=<packet>] [tuningcode=<n>] [tuningsilent=<packet>] [tuningshort=<packet>] "
       "[keepdirectory=on|off] [verify=<code>]",
       [](Control& c, const Args& a, std::string*) {
         // Options left out keep the initial values of TiChipFault, so a line needs to name only
         // what should go wrong.
         TiChipFault fault;
         for (const auto& [key, value] :
              ParseOptions(a, 2, {"answer", "at", "code", "noreturn", "setid", "tuningerror", "tuningcode", "tuningsilent",
                                  "tuningshort", "keepdirectory", "verify"})) {
           if (key == "answer") {
             static const std::map<std::string, TiChipFault::Answer> kAnswers = {
                 {"none", TiChipFault::Answer::None}, {"error", TiChipFault::Answer::ErrorCode},
                 {"sequence", TiChipFault::Answer::WrongSequence}, {"silence", TiChipFault::Answer::Silence}};
             const auto answer = kAnswers.find(value);
             if (answer == kAnswers.end()) {
               throw Refusal{"the answer must be none, error, sequence or silence, not " + Quote(value)};
             }
             fault.answer = answer->second;
           }
           if (key == "at") fault.atReport = ParseInt(value, 1, INT_MAX, "the report");
           if (key == "code") fault.responseCode = ParseInt(value, 0, 0xFF, "the response code", true);
           if (key == "noreturn") fault.neverReturns = ParseSwitch(value, "on", "off", "noreturn");
           // Not an on/off switch: "refuse" sets the flag and "ok" clears it.
           if (key == "setid") fault.refuseSetId = ParseSwitch(value, "refuse", "ok", "setid");
           if (key == "tuningerror") fault.errorPacket = ParseInt(value, 0, 0xFFFF, "the packet id", true);
           if (key == "tuningcode") fault.errorCode = ParseInt(value, 0, 0xFFFF, "the error code", true);
           if (key == "tuningsilent") fault.silentPacket = ParseInt(value, 0, 0xFFFF, "the packet id", true);
           if (key == "tuningshort") fault.shortPacket = ParseInt(value, 0, 0xFFFF, "the packet id", true);
           if (key == "keepdirectory") fault.keepDirectory = ParseSwitch(value, "on", "off", "keepdirectory");
           if (key == "verify") fault.verifyError = ParseInt(value, 0, 0xFF, "the verification code");
         }
         return TiChip().SetTiChipFault(OtaDevicePath(c, a[1]), fault);
       }},
      {"tichip", 1, 1, "tichip <device>",
       [](Control& c, const Args& a, std::string* detail) {
         TiChipState state;
         ControlResult result = TiChip().GetTiChipState(OtaDevicePath(c, a[1]), &state);
         if (!result) return result;
         Json::Value out;
         out["path"] = state.path;
         out["inDfu"] = state.inDfu;
         out["reports"] = state.reports;
         out["resets"] = state.resets;
         out["imageSize"] = static_cast<Json::UInt64>(state.image.size());
         out["componentVersions"] = Json::Value(Json::objectValue);
         for (const auto& [kind, version] : state.componentVersions) out["componentVersions"][std::to_string(kind)] = version;
         out["setIdWriteEnabled"] = state.setIdWriteEnabled;
         out["setId"] = Json::Value(Json::arrayValue);
         for (auto each : state.setId) out["setId"].append(each);
         out["tuningActive"] = state.tuningActive;
         out["directoryInitialised"] = state.directoryInitialised;
         out["entries"] = Json::Value(Json::arrayValue);
         for (const auto& entry : state.entries) {
           // Each entry is written as a row of five numbers in the fixed order word1, word2,
           // word3, blockCount, baseToken. Readers go by position, so a new value belongs at the
           // end.
           Json::Value row(Json::arrayValue);
           for (int word : {entry.word1, entry.word2, entry.word3, entry.blockCount, entry.baseToken}) row.append(word);
           out["entries"].append(row);
         }
         out["packets"] = Json::Value(Json::arrayValue);
         for (int packet : state.packets) out["packets"].append(packet);
         *detail = Compact(out);
         return result;
       }},
      {"suspend", 0, 0, "suspend", [](Control& c, const Args&, std::string*) { return c.SuspendSystem(); }},
      {"resume", 0, 0, "resume", [](Control& c, const Args&, std::string*) { return c.ResumeSystem(); }},

      // ---- calls ----
      {"ring", 2, 4, "ring <session> <call id> [<caller name> [<caller number>]]",
       [](Control& c, const Args& a, std::string*) {
         // Caller name and number are optional from the right: a number needs a name before it,
         // and what is left out is passed as an empty string.
         return c.Ring(a[1], ParseInt(a[2], 0, INT_MAX, "the call id"), a.size() > 3 ? a[3] : std::string(),
                       a.size() > 4 ? a[4] : std::string());
       }},
      {"endcall", 1, 1, "endcall <call id>",
       [](Control& c, const Args& a, std::string*) { return c.EndCall(ParseInt(a[1], 0, INT_MAX, "the call id")); }},
      {"dial", 2, 3, "dial <session> <number> [<name>]",
       [](Control& c, const Args& a, std::string*) {
         return c.RequestCall(a[1], a[2], a.size() > 3 ? a[3] : std::string());
       }},
      {"callstate", 3, kOptions,
       "callstate <session>|- <state 0..63> <call id> [event=<n>] [dtmf=<text>] [source=<text>] [path=<device path>]",
       [](Control& c, const Args& a, std::string*) {
         CallStateDetails details;
         const auto options = ParseOptions(a, 4, {"event", "dtmf", "source", "path"});
         for (const auto& [key, value] : options) {
           if (key == "event") details.deviceEvent = ParseInt(value, INT_MIN, INT_MAX, "the device event");
           if (key == "dtmf") {
             // The length is counted in bytes, not characters, and an empty text is refused; that
             // is why dtmf, unlike source and path, needs no flag to show that it was given.
             if (value.empty() || value.size() > 63) throw Refusal{"the DTMF text must be 1 to 63 bytes"};
             details.dtmf = value;
           }
           if (key == "source") {
             // The flags let "source=" and "path=" pass an empty text on purpose; without them it
             // would look the same as an option that was left out.
             details.hasSource = true;
             details.source = value;
           }
           if (key == "path") {
             details.hasDevicePath = true;
             details.devicePath = value;
           }
         }
         // The state and the call id are read after the options, and still before RaiseCallState
         // runs, so a bad number raises nothing.
         return c.RaiseCallState(DeviceArgument(a[1]), ParseInt(a[2], 0, 63, "the call state"),
                                 ParseInt(a[3], 0, INT_MAX, "the call id"), details);
       }},
      {"inject", 2, 3, "inject registersession|getcallcommand <result 1..99>|off [times=<n>]",
       [](Control& c, const Args& a, std::string*) {
         // Maps the lower-case command words to the spelling that InjectFailure takes; nothing but
         // these two can be made to fail from here.
         static const std::map<std::string, std::string> calls{{"registersession", "registerSession"},
                                                               {"getcallcommand", "getCallCommand"}};
         const auto call = calls.find(a[1]);
         if (call == calls.end()) {
           throw Refusal{"failures go into registersession or getcallcommand, not " + Quote(a[1])};
         }
         // 0 stands for "off". The accepted range starts at 1, so a typed 0 is refused and cannot
         // switch the failure off by accident.
         const int result = a[2] == "off" ? 0 : ParseInt(a[2], 1, 99, "the result");
         const auto options = ParseOptions(a, 3, {"times"});
         // Without times= the count is -1, a value that cannot be typed because the option starts
         // at 1.
         const int times = options.count("times") ? ParseInt(options.at("times"), 1, 1000000, "times") : -1;
         if (result == 0 && options.count("times")) throw Refusal{"off takes no times="};
         return c.InjectFailure(call->second, result, times);
       }},

      // ---- processes ----
      {"process", 2, 2, "process start <name> | process stop <name>|pid=<id>",
       [](Control& c, const Args& a, std::string* detail) {
         // Tested for both actions before the action word itself, so an empty name is what gets
         // reported when both are wrong.
         if (a[2].empty()) throw Refusal{"the process name must not be empty"};
         if (!ParseSwitch(a[1], "start", "stop", "the process action")) {
           // rfind with position 0 tests only the beginning of the word. "pid=1234" stops the
           // process with the id 1234, and a process whose name begins with "pid=" cannot be
           // stopped by name.
           if (a[2].rfind("pid=", 0) == 0) return c.StopProcessById(ParseInt(a[2].substr(4), 1, INT_MAX, "the process id"));
           return c.StopProcess(a[2]);
         }
         int processId = 0;
         ControlResult result = c.StartProcess(a[2], &processId);
         if (result) *detail = std::to_string(processId);
         return result;
       }},

      // ---- configuration, updates, soundscape ----
      {"runmode", 1, 1, "runmode <mode 0..99>",
       [](Control& c, const Args& a, std::string*) { return c.SetRunMode(ParseInt(a[1], 0, 99, "the run mode")); }},
      {"pref", 2, 2, "pref <key> <value>",
       [](Control& c, const Args& a, std::string*) { return c.SetUserPreference(a[1], a[2]); }},
      {"update", 1, 1, "update running|idle",
       [](Control& c, const Args& a, std::string*) {
         return c.MarkUpdateRunning(ParseSwitch(a[1], "running", "idle", "the update state"));
       }},
      {"shutdownblock", 1, 1, "shutdownblock on|off",
       [](Control& c, const Args& a, std::string*) {
         return c.SetShutdownBlocked(ParseSwitch(a[1], "on", "off", "the shutdown block"));
       }},
      {"notify", 1, 1, "notify <product name>|multiple",
       [](Control& c, const Args& a, std::string*) { return c.NotifyUpdate(a[1]); }},
      {"firmwareupdate", 1, 1, "firmwareupdate starting|ended",
       [](Control& c, const Args& a, std::string*) {
         // The word only decides which of two calls is made; neither takes an argument.
         return ParseSwitch(a[1], "starting", "ended", "the firmware update event") ? c.FirmwareUpdateStarting()
                                                                                    : c.FirmwareUpdateEnded();
       }},
      {"silentupdate", 1, 1, "silentupdate <result>",
       [](Control& c, const Args& a, std::string*) {
         return c.SetSilentUpdateResult(ParseInt(a[1], INT_MIN, INT_MAX, "the result"));
       }},
      {"soundscape", 1, 1, "soundscape play|pause",
       [](Control& c, const Args& a, std::string*) {
         return c.RequestSoundscapePlayback(ParseSwitch(a[1], "play", "pause", "the soundscape request"));
       }},
      {"themedownload", 1, 1, "themedownload started|completed|failed",
       [](Control& c, const Args& a, std::string*) {
         static const std::map<std::string, int> states{{"started", 0}, {"completed", 1}, {"failed", 2}};
         const auto it = states.find(a[1]);
         if (it == states.end()) throw Refusal{"the download state must be started, completed or failed, not " + Quote(a[1])};
         return c.SoundscapeThemeDownload(it->second);
       }},

      {"config", 2, 2, "config <key> <value>",
       [](Control& c, const Args& a, std::string*) { return c.SetConfiguration(a[1], a[2]); }},

      // ---- the user interface's requests ----
      {"property", 3, 3, "property <device> <key> <value>",
       [](Control& c, const Args& a, std::string*) { return c.SetDeviceProperty(DeviceArgument(a[1]), a[2], a[3]); }},
      {"settingstate", 4, 4, "settingstate <device> <setting> locked|hidden|constant on|off",
       [](Control& c, const Args& a, std::string*) {
         // The mark is passed on as text, so it is checked here against the three words; the
         // setting's name goes on as written.
         if (a[3] != "locked" && a[3] != "hidden" && a[3] != "constant") {
           throw Refusal{"the mark must be locked, hidden or constant, not " + Quote(a[3])};
         }
         return c.SetSettingState(DeviceArgument(a[1]), a[2], a[3], ParseSwitch(a[4], "on", "off", "the mark"));
       }},
      {"offer", 1, kOptions,
       "offer firmware|software|settings|adminconfig|softwaresettings [device=<device>] [pid=<id>] [version=<text>] "
       "[mode=silent|advertise|local|forced] [interval=<minutes>] [duration=<minutes>] [notes=<address>] "
       "[description=<text>] [instructions=<text>] [package=<folder or zip>]",
       [](Control& c, const Args& a, std::string* detail) {
         UpdateOffer offer;
         // The type and the mode are handed to OfferUpdate as written; only the numbers are
         // checked here.
         offer.type = a[1];
         const auto options = ParseOptions(a, 2, {"device", "pid", "version", "mode", "interval", "duration", "notes",
                                                  "description", "instructions", "package"});
         for (const auto& [key, value] : options) {
           if (key == "device") offer.device = DeviceArgument(value);
           if (key == "pid") offer.productId = ParseInt(value, 1, 0xFFFF, "the product id", true);
           if (key == "version") offer.version = value;
           if (key == "mode") offer.mode = value;
           // The interval may be up to 10080 minutes, which is seven days, and the duration up to
           // 1440, which is one day.
           if (key == "interval") offer.notificationInterval = ParseInt(value, 0, 10080, "interval");
           if (key == "duration") offer.maxDuration = ParseInt(value, 0, 1440, "duration");
           if (key == "notes") offer.notesPath = value;
           if (key == "description") offer.description = value;
           if (key == "instructions") offer.instructions = value;
           if (key == "package") offer.package = value;
         }
         std::string id;
         ControlResult result = c.OfferUpdate(offer, &id);
         if (result) *detail = JoinControlLine({id});
         return result;
       }},
      {"withdraw", 1, 1, "withdraw <update id>",
       [](Control& c, const Args& a, std::string*) { return c.WithdrawUpdate(a[1]); }},
      {"updatefail", 3, 3, "updatefail failed|retry <error type 0..3> <error code>",
       [](Control& c, const Args& a, std::string*) {
         // Checked before the two numbers are read, so a wrong reason is reported first.
         if (a[1] != "failed" && a[1] != "retry") throw Refusal{"the reason must be failed or retry, not " + Quote(a[1])};
         return c.FailUpdate(a[1], ParseInt(a[2], 0, 3, "the error type"), ParseInt(a[3], 0, 999, "the error code"));
       }},
      {"pace", 1, 1, "pace <ms per step, 0 holds>",
       [](Control& c, const Args& a, std::string*) { return c.SetProgressPace(ParseInt(a[1], 0, 60000, "the step time")); }},
      {"advance", 0, 1, "advance [<steps>]",
       [](Control& c, const Args& a, std::string*) {
         // Without an argument one step is taken. 0 is refused, so the command never succeeds
         // without asking for a step.
         return c.AdvanceProgress(a.size() > 1 ? ParseInt(a[1], 1, 10000, "the number of steps") : 1);
       }},
      {"change", 1, 1, "change <event name>",
       [](Control& c, const Args& a, std::string*) { return c.RaiseChange(a[1]); }},

      // ---- the process's clock (every timer and timed wait of the host and its plug-ins) ----
      {"clock", 0, 2, "clock [hold|run [<factor>]|advance <ms>]",
       [](Control&, const Args& a, std::string* detail) {
         // The clock takes its words without the command word. `detail` serves both outcomes: on
         // success it is the reply, on failure the reason, which is thrown as a Refusal so that
         // the usage is appended.
         if (!Velmora::Platform::ClockControl::Run(Args(a.begin() + 1, a.end()), detail)) throw Refusal{*detail};
         return ControlResult::Ok();
       }},

      // ---- reading back ----
      {"running", 0, 0, "running",
       [](Control& c, const Args&, std::string* detail) {
         *detail = c.IsRunning() ? "true" : "false";
         return ControlResult::Ok();
       }},
      {"interfaces", 0, 0, "interfaces",
       [](Control& c, const Args&, std::string* detail) {
         // An array even when there are no interfaces, so that readers can always iterate over the
         // reply.
         Json::Value list(Json::arrayValue);
         for (const auto& each : HidOf(c).Interfaces()) {
           Json::Value entry;
           entry["path"] = each.path;
           entry["class"] = each.interfaceClass;
           entry["installState"] = each.installState;
           entry["vendorId"] = each.vendorId;
           entry["productId"] = each.productId;
           entry["product"] = each.productName;
           entry["device"] = each.fullDevice;
           list.append(entry);
         }
         *detail = Compact(list);
         return ControlResult::Ok();
       }},
      {"devices", 0, 0, "devices",
       [](Control& c, const Args&, std::string* detail) {
         // One object per device with the same members for each, whether or not a headset is
         // connected, so readers need no test for missing members.
         Json::Value list(Json::arrayValue);
         for (const auto& d : c.Devices()) {
           Json::Value item;
           item["path"] = d.path;
           item["kind"] = DeviceKindName(d.kind);
           item["vendorId"] = d.vendorId;
           item["productId"] = d.productId;
           item["productName"] = d.productName;
           item["manufacturer"] = d.manufacturer;
           item["serialNumber"] = d.serialNumber;
           item["active"] = d.active;
           item["muted"] = d.muted;
           item["worn"] = d.worn;
           item["ringing"] = d.ringing;
           item["audioState"] = d.audioState;
           item["baseState"] = d.baseState;
           item["headsetProductId"] = d.connectedHeadsetProductId;
           item["headsetName"] = d.connectedHeadsetName;
           item["batteryLevel"] = d.battery.level;
           item["batteryPercent"] = d.battery.percent;
           list.append(item);
         }
         *detail = Compact(list);
         return ControlResult::Ok();
       }},
      {"sessions", 0, 0, "sessions",
       [](Control& c, const Args&, std::string* detail) {
         Json::Value list(Json::arrayValue);
         for (const auto& s : c.Sessions()) {
           Json::Value item;
           item["name"] = s.name;
           item["id"] = s.id;
           item["pluginId"] = s.pluginId;
           list.append(item);
         }
         *detail = Compact(list);
         return ControlResult::Ok();
       }},
      {"calls", 0, 0, "calls",
       [](Control& c, const Args&, std::string* detail) {
         Json::Value list(Json::arrayValue);
         for (const auto& call : c.Calls()) {
           Json::Value item;
           item["callId"] = call.callId;
           item["session"] = call.session;
           item["state"] = call.state;
           item["contactName"] = call.contactName;
           item["contactNumber"] = call.contactNumber;
           item["route"] = call.route;
           list.append(item);
         }
         *detail = Compact(list);
         return ControlResult::Ok();
       }},
      {"plugins", 0, 0, "plugins",
       [](Control& c, const Args&, std::string* detail) {
         Json::Value list(Json::arrayValue);
         for (const auto& p : c.Plugins()) {
           Json::Value item;
           item["pluginId"] = p.pluginId;
           item["displayName"] = p.displayName;
           item["library"] = p.library;
           item["status"] = p.status;
           list.append(item);
         }
         *detail = Compact(list);
         return ControlResult::Ok();
       }},
      {"journal", 0, 0, "journal",
       [](Control& c, const Args&, std::string* detail) {
         Json::Value list(Json::arrayValue);
         for (const auto& line : c.Journal()) list.append(line);
         *detail = Compact(list);
         return ControlResult::Ok();
       }},
      {"clearjournal", 0, 0, "clearjournal",
       [](Control& c, const Args&, std::string*) {
         c.ClearJournal();
         return ControlResult::Ok();
       }},
      {"dfu", 2, 4, "dfu run <device> <package folder or zip> [timelimit=<ms>] | dfu follow <run id> [<from>] [<timeout ms>]",
       [](Control& c, const Args& a, std::string* detail) {
         // Two commands share this row, and its limits of two to four arguments are the loosest
         // that fit both; each form checks the rest itself.
         if (a[1] == "run") {
           // "run" needs a device and a package, four words in all, one more than the minimum that
           // the dispatcher has checked for "follow".
           if (a.size() < 4) throw Refusal{"dfu run needs a device and a package"};
           FirmwareRunSpec spec;
           spec.device = DeviceArgument(a[2]);
           spec.package = a[3];
           for (const auto& [key, value] : ParseOptions(a, 4, {"timelimit"})) {
             // The limit is at most 86400000 ms, which is 24 hours. It bounds the run itself and
             // not this command, so kMaxWaitMs does not apply.
             if (key == "timelimit") spec.timeLimitMs = ParseInt(value, 1, 86400000, "the time limit");
           }
           std::string id;
           ControlResult result = c.RunFirmwareUpdate(spec, &id);
           if (result) *detail = JoinControlLine({id});
           return result;
         }
         if (a[1] != "follow") throw Refusal{"dfu takes run or follow, not " + Quote(a[1])};
         // Without a start index the records are read from 0. To go on, the caller passes the
         // "next" of the previous reply here.
         const std::size_t from = a.size() > 3 ? static_cast<std::size_t>(ParseNumber(a[3], 0, INT_MAX, "the record index")) : 0;
         // The default of 5000 ms lies below the cap, and a given timeout is held to kMaxWaitMs,
         // because this form waits for progress.
         const int timeout = a.size() > 4 ? ParseInt(a[4], 0, kMaxWaitMs, "the timeout") : 5000;
         FirmwareRunInfo info;
         ControlResult result = c.FollowFirmwareUpdate(a[2], from, timeout, &info);
         if (!result) return result;
         Json::Value reply(Json::objectValue);
         reply["id"] = info.id;
         reply["device"] = info.device;
         reply["package"] = info.package;
         reply["state"] = info.state;
         reply["result"] = info.result;
         reply["percentage"] = info.percentage;
         reply["next"] = static_cast<Json::UInt64>(info.next);
         Json::Value records(Json::arrayValue);
         // `next` is the index after the last record returned, so the first one has the index next
         // minus the count: with next 12 and five records they are numbered 7 to 11. This relies
         // on the records being consecutive and ending just before next.
         std::size_t index = info.next - info.records.size();
         for (const auto& record : info.records) {
           Json::Value item(Json::objectValue);
           item["n"] = static_cast<Json::UInt64>(index++);
           item["kind"] = record.kind;
           item["text"] = record.text;
           // Other kinds of record get no percentage member at all, so that a reader does not take
           // their value for progress.
           if (record.kind == "progress") item["percentage"] = record.percentage;
           records.append(item);
         }
         reply["records"] = records;
         *detail = Compact(reply);
         return result;
       }},
      {"wait", 0, 1, "wait [<timeout ms>]",
       [](Control& c, const Args& a, std::string*) {
         // 0 is allowed and asks without waiting; the default is 5000 ms.
         const int timeout = a.size() > 1 ? ParseInt(a[1], 0, kMaxWaitMs, "the timeout") : 5000;
         if (c.WaitForEvents(timeout)) return ControlResult::Ok();
         // A timeout is a failed result and not a Refusal, since the arguments were right; the
         // reply therefore carries no usage text.
         return ControlResult::Fail("the events were not delivered within " + std::to_string(timeout) + " ms");
       }},
      {"waitjournal", 1, 2, "waitjournal <text> [<timeout ms>]",
       [](Control& c, const Args& a, std::string*) {
         // The same limits as for "wait", but the timeout is the second argument here, after the
         // text to look for.
         const int timeout = a.size() > 2 ? ParseInt(a[2], 0, kMaxWaitMs, "the timeout") : 5000;
         if (c.WaitForJournal(a[1], timeout)) return ControlResult::Ok();
         return ControlResult::Fail("no journal line with " + Quote(a[1]) + " within " + std::to_string(timeout) +
                                    " ms");
       }},
  };
  return table;
}

}  // namespace

// ---- commands of doubles (trillo_sim/HostCommands.h) ----

namespace {

// The size of the buffer offered to a handler, in bytes and including the terminating NUL.
constexpr int kDoubleReplyCapacity = 4096;

// What a double hands over when it registers. It is cheap to copy, which RunDoubleCommand uses to
// release the lock before it calls the handler.
struct DoubleCommand {
  // Never empty and without line breaks, as TrilloSimAddCommand checks; "help" joins it to the
  // other usages in one line.
  std::string usage;
  TrilloSimCommandHandler handler;
  // Handed back to the handler as its first argument and not used otherwise. It has to stay valid
  // until the command has been removed.
  void* context;
};

// The state shared by the registration functions and the dispatcher. Where both mutexes are
// needed, `running` is taken first and `lock` second; the opposite order in one place could
// deadlock.
struct DoubleCommands {
  std::mutex lock;  // over `commands`
  // Ordered by name, so "help" and ControlCommandNames list the doubles' commands alphabetically,
  // whatever the order of registration.
  std::map<std::string, DoubleCommand> commands;
  // Held while a double's handler runs, and by a removal, so that a removed command's handler
  // (and the library it lives in) is no longer in use when the removal returns.
  std::mutex running;
};

// Never destroyed: doubles may remove their commands while the process exits.
DoubleCommands& Doubles() {
  // Created on first use, so a double can register from a static initialiser, which may run before
  // this file's own static objects would exist.
  static auto* doubles = new DoubleCommands;
  return *doubles;
}

// Accepts names such as "my-cmd2" and refuses "2cmd", "-x", "My" and names longer than 32
// characters. The casts to unsigned char are needed because islower and isdigit are undefined for
// the negative values that a plain char may hold.
bool GoodCommandName(const std::string& name) {
  if (name.empty() || name.size() > 32 || !std::islower(static_cast<unsigned char>(name[0]))) return false;
  for (const char c : name) {
    if (!std::islower(static_cast<unsigned char>(c)) && !std::isdigit(static_cast<unsigned char>(c)) && c != '-') {
      return false;
    }
  }
  return true;
}

bool BuiltInCommand(const std::string& name);

// The registrations refused on this thread since the host last took them, with their reasons: a
// double's static objects register while the host's dlopen runs them on its thread, and the host
// fails the load when one was refused (trillo_sim/Host.h) instead of running without the command.
std::vector<std::string>& RefusedCommands() {
  thread_local std::vector<std::string> refused;
  return refused;
}

// Records why a registration failed and returns the code, so that callers can leave with one
// statement. At most 16 reasons are kept per thread until they are taken; later ones are dropped,
// but their callers still get the code.
int Refuse(int result, const std::string& reason) {
  auto& refused = RefusedCommands();
  if (refused.size() < 16) refused.push_back(reason);
  return result;
}

// Runs a double's command; false when no double has one of that name.
bool RunDoubleCommand(const std::vector<std::string>& words, std::string* reply) {
  auto& doubles = Doubles();
  // Held until the handler has returned, so the doubles' commands run one at a time and a removal
  // waits for the one in progress. The mutex is not recursive: a handler must not call
  // TrilloSimRemoveCommand, which would wait for itself.
  std::lock_guard<std::mutex> running(doubles.running);
  DoubleCommand command;
  {
    // `lock` covers only the lookup and the copy. While the handler runs, other threads can still
    // list the commands, and the handler itself can register new ones.
    std::lock_guard<std::mutex> guard(doubles.lock);
    const auto it = doubles.commands.find(words[0]);
    if (it == doubles.commands.end()) return false;
    command = it->second;
  }
  // The pointers refer to the caller's words and are valid only during the call, so a handler that
  // needs a word later has to copy it. As with main, the first one is the command name.
  std::vector<const char*> pointers;
  for (const auto& word : words) pointers.push_back(word.c_str());
  // Filled with NULs, so a handler that writes nothing leaves an empty text.
  std::string text(kDoubleReplyCapacity, '\0');
  const int result =
      command.handler(command.context, static_cast<int>(pointers.size()), pointers.data(), text.data(), kDoubleReplyCapacity);
  // Cuts the buffer at the first NUL. A handler that filled all 4096 bytes without one is covered
  // too, since a std::string has a terminator behind its last character.
  text.resize(std::strlen(text.c_str()));
  // One reply line, whatever the double wrote.
  for (char& c : text) {
    // A line break would end the reply early for the client and make the rest look like the answer
    // to its next command.
    if (c == '\n' || c == '\r') c = ' ';
  }
  // 0 means success and the text becomes the detail; any other value makes the text the error,
  // with a fixed sentence if the handler wrote none.
  if (result == 0) {
    *reply = ControlOk(text);
  } else {
    *reply = ControlError(text.empty() ? "the command failed" : text);
  }
  // True says that the command was found, not that it succeeded; a failure is already in the
  // reply.
  return true;
}

std::vector<std::pair<std::string, std::string>> DoubleCommandUsages() {
  auto& doubles = Doubles();
  std::lock_guard<std::mutex> guard(doubles.lock);
  // Copies are returned, so callers go through the list without holding the lock and are not
  // affected by a removal.
  std::vector<std::pair<std::string, std::string>> usages;
  for (const auto& [name, command] : doubles.commands) usages.emplace_back(name, command.usage);
  return usages;
}

}  // namespace

// Lists the table in its own order, then "prefs" and "help", which ExecuteControlCommand handles
// outside the table and which therefore have to be added by hand, and then the doubles' commands
// by name.
std::vector<std::string> ControlCommandNames() {
  std::vector<std::string> names;
  for (const auto& command : Commands()) names.push_back(command.name);
  names.push_back("prefs");
  names.push_back("help");
  for (const auto& [name, usage] : DoubleCommandUsages()) names.push_back(name);
  return names;
}

namespace {

// Has to know "prefs" and "help" as well: they are not in the table, and a double that could
// register one of them would never be called, since the dispatcher answers these words first.
bool BuiltInCommand(const std::string& name) {
  if (name == "prefs" || name == "help") return true;
  for (const auto& command : Commands()) {
    if (name == command.name) return true;
  }
  return false;
}

}  // namespace

// Tells the server in advance whether running this line may take long, without running it. It
// splits the line as ExecuteControlCommand does, so both see the same words; a malformed or empty
// line cannot wait, because it is only answered with an error.
bool ControlCommandMayWait(const std::string& line) {
  std::vector<std::string> words;
  std::string error;
  if (!SplitControlLine(line, &words, &error) || words.empty()) return false;
  if (words[0] == "wait" || words[0] == "waitjournal") return true;
  // Of the two forms only "follow" waits for progress; "run" returns the id of the run it started.
  if (words[0] == "dfu") return words.size() > 1 && words[1] == "follow";
  // A double's command may wait for what it was asked to see (a request, an event).
  if (BuiltInCommand(words[0])) return false;
  auto& doubles = Doubles();
  std::lock_guard<std::mutex> guard(doubles.lock);
  // Answers for the registrations at this moment. The command may be removed before the line is
  // run, and the line is then answered as an unknown command.
  return doubles.commands.count(words[0]) != 0;
}

// Runs one line and returns the finished reply, also for errors. The lookup order is "help",
// "prefs", the table and then the doubles. `preferences` may be null, and only "prefs" then fails.
// Of the exceptions a handler may throw, only Refusal is turned into a reply here.
std::string ExecuteControlCommand(Control& control, const std::string& line, const ConfigStore* preferences) {
  std::vector<std::string> words;
  std::string error;
  if (!SplitControlLine(line, &words, &error)) return ControlError(error);
  if (words.empty()) return ControlError("empty command; \"help\" lists the commands");

  static const char* const kPrefsUsage = "prefs [<key>]";
  if (words[0] == "help") {
    if (words.size() > 2) return ControlError("usage: help [<command>]");
    std::string text;
    for (const auto& command : Commands()) {
      // With an argument only the command of exactly that name is shown. Without one the usages
      // are joined with "; ", because the reply has to stay on one line.
      if (words.size() == 2 && words[1] != command.name) continue;
      text += (text.empty() ? "" : "; ") + std::string(command.usage);
    }
    if (words.size() == 1 || words[1] == "prefs") text += (text.empty() ? "" : "; ") + std::string(kPrefsUsage);
    for (const auto& [name, usage] : DoubleCommandUsages()) {
      if (words.size() == 1 || words[1] == name) text += (text.empty() ? "" : "; ") + usage;
    }
    // Without an argument the text always holds at least the usage of "prefs", so an empty text
    // means that a name was given and matched nothing; words[1] therefore exists.
    if (text.empty()) return ControlError("unknown command " + Quote(words[1]));
    return ControlOk(text);
  }

  if (words[0] == "prefs") {
    if (words.size() > 2) return ControlError(std::string("usage: ") + kPrefsUsage);
    if (preferences == nullptr) return ControlError("the user preferences are not available here");
    // Both forms work on one copy taken here, so the test for the key and the reading of its value
    // cannot disagree.
    const Json::Value all = preferences->PreferencesJson();
    if (words.size() == 1) return ControlOk(Compact(all));
    // Reading an absent member would give null, which could not be told from a preference whose
    // value is null, so a wrong key is answered as an error.
    if (!all.isMember(words[1])) return ControlError("unknown preference " + Quote(words[1]));
    return ControlOk(Compact(all[words[1]]));
  }

  for (const auto& command : Commands()) {
    if (words[0] != command.name) continue;
    // Cannot wrap below zero, because an empty line has been answered above. "mute - on" has three
    // words and so two arguments.
    const std::size_t args = words.size() - 1;
    // The handlers index their words relying on this test, so it has to come before run. For rows
    // with options only the lower limit applies.
    if (args < command.minArgs || (command.maxArgs != kOptions && args > command.maxArgs)) {
      return ControlError("usage: " + std::string(command.usage));
    }
    try {
      std::string detail;
      const ControlResult result = command.run(control, words, &detail);
      // A failed call without a sentence of its own still gets a text, so the client never
      // receives an empty error.
      if (!result.ok) return ControlError(result.error.empty() ? "the runtime refused the command" : result.error);
      return ControlOk(detail);
    } catch (const Refusal& refusal) {
      // The helpers throw from deep inside a handler; catching here, where the row is at hand,
      // lets each message end with the right usage text. Errors of the control call itself are
      // returned above without it.
      return ControlError(refusal.message + " (usage: " + command.usage + ")");
    }
  }
  std::string reply;
  // Tried last, after the whole table. A name from the table cannot be hidden by a double in any
  // case, as registering it is refused.
  if (RunDoubleCommand(words, &reply)) return reply;
  return ControlError("unknown command " + Quote(words[0]) + "; \"help\" lists the commands");
}

// ---- the runtime's socket ----

namespace {

// Guards the server pointer and the problem text. It is never destroyed, so it can still be locked
// by code that runs while the process exits.
std::mutex& RuntimeControlLock() {
  static auto* lock = new std::mutex;
  return *lock;
}

// Null while no socket is open. Read and changed with RuntimeControlLock held, and set only after
// the server has started.
std::unique_ptr<ControlServer>& RuntimeControlServer() {
  static std::unique_ptr<ControlServer> server;
  return server;
}

// Why the latest start could not open the socket (guarded by RuntimeControlLock).
std::string& RuntimeControlProblem() {
  static auto* problem = new std::string;
  return *problem;
}

}  // namespace

// Opens the socket, or does nothing and reports true if it is already open. `control` and
// `preferences` are kept by address for the lifetime of the server, so both have to exist until
// StopRuntimeControl has returned. After a failure nothing is stored and a later call tries again.
bool StartRuntimeControl(Control& control, const ConfigStore* preferences) {
  std::lock_guard<std::mutex> guard(RuntimeControlLock());
  auto& server = RuntimeControlServer();
  if (server) return true;
  const std::string path = ControlSocketPath();
  // The server stays in a local pointer until it has started, so a failed start destroys it on
  // return and the shared pointer never refers to a server that is not listening.
  auto candidate = std::make_unique<ControlServer>(
      path, [&control, preferences](const std::string& line) { return ExecuteControlCommand(control, line, preferences); },
      &ControlCommandMayWait);
  std::string error;
  if (!candidate->Start(&error)) {
    const std::string text = "The control socket is not available: " + error;
    Velmora::LogError(text.c_str(), "TrilloSim::StartRuntimeControl", Velmora::kLogExtra);
    // Keeps the bare reason for TrilloSimControlSocketProblem; the log line above has an
    // introduction in front of it.
    RuntimeControlProblem() = error;
    return false;
  }
  // Forgets the reason of an earlier failed attempt, which would otherwise still be reported while
  // the socket works.
  RuntimeControlProblem().clear();
  server = std::move(candidate);
  return true;
}

// Can be called without a running server and more than once: the pointer is moved out, so a second
// call finds null.
void StopRuntimeControl() {
  std::unique_ptr<ControlServer> server;
  {
    std::lock_guard<std::mutex> guard(RuntimeControlLock());
    // Only the pointer is taken under the lock. Stopping waits for the command in progress, and
    // holding the lock for that long would block TrilloSimControlSocketProblem and a new start.
    server = std::move(RuntimeControlServer());
  }
  if (server) server->Stop();
}

}  // namespace TrilloSim

// Returns 1 and the reason if the latest start failed, and 0 with an empty text otherwise, which
// includes the time before the first start. `reason` may be null when only the code is wanted.
extern "C" int TrilloSimControlSocketProblem(char* reason, int capacity) {
  using namespace TrilloSim;
  std::lock_guard<std::mutex> guard(RuntimeControlLock());
  const std::string& problem = RuntimeControlProblem();
  if (reason != nullptr && capacity > 0) {
    // One byte is kept for the terminator: with capacity 8, a reason of 20 characters is cut to 7.
    // The capacity was found positive above, so the subtraction cannot wrap.
    const std::size_t length = std::min(problem.size(), static_cast<std::size_t>(capacity) - 1);
    // string::copy writes no terminator, so it is added in the next line.
    problem.copy(reason, length);
    reason[length] = '\0';
  }
  return problem.empty() ? 0 : 1;
}

// Registers a double's command. Returns 0 on success, 1 for an unusable argument and 2 for a name
// already taken; each refusal is also recorded for this thread, where TrilloSimTakeCommandRefusals
// collects it. The name and the usage are copied, but the handler and the context must remain
// usable until TrilloSimRemoveCommand has returned.
extern "C" int TrilloSimAddCommand(const char* name, const char* usage, TrilloSimCommandHandler handler, void* context) {
  using namespace TrilloSim;
  // Has to come first, because building a std::string from a null pointer is undefined.
  if (name == nullptr) return Refuse(1, "a command without a name was refused");
  const std::string nameText = name;
  // The beginning shared by the messages below. It is built before the name has been checked, so a
  // long one is cut to 40 characters and "..." to keep the message readable.
  const std::string refused =
      "the command " + Quote(nameText.size() > 40 ? nameText.substr(0, 40) + "..." : nameText) + " was refused: ";
  if (!GoodCommandName(nameText)) {
    return Refuse(1, refused + "a name is 1 to 32 lower-case letters, digits and '-', starting with a letter");
  }
  if (handler == nullptr) return Refuse(1, refused + "it has no handler");
  const std::string usageText = usage != nullptr ? usage : "";
  if (usageText.empty()) return Refuse(1, refused + "its usage text is empty");
  // The actual length is put into the message, so the author of the double can see how much has to
  // go.
  if (usageText.size() > kMaxUsageLength) {
    return Refuse(1, refused + "its usage text has " + std::to_string(usageText.size()) + " characters, more than " +
                         std::to_string(kMaxUsageLength));
  }
  // "help" puts the usages into a single reply line, which a line break would cut in two.
  if (usageText.find_first_of("\r\n") != std::string::npos) return Refuse(1, refused + "its usage text has a line break");
  // Tested before the lock is taken, since it depends only on the fixed table and the two words
  // outside it.
  if (BuiltInCommand(nameText)) return Refuse(2, refused + "the runtime has a command of that name");
  auto& doubles = Doubles();
  std::lock_guard<std::mutex> guard(doubles.lock);
  // emplace does not replace an existing entry, so the first double keeps its command. Only `lock`
  // is needed here, not `running`, which is why a handler may register further commands while it
  // runs.
  if (doubles.commands.emplace(nameText, DoubleCommand{usageText, handler, context}).second) return 0;
  return Refuse(2, refused + "another double has a command of that name");
}

// Hands over the refusals recorded on the calling thread and forgets them, so it has to be called
// on the thread that did the registering. The return value is the number of recorded reasons, at
// most 16, and does not depend on whether a buffer was given.
extern "C" int TrilloSimTakeCommandRefusals(char* reasons, int capacity) {
  auto& refused = TrilloSim::RefusedCommands();
  std::string text;
  for (const auto& reason : refused) text += (text.empty() ? "" : "; ") + reason;
  const int count = static_cast<int>(refused.size());
  // Cleared even when the text did not fit or no buffer was passed, so refusals of one load are
  // not counted against the next.
  refused.clear();
  if (reasons != nullptr && capacity > 0) {
    // The reasons are joined with "; " and cut to the buffer, again with one byte kept for the
    // terminator.
    const std::size_t length = std::min(text.size(), static_cast<std::size_t>(capacity) - 1);
    text.copy(reasons, length);
    reasons[length] = '\0';
  }
  return count;
}

// Removes a double's command and returns 0, or 1 for a null or unknown name. Once it has returned,
// the handler is not running and cannot be started again, so the library that holds it may be
// unloaded.
extern "C" int TrilloSimRemoveCommand(const char* name) {
  using namespace TrilloSim;
  if (name == nullptr) return 1;
  auto& doubles = Doubles();
  // Waits for a handler in progress, whichever command it belongs to. It is taken before `lock`,
  // as in RunDoubleCommand; with `lock` alone, a handler that had already been copied out of the
  // map could still be running after the removal.
  std::lock_guard<std::mutex> running(doubles.running);
  std::lock_guard<std::mutex> guard(doubles.lock);
  return doubles.commands.erase(name) == 1 ? 0 : 1;
}
