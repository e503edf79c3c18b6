// libTapiProvider.so: the simulated telephony service provider as a double loaded into a host
// (`trillohost --load`). Loading it installs the provider behind the TAPI stand-in and adds the
// control command `tapi` (sdk/tapi/README.md), through which tests and trilloctl drive its lines
// and calls and read the requests it received.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "trillo_sim/HostCommands.h"
#include "tapi_sim/SimulatedProvider.h"

namespace TapiSim {
namespace {

namespace Tapi = Velmora::Platform::Tapi;

const char kUsage[] =
    "tapi line add <name> [addresses=<n>] | line remove|close <line> | line owner <line> on|off | phone add|remove | "
    "call new <line> <origin> [name=] [number=] [state=] | call state <call> <state> [mode=] | call origin <call> <origin> | "
    "call related <call> <call>... | reply now|never|<ms> | requestid <n> | fail <function> <result> [times=] | "
    "requests | clearrequests | waitrequest <text> [<ms>] | calls";

// Base 0 lets the text choose its radix: "16", "0x10" and "020" all give 16. The length limit of
// 18 keeps every decimal value inside long long, and a hexadecimal one that still overflows throws
// and is refused. `out` is written only on success, so a default the caller put there survives a
// failure.
bool Number(const std::string& text, long long low, long long high, long long* out) {
  if (text.empty() || text.size() > 18) return false;
  std::size_t used = 0;
  long long value = 0;
  try {
    value = std::stoll(text, &used, 0);
  } catch (...) {
    return false;
  }
  // stoll stops at the first character it can't use, so "12x" would pass as 12 without the
  // comparison with the full length.
  if (used != text.size() || value < low || value > high) return false;
  *out = value;
  return true;
}

bool Origin(const std::string& text, Tapi::DWORD* out) {
  if (text == "inbound") *out = Tapi::LINECALLORIGIN_INBOUND;
  else if (text == "outbound") *out = Tapi::LINECALLORIGIN_OUTBOUND;
  else if (text == "unknown") *out = Tapi::LINECALLORIGIN_UNKNOWN;
  else if (text == "conference") *out = Tapi::LINECALLORIGIN_CONFERENCE;
  else return false;
  return true;
}

// `key=value` options after the fixed words; false (with the reason) for an unknown key.
bool Options(const std::vector<std::string>& words, std::size_t from, const std::vector<std::string>& keys,
             std::vector<std::pair<std::string, std::string>>* out, std::string* reply) {
  // Repeated keys are all kept in order, and the callers loop over them, so the last one wins.
  for (std::size_t i = from; i < words.size(); ++i) {
    // Only the first '=' splits the word: "name=a=b" gives the value "a=b", and "name=" gives an
    // empty value.
    const std::size_t equals = words[i].find('=');
    const std::string key = equals == std::string::npos ? words[i] : words[i].substr(0, equals);
    if (equals == std::string::npos || std::find(keys.begin(), keys.end(), key) == keys.end()) {
      *reply = "unknown option " + words[i];
      return false;
    }
    out->emplace_back(key, words[i].substr(equals + 1));
  }
  return true;
}

std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) < 0x20) {
      // Six characters and the terminating NUL need 7 bytes; `c` is below 0x20 here, so it never
      // prints more than four digits.
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Ties one provider to its installation and to the command that drives it, for as long as the
// object lives.
class ProviderDouble {
 public:
  ProviderDouble()
      : m_provider(std::make_shared<SimulatedProvider>()),
        m_installation(m_provider),
        m_command("tapi", kUsage, [this](const std::vector<std::string>& words, std::string* reply) { return Run(words, reply); }) {}

 private:
  // Each branch tests the fixed words and the word count together, so a known command with the
  // wrong number of words falls through to the usage text at the end. True means done, with
  // `reply` left alone when there is nothing to tell; false comes with the reason in `reply`.
  bool Run(const std::vector<std::string>& words, std::string* reply) {
    // Without this check the commands would drive a provider that the applications in the process
    // are not talking to.
    if (!m_installation.Installed()) {
      *reply = "another telephony provider is installed in this process";
      return false;
    }
    if (words.size() < 2) {
      *reply = std::string("usage: ") + kUsage;
      return false;
    }
    const std::string& what = words[1];
    const std::string sub = words.size() > 2 ? words[2] : "";
    long long number = 0;
    if (what == "line" && sub == "add" && words.size() >= 4) {
      std::vector<std::pair<std::string, std::string>> options;
      if (!Options(words, 4, {"addresses"}, &options, reply)) return false;
      long long addresses = 1;
      // Options has let only "addresses" through, so the key needs no look.
      for (const auto& [key, value] : options) {
        if (!Number(value, 0, 64, &addresses)) {
          *reply = "addresses must be between 0 and 64";
          return false;
        }
      }
      *reply = std::to_string(m_provider->AddLine(words[3], static_cast<int>(addresses)));
      return true;
    }
    if (what == "line" && (sub == "remove" || sub == "close") && words.size() == 4) {
      if (!Number(words[3], 0, 1000000, &number)) return Bad("a line is a device id", reply);
      const bool done = sub == "remove" ? m_provider->RemoveLine(static_cast<int>(number)) : m_provider->CloseLine(static_cast<int>(number));
      // Bad returns false, so the text is written only when the operation failed and the whole
      // expression is the command's result.
      return done || Bad("no line " + words[3] + " (or it was removed)", reply);
    }
    if (what == "line" && sub == "owner" && words.size() == 5 && (words[4] == "on" || words[4] == "off")) {
      if (!Number(words[3], 0, 1000000, &number)) return Bad("a line is a device id", reply);
      return m_provider->SetLineOwnable(static_cast<int>(number), words[4] == "on") || Bad("no line " + words[3], reply);
    }
    if (what == "phone" && sub == "add" && words.size() == 4) {
      *reply = std::to_string(m_provider->AddPhone(words[3]));
      return true;
    }
    if (what == "phone" && sub == "remove" && words.size() == 4) {
      if (!Number(words[3], 0, 1000000, &number)) return Bad("a phone is a device id", reply);
      return m_provider->RemovePhone(static_cast<int>(number)) || Bad("no phone " + words[3], reply);
    }
    if (what == "call" && sub == "new" && words.size() >= 5) {
      Tapi::DWORD origin = 0;
      if (!Number(words[3], 0, 1000000, &number)) return Bad("a line is a device id", reply);
      if (!Origin(words[4], &origin)) return Bad("the origin must be inbound, outbound, unknown or conference", reply);
      std::vector<std::pair<std::string, std::string>> options;
      if (!Options(words, 5, {"name", "number", "state"}, &options, reply)) return false;
      std::string name, digits;
      Tapi::DWORD state = Tapi::LINECALLSTATE_OFFERING;
      for (const auto& [key, value] : options) {
        if (key == "name") name = value;
        if (key == "number") digits = value;
        // StateFromName answers 0 for an unknown text, which is why 0 can't be asked for as a
        // state. The check comes before NewCall, so a bad option leaves no call behind.
        if (key == "state" && (state = StateFromName(value)) == 0) return Bad("unknown call state " + value, reply);
      }
      const Tapi::HCALL call = m_provider->NewCall(static_cast<int>(number), origin, name, digits, state);
      if (call == 0) return Bad("no line " + words[3] + " (or it was removed)", reply);
      *reply = std::to_string(call);
      return true;
    }
    if (what == "call" && sub == "state" && words.size() >= 5) {
      // Call handles count up from 1, so 0 is refused as a handle before the provider is asked.
      if (!Number(words[3], 1, 0xFFFFFFFF, &number)) return Bad("a call is a call handle", reply);
      const Tapi::DWORD state = StateFromName(words[4]);
      if (state == 0) return Bad("unknown call state " + words[4], reply);
      std::vector<std::pair<std::string, std::string>> options;
      if (!Options(words, 5, {"mode"}, &options, reply)) return false;
      long long mode = 0;
      for (const auto& [key, value] : options) {
        if (!Number(value, 0, 0xFFFFFFFF, &mode)) return Bad("mode must be a number", reply);
      }
      return m_provider->SetCallState(static_cast<Tapi::HCALL>(number), state, static_cast<Tapi::DWORD>(mode)) ||
             Bad("no call " + words[3], reply);
    }
    if (what == "call" && sub == "origin" && words.size() == 5) {
      Tapi::DWORD origin = 0;
      if (!Number(words[3], 1, 0xFFFFFFFF, &number)) return Bad("a call is a call handle", reply);
      if (!Origin(words[4], &origin)) return Bad("the origin must be inbound, outbound, unknown or conference", reply);
      return m_provider->SetCallOrigin(static_cast<Tapi::HCALL>(number), origin) || Bad("no call " + words[3], reply);
    }
    if (what == "call" && sub == "related" && words.size() >= 4) {
      std::vector<Tapi::HCALL> related;
      // The first handle is the call whose list is set and the others are the list, taken as
      // given: "call related 5 5 6" stores 5 and 6 for call 5, and "call related 5" alone empties
      // its list.
      for (std::size_t i = 3; i < words.size(); ++i) {
        long long handle = 0;
        if (!Number(words[i], 1, 0xFFFFFFFF, &handle)) return Bad("a call is a call handle", reply);
        if (i > 3) related.push_back(static_cast<Tapi::HCALL>(handle));
        else number = handle;
      }
      return m_provider->SetRelatedCalls(static_cast<Tapi::HCALL>(number), related) || Bad("no call " + words[3], reply);
    }
    if (what == "reply" && words.size() == 3) {
      if (sub == "now") m_provider->SetReplyMode(SimulatedProvider::ReplyMode::Now);
      else if (sub == "never") m_provider->SetReplyMode(SimulatedProvider::ReplyMode::Never);
      else if (Number(sub, 0, 3600000, &number)) m_provider->SetReplyMode(SimulatedProvider::ReplyMode::Delayed, number);
      else return Bad("reply is now, never or a delay in ms", reply);
      return true;
    }
    if (what == "requestid" && words.size() == 3) {
      // Ids must be positive, because a request answers either its id or a negative error code in
      // the same LONG.
      if (!Number(sub, 1, 0x7FFFFFFF, &number)) return Bad("a request id is a positive number", reply);
      m_provider->SetNextRequestId(static_cast<Tapi::LONG>(number));
      return true;
    }
    if (what == "fail" && words.size() >= 4) {
      long long result = 0;
      // The range admits only values with the top bit set, so a scripted failure can't be mistaken
      // for a request id or for success.
      if (!Number(words[3], 0x80000001LL, 0xFFFFFFFFLL, &result)) return Bad("the result must be an error code (0x8... or 0x9...)", reply);
      std::vector<std::pair<std::string, std::string>> options;
      if (!Options(words, 4, {"times"}, &options, reply)) return false;
      long long times = 1;
      for (const auto& [key, value] : options) {
        if (!Number(value, 1, 1000, &times)) return Bad("times must be between 1 and 1000", reply);
      }
      // The cast through DWORD keeps the 32 bits of a code such as 0x80000046 on the way to the
      // signed LONG. The function name is not checked here: a name that no provider method asks
      // about just keeps its queue unused.
      m_provider->Fail(sub, static_cast<Tapi::LONG>(static_cast<Tapi::DWORD>(result)), static_cast<int>(times));
      return true;
    }
    if (what == "requests" && words.size() == 2) {
      std::string out = "[";
      // A length above 1 means that an entry already follows the bracket, so the comma goes in
      // front of every entry but the first.
      for (const auto& line : m_provider->Requests()) out += (out.size() > 1 ? "," : "") + Quoted(line);
      *reply = out + "]";
      return true;
    }
    if (what == "clearrequests" && words.size() == 2) {
      m_provider->ClearRequests();
      return true;
    }
    if (what == "waitrequest" && (words.size() == 3 || words.size() == 4)) {
      // Five seconds unless the command names its own limit. Run does not return until the request
      // is found or the limit has passed.
      long long limit = 5000;
      if (words.size() == 4 && !Number(words[3], 0, 60000, &limit)) return Bad("the wait is 0 to 60000 ms", reply);
      // Requests recorded before the command count too, so a test that waits for a new one with
      // the same text sends clearrequests first.
      return m_provider->WaitForRequest(sub, limit) || Bad("no request with " + sub + " came", reply);
    }
    if (what == "calls" && words.size() == 2) {
      std::ostringstream out;
      out << "[";
      bool first = true;
      for (const auto& call : m_provider->Calls()) {
        // The state goes out as its name and the origin as its number; every text passes through
        // Quoted, since names and numbers come from the scenario or from a dialled destination.
        out << (first ? "" : ",") << "{\"call\":" << call.call << ",\"line\":" << call.line << ",\"state\":" << Quoted(StateName(call.state))
            << ",\"origin\":" << call.origin << ",\"callerName\":" << Quoted(call.callerName)
            << ",\"callerNumber\":" << Quoted(call.callerNumber) << ",\"calledName\":" << Quoted(call.calledName)
            << ",\"calledNumber\":" << Quoted(call.calledNumber) << "}";
        first = false;
      }
      out << "]";
      *reply = out.str();
      return true;
    }
    *reply = std::string("usage: ") + kUsage;
    return false;
  }

  // Always false, so that callers can return it directly or put it behind `||`.
  static bool Bad(const std::string& text, std::string* reply) {
    *reply = text;
    return false;
  }

  // The order of these members matters: the installation is built from the provider, and the
  // command's Run uses both. Destruction runs the other way round, so the command ends first and
  // the provider reference last.
  std::shared_ptr<SimulatedProvider> m_provider;
  Tapi::ProviderInstallation m_installation;
  TrilloSim::HostCommand m_command;
};

// Its constructor runs when the library is loaded, which is what installs the provider and adds
// the command without any call from the host.
ProviderDouble g_double;

}  // namespace
}  // namespace TapiSim
