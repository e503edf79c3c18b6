// The request object: reading the request (path, query, body), dispatching it to its family's
// handler, writing the JSON reply into the caller's UTF-16 buffer, the changes/modules flags, and
// the thread that moves the long operations on.
#include "rest/RestApi.h"

#include <cstring>

#include <json/reader.h>
#include <json/writer.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "Lifecycle.h"
#include "rest/RestApiInternal.h"
#include "Simulation.h"
#include "platform/Clock.h"
#include "platform/Text.h"

namespace TrilloSim {

namespace {

// A body larger than this is refused; the pages send a few kilobytes at most.
constexpr int kMaxBodyBytes = 1024 * 1024;
// Counted per ParseForm call, so the query and a form body may each bring this many; empty pieces
// between "&" are not counted.
constexpr std::size_t kMaxFields = 1000;
// Counts the outer name too: "a[b][c]" has depth 3. For form fields this also bounds how deep
// Arrayify recurses.
constexpr std::size_t kMaxNameDepth = 8;
// Measured on the decoded name. SplitFieldName's error text repeats the number, so change both
// together.
constexpr std::size_t kMaxFieldNameBytes = 256;
// Texts of the request repeated in an error reply are cut to this length.
constexpr std::size_t kMaxEchoBytes = 120;

// Without a leading slash, because ParseRequest strips one before it compares.
constexpr const char* kApiPrefix = "trilloapi/";

// Milliseconds per progress step; 0 stops the thread from stepping by itself, and then only
// RestAdvanceProgress moves the jobs. Atomic because RestSetProgressPace writes it without the
// progress thread's lock.
std::atomic<int> g_paceMs{200};

std::string Cut(const std::string& text) {
  if (text.size() <= kMaxEchoBytes) return text;
  return std::string(Velmora::Platform::Utf8Prefix(text, kMaxEchoBytes)) + "...";
}

// Bytes from outside as valid UTF-8 (a malformed sequence becomes U+FFFD).
std::string CleanUtf8(const std::string& bytes) { return U8(U16(bytes)); }

// Answers -1 for anything that is not a hex digit; callers test the sign before they use the
// value.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form encoding: "+" is a blank, %XX a byte; a "%" without two hex digits stays as it is.
std::string FormDecode(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 && HexDigit(text[i + 2]) >= 0) {
      // The bytes are joined raw: "%C3%A9" gives 0xC3 (12 * 16 + 3) and then 0xA9, which only
      // together are a character.
      out += static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  // Cleaned once at the end, since a UTF-8 sequence may be spread over several escapes and would
  // look malformed piece by piece.
  return CleanUtf8(out);
}

// "values[0][value]" -> {"values", "0", "value"}; "list[]" -> {"list", ""}.
std::vector<std::string> SplitFieldName(const std::string& name) {
  if (name.empty() || name.size() > kMaxFieldNameBytes) throw RestError{"a field name must have 1 to 256 bytes"};
  std::vector<std::string> keys;
  const auto open = name.find('[');
  // A name with no "[", or one that starts with it, is a single key taken literally, so the first
  // key is never empty.
  if (open == std::string::npos || open == 0) {
    keys.push_back(name);
    return keys;
  }
  keys.push_back(name.substr(0, open));
  std::size_t at = open;
  // Each round starts on a "[" and ends just past its "]". For "values[0][value]" `at` goes 6, 9,
  // 16, and 16 is the end. Text after a "]" that does not open a new bracket, as in "a[b]c", is
  // refused.
  while (at < name.size()) {
    const auto close = name.find(']', at);
    if (name[at] != '[' || close == std::string::npos) throw RestError{"malformed field name \"" + Cut(name) + "\""};
    keys.push_back(name.substr(at + 1, close - at - 1));
    at = close + 1;
  }
  if (keys.size() > kMaxNameDepth) throw RestError{"the field name \"" + Cut(name) + "\" is nested too deeply"};
  return keys;
}

// Leading zeros pass here ("01"); Arrayify's own membership test is what rules them out.
bool IsIndexKey(const std::string& key) {
  return !key.empty() && key.size() <= 6 && std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Objects whose members are exactly "0".."n-1" become arrays, as the form meant them.
Json::Value Arrayify(const Json::Value& value) {
  // Scalars and arrays are returned as they are, so objects inside an array from a JSON body are
  // not converted.
  if (!value.isObject()) return value;
  const auto names = value.getMemberNames();
  // An empty object stays an object, since nothing shows that a list was meant.
  bool sequence = !names.empty();
  // With n names, finding every one of "0" to "n-1" proves there are no others. {"0", "2"} fails
  // at i = 1 because "1" is absent, and stays an object.
  for (std::size_t i = 0; sequence && i < names.size(); ++i) {
    sequence = IsIndexKey(names[i]) && value.isMember(std::to_string(i));
  }
  if (sequence) {
    Json::Value array(Json::arrayValue);
    // Elements are fetched by number, not in the order of `names`: that order is by text and would
    // put "10" before "2".
    for (std::size_t i = 0; i < names.size(); ++i) array.append(Arrayify(value[std::to_string(i)]));
    return array;
  }
  Json::Value object(Json::objectValue);
  for (const auto& name : names) object[name] = Arrayify(value[name]);
  return object;
}

// Walks down from `root` along the keys, creating objects on the way, and stores the value at the
// last key. Lists are built as objects with "0", "1", ... as keys; ParseRequest turns them into
// arrays once all the fields are in.
void InsertField(Json::Value& root, const std::string& name, const std::string& value) {
  const auto keys = SplitFieldName(name);
  Json::Value* node = &root;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    std::string key = keys[i];
    // Reached when an earlier field put a text where this one needs an object, as in "a=1&a[b]=2".
    // Member access on a value that is not an object is an error in JsonCpp, so it must be caught
    // first.
    if (!node->isObject()) throw RestError{"the field \"" + Cut(name) + "\" conflicts with another field"};
    // The index is the number of members so far, so "list[]=x&list[]=y" stores under "0" and "1".
    if (key.empty()) key = std::to_string(node->size());  // "list[]": the next index
    if (i + 1 == keys.size()) {
      // The reverse conflict, "a[b]=2&a=1": a text may not replace a whole object. A text may
      // replace a text, so of "a=1&a=2" the last one counts.
      if (node->isMember(key) && (*node)[key].isObject()) {
        throw RestError{"the field \"" + Cut(name) + "\" conflicts with another field"};
      }
      (*node)[key] = value;
    } else {
      // operator[] adds a null member when the key is missing, and the next line makes it an
      // object. An existing text is left alone here and refused in the next round.
      Json::Value& child = (*node)[key];
      if (child.isNull()) child = Json::Value(Json::objectValue);
      node = &child;
    }
  }
}

// name=value&... into `fields`; names in order into `names` when given.
void ParseForm(const std::string& text, Json::Value& fields, std::vector<std::string>* names) {
  std::size_t count = 0;
  std::size_t start = 0;
  // `<=` lets the last round see the empty piece after a closing "&"; `start` then passes the size
  // and the loop ends.
  while (start <= text.size()) {
    auto end = text.find('&', start);
    if (end == std::string::npos) end = text.size();
    const std::string piece = text.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    if (++count > kMaxFields) throw RestError{"too many fields"};
    // Split at the first "=" before decoding, so an encoded "%3D" stays part of the name, and
    // "a=b=c" gives "a" the value "b=c".
    const auto equals = piece.find('=');
    const std::string name = FormDecode(piece.substr(0, equals));
    const std::string value = equals == std::string::npos ? std::string() : FormDecode(piece.substr(equals + 1));
    InsertField(fields, name, value);
    // The decoded name as sent, brackets and repeats included, because the tree in `fields` no
    // longer shows them.
    if (names != nullptr) names->push_back(name);
  }
}

// Joins all elements without a separator; no post data at all is the same as an empty body. Throws
// RestError when an element cannot be read or the limit is passed.
std::string ReadBody(ITrilloPostData* postData) {
  std::string body;
  if (postData == nullptr) return body;
  const int count = postData->getElementCount();
  if (count < 0 || count > 64) throw RestError{"the body has " + std::to_string(count) + " elements"};
  for (int index = 0; index < count; ++index) {
    // getElement copies at most the capacity and says how much it copied: a full buffer may mean
    // there is more, so read again with a larger one.
    int capacity = 64 * 1024;
    // The capacity goes from 64 KiB to 256 KiB to 1 MiB. Each round reads the element again from
    // its start into a new buffer, so nothing is appended until a read is known to be complete.
    for (;;) {
      std::vector<char> buffer(static_cast<std::size_t>(capacity));
      int length = capacity;
      if (!postData->getElement(index, &length, buffer.data())) {
        throw RestError{"the body element " + std::to_string(index) + " cannot be read"};
      }
      // Checked before `length` is used as a size: a negative value would become a huge one, and a
      // larger one would read past the buffer.
      if (length < 0 || length > capacity) throw RestError{"the body element reported a wrong length"};
      if (length < capacity) {
        body.append(buffer.data(), static_cast<std::size_t>(length));
        break;
      }
      // A writer that fills the buffer, ends its text with a NUL and leaves the length as it was
      // (the desktop program's log lines do) has given all it has.
      const void* end = std::memchr(buffer.data(), '\0', static_cast<std::size_t>(length));
      if (end != nullptr) {
        body.append(buffer.data(), static_cast<const char*>(end) - buffer.data());
        break;
      }
      // A full buffer of the largest size, with no NUL in it, cannot be told from a cut one, so an
      // element of exactly 1 MiB is refused too.
      if (capacity >= kMaxBodyBytes) throw RestError{"the body is larger than 1 MiB"};
      capacity *= 4;
    }
    // The loop above limits one element; this limits their sum.
    if (body.size() > static_cast<std::size_t>(kMaxBodyBytes)) throw RestError{"the body is larger than 1 MiB"};
  }
  return body;
}

// Throws RestError unless the text parses to an object, which ParseRequest needs to list its
// members.
Json::Value ParseJsonBody(const std::string& body) {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  builder["allowSpecialFloats"] = false;
  // Bounds the nesting, and with it the recursion of Arrayify over the parsed value.
  builder["stackLimit"] = 64;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  if (!reader->parse(body.data(), body.data() + body.size(), &root, &errors)) {
    // The parser may report several lines; the reply quotes the first.
    throw RestError{"the body is not valid JSON: " + Cut(errors.substr(0, errors.find('\n')))};
  }
  if (!root.isObject()) throw RestError{"the JSON body must be an object"};
  return root;
}

// Reads "/trilloapi/<family>/<path>[?query]" and the body into `request`.
void ParseRequest(const std::u16string& uri, ITrilloPostData* postData, RestRequest& request) {
  if (uri.size() > static_cast<std::size_t>(kMaxBodyBytes)) throw RestError{"the request path is longer than 1 MiB"};
  std::string text = U8(uri);
  // The fragment goes before the query is looked for, so a "?" behind "#" does not start a query.
  const auto hash = text.find('#');
  if (hash != std::string::npos) text.erase(hash);
  const auto question = text.find('?');
  std::string path = text.substr(0, question);
  const std::string query = question == std::string::npos ? std::string() : text.substr(question + 1);
  if (!path.empty() && path[0] == '/') path.erase(0, 1);
  if (path.compare(0, std::char_traits<char>::length(kApiPrefix), kApiPrefix) != 0) {
    throw RestError{"the request path must begin with /trilloapi/, not \"" + Cut(CleanUtf8(path)) + "\""};
  }
  path.erase(0, std::char_traits<char>::length(kApiPrefix));
  const auto slash = path.find('/');
  // Letters, digits and "_" only. The cast matters: std::isalnum is undefined for a negative char,
  // which a byte above 0x7F can be.
  const auto plain = [](const std::string& word) {
    return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
    });
  };
  // The path is not decoded, so "%" is refused, and so is a further "/": after the prefix exactly
  // two words must remain, as in "changes/modules".
  if (slash == std::string::npos || !plain(path.substr(0, slash)) || !plain(path.substr(slash + 1))) {
    throw RestError{"unknown request path \"" + Cut(CleanUtf8(path)) + "\""};
  }
  request.family = path.substr(0, slash);
  request.path = path.substr(slash + 1);

