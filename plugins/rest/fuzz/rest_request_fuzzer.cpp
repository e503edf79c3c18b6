// Feeds arbitrary requests through everything between reading a request and writing its reply:
// Host check, escape check, target split, query and form parsing, dispatch, decoding, JSONP.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "rest/RequestDispatcher.h"
#include "rest/RequestParsing.h"

namespace {

using namespace Velmora::Rest;

RequestDispatcher& Dispatcher() {
  // Built by the first input and reused by all later ones, so the registrations run once per
  // process. The object is never deleted, so no destructor runs at exit.
  static RequestDispatcher* dispatcher = [] {
    auto* made = new RequestDispatcher();
    const auto echo = [](const HttpRequest& request, HttpConnection& connection) {
      const std::string value = getQueryValue(request, "v");
      std::int32_t number = 0;
      std::string problem;
      // Both parsers get the same text and their results are dropped; here they only have to
      // survive it.
      ParseWholeInt32(value, number, problem);
      ParseLeadingInt32(value, number, problem);
      connection.send(HttpResponse{200, "OK", "application/json", WrapJsonp(getQueryValue(request, "callback"), value)});
    };
    made->addResource("/Trillo/CallServices/Events", echo);
    // This path is a prefix of the one above, so a target such as "/Trillo/CallServices/Events"
    // fits both registrations.
    made->addResource("/Trillo/CallServices/", echo);
    made->addResource("/Trillo/SessionManager/Register", echo);
    return made;
  }();
  return *dispatcher;
}

const char* const kHosts[] = {"127.0.0.1", "localhost:32017", "[::1]:32018", "evil.example"};
const char* const kContentTypes[] = {"application/x-www-form-urlencoded", "application/json",
                                     "APPLICATION/X-WWW-FORM-URLENCODED; charset=utf-8"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Each Consume or Pick call uses up input, so reordering them changes what a saved corpus entry
  // means.
  FuzzedDataProvider input(data, size);
  HttpRequest request;
  request.method = "GET";
  request.target = input.ConsumeRandomLengthString(2048);
  const bool randomHost = input.ConsumeBool();
  request.headers.emplace_back("Host", randomHost ? input.ConsumeRandomLengthString(64)
                                                  : std::string(input.PickValueInArray(kHosts)));
  if (input.ConsumeBool()) request.headers.emplace_back("Content-Type", input.PickValueInArray(kContentTypes));
  // Independent of the line above: a request can carry no, one or two Content-Type headers.
  if (input.ConsumeBool()) request.headers.emplace_back("Content-Type", input.ConsumeRandomLengthString(64));
  request.body = input.ConsumeRandomLengthString(4096);

  const auto reply = Dispatcher().handle(request);
  // A null reply or another status passes; a 200 for a Host that the loopback check rejects is a
  // failure.
  if (reply && reply->status == 200 && !IsLoopbackHostHeader(request.header("host"))) __builtin_trap();

  // The pure functions on their own, over the rest of the input.
  const std::string rest = input.ConsumeRemainingBytesAsString();
  // Decoding may shrink text but not grow it: "%41" is three bytes and becomes one.
  const std::string decoded = UrlDecode(rest);
  if (decoded.size() > rest.size()) __builtin_trap();
  if (HasWellFormedEscapes(rest) && IsSafeJsonpCallback(rest) && WrapJsonp(rest, "x") != rest + "(x)") __builtin_trap();
  // Widens byte by byte, without UTF-8 decoding.
  std::u16string wide(rest.begin(), rest.end());
  ListenerEndpoint endpoint;
  std::string problem;
  // The port is fixed, so the fuzzed address is what varies; the endpoint is read only after a 0.
  if (CheckListenerSettings(wide, u"32017", endpoint, problem) == 0 && !IsLoopbackAddressLiteral(endpoint.address)) {
    __builtin_trap();
  }
  return 0;
}