  // The query goes in before the body, so where both give a field the body's value replaces it.
  ParseForm(query, request.params, &request.queryNames);
  const std::string body = ReadBody(postData);
  const auto first = body.find_first_not_of(" \t\r\n");
  if (first != std::string::npos) {
    // The first character that is not blank decides the format; no content type is consulted.
    if (body[first] == '{') {
      const Json::Value object = ParseJsonBody(body);
      // Members replace whole top-level fields and their names are not split: "a[b]" in JSON is a
      // member of just that name, while in a form it nests.
      for (const auto& name : object.getMemberNames()) request.params[name] = object[name];
    } else {
      ParseForm(body, request.params, nullptr);
    }
  }
  // The fields themselves stay an object, whatever their names.
  for (const auto& name : request.params.getMemberNames()) request.params[name] = Arrayify(request.params[name]);
}

// Built on first use and not changed or freed afterwards, so the pointers FindRoute hands out stay
// valid for the life of the process.
const RestRoutes& Routes() {
  static const RestRoutes* routes = [] {
    auto* all = new RestRoutes;
    AddDeviceRoutes(*all);
    AddSettingRoutes(*all);
    AddUpdateRoutes(*all);
    AddConfigurationRoutes(*all);
    (*all)["changes"].push_back({"modules", true, [](const RestRequest&) {
                                   RestState& state = TheRestState();
                                   Json::Value reply(Json::objectValue);
                                   // Reading a flag also clears it, so a change is reported once.
                                   // The route is marked `model`, so Answer holds ModelMutex and
                                   // no flag can be raised between the read and the reset.
                                   for (std::size_t i = 0; i < state.changes.size(); ++i) {
                                     reply[RestChangeName(static_cast<RestChange>(i))] = state.changes[i];
                                     state.changes[i] = false;
                                   }
                                   return reply;
                                 }});
    return all;
  }();
  return *routes;
}

const RestRoute* FindRoute(const RestRequest& request) {
  const auto family = Routes().find(request.family);
  if (family == Routes().end()) return nullptr;
  for (const auto& route : family->second) {
    if (route.path == request.path) return &route;
  }
  return nullptr;
}

Json::Value ErrorReply(const std::string& message) {
  Json::Value reply(Json::objectValue);
  reply["error"] = message;
  return reply;
}

// Runs the request; a bad request or a failure inside gives an error reply. `result` is the
// request's result when the reply is written.
Json::Value Answer(const char16_t* uri, ITrilloPostData* postData, int* result) {
  *result = kTrilloOk;
  if (uri == nullptr) {
    *result = kTrilloInvalidArgument;
    return ErrorReply("no request path");
  }
  try {
    {
      // The lock is released before parsing, because ParseRequest calls into the caller's post
      // data, which must not hold up the model.
      ModelLock lock(ModelMutex());
      if (RunningRuntime() == nullptr) {
        *result = kTrilloNotAvailable;
        return ErrorReply("the runtime is not running");
      }
    }
    RestRequest request;
    ParseRequest(uri, postData, request);
    const RestRoute* route = FindRoute(request);
    if (route == nullptr) throw RestError{"unknown request path \"" + request.family + "/" + request.path + "\""};
    // Routes not marked `model` run without ModelMutex, so such a handler has to do its own
    // locking for any model state it touches.
    if (!route->model) return route->handler(request);
    ModelLock lock(ModelMutex());
    // Asked again because the runtime may have stopped while the request was parsed without the
    // lock.
    if (RunningRuntime() == nullptr) {
      *result = kTrilloNotAvailable;
      return ErrorReply("the runtime is not running");
    }
    return route->handler(request);
  } catch (const RestError& error) {
    // `result` stays kTrilloOk: a bad request is told by the "error" member of the reply, not by
    // the code.
    return ErrorReply(error.message);
  } catch (const std::exception& error) {
    // The cause goes to the log; the page gets a general sentence.
    VLM_LOG_ERROR("A user-interface request failed: " << error.what());
    return ErrorReply("the request failed inside the runtime");
  }
}

class RestApiFace final : public ITrilloRestAPI {
 public:
  int request(const char16_t* uri, ITrilloPostData* postData, char16_t* reply, int capacity) override {
    if (reply == nullptr || capacity <= 0) return kTrilloInvalidArgument;
    // The buffer holds a valid empty text from here on, also on the paths that return without
    // writing a reply.
    reply[0] = 0;
    int result = kTrilloOk;
    std::u16string text;
    try {
      // Everything that may throw, conversions included, is inside the try, so no exception
      // crosses the interface.
      text = U16(CompactJson(Answer(uri, postData, &result)));
    } catch (...) {
      return kTrilloFailed;
    }
    if (text.size() + 1 > static_cast<std::size_t>(capacity)) {
      // The caller learns how large a buffer the reply needs, when even that fits.
      Json::Value tooLarge = ErrorReply("the reply needs a larger buffer");
      // Counted in UTF-16 units with the closing NUL: a reply of 1000 units needs 1001.
      tooLarge["needed"] = static_cast<Json::UInt64>(text.size() + 1);
      const std::u16string small = U16(CompactJson(tooLarge));
      // If even this short reply does not fit, the buffer stays empty and the return code alone
      // tells the caller.
      if (small.size() + 1 <= static_cast<std::size_t>(capacity)) {
        small.copy(reply, small.size());
        reply[small.size()] = 0;
      }
      return kTrilloBufferTooSmall;
    }
    // std::u16string::copy writes no NUL, so the next line adds it; the check above left room for
    // it.
    text.copy(reply, text.size());
    reply[text.size()] = 0;
    return result;
  }
};

// ---- the thread that moves the long operations on ----

class ProgressThread {
 public:
  void Start() {
    std::lock_guard<std::mutex> guard(m_lock);
    // A second Start does nothing; assigning over a joinable std::thread would end the process.
    if (m_thread.joinable()) return;
    m_stop = false;
    m_thread = std::thread([this] { Run(); });
  }

  // The thread is taken out under the lock but joined outside it, as Run needs m_lock to see
  // m_stop. The caller must not hold ModelMutex either: Run may be waiting for it, and the join
  // would never return. Afterwards Start may be called again.
  void Stop() {
    std::thread thread;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_stop = true;
      thread = std::move(m_thread);
    }
    m_wake.notify_all();
    if (thread.joinable()) thread.join();
  }

  // Starts the current wait afresh. The flag stays set until Run reads it, so a wake that comes
  // while a step is running is not lost.
  void Wake() {
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_woken = true;
    }
    m_wake.notify_all();
  }

 private:
  void Run() {
    Velmora::SetThreadName(0xFFFFFFFF, "TrilloProgress");
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(m_lock);
        // Read anew each round, so a changed pace applies from the next wait; RestSetProgressPace
        // wakes the thread to end the current one.
        const int pace = g_paceMs.load();
        const auto woken = [this] { return m_stop || m_woken; };
        if (pace > 0) {
          // A step takes `pace` ms of the process's clock: holding it holds the steps too.
          Velmora::Platform::Clock::WaitFor(lock, m_wake, std::chrono::milliseconds(pace), woken);
        } else {
          // With pace 0 there is no timeout: the thread wakes for Stop or Wake alone, and neither
          // leads to a step.
          m_wake.wait(lock, woken);
        }
        // Tested before m_woken, so a stop is not put off by a wake that came at the same time.
        if (m_stop) return;
        if (m_woken) {
          // A new operation or a new pace: its first step comes a whole step later.
          m_woken = false;
          continue;
        }
      }
      // m_lock was released with the block above; holding both would let a Wake from code that
      // owns ModelMutex deadlock with this thread.
      ModelLock lock(ModelMutex());
      if (RunningRuntime() == nullptr) continue;
      RestState& state = TheRestState();
      StepUpdateJobs(state);
      StepHciJob(state);
      StepTone(state);
      StepServer(state);
    }
  }

  std::mutex m_lock;  // never held while ModelMutex is taken
  std::condition_variable m_wake;
  bool m_stop = false;
  bool m_woken = false;
  std::thread m_thread;
};

ProgressThread& Progress() {
  // Not destroyed at exit, since destroying a std::thread that is still joinable ends the process
  // with std::terminate.
  static auto* progress = new ProgressThread;
  return *progress;
}

// Runs during static initialisation, so the hook is in place without any call from elsewhere. On
// start the session is reset under ModelMutex first and the thread started after, so no step sees
// the old session's jobs.
const bool g_registered = [] {
  AddLifecycleHook({"user-interface requests",
                    [] {
                      {
                        ModelLock lock(ModelMutex());
                        ResetRestSession(TheRestState());
                      }
                      Progress().Start();
                    },
                    [] { Progress().Stop(); }});
  return true;
}();

}  // namespace

// ---- RestRequest ----

std::optional<std::string> JsonScalarText(const Json::Value& value) {
  // The order matters: JsonCpp's isDouble also holds for integers, so the integer cases come first
  // and keep all their digits.
  if (value.isString()) return value.asString();
  if (value.isBool()) return std::string(value.asBool() ? "true" : "false");
  if (value.isInt64()) return std::to_string(value.asInt64());
  if (value.isUInt64()) return std::to_string(value.asUInt64());
  if (value.isDouble()) {
    const double number = value.asDouble();
    // The range is checked before the conversion, which is undefined outside it.
    if (number > -1e15 && number < 1e15 && number == static_cast<double>(static_cast<long long>(number))) {
      return std::to_string(static_cast<long long>(number));
    }
    // std::to_string writes six decimals, so 0.5 becomes "0.500000", which Integer then refuses
    // for its point.
    return std::to_string(number);
  }
  // Null, arrays and objects have no single text.
  return std::nullopt;
}

// A JSON null counts as not given, so a fallback applies to it as well.
bool RestRequest::Has(const char* name) const { return params.isMember(name) && !params[name].isNull(); }

std::string RestRequest::Text(const char* name) const {
  if (!Has(name)) throw RestError{std::string("the parameter \"") + name + "\" is missing"};
  const auto text = JsonScalarText(params[name]);
  if (!text) throw RestError{std::string("the parameter \"") + name + "\" must be a single value"};
  return *text;
}

// The fallback covers a missing or null parameter only: an empty text is returned as it is, and an
// array or object still throws.
std::string RestRequest::Text(const char* name, const std::string& fallback) const {
  return Has(name) ? Text(name) : fallback;
}

long long RestRequest::Integer(const char* name, long long minimum, long long maximum) const {
  const std::string text = Text(name);
  const bool negative = !text.empty() && text[0] == '-';
  // At most 18 characters, sign included, always fit a long long, so std::stoll below cannot
  // overflow. A lone "-", a leading "+" and blanks are refused.
  const bool digits = text.size() > (negative ? 1u : 0u) && text.size() <= 18 &&
                      std::all_of(text.begin() + (negative ? 1 : 0), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  const long long value = digits ? std::stoll(text) : 0;
  if (!digits || value < minimum || value > maximum) {
    throw RestError{std::string("the parameter \"") + name + "\" must be a whole number from " + std::to_string(minimum) +
                    " to " + std::to_string(maximum) + ", not \"" + Cut(text) + "\""};
  }
  return value;
}

int RestRequest::ProductId(const char* name) const {
  // A JSON body may give the id as a number.
  if (Has(name) && params[name].isInt64() && !params[name].isBool()) {
    // A number is the id itself, whereas text is read as hexadecimal: the JSON number 1234 is
    // 0x4d2, but the text "1234" is 0x1234.
    const Json::Int64 number = params[name].asInt64();
    // A number outside the range falls through to the text path and fails there: 70000 has five
    // digits, and "-1" has a sign.
    if (number >= 0 && number <= 0xFFFF) return static_cast<int>(number);
  }
  const std::string text = Text(name);
  const auto id = ParseProductId(text);
  if (!id) throw RestError{std::string("the parameter \"") + name + "\" must be a product id in hexadecimal, not \"" + Cut(text) + "\""};
  return *id;
}

// Takes a JSON boolean as well as form text, because Text turns the boolean into the same words.
bool RestRequest::Truth(const char* name) const {
  const std::string text = Text(name);
  if (text == "true") return true;
  if (text == "false") return false;
  throw RestError{std::string("the parameter \"") + name + "\" must be true or false, not \"" + Cut(text) + "\""};
}

// The reference points into `params`, so it lives no longer than the request. Form fields named
// "0", "1", ... have become an array by now and are refused here.
const Json::Value& RestRequest::Object(const char* name) const {
  if (!Has(name) || !params[name].isObject()) {
    throw RestError{std::string("the parameter \"") + name + "\" must be an object"};
  }
  return params[name];
}

std::optional<int> ParseProductId(const std::string& text) {
  // The prefix needs something behind it: "0x" alone is read as digits and fails on the "x".
  std::size_t from = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') ? 2 : 0;
  // One to four digits keep the result within 0 to 0xFFFF.
  if (text.size() <= from || text.size() - from > 4) return std::nullopt;
  int value = 0;
  for (std::size_t i = from; i < text.size(); ++i) {
    const int digit = HexDigit(text[i]);
    if (digit < 0) return std::nullopt;
    // "0x1f2" goes 1, 1 * 16 + 15 = 31, 31 * 16 + 2 = 498.
    value = value * 16 + digit;
  }
  return value;
}

// Lower case and without padding: 498 gives "0x1f2", which ParseProductId reads back.
std::string ProductIdText(int productId) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(productId));
  return text;
}

// The limit is in bytes, not characters. Bytes from 0x80 up pass, so text beyond ASCII is allowed;
// the cast keeps them from counting as negative and so as control characters.
bool IsPlainText(const std::string& text, std::size_t maxBytes) {
  return text.size() <= maxBytes &&
         std::none_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

long long NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string CompactJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

// ---- state and hooks ----

RestState& TheRestState() {
  static auto* state = new RestState;
  return *state;
}

const char* RestChangeName(RestChange change) {
  // Indexed by the value of RestChange, so the order must follow the enum; the assertion below
  // checks the count, not the order.
  static const char* const kNames[] = {
      "activeDeviceChanged",        "deviceReconnectRequired",   "userConfigChanged",
      "pluginConfigChanged",        "deviceSettingChanged",      "tonePlayingChanged",
      "thirdPartyAppPluginStateChanged", "auvoraThemeDownloadDone", "auvoraThemeDownloadFailed",
      "headsetStateChanged",        "firmwareVersionChanged",    "updateListChanged",
      "updateExecutingChanged",     "connectionInfoChanged",     "cloudValidationInitialized",
      "cloudValidationExited",      "cloudValidationFinished",
  };
  static_assert(sizeof kNames / sizeof kNames[0] == static_cast<std::size_t>(RestChange::kCount),
                "one name per flag");
  return kNames[static_cast<std::size_t>(change)];
}

// Takes no lock: the caller must hold ModelMutex, as the "changes/modules" handler does when it
// clears the flags. Several raises before a read count as one.
void NoteRestChange(RestChange change) { TheRestState().changes[static_cast<std::size_t>(change)] = true; }

void NoteBaseEvent() { TheRestState().baseEvent = true; }

void RestartRestStatus() { TheRestState().status = StatusTracker{}; }

// Brings the session back to its start while keeping the entries in `jobs`; jobs that were active
// are closed as failed. The caller holds ModelMutex.
void ResetRestSession(RestState& state) {
  state.changes.fill(false);
  state.baseEvent = false;
  state.status = StatusTracker{};
  for (auto& [id, job] : state.jobs) {
    if (job.active) {
      // The runtime went away under it: it counts as interrupted, to be retried.
      job.active = false;
      job.phase = "completed";
      job.reason = "retry";
      job.errorType = 2;
      job.errorCode = 1;
    }
  }
  // Must come before runningUpdate is cleared, as that name is what tells that an update was under
  // way.
  if (!state.runningUpdate.empty()) TheWorld().updateRunning = false;
  state.runningUpdate.clear();
  state.pendingFailure.reset();
  state.hci = HciJob{};
  state.toneStepsLeft = 0;
  state.themeDownloads.clear();
  state.checkStepsLeft = 0;
  state.validationStepsLeft = 0;
  // Has to follow the fill(false) at the top, which would wipe the flag again.
  if (Store().Configuration("clientMode") == "pro") NoteRestChange(RestChange::kCloudValidationInitialized);
}

void WakeProgress() { Progress().Wake(); }

ITrilloRestAPI* RestApi() {
  static auto* face = new RestApiFace;
  return face;
}

// ---- control face ----

std::string RestSetProgressPace(int stepMs) {
  if (stepMs < 0 || stepMs > 60000) return "a step must take 0 to 60000 ms";
  // Stored before the wake, so the woken thread reads the new pace.
  g_paceMs = stepMs;
  WakeProgress();
  return {};
}

// Steps at once on the calling thread, whatever the pace, so it also works at pace 0. One hold of
// ModelMutex covers all the steps, so the progress thread cannot slip its own in between.
std::string RestAdvanceProgress(int steps) {
  if (steps < 1 || steps > 10000) return "the number of steps must be 1 to 10000";
  ModelLock lock(ModelMutex());
  if (RunningRuntime() == nullptr) return "the runtime is not running";
  RestState& state = TheRestState();
  for (int i = 0; i < steps; ++i) {
    // The same steps in the same order as ProgressThread::Run; a new kind of step must be added in
    // both places.
    StepUpdateJobs(state);
    StepHciJob(state);
    StepTone(state);
    StepServer(state);
  }
  return {};
}

// The name must match exactly. The lock is taken only once a flag is found, and the flag stays up
// until "changes/modules" reads it or a new session resets it.
std::string RestRaiseChange(const std::string& name) {
  for (std::size_t i = 0; i < static_cast<std::size_t>(RestChange::kCount); ++i) {
    if (name == RestChangeName(static_cast<RestChange>(i))) {
      ModelLock lock(ModelMutex());
      NoteRestChange(static_cast<RestChange>(i));
      return {};
    }
  }
  return "there is no change flag \"" + name + "\"";
}

}  // namespace TrilloSim
